// Keeping the Firebird capture whole while the ERP lives on: tables created
// after the installation are provisioned, old rows get their UUIDs in
// bounded batches beside the ERP (the history backfill, which then releases
// each table's initial load), and mapped tables that lost their capture
// triggers are re-provisioned. The structure watchdog of the cycle runs all
// three on one connection, every pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/u_acesso.h"

namespace veltrane {

// Fills `lista` with the user tables not in the map (name order), leaving out
// the capture tables of any installation (TabelaCapturavel) and the excluded
// tables. Raises EBanco.
void ListarNaoMapeadas(TConexao& conexao, const std::string& prefixo, std::vector<std::string>& lista);
bool HaTabelaNova(TConexao& conexao, const std::string& prefixo);

// The highest numeric table id in the map plus one (1 for an empty map).
int64_t ProximoIdTabela(TConexao& conexao, const std::string& prefixo);

// Provisions every unmapped table with the next ids, writes its map entry and
// empty load keys, then "qtdtabelas". Returns how many; their names go to
// `lista` when given. A failing control-map write raises.
int ProvisionarNovas(TConexao& conexao, const std::string& prefixo, std::vector<std::string>* lista);

// The table's active capture triggers of this prefix (EhGatilhoDeCaptura); 0
// on failure.
int64_t ContarGatilhos(TConexao& conexao, const std::string& prefixo, const std::string& tabela);
// Rows without a valid UUID; -1 on failure, with the message in `mensagem`.
int64_t ContarSemUuid(TConexao& conexao, const std::string& tabela, std::string* mensagem);
// 1 when some row lacks a valid UUID, 0 when none, -1 on failure.
int TemSemUuid(TConexao& conexao, const std::string& tabela, std::string* mensagem);

// Creates the table's unique UUID index (failure ignored) and empties its
// "hist:" key, which lets its initial load start. False, with an error line,
// when the key cannot be written.
bool LibertarCarga(TConexao& conexao, const std::string& prefixo, const std::string& id, const std::string& tabela);

// One pass of the history backfill: at most `teto_tabela` rows per table, no
// new table once 100000 rows were filled, lock conflicts retried after 300,
// 600 and 900 ms. Its updates carry the suppression flag. Tables found
// complete are not looked at again for 6 hours. Returns the rows filled;
// `curadas` (when given) receives those of them that belong to tables whose
// load was already released: rows that lost their UUID after the history
// was complete, a fault worth an error line, where the rest is the ordinary
// first fill of a new installation.
int64_t PreencherHistorico(TConexao& conexao, const std::string& prefixo, int64_t teto_tabela,
                           int64_t* curadas = nullptr);

// Forgets which tables were found complete, as a restart does.
void EsquecerHistoricosConcluidos();

// Re-creates missing control objects silently, then re-provisions each mapped
// table with fewer than two active capture triggers, reporting each one
// repaired or not. Returns how many were repaired; their names go to `lista` when given.
int RepararInfra(TConexao& conexao, const std::string& prefixo, std::vector<std::string>* lista);

}  // namespace veltrane
