// Service control over systemctl.
#include "platform/u_servico_so.h"

#include "platform/u_processo.h"

namespace veltrane {

namespace {

std::function<void(const std::string&)>& Gravador() {
  static std::function<void(const std::string&)> gravador;
  return gravador;
}

}  // namespace

void ControlarServico(const std::string& acao) {
  if (Gravador()) {
    Gravador()(acao);
    return;
  }
  ExecutarOculto("systemctl", {acao, kNomeServico});
}

void DefinirControleServico(std::function<void(const std::string&)> gravador) { Gravador() = std::move(gravador); }

}  // namespace veltrane
