// The synchronisation cycle: one pass of everything the agent does
// unattended. It proves it is alive (heartbeat, commands, log upload on start
// and reconnection) and then, unless the account is cancelled, paused from
// the portal or the setup wizard is installing, keeps the capture healthy,
// reconciles structures, runs a pending initial load, uploads the journal and
// applies the cloud's changes. The service and the console's continuous mode
// call it about every 15 seconds. Each step catches and logs its own errors,
// so one failing step never stops the others.
//
// The state that lives from one cycle to the next (cancelled re-check, load
// failures and back-off, the cached structure report, the update tick count)
// is process-wide, starts cleared and is never stored: a restart re-checks
// everything at once. Everything here runs on the one thread of the cycle.
#pragma once

#include <chrono>
#include <string>

#include "foundation/u_config.h"

namespace veltrane {

// One cycle. Step errors are logged inside; the only error that leaves it is
// one raised by the pending-load test (the database cannot be reached), which
// the host logs as "ciclo excecao: {tipo}: {mensagem}".
void CicloSincronizacao(const TConfigAgente& config);

// The structure health text, computed at most once an hour (sooner when
// VencerRelatorioEstrutura asked): the sequence check with other
// installations, the held-back values and the repair suspension, "ok" when
// all is well, empty when the database could not be reached.
std::string RelatorioEstrutura(const TConfigAgente& config);

// The health text the heartbeat carries: the structure report, with the
// stopped initial load's notice after three failures in a row.
std::string Saude(const TConfigAgente& config);

// Counts cycles and runs the update check on the first and every 40th.
void TickAtualizacao(const TConfigAgente& config);

// The pause the hosts keep between cycles: 15 seconds, or the whole seconds
// of VELTRANE_INTERVALO_CICLO when it holds a positive number (the
// demonstration and the tests shorten it).
std::chrono::seconds IntervaloDoCiclo();

// Clears the process-wide state, as a restart does (for the tests).
void EsquecerEstadoDoCiclo();

}  // namespace veltrane
