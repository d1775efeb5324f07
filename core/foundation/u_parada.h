// Process-wide signals between the long steps and the host that runs them:
// the stop request that long steps consult between batches (the service
// installs a hook that answers whether it is stopping; the console agent
// installs none, and then the answer is always false), and the request for a
// fresh structure report.
#pragma once

#include <functional>

namespace veltrane {

// Installs (or, with an empty function, removes) the host's stop hook.
void InstalarParada(std::function<bool()> gancho);

// True when the host's hook says the current work should stop.
bool ParadaSolicitada();

// Asks the cycle's structure report to be computed afresh at its next run
// instead of reusing its hourly result: set after large values were held
// back and when repairs are suspended, read (and cleared) by the report.
void VencerRelatorioEstrutura();
bool ConsumirRelatorioVencido();

}  // namespace veltrane
