// Keeping the cloud's picture of the customer's schema current and the
// capture healthy: the structure watchdog (trigger repair with its automatic
// suspension, UUID cure, new tables on both servers), the reconciliation of
// changed structures, and the reloads the remote commands ask for.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "db/u_acesso.h"
#include "foundation/u_config.h"

namespace veltrane {

// One watchdog run; returns the new tables provisioned (their structures are
// uploaded and their "esthash:" written). Errors of the new-table listing or
// provisioning raise.
int VigiarEstrutura(const TConfigAgente& config);

// Adds now to the repair times, drops those older than an hour, and answers
// whether 3 or more remain (a repair burst).
bool RegistrarReparo();

// The suspension text while repairs are suspended; empty otherwise.
std::string TextoSuspensaoReparo();

// Forgets repair times and any suspension, as a restart does.
void EsquecerReparos();

// A text that changes whenever any table's structure changes.
std::string AssinaturaBanco(TConexao& conexao);

// Uploads the structure of every mapped table whose signature changed, when
// the database-wide signature changed (or always, when forced). Returns how
// many were uploaded.
int ReconciliarEstrutura(const TConfigAgente& config, bool forcar);

// Reset the initial-load progress of every table, or of one (named as the
// map holds it).
void RecargaCompleta(const TConfigAgente& config);

// The load progress keys of every mapped table ("cargadone:T", "cargapos:T")
// with their values, and their restoration, for a full reload that the cloud
// then refuses.
std::map<std::string, std::string> ProgressoDaCarga(const TConfigAgente& config);
void RestaurarProgressoDaCarga(const TConfigAgente& config, const std::map<std::string, std::string>& progresso);
void RecargaTabela(const TConfigAgente& config, const std::string& tabela);

}  // namespace veltrane
