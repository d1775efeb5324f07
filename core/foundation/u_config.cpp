// "veltrane.ini": load with defaults, save key by key, and the activation
// marker.
#include "foundation/u_config.h"

#include <optional>

#include "foundation/u_dpapi.h"
#include "foundation/u_texto.h"
#include "platform/u_ini.h"
#include "platform/u_plataforma.h"

namespace veltrane {

namespace {
constexpr int32_t kPortaPadrao = 3050;
constexpr const char* kMarcadorAtivado = "ativado";

// The file as ini text, or nullopt when it does not exist. A file that is not
// UTF-8 text (binary, or saved as UTF-16 by an editor) is refused by name:
// read as ini it would hold no key, and the agent would report itself not
// enrolled instead of pointing at the file.
std::optional<TArquivoIni> AbrirIni(const std::string& caminho) {
  auto texto = LerArquivo(caminho);
  if (!texto) return std::nullopt;
  if (texto->find('\0') != std::string::npos || !Utf8Valido(*texto)) {
    throw EConfigInvalida("arquivo de configuracao danificado (nao e texto UTF-8; binario ou UTF-16?): " + caminho +
                          ". Corrija ou apague o arquivo e configure de novo.");
  }
  return TArquivoIni(*texto);
}

// The kinds of database `sgbd` may name; anything else would silently be
// taken for Firebird. The setup wizard writes the kind the cloud's profile
// gave, so every spelling of Firebird ("firebird", "firebird3",
// "firebird25", ...) is one.
bool SgbdConhecido(const std::string& sgbd) {
  const std::string minusculo = MinusculasAscii(sgbd);
  return minusculo.empty() || minusculo.rfind("firebird", 0) == 0 || minusculo == "postgres";
}
}  // namespace

std::string CaminhoConfig(const std::string& nome) {
  if (TemParteDePasta(nome)) return nome;
  return PastaDoExecutavel() + nome;
}

bool CarregarConfig(const std::string& nome, TConfigAgente& config) {
  config = TConfigAgente{};
  const std::string caminho = CaminhoConfig(nome);
  auto ini = AbrirIni(caminho);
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
  if (!SgbdConhecido(config.Sgbd)) {
    throw EConfigInvalida("sgbd desconhecido em " + caminho + ": \"" + TrechoLimitado(config.Sgbd, 64) +
                          "\" (use postgres ou firebird)");
  }
  config.Token = Decifrar(ler("agente", "token", ""));
  config.AgenteUUID = ler("agente", "uuid", "");
  config.Prefixo = ler("agente", "prefixo", "");
  config.CharsetNone = ler("local", "charsetnone", "");
  config.ConferenciaHoras = ler("local", "conferencia_horas", "");
  return true;
}

namespace {

// The one writer of the file's keys. With `sem_identidade` the token, the
// agent UUID and the prefix are written empty, the token included, which an
// ordinary save never blanks.
void GravarConfig(const std::string& nome, const TConfigAgente& config, bool sem_identidade) {
  const std::string caminho = CaminhoConfig(nome);
  // Every key is set in memory first and the file replaced once: a value that
  // cannot be written (or a secret that cannot be sealed) leaves the file as
  // it was, never half of a new configuration.
  TArquivoIni ini = AbrirIni(caminho).value_or(TArquivoIni(""));
  ini.Gravar("api", "endpoint", config.Endpoint);
  ini.Gravar("local", "host", config.LocalHost);
  ini.Gravar("local", "porta", std::to_string(config.LocalPorta));
  ini.Gravar("local", "caminho", config.LocalCaminho);
  ini.Gravar("local", "usuario", config.LocalUsuario);
  ini.Gravar("local", "sgbd", config.Sgbd);
  if (!config.LocalSenha.empty()) ini.Gravar("local", "senha", Cifrar(config.LocalSenha));
  if (sem_identidade) {
    ini.Gravar("agente", "token", "");
  } else if (!config.Token.empty()) {
    ini.Gravar("agente", "token", Cifrar(config.Token));
  }
  ini.Gravar("agente", "uuid", sem_identidade ? std::string() : config.AgenteUUID);
  ini.Gravar("agente", "prefixo", sem_identidade ? std::string() : config.Prefixo);
  if (!config.CharsetNone.empty()) ini.Gravar("local", "charsetnone", config.CharsetNone);
  ini.Salvar(caminho);
}

}  // namespace

void SalvarConfig(const std::string& nome, const TConfigAgente& config) { GravarConfig(nome, config, false); }

void SalvarSemIdentidade(const std::string& nome, const TConfigAgente& config) { GravarConfig(nome, config, true); }

bool ConfigAtivada(const std::string& nome) {
  auto ini = AbrirIni(CaminhoConfig(nome));
  return ini && !ini->Ler("agente", "token").value_or("").empty();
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
