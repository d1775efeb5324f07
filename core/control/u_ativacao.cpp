// Enrolment and the profile lookup.
#include "control/u_ativacao.h"

#include <cctype>

#include "capture_fb/u_estrutura.h"
#include "capture_pg/u_estrutura_pg.h"
#include "db/u_db.h"
#include "foundation/u_texto.h"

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

// The token goes into a header of every later request: printable ASCII only
// (no blank, no line break that could end the header) and of a sane length.
bool TokenAceitavel(const std::string& t) {
  if (t.size() < 8 || t.size() > 4096) return false;
  for (char c : t) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// The agent UUID in its 36-character form: 8-4-4-4-12 hexadecimal digits.
bool UuidAceitavel(const std::string& u) {
  if (u.size() != 36) return false;
  for (size_t i = 0; i < u.size(); ++i) {
    const bool hifen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hifen ? u[i] != '-' : !std::isxdigit(static_cast<unsigned char>(u[i]))) return false;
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
  return LerRespostaAtivacao(PostarJson(config.Endpoint + "/api/v1/ativacao", corpo, ""), config, erro);
}

bool LerRespostaAtivacao(const TRespostaHttp& r, TConfigAgente& config, std::string& erro) {
  erro.clear();
  auto resposta = LerJson(r.Texto);
  if (r.Status == 200) {
    if (!CorpoComDados(resposta, erro)) return false;
    std::string token = TextoObrigatorio(*resposta, "data.token");
    std::string uuid = TextoObrigatorio(*resposta, "data.agenteuuid");
    std::string prefixo = TextoObrigatorio(*resposta, "data.prefixoobjetos");
    // Each value is checked before any is taken: the record (and the ini the
    // caller saves from it) gets all three or none.
    const TJson& dados = (*resposta)["data"];
    if (!dados["token"].is_string() || !TokenAceitavel(token)) {
      erro = "resposta invalida: token fora do formato (texto ASCII imprimivel de 8 a 4096 caracteres)";
      return false;
    }
    if (!dados["agenteuuid"].is_string() || !UuidAceitavel(uuid)) {
      erro = "resposta invalida: agenteuuid fora do formato de 36 caracteres (" + TrechoLimitado(uuid, 64) + ")";
      return false;
    }
    if (!dados["prefixoobjetos"].is_string() || !PrefixoAceitavel(prefixo)) {
      erro = "a nuvem devolveu um prefixo invalido: \"" + TrechoLimitado(prefixo, 64) +
             "\" (esperado 3 caracteres A-Z e 0-9)";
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
    erro = "API " + std::to_string(r.Status) + " " + TrechoDaResposta(TextoEm(*resposta, "error.codigo", ""));
  } else {
    erro = "API " + std::to_string(r.Status) + ": " + TrechoDaResposta(r.Texto);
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
    erro = mensagem && mensagem->is_string() ? TrechoDaResposta(mensagem->get<std::string>()) : TextoFalhaHttp(r);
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
