// Enrolment and the profile lookup.
#include "control/u_ativacao.h"

#include "capture_fb/u_estrutura.h"
#include "capture_pg/u_estrutura_pg.h"
#include "db/u_db.h"
#include "foundation/u_http.h"

namespace veltrane {

namespace {

// The prefix goes unquoted into every statement of the capture structure;
// only three letters A-Z and digits are accepted from the cloud.
bool PrefixoAceitavel(const std::string& p) {
  if (p.size() != 3) return false;
  for (char c : p) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The parsed body of a 200 answer when it is an object with "data";
// otherwise nullptr with the failure text in `erro`.
const TJson* CorpoComDados(const std::optional<TJson>& resposta, std::string& erro) {
  if (!resposta || !resposta->is_object()) {
    erro = "resposta invalida";
    return nullptr;
  }
  if (!resposta->contains("data")) {
    erro = "sem data na resposta";
    return nullptr;
  }
  return &*resposta;
}

}  // namespace

std::string PedidoAtivacao(const TConfigAgente& config, const std::string& codigo) {
  if (!SgbdEhPostgres(config.Sgbd)) {
    return MontarManifesto(config.LocalHost, config.LocalPorta, config.LocalCaminho, config.LocalUsuario,
                           config.LocalSenha, config.Prefixo, codigo);
  }
  auto conexao = ConectarConfig(config);
  TJson pedido;
  pedido["codigo"] = codigo;
  pedido["manifesto"] = ManifestoPg(*conexao, config.Prefixo);
  pedido["maquina"]["nome"] = "DEV-AGENTE";
  pedido["maquina"]["so"] = "Windows";
  return EscreverJson(pedido);
}

bool Ativar(TConfigAgente& config, const std::string& codigo, std::string& erro) {
  erro.clear();
  const std::string corpo = PedidoAtivacao(config, codigo);
  auto r = PostarJson(config.Endpoint + "/api/v1/ativacao", corpo, "");
  auto resposta = LerJson(r.Texto);
  if (r.Status == 200) {
    if (!CorpoComDados(resposta, erro)) return false;
    std::string token = TextoObrigatorio(*resposta, "data.token");
    std::string uuid = TextoObrigatorio(*resposta, "data.agenteuuid");
    std::string prefixo = TextoObrigatorio(*resposta, "data.prefixoobjetos");
    if (!PrefixoAceitavel(prefixo)) {
      erro = "a nuvem devolveu um prefixo invalido: \"" + prefixo + "\" (esperado 3 caracteres A-Z e 0-9)";
      return false;
    }
    config.Token = token;
    config.AgenteUUID = uuid;
    config.Prefixo = prefixo;
    return true;
  }
  if (!resposta) {
    erro = TextoFalhaHttp(r);
  } else if (const TJson* codigo_erro = MembroEm(*resposta, "error.codigo"); codigo_erro && !codigo_erro->is_null()) {
    erro = "API " + std::to_string(r.Status) + " " + TextoEm(*resposta, "error.codigo", "");
  } else {
    erro = "API " + std::to_string(r.Status) + ": " + r.Texto;
  }
  return false;
}

bool ConsultarPerfil(const std::string& endpoint, const std::string& codigo, std::string& sgbd,
                     std::string& cliente, std::string& erro) {
  sgbd.clear();
  cliente.clear();
  erro.clear();
  auto r = ObterJson(endpoint + "/api/v1/ativacao/perfil?codigo=" + CodificarUrl(codigo), "");
  auto resposta = LerJson(r.Texto);
  if (r.Status != 200) {
    const TJson* mensagem = resposta ? MembroEm(*resposta, "error.mensagem") : nullptr;
    erro = mensagem && mensagem->is_string() ? mensagem->get<std::string>() : TextoFalhaHttp(r);
    return false;
  }
  if (!CorpoComDados(resposta, erro)) return false;
  sgbd = TextoEm(*resposta, "data.sgbd", "");
  cliente = TextoEm(*resposta, "data.cliente", "");
  if (sgbd.empty()) {
    erro = "a nuvem nao informou o sgbd do cliente";
    return false;
  }
  return true;
}

}  // namespace veltrane
