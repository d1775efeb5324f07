// Installation of the Firebird capture structure in one run, and removal of
// what must not stay beside it: the agent's own earlier objects of the same
// prefix and the objects of an older synchroniser. The installation adds the
// UUID column and the triggers to every table but leaves the UUIDs of
// existing rows and the unique indexes to the history backfill of the cycle,
// so it stays fast on large databases.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "db/u_acesso.h"

namespace veltrane {

// Called once per table after its triggers: (index from 1, total, table).
using TProgressoEstrutura = std::function<void(int, int, const std::string&)>;

// Installs the structure under `prefixo` (three characters A-Z/0-9, any
// case): removes the prefix's earlier objects, creates and verifies the five
// control objects, then maps every user table (ids in name order) with its
// UUID column, "hist:" key and two triggers, and writes "qtdtabelas".
// Forgotten installations of other prefixes add a line to `avisos` when it is
// given. Only user tables are mapped: the capture tables of this and of any
// other installation stay out, recognised by name and shape, not by prefix.
// Raises EBanco for an invalid prefix (before connecting), a failed
// connection, a prefix whose names are taken by the customer's objects
// (before anything is touched), missing control objects and failed map
// writes.
void CriarEstrutura(const std::string& host, int32_t porta, const std::string& banco, const std::string& usuario,
                    const std::string& senha, const std::string& prefixo, std::vector<std::string>* avisos,
                    const TProgressoEstrutura& progresso);

// Removes the older synchroniser's triggers (TR%AIUD), tables and generators,
// logging each failure and going on; the UUID columns always stay. Raises
// only when the connection or the trigger listing fails.
void LimparAntigo(const std::string& host, int32_t porta, const std::string& banco, const std::string& usuario,
                  const std::string& senha, bool remover_colunas_uuid);

// What stands in the database under the names of a prefix's capture objects,
// sorted by what can be proved of it.
struct TObjetosDoPrefixo {
  // Those of {P}J, {P}B and {P}C present with the columns and types of the
  // capture table of their name (TabelasDeCaptura).
  std::set<std::string> Tabelas;
  // The triggers named by the capture pattern (EhGatilhoDeCaptura).
  std::vector<std::string> Gatilhos;
  // A sequence {P}G exists; it counts as the agent's only beside one of
  // Tabelas (otherwise it is the foreign object below).
  bool Sequencia = false;
  // A table {P}M exists: the agent never creates one, so it is never ours.
  bool TabelaM = false;
  // The first name of the prefix taken by an object that is not provably the
  // agent's, with its kind as a refusal names it ("a sequence", "o indice",
  // "a tabela (ou view)"); both empty when there is none.
  std::string TipoEstranho, NomeEstranho;
};

// Looks up the prefix's names (three or four letters or digits, any case)
// without changing anything. Raises EBanco for an invalid prefix and when the
// catalogue cannot be read.
TObjetosDoPrefixo LevantarObjetosDoPrefixo(TConexao& conexao, const std::string& prefixo);

// Drops the prefix's capture triggers (by their exact name pattern),
// journals, control map and sequence; missing objects give "(ignorado)" lines
// only. Everything is checked before anything is dropped: when a name of the
// prefix is taken by an object that is not provably the agent's (a table or
// view whose shape is not the capture table's, a sequence without any capture
// table beside it), it logs an error line
// naming the object and raises EBanco, with nothing touched. A table {P}M,
// never created by the agent, is left where it stands.
void RemoverObjetosDoPrefixo(TConexao& conexao, const std::string& prefixo);

// Raises EBanco naming the missing objects when any of the four control
// objects is absent; logs the verdict either way.
void ConferirObjetosBase(TConexao& conexao, const std::string& prefixo);

// Appends a warning per journal table of another prefix found in the
// database, with its queued rows, and logs an error line for each.
void DetectarInstalacaoAntiga(TConexao& conexao, const std::string& prefixo, std::vector<std::string>& avisos);

// Runs a statement; a failure is logged as "  (ignorado): ..." and swallowed.
void ExecAvisando(TConexao& conexao, const std::string& sql);

// True when the table has the column. Raises EBanco.
bool CampoExiste(TConexao& conexao, const std::string& tabela, const std::string& coluna);

}  // namespace veltrane
