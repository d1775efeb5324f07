// PostgreSQL capture, catalogue and manifest on a real server.
#include "capture_pg/u_captura_pg.h"

#include <gtest/gtest.h>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_bancos_teste.h"
#include "capture_pg/u_estrutura_pg.h"
#include "db/u_db.h"
#include "foundation/u_log.h"
#include "upstream/u_controle.h"

namespace veltrane {
namespace {

// Runs the PostgreSQL capture against a real database and judges it by what it leaves there. SetUp
// makes two customer tables and one row before any capture exists; a test then installs through
// con_ and reads back the catalogue, the journal (abcj), the control map (abcc) and the log. Where
// the session matters, a second connection plays the ERP, since the flag that silences the journal
// is set per connection. googletest builds a new fixture for each test, so the prefix abc can be
// used again and again.
class CapturaPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    IniciarLog(pasta_ / "logs");
    con_->Executar("create table cliente (id integer primary key, nome varchar(40))");
    // Quoted because PostgreSQL folds unquoted names to lower case: a statement that forgets the
    // quotes looks for pedido or valortotal and fails.
    con_->Executar("create table \"Pedido\" (id integer primary key, \"valorTotal\" numeric(12,2))");
    // This row is older than the installation, so its uuid can only come from the filling of
    // existing rows, not from an insert after it.
    con_->Executar("insert into cliente (id, nome) values (1, 'antes da instalacao')");
  }
  std::string Log() const { return teste::LerTudo(ArquivoDoDia()); }
  int64_t Contar(const std::string& sql) { return con_->ValorUnico(sql).ComoInteiro(); }
  // Entries come in the order of abcj.id, so a test can compare them by position. sid is cast to
  // text to be compared with a plain UUID string.
  std::vector<std::tuple<int64_t, std::string, std::string>> Journal() {
    std::vector<std::tuple<int64_t, std::string, std::string>> linhas;
    auto c = con_->Consultar("select tb, sid::text, op from abcj order by id");
    while (c->Proxima()) linhas.emplace_back(c->Valor(size_t{0}).ComoInteiro(), c->Valor(1).ComoTexto(), c->Valor(2).ComoTexto());
    return linhas;
  }

  teste::TPastaTemporaria pasta_;
  teste::TBancoTeste banco_{TDriver::Postgres};
  // Initialised from banco_, so it must stay declared after it; destruction runs in reverse and
  // closes this connection before banco_ goes.
  std::unique_ptr<TConexao> con_ = banco_.Conectar();
};

TEST_F(CapturaPostgres, InstallingTwiceGivesOneSetOfObjectsAndTheSameMap) {
  std::vector<std::string> passos;
  auto progresso = [&](int i, int n, const std::string& t) { passos.push_back(std::to_string(i) + "/" + std::to_string(n) + " " + t); };
  // Given in upper case here and in lower case below: both runs must arrive at the same abc
  // objects, or the counts further down would double.
  CriarEstruturaPg(*con_, "ABC", progresso);
  EXPECT_EQ(passos, (std::vector<std::string>{"1/2 Pedido", "2/2 cliente"}));
  CriarEstruturaPg(*con_, "abc", nullptr);
  // The log is read after both runs, so an error logged by the second one would show up here too.
  EXPECT_EQ(Log().find("[ERRO]"), std::string::npos) << Log();
  EXPECT_NE(Log().find("  objetos base criados (prefixo abc)\r\n"), std::string::npos);
  EXPECT_NE(Log().find("  estrutura Veltrane (Postgres) criada: 2 tabelas.\r\n"), std::string::npos);
  // Ids follow the order of the progress steps: step 1 is "Pedido" with id 1, step 2 is cliente
  // with id 2.
  EXPECT_EQ(NomeDaTabela(*con_, "abc", 1), "Pedido");
  EXPECT_EQ(NomeDaTabela(*con_, "abc", 2), "cliente");
  EXPECT_EQ(LerControle(*con_, "abc", "qtdtabelas", ""), "2");
  EXPECT_EQ(Contar("select count(*) from pg_trigger where tgname like 'abct_%'"), 2);
  EXPECT_EQ(Contar("select count(*) from pg_indexes where indexname in ('abcuq_0001', 'abcuq_0002')"), 2);
  EXPECT_EQ(Contar("select count(*) from cliente where uuid is null"), 0) << "rows from before get their UUIDs";
  EXPECT_EQ(Contar("select count(*) from pg_proc where proname = 'abcf_journal'"), 1);
}

TEST_F(CapturaPostgres, PrefixOfOtherLengthsIsRefused) {
  // Two wrong lengths, and one of the right length with a quote in it, which would end a string
  // literal in SQL.
  for (const char* prefixo : {"ab", "abcd", "a'c"}) {
    try {
      CriarEstruturaPg(*con_, prefixo, nullptr);
      // Reached only if the call did not throw; FAIL leaves the test at the first prefix that is
      // accepted.
      FAIL() << prefixo;
    } catch (const EBanco& e) {
      EXPECT_EQ(std::string(e.what()), std::string("prefixo invalido: ") + prefixo);
    }
  }
  // The pattern also covers names starting with abcd, so it shows that neither length left a table
  // behind.
  EXPECT_EQ(Contar("select count(*) from information_schema.tables where table_name like 'ab%'"), 0);
  std::vector<std::string> lista;
  try {
    ListarTabelas(*con_, "", lista, false);
    FAIL();
  } catch (const EBanco& e) {
    EXPECT_EQ(std::string(e.what()), "ListarTabelas: prefixo vazio (a infra do Veltrane nao pode ser criada sem prefixo)");
  }
}

TEST_F(CapturaPostgres, ChangesAreJournalledUnlessTheWriterSetTheFlag) {
  CriarObjetosBasePg(*con_, "abc");
  // Calls the single steps instead of the whole installation, so the id can be chosen freely: 7
  // becomes the suffix 0007 of the trigger and the index, and the tb value of the journal.
  ProvisionarTabelaPg(*con_, "abc", "Pedido", 7);
  EXPECT_EQ(Contar("select count(*) from pg_trigger where tgname = 'abct_0007'"), 1);
  EXPECT_EQ(Contar("select count(*) from pg_indexes where indexname = 'abcuq_0007'"), 1);

  // A session of its own, which the flag set further down on con_ must not reach.
  auto erp = banco_.Conectar();
  erp->Executar("insert into \"Pedido\" (id, \"valorTotal\") values (1, 10.5)");
  // The insert gave no uuid, so the value read here was filled in by the database; all three
  // journal entries must carry it, the delete included.
  std::string uuid = erp->ValorUnico("select uuid::text from \"Pedido\" where id = 1").ComoTexto();
  erp->Executar("update \"Pedido\" set \"valorTotal\" = 11 where id = 1");
  erp->Executar("delete from \"Pedido\" where id = 1");
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0], std::make_tuple(int64_t{7}, uuid, std::string("I")));
  EXPECT_EQ(journal[1], std::make_tuple(int64_t{7}, uuid, std::string("U")));
  EXPECT_EQ(journal[2], std::make_tuple(int64_t{7}, uuid, std::string("D")));

  MarcarAplicando(*con_, "ABC", true);
  con_->Executar("insert into \"Pedido\" (id) values (2)");
  erp->Executar("insert into \"Pedido\" (id) values (3)");
  // Three entries from before plus the insert of id 3 make 4; the insert of id 2 ran on the
  // flagged connection and adds none.
  EXPECT_EQ(Journal().size(), 4u) << "only the ERP's insert";
  // The flag silences the journal only: row 2 still got its uuid.
  EXPECT_EQ(Contar("select count(*) from \"Pedido\" where uuid is null"), 0);
}

TEST_F(CapturaPostgres, TablesCreatedLaterAreProvisionedWithTheNextIds) {
  CriarEstruturaPg(*con_, "abc", nullptr);
  // Taken after the installation, to show below that a run without new tables adds no key to the
  // control map.
  const int64_t chaves = Contar("select count(*) from abcc");
  EXPECT_FALSE(HaTabelasNovasPg(*con_, "ABC"));
  EXPECT_EQ(ProvisionarTabelasNovasPg(*con_, "abc", nullptr), 0);
  EXPECT_EQ(Contar("select count(*) from abcc"), chaves) << "nothing written";

  con_->Executar("create table \"Nova\" (id integer)");
  // Inserted before the table is provisioned, so these two rows test the filling of uuid. The
  // table has no primary key and must be taken all the same.
  con_->Executar("insert into \"Nova\" values (1), (2)");
  EXPECT_TRUE(HaTabelasNovasPg(*con_, "ABC"));
  EXPECT_EQ(ProximoIdTabelaPg(*con_, "abc"), 3);
  std::vector<std::string> novas;
  EXPECT_EQ(ProvisionarTabelasNovasPg(*con_, "ABC", &novas), 1);
  EXPECT_EQ(novas, std::vector<std::string>{"Nova"});
  EXPECT_EQ(NomeDaTabela(*con_, "abc", 3), "Nova");
  // The fallback "x" tells a key stored with an empty value from a key that is not there.
  EXPECT_EQ(LerControle(*con_, "abc", "cargadone:Nova", "x"), "");
  EXPECT_EQ(LerControle(*con_, "abc", "cargapos:Nova", "x"), "");
  EXPECT_EQ(LerControle(*con_, "abc", "qtdtabelas", ""), "3");
  EXPECT_EQ(Contar("select count(*) from \"Nova\" where uuid is null"), 0);
  EXPECT_NE(Log().find("  tabela nova provisionada (pg): \"Nova\" (id 3)\r\n"), std::string::npos);
  con_->Executar("insert into \"Nova\" values (3)");
  // Only the row with id 3 counts: filling the uuid of the two older rows must not journal them as
  // inserts.
  EXPECT_EQ(Contar("select count(*) from abcj where tb = 3 and op = 'I'"), 1);
}

TEST_F(CapturaPostgres, DescriptorsAndSignatures) {
  // One column for each branch of TamanhoEscalaPg: a gives size 12 and scale 2, b has no precision
  // and gives scale 0 alone, c gives size 40, and the others give neither. Column e is the bytea
  // that turns temblob on.
  con_->Executar("create table tipos (id integer not null primary key, a numeric(12,2), b numeric, c varchar(40), "
                 "d text, e bytea, f uuid, g timestamp)");
  TJson d = DescritorTabelaPg(*con_, "tipos");
  // Compared as written text, so the order of the members counts too; it is the order in which
  // EstruturaPg sets them.
  EXPECT_EQ(EscreverJson(d["campos"]),
            "[{\"nome\":\"id\",\"tipo\":\"INTEGER\",\"notnull\":true},"
            "{\"nome\":\"a\",\"tipo\":\"NUMERIC\",\"notnull\":false,\"tamanho\":12,\"escala\":2},"
            "{\"nome\":\"b\",\"tipo\":\"NUMERIC\",\"notnull\":false,\"escala\":0},"
            "{\"nome\":\"c\",\"tipo\":\"CHARACTER VARYING\",\"notnull\":false,\"tamanho\":40},"
            "{\"nome\":\"d\",\"tipo\":\"TEXT\",\"notnull\":false},"
            "{\"nome\":\"e\",\"tipo\":\"BYTEA\",\"notnull\":false},"
            "{\"nome\":\"f\",\"tipo\":\"UUID\",\"notnull\":false},"
            "{\"nome\":\"g\",\"tipo\":\"TIMESTAMP WITHOUT TIME ZONE\",\"notnull\":false}]");
  EXPECT_EQ(d["temblob"], true);
  EXPECT_EQ(d["fks"], TJson::array());
  EXPECT_EQ(d["qtdlinhas"], 0);
  EXPECT_FALSE(DescritorTabelaPg(*con_, "cliente")["temblob"].get<bool>());

  std::string texto;
  AssinaturaTabelaPg(*con_, "cliente", &texto);
  // Each column gives its name, its type, three fields of which the first is the size, and the
  // not-null flag: NOME has 40 and 0, ID has no size and 1. The key columns close the text.
  EXPECT_EQ(texto, "CLIENTE|ID|INTEGER||||1|NOME|CHARACTER VARYING|40|||0|PK:ID");
  CriarEstruturaPg(*con_, "abc", nullptr);  // adds uuid, which the signature leaves out
  std::string com_uuid;
  // Taken after the installation, so the two changes below are measured against a table that
  // already has its uuid column.
  std::string antes = AssinaturaTabelaPg(*con_, "cliente", &com_uuid);
  EXPECT_EQ(com_uuid, texto);
  con_->Executar("create index cliente_nome on cliente (nome)");
  EXPECT_EQ(AssinaturaTabelaPg(*con_, "cliente"), antes) << "an index is not structure";
  con_->Executar("alter table cliente add column obs text");
  EXPECT_NE(AssinaturaTabelaPg(*con_, "cliente"), antes);
}

TEST_F(CapturaPostgres, ManifestLeavesThePrefixOutAndFindsAnExistingInstallation) {
  EXPECT_EQ(DetectarPrefixoPg(*con_), "");
  CriarEstruturaPg(*con_, "abc", nullptr);
  EXPECT_EQ(DetectarPrefixoPg(*con_), "abc");
  // Called without a prefix although abc is installed: abcj and abcc must be kept out without
  // being named.
  TJson manifesto = ManifestoPg(*con_, "");
  EXPECT_EQ(manifesto["sgbd"], "postgres");
  // Only the major version is compared, so the test needs a server of version 15 but accepts any
  // minor release.
  EXPECT_EQ(manifesto["versaoservidorbd"].get<std::string>().substr(0, 2), "15");
  std::vector<std::string> nomes;
  for (const auto& t : manifesto["tabelas"]) nomes.push_back(t["nome"]);
  EXPECT_EQ(nomes, (std::vector<std::string>{"Pedido", "cliente"}));
  EXPECT_EQ(manifesto["tabelas"][0]["campos"][1]["nome"], "valorTotal");
}

TEST_F(CapturaPostgres, APrefixThatCollidesWithCustomerObjectsStopsTheInstallationBeforeAnything) {
  // Both tables bear names the prefix needs but have other columns. Their rows let the counts
  // below show that a refused installation left them alone.
  con_->Executar("create table abcj (x integer)");
  con_->Executar("create table abcc (k varchar(60) primary key, v text, obs text)");
  con_->Executar("insert into abcj values (1), (2)");
  con_->Executar("insert into abcc values ('a', 'b', 'c')");
  // Gives the error text, or an empty string when the installation went through. Both returns must
  // be std::string for the lambda's type to be deduced.
  auto instalar = [&] {
    try {
      CriarEstruturaPg(*con_, "abc", nullptr);
      return std::string();
    } catch (const EBanco& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(instalar(), "o prefixo abc colide com um objeto do cliente: o objeto abcj ja existe e nao e do Veltrane; "
                        "a instalacao parou sem tocar em nada");
  EXPECT_NE(Log().find("[ERRO] o prefixo abc colide com um objeto do cliente: o objeto abcj"), std::string::npos);
  EXPECT_EQ(Contar("select count(*) from abcj"), 2);
  EXPECT_EQ(Contar("select count(*) from abcc"), 1);
  // With this one gone the next attempt gets as far as abcc, which the first case expects.
  con_->Executar("drop table abcj");

  // Each name the prefix takes, held by something that is not ours.
  const std::pair<const char*, const char*> casos[] = {
      {"", "o objeto abcc"},  // the control map above has one column too many
      {"drop table abcc; create sequence abcg", "o objeto abcg"},
      {"drop sequence abcg; create view abcj as select 1 as id", "o objeto abcj"},
      {"drop view abcj; create table abcj_pkey (id integer)", "o objeto abcj_pkey"},
      {"drop table abcj_pkey; create function abcf_journal() returns integer as 'select 1' language sql",
       "a funcao abcf_journal"},
  };
  // The cases build on each other: each preparation removes the obstacle of the case before and
  // puts up the next, so one object at a time stands in the way and the order must be kept.
  for (const auto& [preparo, objeto] : casos) {
    if (*preparo) con_->Executar(preparo);
    EXPECT_NE(instalar().find(": " + std::string(objeto) + " ja existe"), std::string::npos) << objeto;
  }
  // Six attempts have failed by now; a single column added by any of them would be counted here.
  EXPECT_EQ(Contar("select count(*) from information_schema.columns where column_name = 'uuid'"), 0)
      << "no table was touched";
  EXPECT_EQ(Contar("select count(*) from pg_trigger where tgname like 'abc%'"), 0);

  // Removes the last obstacle, so the same call now has to succeed.
  con_->Executar("drop function abcf_journal()");
  EXPECT_EQ(instalar(), "");
  EXPECT_EQ(instalar(), "") << "our own objects are ours";
}

TEST_F(CapturaPostgres, OnlyTheCaptureObjectsOfAnInstallationAreLeftOut) {
  // The table's name begins with the prefix used below, so telling capture objects by the start of
  // their names would wrongly leave it out.
  con_->Executar("create table vitima (id integer primary key)");
  CriarEstruturaPg(*con_, "vit", nullptr);
  // The tables are numbered by name: "Pedido" 1, cliente 2, vitima 3.
  EXPECT_EQ(NomeDaTabela(*con_, "vit", 3), "vitima");
  EXPECT_EQ(Contar("select count(*) from pg_trigger where tgname = 'vitt_0003'"), 1);
  con_->Executar("insert into vitima values (1)");
  EXPECT_EQ(Contar("select count(*) from vitj where tb = 3 and op = 'I'"), 1);

  // A second installation under a new prefix: the first one's journal and
  // control map are not customer tables.
  CriarEstruturaPg(*con_, "xyz", nullptr);
  const std::vector<std::string> clientes = {"Pedido", "cliente", "vitima"};
  std::vector<std::string> lista;
  ListarTabelas(*con_, "xyz", lista, false);
  EXPECT_EQ(lista, clientes);
  // Without a prefix the answer must be the same, since both installations are present and neither
  // is named.
  EXPECT_EQ(TabelasCapturaveisPg(*con_, ""), clientes);
  const TJson manifesto = ManifestoPg(*con_, "");
  std::vector<std::string> nomes;
  for (const auto& t : manifesto["tabelas"]) nomes.push_back(t["nome"]);
  EXPECT_EQ(nomes, clientes);
}

TEST_F(CapturaPostgres, ACustomersUuidColumnIsAdoptedOnlyWhenItIsOfTypeUuid) {
  con_->Executar("create table com_uuid (id integer primary key, uuid uuid)");
  // One row with a UUID of its own, which must be kept, and one without, which must be filled.
  con_->Executar("insert into com_uuid values (1, '5f0c6a9e-1b2d-4c3e-8f4a-0123456789ab'), (2, null)");
  con_->Executar("create table uuid_texto (id integer primary key, uuid varchar(36))");
  // Here the type is right but the name is not: "UUID" in quotes is another column than uuid, so
  // this table is refused as well.
  con_->Executar("create table \"UUID_maiusculo\" (id integer primary key, \"UUID\" uuid)");
  CriarEstruturaPg(*con_, "abc", nullptr);
  for (const char* tabela : {"uuid_texto", "UUID_maiusculo"}) {
    EXPECT_NE(Log().find("[ERRO] tabela \"" + std::string(tabela) + "\" NAO capturada: a coluna "), std::string::npos)
        << Log();
    // The control map holds a captured table's name as a value, so no match means that no id was
    // given.
    EXPECT_EQ(Contar("select count(*) from abcc where v = '" + std::string(tabela) + "'"), 0) << tabela;
    EXPECT_EQ(Contar("select count(*) from pg_trigger t join pg_class c on c.oid = t.tgrelid where c.relname = '" +
                     std::string(tabela) + "'"),
              0);
  }
  EXPECT_EQ(Contar("select count(*) from information_schema.columns where table_name = 'uuid_texto'"), 2);
  // "UUID_maiusculo" sorts between "Pedido" and cliente; being refused it uses up no number, and
  // com_uuid ends as id 3, the tb seen in the journal below.
  EXPECT_EQ(LerControle(*con_, "abc", "qtdtabelas", ""), "3") << "ids without gaps";
  EXPECT_EQ(Contar("select count(*) from com_uuid where uuid is null"), 0);
  EXPECT_EQ(Contar("select count(*) from com_uuid where uuid = '5f0c6a9e-1b2d-4c3e-8f4a-0123456789ab'"), 1);
  EXPECT_EQ(ProvisionarTabelasNovasPg(*con_, "abc", nullptr), 0) << "the refused tables stay out";

  // The ERP changes a row's UUID: the old one is deleted upstream.
  con_->Executar("update com_uuid set uuid = 'a0000000-0000-4000-8000-000000000001' where id = 1");
  auto journal = Journal();
  // Only the update is in the journal: the rows were there before the capture, and the filling of
  // row 2 left no entry.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0], std::make_tuple(int64_t{3}, std::string("5f0c6a9e-1b2d-4c3e-8f4a-0123456789ab"), std::string("D")));
  EXPECT_EQ(journal[1], std::make_tuple(int64_t{3}, std::string("a0000000-0000-4000-8000-000000000001"), std::string("U")));
}

TEST_F(CapturaPostgres, MixedCaseNamesWorkThroughTheStatementHelpers) {
  CriarEstruturaPg(*con_, "abc", nullptr);
  std::string uuid = "5f0c6a9e-1b2d-4c3e-8f4a-0123456789ab";
  // Written as the agent writes, with the flag on; that is why the journal is expected to be empty
  // at the end.
  MarcarAplicando(*con_, "abc", true);
  // The parameters p0 and p1 belong to the listed columns by position: p0 is id, p1 is
  // "valorTotal".
  con_->Executar(MontarUpsert(*con_, "Pedido", {"id", "valorTotal"}),
                 {{"UUID", uuid}, {"p0", 9}, {"p1", TValor::Decimal("1234.50")}});
  EXPECT_TRUE(ExisteUuid(*con_, "Pedido", uuid));
  EXPECT_EQ(con_->ValorUnico("select \"valorTotal\" from \"Pedido\" where id = 9"), TValor::Decimal("1234.50"));
  EXPECT_EQ(ComputadasDe(*con_, "Pedido").size(), 0u);
  // The map is keyed by upper-case names, whatever the case in the database.
  EXPECT_EQ(TiposDe(*con_, "Pedido").count("VALORTOTAL"), 1u);
  EXPECT_EQ(Contar("select count(*) from abcj"), 0);
}

}  // namespace
}  // namespace veltrane
