// The heartbeat's bodies and answers against a server that answers what each
// case needs; the command kinds and the account cancellation on both
// servers against nuvem-dev.
#include "control/u_heartbeat.h"

#include <gtest/gtest.h>

#include "apoio_teste/u_agente_teste.h"
#include "apoio_teste/u_servidor_http_teste.h"
#include "capture_fb/u_captura_fb3.h"
#include "control/u_cancelamento.h"
#include "control/u_comandos.h"
#include "db/u_db.h"
#include "foundation/u_texto.h"
#include "upstream/u_controle.h"

namespace veltrane {
namespace {

// Checks the heartbeat with two fixtures and one plain test. HeartbeatHttp serves a single route
// that records each request body and replies with whatever status_ and resposta_ hold, so a case
// sets those two and then makes its call. Comandos runs on both database kinds: it queues a
// command through a development route, collects it with EnviarHeartbeat, runs it with
// ExecutarComandos and reads the stored result back, so the full round trip is exercised. The last
// test calls the trigger-name matcher directly, with neither server nor database.
class HeartbeatHttp : public ::testing::Test {
 protected:
  // The log is opened in the temporary folder first, because a later test searches the day's file
  // for a refusal line. The handler reads status_ and resposta_ at the time of each request, so
  // changing them after SetUp takes effect on the next call.
  void SetUp() override {
    IniciarLog(pasta_ / "logs");
    servidor_->Post("/api/v1/agentes/heartbeat", [this](const httplib::Request& req, httplib::Response& res) {
      corpos_.push_back(req.body);
      res.status = status_;
      res.set_content(resposta_, "application/json");
    });
    servidor_.Iniciar();
    config_.Endpoint = servidor_.Url();
    config_.Token = "t";
  }
  teste::TPastaTemporaria pasta_;
  teste::TServidorHttpTeste servidor_;
  TConfigAgente config_;
  std::vector<std::string> corpos_;
  int status_ = 200;
  std::string resposta_ = "{}";
};

TEST_F(HeartbeatHttp, BodiesCarryTheirMembersInOrder) {
  // A hist of 0 and a blank saude must both vanish from the body, leaving fila alone.
  EnviarHeartbeat(config_, 5, 0, "  ");
  EnviarHeartbeat(config_, 1, 2, "ok");
  HeartbeatInstalacao(config_, 3, 10, "PEDIDO");
  // The copy keeps the endpoint, so the missing token is the only reason the last call posts
  // nothing; a fourth body would break the comparison below.
  TConfigAgente sem_token = config_;
  sem_token.Token.clear();
  HeartbeatInstalacao(sem_token, 4, 10, "ITEM");
  // Compared as text, so member order counts: versao comes before telemetria, which a JSON type
  // sorting its keys would reverse. The version is written out too, and has to change together
  // with kVersaoAgente.
  EXPECT_EQ(corpos_, (std::vector<std::string>{
                         R"({"versao":"0.2.45","telemetria":{"fila":5}})",
                         R"({"versao":"0.2.45","telemetria":{"fila":1,"hist":2,"saude":"ok"}})",
                         R"({"versao":"0.2.45","telemetria":{"fase":"instalando","feito":3,"total":10,"tabela":"PEDIDO"}})"}));
}

TEST_F(HeartbeatHttp, AnswersAreReadAsTheCloudMeansThem) {
  // Each expected command is flattened to one string. {"tipo":null} gives "0  {}": the default id
  // 0, an empty kind between two spaces, and the default parameters.
  struct {
    const char* nome;
    int status;
    std::string resposta;
    bool sucesso, ativo, cancelada;
    std::vector<std::string> comandos;  // "id tipo params"
  } casos[] = {
      {"no ativo leaves synchronisation on", 200, R"({"data":{}})", true, true, false, {}},
      {"paused from the portal", 200, R"({"data":{"ativo":false}})", true, false, false, {}},
      {"ativo that is not a boolean", 200, R"({"data":{"ativo":"nao"}})", true, true, false, {}},
      {"a body that is not JSON", 200, "<html>", true, true, false, {}},
      {"commands", 200,
       R"({"data":{"comandos":[{"id":7,"tipo":"consulta","params":{"sql":"select 1"}},{"tipo":null},)"
       R"({"id":9,"tipo":"recarga_tabela","params":"PEDIDO"}]}})",
       true, true, false,
       {R"(7 consulta {"sql":"select 1"})", "0  {}", R"(9 recarga_tabela "PEDIDO")"}},
      // An id that is not an integer could only be answered under a wrong
      // one: the command is refused, the others run.
      {"commands whose id is not an integer", 200,
       R"({"data":{"comandos":[{"id":7.5,"tipo":"consulta"},{"id":"8","tipo":"enviar_logs"},)"
       R"({"id":18446744073709551615,"tipo":"consulta"},{"id":null,"tipo":"consulta"},{"id":10,"tipo":"enviar_logs"}]}})",
       true, true, false,
       {"10 enviar_logs {}"}},
      {"cancelled account", 410, "{}", false, true, true, {}},
      {"server error", 500, "fora", false, true, false, {}},
  };
  // The order of the rows matters at the end: the last one leaves status 500 and the body "fora"
  // in place, and the first check of Erro after the loop relies on them.
  for (const auto& caso : casos) {
    status_ = caso.status;
    resposta_ = caso.resposta;
    auto r = EnviarHeartbeat(config_, 0, 0, "");
    EXPECT_EQ(r.Sucesso, caso.sucesso) << caso.nome;
    EXPECT_EQ(r.Ativo, caso.ativo) << caso.nome;
    EXPECT_EQ(r.Cancelada, caso.cancelada) << caso.nome;
    std::vector<std::string> comandos;
    for (const auto& c : r.Comandos) comandos.push_back(std::to_string(c.Id) + " " + c.Tipo + " " + c.Params);
    EXPECT_EQ(comandos, caso.comandos) << caso.nome;
  }
  // The refusal must also be visible in the log, with the id as it was received and the command's
  // kind.
  EXPECT_NE(teste::LerTudo(ArquivoDoDia())
                .find("[ERRO] comando recusado: o id 7.5 nao e um numero inteiro (tipo consulta); nao foi executado nem "
                      "respondido"),
            std::string::npos);
  EXPECT_EQ(EnviarHeartbeat(config_, 0, 0, "").Erro, "HTTP 500: fora");
  status_ = 410;
  EXPECT_EQ(EnviarHeartbeat(config_, 0, 0, "").Erro, "conta cancelada");
  status_ = 200;
  // The element 1 is not an object, the one kind of bad answer that raises instead of coming back
  // in the result.
  resposta_ = R"({"data":{"comandos":[1]}})";
  EXPECT_THROW(EnviarHeartbeat(config_, 0, 0, ""), EJson);
  // A JSON string is valid JSON but has no members, so the answer is empty even though the text is
  // the very table name.
  EXPECT_EQ(ParametroTexto(R"("PEDIDO")", "tabela"), "");
  EXPECT_EQ(ParametroTexto(R"({"tabela":"PEDIDO"})", "tabela"), "PEDIDO");
}

// Commands queued in nuvem-dev, delivered with the heartbeat, run against a
// real database and answered.
class Comandos : public ::testing::TestWithParam<TDriver> {
 protected:
  // The table exists before the capture is installed and the rows come after it, so the inserts
  // pass through the capture triggers: the cancellation test needs a journal that is not empty.
  // The 500 rows are also well above the 200 that a query returns.
  void SetUp() override {
    auto con = agente_.Conectar();
    con->Executar(Pg() ? "create table pedido (id integer primary key, nome varchar(20))"
                       : "create table PEDIDO (ID integer not null primary key, NOME varchar(20))");
    agente_.AtivarEInstalar();
    TTransacao tx(*con);
    for (int i = 0; i < 500; ++i) {
      con->Executar("insert into " + Tabela() + " (id, nome) values (?, 'x')", TParametros::Posicionais({i}));
    }
    tx.Confirmar();
  }
  bool Pg() const { return GetParam() == TDriver::Postgres; }
  // Unquoted names are folded to lower case by PostgreSQL and to upper case by Firebird. The
  // folded form matters where the name is compared as text, as in the "cargadone:" control keys
  // and the answers' messages.
  std::string Tabela() const { return Pg() ? "pedido" : "PEDIDO"; }
  // Queues a command, runs what the heartbeat delivers, returns its result.
  TJson Rodar(const std::string& tipo, const TJson& params) {
    const int64_t id = agente_.Post("/dev/comandos", {{"agente", agente_.Config().AgenteUUID}, {"tipo", tipo},
                                                     {"params", params}})["id"];
    // The command arrives the way it does in operation, through the heartbeat's answer, and
    // ExecutarComandos posts the outcome; the result is then looked up under the id given when it
    // was queued.
    auto r = EnviarHeartbeat(agente_.Config(), 0, 0, "");
    ExecutarComandos(agente_.Config(), r.Comandos);
    auto resposta = ObterJson(agente_.Url() + "/dev/comandos/" + std::to_string(id), "");
    // An unreadable answer becomes a null JSON, on which these lookups give null again instead of
    // raising here.
    return LerJson(resposta.Texto).value_or(TJson())["data"]["resultado"];
  }
  // Follows the two shapes PostarResultado writes: resultado.msg when ok is true, erro otherwise.
  // The parameter is const, so the members looked up have to exist.
  std::string Msg(const TJson& resultado) { return resultado["ok"] ? resultado["resultado"]["msg"] : resultado["erro"]; }

  teste::TAgenteTeste agente_{GetParam()};
};

// Every TEST_P of the suite runs once per driver, with the driver's name in the test's name.
INSTANTIATE_TEST_SUITE_P(Servidores, Comandos, ::testing::Values(TDriver::Firebird, TDriver::Postgres),
                         [](const auto& p) { return teste::NomeDoDriver(p.param); });

TEST_P(Comandos, QueryRunsReadOnlyAndIsCutAt200Rows) {
  // Ids start at 0, so three rows match. The column titles come in the server's own letter case,
  // and lines are joined with CR LF.
  auto tres = Rodar("consulta", {{"sql", "select id, nome from " + Tabela() + " where id < 3 order by id"}});
  EXPECT_TRUE(tres["ok"]);
  EXPECT_EQ(Msg(tres), std::string(Pg() ? "id | nome" : "ID | NOME") + "\r\n0 | x\r\n1 | x\r\n2 | x\r\n(3 linha(s))");
  auto todas = Rodar("consulta", {{"sql", "select id from " + Tabela() + " order by id"}});
  const std::string texto = Msg(todas);
  // Of 500 rows the last one shown is id 199, the 200th. The closing count gives the rows shown,
  // not the rows that exist.
  EXPECT_NE(texto.find("\r\n199\r\n... (truncado: limite de 200 linhas)\r\n(200 linha(s))"), std::string::npos) << texto;
  // A write has to be answered as a failure, and the count on a new connection proves that no row
  // went.
  auto escrita = Rodar("consulta", {{"sql", "delete from " + Tabela()}});
  EXPECT_FALSE(escrita["ok"]) << escrita;
  EXPECT_EQ(agente_.Conectar()->ValorUnico("select count(*) from " + Tabela()).ComoInteiro(), 500);
  EXPECT_EQ(Msg(Rodar("consulta", {{"sql", "  "}})), "(consulta vazia)");
}

// The 20,000-character limit counts characters: 150 two-byte characters a
// row make 152 characters with the line's end, so 132 rows fit where a
// count of bytes would stop at 67.
TEST_P(Comandos, TheAnswersLimitCountsCharactersNotBytes) {
  auto con = agente_.Conectar();
  con->Executar(Pg() ? "create table consulta_utf (id integer primary key, v varchar(200))"
                     : "create table CONSULTA_UTF (ID integer not null primary key, V varchar(200) character set UTF8)");
  // The two bytes are the UTF-8 form of one letter, so the value is 150 characters long but 300
  // bytes.
  std::string cedilhas;
  for (int i = 0; i < 150; ++i) cedilhas += "\xC3\xA7";
  {
    // Committed before the query runs: ExecutarConsulta receives the configuration and not this
    // connection, so it could not see rows still pending here.
    TTransacao tx(*con);
    for (int i = 0; i < 200; ++i) {
      con->Executar("insert into consulta_utf (id, v) values (?, ?)", TParametros::Posicionais({i, cedilhas}));
    }
    tx.Confirmar();
  }
  const std::string texto = ExecutarConsulta(agente_.Config(), "select v from consulta_utf order by id");
  // 131 rows make 19,912 characters and the 132nd brings them to 20,064, so the row that crosses
  // the limit is still kept. The notice names the 200-row limit in either case; only the count of
  // 132 shows that the characters ended it.
  EXPECT_TRUE(texto.ends_with(cedilhas + "\r\n... (truncado: limite de 200 linhas)\r\n(132 linha(s))"))
      << texto.substr(texto.size() - 100);
}

// A query still running at its time limit is stopped, and the answer says
// why; the rows past those kept are not read off the wire (the statement
// below would take hours to send them all).
TEST_P(Comandos, AQueryIsStoppedAtItsTimeLimitAndAfterTheRowsItKeeps) {
  // Minutes of work; bounded, so a server is not kept busy for ever should
  // the stop fail.
  const std::string longa = Pg() ? "select pg_sleep(600)"
                                 : "execute block returns (n bigint) as begin n = 0; while (n < 3000000000) do n = n "
                                   "+ 1; suspend; end";
  try {
    ExecutarConsulta(agente_.Config(), longa, std::chrono::seconds(2));
    // Reached only when the query returns normally; an exception of another type is not caught
    // below and fails the test as well.
    ADD_FAILURE() << "the query was not stopped";
  } catch (const EBanco& e) {
    // rfind with position 0 finds the text only at the very start. What follows the parenthesis is
    // not compared.
    EXPECT_EQ(std::string(e.what()).rfind("consulta interrompida: passou do limite de 2 s e o banco foi mandado parar (",
                                          0),
              0u)
        << e.what();
  }
  // PostgreSQL sends every row unasked: ten rows of 2,005 characters reach
  // the limit, and each of the last twenty takes minutes to make. (Firebird
  // makes rows only as the client fetches them.)
  if (!Pg()) return;
  // Rows 101 to 120 sleep 600 seconds each, 200 minutes in all. The test on null only turns the
  // sleep into a condition that lets the row through.
  const std::string lenta =
      "select g, repeat('x', 2000) as pad from generate_series(1, 120) g where pg_sleep(case when g > 100 then 600 "
      "else 0 end) is not null";
  // With 60 seconds allowed, waiting for even one of the sleeping rows would end in the time-limit
  // error instead of this text.
  const std::string texto = ExecutarConsulta(agente_.Config(), lenta, std::chrono::seconds(60));
  EXPECT_NE(texto.find("\r\n... (truncado: limite de 200 linhas)\r\n(10 linha(s))"), std::string::npos)
      << texto.substr(texto.size() - 100);
}

TEST_P(Comandos, UnknownKindsAndReloadsAreAnsweredAndOnlyMappedTablesReload) {
  // Kinds are matched exactly: the capital letter alone makes this one unknown, and the answer
  // repeats it as it came.
  auto maiuscula = Rodar("Consulta", {{"sql", "select 1"}});
  EXPECT_EQ(Msg(maiuscula), "comando nao implementado neste agente: Consulta");
  EXPECT_NE(agente_.Log().find("[ERRO] comando #"), std::string::npos);
  // The parameter is a bare JSON string instead of an object with a tabela member, so it counts as
  // missing.
  EXPECT_EQ(Msg(Rodar("recarga_tabela", "PEDIDO")), "recarga_tabela sem o parametro \"tabela\"");
  auto fora = Rodar("recarga_tabela", {{"tabela", "ABCC"}});
  EXPECT_FALSE(fora["ok"]);
  EXPECT_NE(Msg(fora).find("nao esta no mapa de captura"), std::string::npos);

  auto con = agente_.Conectar();
  const std::string p = agente_.Config().Prefixo;
  // Marks the table as loaded, so that the empty value read after the reload can only come from
  // the reset.
  EscreverControle(*con, p, "cargadone:" + Tabela(), "1");
  // Named in another letter case than the map holds it: the map's own name.
  auto recarga = Rodar("recarga_tabela", {{"tabela", Pg() ? "PEDIDO" : "pedido"}});
  EXPECT_EQ(Msg(recarga), "tabela " + Tabela() + " zerada; refeita no proximo ciclo");
  EXPECT_EQ(LerControle(*con, p, "cargadone:" + Tabela(), "?"), "");

  EscreverControle(*con, p, "cargadone:" + Tabela(), "1");
  EscreverControle(*con, p, "cargapos:" + Tabela(), "0000-pos");
  // The planted failure serves one request: the second recarga_completa below succeeds without
  // anything being cleared in between.
  agente_.Post("/dev/falhas", {{"rota", "/api/v1/sync/recarga/iniciar"}, {"status", 500}});
  auto falha = Rodar("recarga_completa", TJson::object());
  EXPECT_EQ(Msg(falha).rfind("falha ao zerar o espelho na nuvem: ", 0), 0u) << falha;
  EXPECT_EQ(LerControle(*con, p, "cargadone:" + Tabela(), "?"), "1") << "the local progress is as it was";
  EXPECT_EQ(LerControle(*con, p, "cargapos:" + Tabela(), "?"), "0000-pos");
  EXPECT_EQ(Msg(Rodar("recarga_completa", TJson::object())),
            "espelho zerado; carga refeita no proximo ciclo (copia exata do local)");
  EXPECT_EQ(LerControle(*con, p, "cargadone:" + Tabela(), "?"), "");
  EXPECT_EQ(Msg(Rodar("enviar_logs", TJson::object())), "logs recentes enviados");
  // Nothing was uploaded: the mirror has no table to restore, which is no
  // success to report.
  EXPECT_EQ(Msg(Rodar("restore_reverso", TJson::object())),
            "restore reverso: a nuvem nao listou nenhuma tabela; nada foi restaurado");
}

// A full reload whose request to empty the mirror got no definite answer
// keeps the load progress reset: the cloud may have emptied the mirror and
// only the answer was lost. Only the cloud's own refusal puts it back.
TEST_P(Comandos, AFullReloadPutsTheProgressBackOnlyOnADefiniteRefusal) {
  // Statuses are not all alike here: 500 and 403 count as the cloud's refusal, while 504 is
  // grouped with a dropped link because neither tells whether the request was carried out.
  struct {
    const char* nome;
    TJson falha;
    const char* progresso;  // "cargadone:" after the command
  } casos[] = {
      {"refused with 500", {{"status", 500}}, "1"},
      {"refused with 403", {{"status", 403}}, "1"},
      {"the link dropped", {{"derrubar", true}}, ""},
      {"a gateway timed out", {{"status", 504}}, ""},
  };
  auto con = agente_.Conectar();
  const std::string p = agente_.Config().Prefixo;
  for (const auto& caso : casos) {
    // Both values are written again for each case, since the cases without a definite answer leave
    // them empty.
    EscreverControle(*con, p, "cargadone:" + Tabela(), "1");
    EscreverControle(*con, p, "cargapos:" + Tabela(), "0000-pos");
    // The table's entry is const, so a copy takes the route that all the cases share.
    TJson falha = caso.falha;
    falha["rota"] = "/api/v1/sync/recarga/iniciar";
    agente_.Post("/dev/falhas", falha);
    auto r = Rodar("recarga_completa", TJson::object());
    EXPECT_FALSE(r["ok"]) << caso.nome;
    EXPECT_EQ(Msg(r).rfind("falha ao zerar o espelho na nuvem: ", 0), 0u) << caso.nome << ": " << r;
    EXPECT_EQ(LerControle(*con, p, "cargadone:" + Tabela(), "?"), caso.progresso) << caso.nome;
    // The pointer's first character decides: "1" is true and expects the saved position back,
    // while "" holds only its terminator and expects the position empty too.
    EXPECT_EQ(LerControle(*con, p, "cargapos:" + Tabela(), "?"), *caso.progresso ? "0000-pos" : "") << caso.nome;
  }
  EXPECT_TRUE(agente_.Log().find("[ERRO] recarga_completa: a nuvem nao deu resposta definitiva (") != std::string::npos)
      << agente_.Log();
}

TEST_P(Comandos, CancellationStopsCaptureAndReactivationRebuildsTheMirror) {
  auto con = agente_.Conectar();
  const std::string p = agente_.Config().Prefixo;
  const std::string jornal = "select count(*) from " + p + "J";
  // Values that differ from the reset ones, so that the checks after reactivation prove a change:
  // the cursor goes from 42 to 0 and the load mark from 1 to empty.
  EscreverControle(*con, p, "cargadone:" + Tabela(), "1");
  EscreverControle(*con, p, "cursor", "42");
  // The journal holds the rows captured in SetUp; without this check, the zero after the
  // cancellation could mean that it had been empty all along.
  EXPECT_GT(con->ValorUnico(jornal).ComoInteiro(), 0);
  CancelarConta(agente_.Config());
  EXPECT_TRUE(ContaCancelada(agente_.Config()));
  EXPECT_EQ(con->ValorUnico(jornal).ComoInteiro(), 0) << "the queue is emptied";
  con = agente_.Conectar();
  // SetUp used the ids 0 to 499, so 1000, and 1001 further down, cannot collide with a primary
  // key.
  con->Executar("insert into " + Tabela() + " (id, nome) values (1000, 'cancelada')");
  EXPECT_EQ(con->ValorUnico(jornal).ComoInteiro(), 0) << "nothing is captured while cancelled";
  // Two capture triggers: UUID and journal on Firebird, row and TRUNCATE on
  // PostgreSQL.
  EXPECT_NE(agente_.Log().find(std::string("conta CANCELADA na nuvem: 2") +
                               " gatilho(s) de captura desativado(s)."),
            std::string::npos)
      << agente_.Log();

  EXPECT_TRUE(ReativarConta(agente_.Config()));
  EXPECT_FALSE(ContaCancelada(agente_.Config()));
  EXPECT_EQ(LerControle(*con, p, "cancelado", "?"), "");
  EXPECT_EQ(LerControle(*con, p, "cursor", "?"), "0");
  EXPECT_EQ(LerControle(*con, p, "cargadone:" + Tabela(), "?"), "") << "the whole load is made again";
  con = agente_.Conectar();
  con->Executar("insert into " + Tabela() + " (id, nome) values (1001, 'de volta')");
  // Exactly one entry: the row inserted after the reactivation is captured, and the one written
  // while cancelled is not picked up afterwards.
  EXPECT_EQ(con->ValorUnico(jornal).ComoInteiro(), 1);
  EXPECT_NE(agente_.Log().find("gatilho(s) religado(s). A carga completa sera refeita para o espelho voltar a bater."),
            std::string::npos);
}

TEST_P(Comandos, MaintenanceOperationsAreChosenByTheirTrimmedName) {
  // The spaces and the capital letter must both be tolerated: on Firebird this runs as inventario.
  auto inventario = Rodar("manutencao", {{"operacao", " Inventario "}});
  if (Pg()) {
    // The operations read Firebird's catalogue: on PostgreSQL the server's
    // refusal is the answer.
    EXPECT_FALSE(inventario["ok"]) << inventario;
  } else {
    EXPECT_TRUE(inventario["ok"]) << inventario;
    EXPECT_NE(Msg(inventario).find(" <== ESTE AGENTE"), std::string::npos) << Msg(inventario);
    // The prefix is given in lower case with spaces around it and must still be recognised as the
    // agent's own. The journal table ABCJ found afterwards shows that nothing was dropped.
    auto propria = Rodar("manutencao", {{"operacao", "remover_prefixo"}, {"prefixo", " abc "}});
    EXPECT_FALSE(propria["ok"]) << "the agent's own prefix is never removed";
    EXPECT_GT(agente_.Conectar()->ValorUnico("select count(*) from rdb$relations where rdb$relation_name = 'ABCJ'")
                  .ComoInteiro(),
              0);
  }
  // The unknown name is quoted in the answer with its inner apostrophe doubled, so apagar'tudo
  // appears as 'apagar''tudo'. The text is the same on both servers, unlike the inventory above.
  EXPECT_EQ(Msg(Rodar("manutencao", {{"operacao", "apagar'tudo"}})),
            "operacao de manutencao desconhecida: 'apagar''tudo' (conhecidas: inventario, reparar_gerador, "
            "remover_prefixo)");
}

TEST(GatilhosDeCaptura, OnlyTheExactNamePatternIsSwitched) {
  // Accepted in either letter case: the prefix, T or U, an underscore and a number filled with
  // zeros to four digits, which may grow longer, as 12345 does.
  for (const char* nome : {"AB1T_0007", "AB1U_0007", "ab1t_0007", "AB1T_12345"}) {
    EXPECT_TRUE(EhGatilhoDeCaptura(nome, "AB1")) << nome;
  }
  // Each name breaks one rule: too few digits, a wrong letter, a zero-filled number of five
  // digits, text before the prefix, text after the number, and the letter E, which is not in the
  // default set.
  for (const char* nome : {"AB1T_7", "AB1X_0007", "AB1T_00070", "XAB1T_0007", "AB1T_0007A", "AB1E_0007"}) {
    EXPECT_FALSE(EhGatilhoDeCaptura(nome, "AB1")) << nome;
  }
  // The third argument replaces the set of accepted letters, so E passes here although it was
  // refused just above.
  EXPECT_TRUE(EhGatilhoDeCaptura("ab1e_0003", "AB1", "TUE"));
}

}  // namespace
}  // namespace veltrane
