// The console agent's start, verb table and end.
//
// Every run prints each log line on standard output as well, logs into the
// relative folder "logs", announces its version, runs the first verb of the
// table whose name matches the first argument exactly, and catches once, at
// the top, whatever error escapes the verb. The exit code tells scripts and
// schedulers whether the verb did its job.
#include "u_console.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "capture_fb/u_estrutura.h"
#include "capture_fb/u_reestrutura.h"
#include "control/u_ativacao.h"
#include "control/u_ciclo.h"
#include "control/u_heartbeat.h"
#include "control/u_instalacao.h"
#include "control/u_updater.h"
#include "db/u_db.h"
#include "downstream/u_descida.h"
#include "foundation/u_config.h"
#include "foundation/u_erros.h"
#include "foundation/u_http.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"
#include "foundation/u_versao.h"
#include "platform/u_plataforma.h"
#include "platform/u_servico_so.h"
#include "upstream/u_carga.h"
#include "upstream/u_conferencia.h"
#include "upstream/u_sync.h"
#include "u_progresso_terminal.h"

namespace veltrane {

namespace {

constexpr int kSucesso = 0;
constexpr int kFalha = 1;
constexpr int kUsoErrado = 2;  // the command line names no verb of the table
constexpr int32_t kPortaPadrao = 3050;
constexpr int32_t kPortaPadraoPostgres = 5432;
const std::string kArquivoConfig = "veltrane.ini";
// The cloud offered by the guided configuration; a setting of the build.
constexpr const char* kEndpointPadrao = VELTRANE_ENDPOINT_PADRAO;

// Positional arguments numbered from 1 (the verb); a missing one reads empty.
class TArgumentos {
 public:
  explicit TArgumentos(const std::vector<std::string>& argumentos) : argumentos_(argumentos) {}

  const std::string& Texto(size_t posicao) const {
    static const std::string vazio;
    return posicao >= 1 && posicao <= argumentos_.size() ? argumentos_[posicao - 1] : vazio;
  }

  // A port that is missing or not a number reads 3050.
  int32_t Porta(size_t posicao) const { return InteiroDe(Texto(posicao)).value_or(kPortaPadrao); }

  // A password argument: "-" means one line of standard input (not echoed on
  // a terminal), so the password never shows in the process list.
  std::string Senha(size_t posicao) const { return Texto(posicao) == "-" ? LerLinhaSemEco() : Texto(posicao); }

 private:
  const std::vector<std::string>& argumentos_;
};

int ErroDoVerbo(std::string_view texto) {
  Logar(texto, true);
  return kFalha;
}

// Loads the configuration for a verb that needs an enrolled agent. Logs the
// verb's own error line and answers nullopt when the file or the token is
// missing.
std::optional<TConfigAgente> ConfigDoAgente(std::string_view sem_config,
                                            std::string_view sem_token) {
  TConfigAgente config;
  if (!CarregarConfig(kArquivoConfig, config)) {
    ErroDoVerbo(sem_config);
    return std::nullopt;
  }
  if (config.Token.empty()) {
    ErroDoVerbo(sem_token);
    return std::nullopt;
  }
  return config;
}

int VerboConfigLocal(const TArgumentos& args) {
  TConfigAgente config;
  config.Endpoint = args.Texto(2);
  config.LocalHost = args.Texto(3);
  config.LocalPorta = args.Porta(4);
  config.LocalCaminho = args.Texto(5);
  config.LocalUsuario = args.Texto(6);
  config.LocalSenha = args.Senha(7);
  SalvarConfig(kArquivoConfig, config);
  Logar("config local salva (endpoint + firebird, senha cifrada). token vazio -> proxima execucao ativa.");
  return kSucesso;
}

// A run that stopped with work left but no error (the server realigned the
// batch counter, or held a batch back until it had the table's structure,
// which is the usual path after an interrupted run) is run again at once, a
// few times, so that the verb reports what really happened to the data.
constexpr int kRodadas = 4;

TResultadoEnvio RodarAteConcluir(TResultadoEnvio (*rodar)(const TConfigAgente&), const TConfigAgente& config) {
  TResultadoEnvio total;
  for (int rodada = 0; rodada < kRodadas; ++rodada) {
    TResultadoEnvio r = rodar(config);
    total.Itens += r.Itens;
    total.Erro = r.Erro;
    total.Incompleto = r.Incompleto;
    if (!r.Erro.empty() || !r.Incompleto) break;
  }
  if (total.Erro.empty() && total.Incompleto) {
    total.Erro = "ainda ha dados por enviar depois de " + std::to_string(kRodadas) +
                 " tentativas (o servidor pediu reenvio, ou o journal aponta para uma tabela fora do mapa; veja as "
                 "linhas acima). Nada foi perdido: o proximo ciclo envia o resto.";
  }
  return total;
}

int VerboSincronizar(const TArgumentos&) {
  auto config = ConfigDoAgente("sem config", "agente nao ativado");
  if (!config) return kFalha;
  TResultadoEnvio r = RodarAteConcluir(SubirJournal, *config);
  if (!r.Erro.empty()) return ErroDoVerbo("ciclo com erro: " + r.Erro);
  Logar("ciclo OK: " + std::to_string(r.Itens) + " itens enviados");
  return kSucesso;
}

int VerboCarga(const TArgumentos&) {
  auto config = ConfigDoAgente("sem config", "agente nao ativado");
  if (!config) return kFalha;
  TResultadoEnvio r = RodarAteConcluir(CargaInicial, *config);
  if (!r.Erro.empty()) return ErroDoVerbo("carga com erro (" + std::to_string(r.Itens) + " enviados antes): " + r.Erro);
  Logar("carga OK: " + std::to_string(r.Itens) + " linhas enviadas");
  // On a fresh Firebird installation every table waits for the UUIDs of its
  // old rows, so the load has nothing to send yet: say so, not just "0".
  if (const int64_t esperando = ContarHistoricoPendente(*config); esperando > 0) {
    Logar("carga: " + std::to_string(esperando) +
          " tabela(s) ainda aguardam o preenchimento de historico (UUID das linhas antigas) e nao foram carregadas; "
          "o ciclo de sincronizacao preenche e carrega cada uma em seguida.");
  }
  return kSucesso;
}

// Verifies the mirror of one table or of all, unthrottled, and prints one
// line per table: rows in the source and in the mirror, ranges compared,
// rows healed, seconds. Exit 0 when the mirror equals the source at the end.
int VerboConferir(const TArgumentos& args) {
  auto config = ConfigDoAgente("sem config", "agente nao ativado");
  if (!config) return kFalha;
  TOpcoesConferencia opcoes;
  opcoes.Tabela = args.Texto(2);
  const TResultadoConferencia r = Conferir(*config, opcoes);
  if (r.RotaAusente) return ErroDoVerbo("conferencia do espelho nao disponivel neste servidor");
  char linha[256];
  std::snprintf(linha, sizeof linha, "%-32s %12s %12s %8s %8s %8s", "tabela", "origem", "espelho", "faixas", "curadas",
                "segundos");
  std::printf("%s\n", linha);
  for (const auto& t : r.Tabelas) {
    std::snprintf(linha, sizeof linha, "%-32s %12lld %12lld %8lld %8lld %8.1f%s", t.Tabela.c_str(),
                  static_cast<long long>(t.LinhasOrigem), static_cast<long long>(t.LinhasEspelho),
                  static_cast<long long>(t.Faixas), static_cast<long long>(t.Curadas), t.Segundos,
                  !t.Erro.empty() ? "  ERRO" : (t.Concluida && !t.Igual ? "  DIFERENTE" : ""));
    std::printf("%s\n", linha);
  }
  std::fflush(stdout);
  if (!r.TudoIgual()) return ErroDoVerbo("conferencia: restam diferencas entre o espelho e a origem (veja acima)");
  Logar("conferencia OK: " + std::to_string(r.Tabelas.size()) + " tabela(s), espelho igual a origem");
  return kSucesso;
}

// The continuous mode: one cycle every interval until the process is ended.
// The configuration is read once; a changed file takes effect on restart.
int VerboRodar(const TArgumentos&) {
  auto config = ConfigDoAgente("sem config", "agente nao ativado");
  if (!config) return kFalha;
  const auto intervalo = IntervaloDoCiclo();
  Logar("modo continuo iniciado (intervalo " + std::to_string(intervalo.count()) + "s)");
  for (;;) {
    try {
      CicloSincronizacao(*config);
    } catch (const std::exception& e) {
      Logar("ciclo excecao: " + NomeDoTipo(e) + ": " + e.what(), true);
    }
    std::this_thread::sleep_for(intervalo);
  }
}

int VerboUpdateCheck(const TArgumentos&) {
  auto config = ConfigDoAgente("sem config/token", "sem config/token");
  if (!config) return kFalha;
  VerificarAtualizacao(*config);
  return kSucesso;
}

int VerboDescida(const TArgumentos&) {
  auto config = ConfigDoAgente("sem config/token", "sem config/token");
  if (!config) return kFalha;
  std::string erro;
  const int64_t n = AplicarDescida(*config, erro);
  if (!erro.empty()) return ErroDoVerbo("descida erro: " + erro);
  Logar("descida OK: " + std::to_string(n) + " itens");
  return kSucesso;
}

// The install flag goes beside the program, where the service and the
// guardian look for it, whatever folder the operator runs the agent from.
std::string PastaDoFlag() { return PastaDoExecutavel() + "logs"; }

int VerboCriarEstrutura(const TArgumentos&) {
  TConfigAgente config;
  if (!CarregarConfig(kArquivoConfig, config)) {
    return ErroDoVerbo("sem config (rode config-local e ative primeiro)");
  }
  if (config.Prefixo.empty()) {
    return ErroDoVerbo("sem prefixo \u2014 agente nao ativado; ative primeiro");
  }
  // Always the Firebird structure, whatever the configured kind says.
  TGuardaInstalacao guarda(PastaDoFlag());
  CriarEstrutura(config.LocalHost, config.LocalPorta, config.LocalCaminho, config.LocalUsuario, config.LocalSenha,
                 config.Prefixo, nullptr, [&guarda](int, int, const std::string&) { guarda.Renovar(); });
  return kSucesso;
}

int VerboFb(const TArgumentos& args) {
  DiagnosticoFirebird(args.Texto(2), args.Porta(3), args.Texto(4), args.Texto(5), args.Senha(6));
  return kSucesso;
}

int VerboLimparAntigo(const TArgumentos& args) {
  LimparAntigo(args.Texto(2), args.Porta(3), args.Texto(4), args.Texto(5), args.Senha(6), false);
  return kSucesso;
}
// Prompts stay on the line of the answer; answers come one line each from
// standard input, so the dialogue can also be scripted.
std::string Perguntar(const std::string& pergunta) {
  std::fputs(pergunta.c_str(), stdout);
  std::fflush(stdout);
  std::string linha;
  std::getline(std::cin, linha);
  if (!linha.empty() && linha.back() == '\r') linha.pop_back();
  return linha;
}

int VerboConfigAssistido(const TArgumentos&) {
  std::puts("=== Veltrane - Configuracao do Agente ===");
  TConfigAgente config;
  config.Endpoint = Perguntar(std::string("URL da API [") + kEndpointPadrao + "]: ");
  if (config.Endpoint.empty()) config.Endpoint = kEndpointPadrao;
  const std::string codigo = Perguntar("Codigo de ativacao: ");
  // The code's profile says which database the customer has; a code that
  // cannot be looked up keeps the Firebird questions, and its enrolment
  // below says what is wrong with it.
  std::string sgbd, cliente, erro_perfil;
  const bool postgres = ConsultarPerfil(config.Endpoint, std::string(Aparar(codigo)), sgbd, cliente, erro_perfil) &&
                        SgbdEhPostgres(sgbd);
  if (postgres) {
    config.Sgbd = "postgres";
    config.LocalHost = Perguntar("PostgreSQL host: ");
    config.LocalPorta = InteiroDe(Perguntar("PostgreSQL porta [5432]: ")).value_or(kPortaPadraoPostgres);
    config.LocalCaminho = Perguntar("Nome do database: ");
    config.LocalUsuario = Perguntar("Usuario [postgres]: ");
    if (config.LocalUsuario.empty()) config.LocalUsuario = "postgres";
  } else {
    config.LocalHost = Perguntar("Firebird host: ");
    config.LocalPorta = InteiroDe(Perguntar("Firebird porta [3050]: ")).value_or(kPortaPadrao);
    config.LocalCaminho = Perguntar("Caminho do banco (.fdb): ");
    config.LocalUsuario = Perguntar("Usuario [SYSDBA]: ");
    if (config.LocalUsuario.empty()) config.LocalUsuario = "SYSDBA";
  }
  std::fputs("Senha: ", stdout);
  std::fflush(stdout);
  config.LocalSenha = LerLinhaSemEco();

  int codigo_saida = kSucesso;
  bool instalado = false;
  {
    // The service stays stopped, and the guardian away, until the
    // installation is over, whatever its end.
    TGuardaInstalacao guarda(PastaDoFlag());
    // A machine already enrolled keeps its working configuration until the
    // new installation has completed: a mistyped code must not take the
    // identity of a working agent away.
    if (ConfigAtivada(kArquivoConfig)) {
      Logar("maquina ja ativada: a configuracao atual fica como esta ate a nova instalacao terminar. "
            "Testando conexao e ativando...");
    } else {
      SalvarSemIdentidade(kArquivoConfig, config);
      Logar("config salva. Testando conexao e ativando...");
    }

    std::string erro;
    if (Ativar(config, codigo, erro)) {
      // From here on the database changes: until the installation has
      // completed the file holds no identity for the service to act with.
      SalvarSemIdentidade(kArquivoConfig, config);
      Logar("ativado! prefixo=" + config.Prefixo);
      // A forgotten installation under another prefix keeps journalling every
      // ERP write into a queue nobody empties: the customer must hear of it.
      std::vector<std::string> avisos;
      InstalarCaptura(config, &avisos, [&guarda](int, int, const std::string&) { guarda.Renovar(); });
      SalvarConfig(kArquivoConfig, config);
      for (const auto& aviso : avisos) {
        std::puts("");
        std::puts(aviso.c_str());
      }
      instalado = true;
    } else {
      codigo_saida = ErroDoVerbo("FALHA na ativacao: " + erro);
    }
  }
  if (instalado) {
    std::puts("");
    // The customer leaves believing the agent works: say so only when the
    // service really runs, and otherwise exactly why not.
    std::string motivo;
    if (IniciarServico(motivo)) {
      std::puts("Configuracao concluida! O servico VeltraneAgente foi iniciado e ja vai comecar a carga e a "
                "sincronizacao.");
    } else {
      std::printf("Configuracao concluida, mas o servico VeltraneAgente NAO foi iniciado: %s\n", motivo.c_str());
    }
  }
  std::puts("Pressione ENTER para fechar.");
  std::fflush(stdout);
  std::string fim;
  std::getline(std::cin, fim);
  return codigo_saida;
}
// The guardian looks after the service, whose files live beside the
// program, wherever it was started from.
int VerboGuardian(const TArgumentos&) {
  IniciarLog(PastaDoExecutavel() + "logs");
  AplicarAtualizacaoPendente();
  GarantirServico();
  VigiarCheckpoint();
  return kSucesso;
}
int VerboHash(const TArgumentos& args) {
  auto conexao = ConectarFirebird(args.Texto(2), args.Porta(3), args.Texto(4), args.Texto(5), args.Senha(6));
  const std::string& tabela = args.Texto(7);
  Logar("hash " + tabela + " = " + AssinaturaTabelaFb(*conexao, tabela));
  return kSucesso;
}

int VerboManifesto(const TArgumentos& args) {
  std::string manifesto =
      MontarManifesto(args.Texto(2), args.Porta(3), args.Texto(4), args.Texto(5), args.Senha(6), "", "TESTE");
  Logar("tamanho do manifesto: " + std::to_string(ContarCaracteres(manifesto)) + " chars");
  SubstituirArquivo(PastaDoExecutavel() + "manifesto.json", "\xEF\xBB\xBF" + manifesto);
  Logar("salvo em manifesto.json");
  return kSucesso;
}

// No verb, or one outside the table: enrolment and one heartbeat against a
// development cloud. The program has no built-in enrolment code; the
// developer gives one in VELTRANE_CODIGO_DEV.
int VerificacaoDeDesenvolvimento(const TArgumentos&) {
  TConfigAgente config;
  CarregarConfig(kArquivoConfig, config);
  if (config.Endpoint.empty()) config.Endpoint = "http://127.0.0.1:9500";
  if (config.Token.empty()) {
    const char* variavel = std::getenv("VELTRANE_CODIGO_DEV");
    const std::string codigo = variavel ? variavel : "";
    if (codigo.empty()) {
      return ErroDoVerbo("sem token e sem codigo de ativacao de desenvolvimento (defina VELTRANE_CODIGO_DEV)");
    }
    Logar("sem token -> ativando com " + codigo + " em " + config.Endpoint);
    std::string erro;
    if (!Ativar(config, codigo, erro)) {
      Logar("falha na ativacao: " + erro);
      return kFalha;
    }
    SalvarConfig(kArquivoConfig, config);
    Logar("ativado! uuid=" + config.AgenteUUID + " prefixo=" + config.Prefixo);
  } else {
    Logar("ja ativado (uuid=" + config.AgenteUUID + ")");
  }
  // The commands received are only counted: this check never runs them.
  TResultadoHeartbeat r = EnviarHeartbeat(config, 0, 0, "");
  int saida = kSucesso;
  if (r.Sucesso) {
    Logar(std::string("heartbeat OK (ativo=") + (r.Ativo ? "True" : "False") +
          ", comandos=" + std::to_string(r.Comandos.size()) + ")");
  } else if (r.Cancelada) {
    Logar("heartbeat: CONTA CANCELADA na nuvem. A sincronizacao deste cliente foi encerrada.");
  } else {
    Logar("heartbeat falhou: " + r.Erro);
    saida = kFalha;
  }
  GravarCheckpoint();
  Logar("ciclo concluido");
  return saida;
}

struct TVerbo {
  std::string_view Nome;
  int (*Executar)(const TArgumentos&);
  std::string_view Argumentos;  // as the usage shows them
  std::string_view Descricao;
};

// Matched in this order, by exact name.
constexpr std::string_view kConexao = "HOST PORTA BANCO USUARIO SENHA|-";
constexpr TVerbo kVerbos[] = {
    {"fb", VerboFb, kConexao, "diagnostico de um banco Firebird"},
    {"limpar-antigo", VerboLimparAntigo, kConexao,
     "remove triggers, tabelas e generators do sincronizador anterior (mantem as colunas UUID)"},
    {"config-local", VerboConfigLocal, "ENDPOINT HOST PORTA BANCO USUARIO SENHA|-",
     "grava veltrane.ini sem ativar"},
    {"config-assistido", VerboConfigAssistido, "", "configuracao guiada: ativa e cria a estrutura de captura"},
    {"rodar", VerboRodar, "", "modo continuo: um ciclo de sincronizacao a cada 15 s"},
    {"update-check", VerboUpdateCheck, "", "procura uma atualizacao do servico uma vez"},
    {"guardian", VerboGuardian, "", "uma passada do guardiao: aplica atualizacao pendente e vigia o servico"},
    {"descida", VerboDescida, "", "aplica uma vez as alteracoes vindas da nuvem"},
    {"sincronizar", VerboSincronizar, "", "sobe o journal uma vez"},
    {"carga", VerboCarga, "", "roda a carga inicial uma vez"},
    {"conferir", VerboConferir, "[TABELA]",
     "confere o espelho com a origem, tabela a tabela, e cura as diferencas"},
    {"criar-estrutura", VerboCriarEstrutura, "",
     "cria a estrutura de captura Firebird com a conexao e o prefixo salvos"},
    {"hash", VerboHash, "HOST PORTA BANCO USUARIO SENHA|- TABELA", "assinatura da estrutura de uma tabela"},
    {"manifesto", VerboManifesto, kConexao, "grava manifesto.json, o pedido de ativacao deste banco"},
};

// The arguments that ask for the usage instead of a verb.
bool PedeAjuda(std::string_view argumento) {
  return argumento == "--help" || argumento == "-h" || argumento == "ajuda";
}

void MostrarUso(std::FILE* saida) {
  std::fprintf(saida, "Veltrane Agente %s\nuso: VeltraneAgente VERBO [ARGUMENTOS]\n\n", kVersaoAgente);
  for (const auto& verbo : kVerbos) {
    std::string linha = "  " + std::string(verbo.Nome);
    if (!verbo.Argumentos.empty()) linha += " " + std::string(verbo.Argumentos);
    std::fprintf(saida, "%s\n      %s\n", linha.c_str(), std::string(verbo.Descricao).c_str());
  }
  std::fputs("\nSENHA dada como - e lida da entrada padrao, sem eco. PORTA ausente ou nao numerica vale 3050.\n"
             "Sem verbo: verificacao de desenvolvimento (ativa com VELTRANE_CODIGO_DEV e envia um heartbeat).\n"
             "VeltraneAgente --help (ou -h, ou ajuda) mostra este texto.\n",
             saida);
}

const TVerbo* VerboDe(std::string_view nome) {
  for (const auto& verbo : kVerbos) {
    if (verbo.Nome == nome) return &verbo;
  }
  return nullptr;
}

int ExecutarVerbo(const TArgumentos& args) {
  if (const TVerbo* verbo = VerboDe(args.Texto(1))) return verbo->Executar(args);
  return VerificacaoDeDesenvolvimento(args);
}

// The tests of hostile servers shorten the silence limit of every exchange
// (seconds) without waiting two minutes per case.
void LimitesHttpDoAmbiente() {
  const char* valor = std::getenv("VELTRANE_TEMPO_SEM_RESPOSTA");
  const auto segundos = valor ? InteiroDe(valor) : std::nullopt;
  if (!segundos || *segundos <= 0) return;
  TLimitesHttp limites;
  limites.SemResposta = std::chrono::seconds(*segundos);
  DefinirLimitesHttp(limites);
}

// Ctrl-C and SIGTERM end the console agent at once, as they would end any
// console program. Without a handler of ours the Firebird client library
// takes both signals for itself: it shuts every connection and lets the
// program go on, so "rodar" would keep cycling against a dead client. Every
// step is durable, so ending mid-step loses nothing.
extern "C" void AoSinalDeFim(int sinal) {
  // Ctrl-C at the password prompt must not leave the shell without echo.
  RestaurarEcoDoTerminal();
  ::_exit(128 + sinal);
}

void TerminarNosSinais() {
  struct sigaction acao {};
  acao.sa_handler = AoSinalDeFim;
  sigemptyset(&acao.sa_mask);
  sigaction(SIGINT, &acao, nullptr);
  sigaction(SIGTERM, &acao, nullptr);
}

}  // namespace

int ExecutarAgente(const std::vector<std::string>& argumentos) {
  // The usage, and a mistyped verb, are answered before anything starts:
  // no log folder, no database client, no cloud. A lone word that is no
  // verb still runs the developer check; one followed by arguments was meant
  // as a verb.
  if (!argumentos.empty() && !VerboDe(argumentos[0])) {
    if (PedeAjuda(argumentos[0])) {
      MostrarUso(stdout);
      return kSucesso;
    }
    if (argumentos.size() > 1) {
      std::fprintf(stderr, "verbo desconhecido: %s\n\n", argumentos[0].c_str());
      MostrarUso(stderr);
      return kUsoErrado;
    }
  }
  TerminarNosSinais();
  DefinirEcoNoConsole(true);
  static TProgressoNoTerminal progresso(stdout, ::isatty(STDOUT_FILENO) == 1);
  DefinirReceptorProgresso(&progresso);
  LimitesHttpDoAmbiente();
  try {
    IniciarLog("logs");
    Logar(std::string("Veltrane Agente ") + kVersaoAgente + " iniciando");
    IniciarBanco();
    return ExecutarVerbo(TArgumentos(argumentos));
  } catch (const std::exception& e) {
    Logar("ERRO: " + NomeDoTipo(e) + ": " + e.what());
  } catch (...) {
    Logar("ERRO: desconhecido: erro sem mensagem");
  }
  return kFalha;
}

}  // namespace veltrane
