// The PostgreSQL capture objects: per prefix (lower case), a sequence {p}g,
// the journal {p}j with its index, the control map {p}c and one shared
// trigger function {p}f_journal; per captured table, a uuid column filled by
// its default, a unique index on it and one trigger {p}t_nnnn that calls the
// function with the table id. Every object statement can be repeated.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db/u_acesso.h"

namespace veltrane {

// Runs a DDL statement; "already exists" is silent, any other failure writes
// the error line "estrutura pg: {message} | SQL: {first 160 characters}".
// Never raises.
void ExecutarDdlPg(TConexao& conexao, const std::string& sql);

// The tables of schema public outside the prefix, in name order; with
// `so_novas`, only those not yet in the map. Raises for an empty prefix and
// for database errors.
void ListarTabelas(TConexao& conexao, const std::string& prefixo, std::vector<std::string>& lista, bool so_novas);

// Gives one table its uuid column, UUIDs, unique index, map entry and
// trigger. The map write raises on failure; the rest is logged.
void ProvisionarTabelaPg(TConexao& conexao, const std::string& prefixo, const std::string& tabela, int64_t id);

bool HaTabelasNovasPg(TConexao& conexao, const std::string& prefixo);
int64_t ProximoIdTabelaPg(TConexao& conexao, const std::string& prefixo);

// Provisions the tables not yet in the map with the next ids, with empty load
// keys, and raises "qtdtabelas". Returns how many (nothing is written when
// none); their names go to `lista` when given.
int ProvisionarTabelasNovasPg(TConexao& conexao, const std::string& prefixo, std::vector<std::string>* lista);

// Sequence, journal, journal index, control map and trigger function.
void CriarObjetosBasePg(TConexao& conexao, const std::string& prefixo);

// The full installation: base objects, then every table with ids in name
// order, then "qtdtabelas". `progresso` (when given) is called after each
// table with (position from 1, total, table). Raises "prefixo invalido: ..."
// for a prefix that is not three letters and digits.
void CriarEstruturaPg(TConexao& conexao, const std::string& prefixo,
                      const std::function<void(int, int, const std::string&)>& progresso);

}  // namespace veltrane
