// The PostgreSQL catalogue as the cloud sees it (schema public): table
// descriptors, the manifest of a database, the structure signature of a
// table, and the prefix of an installation already present. The forms are
// those of the Firebird reader, with PostgreSQL's own type names, no
// character sets, no foreign keys, no row counts, and "temblob".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/u_acesso.h"
#include "foundation/u_json.h"

namespace veltrane {

// The column rows of the table (nome, tipo, tam, esc, prec, nn), in column
// order. The caller owns the cursor. Raises EBanco.
std::unique_ptr<TCursor> ColunasPg(TConexao& conexao, const std::string& tabela);

// The primary-key columns in key order; empty without a key. Raises EBanco,
// also when the table does not exist.
std::vector<std::string> ChavePrimariaPg(TConexao& conexao, const std::string& tabela);

// Size and scale texts of a type: NUMERIC/DECIMAL give the precision (when
// above 0) and the scale (always); CHARACTER [VARYING] the length (when above
// 0) and no scale; other types neither.
void TamanhoEscalaPg(const std::string& tipo, int64_t tamanho, int64_t escala, int64_t precisao,
                     std::string& texto_tamanho, std::string& texto_escala);

// {"nome","campos","chaveprimaria","fks":[],"temblob","qtdlinhas":0}.
TJson DescritorTabelaPg(TConexao& conexao, const std::string& tabela);

// The signature (64 lower-case hex digits) and, in `texto`, the signature
// text it digests.
std::string AssinaturaTabelaPg(TConexao& conexao, const std::string& tabela, std::string* texto = nullptr);

// The prefix of an installation present in the database (a table "...j" of
// the journal's shape, CondicaoObjetoDeCapturaPg; the first by name), or
// empty.
std::string DetectarPrefixoPg(TConexao& conexao);

// The user tables outside schema public, which the capture leaves alone, as
// one line "tabelas fora do schema public NAO sao capturadas: s.t, ..."; empty
// when there are none.
std::string AvisoTabelasForaDoPublicPg(TConexao& conexao);

// {"sgbd":"postgres","versaoservidorbd","tabelas":[...]} with the tables the
// capture takes (TabelasCapturaveisPg; `prefixo` may be empty), and
// "diagnostico" with the line above when tables of other schemas stay out.
TJson ManifestoPg(TConexao& conexao, const std::string& prefixo);

}  // namespace veltrane
