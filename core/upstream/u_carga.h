// The initial load: every row that existed before capture began, sent table
// by table in pages ordered by the row UUID (on Firebird by the table's
// integer key when it has one), as batches of type "carga".
// Progress is durable per table ("cargadone:", "cargapos:"), so a load
// interrupted by a stop, an error or a crash resumes after the last page the
// server accepted.
#pragma once

#include <cstdint>
#include <string>

#include "db/u_acesso.h"
#include "foundation/u_config.h"
#include "upstream/u_sync.h"

namespace veltrane {

// Runs the load of every pending table. Opens two connections of its own: a
// second thread reads the next page on one while the batch before is in
// flight; progress is written on the other, only after the server accepted
// the batch. Returns the rows sent in accepted batches and the refused
// batch's error. Database errors (of either thread) raise.
TResultadoEnvio CargaInicial(const TConfigAgente& config);

// True when some mapped table has neither "hist:" = "1" nor "cargadone:" = "1".
bool CargaPendente(const TConfigAgente& config);

// Tables whose history backfill is pending; 0 when anything fails.
int64_t ContarHistoricoPendente(const TConfigAgente& config);

// The column a table's load pages by: the table's primary key when that key
// is one integer column (see ChaveInteiraDe); empty, meaning UUID order, for
// any other table. Raises EBanco.
std::string ColunaDaCarga(TConexao& conexao, const std::string& tabela);

// True when the table exists in the database.
bool TabelaExiste(TConexao& conexao, const std::string& tabela);

}  // namespace veltrane
