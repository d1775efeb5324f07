// Reverse restore: the whole cloud mirror written back into the customer's
// database, table by table and page by page, by row identifier through the
// download apply's write of a cloud row.
//
// Tables come in the cloud's order, not in foreign-key order, so a row whose
// parent is not there yet fails inside its own savepoint and waits in memory;
// the waiting rows are retried in passes until a pass applies none. Each page
// and each pass is one transaction. Only the restored row itself stays out of
// the journal; what the ERP's own triggers write meanwhile is journalled, and
// a row the database keeps otherwise than the mirror holds it goes back up.
//
// The position after each page is kept in the control map ("restore:pos"),
// in the page's own transaction, and the checkpoint is written as pages go:
// a restore longer than the guardian's patience is not restarted under it,
// and one that was stopped (a stop request, a restart, a kill) continues
// where it stopped when the command comes again within a day.
//
// Table names come from the cloud: a table outside the control map fails its
// rows. Values always travel as parameters.
#pragma once

#include <cstdint>
#include <string>

#include "db/u_db.h"
#include "foundation/u_config.h"
#include "foundation/u_json.h"

namespace veltrane {

// One row that failed and waits for another pass.
struct TLinhaPend {
  std::string Tabela;  // as the cloud listed it
  std::string Syncid;  // the row identifier
  std::string Dados;   // the row object as pure-ASCII JSON text
};

// The whole restore. Returns the rows applied by this run. `erro` is cleared
// on entry and set when the restore did not write the whole mirror: it
// stopped early ("HTTP {status}: {corpo}", "HTTP {status} ({tabela}):
// {corpo}", "restore (fase1 {tabela}): {mensagem}", "restore (fase2):
// {mensagem}", a stop request), the cloud listed no table, or rows were still
// not applied after the passes (the text counts the rows restored and those
// not). `comando` is the id of the remote command that asked for it, used
// only for the progress posts. Opens and frees its own connection; a failure
// to connect raises.
int64_t RestoreReverso(const TConfigAgente& config, std::string& erro, int64_t comando);

// Posts {"progresso":{corpo}} to the command's progress route when `comando`
// is above 0. `corpo` is a JSON object's text. Never raises; the reply is
// not looked at.
void PostarProgresso(const TConfigAgente& config, const std::string& corpo, int64_t comando);

// AplicarLinhaRestore inside savepoint VNREST of the caller's transaction:
// true when the row was written; false with the reason in `erro` when it was
// refused (also when releasing the savepoint failed), and then nothing of it
// stays. `devolvida` tells whether the row went back up as the database
// keeps it. A failure of the SAVEPOINT or ROLLBACK TO SAVEPOINT statements
// raises.
bool AplicarLinhaComSavepoint(TConexao& conexao, const std::string& prefixo, const std::string& tabela,
                              const std::string& syncid, std::string& erro, const TJson& dados,
                              bool* devolvida = nullptr);

// Writes one row of the mirror (`dados`, column -> value) by its identifier
// (GravarLinhaDaNuvem in restore mode). `prefixo` is the object prefix in
// upper case. Raises EJson when `dados` is not an object, EBanco when the
// table is not mapped or the database refuses the row ("[SQL: {statement,
// cut}] {message}"), EConversao for a value that does not fit its column.
void AplicarLinhaRestore(TConexao& conexao, const std::string& prefixo, const std::string& tabela,
                         const std::string& syncid, const TJson& dados);

}  // namespace veltrane
