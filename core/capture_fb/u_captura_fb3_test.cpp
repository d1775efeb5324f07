// Capture objects and triggers on a real Firebird database.
#include "capture_fb/u_captura_fb3.h"

#include <gtest/gtest.h>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_bancos_teste.h"
#include "db/u_db.h"
#include "foundation/u_log.h"

namespace veltrane {
namespace {

// Runs the provisioning code against a real Firebird database and checks what the triggers leave
// in the journal. Every test starts with a PEDIDO table that has no UUID column and with the
// shared objects of prefix ABC; a test then provisions the table itself or builds a
// half-provisioned state by hand. Writes go through the fixture's connection, or through a second
// one that plays the ERP, and results are read back from ABCJ, from the system tables and from the
// day's log.
class CapturaFirebird : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log goes to the temporary folder, so what Log() returns comes from this test and can be
    // checked for being empty.
    IniciarLog(pasta_ / "logs");
    con_->Executar("create table PEDIDO (ID integer not null primary key, NOME varchar(40))");
    CriarObjetosBase(*con_, "ABC");
  }
  std::string Log() const { return teste::LerTudo(ArquivoDoDia()); }

  // The journal as (TB, SID, OP) rows in order.
  std::vector<std::tuple<int64_t, std::string, std::string>> Journal() {
    // Ordering by ID gives the order in which the triggers drew from the sequence, which the tests
    // rely on when they index rows.
    std::vector<std::tuple<int64_t, std::string, std::string>> linhas;
    auto c = con_->Consultar("select TB, SID, OP from ABCJ order by ID");
    while (c->Proxima()) linhas.emplace_back(c->Valor(size_t{0}).ComoInteiro(), c->Valor(1).ComoTexto(), c->Valor(2).ComoTexto());
    return linhas;
  }
  std::string Uuid(int id) {
    return con_->ValorUnico("select UUID from PEDIDO where ID = :id", {{"id", id}}).ComoTexto();
  }

  teste::TPastaTemporaria pasta_;
  teste::TBancoTeste banco_{TDriver::Firebird};
  // Must be declared after banco_: members are initialised in order and destroyed in reverse, so
  // the connection opens from an existing database and goes away before it.
  std::unique_ptr<TConexao> con_ = banco_.Conectar();
};

TEST_F(CapturaFirebird, ObjectNamesCarryTheIdInFourDigits) {
  EXPECT_EQ(IdDoObjeto(7), "0007");
  EXPECT_EQ(IdDoObjeto(123), "0123");
  EXPECT_EQ(IdDoObjeto(12345), "12345");
  ProvisionarTabela(*con_, "ABC", "PEDIDO", nullptr, 7);
  // The names are spelled out rather than built with IdDoObjeto, so a change in the naming scheme
  // shows up here.
  for (const char* nome : {"ABCU_0007", "ABCT_0007"}) {
    EXPECT_EQ(con_->ValorUnico("select count(*) from rdb$triggers where trim(rdb$trigger_name) = :n", {{"n", nome}}),
              TValor(1))
        << nome;
  }
  EXPECT_EQ(con_->ValorUnico("select count(*) from rdb$indices where trim(rdb$index_name) = 'ABCUQ_0007'"), TValor(1));
}

// The UUID is read while the row exists, because the 'D' entry must carry the same value after the
// row is gone.
TEST_F(CapturaFirebird, InsertUpdateDeleteAreJournalledWithUuidAndTableId) {
  ProvisionarTabela(*con_, "ABC", "PEDIDO", nullptr, 7);
  con_->Executar("insert into PEDIDO (ID, NOME) values (1, 'Ana')");
  std::string uuid = Uuid(1);
  // An ASSERT, because comparing journal rows with an invalid UUID would mean nothing.
  ASSERT_EQ(uuid.size(), 36u);
  con_->Executar("update PEDIDO set NOME = 'Ana Maria' where ID = 1");
  EXPECT_EQ(Uuid(1), uuid) << "an update keeps a valid UUID";
  con_->Executar("delete from PEDIDO where ID = 1");
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0], std::make_tuple(int64_t{7}, uuid, std::string("I")));
  EXPECT_EQ(journal[1], std::make_tuple(int64_t{7}, uuid, std::string("U")));
  EXPECT_EQ(journal[2], std::make_tuple(int64_t{7}, uuid, std::string("D")));
}

// Five rows are expected: 'I' for the insert, then 'D' and 'U' for each of the two UUID changes.
// Every 'D' names the UUID that the preceding step left in the row.
TEST_F(CapturaFirebird, ChangingARowsUuidJournalsTheDeleteOfTheOldOne) {
  ProvisionarTabela(*con_, "ABC", "PEDIDO", nullptr, 7);
  con_->Executar("insert into PEDIDO (ID, NOME) values (1, 'Ana')");
  const std::string antigo = Uuid(1);
  const std::string novo = "5f0c6a9e-1b2d-4c3e-8f4a-0123456789ab";
  con_->Executar("update PEDIDO set UUID = :u where ID = 1", {{"u", novo}});
  // By the time the journal trigger runs NEW.UUID is no longer NULL, so this counts as a change
  // from one valid UUID to another.
  con_->Executar("update PEDIDO set UUID = null where ID = 1");  // the BEFORE trigger gives it another
  const std::string terceiro = Uuid(1);
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 5u);
  EXPECT_EQ(journal[1], std::make_tuple(int64_t{7}, antigo, std::string("D")));
  EXPECT_EQ(journal[2], std::make_tuple(int64_t{7}, novo, std::string("U")));
  EXPECT_EQ(journal[3], std::make_tuple(int64_t{7}, novo, std::string("D")));
  EXPECT_EQ(journal[4], std::make_tuple(int64_t{7}, terceiro, std::string("U")));
}

TEST_F(CapturaFirebird, SuppressionFlagKeepsOnlyTheAgentsOwnWritesOutOfTheJournal) {
  ProvisionarTabela(*con_, "ABC", "PEDIDO", nullptr, 1);
  // The flag lives in the USER_SESSION context, which belongs to one connection. The second
  // connection therefore stays unflagged and its insert is the one row journalled.
  auto erp = banco_.Conectar();
  MarcarAplicando(*con_, "ABC", true);
  con_->Executar("insert into PEDIDO (ID, NOME) values (1, 'do agente')");
  erp->Executar("insert into PEDIDO (ID, NOME) values (2, 'do ERP')");
  EXPECT_EQ(Uuid(1).size(), 36u) << "the UUID is filled all the same";
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(std::get<1>(journal[0]), Uuid(2));
  MarcarAplicando(*con_, "ABC", false);
  // With the flag removed the same connection is journalled again, taking the count from 1 to 2.
  con_->Executar("update PEDIDO set NOME = 'de novo' where ID = 1");
  EXPECT_EQ(Journal().size(), 2u);
}

TEST_F(CapturaFirebird, RowsWithoutAValidUuidGetANewOne) {
  // Adding the column by hand lets invalid values in before provisioning; ProvisionarTabela's own
  // ALTER TABLE then fails and is swallowed.
  con_->Executar("alter table PEDIDO add UUID char(36)");
  con_->Executar("insert into PEDIDO (ID, NOME, UUID) values (1, 'vazio', '')");
  con_->Executar("insert into PEDIDO (ID, NOME, UUID) values (2, 'curto', '12345678901234567890')");
  // Has exactly 36 characters, so neither the backfill nor the trigger may replace it.
  con_->Executar("insert into PEDIDO (ID, NOME, UUID) values (3, 'bom', '5f0c6a9e-1b2d-4c3e-8f4a-0123456789ab')");
  ProvisionarTabela(*con_, "ABC", "PEDIDO", nullptr, 1);
  EXPECT_EQ(Uuid(1).size(), 36u);
  EXPECT_EQ(Uuid(2).size(), 36u);
  EXPECT_EQ(Uuid(3), "5f0c6a9e-1b2d-4c3e-8f4a-0123456789ab");
  // The earlier rows were repaired by the backfill; this one arrives afterwards and exercises the
  // BEFORE trigger.
  con_->Executar("insert into PEDIDO (ID, NOME, UUID) values (4, 'curto', 'abc')");
  EXPECT_EQ(Uuid(4).size(), 36u) << "the trigger replaces it on insert";
}

TEST_F(CapturaFirebird, ProvisioningFillsEveryRowAndIsSafeToRepeat) {
  // 4500 rows need more than one batch: 2000, 2000 and a final 500 that ends the loop.
  con_->Executar("execute block as declare i integer = 0; begin while (i < 4500) do begin "
                 "insert into PEDIDO (ID, NOME) values (:i, 'x'); i = i + 1; end end");
  ProvisionarTabela(*con_, "ABC", "PEDIDO", nullptr, 1);
  EXPECT_EQ(con_->ValorUnico(SqlContarSemUuid("PEDIDO")), TValor(0));
  // Proves that the one UPDATE statement generates a new UUID for each row rather than one per
  // batch.
  EXPECT_EQ(con_->ValorUnico("select count(distinct UUID) from PEDIDO"), TValor(4500));
  EXPECT_TRUE(Journal().empty()) << "the backfill runs before the triggers exist";
  std::string falha;
  // The second run meets an existing column and index, whose errors are swallowed, and recreates
  // the triggers; none of it may reach `falha` or the log.
  ProvisionarTabela(*con_, "ABC", "PEDIDO", &falha, 1);
  EXPECT_EQ(falha, "");
  EXPECT_EQ(Log().find("[ERRO]"), std::string::npos) << Log();
}

TEST_F(CapturaFirebird, BaseObjectsTwiceLeaveOneSetAndNoNoise) {
  // SetUp has already created the objects, so all four statements fail here, and without a log
  // line.
  CriarObjetosBase(*con_, "ABC");
  EXPECT_EQ(con_->ValorUnico("select count(*) from rdb$relations where trim(rdb$relation_name) in ('ABCJ','ABCB','ABCC')"),
            TValor(3));
  EXPECT_EQ(con_->ValorUnico("select count(*) from rdb$generators where trim(rdb$generator_name) = 'ABCG'"), TValor(1));
  EXPECT_EQ(con_->ValorUnico("select count(*) from rdb$indices where trim(rdb$index_name) = 'ABCJ_TBSID'"), TValor(0))
      << "the journal is keyed by its ID alone";
  EXPECT_EQ(Log(), "");
}

// Row 1 is inserted before the column exists and keeps a NULL UUID. Only the journal trigger is
// installed, so its own check on OLD.UUID is what spares the DELETE from the NOT NULL of SID.
TEST_F(CapturaFirebird, DeletingARowThatNeverHadAUuidDoesNotFailTheErp) {
  con_->Executar("insert into PEDIDO (ID, NOME) values (1, 'antigo')");
  con_->Executar("alter table PEDIDO add UUID char(36)");
  con_->Executar(SqlGatilhoJournal("ABC", "PEDIDO", 1));  // installed, history not filled yet
  auto erp = banco_.Conectar();
  EXPECT_EQ(erp->Executar("delete from PEDIDO where ID = 1"), 1);
  EXPECT_TRUE(Journal().empty()) << "never mirrored, so nothing to delete upstream";
}

TEST_F(CapturaFirebird, ControlWritesLogInsteadOfRaising) {
  GravarControle(*con_, "ABC", "cursor", "5");
  EXPECT_EQ(con_->ValorUnico("select V from ABCC where K = 'cursor'").ComoTexto(), "5");
  // K is a VARCHAR(60), so a key of 61 characters is the shortest that the server refuses.
  GravarControle(*con_, "ABC", std::string(61, 'k'), "x");
  EXPECT_NE(Log().find("[ERRO] nao consegui gravar o controle \"" + std::string(61, 'k') + "\": "), std::string::npos);
  // The same write through the raising variant shows that only GravarControle absorbs the error.
  EXPECT_THROW(GravarControleOuFalhar(*con_, "ABC", std::string(61, 'k'), "x"), EBanco);
}

}  // namespace
}  // namespace veltrane
