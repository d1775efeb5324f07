// The capture installation of either database kind behind one call, so that
// the programs that install choose the kind in one place: the configuration.
#include "control/u_instalacao.h"

#include "capture_pg/u_captura_pg.h"
#include "db/u_db.h"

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

}  // namespace veltrane
