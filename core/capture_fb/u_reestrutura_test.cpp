// The Firebird installation and the legacy removal on real databases.
#include "capture_fb/u_reestrutura.h"

#include <gtest/gtest.h>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_bancos_teste.h"
#include "db/u_db.h"
#include "foundation/u_log.h"
#include "upstream/u_controle.h"

namespace veltrane {
namespace {

// Runs the Firebird installation and the removal of the older sync objects against a real
// database, then judges them by the catalogue, the control table and the day's log. The fixture
// prepares a small customer schema, and each test calls the code under test with the connection
// data of that same database. Those calls do not use con_, which only prepares data and inspects
// results. Soltar therefore has to come between using tables through con_ and a call that drops
// any.
class Instalacao : public ::testing::Test {
 protected:
  void SetUp() override {
    IniciarLog(pasta_ / "logs");
    // A separate connection creates the tables and closes when SetUp returns, so con_, open since
    // construction, has used none of them when a test begins.
    auto preparo = banco_.Conectar();
    // The schema covers the cases the tests count on: CLIENTE already has a UUID column, ITEM has
    // no primary key, SINC belongs to the old sync, and ABCZ_PROPRIA shares its first letters with
    // the default prefix.
    for (const char* sql : {"create table PEDIDO (ID integer not null primary key)",
                            "create table CLIENTE (ID integer not null primary key, UUID char(36))",
                            "create table ITEM (ID integer)", "create table SINC (A integer)",
                            "create table ABCZ_PROPRIA (A integer)"}) {
      preparo->Executar(sql);
    }
  }
  // Firebird refuses to drop a table that another attachment has used; the
  // test's own connection lets go of them before an installation drops any.
  void Soltar() { con_ = banco_.Conectar(); }
  // The default prefix is lower case while the assertions look for ABC, so each such test also
  // covers the conversion to upper case.
  void Instalar(const std::string& prefixo = "abc", std::vector<std::string>* avisos = nullptr) {
    auto d = banco_.Dados();
    CriarEstrutura(d.Host, d.Porta, d.Banco, d.Usuario, d.Senha, prefixo, avisos, progresso_);
  }
  std::string Log() const { return teste::LerTudo(ArquivoDoDia()); }
  int64_t Contar(const std::string& sql) { return con_->ValorUnico(sql).ComoInteiro(); }

  teste::TPastaTemporaria pasta_;
  // Declared before con_, whose initializer connects through it; members are destroyed in reverse,
  // so the connection closes before the database object goes.
  teste::TBancoTeste banco_{TDriver::Firebird};
  std::unique_ptr<TConexao> con_ = banco_.Conectar();
  std::vector<std::string> passos_;
  TProgressoEstrutura progresso_ = [this](int i, int n, const std::string& t) {
    passos_.push_back(std::to_string(i) + "/" + std::to_string(n) + " " + t);
  };
};

// A customer table whose name merely starts with the prefix (ABCZ_PROPRIA
// under ABC) is a customer table like any other.
TEST_F(Instalacao, MapsEveryUserTableInNameOrderWithTriggersAndPendingHistory) {
  Instalar("abc");
  // Five tables exist but the total is 4, because SINC is left out. The position in this order is
  // also the table's id in the map, checked next.
  EXPECT_EQ(passos_, (std::vector<std::string>{"1/4 ABCZ_PROPRIA", "2/4 CLIENTE", "3/4 ITEM", "4/4 PEDIDO"}));
  EXPECT_EQ(NomeDaTabela(*con_, "ABC", 1), "ABCZ_PROPRIA");
  EXPECT_EQ(NomeDaTabela(*con_, "ABC", 2), "CLIENTE");
  EXPECT_EQ(NomeDaTabela(*con_, "ABC", 3), "ITEM");
  EXPECT_EQ(NomeDaTabela(*con_, "ABC", 4), "PEDIDO");
  EXPECT_EQ(LerControle(*con_, "ABC", "qtdtabelas", ""), "4");
  // "1" marks the history as still pending; the backfill clears it once the table is complete.
  EXPECT_EQ(LerControle(*con_, "ABC", "hist:PEDIDO", ""), "1");
  // Four mapped tables with two triggers each give 8.
  EXPECT_EQ(Contar("select count(*) from rdb$triggers where trim(rdb$trigger_name) starting with 'ABC'"), 8);
  EXPECT_EQ(Contar("select count(*) from rdb$triggers where rdb$relation_name = 'SINC'"), 0);
  EXPECT_EQ(Contar("select count(*) from rdb$relation_fields where rdb$relation_name = 'SINC' and rdb$field_name = 'UUID'"), 0);
  EXPECT_EQ(Contar("select count(*) from rdb$indices where trim(rdb$index_name) starting with 'ABCUQ_'"), 0)
      << "unique indexes wait for the history backfill";
  const std::string log = Log();
  EXPECT_NE(log.find("  objetos base criados (prefixo ABC)\r\n"), std::string::npos);
  EXPECT_NE(log.find("  conferido: os 4 objetos de controle existem na base\r\n"), std::string::npos);
  // Only 3 columns are added for 4 tables, since CLIENTE brought its own UUID.
  EXPECT_NE(log.find("  tabelas: 4 | colunas UUID adicionadas: 3 | triggers: 4 pares\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  estrutura Veltrane (modelo UUID) criada.\r\n"), std::string::npos);

  // Captured from now on.
  con_->Executar("insert into ITEM (ID) values (1)");
  con_->Executar("insert into ABCZ_PROPRIA (A) values (1)");
  // TB holds the map id, so 3 is ITEM and 1 is ABCZ_PROPRIA.
  EXPECT_EQ(Contar("select count(*) from ABCJ where TB = 3 and OP = 'I'"), 1);
  EXPECT_EQ(Contar("select count(*) from ABCJ where TB = 1 and OP = 'I'"), 1);
}

TEST_F(Instalacao, TwiceInARowGivesAFreshJournalAndARebuiltMap) {
  Instalar();
  // Leaves a row in the journal and, below, a cursor at 99, so the zeros expected after the second
  // installation can only come from a reset.
  con_->Executar("insert into PEDIDO (ID) values (1)");
  EscreverControle(*con_, "ABC", "cursor", "99");
  Soltar();
  Instalar();
  EXPECT_EQ(Contar("select count(*) from ABCJ"), 0);
  // The default is "0", so a cursor that was removed and one written back to zero both pass.
  EXPECT_EQ(LerControle(*con_, "ABC", "cursor", "0"), "0");
  // The id is 4 again: the map is rebuilt from 1, not continued from 5.
  EXPECT_EQ(NomeDaTabela(*con_, "ABC", 4), "PEDIDO");
  EXPECT_EQ(Contar("select count(*) from rdb$triggers where trim(rdb$trigger_name) starting with 'ABC'"), 8);
  EXPECT_EQ(Log().find("(ignorado): DROP TRIGGER"), std::string::npos) << "the earlier triggers were dropped cleanly";
}

// A second installation under a new prefix (a re-enrolment) warns about the
// first, whose queue nobody empties, and never captures its objects.
TEST_F(Instalacao, AnotherPrefixsInstallationIsReportedAndNeverCaptured) {
  Instalar("xyz");
  // These two inserts are captured by the XYZ triggers and become the 2 queued rows quoted in the
  // warning.
  con_->Executar("insert into PEDIDO (ID) values (1)");
  con_->Executar("insert into PEDIDO (ID) values (2)");
  Soltar();
  std::vector<std::string> avisos;
  Instalar("abc", &avisos);
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(avisos[0],
            "Instalacao Veltrane ANTIGA encontrada neste banco: prefixo XYZ com 2 linhas paradas na fila. Ninguem a "
            "esvazia, e um dia ela faz o ERP recusar gravacao (chave repetida). Avise a MORAVIK SOLUCOES para "
            "remove-la.");
  EXPECT_NE(Log().find("  [ERRO] AVISO: instalacao antiga XYZ (2 linhas na fila)"), std::string::npos);
  // The old queue still holds its 2 rows: the new installation reports it without emptying or
  // dropping it.
  EXPECT_EQ(Contar("select count(*) from XYZJ"), 2);
  EXPECT_EQ(LerControle(*con_, "ABC", "qtdtabelas", ""), "4") << "the customer's four tables, none of XYZ's";
  for (int id = 1; id <= 4; ++id) EXPECT_NE(NomeDaTabela(*con_, "ABC", id).substr(0, 3), "XYZ");
}

// A name of the prefix taken by something of the customer's stops the
// installation before anything is dropped, adopted or written; a trigger or
// table that only resembles the agent's stays as the customer has it.
struct TCasoColisao {
  const char* Nome;
  std::vector<const char*> Preparo;
  const char* Objeto;  // the object named in the refusal; nullptr when the installation goes ahead
};

// GoogleTest finds this by argument lookup and shows the case name in failures instead of the
// struct's raw bytes.
void PrintTo(const TCasoColisao& caso, std::ostream* saida) { *saida << caso.Nome; }

class ColisaoDoPrefixo : public Instalacao, public ::testing::WithParamInterface<TCasoColisao> {};

TEST_P(ColisaoDoPrefixo, CustomerObjectsUnderThePrefixsNamesAreNeverDroppedNorAdopted) {
  const TCasoColisao& caso = GetParam();
  for (const char* sql : caso.Preparo) con_->Executar(sql);
  // ABCZ_PROPRIA is counted as well, so the figure is 1 even with no collision and 3 when the case
  // creates ABCC and ABCJ. After a refusal it must be unchanged.
  const int64_t linhas = Contar("select count(*) from rdb$relations where rdb$relation_name starting with 'ABC'");
  Soltar();
  if (caso.Objeto) {
    try {
      Instalar();
      FAIL() << "installed over the customer's " << caso.Objeto;
    } catch (const EBanco& e) {
      // The leading space ties the match to the start of the object's name.
      EXPECT_NE(std::string(e.what()).find(std::string(" ") + caso.Objeto + " ja existe nesta base e NAO e um objeto"),
                std::string::npos)
          << e.what();
    }
    EXPECT_NE(Log().find("[ERRO] prefixo ABC colide com um objeto do cliente: "), std::string::npos) << Log();
    EXPECT_EQ(Contar("select count(*) from rdb$triggers where rdb$relation_name = 'PEDIDO'"), 0) << "nothing touched";
    EXPECT_EQ(Contar("select count(*) from rdb$relations where rdb$relation_name starting with 'ABC'"), linhas);
  } else {
    Instalar();
    EXPECT_EQ(Contar("select count(*) from rdb$triggers where trim(rdb$trigger_name) = 'ABCT_AUDITORIA'"), 1);
  }
  // Whatever happened, the customer's rows and values are as they were.
  for (const char* tabela : {"ABCC", "ABCJ", "ABCM"}) {
    // Looks only at real tables with a NOME column, which skips the customer's view ABCJ and the
    // control tables that a successful installation creates itself.
    if (Contar(std::string("select count(*) from rdb$relations where rdb$relation_name = '") + tabela +
               "' and rdb$view_blr is null") &&
        Contar(std::string("select count(*) from rdb$relation_fields where rdb$relation_name = '") + tabela +
               "' and rdb$field_name = 'NOME'")) {
      EXPECT_EQ(Contar(std::string("select count(*) from ") + tabela + " where NOME = 'do cliente'"), 2) << tabela;
    }
  }
  // Limited to refusals, because after a success ABCG is the agent's own. In the cases without a
  // customer sequence, an ABCG left behind by a refused installation would fail here too, not
  // being at 500. A step of 0 reads the value without advancing it.
  if (Contar("select count(*) from rdb$generators where rdb$generator_name = 'ABCG'") && caso.Objeto) {
    EXPECT_EQ(Contar("select gen_id(ABCG, 0) from rdb$database"), 500);
  }
}

// In the first case both ABCC and ABCJ are taken, and the refusal is expected to name ABCC. In the
// last, neither ABCM nor the similar trigger name counts as a collision, so the installation goes
// ahead.
INSTANTIATE_TEST_SUITE_P(
    Casos, ColisaoDoPrefixo,
    ::testing::Values(
        TCasoColisao{"ClienteTemTabelasCeJ",
                     {"create table ABCC (ID integer, NOME varchar(20))", "insert into ABCC values (1, 'do cliente')",
                      "insert into ABCC values (2, 'do cliente')", "create table ABCJ (ID integer, NOME varchar(20))",
                      "insert into ABCJ values (1, 'do cliente')", "insert into ABCJ values (2, 'do cliente')"},
                     "ABCC"},
        TCasoColisao{"ClienteTemViewJ", {"create view ABCJ (ID) as select ID from PEDIDO"}, "ABCJ"},
        TCasoColisao{"ClienteTemSequenceG", {"create sequence ABCG", "set generator ABCG to 500"}, "ABCG"},
        TCasoColisao{"ClienteTemTabelaMeGatilhoParecido",
                     {"create table ABCM (ID integer, NOME varchar(20))", "insert into ABCM values (1, 'do cliente')",
                      "insert into ABCM values (2, 'do cliente')",
                      "create trigger ABCT_AUDITORIA for PEDIDO after insert as begin end"},
                     nullptr}),
    [](const auto& p) { return std::string(p.param.Nome); });

TEST_F(Instalacao, PrefixOfOtherLengthsIsRefusedBeforeConnecting) {
  // One prefix too short, one too long, and one of the right length with a character that is not
  // allowed.
  for (const char* prefixo : {"AB", "ABCD", "A;C"}) {
    try {
      CriarEstrutura("host.que.nao.existe", 1, "/x.fdb", "u", "s", prefixo, nullptr, nullptr);
      FAIL() << prefixo;
    } catch (const EBanco& e) {
      // The exact text proves the order: had a connection been tried first, the unknown host would
      // have produced another error.
      EXPECT_EQ(std::string(e.what()), std::string("prefixo invalido: ") + prefixo);
    }
  }
}

TEST_F(Instalacao, MissingRightsStopItBeforeAnyTableIsTouched) {
  con_->Executar("create user VT_SEM_DIREITO password 'x'");
  auto d = banco_.Dados();
  try {
    CriarEstrutura(d.Host, d.Porta, d.Banco, "VT_SEM_DIREITO", "x", "ABC", nullptr, nullptr);
    FAIL() << "installed without the right to create objects";
  } catch (const EBanco& e) {
    EXPECT_EQ(std::string(e.what()),
              "Estrutura do Veltrane INCOMPLETA nesta base: faltam ABCG (sequence) ABCJ (journal) ABCB (blobs) ABCC "
              "(controle) . A instalacao NAO esta concluida - confira os direitos do usuario do "
              "banco e o espaco em disco, e instale de novo.");
  }
  EXPECT_NE(Log().find("  ESTRUTURA INCOMPLETA: faltam ABCG (sequence) ABCJ (journal) ABCB (blobs) ABCC (controle)\r\n"),
            std::string::npos);
  // A refused CREATE is logged and passed over; the later check of the control objects is what
  // raises the error.
  EXPECT_NE(Log().find("  (ignorado): CREATE SEQUENCE ABCG... ["), std::string::npos);
  // Had the tables been reached, the other three would have gained the column and the count would
  // be 4.
  EXPECT_EQ(Contar("select count(*) from rdb$relation_fields where rdb$field_name = 'UUID'"), 1) << "only CLIENTE's own";
  // Firebird keeps users in its security database by default, so this one would outlive the test
  // database.
  con_->Executar("drop user VT_SEM_DIREITO");
}

TEST_F(Instalacao, LegacyRemovalWithAndWithoutTheOldObjects) {
  auto d = banco_.Dados();
  // First run: of the old objects only SINC exists, hence 1 of 6 tables. A missing generator is
  // logged as a failure and the removal still carries on.
  LimparAntigo(d.Host, d.Porta, d.Banco, d.Usuario, d.Senha, false);
  std::string log = Log();
  EXPECT_NE(log.find("  triggers TR*AIUD removidas: 0 de 0\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  tabela removida: SINC\r\n"), std::string::npos);
  EXPECT_NE(log.find("  tabelas de sync removidas: 1 de 6\r\n"), std::string::npos);
  EXPECT_NE(log.find("  generators removidos: 0 de 5\r\n"), std::string::npos);
  EXPECT_NE(log.find("[ERRO]   falhou DROP GENERATOR GEN_PROCESSOS_ID: "), std::string::npos);
  EXPECT_NE(log.find("  colunas UUID PRESERVADAS (nao invasivo; desenho novo usa mapa proprio)\r\n"), std::string::npos);

  // SINC is created again because the first run dropped it. With PROCESSOS that makes 2 of 6
  // tables, plus 1 of 5 generators and 1 of 1 triggers.
  for (const char* sql : {"create table SINC (A integer)", "create table PROCESSOS (A integer)",
                          "create generator GEN_SINC_ID",
                          "create trigger TR_PEDIDO_AIUD for PEDIDO after insert as begin end"}) {
    con_->Executar(sql);
  }
  Soltar();
  // A new log folder keeps the first run's lines from satisfying the checks on the second.
  IniciarLog(pasta_ / "logs2");
  LimparAntigo(d.Host, d.Porta, d.Banco, d.Usuario, d.Senha, true);
  log = Log();
  EXPECT_NE(log.find("  triggers TR*AIUD removidas: 1 de 1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  tabelas de sync removidas: 2 de 6\r\n"), std::string::npos);
  EXPECT_NE(log.find("  generators removidos: 1 de 5\r\n"), std::string::npos);
  EXPECT_NE(log.find("[ERRO] remocao de colunas UUID solicitada - NAO implementada neste passo (seguranca)"),
            std::string::npos);
  EXPECT_NE(log.find("  reestruturacao concluida.\r\n"), std::string::npos);
  // Even when removal of the UUID columns is requested, CLIENTE's column is still there.
  EXPECT_EQ(Contar("select count(*) from rdb$relation_fields where rdb$relation_name = 'CLIENTE' and "
                   "rdb$field_name = 'UUID'"),
            1);
}

}  // namespace
}  // namespace veltrane
