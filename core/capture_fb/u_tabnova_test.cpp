// New tables, the history backfill and the trigger repair on real databases.
#include "capture_fb/u_tabnova.h"

#include <gtest/gtest.h>

#include <chrono>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_bancos_teste.h"
#include "capture_fb/u_captura_fb3.h"
#include "capture_fb/u_reestrutura.h"
#include "db/u_db.h"
#include "foundation/u_log.h"
#include "foundation/u_relogio.h"
#include "upstream/u_controle.h"

namespace veltrane {
namespace {

class ManutencaoFirebird : public ::testing::Test {
 protected:
  void SetUp() override {
    IniciarLog(pasta_ / "logs");
    EsquecerHistoricosConcluidos();
  }
  void TearDown() override { DefinirRelogio(nullptr); }

  // A table with `linhas` rows and no UUID column yet.
  void CriarTabela(const std::string& nome, int64_t linhas) {
    con_->Executar("create table " + nome + " (ID integer not null primary key, NOME varchar(20))");
    if (linhas > 0) {
      con_->Executar("execute block as declare i integer = 0; begin while (i < " + std::to_string(linhas) +
                     ") do begin insert into " + nome + " (ID, NOME) values (:i, 'x'); i = i + 1; end end");
    }
  }
  void Instalar() {
    auto d = banco_.Dados();
    CriarEstrutura(d.Host, d.Porta, d.Banco, d.Usuario, d.Senha, "ABC", nullptr, nullptr);
  }
  int64_t SemUuid(const std::string& tabela) { return con_->ValorUnico(SqlContarSemUuid(tabela)).ComoInteiro(); }
  std::string Log() const { return teste::LerTudo(ArquivoDoDia()); }
  size_t Ocorrencias(const std::string& trecho) const {
    size_t n = 0;
    std::string log = Log();
    for (size_t i = log.find(trecho); i != std::string::npos; i = log.find(trecho, i + 1)) ++n;
    return n;
  }

  teste::TPastaTemporaria pasta_;
  teste::TBancoTeste banco_{TDriver::Firebird};
  std::unique_ptr<TConexao> con_ = banco_.Conectar();
};

TEST_F(ManutencaoFirebird, HistoryOf45000RowsFillsInThreePassesThenReleasesTheLoad) {
  CriarTabela("PEDIDO", 45000);
  Instalar();
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 20000), 20000);
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 20000), 20000);
  EXPECT_EQ(Ocorrencias("historico de \"PEDIDO\": 20000 linha(s) nesta passada; ainda falta (continua no proximo ciclo)."), 2u);
  EXPECT_EQ(LerControle(*con_, "ABC", "hist:PEDIDO", ""), "1");
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 20000), 5000);
  EXPECT_NE(Log().find("historico de \"PEDIDO\": 5000 linha(s) preenchidas - conferido: completo."), std::string::npos);
  EXPECT_EQ(SemUuid("PEDIDO"), 0);
  EXPECT_EQ(LerControle(*con_, "ABC", "hist:PEDIDO", "x"), "");
  EXPECT_EQ(con_->ValorUnico("select count(*) from rdb$indices where trim(rdb$index_name) = 'ABCUQ_0001'"), TValor(1));
  EXPECT_EQ(con_->ValorUnico("select count(*) from ABCJ"), TValor(0)) << "the backfill is not journalled";
  EXPECT_NE(Log().find("historico por preencher em \"PEDIDO\" \xE2\x80\x94 em lotes de 2000 (teto de 20000 por passada)."),
            std::string::npos);
}

TEST_F(ManutencaoFirebird, APassStartsNoTableOnceItFilled100000Rows) {
  for (const char* t : {"T1", "T2", "T3", "T4", "T5", "T6"}) CriarTabela(t, 20000);
  Instalar();
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 20000), 100000);
  EXPECT_NE(Log().find("preenchimento de historico: atingido o teto de 100000 linha(s) nesta passada; continua no "
                       "proximo ciclo."),
            std::string::npos);
  int completas = 0;
  for (const char* t : {"T1", "T2", "T3", "T4", "T5", "T6"}) completas += SemUuid(t) == 0;
  EXPECT_EQ(completas, 5);
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 20000), 20000) << "the last one in the next pass";
}

TEST_F(ManutencaoFirebird, RowsLockedByTheErpAreRetriedThenLeftForTheNextPass) {
  CriarTabela("PEDIDO", 10);
  Instalar();
  auto erp = banco_.Conectar();
  TTransacao tx(*erp);
  erp->Executar("update PEDIDO set NOME = 'em uso' where ID = 3");
  auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 20000), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(1800)) << "300 + 600 + 900 ms";
  const std::string log = Log();
  auto linha = log.find("historico: \"PEDIDO\" ocupado (");
  ASSERT_NE(linha, std::string::npos) << log;
  std::string resto = log.substr(linha, log.find("\r\n", linha) - linha);
  EXPECT_NE(resto.find("); parei nesta passada apos 0 linha(s). Continua no proximo ciclo."), std::string::npos) << resto;
  EXPECT_EQ(resto.find('\n'), std::string::npos) << "only the first line of the server's message";
  EXPECT_EQ(LerControle(*con_, "ABC", "hist:PEDIDO", ""), "1");
  tx.Desfazer();
  PreencherHistorico(*con_, "ABC", 20000);
  EXPECT_EQ(SemUuid("PEDIDO"), 0);
}

TEST_F(ManutencaoFirebird, CompleteTablesAreNotExaminedAgainForSixHours) {
  TMomento agora = std::chrono::system_clock::now();
  DefinirRelogio([&] { return agora; });
  CriarTabela("PEDIDO", 5);
  Instalar();
  PreencherHistorico(*con_, "ABC", 20000);
  // A row that loses its UUID behind the agent's back.
  auto sem_uuid = [&](int id) {
    con_->Executar("alter trigger ABCU_0001 inactive");
    MarcarAplicando(*con_, "ABC", true);
    con_->Executar("insert into PEDIDO (ID, NOME) values (" + std::to_string(id) + ", 'sem uuid')");
    MarcarAplicando(*con_, "ABC", false);
    con_->Executar("alter trigger ABCU_0001 active");
  };
  sem_uuid(100);
  agora += std::chrono::hours(5);
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 20000), 0);
  agora += std::chrono::hours(2);
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 20000), 1);
  // A restart forgets the memory at once.
  sem_uuid(101);
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 20000), 0);
  EsquecerHistoricosConcluidos();
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 20000), 1);
}

// Rows that break one of the ERP's own CHECKs (added after them, or looking
// at another table that changed since) cannot be updated, so they cannot
// take a UUID: they must not hold back the rest of the table for ever.
TEST_F(ManutencaoFirebird, RowsTheDatabaseRefusesAreNamedAndTheRestOfTheTableIsReleased) {
  con_->Executar("create table CATEGORIA (ID integer not null primary key)");
  con_->Executar("insert into CATEGORIA values (1)");
  con_->Executar("insert into CATEGORIA values (2)");
  con_->Executar("create table PRODUTO (ID integer not null primary key, CAT integer, check (exists (select 1 from "
                 "CATEGORIA c where c.ID = CAT)))");
  con_->Executar("execute block as declare i integer = 0; begin while (i < 4500) do begin insert into PRODUTO (ID, "
                 "CAT) values (:i, iif(:i in (7, 4100), 2, 1)); i = i + 1; end end");
  con_->Executar("delete from CATEGORIA where ID = 2");
  Instalar();
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 20000), 4498 + 1) << "all of PRODUTO but two, and CATEGORIA";
  EXPECT_EQ(SemUuid("PRODUTO"), 2);
  const std::string log = Log();
  auto linha = log.find("[ERRO] historico de \"PRODUTO\": 2 linha(s) o banco recusou receber UUID (");
  ASSERT_NE(linha, std::string::npos) << log;
  const std::string texto = log.substr(linha, log.find("\r\n", linha) - linha);
  EXPECT_NE(texto.find("CHECK"), std::string::npos) << "the server's reason: " << texto;
  EXPECT_NE(texto.find("Exemplos (chave primaria): ID=7; ID=4100."), std::string::npos) << texto;
  EXPECT_EQ(LerControle(*con_, "ABC", "hist:PRODUTO", "?"), "") << "the load of the other rows is released";
  EXPECT_EQ(LerControle(*con_, "ABC", "hist:CATEGORIA", "?"), "");
  EXPECT_EQ(con_->ValorUnico("select count(*) from ABCJ"), TValor(0)) << "the backfill is not journalled";
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 20000), 0) << "and not tried again within six hours";
}

// A long table filled over passes: a row near its end breaks a CHECK, and a
// row near its start loses its UUID between passes. The row-by-row walk that
// follows the refused batch starts from the first key, so the good row is
// filled, and only the row the database really refused is named.
TEST_F(ManutencaoFirebird, TheRowByRowWalkStartsFromTheFirstKeyAndNamesOnlyRefusedRows) {
  CriarTabela("PEDIDO", 10000);
  con_->Executar("update PEDIDO set NOME = 'ruim' where ID = 9900");
  con_->Executar("alter table PEDIDO add constraint PEDIDO_NOME check (NOME <> 'ruim')");
  Instalar();
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 4000), 4000);
  con_->Executar("alter trigger ABCU_0001 inactive");
  MarcarAplicando(*con_, "ABC", true);
  con_->Executar("update PEDIDO set UUID = null where ID = 10");
  MarcarAplicando(*con_, "ABC", false);
  con_->Executar("alter trigger ABCU_0001 active");
  ASSERT_EQ(SemUuid("PEDIDO"), 6001);

  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 20000), 5999 + 1);
  EXPECT_EQ(SemUuid("PEDIDO"), 1);
  EXPECT_EQ(con_->ValorUnico("select char_length(UUID) from PEDIDO where ID = 10"), TValor(36))
      << "the good row behind the walk's position is filled";
  const std::string log = Log();
  auto linha = log.find("[ERRO] historico de \"PEDIDO\": 1 linha(s) o banco recusou receber UUID (");
  ASSERT_NE(linha, std::string::npos) << log;
  const std::string texto = log.substr(linha, log.find("\r\n", linha) - linha);
  EXPECT_NE(texto.find("Exemplos (chave primaria): ID=9900. As demais"), std::string::npos) << texto;
  EXPECT_EQ(LerControle(*con_, "ABC", "hist:PEDIDO", "?"), "");
}

// Rows that lost their UUID after the table's load was released are found by
// the re-examination; the load will not send them again, so the backfill's
// update of them is journalled like any other.
TEST_F(ManutencaoFirebird, RowsFilledAfterTheLoadWasReleasedAreJournalled) {
  CriarTabela("PEDIDO", 5);
  Instalar();
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 20000), 5);
  EXPECT_EQ(con_->ValorUnico("select count(*) from ABCJ"), TValor(0));
  con_->Executar("alter trigger ABCU_0001 inactive");
  MarcarAplicando(*con_, "ABC", true);
  con_->Executar("insert into PEDIDO (ID, NOME) values (100, 'sem uuid')");
  MarcarAplicando(*con_, "ABC", false);
  con_->Executar("alter trigger ABCU_0001 active");
  EsquecerHistoricosConcluidos();
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 20000), 1);
  EXPECT_EQ(con_->ValorUnico("select count(*) from ABCJ j join PEDIDO p on p.UUID = j.SID where p.ID = 100 and j.OP = "
                             "'U' and j.TB = 1"),
            TValor(1));
}

// Tables whose primary key is all integers are walked in key order, each
// batch after the last (across the groups of a composite key too); the
// others are filled as before. Either way a row
// that loses its UUID behind the walk while the table is still being filled
// is found before the table is called complete.
TEST_F(ManutencaoFirebird, HistoryIsCompleteOnlyWhenNoRowIsLeftWhateverTheKey) {
  struct TCaso {
    const char* Tabela;
    const char* Colunas;
    const char* Extra = nullptr;
  };
  const TCaso casos[] = {
      {"CHAVE_INTEGER", "ID integer not null primary key, NOME varchar(20)"},
      {"CHAVE_BIGINT", "ID bigint not null primary key, NOME varchar(20)"},
      {"CHAVE_DESC", "ID integer not null, NOME varchar(20), constraint PK_DESC primary key (ID) using desc index "
                     "PK_DESC"},
      {"CHAVE_TEXTO", "ID varchar(12) not null primary key, NOME varchar(20)"},
      {"CHAVE_DUPLA", "ID integer not null, NOME varchar(20) not null, primary key (ID, NOME)"},
      {"SEM_CHAVE", "ID integer, NOME varchar(20)"},
      // One company in every row, as most ERPs' (EMPRESA, CODIGO) tables hold.
      {"CHAVE_EMPRESA", "EMPRESA integer default 1 not null, ID integer not null, NOME varchar(20), primary key "
                        "(EMPRESA, ID)"},
      // Three groups, so the batches cross from one group to the next.
      {"CHAVE_GRUPOS", "GRUPO smallint default 0 not null, ID bigint not null, NOME varchar(20), primary key (GRUPO, "
                       "ID)",
       "create trigger CHAVE_GRUPOS_BI for CHAVE_GRUPOS before insert as begin new.GRUPO = mod(new.ID, 3); end"},
      // Text keys whose order is not the rows' order, in character sets where
      // a key's bytes are not its UTF-8 text: accented WIN1252 under a
      // collation that ignores case and accents, and bytes of NONE.
      {"CHAVE_ACENTO", "ID varchar(12) character set WIN1252 not null primary key collate WIN_PTBR, NOME varchar(20)",
       "create trigger CHAVE_ACENTO_BI for CHAVE_ACENTO before insert as begin new.ID = 'A\xC3\x87\xC3\x83O-' || "
       "new.ID; end"},
      {"CHAVE_NONE", "ID char(10) character set NONE not null primary key, NOME varchar(20)",
       "create trigger CHAVE_NONE_BI for CHAVE_NONE before insert as begin new.ID = ascii_char(233) || new.ID; end"},
      // A key made of a code and a date, neither of them an integer.
      {"CHAVE_DATA", "ID integer not null, CODIGO varchar(8) not null, DIA date not null, NOME varchar(20), primary "
                     "key (CODIGO, DIA)",
       "create trigger CHAVE_DATA_BI for CHAVE_DATA before insert as begin new.CODIGO = 'C' || mod(new.ID, 7); "
       "new.DIA = dateadd(new.ID day to date '2001-01-01'); end"},
      {"CHAVE_DECIMAL", "ID numeric(12,2) not null primary key, NOME varchar(20)",
       "create trigger CHAVE_DECIMAL_BI for CHAVE_DECIMAL before insert as begin new.ID = new.ID / 4; end"},
  };
  const int n = static_cast<int>(std::size(casos));
  for (const auto& caso : casos) {
    con_->Executar(std::string("create table ") + caso.Tabela + " (" + caso.Colunas + ")");
    if (caso.Extra) con_->Executar(caso.Extra);
    con_->Executar(std::string("execute block as declare i integer = 0; begin while (i < 4500) do begin insert into ") +
                   caso.Tabela + " (ID, NOME) values (:i + 10, 'x'); i = i + 1; end end");
  }
  Instalar();
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 2000), n * 2000);
  // Behind every walk: the smallest key, with the agent's own triggers off.
  const auto gatilho = [](int i) { return std::string(i < 10 ? "ABCU_000" : "ABCU_00") + std::to_string(i); };
  for (int i = 1; i <= n; ++i) con_->Executar("alter trigger " + gatilho(i) + " inactive");
  MarcarAplicando(*con_, "ABC", true);
  for (const auto& caso : casos) {
    con_->Executar(std::string("insert into ") + caso.Tabela + " (ID, NOME) values (1, 'antes')");
  }
  MarcarAplicando(*con_, "ABC", false);
  for (int i = 1; i <= n; ++i) con_->Executar("alter trigger " + gatilho(i) + " active");

  int64_t total = n * 2000;
  for (int passada = 0; passada < 5; ++passada) total += PreencherHistorico(*con_, "ABC", 2000);
  EXPECT_EQ(total, n * 4501);
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.Tabela);
    EXPECT_EQ(SemUuid(caso.Tabela), 0);
    EXPECT_EQ(LerControle(*con_, "ABC", std::string("hist:") + caso.Tabela, "?"), "");
  }
  EXPECT_EQ(Ocorrencias("linha(s) preenchidas - conferido: completo."), static_cast<size_t>(n))
      << "each table once, at its end";
  EXPECT_EQ(con_->ValorUnico("select count(*) from ABCJ"), TValor(0)) << "the backfill is not journalled";
}

// A pass goes on from where the last one stopped, whatever the key: it reads
// the rows ahead of the walk, not the table's filled rows again. Rows read
// as the server counts them, on the backfill's own connection.
TEST_F(ManutencaoFirebird, EachPassReadsOnlyTheRowsAheadOfTheWalk) {
  con_->Executar("create table PEDIDO (CODIGO varchar(12) not null primary key, NOME varchar(20))");
  con_->Executar("execute block as declare i integer = 0; begin while (i < 20000) do begin insert into PEDIDO values "
                 "('CLI-' || :i, 'x'); i = i + 1; end end");
  Instalar();
  const auto lidas = [&] {
    return con_
        ->ValorUnico("select r.MON$RECORD_SEQ_READS + r.MON$RECORD_IDX_READS from MON$ATTACHMENTS a join "
                     "MON$RECORD_STATS r on r.MON$STAT_ID = a.MON$STAT_ID where a.MON$ATTACHMENT_ID = "
                     "CURRENT_CONNECTION")
        .ComoInteiro();
  };
  for (int passada = 1; passada <= 5; ++passada) {
    const int64_t antes = lidas();
    EXPECT_EQ(PreencherHistorico(*con_, "ABC", 2000), 2000);
    // The first pass also reads the whole table once, to find it has
    // history; a later one, about twice the 2000 rows it fills (each found,
    // then updated) and the catalogue.
    if (passada > 1) {
      EXPECT_LT(lidas() - antes, 6000) << "pass " << passada;
    }
  }
  EXPECT_EQ(SemUuid("PEDIDO"), 10000);
}

// The walk stands at the last row a batch looked at. When the ERP deletes
// that row between passes, the walk starts again from the first key, and
// every row still gets its UUID.
TEST_F(ManutencaoFirebird, AWalkWhoseRowWasDeletedStartsAgainAndCompletes) {
  con_->Executar("create table PEDIDO (CODIGO varchar(12) not null primary key, NOME varchar(20))");
  con_->Executar("execute block as declare i integer = 0; begin while (i < 4500) do begin insert into PEDIDO values "
                 "(lpad(:i, 5, '0'), 'x'); i = i + 1; end end");
  Instalar();
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 2000), 2000);
  // The 2000th row in key order, the last the pass looked at; and one
  // before the walk that loses its UUID, found only by a walk from the start.
  con_->Executar("delete from PEDIDO where CODIGO = '01999'");
  MarcarAplicando(*con_, "ABC", true);
  con_->Executar("alter trigger ABCU_0001 inactive");
  con_->Executar("update PEDIDO set UUID = null where CODIGO = '00007'");
  con_->Executar("alter trigger ABCU_0001 active");
  MarcarAplicando(*con_, "ABC", false);
  int64_t total = 0;
  for (int passada = 0; passada < 3; ++passada) total += PreencherHistorico(*con_, "ABC", 2000);
  EXPECT_EQ(total, 2501);
  EXPECT_EQ(SemUuid("PEDIDO"), 0);
  EXPECT_EQ(LerControle(*con_, "ABC", "hist:PEDIDO", "?"), "");
  EXPECT_EQ(Ocorrencias("historico de \"PEDIDO\": "), 3u);
}

TEST_F(ManutencaoFirebird, TableWhoseCheckFailsKeepsItsHistoryPending) {
  CriarTabela("PEDIDO", 3);
  Instalar();
  // A map entry whose table lost its UUID column: the check query fails.
  con_->Executar("drop trigger ABCU_0001");
  con_->Executar("drop trigger ABCT_0001");
  con_->Executar("alter table PEDIDO drop UUID");
  for (int passada = 0; passada < 2; ++passada) PreencherHistorico(*con_, "ABC", 20000);
  EXPECT_EQ(Ocorrencias("[ERRO] historico: NAO consegui verificar linhas sem UUID em \"PEDIDO\": "), 2u);
  EXPECT_EQ(LerControle(*con_, "ABC", "hist:PEDIDO", ""), "1");
}

TEST_F(ManutencaoFirebird, TableThatLostItsJournalTriggerIsRepaired) {
  CriarTabela("PEDIDO", 3);
  CriarTabela("CLIENTE", 0);
  Instalar();
  con_->Executar("drop trigger ABCT_0002");
  std::vector<std::string> reparadas;
  EXPECT_EQ(RepararInfra(*con_, "ABC", &reparadas), 1);
  EXPECT_EQ(reparadas, std::vector<std::string>{"PEDIDO"});
  EXPECT_NE(Log().find("[ERRO] infra REPARADA: \"PEDIDO\" (id 2) - gatilhos de captura estavam faltando e foram "
                       "recriados."),
            std::string::npos)
      << Log();
  EXPECT_EQ(ContarGatilhos(*con_, "ABC", "PEDIDO"), 2);
  EXPECT_EQ(RepararInfra(*con_, "ABC", nullptr), 0) << "nothing left to repair";
}

TEST_F(ManutencaoFirebird, TriggerThatCannotBeCreatedIsReportedOnEveryPassWithTheReason) {
  CriarTabela("PEDIDO", 0);
  Instalar();
  con_->Executar("drop trigger ABCT_0001");
  con_->Executar("create user VT_LEITOR password 'x'");
  con_->Executar("grant select on ABCC to user VT_LEITOR");
  con_->Executar("grant all on PEDIDO to user VT_LEITOR");
  auto d = banco_.Dados();
  d.Usuario = "VT_LEITOR";
  d.Senha = "x";
  auto leitor = AbrirConexao(d);
  for (int passada = 0; passada < 2; ++passada) EXPECT_EQ(RepararInfra(*leitor, "ABC", nullptr), 0);
  EXPECT_EQ(Ocorrencias("[ERRO] infra NAO reparada em \"PEDIDO\" (id 1): os gatilhos continuam faltando. Motivo: "), 2u)
      << Log();
  EXPECT_EQ(Log().find("Motivo: (o banco nao devolveu erro)"), std::string::npos) << "the server's reason is shown";
  leitor.reset();
  con_->Executar("drop user VT_LEITOR");
}

TEST_F(ManutencaoFirebird, NewTablesTakeTheIdsAfterTheHighestInTheMap) {
  CriarTabela("PEDIDO", 0);
  Instalar();
  EXPECT_FALSE(HaTabelaNova(*con_, "ABC"));
  EXPECT_EQ(ProvisionarNovas(*con_, "ABC", nullptr), 0);
  EscreverControle(*con_, "ABC", "T12", "PEDIDO");
  con_->Executar("delete from ABCC where K = 'T1'");
  CriarTabela("NOVA_B", 2500);
  CriarTabela("NOVA_A", 0);
  EXPECT_TRUE(HaTabelaNova(*con_, "ABC"));
  EXPECT_EQ(ProximoIdTabela(*con_, "ABC"), 13);
  std::vector<std::string> novas;
  EXPECT_EQ(ProvisionarNovas(*con_, "ABC", &novas), 2);
  EXPECT_EQ(novas, (std::vector<std::string>{"NOVA_A", "NOVA_B"}));
  EXPECT_EQ(NomeDaTabela(*con_, "ABC", 13), "NOVA_A");
  EXPECT_EQ(NomeDaTabela(*con_, "ABC", 14), "NOVA_B");
  EXPECT_EQ(LerControle(*con_, "ABC", "qtdtabelas", ""), "14");
  EXPECT_EQ(LerControle(*con_, "ABC", "cargadone:NOVA_B", "x"), "");
  EXPECT_EQ(LerControle(*con_, "ABC", "cargapos:NOVA_B", "x"), "");
  EXPECT_EQ(LerControle(*con_, "ABC", "hist:NOVA_B", "nenhum"), "nenhum");
  EXPECT_EQ(SemUuid("NOVA_B"), 0);
  EXPECT_NE(Log().find("  tabela nova provisionada: \"NOVA_B\" (id 14) - UUID + triggers + mapa; carga inicial dela "
                       "pendente.\r\n"),
            std::string::npos);
  EXPECT_FALSE(HaTabelaNova(*con_, "ABC"));
}

TEST_F(ManutencaoFirebird, TableWithAnAccentedNameIsFoundInTheMap) {
  const std::string nome = "A\xC3\x87\xC3\x83O";  // "AÇÃO"
  con_->Executar("create table \"" + nome + "\" (ID integer)");
  con_->Executar("insert into \"" + nome + "\" (ID) values (1)");
  Instalar();
  EXPECT_FALSE(HaTabelaNova(*con_, "ABC")) << "mapped, so not new again on every pass";
  EXPECT_EQ(PreencherHistorico(*con_, "ABC", 20000), 1);
  EXPECT_EQ(LerControle(*con_, "ABC", "hist:" + nome, "?"), "") << "its initial load is released";
  con_->Executar("drop trigger ABCT_0001");
  std::vector<std::string> reparadas;
  EXPECT_EQ(RepararInfra(*con_, "ABC", &reparadas), 1);
  EXPECT_EQ(reparadas, std::vector<std::string>{nome});
}

}  // namespace
}  // namespace veltrane
