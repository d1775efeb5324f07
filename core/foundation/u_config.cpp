// "veltrane.ini": load with defaults, save key by key, and the activation
// marker.
#include "foundation/u_config.h"

#include "foundation/u_dpapi.h"
#include "foundation/u_texto.h"
#include "platform/u_ini.h"
#include "platform/u_plataforma.h"

namespace veltrane {

namespace {
constexpr int32_t kPortaPadrao = 3050;
constexpr const char* kMarcadorAtivado = "ativado";
}  // namespace

std::string CaminhoConfig(const std::string& nome) {
  if (TemParteDePasta(nome)) return nome;
  return PastaDoExecutavel() + nome;
}

bool CarregarConfig(const std::string& nome, TConfigAgente& config) {
  config = TConfigAgente{};
  auto ini = TArquivoIni::Abrir(CaminhoConfig(nome));
  if (!ini) return false;

  auto ler = [&](const char* secao, const char* chave, const char* padrao) {
    return ini->Ler(secao, chave).value_or(padrao);
  };
  config.Endpoint = ler("api", "endpoint", "");
  config.LocalHost = ler("local", "host", "127.0.0.1");
  config.LocalPorta = InteiroDe(ler("local", "porta", "")).value_or(kPortaPadrao);
  config.LocalCaminho = ler("local", "caminho", "");
  config.LocalUsuario = ler("local", "usuario", "SYSDBA");
  config.LocalSenha = Decifrar(ler("local", "senha", ""));
  config.Sgbd = ler("local", "sgbd", "");
  config.Token = Decifrar(ler("agente", "token", ""));
  config.AgenteUUID = ler("agente", "uuid", "");
  config.Prefixo = ler("agente", "prefixo", "");
  config.CharsetNone = ler("local", "charsetnone", "");
  return true;
}

void SalvarConfig(const std::string& nome, const TConfigAgente& config) {
  const std::string caminho = CaminhoConfig(nome);
  auto gravar = [&](const char* secao, const char* chave, const std::string& valor) {
    GravarChaveIni(caminho, secao, chave, valor);
  };
  gravar("api", "endpoint", config.Endpoint);
  gravar("local", "host", config.LocalHost);
  gravar("local", "porta", std::to_string(config.LocalPorta));
  gravar("local", "caminho", config.LocalCaminho);
  gravar("local", "usuario", config.LocalUsuario);
  gravar("local", "sgbd", config.Sgbd);
  if (!config.LocalSenha.empty()) gravar("local", "senha", Cifrar(config.LocalSenha));
  if (!config.Token.empty()) gravar("agente", "token", Cifrar(config.Token));
  gravar("agente", "uuid", config.AgenteUUID);
  gravar("agente", "prefixo", config.Prefixo);
  if (!config.CharsetNone.empty()) gravar("local", "charsetnone", config.CharsetNone);
}

bool MarcarAtivado() { return GravarMarcadorMaquina(kMarcadorAtivado, 1); }

bool FoiAtivado() {
  auto valor = LerMarcadorMaquina(kMarcadorAtivado);
  if (!valor) return false;
  auto numero = InteiroDe(*valor);
  if (!numero) {
    throw EMarcadorInvalido("marcador de ativacao com valor que nao e inteiro: \"" + *valor + "\"");
  }
  return *numero == 1;
}

}  // namespace veltrane
