// The process-wide clock and the two local-time formats the logs use.
#include "foundation/u_relogio.h"

#include <cstdio>

#include "platform/u_plataforma.h"

namespace veltrane {

namespace {
// Kept inside a function so it is built on first use, whatever the order of static initialisation.
// Empty means the system clock.
std::function<TMomento()>& RelogioAtual() {
  static std::function<TMomento()> relogio;
  return relogio;
}
}  // namespace

TMomento Agora() {
  auto& relogio = RelogioAtual();
  return relogio ? relogio() : std::chrono::system_clock::now();
}

void DefinirRelogio(std::function<TMomento()> relogio) { RelogioAtual() = std::move(relogio); }

std::string FormatarMomento(TMomento momento) {
  THoraLocal h = HoraLocal(momento);
  // Room for the 19 characters and the closing NUL.
  char texto[32];
  std::snprintf(texto, sizeof texto, "%04d-%02d-%02d %02d:%02d:%02d", h.Ano, h.Mes, h.Dia, h.Hora,
                h.Minuto, h.Segundo);
  return texto;
}

std::string FormatarData(TMomento momento) {
  THoraLocal h = HoraLocal(momento);
  char texto[16];
  // Zero padding keeps the width at 8, so 1 January 2027 gives "20270101" and names sort by date.
  std::snprintf(texto, sizeof texto, "%04d%02d%02d", h.Ano, h.Mes, h.Dia);
  return texto;
}

}  // namespace veltrane
