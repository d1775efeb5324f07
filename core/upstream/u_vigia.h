// Keeping the cloud's picture of the customer's schema current and the
// capture healthy: the structure watchdog (trigger repair with its automatic
// suspension and new tables on both servers, UUID cure on Firebird), the reconciliation of
// changed structures, and the reloads the remote commands ask for.
#pragma once

#include <cstdint>
#include <string>

#include "db/u_acesso.h"
#include "foundation/u_config.h"

namespace veltrane {

// One watchdog run: the capture triggers repaired on either server (each
// table repaired has its load made again, since its changes meanwhile were
// never journalled), on Firebird the history backfill, then new tables.
// Returns the new tables provisioned (their structures are uploaded and
// their "esthash:" written). Errors of the new-table listing or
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

// What became of a request to rebuild the mirror.
struct TRefeitaDoEspelho {
  bool Zerado = false;     // the cloud answered 200: the mirror is empty, the load pending
  bool Definitiva = false; // not Zerado and the cloud itself refused: the progress was put back
  std::string Resposta;    // the cloud's answer (or the exchange's error), for a failure text
};

// Rebuilds the mirror in the order that survives a crash at any point: the
// load progress of every table is reset first (durably, in the database),
// then the cloud is asked to empty the mirror. Refused outright (an answer
// of the cloud's own other than 200), the progress is put back as it was. An
// exchange without a definite answer (no response, a timeout, a gateway's
// 502 or 504) leaves it reset: the cloud may have emptied the mirror and only
// the answer was lost, and tables marked loaded over an empty mirror would
// stay missing for good, while a load made again costs only time. Database
// errors raise.
TRefeitaDoEspelho RefazerEspelho(const TConfigAgente& config);

// True for an answer by which the cloud surely did not act: any status but
// 200 that came from the cloud itself; not -1 (no answer), 408, 502 or 504,
// nor another 2xx.
bool RecusaDefinitiva(int32_t status);

// Resets one table's initial-load progress (the table named as the map
// holds it).
void RecargaTabela(const TConfigAgente& config, const std::string& tabela);

}  // namespace veltrane
