// The log upload.
#include "control/u_envio_logs.h"

#include "foundation/u_http.h"
#include "foundation/u_log.h"
#include "foundation/u_relogio.h"
#include "foundation/u_texto.h"

namespace veltrane {

// Posts the recent errors to the cloud with the reason the caller gives. Without a token it
// returns silently; a refused or failed post ends as a log line, so no std::exception from the
// upload reaches the caller, which gets no result either.
void EnviarLogs(const TConfigAgente& config, const std::string& motivo) {
  if (config.Token.empty()) return;
  try {
    std::string relatorio = ErrosRecentes(204800);
    // A blank report is replaced, so the upload still goes out and its content says there was
    // nothing to report.
    if (Aparar(relatorio).empty()) relatorio = "sem erros recentes registrados - agente operando normalmente.";
    // JsonTexto has to supply the quotes as well as the escaping, since the pieces joined here put
    // none around the values.
    const std::string corpo = "{\"arquivo\":" + JsonTexto("ag_erros_" + FormatarData(Agora())) +
                              ",\"motivo\":" + JsonTexto(motivo) + ",\"conteudo\":" + JsonTexto(relatorio) + "}";
    auto r = PostarJson(config.Endpoint + "/api/v1/agentes/logs", corpo, config.Token);
    if (r.Status == 200) {
      Logar("logs enviados ao servidor (motivo: " + motivo + ")");
    } else {
      Logar("envio de logs: HTTP nao-200 (" + TrechoDaResposta(r.Texto) + ")", true);
    }
  } catch (const std::exception& e) {
    Logar(std::string("falha ao enviar logs: ") + e.what(), true);
  }
}

}  // namespace veltrane
