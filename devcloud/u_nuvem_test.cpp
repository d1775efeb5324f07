// nuvem-dev as the agent and the tests see it: over HTTP, with the agent's
// own API client.
#include "u_nuvem.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "apoio_teste/u_apoio_teste.h"
#include "foundation/u_assinatura.h"
#include "foundation/u_codificacao.h"
#include "foundation/u_http.h"
#include "foundation/u_log.h"
#include "apoio_teste/u_servidor_http_teste.h"
#include "foundation/u_resumo.h"
#include "platform/u_processo.h"

namespace veltrane::nuvem {
namespace {

// Ativar sends this text in the manifest and VersaoCliente signs the same text, so the items of
// the tests carry a version the cloud already knows. A change to a field moves both sides
// together.
const char* kDescritorCliente = R"({"nome":"CLIENTE","campos":[
    {"nome":"ID","tipo":"INTEGER","notnull":true},{"nome":"NOME","tipo":"VARCHAR","notnull":false,"tamanho":60}],
    "chaveprimaria":["ID"],"fks":[],"qtdlinhas":0})";

// A nuvem-dev of its own on a free port, for one test.
class NuvemDev : public ::testing::Test {
 protected:
  // Order matters here: Abrir binds and returns the free port, so url_ is complete before the
  // serving thread starts. The poll then waits until a request gets an HTTP answer of some kind,
  // even an error, since -1 is what the client gives when there is none.
  void SetUp() override {
    TOpcoesNuvem opcoes;
    opcoes.Porta = 0;
    opcoes.Pasta = pasta_.Caminho().string();
    // Two rows a page, so that the three rows of the restore test need a second page.
    opcoes.PaginaRestore = 2;
    // Read here once, so a derived fixture has to choose the value in its constructor.
    opcoes.Compressao = compressao_;
    nuvem_ = std::make_unique<TNuvemDev>(opcoes);
    url_ = "http://127.0.0.1:" + std::to_string(nuvem_->Abrir());
    linha_ = std::thread([this] { nuvem_->Servir(); });
    while (ObterJson(url_ + "/nada", "").Status == -1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Parar comes before join because Servir runs until it is told to stop. The HTTP limits go back
  // to their defaults here since a test may have shortened them, and they belong to the client
  // functions, not to this fixture.
  void TearDown() override {
    nuvem_->Parar();
    linha_.join();
    DefinirLimitesHttp(TLimitesHttp{});
  }

  // A body that is not JSON fails the test without ending it: the caller gets a null value and
  // goes on.
  TJson Json(const TRespostaHttp& r) {
    auto corpo = LerJson(r.Texto);
    EXPECT_TRUE(corpo.has_value()) << r.Status << " " << r.Texto;
    return corpo.value_or(TJson());
  }
  // The empty default token serves the /dev/ routes and the enrolment, which come before the
  // caller has a token.
  TRespostaHttp Post(const std::string& rota, const TJson& corpo, const std::string& token = "") {
    return PostarJson(url_ + rota, EscreverJson(corpo), token);
  }
  // Takes the "data" member of a 200 reply. Another status is recorded as a failure with the
  // reply's text, and the body is still read.
  TJson DadosOk(const TRespostaHttp& r) {
    EXPECT_EQ(r.Status, 200) << r.Texto;
    return Json(r)["data"];
  }

  // Registers a code and enrols an agent with one known table.
  struct TAtivado {
    // Token authorises the agent routes, Uuid names the agent in the /dev/ routes, and Prefixo is
    // whatever the cloud answered, which may differ from the one asked for.
    std::string Token, Uuid, Prefixo;
  };
  // The code's name comes from the prefix: "ABC" gives "COD-ABC", and an empty prefix gives
  // "COD-". Two calls with an empty prefix therefore enrol twice under one code. The manifest says
  // firebird3 whatever `sgbd` is; `sgbd` goes into the code alone.
  TAtivado Ativar(const std::string& sgbd = "firebird", const std::string& prefixo = "ABC") {
    TJson codigo = {{"codigo", "COD-" + prefixo}, {"sgbd", sgbd}, {"cliente", "Padaria Sao Joao"}};
    // The member is left out, not sent empty, when the cloud is to draw the prefix.
    if (!prefixo.empty()) codigo["prefixo"] = prefixo;
    DadosOk(Post("/dev/codigos", codigo));
    TJson pedido = {{"codigo", "COD-" + prefixo},
                    {"manifesto", {{"sgbd", "firebird3"}, {"tabelas", TJson::array({*LerJson(kDescritorCliente)})}}},
                    {"maquina", {{"nome", "DEV-AGENTE"}, {"so", "Windows"}}}};
    TJson dados = DadosOk(Post("/api/v1/ativacao", pedido));
    return {dados["token"], dados["agenteuuid"], dados["prefixoobjetos"]};
  }

  // Signed in the Firebird dialect whatever the agent's database, so it suits agents enrolled with
  // Ativar's default `sgbd`, as those that send batches here are.
  std::string VersaoCliente() {
    return AssinaturaDoDescritor(*LerJson(kDescritorCliente), TDialetoAssinatura::Firebird);
  }
  // The number is the caller's to keep: an agent's first batch is 1, and the cloud checks that the
  // next one follows.
  TJson Lote(const TAtivado& a, int64_t numero, TJson itens) {
    return {{"agente", a.Uuid}, {"lote", numero}, {"tipo", "dados"}, {"itens", std::move(itens)}};
  }
  // An empty `versao` stands for the current CLIENTE signature, so an item of another table has to
  // bring its own. A delete carries no "dados". ID is 1 in every row built here: what tells rows
  // apart is the syncid.
  TJson Item(const std::string& syncid, const std::string& op, const std::string& nome = "",
             const std::string& tabela = "CLIENTE", std::string versao = "") {
    TJson item = {{"tabela", tabela}, {"versao", versao.empty() ? VersaoCliente() : versao}, {"syncid", syncid}, {"op", op}};
    if (op != "D") item["dados"] = {{"ID", 1}, {"NOME", nome}};
    return item;
  }
  // Looks at the stored rows through the development API, without a token, so a check does not
  // lean on the agent routes under test.
  TJson Espelho(const TAtivado& a, const std::string& tabela = "CLIENTE") {
    return DadosOk(ObterJson(url_ + "/dev/espelho?agente=" + a.Uuid + "&tabela=" + tabela, ""))["linhas"];
  }

  bool compressao_ = true;  // set before SetUp
  teste::TPastaTemporaria pasta_;
  // Built in SetUp, once the folder and options are known. Declared after pasta_, it is destroyed
  // first, while the folder with its state file still exists.
  std::unique_ptr<TNuvemDev> nuvem_;
  std::thread linha_;
  std::string url_;
};

// nuvem-dev taking compressed bodies and compressing its replies, or told not
// to: the agent's client gets its batches through either way, the wire
// carries what the cloud takes, and a refusal is said once in the log.
class NuvemDevCompressao : public NuvemDev, public ::testing::WithParamInterface<bool> {
 protected:
  // GoogleTest constructs the fixture before it calls SetUp, which makes this the place to set the
  // option.
  NuvemDevCompressao() { compressao_ = GetParam(); }
};

// The generator turns the bool into the test name's suffix, so a failure tells which of the two
// clouds it came from.
INSTANTIATE_TEST_SUITE_P(Nuvem, NuvemDevCompressao, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "ComCompressao" : "SemCompressao"; });

TEST_P(NuvemDevCompressao, BatchesGetThroughAndTheWireCarriesWhatTheCloudTakes) {
  // Sends the log to this test's own folder, so that the search at the end sees lines of this run
  // alone.
  IniciarLog(pasta_ / "logs");
  auto a = Ativar();
  for (int64_t lote = 1; lote <= 2; ++lote) {
    TJson itens = TJson::array();
    // Forty rows that differ by a few characters compress well, which leaves a wide margin for the
    // one-third limit below. The batch number in the syncid keeps the two batches from overwriting
    // each other's rows.
    for (int i = 0; i < 40; ++i) {
      itens.push_back(Item("u" + std::to_string(lote) + "-" + std::to_string(i), "U",
                           "Cliente Jo\xC3\xA3o " + std::to_string(i)));
    }
    const std::string corpo = EscreverJson(Lote(a, lote, itens));
    // BytesNaRede is a running count, so the cost of one exchange is the difference between two
    // readings.
    const int64_t antes = BytesNaRede();
    auto r = DadosOk(PostarJson(url_ + "/api/v1/sync/lotes", corpo, a.Token));
    EXPECT_EQ(r["resultado"], "ok");
    const int64_t na_rede = BytesNaRede() - antes;
    if (GetParam()) {
      EXPECT_LT(na_rede, static_cast<int64_t>(corpo.size()) / 3);
    } else {
      // Uncompressed, the wire carries the whole body plus headers, hence more than the body's
      // size. The first batch goes compressed, is answered 415 and goes again as plain text.
      EXPECT_GT(na_rede, static_cast<int64_t>(corpo.size())) << "sent uncompressed (the first one twice)";
    }
  }
  // Two batches of 40 distinct syncids: none lost, and the batch that was sent twice was not
  // stored twice.
  EXPECT_EQ(Espelho(a).size(), 80u);

  // Replies are compressed only by the cloud that compresses.
  const int64_t antes = BytesNaRede();
  // Texto holds the reply already decompressed, so its size is the uncompressed length that the
  // bytes on the wire are compared with.
  auto espelho = ObterJson(url_ + "/dev/espelho?agente=" + a.Uuid + "&tabela=CLIENTE", "");
  EXPECT_EQ(LerJson(espelho.Texto).value()["data"]["linhas"].size(), 80u);
  // One comparison for both clouds: below a third must be true with compression and false without
  // it.
  EXPECT_EQ(BytesNaRede() - antes < static_cast<int64_t>(espelho.Texto.size()) / 3, GetParam());

  const std::string log = teste::LerTudo(ArquivoDoDia());
  const std::string linha = "a nuvem nao aceita corpo comprimido em " + url_ + "/api/v1/sync/lotes (HTTP 415)";
  // The line must be there exactly when the cloud refuses compression.
  EXPECT_EQ(log.find(linha) != std::string::npos, !GetParam()) << log;
  // First and last occurrence at the same place means at most one line, although two batches were
  // sent. When the line is absent both searches give npos, and the check holds as well.
  EXPECT_EQ(log.find(linha), log.rfind(linha)) << log;
}

// What the cloud does with a content coding it does not take: 415, saying
// which it takes, and nothing stored.
TEST_P(NuvemDevCompressao, ACodingTheCloudDoesNotTakeGets415) {
  auto a = Ativar();
  // A bare httplib client, because the test has to put its own Content-Encoding on the request,
  // which the agent's client decides by itself.
  httplib::Client cliente(url_);
  const std::string gzip = teste::BombaGzip(1);  // a gzip body of one MiB of spaces, trailer left out
  struct Caso {
    const char* codificacao;
    // Whether 415 is expected. Only gzip depends on the parameter; the other two are refused by
    // both clouds.
    bool recusado;
  } casos[] = {{"br", true}, {"zstd", true}, {"gzip", !GetParam()}};
  // The same gzip bytes go out under each name, so the header alone decides the refusal.
  for (const auto& c : casos) {
    httplib::Headers cabecalhos = {{"Authorization", "Bearer " + a.Token}, {"Content-Encoding", c.codificacao}};
    auto r = cliente.Post("/api/v1/sync/estrutura", cabecalhos, gzip, "application/json");
    ASSERT_TRUE(r) << c.codificacao;
    // Compares only "is it 415". An accepted gzip body holds spaces and no JSON, so it may well
    // get another error, and that is not a refusal of the coding.
    EXPECT_EQ(r->status == 415, c.recusado) << c.codificacao << ": " << r->status << " " << r->body;
    if (c.recusado) {
      // The header of the 415 tells the client what to send next: gzip, or identity when no coding
      // is taken.
      EXPECT_EQ(r->get_header_value("Accept-Encoding"), GetParam() ? "gzip" : "identity");
      EXPECT_EQ(TextoEm(*LerJson(r->body), "error.codigo", ""), "CODIFICACAO_RECUSADA");
    }
  }
}

TEST_F(NuvemDev, EnrolmentGivesTokenUuidAndPrefix) {
  auto a = Ativar("firebird", "ABC");
  EXPECT_EQ(a.Prefixo, "ABC");
  // A UUID in its text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(a.Uuid.size(), 36u);
  EXPECT_FALSE(a.Token.empty());

  // Without a prefix on the code one is drawn, and kept for the next enrolment.
  auto b = Ativar("postgres", "");
  // ASSERT and not EXPECT, since the next lines index into the string.
  ASSERT_EQ(b.Prefixo.size(), 3u);
  EXPECT_TRUE(b.Prefixo[0] >= 'A' && b.Prefixo[0] <= 'Z');
  for (char c : b.Prefixo) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << b.Prefixo;
  // Registers and enrols "COD-" a second time, again without a prefix: the drawn prefix stays,
  // while the token is a new one.
  auto c = Ativar("postgres", "");
  EXPECT_EQ(c.Prefixo, b.Prefixo);
  EXPECT_NE(c.Token, b.Token);

  auto perfil = DadosOk(ObterJson(url_ + "/api/v1/ativacao/perfil?codigo=COD-ABC", ""));
  EXPECT_EQ(perfil["sgbd"], "firebird");
  EXPECT_EQ(perfil["cliente"], "Padaria Sao Joao");
  auto agentes = DadosOk(ObterJson(url_ + "/dev/agentes", ""))["agentes"];
  // Three enrolments make three agents, even though the last two share a code.
  EXPECT_EQ(agentes.size(), 3u);
  // No batch received yet, which is why the first one an agent sends is number 1.
  EXPECT_EQ(agentes[0]["numerolote"], 0);
}

// Both ways of using a code, enrolling with it and asking for its profile, have to answer 404 with
// a JSON error that a person can be shown.
TEST_F(NuvemDev, UnknownCodeIsRefusedWithAnErrorCode) {
  auto r = Post("/api/v1/ativacao", {{"codigo", "NAO-EXISTE"}, {"manifesto", {{"tabelas", TJson::array()}}}});
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(Json(r)["error"]["codigo"], "CODIGO_INVALIDO");
  auto p = ObterJson(url_ + "/api/v1/ativacao/perfil?codigo=NAO-EXISTE", "");
  EXPECT_EQ(p.Status, 404);
  EXPECT_FALSE(Json(p)["error"]["mensagem"].get<std::string>().empty());
}

TEST_F(NuvemDev, AgentRoutesNeedAValidToken) {
  auto a = Ativar();
  // No token at all and a token the cloud never issued must be treated alike.
  for (const std::string token : {"", "invalido"}) {
    EXPECT_EQ(Post("/api/v1/agentes/heartbeat", {{"versao", "0.2.45"}}, token).Status, 401);
    EXPECT_EQ(ObterJson(url_ + "/api/v1/sync/descida", token).Status, 401);
    EXPECT_EQ(Post("/api/v1/sync/lotes", Lote(a, 1, TJson::array()), token).Status, 401);
  }
  // The control: the same heartbeat with the real token gets 200, so the refusals above come from
  // the token and not from the body.
  EXPECT_EQ(Post("/api/v1/agentes/heartbeat", {{"versao", "0.2.45"}}, a.Token).Status, 200);
}

TEST_F(NuvemDev, HeartbeatHandsOutCommandsOnceAndKeepsTheirResults) {
  auto a = Ativar();
  // The id the cloud gives is used twice: to recognise the command in the heartbeat and to build
  // the routes that report on it.
  auto id = DadosOk(Post("/dev/comandos", {{"agente", a.Uuid}, {"tipo", "enviar_logs"}, {"params", {{"x", 1}}}}))["id"];
  auto hb = DadosOk(Post("/api/v1/agentes/heartbeat", {{"versao", "0.2.45"}, {"telemetria", {{"fila", 0}}}}, a.Token));
  EXPECT_EQ(hb["ativo"], true);
  ASSERT_EQ(hb["comandos"].size(), 1u);
  EXPECT_EQ(hb["comandos"][0]["id"], id);
  EXPECT_EQ(hb["comandos"][0]["tipo"], "enviar_logs");
  EXPECT_EQ(hb["comandos"][0]["params"]["x"], 1);
  // The command has no result yet at this point, so it is the delivery, not the completion, that
  // takes it off the list.
  hb = DadosOk(Post("/api/v1/agentes/heartbeat", {{"versao", "0.2.45"}}, a.Token));
  EXPECT_TRUE(hb["comandos"].empty()) << "delivered once";

  std::string rota = "/api/v1/agentes/comando/" + std::to_string(id.get<int64_t>());
  // Progress reports gather in a list, while the result is one value; the checks below rely on
  // that difference.
  PostarJson(url_ + rota + "/progresso", R"({"progresso":{"fase":1}})", a.Token);
  PostarJson(url_ + rota + "/resultado", R"({"ok":true,"resultado":{"msg":"feito"}})", a.Token);
  auto comando = DadosOk(ObterJson(url_ + "/dev/comandos/" + std::to_string(id.get<int64_t>()), ""));
  // The outer "resultado" is the whole report as the agent posted it, and the inner one is that
  // report's own member.
  EXPECT_EQ(comando["resultado"]["resultado"]["msg"], "feito");
  EXPECT_EQ(comando["progresso"].size(), 1u);
  EXPECT_EQ(comando["entregue"], true);
}

// The two states reach the agent differently: a paused account still gets 200 with "ativo" false,
// whereas a cancelled one gets 410 and no normal reply.
TEST_F(NuvemDev, PausedAndCancelledAccounts) {
  auto a = Ativar();
  DadosOk(Post("/dev/conta", {{"agente", a.Uuid}, {"ativo", false}}));
  EXPECT_EQ(DadosOk(Post("/api/v1/agentes/heartbeat", {{"versao", "0.2.45"}}, a.Token))["ativo"], false);
  DadosOk(Post("/dev/conta", {{"agente", a.Uuid}, {"cancelada", true}}));
  EXPECT_EQ(Post("/api/v1/agentes/heartbeat", {{"versao", "0.2.45"}}, a.Token).Status, 410);
}

TEST_F(NuvemDev, BatchProtocolKeepsNumbersInStep) {
  auto a = Ativar();
  // An agent starts at batch 1. Once it is applied the cloud expects 2, the number both refusals
  // below must name.
  auto r = DadosOk(Post("/api/v1/sync/lotes", Lote(a, 1, {Item("u1", "U", "Ana")}), a.Token));
  EXPECT_EQ(r["resultado"], "ok");

  // The same number again: a duplicate, with the number expected.
  r = DadosOk(Post("/api/v1/sync/lotes", Lote(a, 1, {Item("u1", "U", "Outra")}), a.Token));
  // A duplicate is a 200, not an error: an agent that missed the first answer can move on to the
  // expected number.
  EXPECT_EQ(r["resultado"], "duplicado");
  EXPECT_EQ(r["loteesperado"], 2);

  // A number ahead: 409 with the expected number at the top level.
  auto fora = Post("/api/v1/sync/lotes", Lote(a, 5, {Item("u1", "U", "Outra")}), a.Token);
  EXPECT_EQ(fora.Status, 409);
  EXPECT_EQ(Json(fora)["loteesperado"], 2);

  ASSERT_EQ(Espelho(a).size(), 1u);
  EXPECT_EQ(Espelho(a)[0]["dados"]["NOME"], "Ana") << "refused batches change nothing";
  // The last number applied, one less than the number expected: neither the repeat of 1 nor the
  // jump to 5 moved it.
  EXPECT_EQ(DadosOk(ObterJson(url_ + "/dev/agentes", ""))["agentes"][0]["numerolote"], 1);
}

TEST_F(NuvemDev, ItemsApplyAsUpsertAndDelete) {
  auto a = Ativar();
  // Sent as u2, u1, u3 on purpose: the mirror is read back in syncid order, not in order of
  // arrival.
  DadosOk(Post("/api/v1/sync/lotes", Lote(a, 1, {Item("u2", "U", "Bia"), Item("u1", "U", "Ana"), Item("u3", "U", "Caio")}),
               a.Token));
  // Deleting a row the mirror does not have is accepted, so a repeated or late delete cannot block
  // the batch.
  auto r = DadosOk(Post("/api/v1/sync/lotes",
                        Lote(a, 2, {Item("u1", "U", "Ana Maria"), Item("u3", "D"), Item("nao-existe", "D")}), a.Token));
  EXPECT_EQ(r["resultado"], "ok");
  auto linhas = Espelho(a);
  ASSERT_EQ(linhas.size(), 2u);
  EXPECT_EQ(linhas[0]["syncid"], "u1");
  EXPECT_EQ(linhas[0]["dados"]["NOME"], "Ana Maria");
  EXPECT_EQ(linhas[1]["syncid"], "u2");
}

// However the rows of a batch are filed, the changes to one row take effect
// in the order the batch gives them.
TEST_F(NuvemDev, ChangesToOneRowInABatchTakeEffectInTheirOrder) {
  auto a = Ativar();
  // Traced by row: u9 is written, deleted and written again as "b"; u1 ends as "x2"; u7 is written
  // and then deleted; u5 is written once. That leaves u1, u5 and u9. Grouping all deletes before
  // or after the writes would give another result.
  DadosOk(Post("/api/v1/sync/lotes",
               Lote(a, 1, {Item("u9", "U", "a"), Item("u1", "U", "x"), Item("u9", "D"), Item("u7", "U", "c"),
                           Item("u5", "U", "y"), Item("u1", "U", "x2"), Item("u9", "U", "b"), Item("u7", "D")}),
               a.Token));
  auto linhas = Espelho(a);
  ASSERT_EQ(linhas.size(), 3u);
  EXPECT_EQ(linhas[0]["syncid"], "u1");
  EXPECT_EQ(linhas[0]["dados"]["NOME"], "x2");
  EXPECT_EQ(linhas[1]["syncid"], "u5");
  EXPECT_EQ(linhas[2]["syncid"], "u9");
  EXPECT_EQ(linhas[2]["dados"]["NOME"], "b");
}

TEST_F(NuvemDev, UnknownOrStaleStructureHoldsTheWholeBatchBack) {
  auto a = Ativar();
  // Only u1 carries a known version. PEDIDO has no structure yet, and u2 names a signature that
  // CLIENTE does not have.
  auto pedido = Lote(a, 1, {Item("u1", "U", "Ana"), Item("p1", "U", "x", "PEDIDO", std::string(64, 'a')),
                            Item("u2", "U", "Bia", "CLIENTE", std::string(64, 'b')), Item("p2", "U", "y", "PEDIDO",
                                                                                           std::string(64, 'a'))});
  auto r = DadosOk(Post("/api/v1/sync/lotes", pedido, a.Token));
  // Held back is a 200 with its own result, so the agent can tell it from a failure and send the
  // structures asked for.
  EXPECT_EQ(r["resultado"], "retido");
  // Three items are at fault but two entries come back: the two PEDIDO items share a version and
  // are listed once, in order of first appearance.
  ASSERT_EQ(r["versoesfaltantes"].size(), 2u) << r;
  EXPECT_EQ(r["versoesfaltantes"][0]["tabela"], "PEDIDO");
  EXPECT_EQ(r["versoesfaltantes"][1]["tabela"], "CLIENTE");
  // u1 was good and still is not stored: a batch goes in whole or not at all.
  EXPECT_TRUE(Espelho(a).empty());

  // Once the structure arrives, a batch with its signature goes in.
  TJson pedido_tabela = *LerJson(R"({"nome":"PEDIDO","campos":[{"nome":"ID","tipo":"INTEGER","notnull":true}],
      "chaveprimaria":["ID"],"fks":[],"qtdlinhas":0})");
  DadosOk(Post("/api/v1/sync/estrutura", {{"tabela", pedido_tabela}}, a.Token));
  // Computed from the same descriptor that was just sent. The cloud has to reach the same
  // signature by itself for the batch to pass.
  std::string versao = AssinaturaDoDescritor(pedido_tabela, TDialetoAssinatura::Firebird);
  // Number 1 again: a batch held back does not use up its number.
  r = DadosOk(Post("/api/v1/sync/lotes", Lote(a, 1, {Item("p1", "U", "x", "PEDIDO", versao)}), a.Token));
  EXPECT_EQ(r["resultado"], "ok");
}

TEST_F(NuvemDev, MalformedRequestsGetJsonErrors) {
  auto a = Ativar();
  // One request and the status it must get. The bodies go wrong one step further each time: not
  // JSON, not an object, a number given as text, no items, an item without its members, an update
  // without "dados".
  struct Caso {
    std::string rota;
    std::string corpo;
    int status;
  } casos[] = {
      {"/api/v1/sync/lotes", "nao e json", 400},
      {"/api/v1/sync/lotes", "[1,2]", 400},
      {"/api/v1/sync/lotes", R"({"lote":"1","itens":[]})", 400},
      {"/api/v1/sync/lotes", R"({"lote":1})", 400},
      {"/api/v1/sync/lotes", R"({"lote":1,"itens":[{"tabela":"CLIENTE"}]})", 400},
      {"/api/v1/sync/lotes", R"({"lote":1,"itens":[{"tabela":"CLIENTE","versao":"x","syncid":"a","op":"U"}]})", 400},
      {"/api/v1/sync/estrutura", R"({"tabela":"CLIENTE"})", 400},
      {"/api/v1/sync/estrutura", R"({"tabela":{"nome":"X","campos":[{"nome":1}]}})", 400},
      {"/api/v1/sync/descida/ack", R"({"lote":"x"})", 400},
      {"/api/v1/nao/existe", "{}", 404},
  };
  for (const auto& c : casos) {
    auto r = PostarJson(url_ + c.rota, c.corpo, a.Token);
    EXPECT_EQ(r.Status, c.status) << c.rota << " " << c.corpo << " -> " << r.Texto;
    // The 404 of a route that does not exist has to carry a JSON error too, so the agent can read
    // every refusal here the same way.
    EXPECT_TRUE(Json(r)["error"]["codigo"].is_string()) << r.Texto;
  }
  EXPECT_EQ(DadosOk(Post("/api/v1/agentes/heartbeat", {{"versao", "0.2.45"}}, a.Token))["ativo"], true)
      << "still serving";
}

TEST_F(NuvemDev, DownstreamBatchesUntilAcknowledged) {
  auto a = Ativar();
  TJson itens = TJson::array({{{"tabela", "CLIENTE"}, {"syncid", "u9"}, {"op", "U"}, {"dados", {{"NOME", "Zeca"}}}}});
  // The cloud numbers its downstream batches itself; the acknowledgement must quote this number.
  auto lote = DadosOk(Post("/dev/descida", {{"agente", a.Uuid}, {"itens", itens}}))["lote"];
  auto descida = DadosOk(ObterJson(url_ + "/api/v1/sync/descida", a.Token));
  EXPECT_EQ(descida["lote"], lote);
  EXPECT_EQ(descida["itens"], itens);
  EXPECT_EQ(DadosOk(ObterJson(url_ + "/api/v1/sync/descida", a.Token))["lote"], lote) << "again until acknowledged";

  // The acknowledgement is what takes the batch off the queue. Reading it twice above did not.
  PostarJson(url_ + "/api/v1/sync/descida/ack", "{\"lote\":" + std::to_string(lote.get<int64_t>()) + ",\"renumerados\":[]}",
             a.Token);
  // Reports on single rows go to a route of their own and are kept apart from the
  // acknowledgements.
  PostarJson(url_ + "/api/v1/sync/descida/falhas", R"({"falhas":[],"aplicados":["u9"]})", a.Token);
  auto vazio = ObterJson(url_ + "/api/v1/sync/descida", a.Token);
  EXPECT_EQ(vazio.Status, 200);
  // With nothing pending the reply is still a 200 but has no "data" member, so DadosOk would not
  // show the difference.
  EXPECT_FALSE(Json(vazio).contains("data"));
  auto relatos = DadosOk(ObterJson(url_ + "/dev/descida?agente=" + a.Uuid, ""));
  EXPECT_EQ(relatos["acks"].size(), 1u);
  EXPECT_EQ(relatos["falhas"][0]["aplicados"][0], "u9");
}

TEST_F(NuvemDev, DownstreamBatchMadeInTheCloudIsInItsMirrorAtOnce) {
  auto a = Ativar();
  // With "espelhar" the items also go into the mirror. u1 is inserted with NOME and ID, then its
  // update changes NOME and leaves ID at 1; u2 is inserted and deleted. The bare 42 is not an
  // item: the mirror passes over it, yet it stays in the queued batch.
  Post("/dev/descida", {{"agente", a.Uuid}, {"espelhar", true},
                        {"itens", TJson::array({{{"tabela", "CLIENTE"}, {"syncid", "u1"}, {"op", "I"}, {"dados", {{"NOME", "Ana"}, {"ID", 1}}}},
                                                {{"tabela", "CLIENTE"}, {"syncid", "u2"}, {"op", "I"}, {"dados", {{"NOME", "Bia"}}}},
                                                {{"tabela", "CLIENTE"}, {"syncid", "u1"}, {"op", "U"}, {"dados", {{"NOME", "Ana Maria"}}}},
                                                {{"tabela", "CLIENTE"}, {"syncid", "u2"}, {"op", "D"}},
                                                42})}});
  auto linhas = Espelho(a);
  ASSERT_EQ(linhas.size(), 1u);
  EXPECT_EQ(linhas[0]["syncid"], "u1");
  EXPECT_EQ(linhas[0]["dados"], TJson({{"NOME", "Ana Maria"}, {"ID", 1}})) << "a change merges into the stored row";
  // All five entries, the 42 included, go down to the agent unchanged.
  EXPECT_EQ(DadosOk(ObterJson(url_ + "/api/v1/sync/descida", a.Token))["itens"].size(), 5u) << "and is queued as sent";
}

TEST_F(NuvemDev, RestorePagesWalkTheMirrorAndReloadEmptiesIt) {
  auto a = Ativar();
  DadosOk(Post("/api/v1/sync/lotes", Lote(a, 1, {Item("u1", "U", "A"), Item("u2", "U", "B"), Item("u3", "U", "C")}),
               a.Token));
  // The list of tables comes from the cloud, so an agent that lost its database can learn what
  // there is to restore.
  EXPECT_EQ(DadosOk(ObterJson(url_ + "/api/v1/sync/restore/tabelas", a.Token))["tabelas"], TJson::array({"CLIENTE"}));
  std::vector<std::string> vistos;
  std::string depois;
  // With two rows a page, the first reply brings u1 and u2 and the second u3. The limit of five
  // keeps a cursor that fails to advance from looping forever.
  for (int pagina = 0; pagina < 5; ++pagina) {
    auto dados = DadosOk(ObterJson(url_ + "/api/v1/sync/restore?tabela=CLIENTE&depois=" + depois, a.Token));
    for (const auto& item : dados["itens"]) vistos.push_back(item["syncid"]);
    // A null "proximo" marks the last page; otherwise its value is passed back as "depois". The
    // walk begins with an empty one.
    if (dados["proximo"].is_null()) break;
    depois = dados["proximo"];
  }
  EXPECT_EQ(vistos, (std::vector<std::string>{"u1", "u2", "u3"}));

  // Starting a reload drops the rows the cloud held for this agent, which then sends them again.
  DadosOk(Post("/api/v1/sync/recarga/iniciar", TJson::object(), a.Token));
  EXPECT_TRUE(Espelho(a).empty());
}

TEST_F(NuvemDev, UpdatesArePublishedCheckedAndDownloaded) {
  auto a = Ativar();
  // The control bytes make the content binary, hence the base64 in the request and the comparison
  // of the whole downloaded file.
  const std::string programa = "binario do servico \x01\x02";
  auto publicar = [&](const std::string& versao, const std::string& plataforma) {
    return DadosOk(Post("/dev/atualizacoes", {{"componente", "servico"}, {"versao", versao}, {"plataforma", plataforma},
                                               {"conteudo_b64", CodificarBase64(programa)}}))["id"];
  };
  // Three releases, so the check has to choose: an older one, a newer one, and one with a still
  // higher version for another platform.
  publicar("0.2.40", "win32");
  auto id = publicar("0.2.50", "win32");
  publicar("0.9.0", "linux64");
  auto check = [&](const std::string& versao) {
    return DadosOk(ObterJson(url_ + "/update/check?componente=servico&versao=" + versao + "&plataforma=win32", a.Token));
  };
  auto r = check("0.2.45");
  EXPECT_EQ(r["temupdate"], true);
  EXPECT_EQ(r["id"], id);
  // 0.2.50 is chosen over 0.2.40, which is older than the agent, and over 0.9.0, which is for
  // linux64.
  EXPECT_EQ(r["versao"], "0.2.50");
  EXPECT_EQ(r["sha256"], Sha256Hex(programa));
  // The version already installed is not offered again.
  EXPECT_EQ(check("0.2.50")["temupdate"], false);
  // Versions are compared part by part as numbers: 10 is above 2, so 0.10.0 is newer than 0.2.50.
  // Compared as text, "0.10.0" would sort first and the agent would be offered a downgrade.
  EXPECT_EQ(check("0.10.0")["temupdate"], false);

  teste::TPastaTemporaria pasta;
  std::string rota = "/update/download/" + std::to_string(id.get<int64_t>());
  EXPECT_EQ(BaixarArquivo(url_ + rota + "?plataforma=win32", a.Token, pasta / "novo"), 200);
  EXPECT_EQ(teste::LerTudo(pasta / "novo"), programa);
  // The id exists but belongs to win32. The platform has to match as well, or an agent could
  // install a program it cannot run.
  EXPECT_EQ(BaixarArquivo(url_ + rota + "?plataforma=linux64", a.Token, pasta / "novo"), 404);
}

TEST_F(NuvemDev, InjectedFaultsHitTheNextRequestsOfARoute) {
  auto a = Ativar();
  // The fault is used up by requests to this route: two get 500 and the third goes through. That
  // third one is still batch 1, so a failed request did not count as received.
  DadosOk(Post("/dev/falhas", {{"rota", "/api/v1/sync/lotes"}, {"status", 500}, {"vezes", 2}}));
  EXPECT_EQ(Post("/api/v1/sync/lotes", Lote(a, 1, {Item("u1", "U", "A")}), a.Token).Status, 500);
  EXPECT_EQ(Post("/api/v1/sync/lotes", Lote(a, 1, {Item("u1", "U", "A")}), a.Token).Status, 500);
  EXPECT_EQ(DadosOk(Post("/api/v1/sync/lotes", Lote(a, 1, {Item("u1", "U", "A")}), a.Token))["resultado"], "ok");

  DadosOk(Post("/dev/falhas", {{"rota", "/api/v1/sync/lotes"}, {"derrubar", true}}));
  // The connection is dropped without a reply, which the client reports as -1. Batch 2 is then
  // still to be sent.
  EXPECT_EQ(Post("/api/v1/sync/lotes", Lote(a, 2, {Item("u2", "U", "B")}), a.Token).Status, -1);

  TLimitesHttp curtos;
  // Well below the 4000 ms delay set next, so the client gives up first. TearDown restores the
  // usual limits.
  curtos.SemResposta = std::chrono::seconds(1);
  DefinirLimitesHttp(curtos);
  DadosOk(Post("/dev/falhas", {{"rota", "/api/v1/sync/lotes"}, {"atraso_ms", 4000}}));
  EXPECT_EQ(Post("/api/v1/sync/lotes", Lote(a, 2, {Item("u2", "U", "B")}), a.Token).Status, -1);
  // The slow request is still served after the client gave up, as a real
  // server would: the agent must cope with a batch applied but unanswered.
  for (int i = 0; i < 100 && Espelho(a).size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop allows at least 100 times 50 ms, 5 seconds, which covers the rest of the 4-second
  // delay.
  EXPECT_EQ(Espelho(a).size(), 2u);
}

TEST_F(NuvemDev, LogReportsAreKept) {
  auto a = Ativar();
  // The body is put together by hand, and JsonTexto quotes the content. The two bytes outside
  // ASCII are one UTF-8 letter and must come back unchanged.
  PostarJson(url_ + "/api/v1/agentes/logs",
             "{\"arquivo\":\"ag_erros_20261216\",\"motivo\":\"inicio\",\"conteudo\":" + JsonTexto("erro \xC3\xA7") + "}",
             a.Token);
  auto logs = DadosOk(ObterJson(url_ + "/dev/logs?agente=" + a.Uuid, ""))["logs"];
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["motivo"], "inicio");
  EXPECT_EQ(logs[0]["conteudo"], "erro \xC3\xA7");
}

// The program itself: its command line, TLS, and state that survives a restart.
TEST(NuvemDevPrograma, StateSurvivesARestart) {
  teste::TPastaTemporaria pasta;
  // Starts the program on `porta` (0: a free one) and answers the port it
  // announced once it serves.
  auto iniciar = [&](int porta, std::unique_ptr<TProcessoFilho>& processo) {
    TExecucao execucao;
    execucao.Programa = NUVEM_DEV_EXE;
    // Both runs get the same data folder; that is all the second one has of the first.
    execucao.Argumentos = {"--porta", std::to_string(porta), "--dados", pasta.Caminho().string()};
    processo = std::make_unique<TProcessoFilho>(execucao, pasta / "saida.txt");
    const std::string marca = "escutando em http://127.0.0.1:";
    // Reads the output file again every 10 ms, for about 5 seconds, until the announcement
    // appears. The program picks the port itself when given 0, so this line is the way to learn
    // it.
    for (int i = 0; i < 500; ++i) {
      std::string saida = teste::LerTudo(pasta / "saida.txt");
      // stoi stops at the first character that is not a digit, so whatever follows the port does
      // no harm.
      if (auto onde = saida.find(marca); onde != std::string::npos) return std::stoi(saida.substr(onde + marca.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "nuvem-dev nao anunciou a porta: " << teste::LerTudo(pasta / "saida.txt");
    return 0;
  };

  std::unique_ptr<TProcessoFilho> processo;
  int porta = iniciar(0, processo);
  std::string url = "http://127.0.0.1:" + std::to_string(porta);
  PostarJson(url + "/dev/codigos", R"({"codigo":"C1","sgbd":"firebird","cliente":"X"})", "");
  auto r = PostarJson(url + "/api/v1/ativacao", R"({"codigo":"C1","manifesto":{"tabelas":[]}})", "");
  // ASSERT because the token is read from this reply next.
  ASSERT_EQ(r.Status, 200) << r.Texto;
  std::string token = LerJson(r.Texto).value()["data"]["token"];
  EXPECT_EQ(processo->Terminar(), 0) << "a clean stop on SIGTERM";

  // The port of the first run is asked for again, which keeps `url` valid for the second.
  EXPECT_EQ(iniciar(porta, processo), porta);
  // A token issued by the first run is accepted by the second, so the enrolment was read back from
  // the data folder.
  EXPECT_EQ(PostarJson(url + "/api/v1/agentes/heartbeat", R"({"versao":"0.2.45"})", token).Status, 200);
}

TEST(NuvemDevPrograma, BadCommandLinesAreRefused) {
  // In turn: a port that is not a number, an option without its value, a certificate without its
  // key, an unknown option, and a port above 65535.
  for (std::vector<std::string> args : {std::vector<std::string>{"--porta", "abc"}, {"--porta"}, {"--cert", "x"},
                                         {"--desconhecida", "1"}, {"--porta", "70000"}}) {
    TExecucao execucao;
    execucao.Programa = NUVEM_DEV_EXE;
    execucao.Argumentos = args;
    auto r = ExecutarProcesso(execucao);
    // Exit code 2 with the usage text, so a script can tell a wrong command line from a clean
    // stop, which gives 0.
    EXPECT_EQ(r.Codigo, 2) << r.Saida;
    EXPECT_NE(r.Saida.find("uso: nuvem-dev"), std::string::npos) << r.Saida;
  }
}

TEST(NuvemDevTls, ServesOverTlsWithTheGivenCertificate) {
  teste::TPastaTemporaria pasta;
  TExecucao openssl;
  openssl.Programa = "openssl";
  openssl.Argumentos = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", pasta / "chave.pem", "-out", pasta / "cert.pem"};
  ASSERT_EQ(ExecutarProcesso(openssl).Codigo, 0);
  TOpcoesNuvem opcoes;
  opcoes.Porta = 0;
  opcoes.Pasta = pasta.Caminho().string();
  opcoes.Certificado = pasta / "cert.pem";
  opcoes.Chave = pasta / "chave.pem";
  TNuvemDev nuvem(opcoes);
  int porta = nuvem.Abrir();
  std::thread linha([&] { nuvem.Servir(); });

  httplib::SSLClient cliente("127.0.0.1", porta);
  // The certificate is self-signed, so it acts as its own authority and is the one to be trusted
  // here.
  cliente.set_ca_cert_path((pasta / "cert.pem").c_str());
  cliente.enable_server_certificate_verification(true);
  auto r = cliente.Get("/api/v1/ativacao/perfil?codigo=x");
  // Servir starts on another thread and may not be answering yet, so the request is repeated up to
  // 200 times, 10 ms apart.
  for (int i = 0; i < 200 && !r; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r = cliente.Get("/api/v1/ativacao/perfil?codigo=x");
  }
  ASSERT_TRUE(r);
  // The 404 comes from the route, for an unknown code: the request got through the TLS handshake
  // and was handled as over plain HTTP.
  EXPECT_EQ(r->status, 404);
  // The agent's client trusts only the system's authorities.
  EXPECT_EQ(ObterJson("https://127.0.0.1:" + std::to_string(porta) + "/api/v1/ativacao/perfil?codigo=x", "").Status, -1);
  // Servir returns after Parar; joining first would wait forever.
  nuvem.Parar();
  linha.join();
}

// A mirror filed into `arquivo`, read again after a restart and changed.
void MirrorAfterRestart(const std::string& arquivo) {
  const TJson descritor = *LerJson(kDescritorCliente);
  const std::string versao = AssinaturaDoDescritor(descritor, TDialetoAssinatura::Firebird);
  // Goes straight to the state, without HTTP, passing the batch through LerLote as text. The
  // ASSERT leaves only this lambda, so the caller goes on after a batch that cannot be read.
  auto receber = [&](TEstadoNuvem& estado, const TAgente& agente, int64_t numero, const std::string& itens) {
    auto lote = LerLote(R"({"lote":)" + std::to_string(numero) + R"(,"tipo":"dados","itens":[)" + itens + "]}");
    ASSERT_TRUE(lote);
    EXPECT_EQ(estado.ReceberLote(agente, *lote).Corpo["data"]["resultado"], "ok");
  };
  // Writes one item as JSON text. The names used contain nothing that would need escaping; a
  // delete gets no "dados".
  auto item = [&](const std::string& syncid, const std::string& op, const std::string& nome = "") {
    return R"({"tabela":"CLIENTE","versao":")" + versao + R"(","op":")" + op + R"(","syncid":")" + syncid + "\"" +
           (op == "D" ? std::string() : R"(,"dados":{"NOME":")" + nome + "\"}") + "}";
  };
  // Three views to compare in one go: the list of tables, all the rows, and a page of two that
  // starts after "b". The page shows that a cursor in the middle of the keys works on the reloaded
  // index too.
  auto vista = [](TEstadoNuvem& estado, const TAgente& agente) {
    return TJson::array({estado.TabelasDoEspelho(agente), estado.Espelho(agente, "CLIENTE"),
                         estado.PaginaDoEspelho(agente, "CLIENTE", "b", 2)});
  };

  // Lives outside the block so that the second state is used with the same agent, without
  // enrolling again.
  TAgente agente;
  TJson antes;
  {
    // The block's end closes the first state before the file is opened again, which stands for the
    // restart.
    TEstadoNuvem estado(arquivo);
    estado.CriarCodigo("C1", "firebird", "X", "");
    agente = estado.Ativar("C1", {{"tabelas", TJson::array({descritor})}});
    // The keys arrive as d, b, a, c, so order of arrival and key order differ.
    receber(estado, agente, 1, item("d", "I", "Davi") + "," + item("b", "I", "Bia") + "," + item("a", "I", "Ana") + "," +
                                   item("c", "I", "Caio"));
    receber(estado, agente, 2, item("a", "U", "Ana Maria") + "," + item("c", "D") + "," + item("e", "I", "Eva"));
    antes = vista(estado, agente);
    // After the second batch a, b, d and e remain. The check makes sure that the comparison below
    // is not one of empty mirrors.
    ASSERT_EQ(antes[1].size(), 4u);
  }
  TEstadoNuvem estado(arquivo);
  EXPECT_EQ(vista(estado, agente), antes);
  // Number 3 is accepted because the agent's batch count also survived. It changes b, deletes d,
  // and takes e through an update, a delete and an insert, leaving a, b and e.
  receber(estado, agente, 3,
          item("b", "U", "Beatriz") + "," + item("d", "D") + "," + item("e", "U", "Eva Maria") + "," + item("e", "D") +
              "," + item("e", "I", "Eva Lima"));
  const TJson linhas = estado.Espelho(agente, "CLIENTE");
  ASSERT_EQ(linhas.size(), 3u);
  EXPECT_EQ(linhas[0]["dados"]["NOME"], "Ana Maria");
  EXPECT_EQ(linhas[1]["dados"]["NOME"], "Beatriz");
  EXPECT_EQ(linhas[2]["syncid"], "e");
  EXPECT_EQ(linhas[2]["dados"]["NOME"], "Eva Lima") << "the row's last change in the batch";
}

// The mirror's key index lives in memory and is read from the file when the
// server starts: after a restart the same rows come back, in the same order,
// and batches go on updating and deleting the rows stored before. So too in
// a state file that still keeps the mirror's key index in the file, where
// each batch is filed in key order.
TEST(EstadoNuvem, TheMirrorIsTheSameAfterARestart) {
  for (const bool indice_no_arquivo : {false, true}) {
    SCOPED_TRACE(indice_no_arquivo ? "key index in the file" : "key index in memory only");
    teste::TPastaTemporaria pasta;
    const std::string arquivo = pasta / "nuvem-dev.sqlite";
    if (indice_no_arquivo) {
      // Made before the state opens the file, so the state finds a table that already has a
      // primary key. The connection is a temporary and closes at the end of this statement.
      TSqlite(arquivo).Executar(
          "create table espelho (agente text not null, tabela text not null, syncid text not null, dados text not "
          "null, primary key (agente, tabela, syncid))");
    }
    MirrorAfterRestart(arquivo);
  }
}

// The verification's answers stay exact however the mirror was written:
// batch inserts, updates and deletes, a change made in the cloud, a row
// written behind the agent's back. Every range's count and digest equal
// those computed from the stored rows, and the rows route gives each row's.
TEST_F(NuvemDev, VerificationDigestsFollowEveryWrite) {
  // What the writes below leave: 0a-1 as Ana Paula, 5b-2 as Bia Maria and f0-9; c3-3 is deleted. A
  // digest that missed one of them would differ from the one computed from the rows.
  auto a = Ativar();
  DadosOk(Post("/api/v1/sync/lotes", Lote(a, 1, {Item("0a-1", "I", "Ana"), Item("5b-2", "I", "Bia"), Item("c3-3", "I", "Caio")}),
               a.Token));
  DadosOk(Post("/api/v1/sync/lotes", Lote(a, 2, {Item("5b-2", "U", "Bia Maria"), Item("c3-3", "D")}), a.Token));
  DadosOk(Post("/dev/descida", {{"agente", a.Uuid}, {"espelhar", true},
                                {"itens", {{{"tabela", "CLIENTE"}, {"syncid", "0a-1"}, {"op", "U"}, {"dados", {{"NOME", "Ana Paula"}}}}}}}));
  // Writes a row into the mirror without a batch, which is how a difference between agent and
  // cloud is set up.
  DadosOk(Post("/dev/espelho", {{"agente", a.Uuid}, {"tabela", "CLIENTE"}, {"syncid", "f0-9"}, {"dados", {{"X", 1}}}}));

  const auto conferir = [&](const TJson& faixas) {
    return DadosOk(Post("/api/v1/sync/conferencia", {{"tabela", "CLIENTE"}, {"faixas", faixas}}, a.Token))["faixas"];
  };
  // The expected answer, worked out from the rows as the mirror lists them. A range includes `de`
  // and excludes `ate`, and an empty end has no limit, so neighbouring ranges neither overlap nor
  // leave a gap.
  const auto esperado = [&](const std::string& de, const std::string& ate) {
    TResumoFaixa r;
    for (const auto& l : Espelho(a)) {
      const std::string s = l["syncid"];
      // The digest covers the syncid and the JSON text of the row, so the text written here has to
      // match the cloud's byte for byte.
      if ((de.empty() || s >= de) && (ate.empty() || s < ate)) r.Somar(DigestoDaLinha(s, EscreverJson(l["dados"])));
    }
    return r;
  };
  // Three ranges that together cover every key, with one row in each: 0a-1, 5b-2 and f0-9. The
  // deleted c3-3 would fall in the middle one and show there.
  const auto faixas = conferir({{{"de", ""}, {"ate", "5"}}, {{"de", "5"}, {"ate", "f"}}, {{"de", "f"}, {"ate", ""}}});
  const std::pair<std::string, std::string> limites[] = {{"", "5"}, {"5", "f"}, {"f", ""}};
  ASSERT_EQ(faixas.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto r = esperado(limites[i].first, limites[i].second);
    EXPECT_EQ(faixas[i]["linhas"], r.Linhas) << i;
    EXPECT_EQ(faixas[i]["resumo"], HexDoDigesto(r.Soma)) << i;
  }
  // A fixed number, so that the loop above cannot pass with both sides counting nothing.
  EXPECT_EQ(faixas[0]["linhas"], 1);

  // Asks for one row after 0a-1: that is 5b-2, and "mais" is true because f0-9 still follows.
  auto linhas = DadosOk(Post("/api/v1/sync/conferencia/linhas",
                             {{"tabela", "CLIENTE"}, {"de", ""}, {"ate", ""}, {"depois", "0a-1"}, {"limite", 1}}, a.Token));
  ASSERT_EQ(linhas["linhas"].size(), 1u);
  EXPECT_EQ(linhas["linhas"][0]["syncid"], "5b-2");
  EXPECT_EQ(linhas["mais"], true);
  // The range from "5b" to "5c" holds this one row, so its sum is the row's own digest.
  EXPECT_EQ(linhas["linhas"][0]["resumo"], HexDoDigesto(esperado("5b", "5c").Soma));

  // Emptied by a reload: every range counts nothing.
  DadosOk(Post("/api/v1/sync/recarga/iniciar", TJson::object(), a.Token));
  EXPECT_EQ(conferir({{{"de", ""}, {"ate", ""}}})[0]["linhas"], 0);
}

TEST_F(NuvemDev, VerificationRefusesRangesOutOfOrder) {
  auto a = Ativar();
  // In turn: a range that ends before it starts, a range after one that has no end, ranges that
  // are not a list, and a request without a table.
  const TJson ruins[] = {
      {{"tabela", "CLIENTE"}, {"faixas", {{{"de", "5"}, {"ate", "1"}}}}},
      {{"tabela", "CLIENTE"}, {"faixas", {{{"de", "5"}, {"ate", ""}}, {{"de", "6"}, {"ate", "7"}}}}},
      {{"tabela", "CLIENTE"}, {"faixas", "x"}},
      {{"faixas", TJson::array()}},
  };
  for (const auto& corpo : ruins) EXPECT_EQ(Post("/api/v1/sync/conferencia", corpo, a.Token).Status, 400) << corpo;
  // A limit of zero could never advance through the rows, so it is refused and not answered with
  // an empty page.
  EXPECT_EQ(Post("/api/v1/sync/conferencia/linhas", {{"tabela", "CLIENTE"}, {"limite", 0}}, a.Token).Status, 400);
  // The body is valid here, so the 401 is due to the missing token.
  EXPECT_EQ(Post("/api/v1/sync/conferencia", {{"tabela", "CLIENTE"}, {"faixas", TJson::array()}}).Status, 401);
}

// A state file from before the digests: its rows get theirs when first read.
TEST(EstadoNuvem, RowsOfAnOlderStateFileGetTheirDigestWhenRead) {
  teste::TPastaTemporaria pasta;
  const std::string arquivo = pasta / "nuvem-dev.sqlite";
  {
    // Builds the old table by hand, with no column for a digest. The block closes the connection
    // before the state opens the file.
    TSqlite antigo(arquivo);
    antigo.Executar("create table espelho (agente text not null, tabela text not null, syncid text not null, "
                    "dados text not null)");
    antigo.Executar("insert into espelho values ('ag', 'T', 'u1', '{\"A\":1}'), ('ag', 'T', 'u2', '{\"A\":2}')");
  }
  TEstadoNuvem estado(arquivo);
  TAgente agente;
  // No enrolment took place: the Uuid set by hand matches the one in the inserted rows, and that
  // is enough to find them.
  agente.Uuid = "ag";
  TResumoFaixa esperado;
  esperado.Somar(DigestoDaLinha("u1", "{\"A\":1}"));
  esperado.Somar(DigestoDaLinha("u2", "{\"A\":2}"));
  // One range with both ends open covers the table; its answer must equal the sum of the two
  // digests computed here.
  EXPECT_EQ(estado.ResumirFaixas(agente, "T", {{"", ""}}).at(0), esperado);
  // Once more, now from the stored digests, and over the index path too.
  EXPECT_EQ(estado.ResumirFaixas(agente, "T", {{"", ""}}).at(0), esperado);
  // Starts as true so that the false expected below has to come from the call: two rows fit in a
  // limit of ten.
  bool mais = true;
  const auto linhas = estado.LinhasDaFaixa(agente, "T", {"", ""}, "", 10, mais);
  ASSERT_EQ(linhas.size(), 2u);
  EXPECT_EQ(linhas[1].Digesto, DigestoDaLinha("u2", "{\"A\":2}"));
  EXPECT_FALSE(mais);
}

}  // namespace
}  // namespace veltrane::nuvem
