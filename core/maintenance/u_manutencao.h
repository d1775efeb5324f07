// Maintenance of the capture installations in a Firebird database, for the
// support staff (through a remote command) and for the cycle's health test:
// the list of every installation found, the repair of a sequence that fell
// behind its journal (the ERP's writes fail on the journal's duplicate key
// until then), and the removal of a forgotten installation's objects.
//
// Every routine takes an open Firebird connection that stays the caller's and
// runs each statement on its own (nothing is wrapped in a transaction). On
// PostgreSQL the first catalogue statement fails and that error is what
// escapes. A refusal raises EBanco with the text the support staff reads;
// refusals come before anything is changed.
//
// A prefix given from outside goes into SQL text unquoted only after
// ValidarPrefixo; names read from the catalogue are always quoted.
#pragma once

#include <string>

#include "db/u_acesso.h"

namespace veltrane {

// Added to the journal's largest ID when a sequence is moved ahead of it.
inline constexpr int64_t kMargemGerador = 1000;

// Raises EBanco "prefixo invalido ('{P}'): esperado 3 ou 4 caracteres" or
// "prefixo invalido ('{P}'): so A-Z e 0-9" unless the prefix is 3 or 4
// characters, each an upper-case letter or a digit. The caller trims and
// upper-cases first.
void ValidarPrefixo(const std::string& prefixo);

// True when a relation of that exact (trimmed) name exists. Raises EBanco.
bool ExisteTabela(TConexao& conexao, const std::string& nome);

// Raises EBanco unless {P}J exists and has the columns ID, TB, SID, OP and TX
// (the text names the absent ones). `prefixo` must be valid.
void ConferirAssinaturaJournal(TConexao& conexao, const std::string& prefixo);

// True while a capture trigger ({P}T_ or {P}U_ and the digits of a table id)
// or the sequence {P}G exists. A customer's trigger that only starts with the
// prefix does not count. Raises EBanco.
bool ExistemGatilhosOuSequence(TConexao& conexao, const std::string& prefixo);

// Lists every installation (a journal table: a name ending in J with the
// journal's columns), one line each with its queued rows, largest ID and
// sequence value ("NAO EXISTE" when the sequence is missing, logged as
// information), the agent's own marked " <== ESTE AGENTE", and a warning line
// under a sequence at or below its journal's largest ID. Every line ends in
// CRLF. Raises EBanco for any failure but a missing sequence.
std::string Inventario(TConexao& conexao, const std::string& prefixo_proprio);

// Moves the sequence {P}G to the journal's largest ID plus kMargemGerador
// unless it is already ahead, and returns the one-line outcome. Raises EBanco
// for an invalid prefix, a journal that is missing or not the agent's, a
// missing sequence, a sequence the server will not move, or one still behind
// afterwards.
std::string RepararGerador(TConexao& conexao, const std::string& prefixo);

// Drops the capture triggers, the capture tables {P}J, {P}B and {P}C and the
// sequence {P}G of a prefix that is not `prefixo_proprio`, and returns the
// one-line outcome (triggers found, rows that were queued). Only what is
// provably the agent's goes: a table of the prefix's names whose columns are
// not those of the capture table, a sequence without a capture table beside
// it, or a journal index on another table refuses the whole removal naming
// the object, with nothing touched; a customer's trigger or table that only
// starts with the prefix, and a table {P}M (never created by the agent), stay.
// Raises EBanco on refusal; when a drop fails, the text lists what was done
// and what is left, and running again finishes the work.
std::string RemoverPrefixo(TConexao& conexao, const std::string& prefixo, const std::string& prefixo_proprio);

// The health test of the agent's own sequence: a warning when {P}G is behind
// the journal's largest ID (equal is fine) or cannot be read, else, when
// `procurar_outras`, a warning naming the other installations found; empty
// when all is well or the prefix is empty. Never raises.
std::string ConferirGerador(TConexao& conexao, const std::string& prefixo, bool procurar_outras);

}  // namespace veltrane
