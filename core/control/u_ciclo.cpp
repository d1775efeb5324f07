// The synchronisation cycle and the state it keeps between passes.
#include "control/u_ciclo.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "control/u_cancelamento.h"
#include "control/u_envio_logs.h"
#include "control/u_heartbeat.h"
#include "control/u_updater.h"
#include "db/u_db.h"
#include "downstream/u_descida.h"
#include "foundation/u_erros.h"
#include "foundation/u_log.h"
#include "foundation/u_parada.h"
#include "foundation/u_relogio.h"
#include "foundation/u_texto.h"
#include "maintenance/u_manutencao.h"
#include "upstream/u_carga.h"
#include "upstream/u_conferencia.h"
#include "upstream/u_sync.h"
#include "upstream/u_vigia.h"

namespace veltrane {

namespace {

using namespace std::chrono_literals;

// A cancelled account is asked about again only this often, so a cancelled
// customer's machine does not keep calling the cloud every 15 seconds.
constexpr auto kRecheckCancelada = 1h;
// A structure change that the cheap database-wide signature misses is still
// uploaded within this time.
constexpr auto kReconciliacaoForcada = 6h;
// After this many failed load runs in a row, the load (and with it upload and
// download, which must not overtake it) is tried only every 10 minutes.
constexpr int kFalhasAteEsperar = 3;
constexpr auto kEsperaCarga = 10min;
constexpr int64_t kTicksPorVerificacao = 40;
constexpr auto kValidadeRelatorio = 1h;
constexpr size_t kErroNaSaude = 160;
// The verification of the mirror shares the database with the ERP: at most
// this many source rows a second, and at most this long in one cycle, so the
// journal upload of the next cycle never waits long behind it.
constexpr int64_t kLinhasPorSegundoConferencia = 5000;
constexpr auto kFatiaConferencia = 10s;
constexpr int64_t kHorasEntreConferencias = 24;

struct TEstadoCiclo {
  std::optional<TMomento> UltimaVerificacaoCancelada;
  bool PrimeiroHeartbeatPendente = true;
  bool ConexaoPerdida = false;
  bool PausaAvisada = false;
  bool InstalacaoAvisada = false;
  std::optional<TMomento> UltimaReconciliacaoCompleta;
  int FalhasCarga = 0;
  std::optional<TMomento> UltimaTentativaCarga;
  std::string UltimoErroCarga;
  int64_t Ticks = 0;
  std::string Relatorio;
  std::optional<TMomento> MomentoRelatorio;
  // The day the cloud was found without the verification route: asked
  // again, and said again, the next day.
  std::string DiaSemConferencia;
  bool IntervaloInvalidoAvisado = false;
};

TEstadoCiclo& Estado() {
  static TEstadoCiclo estado;
  return estado;
}

bool MenosDe(const std::optional<TMomento>& momento, std::chrono::system_clock::duration intervalo) {
  return momento && Agora() - *momento < intervalo;
}

std::string Excecao(const std::exception& e) { return "excecao: " + NomeDoTipo(e) + ": " + e.what(); }

// The cancelled account, asked about once an hour. Answers true when
// the account is (still) cancelled and the cycle must end.
bool TratarCancelada(const TConfigAgente& config) {
  auto& estado = Estado();
  if (!ContaCancelada(config)) return false;
  if (MenosDe(estado.UltimaVerificacaoCancelada, kRecheckCancelada)) {
    GravarCheckpoint();
    return true;
  }
  estado.UltimaVerificacaoCancelada = Agora();
  bool aceito = false;
  try {
    const TResultadoHeartbeat hb = EnviarHeartbeat(config, 0, 0, "");
    aceito = hb.Sucesso && !hb.Cancelada;
  } catch (const std::exception&) {
    // A heartbeat that raised counts as one that still reports the cancellation.
  }
  if (aceito) {
    // Refused or half done, the reactivation is tried again at the next
    // cycle, not an hour later: the cloud already said the account is active.
    if (!ReativarConta(config)) estado.UltimaVerificacaoCancelada.reset();
  } else {
    Logar("conta cancelada; proxima verificacao em 1h. (Reiniciar o servico Veltrane verifica na hora.)");
  }
  GravarCheckpoint();
  return true;
}

// The initial load, with its back-off. Answers whether upload and
// download must wait, or nullopt when the host asked to stop.
std::optional<bool> RodarCarga(const TConfigAgente& config) {
  auto& estado = Estado();
  // Not guarded: a database that cannot be reached leaves the cycle here.
  if (!CargaPendente(config)) {
    estado.FalhasCarga = 0;
    return false;
  }
  if (estado.FalhasCarga >= kFalhasAteEsperar && MenosDe(estado.UltimaTentativaCarga, kEsperaCarga)) return true;
  Logar("carga inicial pendente -> executando");
  estado.UltimaTentativaCarga = Agora();
  TResultadoEnvio r;
  try {
    r = CargaInicial(config);
  } catch (const std::exception& e) {
    r = TResultadoEnvio{};
    r.Erro = Excecao(e);
  }
  if (ParadaSolicitada()) {
    Logar("ciclo interrompido pela parada do servico (" + std::to_string(r.Itens) +
          " linhas de carga enviadas nesta rodada).");
    GravarCheckpoint();
    return std::nullopt;
  }
  if (!r.Erro.empty()) {
    Logar("carga com erro (" + std::to_string(r.Itens) + " enviados): " + r.Erro, true);
    estado.FalhasCarga = r.Itens > 0 ? 1 : estado.FalhasCarga + 1;
    estado.UltimoErroCarga = r.Erro;
    if (estado.FalhasCarga == kFalhasAteEsperar) {
      Logar("carga inicial com " + std::to_string(kFalhasAteEsperar) +
                " erros seguidos: daqui em diante so' tento de novo a cada " +
                std::to_string(std::chrono::duration_cast<std::chrono::minutes>(kEsperaCarga).count()) +
                " min, e o painel foi avisado.",
            true);
    }
    return true;
  }
  estado.FalhasCarga = 0;
  Logar("carga: " + std::to_string(r.Itens) + " linhas nesta rodada");
  return false;
}

// Upload, then download. Answers false when the host asked to stop;
// `descida_em_dia` tells whether the download ended with nothing left to
// apply (no error, no batch put off).
bool SubirEDescer(const TConfigAgente& config, bool& descida_em_dia) {
  descida_em_dia = false;
  TResultadoEnvio r;
  try {
    r = SubirJournal(config);
  } catch (const std::exception& e) {
    r = TResultadoEnvio{};
    r.Erro = Excecao(e);
  }
  if (ParadaSolicitada()) {
    Logar("ciclo interrompido pela parada do servico (" + std::to_string(r.Itens) + " itens subidos nesta rodada).");
    GravarCheckpoint();
    return false;
  }
  if (!r.Erro.empty()) {
    Logar("subida com erro: " + r.Erro, true);
  } else if (r.Itens > 0) {
    Logar("subida: " + std::to_string(r.Itens) + " itens");
  }
  try {
    std::string erro;
    bool adiada = false;
    const int64_t n = AplicarDescida(config, erro, &adiada);
    if (!erro.empty()) {
      Logar("descida com erro: " + erro, true);
    } else if (n > 0) {
      Logar("descida: " + std::to_string(n) + " itens");
    }
    descida_em_dia = erro.empty() && !adiada;
  } catch (const std::exception& e) {
    Logar(std::string("descida excecao: ") + e.what(), true);
  }
  return true;
}

// The hours between verifications from "conferencia_horas": 0 switches the
// verification off; a value that is not a whole number of hours is said once
// and the default kept.
int64_t HorasEntreConferencias(const TConfigAgente& config) {
  if (config.ConferenciaHoras.empty()) return kHorasEntreConferencias;
  const auto horas = InteiroDe(config.ConferenciaHoras);
  if (horas && *horas >= 0) return *horas;
  if (!Estado().IntervaloInvalidoAvisado) {
    Logar("conferencia_horas invalido em [local] (\"" + TrechoLimitado(config.ConferenciaHoras, 32) +
              "\"): uso " + std::to_string(kHorasEntreConferencias) + " h.",
          true);
    Estado().IntervaloInvalidoAvisado = true;
  }
  return kHorasEntreConferencias;
}

// The daily verification of the mirror, a slice of it per cycle.
void RodarConferencia(const TConfigAgente& config) {
  auto& estado = Estado();
  const int64_t horas = HorasEntreConferencias(config);
  if (horas == 0) return;
  const std::string hoje = FormatarData(Agora());
  if (estado.DiaSemConferencia == hoje) return;
  TOpcoesConferencia opcoes;
  opcoes.SoAsDevidas = true;
  opcoes.Intervalo = std::chrono::hours(horas);
  opcoes.LinhasPorSegundo = kLinhasPorSegundoConferencia;
  opcoes.Fatia = kFatiaConferencia;
  try {
    const TResultadoConferencia r = Conferir(config, opcoes);
    if (r.RotaAusente) {
      estado.DiaSemConferencia = hoje;
      Logar("conferencia do espelho nao disponivel neste servidor; tento de novo amanha.");
    }
  } catch (const std::exception& e) {
    Logar("conferencia excecao: " + NomeDoTipo(e) + ": " + e.what(), true);
  }
}

// The work on the customer's database, in its order.
void TrabalharNoBanco(const TConfigAgente& config) {
  auto& estado = Estado();
  try {
    const int n = VigiarEstrutura(config);
    if (n > 0) {
      Logar("estrutura: " + std::to_string(n) + " tabela(s) nova(s) provisionada(s); carga inicial delas pendente.");
    }
  } catch (const std::exception& e) {
    Logar(std::string("provisionamento de tabela nova falhou: ") + e.what(), true);
  }
  try {
    const bool forcar = !estado.UltimaReconciliacaoCompleta ||
                        Agora() - *estado.UltimaReconciliacaoCompleta > kReconciliacaoForcada;
    const int n = ReconciliarEstrutura(config, forcar);
    if (n > 0) {
      Logar("estrutura: " + std::to_string(n) + " manifesto(s) reconciliado(s) (mudou sem mexer no dado).");
    }
    if (forcar) estado.UltimaReconciliacaoCompleta = Agora();
  } catch (const std::exception& e) {
    Logar(std::string("reconciliacao de estrutura falhou: ") + e.what(), true);
  }
  const std::optional<bool> esperar = RodarCarga(config);
  if (!esperar) return;
  bool descida_em_dia = false;
  if (!*esperar && !SubirEDescer(config, descida_em_dia)) return;
  // While the cloud still has changes for the database, the mirror is ahead
  // of it, and a verification would take the cloud's rows for drift and
  // send the database's older ones over them. The download's own line says
  // why it did not end; the verification waits for a cycle where it did.
  if (!*esperar && descida_em_dia && !ParadaSolicitada()) RodarConferencia(config);
  GravarCheckpoint();
}

}  // namespace

void TickAtualizacao(const TConfigAgente& config) {
  auto& estado = Estado();
  ++estado.Ticks;
  if (estado.Ticks % kTicksPorVerificacao != 1) return;
  try {
    VerificarAtualizacao(config);
  } catch (const std::exception& e) {
    Logar(std::string("update check excecao: ") + e.what(), true);
  }
}

std::string RelatorioEstrutura(const TConfigAgente& config) {
  auto& estado = Estado();
  if (ConsumirRelatorioVencido()) estado.MomentoRelatorio.reset();
  if (MenosDe(estado.MomentoRelatorio, kValidadeRelatorio)) return estado.Relatorio;
  estado.MomentoRelatorio = Agora();
  try {
    auto conexao = ConectarConfig(config);
    // The sequence behind its journal is a Firebird failure (a restored
    // backup); PostgreSQL has no generator of that kind to check.
    std::string relatorio = EhPostgres(*conexao) ? std::string() : ConferirGerador(*conexao, config.Prefixo, true);
    const auto acrescentar = [&relatorio](const std::string& parte) {
      if (parte.empty()) return;
      if (!relatorio.empty()) relatorio += " | ";
      relatorio += parte;
    };
    try {
      acrescentar(RevisarRetidos(*conexao, MaiusculasAscii(config.Prefixo)));
    } catch (const std::exception&) {
      // The held-back summary is a nicety; the rest of the report stands.
    }
    acrescentar(TextoSuspensaoReparo());
    if (!relatorio.empty()) {
      Logar("VIGIA: " + relatorio, true);
    } else {
      relatorio = "ok";
    }
    estado.Relatorio = relatorio;
  } catch (const std::exception& e) {
    // The time stays: an unreachable database is not asked again for an hour
    // by the report (the cycle's own steps say it every time).
    estado.Relatorio.clear();
    Logar(std::string("vigia de estrutura nao rodou: ") + e.what());
  }
  return estado.Relatorio;
}

std::string Saude(const TConfigAgente& config) {
  const auto& estado = Estado();
  std::string saude = RelatorioEstrutura(config);
  if (estado.FalhasCarga > kFalhasAteEsperar - 1) {
    const std::string aviso = "carga inicial PARADA: " + std::to_string(estado.FalhasCarga) +
                              " tentativas seguidas com erro (" +
                              std::string(PrimeirosCaracteres(estado.UltimoErroCarga, kErroNaSaude)) + ")";
    saude = saude.empty() || saude == "ok" ? aviso : saude + " | " + aviso;
  }
  return saude;
}

void CicloSincronizacao(const TConfigAgente& config) {
  auto& estado = Estado();
  GravarCheckpoint();
  if (TratarCancelada(config)) return;

  TResultadoHeartbeat hb;
  try {
    const int64_t hist = ContarHistoricoPendente(config);
    const std::string saude = Saude(config);
    const int64_t fila = ContarPendentesJournal(config);
    hb = EnviarHeartbeat(config, fila, hist, saude);
    if (hb.Cancelada) {
      CancelarConta(config);
      estado.UltimaVerificacaoCancelada = Agora();
      GravarCheckpoint();
      return;
    }
    if (!hb.Sucesso) Logar("sem conexao com o servidor (heartbeat): " + hb.Erro, true);
  } catch (const std::exception& e) {
    hb = TResultadoHeartbeat{};
    Logar(std::string("sem conexao com o servidor (heartbeat, excecao): ") + e.what(), true);
  }

  if (!hb.Sucesso) {
    estado.ConexaoPerdida = true;
  } else {
    if (estado.PrimeiroHeartbeatPendente) {
      EnviarLogs(config, "inicio");
      estado.PrimeiroHeartbeatPendente = false;
    } else if (estado.ConexaoPerdida) {
      EnviarLogs(config, "reconexao");
    }
    estado.ConexaoPerdida = false;
  }

  if (!hb.Comandos.empty()) {
    try {
      ExecutarComandos(config, hb.Comandos);
    } catch (const std::exception& e) {
      Logar(std::string("comandos excecao: ") + e.what(), true);
    }
  }

  if (!hb.Ativo) {
    if (!estado.PausaAvisada) {
      Logar("sincronizacao PAUSADA (desativada no portal); aguardando reativacao.");
      estado.PausaAvisada = true;
    }
    TickAtualizacao(config);
    GravarCheckpoint();
    return;
  }
  estado.PausaAvisada = false;

  if (InstalacaoEmCurso()) {
    if (!estado.InstalacaoAvisada) {
      Logar("instalacao em curso no configurador: nao mexo no banco ate ela terminar.");
      estado.InstalacaoAvisada = true;
    }
    GravarCheckpoint();
    return;
  }
  estado.InstalacaoAvisada = false;

  // The update tick runs however the work below ends (an error leaving the
  // cycle included), but not when the host is stopping.
  struct TFechamento {
    const TConfigAgente& Config;
    ~TFechamento() {
      try {
        if (ParadaSolicitada()) return;
        TickAtualizacao(Config);
      } catch (...) {
        // TickAtualizacao logs its own errors; nothing may leave a destructor.
      }
    }
  } fechamento{config};
  TrabalharNoBanco(config);
}

std::chrono::seconds IntervaloDoCiclo() {
  const char* valor = std::getenv("VELTRANE_INTERVALO_CICLO");
  const auto segundos = valor ? InteiroDe(valor) : std::nullopt;
  return std::chrono::seconds(segundos && *segundos > 0 ? *segundos : 15);
}

void EsquecerEstadoDoCiclo() { Estado() = TEstadoCiclo{}; }

}  // namespace veltrane
