// Enrolment and the profile lookup against a local server that answers what
// each case needs, with the manifest read from a real Firebird database.
#include "control/u_ativacao.h"

#include <gtest/gtest.h>

#include "apoio_teste/u_bancos_teste.h"
#include "apoio_teste/u_servidor_http_teste.h"
#include "foundation/u_json.h"

namespace veltrane {
namespace {

// The status and body the local server gives to the next request; the handlers send both
// unchanged.
struct TResposta {
  int status;
  std::string corpo;
};

// Both routes answer with whatever `resposta_` holds and record what they were sent, so a case
// sets `resposta_`, makes the call, then checks the recorded members.
class Ativacao : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads `resposta_` through `this` when a request arrives, which lets one test
    // change the answer between calls.
    servidor_->Post("/api/v1/ativacao", [this](const httplib::Request& req, httplib::Response& res) {
      pedido_ = req.body;
      autorizado_ = req.has_header("Authorization");
      res.status = resposta_.status;
      res.set_content(resposta_.corpo, "application/json");
    });
    servidor_->Get("/api/v1/ativacao/perfil", [this](const httplib::Request& req, httplib::Response& res) {
      codigo_ = req.get_param_value("codigo");
      res.status = resposta_.status;
      res.set_content(resposta_.corpo, "application/json");
    });
    servidor_.Iniciar();
    banco_.Conectar()->Executar("create table PEDIDO (ID integer not null primary key)");
    // This assignment replaces the whole of `config_`, so the endpoint and token must be set after
    // it.
    config_ = banco_.Config();
    config_.Endpoint = servidor_.Url();
    // A token left from an earlier enrolment: one test checks that it is not sent, another that a
    // failure leaves it in place.
    config_.Token = "token-antigo";
  }

  teste::TServidorHttpTeste servidor_;
  teste::TBancoTeste banco_{TDriver::Firebird};
  TConfigAgente config_;
  TResposta resposta_{200, ""};
  std::string pedido_, codigo_;
  // Starts true, so it reads false only after a request came in without the header.
  bool autorizado_ = true;
};

TEST_F(Ativacao, SuccessFillsTheIdentityWithoutSendingAToken) {
  resposta_ = {200, R"({"data":{"token":"t1-aBc9+/=","agenteuuid":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                    R"("prefixoobjetos":"AB1"}})"};
  std::string erro;
  ASSERT_TRUE(Ativar(config_, "COD 1", erro)) << erro;
  EXPECT_EQ(config_.Token, "t1-aBc9+/=");
  EXPECT_EQ(config_.AgenteUUID, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(config_.Prefixo, "AB1");
  EXPECT_FALSE(autorizado_);
  auto pedido = LerJson(pedido_).value();
  EXPECT_EQ(pedido["codigo"], "COD 1");
  EXPECT_EQ(pedido["manifesto"]["tabelas"][0]["nome"], "PEDIDO");
  // Compared as serialised text, so an extra member in "maquina" fails too.
  EXPECT_EQ(EscreverJson(pedido["maquina"]), R"({"nome":"DEV-AGENTE","so":"Windows"})");
}

// The arguments are raw JSON, quotes included, so a case can pass a number or an escape: "123"
// without inner quotes gives `"prefixoobjetos":123`.
std::string Identidade(const std::string& token, const std::string& uuid, const std::string& prefixo) {
  return R"({"data":{"token":)" + token + R"(,"agenteuuid":)" + uuid + R"(,"prefixoobjetos":)" + prefixo + "}}";
}
const std::string kUuid = "\"0f8fad5b-d9cb-469f-a165-70867728950e\"";
const std::string kTokenInvalido =
    "resposta invalida: token fora do formato (texto ASCII imprimivel de 8 a 4096 caracteres)";

// Several values break just one rule. The numeric token has 11 digits and the prefix 123 has
// three, so both are refused for not being text, not for their length. The UUIDs are one character
// short (35) and 36 long but ending in "g", which is no hex digit. The 10 MiB one shows that the
// error text quotes 64 characters and then the full size of 10485760 bytes.
TEST_F(Ativacao, FailureTexts) {
  struct Caso {
    TResposta resposta;
    std::string erro;
  } casos[] = {
      {{200, "[1,2]"}, "resposta invalida"},
      {{200, "{}"}, "sem data na resposta"},
      {{404, R"({"error":{"codigo":"CODIGO_INVALIDO"}})"}, "API 404 CODIGO_INVALIDO"},
      {{500, R"({"x":1})"}, "API 500: {\"x\":1}"},
      {{500, "<html>erro</html>"}, "HTTP 500: <html>erro</html>"},
      {{200, Identidade("\"tokentoken\"", kUuid, "\"A;B\"")},
       "a nuvem devolveu um prefixo invalido: \"A;B\" (esperado 3 caracteres A-Z e 0-9)"},
      {{200, Identidade("\"tokentoken\"", kUuid, "\"abc\"")},
       "a nuvem devolveu um prefixo invalido: \"abc\" (esperado 3 caracteres A-Z e 0-9)"},
      {{200, Identidade("\"tokentoken\"", kUuid, "123")},
       "a nuvem devolveu um prefixo invalido: \"123\" (esperado 3 caracteres A-Z e 0-9)"},
      {{200, Identidade("\"token\\r\\nX-Outro: 1\"", kUuid, "\"AB1\"")}, kTokenInvalido},
      {{200, Identidade("\"token\\u0000token\"", kUuid, "\"AB1\"")}, kTokenInvalido},
      {{200, Identidade("\"curto\"", kUuid, "\"AB1\"")}, kTokenInvalido},
      {{200, Identidade("\"" + std::string(4097, 'k') + "\"", kUuid, "\"AB1\"")}, kTokenInvalido},
      {{200, Identidade("12345678901", kUuid, "\"AB1\"")}, kTokenInvalido},
      {{200, Identidade("\"tokentoken\"", "\"" + std::string(10 << 20, 'u') + "\"", "\"AB1\"")},
       "resposta invalida: agenteuuid fora do formato de 36 caracteres (" + std::string(64, 'u') + "...(cortado, " +
           std::to_string(10 << 20) + " bytes))"},
      {{200, Identidade("\"tokentoken\"", "\"0f8fad5b-d9cb-469f-a165-70867728950\"", "\"AB1\"")},
       "resposta invalida: agenteuuid fora do formato de 36 caracteres (0f8fad5b-d9cb-469f-a165-70867728950)"},
      {{200, Identidade("\"tokentoken\"", "\"0f8fad5b-d9cb-469f-a165-70867728950g\"", "\"AB1\"")},
       "resposta invalida: agenteuuid fora do formato de 36 caracteres (0f8fad5b-d9cb-469f-a165-70867728950g)"},
  };
  // `config_` is shared by all the cases, so a token changed by one would also show in those after
  // it.
  for (const auto& c : casos) {
    resposta_ = c.resposta;
    std::string erro;
    EXPECT_FALSE(Ativar(config_, "C", erro)) << c.erro;
    EXPECT_EQ(erro, c.erro);
    EXPECT_EQ(config_.Token, "token-antigo") << "nothing changes on a failure";
  }
  // "t" and "u" are badly formed as well, but the absent prefix must raise EJson before any format
  // failure is answered.
  resposta_ = {200, R"({"data":{"token":"t","agenteuuid":"u"}})"};
  std::string erro;
  EXPECT_THROW(Ativar(config_, "C", erro), EJson);
}

TEST_F(Ativacao, ProfileLookup) {
  std::string sgbd, cliente, erro;
  resposta_ = {200, R"({"data":{"sgbd":"postgres","cliente":"Padaria"}})"};
  // Sent raw, the "&" would end the parameter and the server would not see the "C".
  EXPECT_TRUE(ConsultarPerfil(servidor_.Url(), "A B&C", sgbd, cliente, erro)) << erro;
  EXPECT_EQ(codigo_, "A B&C") << "the code travels percent-encoded";
  EXPECT_EQ(sgbd, "postgres");
  EXPECT_EQ(cliente, "Padaria");
  // Here the server's "mensagem" is the whole error text, with no status before it, and a 200
  // without "sgbd" fails even though "cliente" is there.
  struct Caso {
    TResposta resposta;
    std::string erro;
  } casos[] = {
      {{404, R"({"error":{"mensagem":"codigo expirado"}})"}, "codigo expirado"},
      {{500, "falhou"}, "HTTP 500: falhou"},
      {{200, "nao json"}, "resposta invalida"},
      {{200, R"({"data":{"cliente":"X"}})"}, "a nuvem nao informou o sgbd do cliente"},
  };
  // `erro` is reused between cases, so each failure must replace the text of the one before.
  for (const auto& c : casos) {
    resposta_ = c.resposta;
    EXPECT_FALSE(ConsultarPerfil(servidor_.Url(), "x", sgbd, cliente, erro));
    EXPECT_EQ(erro, c.erro);
  }
}

}  // namespace
}  // namespace veltrane
