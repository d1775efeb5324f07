// The Firebird capture objects: per prefix, a sequence {P}G, the journal
// {P}J (keyed by ID alone), the blob journal {P}B and the control map {P}C;
// per captured table, a UUID column, a unique index on it and
// two triggers: {P}U_nnnn gives every row a valid UUID, {P}T_nnnn appends a
// journal row (table id, row UUID, I/U/D, transaction) for every change,
// unless the writing connection carries the suppression flag {P}X.
//
// Object names are unquoted (the server stores them in upper case); customer
// table names are double-quoted exactly as the catalogue holds them. Every
// statement runs on its own and commits on its own.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "db/u_acesso.h"

namespace veltrane {

// The statements of the prefix's shared objects, in creation order:
// sequence, journal, blob journal, control map.
std::string SqlSequencia(const std::string& prefixo);
std::string SqlJournal(const std::string& prefixo);
std::string SqlJournalBlob(const std::string& prefixo);
std::string SqlControle(const std::string& prefixo);

// The list of installations: the user tables whose trimmed name ends in J
// and that have the journal's columns ID, TB, SID, OP and TX; one column, the
// trimmed name, in no particular order.
std::string SqlListaDeInstalacoes();

// The statements of a captured table with id `id`.
std::string SqlColunaUuid(const std::string& tabela);
std::string SqlIndiceUuid(const std::string& prefixo, const std::string& tabela, int64_t id);
std::string SqlGatilhoUuid(const std::string& prefixo, const std::string& tabela, int64_t id);
std::string SqlGatilhoJournal(const std::string& prefixo, const std::string& tabela, int64_t id);
// The backfill batch: gives a UUID to up to 2000 rows without a valid one.
std::string SqlLoteUuid(const std::string& tabela);
// Counts the rows without a valid UUID.
std::string SqlContarSemUuid(const std::string& tabela);

// ---- Recognising the capture objects -------------------------------------------
//
// The capture objects share the name space of the customer's own objects, and
// the prefix is only three letters: "VITIMA" starts with "VIT" and "VITC" may
// be a customer table. So nothing is skipped or dropped for its prefix
// alone: a table is a capture object when its exact name and its shape say
// so, a trigger when its exact name pattern does.

// True for the name of one of the prefix's capture triggers, compared
// upper-cased: the prefix, one of `letras` ({P}U_ and {P}T_ on Firebird),
// "_" and a table id as the objects are named: four digits, or more without
// a leading zero (AB1T_0007 and AB1T_12345, not AB1T_7 nor AB1T_00070).
bool EhGatilhoDeCaptura(const std::string& nome, const std::string& prefixo, const char* letras = "TU");

// The names of the prefix's own tables: {P}J, {P}B and {P}C.
std::set<std::string> TabelasDoPrefixo(const std::string& prefixo);

// The user tables of the database that are capture tables of any
// installation, whatever its prefix: named by three or four letters or digits
// followed by J, B or C, with exactly the columns and types of a journal, a
// blob journal or a control map of that letter. Raises EBanco.
std::set<std::string> TabelasDeCaptura(TConexao& conexao);

// True when `tabela` can be captured under `prefixo`: not empty, not one of
// the prefix's own tables, not in `de_captura` (TabelasDeCaptura) and not an
// excluded table of the ERP's old synchroniser.
bool TabelaCapturavel(const std::string& tabela, const std::string& prefixo, const std::set<std::string>& de_captura);

// Runs a statement and swallows any failure, without a log line.
void ExecIgnorando(TConexao& conexao, const std::string& sql);

// Creates the prefix's four shared objects, each failure (an object that
// already exists) swallowed: safe to repeat.
void CriarObjetosBase(TConexao& conexao, const std::string& prefixo);

// Gives table `tabela` its UUID column, fills the UUIDs still missing (in
// batches of 2000, not journalled yet because the triggers come after), the
// unique index and both triggers. Never raises: the first failure of a
// trigger, or an incomplete backfill, goes to `falha` when it is given and
// still empty. Safe to repeat on a table at any time.
void ProvisionarTabela(TConexao& conexao, const std::string& prefixo, const std::string& tabela,
                       std::string* falha, int64_t id);

// Rewrites, with today's body, the prefix's active journal triggers whose
// body still keeps every write of a flagged connection out of the journal
// (installed by an earlier version): under them the rows the ERP's own
// triggers write while the agent applies a cloud change would never reach
// the mirror. Inactive triggers are left to the repair. Returns how many
// were rewritten; a trigger that could not be rewritten is logged as an
// error line and counted in `falhas`. Raises EBanco for the catalogue.
int AtualizarGatilhosJournal(TConexao& conexao, const std::string& prefixo, int& falhas);

// Drops the index {P}J_TBSID that earlier versions put on the journal's
// (TB, SID): nothing reads the journal by it, and every change of the ERP
// paid for it (a random place in a 40-byte-key index, kept and then cleaned
// again after each purge). True when it dropped it; false when the prefix's
// journal has no such index (an index of that name on another table is not
// ours and stays). Raises EBanco, also when the server will not drop it now
// (the journal in use); the caller tries again later.
bool RemoverIndiceJournal(TConexao& conexao, const std::string& prefixo);

// Writes one control-map key; a failure is logged as an error line
// ("nao consegui gravar o controle ...") and not raised.
void GravarControle(TConexao& conexao, const std::string& prefixo, const std::string& chave,
                    const std::string& valor);

// The upsert of one control key, for callers that let failures pass.
void GravarControleOuFalhar(TConexao& conexao, const std::string& prefixo, const std::string& chave,
                            const std::string& valor);

}  // namespace veltrane
