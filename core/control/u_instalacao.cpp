// The capture installation of either database kind behind one call, so that
// the programs that install choose the kind in one place: the configuration.
#include "control/u_instalacao.h"

#include <filesystem>
#include <system_error>

#include "capture_pg/u_captura_pg.h"
#include "db/u_db.h"
#include "foundation/u_log.h"
#include "platform/u_servico_so.h"

namespace veltrane {

void InstalarCaptura(const TConfigAgente& config, std::vector<std::string>* avisos,
                     const TProgressoEstrutura& progresso) {
  if (SgbdEhPostgres(config.Sgbd)) {
    auto conexao = ConectarConfig(config);
    CriarEstruturaPg(*conexao, config.Prefixo, progresso);
    return;
  }
  CriarEstrutura(config.LocalHost, config.LocalPorta, config.LocalCaminho, config.LocalUsuario, config.LocalSenha,
                 config.Prefixo, avisos, progresso);
}

TGuardaInstalacao::TGuardaInstalacao(std::string pasta_do_flag) : pasta_(std::move(pasta_do_flag)) {
  if (!pasta_.empty()) {
    std::error_code ignorado;  // a flag that cannot be written changes nothing else
    std::filesystem::create_directories(pasta_, ignorado);
  }
  // The flag first: a guardian pass between the two steps must not start
  // the service again.
  MarcarInstalando(pasta_);
  try {
    ControlarServico("stop");
  } catch (...) {
    // Only a failure to start systemctl at all; the cycle honours the flag.
  }
}

TGuardaInstalacao::~TGuardaInstalacao() {
  // The flag goes last, so the guardian never sees a stopped service without it.
  try {
    ControlarServico("start");
  } catch (...) {
    // A service left stopped is started by the next guardian pass.
  }
  DesmarcarInstalando(pasta_);
}

void TGuardaInstalacao::Renovar() const { MarcarInstalando(pasta_); }

}  // namespace veltrane
