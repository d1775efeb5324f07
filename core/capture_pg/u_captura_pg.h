// The PostgreSQL capture objects: per prefix (lower case), a sequence {p}g,
// the journal {p}j (keyed by id alone), the control map {p}c and two shared
// trigger functions, {p}f_journal for rows and {p}f_esvaziar for TRUNCATE;
// per captured table, a uuid column filled by its default, a unique index on
// it, a row trigger {p}t_nnnn and a TRUNCATE trigger {p}e_nnnn (also on each
// partition of a partitioned table) that call them with the table id. Every
// object statement can be repeated.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db/u_acesso.h"

namespace veltrane {

// Runs a DDL statement; "already exists" is silent, any other failure writes
// the error line "estrutura pg: {message} | SQL: {first 160 characters}" and
// returns the message (empty otherwise). Never raises.
std::string ExecutarDdlPg(TConexao& conexao, const std::string& sql);

// An SQL condition, true when the pg_class row of alias `classe` is a
// capture object of any installation, whatever its prefix: a journal
// "{x}j" (id bigint, tb integer, sid uuid, op char(1), tx bigint, ts
// timestamptz) or a control map "{x}c" (k varchar(60), v text), column for
// column.
std::string CondicaoObjetoDeCapturaPg(const std::string& classe);

// The tables of schema public the capture takes, in name order: base and
// partitioned tables, never a partition (the parent's trigger reaches its
// rows), never the prefix's own objects (by exact name) nor a capture object
// of any installation. `prefixo` may be empty. Raises EBanco.
std::vector<std::string> TabelasCapturaveisPg(TConexao& conexao, const std::string& prefixo);

// TabelasCapturaveisPg into `lista`; with `so_novas`, only those not yet in
// the map. Raises for an empty prefix and for database errors.
void ListarTabelas(TConexao& conexao, const std::string& prefixo, std::vector<std::string>& lista, bool so_novas);

// Gives one table its uuid column, UUIDs, unique index (with the partition
// key on a partitioned table), map entry, row trigger and TRUNCATE trigger
// (on the table and on each of its partitions). The map write raises on
// failure; the rest is logged, and the first failure's message goes to
// `falha` when given. Returns false, with an error line and nothing touched,
// when the table has a column named uuid that is not of type uuid (or
// "uuid" in another case): the customer's own.
bool ProvisionarTabelaPg(TConexao& conexao, const std::string& prefixo, const std::string& tabela, int64_t id,
                         std::string* falha = nullptr);

bool HaTabelasNovasPg(TConexao& conexao, const std::string& prefixo);
int64_t ProximoIdTabelaPg(TConexao& conexao, const std::string& prefixo);

// Provisions the tables not yet in the map with the next ids, with empty load
// keys, and raises "qtdtabelas". Returns how many (nothing is written when
// none); their names go to `lista` when given. A table refused once is not
// tried again by this process.
int ProvisionarTabelasNovasPg(TConexao& conexao, const std::string& prefixo, std::vector<std::string>* lista);

// Sequence, journal, control map and the two trigger
// functions (each replaced only when its body is not this version's). Raises, after an error line naming it and before creating
// anything, when one of those names is taken by an object that is not
// provably ours (a relation of another kind or shape, a function that does
// not write the prefix's journal, a sequence without our journal).
void CriarObjetosBasePg(TConexao& conexao, const std::string& prefixo);

// Rewrites the prefix's two trigger functions with today's bodies when they
// still keep every write of a flagged session out of the journal (installed
// by an earlier version): under them the rows the ERP's own triggers write
// while the agent applies a cloud change would never reach the mirror.
// Returns true when it rewrote them; nothing when the functions are absent
// (the repair's business) or already current. Failures are logged
// (ExecutarDdlPg); raises EBanco for the catalogue.
bool AtualizarFuncoesJournalPg(TConexao& conexao, const std::string& prefixo);
// Drops the index {p}j_tbsid that earlier versions put on the journal's
// (tb, sid): nothing reads the journal by it, and every change of the ERP
// paid for it (a random place in the index, and the page written whole to
// the WAL when it was the first change of the page since a checkpoint).
// Dropped concurrently, so the ERP's journal writes never wait for it; a
// wait for the ERP's open transactions longer than 3 s gives up. True when
// it dropped it; false when the prefix's journal has no such index (one of
// that name on another table is not ours and stays). Raises EBanco; the
// caller tries again later.
bool RemoverIndiceJournalPg(TConexao& conexao, const std::string& prefixo);

// The structure watch's repair, as on Firebird: re-creates what is missing
// of the base objects (CriarObjetosBasePg, which raises on a name taken by
// the customer), then re-provisions each mapped table whose row trigger or
// TRUNCATE trigger (on the table or on any of its partitions) is missing or
// disabled, writing the error line "infra REPARADA: ..." or "infra NAO
// reparada em ...". Returns how many were repaired; their names go to
// `lista` when given. Raises EBanco when the catalogue cannot be read.
int RepararInfraPg(TConexao& conexao, const std::string& prefixo, std::vector<std::string>* lista);

// The full installation: base objects, the line naming the tables of other
// schemas, then every table with ids in name order, then "qtdtabelas". `progresso` (when given) is called after each
// table with (position from 1, total, table). Raises "prefixo invalido: ..."
// for a prefix that is not three letters and digits.
void CriarEstruturaPg(TConexao& conexao, const std::string& prefixo,
                      const std::function<void(int, int, const std::string&)>& progresso);

}  // namespace veltrane
