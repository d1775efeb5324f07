// The structure watch's repair on both servers: a capture trigger dropped or
// switched off (on PostgreSQL also the TRUNCATE trigger, the journal
// function, a partition attached after the installation) is put back, and
// the table, whose changes meanwhile were never journalled, is loaded again
// until the mirror equals the source.
#include "upstream/u_vigia.h"

#include <gtest/gtest.h>

#include <ostream>

#include "apoio_teste/u_agente_teste.h"
#include "upstream/u_carga.h"
#include "upstream/u_controle.h"
#include "upstream/u_sync.h"

namespace veltrane {
namespace {

// One way to break the capture of CLIENTE (table id 1) on one server.
struct TQuebra {
  TDriver Driver;
  const char* Nome;
  const char* Sql;
};

void PrintTo(const TQuebra& quebra, std::ostream* saida) {
  *saida << teste::NomeDoDriver(quebra.Driver) << " " << quebra.Nome;
}

class ReparoDaCaptura : public ::testing::TestWithParam<TQuebra> {
 protected:
  void SetUp() override {
    EsquecerReparos();
    auto con = agente_.Conectar();
    con->Executar(Pg() ? "create table cliente (id integer primary key, nome varchar(60))"
                       : "create table CLIENTE (ID integer not null primary key, NOME varchar(60))");
    for (int i = 1; i <= 3; ++i) Escrever("insert into " + T() + " values (" + std::to_string(i) + ", 'cliente')");
    agente_.AtivarEInstalar();
    Sincronizar();
  }
  void TearDown() override { EsquecerReparos(); }

  bool Pg() const { return agente_.Pg(); }
  std::string T() const { return Pg() ? "cliente" : "CLIENTE"; }
  void Escrever(const std::string& sql) { agente_.Conectar()->Executar(sql); }
  // Load what is pending, then upload the journal.
  void Sincronizar() {
    for (int i = 0; i < 20 && CargaPendente(agente_.Config()); ++i) CargaInicial(agente_.Config());
    ASSERT_FALSE(CargaPendente(agente_.Config()));
    for (int i = 0; i < 20 && ContarPendentesJournal(agente_.Config()) > 0; ++i) SubirJournal(agente_.Config());
    ASSERT_EQ(ContarPendentesJournal(agente_.Config()), 0);
  }
  bool NoLog(const std::string& trecho) const { return agente_.Log().find(trecho) != std::string::npos; }

  teste::TAgenteTeste agente_{GetParam().Driver};
};

TEST_P(ReparoDaCaptura, TheTriggerIsPutBackAndTheTableLoadedAgain) {
  VigiarEstrutura(agente_.Config());
  EXPECT_FALSE(NoLog("infra REPARADA")) << "a whole capture is left alone: " << agente_.Log();

  Escrever(GetParam().Sql);
  // The ERP's work while nothing journals it.
  Escrever("insert into " + T() + (Pg() ? " (id, nome)" : " (ID, NOME)") + " values (10, 'sem captura')");
  Escrever("update " + T() + (Pg() ? " set nome" : " set NOME") + " = 'mudou sem captura' where " +
           (Pg() ? "id" : "ID") + " = 2");
  VigiarEstrutura(agente_.Config());
  EXPECT_TRUE(NoLog("[ERRO] infra REPARADA: \"" + T() +
                    "\" (id 1) - gatilhos de captura estavam faltando e foram recriados."))
      << agente_.Log();
  EXPECT_TRUE(NoLog("estrutura: \"" + T() +
                    "\" ficou sem gatilho de captura por um tempo e as mudancas desse periodo nao foram registradas; a "
                    "carga dela e' refeita para o espelho voltar a bater."))
      << agente_.Log();
  EXPECT_TRUE(CargaPendente(agente_.Config()));

  // Captured again from here on.
  Escrever("insert into " + T() + (Pg() ? " (id, nome)" : " (ID, NOME)") + " values (11, 'depois do reparo')");
  Sincronizar();
  EXPECT_EQ(agente_.Espelho(T()), agente_.Fonte(T()));
  EXPECT_EQ(agente_.Fonte(T()).size(), 5u);
  const std::string antes = agente_.Log();
  VigiarEstrutura(agente_.Config());
  EXPECT_EQ(agente_.Log().find("infra REPARADA", antes.size()), std::string::npos) << "repaired once";
}

INSTANTIATE_TEST_SUITE_P(
    Casos, ReparoDaCaptura,
    ::testing::Values(
        TQuebra{TDriver::Firebird, "TriggerSwitchedOff", "alter trigger ABCT_0001 inactive"},
        TQuebra{TDriver::Firebird, "TriggerDropped", "drop trigger ABCT_0001"},
        TQuebra{TDriver::Postgres, "TriggerSwitchedOff", "alter table cliente disable trigger abct_0001"},
        TQuebra{TDriver::Postgres, "TriggerDropped", "drop trigger abct_0001 on cliente"},
        TQuebra{TDriver::Postgres, "TruncateTriggerSwitchedOff", "alter table cliente disable trigger abce_0001"},
        TQuebra{TDriver::Postgres, "JournalFunctionDropped", "drop function abcf_journal() cascade"}),
    [](const auto& p) { return std::string(teste::NomeDoDriver(p.param.Driver)) + p.param.Nome; });

// A partition attached after the installation takes the parent's row
// trigger but not its TRUNCATE trigger: the repair gives it one, and
// emptying that partition on its own reaches the mirror.
TEST(ReparoDaCapturaPg, APartitionAttachedLaterGetsItsTruncateTrigger) {
  EsquecerReparos();
  teste::TAgenteTeste agente(TDriver::Postgres);
  auto con = agente.Conectar();
  con->Executar(
      "create table movimento (id integer, regiao text, valor integer, primary key (id, regiao)) partition by list "
      "(regiao);"
      "create table movimento_sul partition of movimento for values in ('sul');"
      "insert into movimento values (1, 'sul', 1), (2, 'sul', 2)");
  agente.AtivarEInstalar();
  const auto sincronizar = [&agente] {
    for (int i = 0; i < 20 && CargaPendente(agente.Config()); ++i) CargaInicial(agente.Config());
    for (int i = 0; i < 20 && ContarPendentesJournal(agente.Config()) > 0; ++i) SubirJournal(agente.Config());
  };
  sincronizar();
  con->Executar(
      "create table movimento_oeste partition of movimento for values in ('oeste');"
      "insert into movimento values (3, 'oeste', 3), (4, 'oeste', 4)");
  VigiarEstrutura(agente.Config());
  EXPECT_NE(agente.Log().find("[ERRO] infra REPARADA: \"movimento\" (id 1)"), std::string::npos) << agente.Log();
  EXPECT_EQ(con->ValorUnico("select count(*) from pg_trigger where tgrelid = 'movimento_oeste'::regclass and tgname = "
                            "'abce_0001' and tgenabled <> 'D'"),
            TValor(int64_t{1}));
  sincronizar();
  EXPECT_EQ(agente.Espelho("movimento").size(), 4u);
  con->Executar("truncate movimento_oeste");
  sincronizar();
  EXPECT_EQ(agente.Espelho("movimento"), agente.Fonte("movimento"));
  EXPECT_EQ(agente.Espelho("movimento").size(), 2u);
  EsquecerReparos();
}

}  // namespace
}  // namespace veltrane
