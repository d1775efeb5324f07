// The stop hook, set once by the host and read by the thread that runs the
// cycle.
#include "foundation/u_parada.h"

namespace veltrane {

namespace {
std::function<bool()>& Gancho() {
  static std::function<bool()> gancho;
  return gancho;
}
}  // namespace

void DefinirGanchoParada(std::function<bool()> gancho) { Gancho() = std::move(gancho); }

bool ParadaSolicitada() { return Gancho() && Gancho()(); }

}  // namespace veltrane
