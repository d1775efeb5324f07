// The service loop and the program around it.
#include "u_servico.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "control/u_ciclo.h"
#include "control/u_updater.h"
#include "db/u_db.h"
#include "foundation/u_config.h"
#include "foundation/u_erros.h"
#include "foundation/u_log.h"
#include "foundation/u_parada.h"
#include "foundation/u_texto.h"
#include "platform/u_plataforma.h"
#include "platform/u_servico_so.h"

namespace veltrane {

namespace {

using namespace std::chrono_literals;

const std::string kArquivoConfig = "veltrane.ini";
constexpr auto kFatia = 100ms;

TServicoVN* servico_em_execucao = nullptr;

extern "C" void AoSinalDeParada(int) {
  if (servico_em_execucao) servico_em_execucao->Terminar();
}

void InstalarSinais() {
  struct sigaction acao {};
  acao.sa_handler = AoSinalDeParada;
  sigemptyset(&acao.sa_mask);
  sigaction(SIGTERM, &acao, nullptr);
  sigaction(SIGINT, &acao, nullptr);
}

int Registro(const std::vector<std::string>& argumentos) {
  const bool instalar = argumentos[0] == "install";
  const bool silencioso = argumentos.size() > 1 && MinusculasAscii(argumentos[1]) == "silent";
  try {
    const std::string relato =
        instalar ? InstalarServico(PastaDoExecutavel()) : RemoverServico() + "servico VeltraneAgente removido.\n";
    if (!silencioso) std::fputs(relato.c_str(), stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", instalar ? "install falhou" : "uninstall falhou", e.what());
    return 1;
  }
}

// Whether the machine in `pasta` is enrolled, and, when it is not, why.
bool MaquinaAtivada(const std::string& pasta, std::string& motivo) {
  TConfigAgente config;
  try {
    if (!CarregarConfig(pasta + kArquivoConfig, config)) {
      motivo = "maquina ainda nao ativada (sem " + pasta + kArquivoConfig + ")";
      return false;
    }
  } catch (const std::exception& e) {
    motivo = "a configuracao " + pasta + kArquivoConfig + " nao pode ser lida: " + e.what();
    return false;
  }
  if (config.Token.empty()) motivo = "maquina ainda nao ativada (" + pasta + kArquivoConfig + " sem token)";
  return !config.Token.empty();
}

}  // namespace

std::string InstalarServico(const std::string& pasta_programas) {
  // Units of our own in /etc would shadow the package's and outlive its
  // upgrades and its purge.
  if (ProgramasDoPacote(pasta_programas)) {
    throw EArquivo("recusado: os programas de " + pasta_programas +
                   " vieram do pacote veltrane-agente, que ja registra o servico e o guardiao "
                   "(systemctl status VeltraneAgente); para registrar de novo, reinstale o pacote.");
  }
  std::string motivo;
  const bool ativada = MaquinaAtivada(pasta_programas, motivo);
  std::string relato = RegistrarServico(pasta_programas) + "servico VeltraneAgente registrado.\n";
  if (!ativada) {
    return relato + motivo +
           ": o servico VeltraneAgente fica parado ate a ativacao (config-assistido ou o assistente o iniciam).\n";
  }
  if (IniciarServico(motivo)) return relato + "maquina ativada: servico VeltraneAgente iniciado.\n";
  return relato + "maquina ativada, mas o servico VeltraneAgente NAO foi iniciado: " + motivo + "\n";
}

void TServicoVN::ServiceExecute() {
  IniciarLog(PastaDoExecutavel() + "logs");
  Logar("servico Veltrane iniciado");
  // The cycle's long steps ask between pages and windows; with signals there
  // are no control requests to pump, only the flag to read.
  InstalarParada([this] { return Terminando(); });
  bool aguardando_avisado = false;
  bool marcador_gravado = false;
  // The pause in 100 ms slices (150 of them at the usual 15 seconds), so a
  // stop request waits at most one slice.
  const auto fatias = IntervaloDoCiclo() / kFatia;
  while (!Terminando()) {
    TConfigAgente config;
    const bool existe = CarregarConfig(kArquivoConfig, config);
    if (existe && !config.Token.empty()) {
      aguardando_avisado = false;
      if (!marcador_gravado) {
        MarcarAtivado();
        marcador_gravado = true;
      }
      try {
        CicloSincronizacao(config);
      } catch (const std::exception& e) {
        Logar("ciclo excecao: " + NomeDoTipo(e) + ": " + e.what(), true);
      }
    } else {
      if (FoiAtivado()) {
        Logar("config/chave ausente apos ativacao (removida?) - encerrando o servico.", true);
        break;
      }
      if (!aguardando_avisado) {
        Logar("aguardando ativacao (rode o configurador)...");
        aguardando_avisado = true;
      }
    }
    for (int64_t i = 0; i < fatias && !Terminando(); ++i) std::this_thread::sleep_for(kFatia);
  }
  InstalarParada(nullptr);
  Logar("servico Veltrane parado");
}

namespace {

// The units for programs that will live in another folder, written into a
// folder of files: the package build ships them, with the same text as
// "install" writes.
int GravarUnidades(const std::vector<std::string>& argumentos) {
  if (argumentos.size() != 3) {
    std::fputs("uso: VeltraneSvc unidades PASTA_DOS_PROGRAMAS PASTA_DE_DESTINO\n", stderr);
    return 2;
  }
  try {
    for (const auto& unidade : UnidadesDoServico(argumentos[1])) {
      SubstituirArquivo(argumentos[2] + "/" + unidade.Nome, unidade.Texto);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unidades falhou: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int ExecutarServico(const std::vector<std::string>& argumentos) {
  if (!argumentos.empty() && (argumentos[0] == "install" || argumentos[0] == "uninstall")) {
    return Registro(argumentos);
  }
  if (!argumentos.empty() && argumentos[0] == "unidades") return GravarUnidades(argumentos);
  static TServicoVN servico;
  servico_em_execucao = &servico;
  InstalarSinais();
  // systemd keeps what the program prints in the journal, beside the files.
  DefinirEcoNoConsole(true);
  try {
    // The log first, so the database client's start lines reach its file
    // and not only the journal.
    IniciarLog(PastaDoExecutavel() + "logs");
    IniciarBanco();
    servico.ServiceExecute();
    return 0;
  } catch (const std::exception& e) {
    // Outside the cycle nothing is caught on purpose: systemd records the
    // failure and restarts the service.
    std::fprintf(stderr, "servico Veltrane falhou: %s: %s\n", NomeDoTipo(e).c_str(), e.what());
    Logar("servico Veltrane falhou: " + NomeDoTipo(e) + ": " + e.what(), true);
    return 1;
  }
}

}  // namespace veltrane
