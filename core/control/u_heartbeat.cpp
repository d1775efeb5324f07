// The heartbeat, the command record, the execution of a command list and
// the result protocol. What each command kind does lives in u_comandos.
#include "control/u_heartbeat.h"

#include <cstdint>
#include <optional>

#include "control/u_comandos.h"
#include "foundation/u_erros.h"
#include "foundation/u_http.h"
#include "foundation/u_json.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"
#include "foundation/u_versao.h"

namespace veltrane {

namespace {

// Builds the JSON bodies posted to the cloud, reads the heartbeat's answer into a
// TResultadoHeartbeat and dispatches the commands it brought. EnviarHeartbeat passes the elements
// of data.comandos through ComandoDe and returns the list without running anything. The caller
// hands that list to ExecutarComandos, which looks up a handler by kind and answers through
// PostarResultado under the command's own id. No state is kept between calls: addresses and token
// come from the configuration each time.
std::string UrlHeartbeat(const TConfigAgente& config) { return config.Endpoint + "/api/v1/agentes/heartbeat"; }

// The command of one element of data.comandos; nullopt, after an error line,
// for one whose id is not an integer: it could only be answered under a
// wrong id (0 or another command's), so it is not run at all.
std::optional<TComandoRemoto> ComandoDe(const TJson& elemento) {
  if (!elemento.is_object()) throw EJson("heartbeat: data.comandos tem um elemento que nao e objeto");
  TComandoRemoto comando;
  if (auto tipo = elemento.find("tipo"); tipo != elemento.end() && tipo->is_string()) comando.Tipo = tipo->get<std::string>();
  if (auto id = elemento.find("id"); id != elemento.end()) {
    // is_number_integer is also true for unsigned values, so the range is tested apart:
    // 18446744073709551615 would turn into -1 when read as int64_t and be answered under that id.
    const bool inteiro = id->is_number_integer() &&
                         (!id->is_number_unsigned() || id->get<uint64_t>() <= uint64_t{INT64_MAX});
    if (!inteiro) {
      Logar("comando recusado: o id " + TrechoLimitado(EscreverJson(*id), 64) + " nao e um numero inteiro (tipo " +
                TrechoLimitado(comando.Tipo, 200) + "); nao foi executado nem respondido",
            true);
      return std::nullopt;
    }
    comando.Id = id->get<int64_t>();
  }
  // The parameters are written back as JSON text whatever their type, so a plain string keeps its
  // quotes: "PEDIDO" is not an object, and ParametroTexto finds no member in it.
  if (auto params = elemento.find("params"); params != elemento.end()) comando.Params = EscreverJson(*params);
  return comando;
}

}  // namespace

TResultadoHeartbeat EnviarHeartbeat(const TConfigAgente& config, int64_t fila, int64_t hist, const std::string& saude) {
  TResultadoHeartbeat resultado;
  TJson corpo;
  corpo["versao"] = kVersaoAgente;
  corpo["telemetria"]["fila"] = fila;
  if (hist > 0) corpo["telemetria"]["hist"] = hist;
  if (!Aparar(saude).empty()) corpo["telemetria"]["saude"] = saude;
  auto r = PostarJson(UrlHeartbeat(config), EscreverJson(corpo), config.Token);
  // Tested before the general non-200 branch, which would otherwise report a cancelled account as
  // an ordinary HTTP failure.
  if (r.Status == 410) {
    resultado.Cancelada = true;
    resultado.Erro = "conta cancelada";
    return resultado;
  }
  if (r.Status != 200) {
    resultado.Erro = TextoFalhaHttp(r);
    return resultado;
  }
  // Set before the body is read: a 200 with an unreadable body still counts as delivered, with
  // Ativo left true and no commands.
  resultado.Sucesso = true;
  auto resposta = LerJson(r.Texto);
  if (!resposta) return resultado;
  if (const TJson* ativo = MembroEm(*resposta, "data.ativo"); ativo && ativo->is_boolean()) {
    resultado.Ativo = ativo->get<bool>();
  }
  if (const TJson* comandos = MembroEm(*resposta, "data.comandos"); comandos && comandos->is_array()) {
    for (const auto& elemento : *comandos) {
      // A refused id drops only its own element. An element that is not an object raises out of
      // this loop, so the commands already read are lost with it.
      if (auto comando = ComandoDe(elemento)) resultado.Comandos.push_back(std::move(*comando));
    }
  }
  return resultado;
}

void HeartbeatInstalacao(const TConfigAgente& config, int64_t feito, int64_t total, const std::string& tabela) {
  if (config.Token.empty() || config.Endpoint.empty()) return;
  // Neither an exception nor the answer's status reaches the caller, so a cloud that cannot be
  // reached does not interrupt the installation being reported.
  try {
    TJson corpo;
    corpo["versao"] = kVersaoAgente;
    corpo["telemetria"]["fase"] = "instalando";
    corpo["telemetria"]["feito"] = feito;
    corpo["telemetria"]["total"] = total;
    corpo["telemetria"]["tabela"] = tabela;
    PostarJson(UrlHeartbeat(config), EscreverJson(corpo), config.Token);
  } catch (const std::exception&) {
  }
}

void PostarResultado(const TConfigAgente& config, bool sucesso, const std::string& texto, int64_t id) {
  // The surrounding literals hold no quotes for the text: JsonTexto has to supply them together
  // with the escaping.
  const std::string corpo = sucesso ? "{\"ok\":true,\"resultado\":{\"msg\":" + JsonTexto(texto) + "}}"
                                    : "{\"ok\":false,\"erro\":" + JsonTexto(texto) + "}";
  PostarJson(config.Endpoint + "/api/v1/agentes/comando/" + std::to_string(id) + "/resultado", corpo, config.Token);
}

std::string ParametroTexto(const std::string& params, const std::string& membro) {
  auto valor = LerJson(params);
  if (!valor || !valor->is_object()) return "";
  return TextoEm(*valor, membro, "");
}

void ExecutarComandos(const TConfigAgente& config, const std::vector<TComandoRemoto>& comandos) {
  for (const auto& comando : comandos) {
    const std::string id = std::to_string(comando.Id);
    const TManipuladorComando manipulador = ManipuladorDe(comando.Tipo);
    // An unknown kind is still answered, as a failure, and the loop goes on to the next command.
    if (!manipulador) {
      // The kind is outside text: bounded in the log and in the answer.
      const std::string tipo = TrechoLimitado(comando.Tipo, 200);
      Logar("comando #" + id + " nao implementado: " + tipo, true);
      PostarResultado(config, false, "comando nao implementado neste agente: " + tipo, comando.Id);
      continue;
    }
    try {
      const TResultadoComando r = manipulador(config, comando);
      PostarResultado(config, r.Sucesso, r.Texto, comando.Id);
    } catch (const std::exception& e) {
      Logar("comando #" + id + " (" + comando.Tipo + ") excecao: " + TrechoLimitado(e.what(), 4096), true);
      PostarResultado(config, false, e.what(), comando.Id);
    }
  }
}

}  // namespace veltrane
