// The synchronisation cycle against nuvem-dev and real servers: a full pass
// loads, uploads and applies the cloud's changes; the paths that end a cycle
// early (cancelled, paused, installing, stopping) leave the database alone;
// a failing load backs off and says so in the health text; a lost
// connection is followed by a log upload on reconnection.
#include "control/u_ciclo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "apoio_teste/u_agente_teste.h"
#include "control/u_cancelamento.h"
#include "foundation/u_log.h"
#include "foundation/u_parada.h"
#include "foundation/u_relogio.h"
#include "upstream/u_carga.h"
#include "upstream/u_conferencia.h"
#include "upstream/u_controle.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

class Ciclo : public ::testing::TestWithParam<TDriver> {
 protected:
  void SetUp() override {
    EsquecerEstadoDoCiclo();
    EsquecerHistoricosConcluidos();
    DefinirRelogio([this] { return agora_; });
    auto con = agente_.Conectar();
    con->Executar("create table " + T("CLIENTE") + " (" + C("ID") + " integer not null primary key, " + C("NOME") +
                  " varchar(60))");
    for (int i = 1; i <= 3; ++i) Inserir(i, "cliente " + std::to_string(i));
  }
  void TearDown() override {
    InstalarParada(nullptr);
    DefinirRelogio(nullptr);
  }

  bool Pg() const { return agente_.Pg(); }
  // Names as each server keeps unquoted ones.
  std::string N(const std::string& nome) const { return Pg() ? MinusculasAscii(nome) : nome; }
  std::string T(const std::string& nome) const { return N(nome); }
  std::string C(const std::string& nome) const { return N(nome); }
  void Inserir(int id, const std::string& nome) {
    agente_.Conectar()->Executar("insert into " + T("CLIENTE") + " (" + C("ID") + ", " + C("NOME") + ") values (" +
                                 std::to_string(id) + ", '" + nome + "')");
  }
  int64_t Linhas() { return agente_.Conectar()->ValorUnico("select count(*) from " + T("CLIENTE")).ComoInteiro(); }

  void Rodar() { CicloSincronizacao(agente_.Config()); }
  void Avancar(std::chrono::system_clock::duration d) { agora_ += d; }
  bool NoLog(const std::string& trecho) const { return agente_.Log().find(trecho) != std::string::npos; }
  size_t VezesNoLog(const std::string& trecho) const {
    const std::string log = agente_.Log();
    size_t vezes = 0;
    for (size_t p = log.find(trecho); p != std::string::npos; p = log.find(trecho, p + 1)) ++vezes;
    return vezes;
  }
  void Conta(const TJson& estado) {
    TJson corpo = estado;
    corpo["agente"] = agente_.Config().AgenteUUID;
    agente_.Post("/dev/conta", corpo);
  }
  std::vector<std::string> MotivosDosLogs() {
    auto r = ObterJson(agente_.Url() + "/dev/logs?agente=" + agente_.Config().AgenteUUID, "");
    const TJson corpo = LerJson(r.Texto).value_or(TJson());
    std::vector<std::string> motivos;
    for (const auto& l : corpo["data"]["logs"]) motivos.push_back(l.value("motivo", "?"));
    return motivos;
  }
  // The mirror equals the source, row by row.
  void ConferirEspelho() {
    auto fonte = agente_.Fonte(N("CLIENTE"));
    auto espelho = agente_.Espelho(N("CLIENTE"));
    EXPECT_EQ(espelho, fonte);
    EXPECT_FALSE(fonte.empty());
  }

  teste::TAgenteTeste agente_{GetParam()};
  TMomento agora_ = std::chrono::system_clock::now();
};

INSTANTIATE_TEST_SUITE_P(Servidores, Ciclo, ::testing::Values(TDriver::Firebird, TDriver::Postgres),
                         [](const auto& p) { return teste::NomeDoDriver(p.param); });

// The cycle alone takes a fresh installation to a mirror equal to the source
// (on Firebird the old rows get their UUIDs first), then carries the ERP's
// changes up and the cloud's changes down.
TEST_P(Ciclo, CyclesLoadUploadAndApplyTheCloudsChanges) {
  agente_.AtivarEInstalar(false);
  Rodar();
  EXPECT_TRUE(NoLog("carga inicial pendente -> executando")) << agente_.Log();
  EXPECT_TRUE(NoLog("carga: 3 linhas nesta rodada")) << agente_.Log();
  EXPECT_FALSE(CargaPendente(agente_.Config()));
  ConferirEspelho();
  EXPECT_EQ(MotivosDosLogs(), std::vector<std::string>{"inicio"});

  Inserir(4, "Joao");
  agente_.Conectar()->Executar("update " + T("CLIENTE") + " set " + C("NOME") + " = 'Jose' where " + C("ID") + " = 1");
  Avancar(15s);
  Rodar();
  EXPECT_TRUE(NoLog("subida: 2 itens")) << agente_.Log();
  ConferirEspelho();

  agente_.Post("/dev/descida", {{"agente", agente_.Config().AgenteUUID},
                                {"itens", {{{"tabela", N("CLIENTE")},
                                            {"syncid", teste::UuidDeTeste(9)},
                                            {"op", "I"},
                                            {"dados", {{N("ID"), 9}, {N("NOME"), "da nuvem"}}}}}},
                                {"espelhar", true}});
  Avancar(15s);
  Rodar();
  EXPECT_TRUE(NoLog("descida: 1 itens")) << agente_.Log();
  EXPECT_EQ(Linhas(), 5);
  ConferirEspelho();
  EXPECT_EQ(MotivosDosLogs(), std::vector<std::string>{"inicio"}) << "later successes send no log upload";
}

// A healthy new installation is not a fault: its first cycles (the history
// backfill of every table on Firebird included) write no error line.
TEST_P(Ciclo, AFreshInstallationWritesNoErrorLineInItsFirstCycles) {
  agente_.AtivarEInstalar(false);
  for (int ciclo = 0; ciclo < 3; ++ciclo) {
    Rodar();
    Avancar(15s);
  }
  ConferirEspelho();
  EXPECT_FALSE(NoLog("[ERRO]")) << agente_.Log();
}

// A cloud change the download could not apply yet (an ERP user holds its
// row) leaves the mirror ahead of the database: the verification waits for a
// cycle whose download ended, instead of sending the older row over the
// cloud's.
TEST_P(Ciclo, AVerificationWaitsForACycleWhoseDownloadEnded) {
  agente_.AtivarEInstalar(false);
  Rodar();
  ConferirEspelho();
  const auto fonte = agente_.Fonte(N("CLIENTE"));
  std::string um;
  for (const auto& [syncid, linha] : fonte) {
    if (linha[N("ID")] == 1) um = syncid;
  }
  ASSERT_FALSE(um.empty());
  agente_.Post("/dev/descida", {{"agente", agente_.Config().AgenteUUID},
                                {"itens", {{{"tabela", N("CLIENTE")},
                                            {"syncid", um},
                                            {"op", "U"},
                                            {"dados", {{N("ID"), 1}, {N("NOME"), "da nuvem"}}}}}},
                                {"espelhar", true}});
  const std::string prefixo = MaiusculasAscii(agente_.Config().Prefixo);
  PedirConferencia(*agente_.Conectar(), prefixo, N("CLIENTE"));

  {
    // The ERP's user holds the row, changing nothing yet.
    auto erp = agente_.Conectar();
    TTransacao transacao(*erp);
    auto presa = erp->Consultar("select " + C("NOME") + " from " + T("CLIENTE") + " where " + C("ID") + " = 1" +
                                (Pg() ? " for update" : " with lock"));
    ASSERT_TRUE(presa->Proxima());
    Avancar(15s);
    Rodar();
    EXPECT_TRUE(NoLog("adiado")) << agente_.Log();
    EXPECT_EQ(agente_.Espelho(N("CLIENTE")).at(um)[N("NOME")], "da nuvem") << agente_.Log();
    EXPECT_EQ(LerControle(*agente_.Conectar(), prefixo, "conferir:" + N("CLIENTE"), ""), "1");
  }

  Avancar(15s);
  Rodar();
  EXPECT_TRUE(NoLog("descida: 1 itens")) << agente_.Log();
  EXPECT_EQ(agente_.Fonte(N("CLIENTE")).at(um)[N("NOME")], "da nuvem");
  ConferirEspelho();
  EXPECT_EQ(LerControle(*agente_.Conectar(), prefixo, "conferir:" + N("CLIENTE"), ""), "");
  EXPECT_FALSE(NoLog("[ERRO]")) << agente_.Log();
}

// While the account was cancelled nothing was captured: a row deleted then
// is still in the mirror, so the reactivation empties the mirror and loads
// it again. A capture trigger that cannot be switched back on keeps the
// account cancelled, and the next cycle tries again.
TEST_P(Ciclo, AReactivationWaitsForEveryTriggerThenRebuildsTheMirror) {
  agente_.AtivarEInstalar();
  Rodar();
  ConferirEspelho();
  Conta({{"cancelada", true}});
  Avancar(15s);
  Rodar();
  ASSERT_TRUE(ContaCancelada(agente_.Config()));
  auto con = agente_.Conectar();
  con->Executar("delete from " + T("CLIENTE") + " where " + C("ID") + " = 1");
  con->Executar("update " + T("CLIENTE") + " set " + C("NOME") + " = 'mudou' where " + C("ID") + " = 2");
  Inserir(7, "novo");

  // The triggers cannot be switched on: a DDL trigger refuses it on
  // Firebird, a lock held by the ERP outlasts the switch's wait on
  // PostgreSQL.
  auto erp = agente_.Conectar();
  std::optional<TTransacao> trava;
  if (Pg()) {
    trava.emplace(*erp);
    erp->Executar("lock table cliente in access exclusive mode");
  } else {
    con->Executar("create exception VT_BLOQUEIO 'gatilhos bloqueados pelo teste'");
    con->Executar("create trigger VT_BLOQUEIA active before alter trigger as begin exception VT_BLOQUEIO; end");
  }
  Conta({{"cancelada", false}});
  Avancar(61min);
  Rodar();
  EXPECT_TRUE(ContaCancelada(agente_.Config()));
  EXPECT_TRUE(NoLog("[ERRO] reativacao: 2 gatilho(s) de captura continuam desligados; a conta segue marcada como "
                    "cancelada e a reativacao e' tentada de novo no proximo ciclo."))
      << agente_.Log();

  if (Pg()) {
    trava.reset();
  } else {
    con->Executar("drop trigger VT_BLOQUEIA");
  }
  Avancar(15s);
  Rodar();
  EXPECT_FALSE(ContaCancelada(agente_.Config())) << agente_.Log();
  for (int ciclo = 0; ciclo < 2; ++ciclo) {
    Avancar(15s);
    Rodar();
  }
  ConferirEspelho();
  EXPECT_EQ(agente_.Espelho(N("CLIENTE")).size(), 3u) << "the row deleted while cancelled left the mirror";
}

// Only the work that does not depend on the server is tried on one of them.
class CicloPg : public Ciclo {};
INSTANTIATE_TEST_SUITE_P(Postgres, CicloPg, ::testing::Values(TDriver::Postgres),
                         [](const auto& p) { return teste::NomeDoDriver(p.param); });

TEST_P(CicloPg, ACancelledAccountIsAskedAboutAgainOnlyAfterAnHour) {
  agente_.AtivarEInstalar();
  Conta({{"cancelada", true}});
  Rodar();
  ASSERT_TRUE(ContaCancelada(agente_.Config()));
  EXPECT_TRUE(agente_.Espelho(N("CLIENTE")).empty()) << "nothing is loaded for a cancelled account";

  // Reactivated in the portal: within the hour the agent does not ask, and
  // writes nothing but the checkpoint.
  Conta({{"cancelada", false}});
  const std::string antes = agente_.Log();
  Avancar(30min);
  Rodar();
  EXPECT_EQ(agente_.Log(), antes);
  EXPECT_TRUE(ContaCancelada(agente_.Config()));

  // Cancelled again before the hour is up: the next look says when it asks again.
  Conta({{"cancelada", true}});
  Avancar(31min);
  Rodar();
  EXPECT_EQ(VezesNoLog("conta cancelada; proxima verificacao em 1h. (Reiniciar o servico Veltrane verifica na hora.)"),
            1u);
  EXPECT_TRUE(ContaCancelada(agente_.Config()));

  Conta({{"cancelada", false}});
  Avancar(61min);
  Rodar();
  EXPECT_FALSE(ContaCancelada(agente_.Config())) << agente_.Log();
  Avancar(15s);
  Rodar();
  ConferirEspelho();
}

// Paused from the portal, the cycle still runs the commands that came back,
// says so once per pause, and does not touch the database.
TEST_P(CicloPg, APauseIsReportedOncePerPauseAndCommandsStillRun) {
  agente_.AtivarEInstalar();
  Conta({{"ativo", false}});
  const int64_t id = agente_.Post("/dev/comandos", {{"agente", agente_.Config().AgenteUUID},
                                                    {"tipo", "consulta"},
                                                    {"params", {{"sql", "select 1 as um"}}}})["id"];
  Rodar();
  Avancar(15s);
  Rodar();
  const std::string pausa = "sincronizacao PAUSADA (desativada no portal); aguardando reativacao.";
  EXPECT_EQ(VezesNoLog(pausa), 1u);
  auto comando = LerJson(ObterJson(agente_.Url() + "/dev/comandos/" + std::to_string(id), "").Texto).value();
  EXPECT_TRUE(comando["data"]["resultado"]["ok"]) << comando;
  EXPECT_TRUE(agente_.Espelho(N("CLIENTE")).empty());

  Conta({{"ativo", true}});
  Avancar(15s);
  Rodar();
  ConferirEspelho();
  Conta({{"ativo", false}});
  Avancar(15s);
  Rodar();
  EXPECT_EQ(VezesNoLog(pausa), 2u) << "a new pause is reported again";
}

TEST_P(CicloPg, AnInstallationInProgressKeepsTheCycleOffTheDatabase) {
  agente_.AtivarEInstalar();
  MarcarInstalando();
  Rodar();
  Avancar(15s);
  Rodar();
  EXPECT_EQ(VezesNoLog("instalacao em curso no configurador: nao mexo no banco ate ela terminar."), 1u);
  EXPECT_TRUE(agente_.Espelho(N("CLIENTE")).empty());
  EXPECT_EQ(MotivosDosLogs(), std::vector<std::string>{"inicio"}) << "the heartbeat still ran";
  DesmarcarInstalando();
  Avancar(15s);
  Rodar();
  ConferirEspelho();
}

// Three failed loads in a row: the third says the load now waits, the next
// cycles within 10 minutes skip load, upload and download without a word,
// and the health text carries the notice until a load succeeds.
TEST_P(CicloPg, ThreeFailedLoadsInARowBackOffAndTheHealthTextSaysSo) {
  agente_.AtivarEInstalar();
  agente_.Post("/dev/falhas", {{"rota", "/api/v1/sync/lotes"}, {"status", 500}, {"vezes", 1000}});
  for (int i = 0; i < 3; ++i) {
    Rodar();
    Avancar(15s);
  }
  EXPECT_EQ(VezesNoLog("carga com erro (0 enviados): "), 3u) << agente_.Log();
  EXPECT_EQ(VezesNoLog("carga inicial com 3 erros seguidos: daqui em diante so' tento de novo a cada 10 min, e o "
                       "painel foi avisado."),
            1u);
  const std::string saude = Saude(agente_.Config());
  EXPECT_EQ(saude.rfind("carga inicial PARADA: 3 tentativas seguidas com erro (", 0), 0u) << saude;

  agente_.Post("/dev/falhas", {{"rota", "/api/v1/sync/lotes"}, {"vezes", 0}});
  Inserir(4, "durante a espera");
  Avancar(5min);
  Rodar();
  EXPECT_EQ(VezesNoLog("carga inicial pendente -> executando"), 3u) << "backed off: not tried";
  EXPECT_TRUE(agente_.Espelho(N("CLIENTE")).empty()) << "the upload does not overtake the load";

  Avancar(6min);
  Rodar();
  EXPECT_TRUE(NoLog("carga: 4 linhas nesta rodada")) << agente_.Log();
  EXPECT_EQ(Saude(agente_.Config()), "ok");
  ConferirEspelho();
}

// A database that cannot be reached: no heartbeat, the exception line, and
// the pending-load test leaves the cycle for the host to log. The next
// successful heartbeat sends the log upload for the reconnection.
TEST_P(CicloPg, ALostConnectionIsFollowedByALogUploadOnReconnection) {
  agente_.AtivarEInstalar();
  Rodar();
  TConfigAgente sem_banco = agente_.Config();
  sem_banco.LocalPorta = 1;
  Avancar(15s);
  EXPECT_THROW(CicloSincronizacao(sem_banco), std::exception);
  EXPECT_TRUE(NoLog("[ERRO] sem conexao com o servidor (heartbeat, excecao): ")) << agente_.Log();
  Avancar(15s);
  Rodar();
  Avancar(15s);
  Rodar();
  EXPECT_EQ(MotivosDosLogs(), (std::vector<std::string>{"inicio", "reconexao"}));
}

// Asked to stop during the upload, the cycle says how far it got and ends
// before the download.
TEST_P(CicloPg, AStopDuringTheUploadEndsTheCycleBeforeTheDownload) {
  agente_.AtivarEInstalar();
  Rodar();
  for (int i = 10; i < 20; ++i) Inserir(i, "novo");
  agente_.Post("/dev/descida", {{"agente", agente_.Config().AgenteUUID},
                                {"itens", {{{"tabela", N("CLIENTE")},
                                            {"syncid", teste::UuidDeTeste(9)},
                                            {"op", "I"},
                                            {"dados", {{N("ID"), 9}, {N("NOME"), "da nuvem"}}}}}}});
  InstalarParada([] { return true; });
  Avancar(15s);
  Rodar();
  EXPECT_TRUE(NoLog("ciclo interrompido pela parada do servico (")) << agente_.Log();
  EXPECT_TRUE(NoLog(" itens subidos nesta rodada).")) << agente_.Log();
  EXPECT_EQ(Linhas(), 13) << "the cloud's row waits for the next cycle";
  InstalarParada(nullptr);
  Avancar(15s);
  Rodar();
  EXPECT_EQ(Linhas(), 14);
}

// The structure report costs a connection and catalogue queries, so it is
// kept for an hour, unless something asks for a fresh one.
class CicloFb : public Ciclo {};
INSTANTIATE_TEST_SUITE_P(Firebird, CicloFb, ::testing::Values(TDriver::Firebird),
                         [](const auto& p) { return teste::NomeDoDriver(p.param); });

TEST_P(CicloFb, TheStructureReportIsKeptForAnHourUnlessAskedAfresh) {
  agente_.AtivarEInstalar();
  EXPECT_EQ(RelatorioEstrutura(agente_.Config()), "ok");
  Inserir(4, "no journal");
  agente_.Conectar()->Executar("set generator ABCG to 0");
  Avancar(30min);
  EXPECT_EQ(RelatorioEstrutura(agente_.Config()), "ok") << "still the cached report";

  VencerRelatorioEstrutura();
  const std::string atras = "gerador ABCG esta ATRAS do journal (0 < ";
  EXPECT_EQ(RelatorioEstrutura(agente_.Config()).rfind(atras, 0), 0u);
  EXPECT_TRUE(NoLog("[ERRO] VIGIA: " + atras)) << agente_.Log();

  agente_.Conectar()->Executar("set generator ABCG to 1000");
  Avancar(59min);
  EXPECT_EQ(RelatorioEstrutura(agente_.Config()).rfind(atras, 0), 0u);
  Avancar(2min);
  EXPECT_EQ(Saude(agente_.Config()), "ok") << "recomputed after the hour";
}

}  // namespace
}  // namespace veltrane
