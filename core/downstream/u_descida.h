// Downstream apply: the row changes made in the cloud, pulled in numbered
// batches and written into the customer's database by row UUID.
//
// Each batch is applied in one transaction with one savepoint per item, so a
// bad item is skipped (and reported) without losing the rest and without
// being half-applied. The agent's own writes stay out of the journal through
// the capture-suppression flag, so they do not travel back up; the one
// exception is a row whose CODIGO had to be renumbered locally, journalled
// once more so the new key reaches the mirror.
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
// Opens and frees its own connection. Database errors outside a batch (the
// connection itself) and a batch without an integer "lote" raise.
int64_t AplicarDescida(const TConfigAgente& config, std::string& erro);

// Applies one item ({"tabela","syncid","op","dados"}) inside the caller's
// transaction and savepoint VNDESC, which it may roll back to while it
// renumbers. `prefixo` is the object prefix in upper case. `novo_codigo` is 0
// unless the row's CODIGO was renumbered, then the new value. Raises on any
// failure of the item (EJson, EBanco, EConversao).
void AplicarItemDescida(TConexao& conexao, const TJson& item, const std::string& prefixo, int64_t& novo_codigo);

// Sets parameter `nome` to the JSON value by the column's type: NULL for
// null, dates and times from their text (TextoParaDataHora), text blobs as
// long text, booleans, whole numbers as 64-bit integers and other numbers as
// doubles, anything else as its text. Raises EConversao for a text that does
// not spell a date or time where one goes.
void AtribuirValorJson(TParametros& parametros, const std::string& nome, const TJson& valor, const TColInfo& tipo);

// Raises EBanco unless the table is in this installation's control map
// under that name (compared upper-cased on Firebird, where Ident upper-cases).
// `prefixo` is the object prefix in upper case.
void ConferirTabelaMapeada(TConexao& conexao, const std::string& prefixo, const std::string& tabela);

// The row identifier as this database stores it: on Firebird the upper- or
// lower-case form of a row that exists only in that form, otherwise
// `syncid` itself. `existe` tells whether the row is there. Raises EBanco.
std::string UuidLocal(TConexao& conexao, const std::string& tabela, const std::string& syncid, bool& existe);

// PostgreSQL: true when the column (upper-case name) is bytea. Looked up once
// per table and process. Raises EBanco.
bool EhBinariaPg(TConexao& conexao, const std::string& tabela, const std::string& coluna_maiuscula);

// max(CODIGO) + 1 of the table, 1 when it is empty. `coluna` is the CODIGO
// column as the item named it: PostgreSQL keeps the case of quoted names, so
// a fixed "CODIGO" would not find a lower-case column there. Raises EBanco.
int32_t ProximoCodigo(TConexao& conexao, const std::string& tabela, const std::string& coluna = "CODIGO");

// True when a database message tells of a primary or unique key collision.
bool EhColisaoDePK(const std::string& mensagem);

// Firebird: raises GEN_{TABELA}_ID to `valor` when it exists and is below
// it, so the ERP's next insert does not collide with a row written from the
// cloud. Nothing on PostgreSQL or for values of 0 or less. Never raises;
// failures are logged.
void AvancarGeneratorDescida(TConexao& conexao, const std::string& tabela, int64_t valor);

}  // namespace veltrane
