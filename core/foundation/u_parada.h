// The process-wide stop request that long steps consult between batches: the
// service installs a hook that answers whether it is stopping; the console
// agent installs none, and then the answer is always false.
#pragma once

#include <functional>

namespace veltrane {

// Installs (or, with an empty function, removes) the host's stop hook.
void DefinirGanchoParada(std::function<bool()> gancho);

// True when the host's hook says the current work should stop.
bool ParadaSolicitada();

}  // namespace veltrane
