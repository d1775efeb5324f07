// The process-wide progress receiver.
#include "foundation/u_progresso.h"

#include <atomic>

namespace veltrane {

namespace {
// The load reports from its sending thread while the log may echo from
// another one; the receiver itself serialises its drawing.
std::atomic<TReceptorProgresso*> receptor{nullptr};
}  // namespace

void DefinirReceptorProgresso(TReceptorProgresso* novo) { receptor = novo; }

void InformarProgresso(const TProgresso& progresso) {
  if (auto* r = receptor.load()) {
    try {
      r->Informar(progresso);
    } catch (...) {
      // Showing progress must never break the step that reports it.
    }
  }
}

void AntesDeUmaLinhaDoEco() {
  if (auto* r = receptor.load()) {
    try {
      r->AntesDeUmaLinha();
    } catch (...) {
    }
  }
}

}  // namespace veltrane
