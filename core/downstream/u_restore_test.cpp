// The reverse restore against real servers and a nuvem-dev of its own whose
// mirror was built by a real upload: the local rows are wiped, the mirror is
// written back, and the database equals the mirror again without a single
// journal row. The cloud lists tables by name, so ITEM (the child) comes
// before PEDIDO (its parent) and its rows have to wait for a pass.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "apoio_teste/u_agente_teste.h"
#include "apoio_teste/u_servidor_http_teste.h"
#include "db/u_db.h"
#include "downstream/u_restore.h"
#include "foundation/u_log.h"
#include "foundation/u_parada.h"
#include "foundation/u_texto.h"
#include "upstream/u_carga.h"
#include "upstream/u_vigia.h"

namespace veltrane {
namespace {

// Fixture run once per driver. SetUp leaves a mirror holding three PEDIDO and four ITEM rows,
// built by a real upload, and a local database with the same tables but no rows and no journal
// entries. Each test then runs RestoreReverso against that mirror or against a server of its own
// that plays the cloud.
class Restore : public ::testing::TestWithParam<TDriver> {
 protected:
  void SetUp() override {
    auto con = agente_.Conectar();
    if (Pg()) {
      con->Executar("create table pedido (id integer primary key, valor numeric(12,2), nota varchar(30), "
                    "emitido timestamp, dia date, obs text, foto bytea)");
      con->Executar("create table item (id integer primary key, pedido_id integer not null references pedido(id), "
                    "qtd integer)");
    } else {
      // The types are chosen to stress the round trip: NOTA is kept in win1252 although its text
      // is inserted as UTF-8, and the text and binary blobs are separate subtypes.
      con->Executar("create table PEDIDO (ID integer not null primary key, VALOR numeric(12,2), "
                    "NOTA varchar(30) character set win1252, EMITIDO timestamp, DIA date, OBS blob sub_type text, "
                    "FOTO blob sub_type binary)");
      con->Executar("create table ITEM (ID integer not null primary key, "
                    "PEDIDO_ID integer not null references PEDIDO(ID), QTD integer)");
    }
    TDataHora emitido;
    emitido.Ano = 2024, emitido.Mes = 5, emitido.Dia = 17, emitido.Hora = 10, emitido.Minuto = 20, emitido.Segundo = 7;
    // Order 3 has a negative value: accepted now, refused once a check says so.
    const char* valores[] = {"12.50", "0.00", "-5.00"};
    for (int i = 1; i <= 3; ++i) {
      con->Executar("insert into " + T("PEDIDO") + " values (:id, :valor, :nota, :emitido, :dia, :obs, :foto)",
                    {{"id", i},
                     {"valor", TValor::Decimal(valores[i - 1])},
                     {"nota", "Jo\xC3\xA3o " + std::to_string(i)},
                     {"emitido", TValor::DataHora(emitido)}, {"dia", TValor::Data(2025, 3, i)},
                     {"obs", TValor::TextoLongo("linha 1\nlinha 2 \xC3\xA7")},
                     {"foto", TValor::Binario(std::string("\x00\x01\xFF", 3))}});
    }
    // The parent is 1 + i % 2, so items 1 and 3 belong to order 2, and items 2 and 4 to order 1.
    // No item points at order 3, which is why refusing that order later costs one row and not its
    // children as well.
    for (int i = 1; i <= 4; ++i) {
      con->Executar("insert into " + T("ITEM") + " values (:id, :pedido, :qtd)",
                    {{"id", i}, {"pedido", 1 + i % 2}, {"qtd", 10 * i}});
    }
    agente_.AtivarEInstalar();
    VigiarEstrutura(agente_.Config());
    // The load advances in rounds. The limit of 20 turns a load that never finishes into a failed
    // assertion below instead of a hung test.
    for (int i = 0; i < 20 && CargaPendente(agente_.Config()); ++i) CargaInicial(agente_.Config());
    ASSERT_FALSE(CargaPendente(agente_.Config()));
    // Checked before the wipe, because the tests compare the restored rows with this mirror: an
    // incomplete upload would make that comparison meaningless. A fatal failure in SetUp keeps the
    // test body from running.
    for (const char* t : {"ITEM", "PEDIDO"}) {
      ASSERT_EQ(agente_.Espelho(N(t)), agente_.Fonte(N(t))) << t;
    }

    // The local rows are lost; their deletion is not to travel up either.
    con->Executar("delete from " + T("ITEM"));
    // Goes after ITEM, since the foreign key refuses to delete an order that still has items.
    con->Executar("delete from " + T("PEDIDO"));
    // Has to be the last step: entries left by the inserts or the deletes would otherwise be
    // counted by the tests that expect the restore to leave the journal empty.
    con->Executar("delete from " + Jornal());
  }

  bool Pg() const { return GetParam() == TDriver::Postgres; }
  // The tables are created with unquoted names, which PostgreSQL folds to lower case and Firebird
  // to upper case. Callers pass the upper-case name and get it as the server under test keeps it;
  // T builds the SQL identifier from that.
  std::string N(const std::string& nome) const { return Pg() ? MinusculasAscii(nome) : nome; }
  std::string T(const std::string& nome) const { return IdentExato(N(nome)); }
  std::string Jornal() { return PrefixoConferido(agente_.Config().Prefixo) + "J"; }
  int64_t Contar(const std::string& tabela) {
    return agente_.Conectar()->ValorUnico("select count(*) from " + tabela).ComoInteiro();
  }
  bool NoLog(const std::string& trecho) const { return agente_.Log().find(trecho) != std::string::npos; }
  size_t VezesNoLog(const std::string& trecho) const {
    const std::string log = agente_.Log();
    size_t vezes = 0;
    for (size_t i = log.find(trecho); i != std::string::npos; i = log.find(trecho, i + 1)) ++vezes;
    return vezes;
  }
  // A command in nuvem-dev, only for the id the progress is posted under.
  int64_t Comando() {
    return agente_.Post("/dev/comandos", {{"agente", agente_.Config().AgenteUUID}, {"tipo", "restore_reverso"}})["id"];
  }
  // A reply that is not JSON falls back to an empty TJson, so the comparison with the expected
  // list fails instead of an empty optional being read.
  TJson Progresso(int64_t comando) {
    auto r = ObterJson(agente_.Url() + "/dev/comandos/" + std::to_string(comando), "");
    return LerJson(r.Texto).value_or(TJson())["data"]["progresso"];
  }

  // GoogleTest sets the parameter before it constructs the fixture, so GetParam() is already valid
  // in this initializer.
  teste::TAgenteTeste agente_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Servidores, Restore, ::testing::Values(TDriver::Firebird, TDriver::Postgres),
                         [](const auto& p) { return teste::NomeDoDriver(p.param); });

// ITEM is listed first, so its four rows fail on the foreign key and wait while the three orders
// are written; pass 1 then applies the four, giving 3 + 4 = 7. `erro` starts as "antes" to show
// that the restore clears it on entry.
TEST_P(Restore, ChildListedBeforeItsParentIsCompletedInPassOneAndTheDatabaseEqualsTheMirror) {
  const int64_t comando = Comando();
  std::string erro = "antes";
  EXPECT_EQ(RestoreReverso(agente_.Config(), erro, comando), 7);
  EXPECT_EQ(erro, "");

  for (const char* t : {"ITEM", "PEDIDO"}) {
    EXPECT_EQ(agente_.Fonte(N(t)), agente_.Espelho(N(t))) << t;
  }
  EXPECT_EQ(Contar(Jornal()), 0) << "restored rows must not be journalled back up";
  // Only phase 1 writes "restore FALHA", once per refused row and up to 25 of them, so four
  // waiting items give exactly four lines.
  EXPECT_EQ(VezesNoLog("restore FALHA " + N("ITEM") + ": [SQL: "), 4u);
  EXPECT_TRUE(NoLog("restore passada 1: +4 aplicadas, 0 pendentes"));
  EXPECT_FALSE(NoLog("restore passada 2"));
  EXPECT_TRUE(NoLog("restore reverso concluido: 7 linhas"));
  EXPECT_FALSE(NoLog("NAO aplicada"));

  const std::string item = N("ITEM"), pedido = N("PEDIDO");
  // One post comes before phase 1, one after each table, one as pass 0 because rows are waiting,
  // and one after pass 1. "feitas" counts tables whose pages were all read, not tables fully
  // restored: ITEM counts as done while "linhas" is still 0.
  const TJson esperado = TJson::array({
      {{"progresso", {{"fase", 1}, {"feitas", 0}, {"total", 2}}}},
      {{"progresso", {{"fase", 1}, {"feitas", 1}, {"total", 2}, {"tabela", item}, {"linhas", 0}}}},
      {{"progresso", {{"fase", 1}, {"feitas", 2}, {"total", 2}, {"tabela", pedido}, {"linhas", 3}}}},
      {{"progresso", {{"fase", 2}, {"passada", 0}, {"pendentes", 4}, {"linhas", 3}}}},
      {{"progresso", {{"fase", 2}, {"passada", 1}, {"pendentes", 0}, {"linhas", 7}}}},
  });
  EXPECT_EQ(Progresso(comando), esperado);
}

TEST_P(Restore, RowRefusedForItsDataStaysPendingWithOneFlattenedErrorLine) {
  // Added after the upload, so the mirror still holds order 3 with -5.00, which the table no
  // longer accepts. The table is empty at this point, so the constraint itself is accepted.
  agente_.Conectar()->Executar("alter table " + T("PEDIDO") + " add constraint " + T("VALOR_POSITIVO") +
                               " check (" + T("VALOR") + " >= 0)");
  std::string erro = "antes";
  // Phase 1 writes orders 1 and 2 and keeps back five rows: four items and order 3. Pass 1 applies
  // the four items, hence 2 + 4 = 6.
  EXPECT_EQ(RestoreReverso(agente_.Config(), erro, 0), 6);
  EXPECT_EQ(erro, "restore reverso incompleto: 6 linha(s) restaurada(s), 1 NAO aplicada(s) (ver erros no log)")
      << "rows left over do not stop the restore, but it is not reported as done";

  EXPECT_EQ(Contar(T("PEDIDO")), 2);
  EXPECT_EQ(Contar(T("ITEM")), 4);
  EXPECT_EQ(Contar(Jornal()), 0);
  EXPECT_EQ(VezesNoLog("restore FALHA " + N("PEDIDO") + ": [SQL: "), 1u);
  EXPECT_TRUE(NoLog("restore passada 1: +4 aplicadas, 1 pendentes"));
  // Pass 1 applied something, so the loop must try once more; pass 2 applies nothing and ends it.
  // Without that stop, order 3 would be retried forever.
  EXPECT_TRUE(NoLog("restore passada 2: +0 aplicadas, 1 pendentes"));
  EXPECT_FALSE(NoLog("restore passada 3"));
  EXPECT_TRUE(NoLog("[ERRO] restore: 1 linha(s) NAO aplicada(s) apos as passadas (erro real de dado/ciclo)"));
  EXPECT_TRUE(NoLog("[ERRO] restore: ainda pendente " + N("PEDIDO") + "/"));
  EXPECT_FALSE(NoLog("restore reverso concluido"));
  // Every failure is one log line, whatever line breaks the server's message
  // had (Firebird tells of a foreign key or a check on several lines).
  const std::string log = agente_.Log();
  size_t achatadas = 0;
  for (size_t i = log.find("restore FALHA"); i != std::string::npos; i = log.find("restore FALHA", i + 1)) {
    const std::string linha = log.substr(i, log.find("\r\n", i) - i);
    EXPECT_EQ(linha.find_first_of("\r\n"), std::string::npos) << linha;
    // 300 characters of the message, each line break in them written as
    // " || " (three characters more).
    size_t quebras = 0;
    for (size_t q = linha.find(" || "); q != std::string::npos; q = linha.find(" || ", q + 1)) ++quebras;
    // The prefix is measured with PEDIDO, the longer of the two names, so the limit also holds for
    // ITEM lines. A PEDIDO message with one break may reach 22 + 300 + 3 = 325 characters.
    EXPECT_LE(ContarCaracteres(linha), std::string("restore FALHA " + N("PEDIDO") + ": ").size() + 300 + 3 * quebras)
        << linha;
    if (quebras > 0) ++achatadas;
  }
  if (!Pg()) {
    // Four foreign key refusals and one check refusal, each with a message of several lines on
    // Firebird.
    EXPECT_EQ(achatadas, 5u);
  }
}

// A row another transaction holds does not hold up the restore: PostgreSQL
// waits 3 s for it, not for as long as the ERP's user keeps it, and the row
// is left for the next command.
TEST_P(Restore, ARowAnotherTransactionHoldsIsLeftForTheNextCommand) {
  {
    auto erp = agente_.Conectar();
    TTransacao transacao(*erp);
    erp->Executar("insert into " + T("PEDIDO") + " (" + T("ID") + ", " + T("VALOR") + ") values (3, 0)");
    std::string erro;
    EXPECT_EQ(RestoreReverso(agente_.Config(), erro, 0), 6);
    EXPECT_EQ(erro, "restore reverso incompleto: 6 linha(s) restaurada(s), 1 NAO aplicada(s) (ver erros no log)");
  }
  std::string erro;
  EXPECT_GT(RestoreReverso(agente_.Config(), erro, 0), 0);
  EXPECT_EQ(erro, "");
  for (const char* t : {"ITEM", "PEDIDO"}) {
    EXPECT_EQ(agente_.Fonte(N(t)), agente_.Espelho(N(t))) << t;
  }
}

// A cloud of hand-made pages: a table that is not ours, named with a quote
// and a non-ASCII letter, holds 30 rows; PEDIDO comes in two pages, the first
// with a numeric cursor, and carries binary values in both forms.
TEST_P(Restore, PagesCursorsBinaryValuesAndFailuresFromHandMadePages) {
  // The quote and the non-ASCII letter would spoil the page query or the progress body if the name
  // were not encoded in the one and escaped in the other.
  const std::string fora = "Fora\"\xC3\xA7";
  const std::string pedido = N("PEDIDO");
  // The handlers run on the server's threads and capture these objects by reference, so access is
  // locked, and they are declared before `nuvem` to be destroyed after it.
  std::mutex trava;
  std::vector<std::string> cursores;
  std::vector<std::string> progressos;
  teste::TServidorHttpTeste nuvem;
  nuvem->Get("/api/v1/sync/restore/tabelas", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(EscreverJson({{"data", {{"tabelas", {fora, pedido}}}}}), "application/json");
  });
  nuvem->Get("/api/v1/sync/restore", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string tabela = req.get_param_value("tabela"), depois = req.get_param_value("depois");
    // `proximo` stays null unless a branch sets it, and a null cursor ends the table after its
    // current page.
    TJson itens = TJson::array(), proximo;
    if (tabela == fora) {
      // Thirty refusals, more than the 25 that are logged, each rolled back to its own savepoint
      // so that the page still commits.
      for (int i = 0; i < 30; ++i) itens.push_back({{"syncid", teste::UuidDeTeste(i)}, {"dados", {{"A", i}}}});
    } else if (tabela == pedido && depois.empty()) {
      // The "Uuid" member deliberately disagrees with the syncid; the row must be stored under the
      // syncid, which the query on UUID below confirms.
      itens.push_back(
          {{"syncid", teste::UuidDeTeste(100)}, {"dados", {{N("ID"), 10}, {N("FOTO"), {{"__b64__", "AAH/"}}}, {"Uuid", teste::UuidDeTeste(999)}}}});
      // A number, not text: it has to come back as depois=2, as `cursores` shows.
      proximo = 2;
    } else if (tabela == pedido) {
      // An object that is not the "__b64__" form. The row is still written, with FOTO null.
      itens.push_back({{"syncid", teste::UuidDeTeste(101)}, {"dados", {{N("ID"), 11}, {N("FOTO"), {{"x", 1}}}}}});
      // Nothing to write: counted among the rows not applied.
      itens.push_back({{"syncid", teste::UuidDeTeste(102)}});
    }
    {
      std::lock_guard g(trava);
      if (tabela == pedido) cursores.push_back(depois);
    }
    res.set_content(EscreverJson({{"data", {{"itens", itens}, {"proximo", proximo}}}}), "application/json");
  });
  nuvem->Post(R"(/api/v1/agentes/comando/(\d+)/progresso)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(trava);
    progressos.push_back(req.body);
    res.set_content("{\"data\":{}}", "application/json");
  });
  nuvem.Iniciar();
  TConfigAgente config = agente_.Config();
  config.Endpoint = nuvem.Url();

  std::string erro;
  // Rows 10 and 11 are written. The 30 rows of the unknown table and the one without "dados" make
  // 31 left over, and since pass 1 applies none of them, it is also the last.
  EXPECT_EQ(RestoreReverso(config, erro, 7), 2);
  EXPECT_EQ(erro, "restore reverso incompleto: 2 linha(s) restaurada(s), 31 NAO aplicada(s) (ver erros no log)");
  EXPECT_EQ(cursores, (std::vector<std::string>{"", "2"}));
  auto con = agente_.Conectar();
  const std::string foto = "select " + T("FOTO") + " from " + T("PEDIDO") + " where " + T("ID") + " = ";
  EXPECT_EQ(con->ValorUnico(foto + "10").Conteudo(), std::string("\x00\x01\xFF", 3));
  EXPECT_TRUE(con->ValorUnico(foto + "11").EhNulo());
  EXPECT_EQ(con->ValorUnico("select count(*) from " + T("PEDIDO") + " where " + T("UUID") + " = " +
                            (Pg() ? "cast(:u as uuid)" : ":u"), {{"u", teste::UuidDeTeste(100)}}).ComoInteiro(), 1)
      << "written under its syncid, whatever a uuid member says";
  EXPECT_EQ(VezesNoLog("restore FALHA "), 25u) << "only the first failures are logged";
  EXPECT_TRUE(NoLog("nao esta no mapa"));
  EXPECT_TRUE(NoLog("restore: 31 linha(s) NAO aplicada(s)"));

  // The names travel escaped: every body is JSON and names the table as listed.
  ASSERT_EQ(progressos.size(), 5u);
  for (const auto& corpo : progressos) EXPECT_TRUE(LerJson(corpo)) << corpo;
  EXPECT_EQ(LerJson(progressos[1]).value_or(TJson())["progresso"]["tabela"], fora);

  // Without a command id nothing is posted.
  EXPECT_EQ(RestoreReverso(config, erro, 0), 2);
  // Still the five posts of the first run. That run cleared its position at the end, so the second
  // went through the whole list again and counted rows 10 and 11 once more, although they were
  // already there.
  EXPECT_EQ(progressos.size(), 5u);
}

// A cloud that lists nothing restored nothing: that is no success.
TEST_P(Restore, EmptyTableListIsAnErrorNotASuccess) {
  teste::TServidorHttpTeste nuvem;
  nuvem->Get("/api/v1/sync/restore/tabelas", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(EscreverJson({{"data", {{"tabelas", TJson::array()}}}}), "application/json");
  });
  nuvem.Iniciar();
  TConfigAgente config = agente_.Config();
  config.Endpoint = nuvem.Url();
  std::string erro;
  // The restore returns before phase 1, so no page is asked for; the server here does not even
  // have a page route.
  EXPECT_EQ(RestoreReverso(config, erro, 0), 0);
  EXPECT_EQ(erro, "restore reverso: a nuvem nao listou nenhuma tabela; nada foi restaurado");
  EXPECT_FALSE(NoLog("concluido"));
}

// A restore stopped between pages (the service stopping, a restart) goes on
// where it stopped: the next command reads again the table whose row was
// waiting for its parent, then only the pages not yet written.
TEST_P(Restore, StoppedRestoreResumesAfterTheLastPageWritten) {
  const std::string item = N("ITEM"), pedido = N("PEDIDO");
  std::mutex trava;
  std::vector<std::string> pedidos;  // "tabela@cursor" of every page asked for
  // The stop is raised while page "b" is being served, but it is only looked at before the next
  // page is requested. Page "b" is therefore written and committed, and page "c" is never asked
  // for.
  bool parar_depois_de_b = true, servida_b = false;
  teste::TServidorHttpTeste nuvem;
  nuvem->Get("/api/v1/sync/restore/tabelas", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(EscreverJson({{"data", {{"tabelas", {item, pedido}}}}}), "application/json");
  });
  nuvem->Get("/api/v1/sync/restore", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string tabela = req.get_param_value("tabela"), depois = req.get_param_value("depois");
    TJson itens = TJson::array(), proximo;
    if (tabela == item) {
      // Its parent, order 12, is on the last PEDIDO page, so this row is still waiting in memory
      // when the first run stops and is lost with it.
      itens.push_back({{"syncid", teste::UuidDeTeste(9)}, {"dados", {{N("ID"), 9}, {N("PEDIDO_ID"), 12}, {N("QTD"), 1}}}});
    } else {
      // Three pages of one order each: no cursor gives 10 and leads to "b", "b" gives 11 and leads
      // to "c", and "c" gives 12 with no next page.
      const int id = depois.empty() ? 10 : depois == "b" ? 11 : 12;
      itens.push_back({{"syncid", teste::UuidDeTeste(id)}, {"dados", {{N("ID"), id}, {N("VALOR"), "1.00"}}}});
      if (id < 12) proximo = depois.empty() ? "b" : "c";
    }
    std::lock_guard g(trava);
    pedidos.push_back(tabela + "@" + depois);
    if (depois == "b") servida_b = true;
    res.set_content(EscreverJson({{"data", {{"itens", itens}, {"proximo", proximo}}}}), "application/json");
  });
  nuvem.Iniciar();
  TConfigAgente config = agente_.Config();
  config.Endpoint = nuvem.Url();
  InstalarParada([&] {
    std::lock_guard g(trava);
    return parar_depois_de_b && servida_b;
  });
  // Declared after everything the stop callback captures, so it is destroyed first and removes the
  // callback while those objects still exist, even if the test leaves early. Later tests then do
  // not inherit the stop.
  struct TSemParada {
    ~TSemParada() { InstalarParada(nullptr); }
  } sem_parada;

  std::string erro;
  // Orders 10 and 11. The position kept with page "b" names PEDIDO, cursor "c", and ITEM as a
  // table to read again.
  EXPECT_EQ(RestoreReverso(config, erro, 0), 2);
  EXPECT_EQ(erro, "restore reverso interrompido (parada solicitada) em \"" + pedido +
                      "\"; o proximo comando retoma daqui");
  EXPECT_TRUE(IdadeDoCheckpoint().has_value()) << "the checkpoint is written as pages go";
  EXPECT_EQ(pedidos, (std::vector<std::string>{item + "@", pedido + "@", pedido + "@b"}));

  {
    std::lock_guard g(trava);
    // `servida_b` stays true, so this flag alone lifts the stop for the next run.
    parar_depois_de_b = false;
    pedidos.clear();
  }
  // ITEM is read again and refused again, since order 12 is still absent; page "c" then brings
  // that order, and pass 1 applies the child.
  EXPECT_EQ(RestoreReverso(config, erro, 0), 2) << "the last page and the waiting child";
  EXPECT_EQ(erro, "");
  EXPECT_EQ(pedidos, (std::vector<std::string>{item + "@", pedido + "@c"}));
  EXPECT_TRUE(NoLog("restore reverso retomado em \"" + pedido + "\" (pagina depois de c); 1 tabela(s) com linhas "
                    "pendentes relidas desde o inicio."));
  EXPECT_EQ(Contar(T("PEDIDO")), 3);
  EXPECT_EQ(Contar(T("ITEM")), 1);

  // Done, the position is gone: the next command starts over.
  pedidos.clear();
  // Three orders and the item, rewritten over the rows already there. The parent exists this time,
  // so the item goes in during phase 1.
  EXPECT_EQ(RestoreReverso(config, erro, 0), 4);
  EXPECT_EQ(erro, "");
  EXPECT_EQ(pedidos, (std::vector<std::string>{item + "@", pedido + "@", pedido + "@b", pedido + "@c"}));
}

// Binary columns of every kind get their bytes back from the mirror's
// {"__b64__"} form, never the form's JSON text.
TEST_P(Restore, BinaryColumnsOfEveryKindGetTheirBytesBack) {
  auto con = agente_.Conectar();
  if (Pg()) {
    con->Executar("create table anexo (id integer primary key, a bytea, b bytea)");
  } else {
    con->Executar("create table ANEXO (ID integer not null primary key, A char(4) character set octets, "
                  "B varchar(8) character set octets, C blob sub_type 0)");
  }
  // The explicit length is needed because the first byte is NUL, which would end a plain literal
  // at once. Four bytes also fill char(4) exactly, so no padding enters the comparison.
  const std::string bytes("\x00\xC3\xA9\xFF", 4);
  // The column list, the placeholders and the parameters all depend on the driver and must agree:
  // C exists only on Firebird.
  con->Executar("insert into " + T("ANEXO") + " (" + T("ID") + ", " + T("A") + ", " + T("B") + (Pg() ? "" : ", C") +
                    ") values (1, :a, :b" + (Pg() ? "" : ", :c") + ")",
                Pg() ? TParametros{{"a", TValor::Binario(bytes)}, {"b", TValor::Binario("\x01")}}
                     : TParametros{{"a", TValor::Binario(bytes)}, {"b", TValor::Binario("\x01")}, {"c", TValor::Binario(bytes)}});
  // ANEXO was created after SetUp had done its upload, so both steps run again to bring the table
  // into the mirror, as the comparison below verifies.
  VigiarEstrutura(agente_.Config());
  for (int i = 0; i < 20 && CargaPendente(agente_.Config()); ++i) CargaInicial(agente_.Config());
  ASSERT_FALSE(CargaPendente(agente_.Config()));
  const auto antes = agente_.Fonte(N("ANEXO"));
  ASSERT_EQ(agente_.Espelho(N("ANEXO")), antes);
  con->Executar("delete from " + T("ANEXO"));
  con->Executar("delete from " + Jornal());

  std::string erro;
  // The count is not checked: the mirror also holds the PEDIDO and ITEM rows from SetUp, and they
  // are restored in the same run.
  RestoreReverso(agente_.Config(), erro, 0);
  EXPECT_EQ(agente_.Fonte(N("ANEXO")), antes);
  // Reads the column straight from the server, so the check on the bytes does not depend on how
  // Fonte presents them.
  EXPECT_EQ(con->ValorUnico("select " + T("A") + " from " + T("ANEXO")).Conteudo(), bytes);
  EXPECT_EQ(Contar(Jornal()), 0);
}
}  // namespace
}  // namespace veltrane
