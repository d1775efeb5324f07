// Connections from configuration texts, the Firebird dialect check, the
// firebird.conf beside the program, and the statement helpers keyed by UUID.
#include "db/u_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_bancos_teste.h"
#include "foundation/u_log.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;

// A log of its own, to read what a routine logged.
class ComLog : public ::testing::Test {
 protected:
  // The fixture's members are built before SetUp runs, so the temporary folder is already there
  // when the log is pointed at its "logs" subfolder.
  void SetUp() override { IniciarLog(pasta_ / "logs"); }
  // Reads the day's file again at each call, so a test sees what was logged up to that moment; a
  // copy taken earlier does not grow.
  std::string Log() const { return teste::LerTudo(ArquivoDoDia()); }
  teste::TPastaTemporaria pasta_;
};

// Goes through Conectar rather than AbrirConexao, so the server is chosen by the sgbd text alone.
// The caller must pair that text with a database of the same kind, since host, port and
// credentials come from banco.
std::unique_ptr<TConexao> ConectarTeste(const std::string& sgbd, const teste::TBancoTeste& banco) {
  auto d = banco.Dados();
  return Conectar(sgbd, d.Host, d.Porta, d.Banco, d.Usuario, d.Senha);
}

// Both databases belong to the fixture object, which the test framework builds anew for each test.
// Connections held as locals in a test body are closed before these members are destroyed.
class Conexoes : public ComLog {
 protected:
  teste::TBancoTeste fb_{TDriver::Firebird};
  teste::TBancoTeste pg_{TDriver::Postgres};
};

// The text is compared whole and without regard to case. What does not match selects Firebird,
// including the empty text and the longer "postgresql", so a misspelt name raises no error here.
TEST_F(Conexoes, SgbdTextChoosesTheServer) {
  for (const char* sgbd : {"postgres", "POSTGRES", "PostGres"}) {
    auto con = ConectarTeste(sgbd, pg_);
    EXPECT_TRUE(EhPostgres(*con)) << sgbd;
    EXPECT_EQ(con->DriverId(), "PG");
  }
  for (const char* sgbd : {"", "firebird", "firebird3", "postgresql"}) {
    auto con = ConectarTeste(sgbd, fb_);
    EXPECT_FALSE(EhPostgres(*con)) << sgbd;
    EXPECT_EQ(con->DriverId(), "FB");
  }
  EXPECT_TRUE(SgbdEhPostgres("PostgreS"));
  // Blanks are not trimmed: one leading space is enough to make the text stop matching.
  EXPECT_FALSE(SgbdEhPostgres(" postgres"));
}

TEST_F(Conexoes, ConfiguredConnectionUsesTheRecord) {
  auto d = pg_.Dados();
  TConfigAgente config = pg_.Config();
  config.Sgbd = "Postgres";  // the driver's name is read without regard to case
  // Asks the server which database it is serving, so the check does not depend on what the
  // connection object says of itself.
  EXPECT_EQ(ConectarConfig(config)->ValorUnico("select current_database()").ComoTexto(), d.Banco);
}

TEST_F(Conexoes, Dialect3IsLoggedAndOpens) {
  auto con = ConectarTeste("", fb_);
  std::string resumo;
  ConferirDialeto(*con, resumo);
  // rfind with position 0 can match only at the start, so this is a prefix test; the ODS number
  // after it varies with the server.
  EXPECT_EQ(resumo.rfind("dialeto 3, ODS ", 0), 0u) << resumo;
  EXPECT_NE(Log().find("  Firebird: dialeto 3, ODS 12."), std::string::npos) << Log();
  ConferirDialeto(*ConectarTeste("", fb_), resumo);
  const std::string log = Log();
  // First and last occurrence coincide only when there is a single one. Two absent results would
  // also be equal, which is why the earlier check that the line exists is needed.
  EXPECT_EQ(log.find("Firebird: dialeto"), log.rfind("Firebird: dialeto")) << "logged once a day, not per connection";
}

TEST_F(Conexoes, Dialect1IsRefusedAndLeavesNoConnection) {
  teste::TBancoTeste antigo(TDriver::Firebird, 1);
  try {
    ConectarTeste("", antigo);
    // FAIL returns from the test without raising EBanco, so the handler below cannot mistake it
    // for the refusal.
    FAIL() << "dialect 1 accepted";
  } catch (const EBanco& e) {
    // Only the beginning of the message is compared, because it ends with the ODS version of the
    // server in use.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "Este banco esta em DIALETO 1 e o Veltrane precisa de dialeto 3. No dialeto 1 nao existe "
                  "BIGINT e as aspas nao distinguem maiusculas, entao a estrutura do sincronizador seria "
                  "criada pela metade. Converta o banco para dialeto 3 antes de instalar. (dialeto 1, ODS ",
                  0),
              0u)
        << e.what();
  }
  // AbrirConexao does not apply the dialect refusal that Conectar does, so it can still enter this
  // database and look at it from outside.
  auto observador = AbrirConexao(antigo.Dados());
  // The observer leaves itself out by its own attachment id, and attachments without a remote
  // protocol, such as the server's internal ones, are not counted. Zero then means that the
  // refused connection was really closed.
  EXPECT_EQ(observador->ValorUnico("select count(*) from mon$attachments where mon$attachment_id <> "
                                   "current_connection and mon$remote_protocol is not null"),
            TValor(0));
}

TEST_F(Conexoes, UnreadableMonitoringOnlyWarns) {
  auto con = ConectarTeste("postgres", pg_);  // no mon$database there
  std::string resumo;
  // Called directly on a PostgreSQL connection to make the query on mon$database fail: the routine
  // must swallow the error, leave the summary empty and log a warning.
  ConferirDialeto(*con, resumo);
  EXPECT_EQ(resumo, "");
  EXPECT_NE(Log().find("  AVISO: nao consegui ler mon$database ("), std::string::npos) << Log();
  // PostgreSQL refuses further statements in a transaction that failed, so this would raise if the
  // failed query had left one open.
  EXPECT_EQ(con->ValorUnico("select 1"), TValor(1)) << "the connection stays usable";
}

TEST_F(Conexoes, RowLimitFragmentsWorkOnBothServers) {
  for (auto* banco : {&fb_, &pg_}) {
    auto con = ConectarTeste(banco == &pg_ ? "postgres" : "", *banco);
    std::string prefixo, sufixo;
    // Firebird limits rows right after "select" and PostgreSQL at the end of the statement, so a
    // caller places both fragments and one of them is empty.
    LimiteLinhas(*con, 1, prefixo, sufixo);
    if (EhPostgres(*con)) {
      EXPECT_EQ(prefixo, "");
      EXPECT_EQ(sufixo, " limit 1");
    } else {
      EXPECT_EQ(prefixo, "first 1 ");
      EXPECT_EQ(sufixo, "");
    }
    con->Executar("create table t (id integer)");
    for (int i = 0; i < 3; ++i) con->Executar("insert into t (id) values (?)", TParametros::Posicionais({i}));
    // The same strings are passed again: the call must replace their contents, since text appended
    // to the earlier "first 1 " or " limit 1" would not parse.
    LimiteLinhas(*con, 2, prefixo, sufixo);
    // The fragments carry their own blanks, so plain joining gives "select first 2 id from t order
    // by id" or "select id from t order by id limit 2".
    auto cursor = con->Consultar("select " + prefixo + "id from t order by id" + sufixo);
    int linhas = 0;
    while (cursor->Proxima()) ++linhas;
    EXPECT_EQ(linhas, 2);
  }
}

TEST_F(Conexoes, FirebirdAttachmentSettingsTakeEffect) {
  auto dados = fb_.Dados();
  dados.ConfigFirebird = "AuthClient = Srp256, Srp, Legacy_Auth\nWireCrypt = Enabled\n";
  // Opening with the full list first shows that the database and login work, so the failure below
  // can be put down to the changed setting.
  EXPECT_NO_THROW(AbrirConexao(dados));
  // The test server speaks Srp only: a client told to offer Legacy_Auth
  // alone cannot log in, which shows the setting reaches the client.
  dados.ConfigFirebird = "AuthClient = Legacy_Auth\n";
  EXPECT_THROW(AbrirConexao(dados), EBanco);
}

// ---- firebird.conf ------------------------------------------------------------------

class FirebirdConf : public ComLog {
 protected:
  // Joining an empty element leaves a separator at the end of the path, the form in which the
  // tests hand a folder to AjustarFirebirdConfEm.
  std::string Pasta() const { return (pasta_.Caminho() / "").string(); }
  std::string Arquivo() const { return pasta_ / "firebird.conf"; }
};

TEST_F(FirebirdConf, NewFileHasTheSixLines) {
  AjustarFirebirdConfEm(Pasta());
  // The whole file is compared, line ends included. The "Gerado pelo Veltrane" heading belongs
  // only to a file created from nothing; the additions to existing files below do not have it.
  EXPECT_EQ(teste::LerTudo(Arquivo()),
            "# Gerado pelo Veltrane.\r\n"
            "# Necessario para falar com Firebird 2.5: o cliente 5 nao oferece Legacy_Auth por\r\n"
            "# omissao, e o 2.5 so fala isso. Sem esta linha a ligacao falha dizendo que a senha\r\n"
            "# esta errada - e nao esta.\r\n"
            "AuthClient = Srp256, Srp, Legacy_Auth\r\n"
            "WireCrypt = Enabled\r\n");
  EXPECT_NE(Log().find("  firebird.conf ajustado para aceitar Firebird 2.5 (Legacy_Auth)\r\n"), std::string::npos);
}

// An AuthClient line, even commented out, keeps the file untouched. Otherwise the block is
// appended after an empty line, without WireCrypt when the file already names it. In the last case
// "3050" has no line end, so the first CRLF closes that line and the second makes the separator.
TEST_F(FirebirdConf, ExistingFiles) {
  struct Caso {
    const char* nome;
    std::string antes;
    std::string depois;
  } casos[] = {
      {"commented AuthClient in any case is left alone", "# authCLIENT = Srp\r\n", "# authCLIENT = Srp\r\n"},
      {"WireCrypt already there is not repeated", "wirecrypt = Required\r\n",
       "wirecrypt = Required\r\n\r\n"
       "# Necessario para falar com Firebird 2.5: o cliente 5 nao oferece Legacy_Auth por\r\n"
       "# omissao, e o 2.5 so fala isso. Sem esta linha a ligacao falha dizendo que a senha\r\n"
       "# esta errada - e nao esta.\r\n"
       "AuthClient = Srp256, Srp, Legacy_Auth\r\n"},
      {"a last line without its line end still gets the empty separator line", "RemoteServicePort = 3050",
       "RemoteServicePort = 3050\r\n\r\n"
       "# Necessario para falar com Firebird 2.5: o cliente 5 nao oferece Legacy_Auth por\r\n"
       "# omissao, e o 2.5 so fala isso. Sem esta linha a ligacao falha dizendo que a senha\r\n"
       "# esta errada - e nao esta.\r\n"
       "AuthClient = Srp256, Srp, Legacy_Auth\r\n"
       "WireCrypt = Enabled\r\n"},
  };
  for (const auto& c : casos) {
    teste::GravarTudo(Arquivo(), c.antes);
    AjustarFirebirdConfEm(Pasta());
    EXPECT_EQ(teste::LerTudo(Arquivo()), c.depois) << c.nome;
  }
}

TEST_F(FirebirdConf, UnwritableFolderOnlyWarns) {
  // The folder does not exist and is not created, so the write fails; the routine must return
  // normally and only log.
  AjustarFirebirdConfEm(Pasta() + "nao/existe/");
  EXPECT_NE(Log().find("  AVISO: nao consegui escrever " + Pasta() + "nao/existe/firebird.conf ("),
            std::string::npos)
      << Log();
  // The warning has to carry both the misleading symptom, a wrong password, and the exact line to
  // add by hand.
  EXPECT_NE(Log().find("). Contra Firebird 2.5 a ligacao vai falhar dizendo que a senha esta errada; nesse caso "
                       "crie o arquivo a mao com a linha: AuthClient = Srp256, Srp, Legacy_Auth"),
            std::string::npos);
}

TEST(Libpq, NoLibraryBesideTheProgramMeansTheDefaultLookup) {
  EXPECT_EQ(LocalizarLibpq(), "");
}

// ---- Statement helpers ----------------------------------------------------------------

class Auxiliares : public ComLog {
 protected:
  teste::TBancoTeste fbb_{TDriver::Firebird};
  teste::TBancoTeste pgb_{TDriver::Postgres};
  // Members are initialised in the order they are declared, so the databases must stay above the
  // connections that use them. Destruction runs the other way and closes the connections first.
  // They are opened before SetUp starts the log.
  std::unique_ptr<TConexao> fb_ = ConectarTeste("", fbb_);
  std::unique_ptr<TConexao> pg_ = ConectarTeste("postgres", pgb_);
};

TEST(ErroDeBloqueio, LockTypeMessages) {
  for (const char* m : {"deadlock\n-update conflicts with concurrent update", "LOCK CONFLICT on no wait transaction",
                        "Object Is In Use"}) {
    EXPECT_TRUE(ErroDeBloqueio(m)) << m;
  }
  EXPECT_FALSE(ErroDeBloqueio("violation of PRIMARY or UNIQUE KEY constraint"));
}

TEST_F(Auxiliares, StatementTextsForBothServers) {
  // Firebird folds unquoted names to upper case and PostgreSQL to lower case. Quoting makes a name
  // exact, so Ident upper-cases for Firebird and keeps the caller's case for PostgreSQL.
  EXPECT_EQ(Ident(*fb_, "Pedido"), "\"PEDIDO\"");
  EXPECT_EQ(Ident(*pg_, "Pedido"), "\"Pedido\"");
  EXPECT_EQ(Ident(*pg_, "a\"b"), "\"a\"\"b\"") << "an embedded quote is doubled";
  EXPECT_EQ(ParamUuid(*fb_, "sid"), ":sid");
  // PostgreSQL does not compare or store a text value as uuid by itself, hence the cast; Firebird
  // holds the identifier in a character column.
  EXPECT_EQ(ParamUuid(*pg_, "sid"), "cast(:sid as uuid)");
  // Columns are bound by position as p0, p1 and so on, in the order of the list, while the row
  // identifier has its own parameter, UUID.
  EXPECT_EQ(MontarUpsert(*fb_, "cliente", {"nome", "cidade"}),
            "update or insert into \"CLIENTE\" (\"UUID\", \"NOME\", \"CIDADE\") values (:UUID, :p0, :p1) "
            "matching (\"UUID\")");
  EXPECT_EQ(MontarUpsert(*pg_, "cliente", {"nome", "cidade"}),
            "insert into \"cliente\" (\"uuid\", \"nome\", \"cidade\") values (cast(:UUID as uuid), :p0, :p1) on "
            "conflict (\"uuid\") do update set \"nome\" = excluded.\"nome\", \"cidade\" = excluded.\"cidade\"");
  EXPECT_EQ(MontarUpsert(*fb_, "T", {}), "update or insert into \"T\" (\"UUID\") values (:UUID) matching (\"UUID\")");
  // Without columns there is nothing to put after "set", so a conflict is simply ignored.
  EXPECT_EQ(MontarUpsert(*pg_, "t", {}),
            "insert into \"t\" (\"uuid\") values (cast(:UUID as uuid)) on conflict (\"uuid\") do nothing");
  EXPECT_EQ(MontarUpdatePorUuid(*fb_, "cliente", {"nome", "cidade"}),
            "update \"CLIENTE\" set \"NOME\" = :p0, \"CIDADE\" = :p1 where \"UUID\" = :UUID");
  EXPECT_EQ(MontarUpdatePorUuid(*pg_, "cliente", {"nome"}),
            "update \"cliente\" set \"nome\" = :p0 where \"uuid\" = cast(:UUID as uuid)");
  // The delete names its parameter sid, unlike the upsert and the update, which use UUID; a caller
  // that binds the other name leaves this one unset.
  EXPECT_EQ(MontarDeletePorUuid(*fb_, "cliente"), "delete from \"CLIENTE\" where \"UUID\" = :sid");
  EXPECT_EQ(MontarDeletePorUuid(*pg_, "cliente"), "delete from \"cliente\" where \"uuid\" = cast(:sid as uuid)");
}

TEST_F(Auxiliares, UpsertDeleteAndExistsWorkOnTheServers) {
  const std::string uuid = "5f0c6a9e-1b2d-4c3e-8f4a-0123456789ab";
  fb_->Executar("create table cliente (uuid char(36), nome varchar(40), cidade varchar(40))");
  // "on conflict" needs a unique index on the uuid column, which is why this table declares one.
  // Firebird's "matching" only compares values, so the table above does without.
  pg_->Executar("create table cliente (uuid uuid unique, nome varchar(40), cidade varchar(40))");
  for (TConexao* con : {fb_.get(), pg_.get()}) {
    EXPECT_FALSE(ExisteUuid(*con, "cliente", uuid));
    TParametros p{{"UUID", uuid}, {"p0", "Jo\xC3\xA3o"}, {"p1", "Recife"}};
    con->Executar(MontarUpsert(*con, "cliente", {"nome", "cidade"}), p);
    p.Definir("p1", "Olinda");
    // The second run has the same UUID and a new city, so it must update: one row remains and it
    // says Olinda.
    con->Executar(MontarUpsert(*con, "cliente", {"nome", "cidade"}), p);
    EXPECT_TRUE(ExisteUuid(*con, "cliente", uuid));
    EXPECT_EQ(con->ValorUnico("select count(*) from cliente"), TValor(1));
    EXPECT_EQ(con->ValorUnico("select cidade from cliente").ComoTexto(), "Olinda");
    // Executar returns the number of rows affected, here the single row removed.
    EXPECT_EQ(con->Executar(MontarDeletePorUuid(*con, "cliente"), {{"sid", uuid}}), 1);
    EXPECT_FALSE(ExisteUuid(*con, "cliente", uuid));
  }
}

TEST_F(Auxiliares, SuppressionFlagBelongsToItsConnection) {
  // Second connections to the same two databases, to show that the flag is kept per session and is
  // not visible to others.
  auto outra_fb = ConectarTeste("", fbb_);
  auto outra_pg = ConectarTeste("postgres", pgb_);
  auto flag_fb = [](TConexao& c) {
    return c.ValorUnico("select rdb$get_context('USER_SESSION', 'ABCX') from rdb$database");
  };
  // The second argument, true, makes current_setting return null for a setting that was never
  // defined, instead of raising an error.
  auto flag_pg = [](TConexao& c) { return c.ValorUnico("select current_setting('abc.aplicando', true)"); };

  MarcarAplicando(*fb_, "abc", true);
  MarcarAplicando(*pg_, "ABC", true);  // the prefix in upper case names the same setting
  EXPECT_EQ(flag_fb(*fb_).ComoTexto(), "1");
  EXPECT_EQ(flag_pg(*pg_).ComoTexto(), "1");
  EXPECT_TRUE(flag_fb(*outra_fb).EhNulo());
  EXPECT_TRUE(flag_pg(*outra_pg).EhNulo() || flag_pg(*outra_pg).ComoTexto().empty());

  MarcarAplicando(*fb_, "abc", false);
  MarcarAplicando(*pg_, "abc", false);
  EXPECT_TRUE(flag_fb(*fb_).EhNulo()) << "off removes the Firebird variable";
  // Off therefore reads as null on one server and as empty text on the other, and whatever tests
  // the flag on PostgreSQL must take both as off.
  EXPECT_EQ(flag_pg(*pg_).ComoTexto(), "") << "off sets the empty text on PostgreSQL";
}

TEST_F(Auxiliares, CatalogueLookupsAreCachedPerTable) {
  fb_->Executar("create table calc_fb (a integer, total computed by (a * 2), ts timestamp, d date, h time, "
                "tx blob sub_type text)");
  pg_->Executar("create table calc_pg (a integer, total integer generated always as (a * 2) stored, "
                "ts timestamp with time zone, d date, h time)");
  // Names come back in upper case from both servers, although PostgreSQL stores this column as
  // "total"; callers must compare in upper case.
  EXPECT_EQ(ComputadasDe(*fb_, "calc_fb"), (std::vector<std::string>{"TOTAL"}));
  EXPECT_EQ(ComputadasDe(*pg_, "calc_pg"), (std::vector<std::string>{"TOTAL"}));

  const auto& tipos_fb = TiposDe(*fb_, "CALC_FB");
  // The codes are those of Firebird's catalogue: 35 timestamp, 12 date, 13 time, 261 blob, with
  // sub-type 1 for text.
  EXPECT_EQ(tipos_fb.at("TS").Tipo, 35);
  EXPECT_EQ(tipos_fb.at("D").Tipo, 12);
  EXPECT_EQ(tipos_fb.at("H").Tipo, 13);
  EXPECT_EQ(tipos_fb.at("TX").Tipo, 261);
  EXPECT_EQ(tipos_fb.at("TX").Sub, 1);
  const auto& tipos_pg = TiposDe(*pg_, "calc_pg");
  EXPECT_EQ(tipos_pg.at("TS").Tipo, 35);
  // A PostgreSQL column that is no date or time is still in the map, with code 0, so a missing
  // entry can be told from a plain column.
  EXPECT_EQ(tipos_pg.at("A").Tipo, 0);

  // Later changes are not seen: the cache answers without asking again.
  fb_->Executar("alter table calc_fb add outro computed by (a + 1)");
  pg_->Executar("alter table calc_pg add outro integer generated always as (a + 1) stored");
  EXPECT_EQ(ComputadasDe(*fb_, "calc_fb").size(), 1u);
  // The table is named in the other case and still gives one column, so the cached answer is found
  // whatever the case of the name.
  EXPECT_EQ(ComputadasDe(*pg_, "CALC_PG").size(), 1u);
  EXPECT_EQ(TiposDe(*fb_, "calc_fb").count("OUTRO"), 0u);
}

TEST_F(Auxiliares, FailedCatalogueLookupIsLoggedOnceAndCached) {
  // The table has a generated column, so a lookup that works would return B; an empty answer can
  // only come from the failure.
  pg_->Executar("create table quebrada (a integer, b integer generated always as (a) stored)");
  {
    // Inside a transaction that already failed, every statement fails.
    TTransacao tx(*pg_);
    // The division by zero is there to put the open transaction in its failed state, in which the
    // catalogue queries below are refused too.
    EXPECT_THROW(pg_->Executar("select 1/0"), EBanco);
    EXPECT_TRUE(ComputadasDe(*pg_, "quebrada").empty());
    EXPECT_TRUE(TiposDe(*pg_, "quebrada").empty());
  }
  EXPECT_NE(Log().find("  [ERRO] ComputadasDe(QUEBRADA) falhou (segue sem exclusao): "), std::string::npos) << Log();
  EXPECT_NE(Log().find("  [ERRO] TiposDe(QUEBRADA) falhou - data/hora podem quebrar nesta tabela: "),
            std::string::npos);
  // The transaction has ended and the connection works again, so a new query would find B. A
  // failed first lookup thus lasts for later calls as well.
  EXPECT_TRUE(ComputadasDe(*pg_, "quebrada").empty()) << "the failure is cached, not retried";
}

// Blanks around the name and its case are ignored. "timestamp" begins with "time", so the longer
// name must be told apart first, while "dates" shows that "date" has to match whole.
TEST(TiposPostgres, CodesFromTypeNames) {
  struct Caso {
    const char* nome;
    int32_t codigo;
  } casos[] = {{"timestamp without time zone", 35}, {"timestamp with time zone", 35}, {" Time without time zone", 13},
               {"date", 12}, {"text", 0}, {"integer", 0}, {"dates", 0}};
  for (const auto& c : casos) EXPECT_EQ(TipoPgParaCodigo(c.nome), c.codigo) << c.nome;
}

TEST(TextoParaDataHora, ReadsDatesAndTimesAndRefusesImpossibleOnes) {
  auto dh = [](int a, int m, int d, int h, int n, int s, int micro = 0) {
    TDataHora r;
    r.Ano = a, r.Mes = m, r.Dia = d, r.Hora = h, r.Minuto = n, r.Segundo = s, r.Microssegundo = micro;
    return r;
  };
  // A time alone gets the base date 1899-12-30, and text of no known shape gives an empty
  // TDataHora instead of an error. Digits beyond microseconds are cut, not rounded: .2504567
  // becomes 250456.
  struct Caso {
    const char* texto;
    TDataHora esperado;
  } casos[] = {
      // The fraction travels (a value written back keeps its milliseconds);
      // the zone does not.
      {"2024-03-05T14:07:09.123-03:00", dh(2024, 3, 5, 14, 7, 9, 123000)},
      {"2024-03-05T14:07:09.2504567", dh(2024, 3, 5, 14, 7, 9, 250456)},
      {"14:07:09.5", dh(1899, 12, 30, 14, 7, 9, 500000)},
      {"2024-03-05 14:07:09", dh(2024, 3, 5, 14, 7, 9)},
      {"2024-03-05", dh(2024, 3, 5, 0, 0, 0)},
      {"2024-03-05X14:07:09", dh(2024, 3, 5, 0, 0, 0)},
      {"14:07:09", dh(1899, 12, 30, 14, 7, 9)},
      {"05/03/2024", TDataHora{}},
      {"", TDataHora{}},
  };
  for (const auto& c : casos) EXPECT_EQ(TextoParaDataHora(c.texto), c.esperado) << c.texto;
  // These have the shape of a date or time but an impossible value, and that raises. 2023-02-29
  // fails because 2023 is no leap year; the same day in 2024 is accepted below.
  for (const char* ruim : {"2024-02-30", "2023-02-29", "2024-13-01", "20a4-03-05", "25:00:00", "2024-03-05T14:61:00"}) {
    EXPECT_THROW(TextoParaDataHora(ruim), EConversao) << ruim;
  }
  EXPECT_EQ(TextoParaDataHora("2024-02-29"), dh(2024, 2, 29, 0, 0, 0));
}

// The column's kind decides what a text may be: nothing that the column
// would hold as another value is taken.
TEST(DataHoraDaColuna, TakesOnlyWhatTheColumnHoldsUnchanged) {
  // The same text is judged by column: "2024-03-05T14:07:09" is refused for 12 and 13 and taken
  // for 35. This is stricter than TextoParaDataHora, which reads "2024-03-05X14:07:09" as the bare
  // date and gives an empty value for empty text.
  struct Caso {
    const char* texto;
    int32_t tipo;
    const char* erro;  // a piece of the refusal; empty when taken
  } casos[] = {
      {"2024-03-05", 12, ""},
      {"2024-03-05T00:00:00.000", 12, ""},
      {"2024-03-05 00:00:00", 12, ""},
      {"2024-03-05T14:07:09", 12, "tem hora do dia"},
      {"14:07:09", 12, "e uma hora e nao cabe numa coluna de data"},
      {"", 12, "nao e uma data/hora valida"},
      {"0044-03-15 BC", 12, "nao e uma data/hora valida"},
      {"2024-03-05X14:07:09", 12, "nao e uma data/hora valida"},
      {"2024-03-05T", 12, "nao e uma data/hora valida"},
      {"12024-03-05", 12, "nao e uma data/hora valida"},
      {"2024-02-30", 12, "nao e uma data valida"},
      {"14:07:09.5", 13, ""},
      {"14:07:09Z", 13, ""},
      {"2024-03-05", 13, "tem data e nao cabe numa coluna de hora"},
      {"2024-03-05T14:07:09", 13, "tem data"},
      {"14:07", 13, "nao e uma data/hora valida"},
      {"14:07:09 BC", 13, "nao e uma data/hora valida"},
      {"2024-03-05", 35, ""},
      {"2024-03-05T14:07:09.123-03:00", 35, ""},
      {"2024-03-05 14:07:09.123+0300", 35, ""},
      {"14:07:09", 35, "e so uma hora"},
      {"2024-03-05T14:07:09 BC", 35, "nao e uma data/hora valida"},
      {"2024-03-05T14:07:09.", 35, "nao e uma data/hora valida"},
      {"2024-03-05T25:07:09", 35, "nao e uma hora valida"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string("'") + c.texto + "' tipo " + std::to_string(c.tipo));
    // Accepted cases need their own branch: an empty piece would be found in any message, so the
    // search below would prove nothing.
    if (*c.erro == 0) {
      EXPECT_NO_THROW(DataHoraDaColuna(c.texto, c.tipo));
      continue;
    }
    try {
      DataHoraDaColuna(c.texto, c.tipo);
      // ADD_FAILURE records the error and goes on, so one wrongly accepted text does not hide the
      // remaining cases.
      ADD_FAILURE() << "taken";
    } catch (const EConversao& e) {
      EXPECT_NE(std::string(e.what()).find(c.erro), std::string::npos) << e.what();
    }
  }
  // A midnight time is dropped and the result is a pure date value, not a timestamp at 00:00:00.
  EXPECT_EQ(DataHoraDaColuna("2024-03-05T00:00:00", 12), TValor::Data(2024, 3, 5));
  EXPECT_EQ(DataHoraDaColuna("14:07:09.5", 13), TValor::Hora(14, 7, 9, 500000));
  TDataHora meia_noite;
  meia_noite.Ano = 2024, meia_noite.Mes = 3, meia_noite.Dia = 5;
  // In the other direction, a date alone is completed with midnight for a timestamp column.
  EXPECT_EQ(DataHoraDaColuna("2024-03-05", 35), TValor::DataHora(meia_noite));
}
}  // namespace
}  // namespace veltrane
