// The heartbeat: the agent's periodic report to the cloud and its only way
// of receiving orders. Every cycle posts the agent's version and a little
// telemetry; the answer says whether synchronisation is switched on for the
// customer, may carry remote commands queued in the portal, and through
// status 410 says that the account was cancelled. The commands run one after
// another and each one's outcome is posted back. The setup wizard sends a
// variant while it installs, so the portal can show its progress.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/u_config.h"

namespace veltrane {

// One remote command received with the heartbeat.
struct TComandoRemoto {
  int64_t Id = 0;            // the command's id in the cloud; 0 when it carried none
  std::string Tipo;          // the command kind; empty when absent or null
  std::string Params = "{}";  // its parameters as JSON text; "{}" when absent
};

struct TResultadoHeartbeat {
  bool Sucesso = false;
  bool Ativo = true;       // synchronisation on; paused from the portal when false
  std::vector<TComandoRemoto> Comandos;
  bool Cancelada = false;  // status 410: the account was cancelled
  std::string Erro;        // "conta cancelada", "HTTP {status}: {resposta}", or empty
};

// Posts {"versao","telemetria":{"fila"[,"hist"][,"saude"]}}: `hist` only
// when above 0, `saude` only when not blank. Raises EJson for an answer whose
// "data.comandos" holds an element that is not an object; every other
// failure comes back in the result.
TResultadoHeartbeat EnviarHeartbeat(const TConfigAgente& config, int64_t fila, int64_t hist, const std::string& saude);

// The installation-progress heartbeat of the setup wizard:
// {"versao","telemetria":{"fase":"instalando","feito","total","tabela"}}.
// Does nothing without a token or an endpoint; never fails visibly.
void HeartbeatInstalacao(const TConfigAgente& config, int64_t feito, int64_t total, const std::string& tabela);

// Runs every command in order through the table of command kinds and posts
// each one's result; a command that raises is answered as a failure with the
// error's message, and the next one runs.
void ExecutarComandos(const TConfigAgente& config, const std::vector<TComandoRemoto>& comandos);

// Posts {"ok":true,"resultado":{"msg":texto}} or {"ok":false,"erro":texto} to
// the command's result route. The answer is not examined.
void PostarResultado(const TConfigAgente& config, bool sucesso, const std::string& texto, int64_t id);

// The member's text (TextoEm, empty default) when `params` is a JSON object;
// the empty text otherwise.
std::string ParametroTexto(const std::string& params, const std::string& membro);

}  // namespace veltrane
