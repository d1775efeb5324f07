// Downstream apply: the row changes made in the cloud, pulled in numbered
// batches and written into the customer's database by row UUID; and the one
// write path of a row from the cloud, which the reverse restore shares.
//
// Each batch is applied in one transaction with one savepoint per item, so a
// bad item is skipped (and reported) without losing the rest and without
// being half-applied. The row the cloud sent stays out of the journal through
// the capture-suppression flag, narrowed to that one row, so it does not
// travel back up; everything else the same statement changes (the rows the
// ERP's own triggers write) is journalled like any change of the ERP. A row
// the database keeps otherwise than the cloud sent it (a CODIGO renumbered
// locally, a column its triggers, defaults or formulas fill) is journalled
// once more so the mirror learns it as stored.
//
// Table and column names come from the cloud: they only ever name a table or
// column (quoted by Ident), and a table that is not in the control map fails
// its item. Values always travel as parameters.
#pragma once

#include <cstdint>
#include <string>

#include "db/u_db.h"
#include "foundation/u_config.h"
#include "foundation/u_json.h"

namespace veltrane {

// Pulls and applies batches until the cloud has none left, acknowledging
// each one (with the renumbered rows) and reporting its skipped and applied
// items. Returns the items applied in acknowledged batches; `erro` is cleared
// on entry and set when the call ended early ("HTTP {status}: {corpo}",
// "descida (transacao): {mensagem}", "ACK do lote {lote} falhou: {corpo}").
// A batch with an item whose row another transaction holds (a lock
// conflict, a deadlock, 3 s without the lock on PostgreSQL) is undone whole,
// neither acknowledged nor reported, and the call ends there with one log
// line and no error: the cloud serves the batch again at the next call, and
// `adiada`, when given, is set true (false otherwise).
// Opens and frees its own connection. Database errors outside a batch (the
// connection itself) and a batch without an integer "lote" raise.
int64_t AplicarDescida(const TConfigAgente& config, std::string& erro, bool* adiada = nullptr);

// Applies one item ({"tabela","syncid","op","dados"}) inside the caller's
// transaction and savepoint VNDESC, which it may roll back to while it
// renumbers. `prefixo` is the object prefix in upper case. `novo_codigo` is 0
// unless the row's CODIGO was renumbered, then the new value. Raises on any
// failure of the item (EJson, EBanco, EConversao).
void AplicarItemDescida(TConexao& conexao, const TJson& item, const std::string& prefixo, int64_t& novo_codigo);

// How a row from the cloud is written.
enum class TModoGravacao {
  // A change made in the cloud: binary values, objects and the nulls of
  // held-back values are not written; a CODIGO collision renumbers the row.
  Descida,
  // The mirror written back: every column the table has, {"__b64__"}
  // values decoded; a refusal names the statement ("[SQL: ...] ...").
  Restore,
};

// What writing one row did.
struct TGravacaoLinha {
  int64_t NovoCodigo = 0;  // the CODIGO given locally after a collision, else 0
  // The database keeps the row otherwise than the cloud sent it, so it was
  // journalled to go back up as stored.
  bool Devolvida = false;
};

// Writes one row of the cloud (`dados`, column -> value) into `tabela` by its
// identifier, inside the caller's transaction and the savepoint named
// `savepoint`, which it may roll back to between renumbering attempts: an
// update of the row when it exists, an insert otherwise. Only the table's own,
// non-computed columns are written (the UUID column takes `syncid`); on
// PostgreSQL an identity column generated always is never updated and keeps
// the cloud's value on an insert. Afterwards the sequences feeding the written
// columns (Firebird GEN_{TABELA}_ID for CODIGO, PostgreSQL serial and identity
// sequences) are advanced past the values written, and the row is compared
// with what the cloud sent. `prefixo` is the object prefix in upper case.
// Raises EJson when `dados` is not an object, EBanco when the table is not
// mapped or the database refuses the row, EConversao for a value that does
// not fit its column.
TGravacaoLinha GravarLinhaDaNuvem(TConexao& conexao, const std::string& prefixo, const std::string& tabela,
                                  const std::string& syncid, const TJson& dados, TModoGravacao modo,
                                  const std::string& savepoint);

// Deletes the row of `tabela` with that identifier, keeping only that
// delete out of the journal. A row that is not there is not an error. Raises
// EBanco when the table is not mapped or the database refuses.
void ApagarLinhaDaNuvem(TConexao& conexao, const std::string& prefixo, const std::string& tabela,
                        const std::string& syncid);

// Sets parameter `nome` to the JSON value by the column's type: NULL for
// null, dates and times from their text (DataHoraDaColuna), text blobs as
// long text, booleans, whole numbers as 64-bit integers and other numbers as
// doubles, anything else as its text. Raises EConversao for a text that does
// not spell a date or time that fits the column.
void AtribuirValorJson(TParametros& parametros, const std::string& nome, const TJson& valor, const TColInfo& tipo);

// The reverse restore's binder: an object {"__b64__": text} becomes the
// decoded bytes (as long text on a text blob, as text on any other non-binary
// column: text holding a NUL travels so), another object NULL on a blob and
// its JSON text elsewhere; a text blob takes the value's text as long text
// and a binary one (type 261 with another sub-type, which binary columns of
// every kind are given) its UTF-8 bytes; every other value as
// AtribuirValorJson binds it. Raises EConversao for Base64 that does not
// decode or a text that does not spell a date that fits.
void AtribuirValorRestore(TParametros& parametros, const std::string& nome, const TJson& valor,
                          const TColInfo& tipo);

// The table's id in this installation's control map (the n of its key T{n}),
// under that name (compared upper-cased on Firebird, where Ident
// upper-cases). Raises EBanco when the table is not there. `prefixo` is the
// object prefix in upper case.
int64_t ConferirTabelaMapeada(TConexao& conexao, const std::string& prefixo, const std::string& tabela);

// The row identifier as this database stores it: on Firebird the upper- or
// lower-case form of a row that exists only in that form, otherwise
// `syncid` itself. `existe` tells whether the row is there. Raises EBanco.
std::string UuidLocal(TConexao& conexao, const std::string& tabela, const std::string& syncid, bool& existe);

// True when the column (upper-case name) holds bytes, not text: Firebird
// blobs of any sub-type but text and CHAR/VARCHAR in character set OCTETS,
// PostgreSQL bytea. Looked up once per table and process. Raises EBanco.
bool EhColunaBinaria(TConexao& conexao, const std::string& tabela, const std::string& coluna_maiuscula);

// max(CODIGO) + 1 of the table, 1 when it is empty, in 64 bits. `coluna` is
// the CODIGO column as the item named it: PostgreSQL keeps the case of quoted
// names, so a fixed "CODIGO" would not find a lower-case column there.
// Raises EBanco.
int64_t ProximoCodigo(TConexao& conexao, const std::string& tabela, const std::string& coluna = "CODIGO");

// True when a database message tells of a primary or unique key collision.
bool EhColisaoDePK(const std::string& mensagem);

// PostgreSQL: the open transaction waits at most 3 s for a row another
// transaction holds, and then fails the statement (SQLSTATE 55P03); it ends
// with the transaction. Nothing on Firebird, whose write transactions never
// wait. Raises EBanco.
void LimitarEsperaPorTrava(TConexao& conexao);

// Firebird: raises GEN_{TABELA}_ID to `valor` when it exists and is below
// it, so the ERP's next insert does not collide with a row written from the
// cloud. Nothing on PostgreSQL or for values of 0 or less. Never raises;
// failures are logged.
void AvancarGeneratorDescida(TConexao& conexao, const std::string& tabela, int64_t valor);

}  // namespace veltrane
