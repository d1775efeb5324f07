// Upstream on both servers against nuvem-dev: the journal upload, the
// initial load, the batch protocol's realignments and held-back structures.
#include "upstream/u_sync.h"

#include <gtest/gtest.h>

#include <map>

#include "apoio_teste/u_agente_teste.h"
#include "capture_fb/u_tabnova.h"
#include "capture_pg/u_captura_pg.h"
#include "db/u_db.h"
#include "foundation/u_parada.h"
#include "foundation/u_texto.h"
#include "upstream/u_carga.h"
#include "upstream/u_controle.h"

namespace veltrane {
namespace {

class Subida : public ::testing::TestWithParam<TDriver> {
 protected:
  void SetUp() override {
    auto con = agente_.Conectar();
    con->Executar(Pg() ? "create table pedido (id integer primary key, valor numeric(15,2), nome varchar(60), "
                         "criado timestamp, foto bytea, obs text)"
                       : "create table PEDIDO (ID integer not null primary key, VALOR numeric(15,2), "
                         "NOME varchar(60), CRIADO timestamp, FOTO blob sub_type binary, OBS blob sub_type text)");
    agente_.AtivarEInstalar();
  }
  bool Pg() const { return GetParam() == TDriver::Postgres; }
  std::string Tabela() const { return Pg() ? "pedido" : "PEDIDO"; }
  std::string Col(const std::string& nome) const { return Pg() ? MinusculasAscii(nome) : nome; }
  std::string Prefixo() { return agente_.Config().Prefixo; }
  const TConfigAgente& Config() { return agente_.Config(); }
  // Rows 0..n-1 written with the agent's own flag on, so they are not
  // journalled: only the initial load can bring them up. The table is then
  // marked as not loaded.
  void RowsOnlyTheLoadBrings(int n) {
    auto erp = agente_.Conectar();
    MarcarAplicando(*erp, Prefixo(), true);
    TTransacao tx(*erp);
    for (int i = 0; i < n; ++i) {
      erp->Executar("insert into " + Tabela() + " (id, nome) values (?, 'x')", TParametros::Posicionais({i}));
    }
    tx.Confirmar();
    EscreverControle(*erp, Prefixo(), "cargadone:" + Tabela(), "");
  }

  // The initial load with a stop that comes after `lotes` batches.
  TResultadoEnvio CargaParandoApos(int lotes) {
    int vezes = 0;
    InstalarParada([&] { return ++vezes > lotes; });
    auto r = CargaInicial(Config());
    InstalarParada(nullptr);
    return r;
  }

  teste::TAgenteTeste agente_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Servidores, Subida, ::testing::Values(TDriver::Firebird, TDriver::Postgres),
                         [](const auto& p) { return teste::NomeDoDriver(p.param); });

// The upload purges what it sent, so the next run finds the journal empty
// below its cursor: that is the normal case, not a recreated journal. Only a
// sequence set back below the cursor is one, and then the cursor goes back.
TEST_P(Subida, AJournalEmptiedByTheUploadIsNotTakenForARecreatedOne) {
  auto erp = agente_.Conectar();
  erp->Executar("insert into " + Tabela() + " (id, nome) values (1, 'um')");
  ASSERT_EQ(SubirJournal(Config()).Itens, 1);
  EXPECT_EQ(SubirJournal(Config()).Erro, "");
  EXPECT_EQ(agente_.Log().find("cursor ORFAO"), std::string::npos) << agente_.Log();
  EXPECT_EQ(LerControle(*erp, Prefixo(), "cursor", ""), "1");

  erp->Executar(Pg() ? "alter sequence " + Prefixo() + "g restart with 1" : "set generator " + Prefixo() + "G to 0");
  SubirJournal(Config());
  EXPECT_NE(agente_.Log().find("[ERRO] cursor ORFAO: 1 > maior ID do journal (0)."), std::string::npos);
  EXPECT_EQ(LerControle(*erp, Prefixo(), "cursor", ""), "0");
  erp->Executar("insert into " + Tabela() + " (id, nome) values (2, 'dois')");
  EXPECT_EQ(SubirJournal(Config()).Itens, 1) << "the recreated journal's first row goes up";
  EXPECT_EQ(agente_.Espelho(Tabela()).size(), 2u);
}

TEST_P(Subida, ChangesReachTheMirrorWithTheirValues) {
  auto erp = agente_.Conectar();
  TDataHora ts;
  ts.Ano = 2024, ts.Mes = 3, ts.Dia = 5, ts.Hora = 14, ts.Minuto = 7, ts.Segundo = 9, ts.Microssegundo = 250000;
  erp->Executar("insert into " + Tabela() + " (id, valor, nome, criado, foto, obs) values (1, :v, :n, :c, :f, :o)",
                {{"v", TValor::Decimal("1234.5")}, {"n", "Jo\xC3\xA3o"}, {"c", TValor::DataHora(ts)},
                 {"f", TValor::Binario(std::string("\0\x01", 2))}, {"o", TValor::TextoLongo("linha\nnova")}});
  erp->Executar("update " + Tabela() + " set nome = :n where id = 1", {{"n", "Jo\xC3\xA3o Silva"}});
  erp->Executar("update " + Tabela() + " set valor = 10 where id = 1");
  auto r = SubirJournal(Config());
  EXPECT_EQ(r.Erro, "");
  EXPECT_EQ(r.Itens, 1) << "three journal rows fold into one item";
  auto espelho = agente_.Espelho(Tabela());
  ASSERT_EQ(espelho.size(), 1u);
  const TJson& linha = espelho.begin()->second;
  EXPECT_EQ(linha[Col("VALOR")], "10.00");
  EXPECT_EQ(linha[Col("NOME")], "Jo\xC3\xA3o Silva");
  EXPECT_EQ(linha[Col("CRIADO")], "2024-03-05T14:07:09.250");
  EXPECT_EQ(linha[Col("FOTO")]["__b64__"], "AAE=");
  EXPECT_EQ(linha[Col("OBS")], "linha\nnova");
  EXPECT_FALSE(linha.contains(Col("UUID"))) << "the UUID travels as syncid only";
  EXPECT_EQ(ContarPendentesJournal(Config()), 0);

  erp->Executar("delete from " + Tabela() + " where id = 1");
  SubirJournal(Config());
  EXPECT_TRUE(agente_.Espelho(Tabela()).empty());
}

TEST_P(Subida, ALateCommitBelowTheCursorStillReachesTheMirror) {
  auto lenta = agente_.Conectar();
  auto rapida = agente_.Conectar();
  {
    TTransacao a(*lenta);
    lenta->Executar("insert into " + Tabela() + " (id, nome) values (1, 'A, commit tardio')");  // takes the lower id
    rapida->Executar("insert into " + Tabela() + " (id, nome) values (2, 'B')");               // commits at once
    auto r = SubirJournal(Config());
    EXPECT_EQ(r.Itens, 1);
    EXPECT_EQ(agente_.Espelho(Tabela()).size(), 1u);
    a.Confirmar();
  }
  auto r = SubirJournal(Config());
  EXPECT_EQ(r.Erro, "");
  EXPECT_EQ(r.Itens, 1);
  auto espelho = agente_.Espelho(Tabela());
  ASSERT_EQ(espelho.size(), 2u) << "A's change was not lost";
  EXPECT_EQ(ContarPendentesJournal(Config()), 0);
}

TEST_P(Subida, InitialLoadSendsPagesOf2000AndResumes) {
  RowsOnlyTheLoadBrings(4500);
  auto con = agente_.Conectar();
  EXPECT_TRUE(CargaPendente(Config()));
  auto r = CargaInicial(Config());
  EXPECT_EQ(r.Erro, "");
  EXPECT_EQ(r.Itens, 4500);
  EXPECT_EQ(agente_.Espelho(Tabela()).size(), 4500u);
  EXPECT_EQ(LerControle(*con, Prefixo(), "cargadone:" + Tabela(), ""), "1");
  EXPECT_EQ(LerControle(*con, Prefixo(), "cargapos:" + Tabela(), ""), "chave:" + Col("ID") + ":4499")
      << "the table is read in the order of its integer key, and the position is its last key";
  EXPECT_EQ(LerControle(*con, Prefixo(), "numerolote", ""), "3") << "2000 + 2000 + 500";
  EXPECT_FALSE(CargaPendente(Config()));
  EXPECT_NE(agente_.Log().find("carga " + Tabela() + ": concluida"), std::string::npos);
}

// The load reads ahead while a batch is in flight: a refused batch or a stop
// must still leave the progress at the last accepted page, and the next run
// must bring up exactly the rest.
TEST_P(Subida, InterruptedLoadResumesFromTheLastAcceptedPage) {
  RowsOnlyTheLoadBrings(6500);
  auto con = agente_.Conectar();

  agente_.Post("/dev/falhas", {{"rota", "/api/v1/sync/lotes"}, {"status", 500}});
  auto r = CargaInicial(Config());
  EXPECT_EQ(r.Erro.rfind("HTTP 500: ", 0), 0u) << r.Erro;
  EXPECT_EQ(r.Itens, 0);
  EXPECT_EQ(LerControle(*con, Prefixo(), "cargapos:" + Tabela(), ""), "");

  r = CargaParandoApos(1);  // the stop comes after the first batch
  EXPECT_EQ(r.Erro, "");
  EXPECT_EQ(r.Itens, 2000);
  EXPECT_NE(agente_.Log().find("carga " + Tabela() + ": interrompida pela parada do servico; retoma deste ponto ao "
                               "religar."),
            std::string::npos);
  EXPECT_EQ(LerControle(*con, Prefixo(), "numerolote", ""), "1");
  EXPECT_EQ(LerControle(*con, Prefixo(), "cargapos:" + Tabela(), ""), "chave:" + Col("ID") + ":1999")
      << "the last key of the first page of 2000, in key order";
  EXPECT_TRUE(CargaPendente(Config()));

  r = CargaInicial(Config());
  EXPECT_EQ(r.Erro, "");
  EXPECT_EQ(r.Itens, 4500);
  EXPECT_EQ(agente_.Espelho(Tabela()).size(), 6500u);
  EXPECT_EQ(LerControle(*con, Prefixo(), "numerolote", ""), "4");
  EXPECT_FALSE(CargaPendente(Config()));
}

// A load begun in UUID order (its position a UUID) goes on in UUID order
// after that UUID; a position naming a key the table no longer has starts
// the table over, which resends rows but never skips one.
TEST_P(Subida, AStoredPositionResumesInTheOrderItWasTakenIn) {
  RowsOnlyTheLoadBrings(4500);
  auto con = agente_.Conectar();
  const auto fonte = agente_.Fonte(Tabela());
  const std::string posicao = std::next(fonte.begin(), 1999)->first;  // the 2000th UUID
  EscreverControle(*con, Prefixo(), "cargapos:" + Tabela(), Pg() ? posicao : MaiusculasAscii(posicao));
  auto r = CargaInicial(Config());
  EXPECT_EQ(r.Erro, "");
  EXPECT_EQ(r.Itens, 2500);
  const auto espelho = agente_.Espelho(Tabela());
  ASSERT_EQ(espelho.size(), 2500u);
  EXPECT_EQ(espelho.begin()->first, std::next(fonte.begin(), 2000)->first) << "exactly the rows after the position";
  EXPECT_EQ(espelho.rbegin()->first, fonte.rbegin()->first);
  EXPECT_EQ(MinusculasAscii(LerControle(*con, Prefixo(), "cargapos:" + Tabela(), "")), fonte.rbegin()->first);
  EXPECT_EQ(LerControle(*con, Prefixo(), "cargadone:" + Tabela(), ""), "1");

  for (const std::string& velha : std::vector<std::string>{"chave:OUTRA:4000", "chave:" + Col("ID") + ":x"}) {
    SCOPED_TRACE(velha);
    EscreverControle(*con, Prefixo(), "cargadone:" + Tabela(), "");
    EscreverControle(*con, Prefixo(), "cargapos:" + Tabela(), velha);
    r = CargaInicial(Config());
    EXPECT_EQ(r.Erro, "");
    EXPECT_EQ(r.Itens, 4500);
    EXPECT_EQ(agente_.Espelho(Tabela()), fonte);
    EXPECT_NE(agente_.Log().find("carga " + Tabela() + ": a posicao guardada (" + velha +
                                 ") nao corresponde mais a chave da tabela; a carga dela recomeca do inicio."),
              std::string::npos);
  }
}

// One query reads several pages, and stops early once they hold a batch's
// worth of bytes: the batches are still the pages (2000 rows, or fewer when
// the rows fill a batch's bytes first), and a stop between two batches of
// one reading resumes after the last batch accepted.
TEST_P(Subida, PagesReadTogetherAreStillSentAndResumedOneByOne) {
  auto erp = agente_.Conectar();
  MarcarAplicando(*erp, Prefixo(), true);
  // Rows 0..2499 of about 4 KB: the first batch is cut by its bytes, the
  // second holds the rest of them and the first small rows.
  erp->Executar(Pg() ? "insert into pedido (id, nome, obs) select i, 'x', case when i < 2500 then repeat('o', 4000) "
                       "end from generate_series(0, 12999) i"
                     : "execute block as declare i integer = 0; begin while (i < 13000) do begin insert into PEDIDO "
                       "(ID, NOME, OBS) values (:i, 'x', iif(:i < 2500, lpad('', 4000, 'o'), null)); i = i + 1; "
                       "end end");
  MarcarAplicando(*erp, Prefixo(), false);
  EscreverControle(*erp, Prefixo(), "cargadone:" + Tabela(), "");

  auto r = CargaParandoApos(3);  // the stop comes after the third batch
  EXPECT_EQ(r.Erro, "");
  EXPECT_GT(r.Itens, 4000);
  EXPECT_LT(r.Itens, 6000) << "the first batch was cut by its bytes";
  EXPECT_EQ(agente_.Espelho(Tabela()).size(), static_cast<size_t>(r.Itens));
  EXPECT_EQ(LerControle(*erp, Prefixo(), "cargapos:" + Tabela(), ""),
            "chave:" + Col("ID") + ":" + std::to_string(r.Itens - 1))
      << "the rows sent are exactly those up to the last key of the third batch";
  EXPECT_EQ(LerControle(*erp, Prefixo(), "numerolote", ""), "3");

  const int64_t antes = r.Itens;
  r = CargaInicial(Config());
  EXPECT_EQ(r.Erro, "");
  EXPECT_EQ(r.Itens, 13000 - antes);
  EXPECT_EQ(agente_.Espelho(Tabela()), agente_.Fonte(Tabela()));
  EXPECT_EQ(LerControle(*erp, Prefixo(), "numerolote", ""), "7") << "two batches of big rows, then pages of 2000";
  EXPECT_EQ(LerControle(*erp, Prefixo(), "cargadone:" + Tabela(), ""), "1");
}

// A single-column integer primary key orders the load; any other table is
// read in UUID order. Each is sent whole.
TEST_P(Subida, OnlyASingleIntegerKeyOrdersTheLoadAndEveryTableIsSentWhole) {
  struct TCaso {
    const char* Tabela;
    const char* Colunas;
    bool PelaChave;  // the position ends as "chave:{coluna}:4509", else as the largest UUID
  };
  const TCaso casos[] = {
      {"CHAVE_BIGINT", "id bigint not null primary key, nome varchar(20)", true},
      {"CHAVE_SMALLINT", "id smallint not null primary key, nome varchar(20)", true},
      {"CHAVE_TEXTO", "id varchar(12) not null primary key, nome varchar(20)", false},
      {"CHAVE_NUMERICA", "id numeric(12,2) not null primary key, nome varchar(20)", false},
      {"CHAVE_DUPLA", "id integer not null, nome varchar(20) not null, primary key (id, nome)", false},
      {"SEM_CHAVE", "id integer, nome varchar(20)", false},
  };
  auto erp = agente_.Conectar();
  for (const auto& caso : casos) {
    const std::string tabela = Col(caso.Tabela);
    erp->Executar("create table " + tabela + " (" + caso.Colunas + ")");
    erp->Executar(Pg() ? "insert into " + tabela + " select i + 10, 'x' from generate_series(0, 4499) i"
                       : "execute block as declare i integer = 0; begin while (i < 4500) do begin insert into " +
                             tabela + " values (:i + 10, 'x'); i = i + 1; end end");
  }
  erp = agente_.Conectar();
  if (Pg()) ProvisionarTabelasNovasPg(*erp, Prefixo(), nullptr);
  else ProvisionarNovas(*erp, Prefixo(), nullptr);
  // The first run's batches are held back until the cloud has the new tables'
  // structures.
  for (int vez = 0; vez < 12 && CargaPendente(Config()); ++vez) EXPECT_EQ(CargaInicial(Config()).Erro, "");
  EXPECT_FALSE(CargaPendente(Config()));
  for (const auto& caso : casos) {
    const std::string tabela = Col(caso.Tabela);
    SCOPED_TRACE(tabela);
    const auto fonte = agente_.Fonte(tabela);
    EXPECT_EQ(agente_.Espelho(tabela), fonte);
    const std::string guardada = LerControle(*erp, Prefixo(), "cargapos:" + tabela, "");
    if (caso.PelaChave) EXPECT_EQ(guardada, "chave:" + Col("ID") + ":4509");
    else EXPECT_EQ(MinusculasAscii(guardada), fonte.rbegin()->first);
  }
}

// Pages in key order read every row and pass over those without a valid
// UUID: a whole page of them does not end the table, and each is counted in
// one line by the run that passed over it in an accepted page (a page not
// accepted is read again, and counted, by the next run).
TEST_P(Subida, KeyOrderPassesOverRowsWithoutUuidAndCountsEachOnce) {
  RowsOnlyTheLoadBrings(7000);
  auto erp = agente_.Conectar();
  if (!Pg()) erp->Executar("alter trigger ABCU_0001 inactive");
  MarcarAplicando(*erp, Prefixo(), true);
  // Ids 1000 to 5099: the second half of the first page of 2000, all of the
  // second, and the first 1100 rows of the third. Firebird's kinds of
  // invalid UUID: none, empty, too short.
  erp->Executar(Pg() ? "update pedido set uuid = null where id between 1000 and 5099"
                     : "update PEDIDO set UUID = decode(ID, 1000, '', 1001, 'curto', 1002, "
                       "'0123456789abcdef0123456789abcdef012', null) where ID between 1000 and 5099");
  MarcarAplicando(*erp, Prefixo(), false);
  if (!Pg()) erp->Executar("alter trigger ABCU_0001 active");
  const auto linha = [&](int n) {
    return "[ERRO] carga " + Tabela() + ": " + std::to_string(n) +
           " linha(s) sem UUID valido ficaram de fora da carga; elas NAO sobem para o espelho ate receberem um UUID.";
  };

  auto r = CargaParandoApos(1);  // the stop comes after the first batch
  EXPECT_EQ(r.Erro, "");
  EXPECT_EQ(r.Itens, 1000);
  EXPECT_NE(agente_.Log().find(linha(1000)), std::string::npos) << agente_.Log();

  r = CargaInicial(Config());
  EXPECT_EQ(r.Erro, "");
  EXPECT_EQ(r.Itens, 1900) << "900 rows of the third page and 1000 of the fourth";
  EXPECT_NE(agente_.Log().find(linha(3100)), std::string::npos) << agente_.Log();
  std::map<std::string, TJson> fonte;
  auto cursor = erp->Consultar("select * from " + Tabela() + " where id < 1000 or id > 5099");
  const auto uuid = static_cast<size_t>(cursor->IndiceDe("UUID"));
  while (cursor->Proxima()) {
    fonte[MinusculasAscii(std::string(Aparar(cursor->Valor(uuid).ComoTexto())))] = LinhaParaJson(*cursor);
  }
  EXPECT_EQ(fonte.size(), 2900u);
  EXPECT_EQ(agente_.Espelho(Tabela()), fonte);
  EXPECT_EQ(LerControle(*erp, Prefixo(), "numerolote", ""), "3") << "the page of rows without UUID sent nothing";
  EXPECT_EQ(LerControle(*erp, Prefixo(), "cargadone:" + Tabela(), ""), "1");
}

// A row travels under its UUID: one without (an explicit NULL on PostgreSQL,
// a row the backfill could not fill on Firebird) is left out of the load and
// counted in the log, and never stops it.
TEST_P(Subida, RowsWithoutUuidAreLeftOutOfTheLoadAndTheNextTableStillLoads) {
  RowsOnlyTheLoadBrings(3);
  auto erp = agente_.Conectar();
  if (!Pg()) erp->Executar("alter trigger ABCU_0001 inactive");
  MarcarAplicando(*erp, Prefixo(), true);
  erp->Executar("insert into " + Tabela() + " (id, nome, uuid) values (10, 'sem', null)");
  erp->Executar("insert into " + Tabela() + " (id, nome, uuid) values (11, 'sem', null)");
  if (!Pg()) erp->Executar("insert into " + Tabela() + " (id, nome, uuid) values (12, 'curto', '')");
  MarcarAplicando(*erp, Prefixo(), false);
  if (!Pg()) erp->Executar("alter trigger ABCU_0001 active");
  erp->Executar(Pg() ? "create table seguinte (id integer primary key)"
                     : "create table SEGUINTE (ID integer not null primary key)");
  erp = agente_.Conectar();
  if (Pg()) ProvisionarTabelasNovasPg(*erp, Prefixo(), nullptr);
  else ProvisionarNovas(*erp, Prefixo(), nullptr);
  const std::string seguinte = Pg() ? "seguinte" : "SEGUINTE";
  erp->Executar("insert into " + seguinte + " (id) values (1)");
  erp->Executar("insert into " + seguinte + " (id) values (2)");

  auto r = CargaInicial(Config());
  EXPECT_EQ(r.Erro, "");
  EXPECT_TRUE(r.Incompleto) << "the server held the new table's batch back until it had its structure";
  auto resto = CargaInicial(Config());
  EXPECT_EQ(resto.Erro, "");
  EXPECT_FALSE(resto.Incompleto);
  EXPECT_EQ(r.Itens + resto.Itens, 5) << agente_.Log();
  EXPECT_EQ(agente_.Espelho(Tabela()).size(), 3u);
  EXPECT_EQ(agente_.Espelho(seguinte).size(), 2u);
  EXPECT_NE(agente_.Log().find("[ERRO] carga " + Tabela() + ": " + (Pg() ? "2" : "3") +
                               " linha(s) sem UUID valido ficaram de fora da carga; elas NAO sobem para o espelho ate "
                               "receberem um UUID."),
            std::string::npos)
      << agente_.Log();
  EXPECT_FALSE(CargaPendente(Config()));
}

TEST_P(Subida, CounterRealignsToTheServerAndNothingIsLost) {
  auto erp = agente_.Conectar();
  erp->Executar("insert into " + Tabela() + " (id, nome) values (1, 'um')");
  EXPECT_EQ(SubirJournal(Config()).Itens, 1);
  auto con = agente_.Conectar();

  // The agent's counter behind the server's: "duplicado" realigns it.
  EscreverControle(*con, Prefixo(), "numerolote", "0");
  erp->Executar("insert into " + Tabela() + " (id, nome) values (2, 'dois')");
  EXPECT_EQ(SubirJournal(Config()).Itens, 0);
  EXPECT_EQ(LerControle(*con, Prefixo(), "numerolote", ""), "1");
  EXPECT_NE(agente_.Log().find("lote 1 recusado como duplicado; contador local realinhado para o servidor (proximo "
                               "lote = 2)."),
            std::string::npos);
  // Ahead of it: 409 realigns it the other way.
  EscreverControle(*con, Prefixo(), "numerolote", "40");
  EXPECT_EQ(SubirJournal(Config()).Itens, 0);
  EXPECT_NE(agente_.Log().find("lote 41 fora de sequencia (o servidor espera 2); contador local realinhado."),
            std::string::npos);
  EXPECT_EQ(SubirJournal(Config()).Itens, 1);
  EXPECT_EQ(agente_.Espelho(Tabela()).size(), 2u);
}

TEST_P(Subida, ServerFailuresLeaveTheJournalForTheNextRun) {
  auto erp = agente_.Conectar();
  erp->Executar("insert into " + Tabela() + " (id, nome) values (1, 'um')");
  agente_.Post("/dev/falhas", {{"rota", "/api/v1/sync/lotes"}, {"status", 500}});
  auto r = SubirJournal(Config());
  EXPECT_EQ(r.Erro.rfind("HTTP 500: ", 0), 0u) << r.Erro;
  EXPECT_EQ(ContarPendentesJournal(Config()), 1);
  agente_.Post("/dev/falhas", {{"rota", "/api/v1/sync/lotes"}, {"derrubar", true}});
  EXPECT_EQ(SubirJournal(Config()).Erro.rfind("HTTP -1: ", 0), 0u);
  EXPECT_EQ(SubirJournal(Config()).Itens, 1);
  EXPECT_EQ(agente_.Espelho(Tabela()).size(), 1u);
}

// Against a cloud that takes compressed bodies and against one that does
// not, the load and the journal upload leave the mirror holding the source's
// rows: the refusal costs no batch and no failure, and is said once.
class SubidaPorCompressao : public ::testing::TestWithParam<TDriver> {};

INSTANTIATE_TEST_SUITE_P(Servidores, SubidaPorCompressao, ::testing::Values(TDriver::Firebird, TDriver::Postgres),
                         [](const auto& p) { return teste::NomeDoDriver(p.param); });

TEST_P(SubidaPorCompressao, TheMirrorHoldsTheSourceWhetherTheCloudTakesCompressionOrNot) {
  const bool pg = GetParam() == TDriver::Postgres;
  const std::string tabela = pg ? "pedido" : "PEDIDO";
  for (bool compressao : {true, false}) {
    SCOPED_TRACE(compressao ? "nuvem com compressao" : "nuvem sem compressao");
    teste::TAgenteTeste agente(GetParam(), compressao);
    agente.Conectar()->Executar(pg ? "create table pedido (id integer primary key, nome varchar(60), obs text)"
                                   : "create table PEDIDO (ID integer not null primary key, NOME varchar(60), "
                                     "OBS blob sub_type text)");
    agente.AtivarEInstalar();
    const TConfigAgente& config = agente.Config();
    auto erp = agente.Conectar();
    {
      // Rows only the load brings up.
      MarcarAplicando(*erp, config.Prefixo, true);
      TTransacao tx(*erp);
      for (int i = 0; i < 2500; ++i) {
        erp->Executar("insert into " + tabela + " (id, nome, obs) values (:i, :n, :o)",
                      {{"i", i},
                       {"n", "Cliente Jo\xC3\xA3o " + std::to_string(i)},
                       {"o", TValor::TextoLongo("linha " + std::to_string(i) + "\n" + std::string(300, 'o'))}});
      }
      tx.Confirmar();
      MarcarAplicando(*erp, config.Prefixo, false);
      EscreverControle(*erp, config.Prefixo, "cargadone:" + tabela, "");
    }
    auto carga = CargaInicial(config);
    EXPECT_EQ(carga.Erro, "");
    EXPECT_EQ(carga.Itens, 2500);
    erp->Executar("update " + tabela + " set nome = 'mudou' where id < 100");
    erp->Executar("delete from " + tabela + " where id >= 2400");
    auto subida = SubirJournal(config);
    EXPECT_EQ(subida.Erro, "");
    EXPECT_EQ(subida.Itens, 200);
    EXPECT_EQ(agente.Espelho(tabela), agente.Fonte(tabela));
    const std::string log = agente.Log();
    const std::string linha =
        "a nuvem nao aceita corpo comprimido em " + agente.Url() + "/api/v1/sync/lotes (HTTP 415)";
    EXPECT_EQ(log.find(linha) != std::string::npos, !compressao) << log;
    EXPECT_EQ(log.find(linha), log.rfind(linha)) << log;
    EXPECT_EQ(log.find("[ERRO]"), std::string::npos) << log;
  }
}

TEST_P(Subida, ChangedStructureIsHeldBackThenUploaded) {
  auto erp = agente_.Conectar();
  erp->Executar("alter table " + Tabela() + " add " + Col("EXTRA") + " integer");
  erp = agente_.Conectar();
  erp->Executar("insert into " + Tabela() + " (id, " + Col("EXTRA") + ") values (1, 7)");
  auto r = SubirJournal(Config());
  EXPECT_EQ(r.Itens, 0);
  EXPECT_EQ(r.Erro, "");
  EXPECT_NE(agente_.Log().find("lote retido: estrutura de " + Tabela() + " desatualizada no servidor; enviando manifesto."),
            std::string::npos);
  EXPECT_NE(agente_.Log().find("estrutura atualizada no servidor: " + Tabela()), std::string::npos);
  EXPECT_EQ(SubirJournal(Config()).Itens, 1);
  EXPECT_EQ(agente_.Espelho(Tabela()).begin()->second[Col("EXTRA")], 7);
}

}  // namespace
}  // namespace veltrane

namespace veltrane {
namespace {

// Items are written by hand for speed: they must be the very bytes the JSON
// writer gives for the same item, whatever the table's name or the row holds,
// with the members in each kind of batch's own order.
struct TCasoForma {
  const char* Nome;
  TItensLote::TForma Forma;
  std::vector<const char*> Membros;
};

void PrintTo(const TCasoForma& caso, std::ostream* saida) { *saida << caso.Nome; }

class ItensDoLote : public ::testing::TestWithParam<TCasoForma> {};

TEST_P(ItensDoLote, WrittenItemsAreTheBytesOfTheJsonWriter) {
  const TCasoForma& caso = GetParam();
  const char* textos[] = {"", "simples", "aspas \" e \\ barra", "linha\nnova\ttab\x01", "a\xC3\xA7\xC3\xA3o",
                          "\xE2\x80\x94 travessao", "\xF0\x9F\x98\x80 emoji", "quebrado \xC3"};
  auto item = [&](const std::string& tabela, const char* op, const char* syncid, const TJson* dados) {
    const std::map<std::string, TJson> valores = {{"tabela", tabela}, {"versao", "abc"}, {"op", op}, {"syncid", syncid}};
    TJson objeto = TJson::object();
    for (const char* membro : caso.Membros) objeto[membro] = valores.at(membro);
    if (dados) objeto["dados"] = *dados;
    return objeto;
  };
  TItensLote itens(caso.Forma);
  TJson esperado = TJson::array();
  for (const char* texto : textos) {
    TJson dados = {{"NOME", texto}, {"VALOR", "1234.5"}, {"QTD", -9223372036854775807LL}, {"NULO", nullptr}, {texto, texto}};
    const std::string tabela = std::string("PEDIDO ") + texto;
    itens.Acrescentar(tabela, "abc", "U", "5f0c6a9e-1b2d-4c3e-8f4a-0123456789ab", EscreverJson(dados));
    esperado.push_back(item(tabela, "U", "5f0c6a9e-1b2d-4c3e-8f4a-0123456789ab", &dados));
  }
  itens.Acrescentar("PEDIDO", "abc", "D", "x", "");
  esperado.push_back(item("PEDIDO", "D", "x", nullptr));

  EXPECT_EQ("[" + std::string(itens.Texto()) + "]", EscreverJson(esperado));
  EXPECT_EQ(itens.Quantos(), esperado.size());
  EXPECT_EQ(itens.Bytes(), itens.Texto().size());

  // The body, its head written in front of the items, or copied when it is
  // too long for the room kept there.
  for (const std::string& agente : {std::string("5f0c6a9e-1b2d-4c3e-8f4a-0123456789ab"), std::string(600, 'a')}) {
    TJson corpo;
    corpo["agente"] = agente;
    corpo["lote"] = 42;
    corpo["tipo"] = "carga";
    corpo["itens"] = esperado;
    TItensLote copia = itens;
    EXPECT_EQ(copia.Corpo(agente, 42, "carga"), EscreverJson(corpo)) << agente.size();
    copia.Limpar();
    EXPECT_TRUE(copia.Vazio());
    EXPECT_EQ(copia.Bytes(), 0u);
    copia.Acrescentar("PEDIDO", "abc", "D", "x", "");
    corpo["itens"] = TJson::array({esperado.back()});
    corpo["lote"] = 43;
    EXPECT_EQ(copia.Corpo(agente, 43, "carga"), EscreverJson(corpo)) << "reused after Limpar";
  }
}

INSTANTIATE_TEST_SUITE_P(Formas, ItensDoLote,
                         ::testing::Values(TCasoForma{"Journal", TItensLote::TForma::Journal,
                                                      {"tabela", "versao", "syncid", "op"}},
                                           TCasoForma{"Carga", TItensLote::TForma::Carga,
                                                      {"tabela", "versao", "op", "syncid"}}),
                         [](const auto& p) { return std::string(p.param.Nome); });

}  // namespace
}  // namespace veltrane
