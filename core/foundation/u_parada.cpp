// The stop hook, set once by the host and read by the thread that runs the
// cycle, and the stale mark of the structure report (same thread).
#include "foundation/u_parada.h"

#include <utility>

namespace veltrane {

namespace {
std::function<bool()>& Gancho() {
  static std::function<bool()> gancho;
  return gancho;
}
}  // namespace

void InstalarParada(std::function<bool()> gancho) { Gancho() = std::move(gancho); }

bool ParadaSolicitada() { return Gancho() && Gancho()(); }

namespace {
bool relatorio_vencido = false;
}  // namespace

void VencerRelatorioEstrutura() { relatorio_vencido = true; }

bool ConsumirRelatorioVencido() { return std::exchange(relatorio_vencido, false); }

}  // namespace veltrane
