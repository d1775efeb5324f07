// Reverse restore: the whole cloud mirror written back into the customer's
// database, table by table and page by page, by row identifier with the
// download apply's upsert.
//
// Tables come in the cloud's order, not in foreign-key order, so a row whose
// parent is not there yet fails inside its own savepoint and waits in memory;
// the waiting rows are retried in passes until a pass applies none. Each page
// and each pass is one transaction. The capture-suppression flag is on for the
// whole restore, so nothing written here is journalled and sent back up.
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

// The whole restore. Returns the rows applied. `erro` is cleared on entry and
// set only when the restore stopped early ("HTTP {status}: {corpo}",
// "HTTP {status} ({tabela}): {corpo}", "restore (fase1 {tabela}): {mensagem}",
// "restore (fase2): {mensagem}"); rows still failing after the passes are
// logged, not reported there. `comando` is the id of the remote command that
// asked for it, used only for the progress posts. Opens and frees its own
// connection; a failure to connect or to set the suppression flag raises.
int64_t RestoreReverso(const TConfigAgente& config, std::string& erro, int64_t comando);

// Posts {"progresso":{corpo}} to the command's progress route when `comando`
// is above 0. `corpo` is a JSON object's text. Never raises; the reply is
// not looked at.
void PostarProgresso(const TConfigAgente& config, const std::string& corpo, int64_t comando);

// AplicarLinhaRestore inside savepoint VNREST of the caller's transaction:
// true when the row was written; false with the reason in `erro` when it was
// refused, and then nothing of it stays. A failure of the savepoint
// statements themselves raises.
bool AplicarLinhaComSavepoint(TConexao& conexao, const std::string& prefixo, const std::string& tabela,
                              const std::string& syncid, std::string& erro, const TJson& dados);

// Writes one row of the mirror (`dados`, column -> value) by its identifier.
// Only the table's own, non-computed columns are written (the UUID column
// takes `syncid`); other members are dropped silently. `prefixo` is the object prefix in upper case. Raises
// EJson when `dados` is not an object, EBanco when the table is not mapped or
// the database refuses the row ("[SQL: {statement, cut}] {message}"),
// EConversao for a value that does not fit its column's kind.
void AplicarLinhaRestore(TConexao& conexao, const std::string& prefixo, const std::string& tabela,
                         const std::string& syncid, const TJson& dados);

// Binds one mirror value for a column of that type: on a blob (type 261) an
// object {"__b64__": text} becomes the decoded bytes, any other object NULL,
// a text blob takes the value's text as long text and a binary blob its UTF-8
// bytes; every other column as AtribuirValorJson binds it. Raises EConversao
// for Base64 that does not decode or a text that does not spell a date where
// one goes.
void AtribuirValorRestore(TParametros& parametros, const std::string& nome, const TJson& valor,
                          const TColInfo& tipo);

}  // namespace veltrane
