// The API client against local servers: headers, statuses, time-outs,
// refused connections, certificates and protocol versions, downloads,
// compressed bodies and replies.
#include "foundation/u_http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <vector>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_servidor_http_teste.h"
#include "foundation/u_log.h"
#include "platform/u_plataforma.h"
#include "platform/u_processo.h"

namespace veltrane {
namespace {

using Relogio = std::chrono::steady_clock;

// What the /eco routes saw of their latest request. An absent header reads as an empty text, so
// the two flags are what tell a header that was not sent from one sent empty.
struct TPedidoVisto {
  std::string Metodo, Autorizacao, Tipo, Corpo, Codificacao, AceitaCodificacao;
  bool TemAutorizacao = false, TemTipo = false;
};

// Runs one local server per test. The handlers write visto_ while the server answers, and a test
// reads it only after the client call has returned, when the request it asks about is complete.
class ClienteHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Overwrites each field of visto_, so nothing of an earlier request shows through. Only the
    // two /eco routes call it: after a request to another route visto_ still holds the last /eco
    // request, and it stays blank while none has arrived.
    auto guardar = [this](const httplib::Request& req) {
      visto_.Metodo = req.method;
      visto_.TemAutorizacao = req.has_header("Authorization");
      visto_.Autorizacao = req.get_header_value("Authorization");
      visto_.TemTipo = req.has_header("Content-Type");
      visto_.Tipo = req.get_header_value("Content-Type");
      visto_.Corpo = req.body;  // decoded by the server library when it came compressed
      visto_.Codificacao = req.get_header_value("Content-Encoding");
      visto_.AceitaCodificacao = req.get_header_value("Accept-Encoding");
    };
    servidor_->Post("/eco", [guardar](const httplib::Request& req, httplib::Response& res) {
      guardar(req);
      res.set_content(R"({"data":{"ok":"sim"}})", "application/json");
    });
    servidor_->Get("/eco", [guardar](const httplib::Request& req, httplib::Response& res) {
      guardar(req);
      res.set_content(R"({"data":{"ok":"sim"}})", "application/json");
    });
    // The number in the path becomes both the status and the end of the body, so /status/404
    // answers 404 with "corpo 404".
    servidor_->Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("corpo " + std::string(req.matches[1]), "text/plain");
    });
    // 100011 bytes once decoded: 9 of opening, 100000 letters and 2 of closing. One repeated
    // letter compresses to a small part of that.
    servidor_->Get("/grande", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"data\":\"" + std::string(100000, 'g') + "\"}", "application/json");
    });
    // Four seconds of silence, longer than the limit the time-out test sets and than the 3.5 s it
    // allows for the whole call.
    servidor_->Get("/lento", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::seconds(4));
      res.set_content("tarde", "text/plain");
    });
    servidor_.Iniciar();
  }
  // The limits belong to the process, not to the fixture. Without this reset a shortened time-out
  // or switched-off compression would carry over into the tests that run next.
  void TearDown() override { DefinirLimitesHttp(TLimitesHttp{}); }

  teste::TServidorHttpTeste servidor_;
  TPedidoVisto visto_;
};

// An empty token must leave the header out altogether, not send "Bearer " with nothing after it,
// hence the check of the flag and not of the text. The GET has no body, so it must name no
// Content-Type either.
TEST_F(ClienteHttp, AuthorizationOnlyWithATokenAndExactlyBearer) {
  auto r = PostarJson(servidor_.Url() + "/eco", "{}", "");
  EXPECT_EQ(r.Status, 200);
  EXPECT_FALSE(visto_.TemAutorizacao);
  EXPECT_EQ(visto_.Tipo, "application/json");

  PostarJson(servidor_.Url() + "/eco", "{}", "tok-123");
  EXPECT_EQ(visto_.Autorizacao, "Bearer tok-123");

  ObterJson(servidor_.Url() + "/eco", "t");
  EXPECT_EQ(visto_.Metodo, "GET");
  EXPECT_EQ(visto_.Autorizacao, "Bearer t");
  EXPECT_FALSE(visto_.TemTipo);
}

// The line break inside the token would end the Authorization header and start another one,
// X-Outro. The exchange must fail before sending: visto_.Metodo stays empty because no handler
// ran.
TEST_F(ClienteHttp, TokenThatWouldAddHeadersIsNotSent) {
  auto r = PostarJson(servidor_.Url() + "/eco", "{}", "tok\r\nX-Outro: 1");
  EXPECT_EQ(r.Status, -1);
  EXPECT_EQ(visto_.Metodo, "") << "nothing reached the server";
}

TEST_F(ClienteHttp, BodyTravelsAsPureAscii) {
  TJson corpo;
  corpo["texto"] = "a\xC3\xA7\xC3\xA3o\nlinha \xF0\x9F\x98\x80";
  PostarJson(servidor_.Url() + "/eco", EscreverJson(corpo), "t");
  // Where char is signed, a byte of 0x80 or more is negative and would pass the comparison
  // unnoticed; the cast prevents that.
  for (char c : visto_.Corpo) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  EXPECT_EQ(visto_.Corpo, "{\"texto\":\"a\\u00e7\\u00e3o\\u000alinha \\ud83d\\ude00\"}");
}

// The sizes stand on both sides of the 1 KiB threshold: `pequeno` has 10 + 1000 + 2 = 1012 bytes,
// just under 1024, and `grande` has 4012. The third case sends the large body with compression
// switched off.
TEST_F(ClienteHttp, BodiesOf1KiBOrMoreGoCompressedAndRepliesComeCompressed) {
  const std::string grande = "{\"texto\":\"" + std::string(4000, 'a') + "\"}";
  const std::string pequeno = "{\"texto\":\"" + std::string(1000, 'a') + "\"}";
  struct Caso {
    const std::string& corpo;
    bool comprimir;
    const char* codificacao;
  } casos[] = {{pequeno, true, ""}, {grande, true, "gzip"}, {grande, false, ""}};
  for (const auto& c : casos) {
    TLimitesHttp limites;
    limites.ComprimirCorpos = c.comprimir;
    DefinirLimitesHttp(limites);
    // BytesNaRede only grows during the process, so each round measures a difference.
    const int64_t antes = BytesNaRede();
    auto r = PostarJson(servidor_.Url() + "/eco", c.corpo, "t");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(visto_.Codificacao, c.codificacao) << c.corpo.size();
    EXPECT_EQ(visto_.Corpo, c.corpo);
    EXPECT_EQ(visto_.Tipo, "application/json");
    // Compares two truths: the traffic is smaller than the body exactly when the body went
    // compressed. Uncompressed, the body alone already equals its size and the headers push the
    // total past it.
    EXPECT_EQ(BytesNaRede() - antes < static_cast<int64_t>(c.corpo.size()), c.codificacao[0] != 0)
        << "what crossed the wire is the body as sent";
  }
  // The last round left ComprimirCorpos off, and it is still off here: replies come compressed
  // whatever that switch says, since it governs only the bodies sent.
  const int64_t antes = BytesNaRede();
  auto r = ObterJson(servidor_.Url() + "/grande", "t");
  EXPECT_EQ(visto_.AceitaCodificacao, "gzip");
  EXPECT_EQ(r.Texto.size(), 100011u) << "the caller gets the reply decoded";
  EXPECT_LT(BytesNaRede() - antes, 10000);
}

// A cloud that takes no compressed body on a route, by a 415 or by the
// Accept-Encoding of its replies: the route gets uncompressed bodies from
// then on, and the log says so once. A body refused with 415 goes again at
// once, and the caller sees only the answer to that.
TEST(ClienteHttpCompressao, ARouteThatRefusesCompressedBodiesGetsThemUncompressed) {
  // The log goes to a folder of this test, so the searches below look at the lines written here.
  teste::TPastaTemporaria pasta;
  IniciarLog(pasta / "logs");
  teste::TServidorHttpTeste servidor;
  std::map<std::string, std::vector<std::string>> recebidos;  // route -> codings of its requests, in order
  // Makes the handler of one route: `aceita` is what its replies declare in Accept-Encoding, and
  // `recusa` makes it answer 415 to a compressed body. The handler copies both because they are
  // gone once `rota` returns; `recebidos` is shared by reference and outlives the calls.
  auto rota = [&](const char* aceita, bool recusa) {
    return [&recebidos, aceita, recusa](const httplib::Request& req, httplib::Response& res) {
      const std::string codificacao = req.get_header_value("Content-Encoding");
      recebidos[req.path].push_back(codificacao.empty() ? "identity" : codificacao);
      if (*aceita) res.set_header("Accept-Encoding", aceita);
      if (recusa && !codificacao.empty()) {
        res.status = 415;
        return res.set_content("{}", "application/json");
      }
      // Sends back the body as the server decoded it, so a reply equal to `corpo` proves the text
      // arrived whole under either coding.
      res.set_content(req.body, "text/plain");
    };
  };
  servidor->Post("/recusa", rota("identity", true));
  // Takes the compressed body but declares gzip;q=0, which means gzip is not acceptable. The
  // client has to read the weight, not merely find the word gzip in the header.
  servidor->Post("/declara", rota("identity, gzip;q=0", false));
  servidor->Post("/aceita", rota("gzip, identity", false));
  servidor.Iniciar();

  const std::string corpo = "{\"texto\":\"" + std::string(5000, 'r') + "\"}";
  // `codificacoes` lists requests, not calls. On /recusa three calls make four requests: gzip
  // refused, the same body again as identity, then one identity for each later call. On /declara
  // the first body was accepted, so nothing is repeated. A null `linha` means the log must not
  // mention the route.
  struct Caso {
    const char* rota;
    std::vector<std::string> codificacoes;
    const char* linha;
  } casos[] = {
      {"/recusa", {"gzip", "identity", "identity", "identity"}, "(HTTP 415)"},
      {"/declara", {"gzip", "identity", "identity"}, "(Accept-Encoding da resposta sem gzip)"},
      {"/aceita", {"gzip", "gzip", "gzip"}, nullptr},
  };
  for (const auto& c : casos) {
    const std::string url = servidor.Url() + c.rota;
    // The third call adds a query string, which must not count as a new route: what was learned
    // about /recusa still holds for /recusa?outra=1. The server files it under the same key too,
    // since req.path leaves the query out.
    for (const std::string& consulta : {"", "", "?outra=1"}) {
      auto r = PostarJson(url + consulta, corpo, "t");
      EXPECT_EQ(r.Status, 200) << c.rota;
      EXPECT_EQ(r.Texto, corpo) << c.rota;
    }
    EXPECT_EQ(recebidos[c.rota], c.codificacoes) << c.rota;
    const std::string log = teste::LerTudo(ArquivoDoDia());
    const std::string linha = "a nuvem nao aceita corpo comprimido em " + url + " ";
    if (!c.linha) {
      EXPECT_EQ(log.find(linha), std::string::npos) << log;
      continue;
    }
    EXPECT_NE(log.find(linha + c.linha + "; os corpos para essa rota seguem sem compressao"), std::string::npos)
        << log;
    // The first and last occurrence coincide only when there is a single one.
    EXPECT_EQ(log.find(linha), log.rfind(linha)) << "said once: " << log;
  }
}

// 201 is a success in HTTP terms but a failure here. The texts also fix the form "HTTP {status}:
// {body}".
TEST_F(ClienteHttp, OnlyStatus200IsSuccess) {
  struct Caso {
    std::string rota;
    int status;
    std::string erro;
  } casos[] = {
      {"/status/201", 201, "HTTP 201: corpo 201"},
      {"/status/500", 500, "HTTP 500: corpo 500"},
      {"/status/404", 404, "HTTP 404: corpo 404"},
  };
  for (const auto& c : casos) {
    auto r = ObterJson(servidor_.Url() + c.rota, "t");
    EXPECT_EQ(r.Status, c.status);
    std::string erro;
    EXPECT_FALSE(DadosDaResposta(r, erro).has_value());
    EXPECT_EQ(erro, c.erro);
  }
  std::string erro;
  auto dados = DadosDaResposta(ObterJson(servidor_.Url() + "/eco", "t"), erro);
  ASSERT_TRUE(dados.has_value()) << erro;
  // The path is "ok" and not "data.ok", because DadosDaResposta has already stepped into `data`.
  EXPECT_EQ(TextoEm(*dados, "ok", ""), "sim");
}

// Replies built by hand, so no server takes part. "[1,2]" is valid JSON but not an object, and
// counts as invalid like "<html>". A status of -1 goes through the same text as any other status,
// with the error's message in place of the body.
TEST(RespostaHttp, BodiesThatAreNotTheExpectedObject) {
  struct Caso {
    const char* corpo;
    const char* erro;
  } casos[] = {{"<html>", "resposta invalida"}, {"[1,2]", "resposta invalida"}, {"{\"x\":1}", "sem data na resposta"}};
  for (const auto& c : casos) {
    std::string erro;
    EXPECT_FALSE(DadosDaResposta({200, c.corpo}, erro).has_value());
    EXPECT_EQ(erro, c.erro);
  }
  std::string erro;
  EXPECT_FALSE(DadosDaResposta({-1, "Couldn't connect to server"}, erro).has_value());
  EXPECT_EQ(erro, "HTTP -1: Couldn't connect to server");
}

// The limit is 1 s and the server answers after 4 s. A call over in less than 3.5 s therefore
// ended by the client's own time-out, not by the late reply.
TEST_F(ClienteHttp, SilentServerGivesMinusOneAfterTheResponseTimeOut) {
  TLimitesHttp limites;
  limites.SemResposta = std::chrono::seconds(1);
  DefinirLimitesHttp(limites);
  auto inicio = Relogio::now();
  auto r = ObterJson(servidor_.Url() + "/lento", "t");
  auto duracao = Relogio::now() - inicio;
  EXPECT_EQ(r.Status, -1);
  EXPECT_NE(r.Texto.find("Timeout"), std::string::npos) << r.Texto;
  EXPECT_LT(duracao, std::chrono::milliseconds(3500));
}

TEST(ClienteHttpSemServidor, ClosedPortFailsAtOnce) {
  // A port that was free a moment ago and has nobody listening.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the system pick a free one and getsockname tells which. The
  // socket never listens and is closed before the request.
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco);
  socklen_t tamanho = sizeof endereco;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&endereco), &tamanho);
  ::close(s);
  auto inicio = Relogio::now();
  auto r = PostarJson("http://127.0.0.1:" + std::to_string(ntohs(endereco.sin_port)) + "/x", "{}", "t");
  EXPECT_EQ(r.Status, -1);
  EXPECT_FALSE(r.Texto.empty());
  // Well below the 10 s allowed for connecting, so the refusal itself ended the call and not a
  // time-out.
  EXPECT_LT(Relogio::now() - inicio, std::chrono::seconds(2));
}

// An HTTP error is a returned status and its body is kept. The second download would leave "corpo
// 404corpo 200" if the file were appended to. Only the last call raises, because the folder `nao`
// does not exist and the file cannot be created.
TEST_F(ClienteHttp, DownloadOfAnErrorLeavesTheBodyInTheFile) {
  teste::TPastaTemporaria pasta;
  EXPECT_EQ(BaixarArquivo(servidor_.Url() + "/status/404", "t", pasta / "baixado"), 404);
  EXPECT_EQ(teste::LerTudo(pasta / "baixado"), "corpo 404");
  EXPECT_EQ(BaixarArquivo(servidor_.Url() + "/status/200", "t", pasta / "baixado"), 200);
  EXPECT_EQ(teste::LerTudo(pasta / "baixado"), "corpo 200") << "an existing file is truncated";
  EXPECT_THROW(BaixarArquivo(servidor_.Url() + "/status/200", "t", pasta / "nao/existe"), EArquivo);
}

// Servers that answer, but never usefully: each exchange ends by itself with
// status -1 and a message saying which limit ended it.
TEST(ClienteHttpHostil, EveryExchangeEndsWithinItsLimits) {
  teste::TServidorHttpTeste servidor;
  // `pedaco` bytes every `intervalo`, for ever, with or without an announced
  // size; of a type the server does not compress, so the wire carries them all.
  auto gotejar = [](size_t pedaco, std::chrono::milliseconds intervalo, size_t anunciado) {
    return [=](const httplib::Request&, httplib::Response& res) {
      // Passes on the result of the write, so the endless supply stops once the client has hung
      // up.
      auto provedor = [=](size_t, httplib::DataSink& saida) {
        std::this_thread::sleep_for(intervalo);
        return saida.write(std::string(pedaco, 'x').data(), pedaco);
      };
      if (anunciado) {
        res.set_content_provider(anunciado, "application/octet-stream",
                                 [provedor](size_t o, size_t, httplib::DataSink& s) { return provedor(o, s); });
      } else {
        res.set_chunked_content_provider("application/octet-stream", provedor);
      }
    };
  };
  servidor->Get("/enorme", gotejar(1 << 20, std::chrono::milliseconds(0), 0));
  servidor->Get("/enorme-anunciado", gotejar(1 << 20, std::chrono::milliseconds(0), 100u << 20));
  // About 3 bytes a second: never silent for the 2 s of SemResposta, so only the low-speed check
  // can end it.
  servidor->Get("/gota", gotejar(1, std::chrono::milliseconds(300), 0));
  // About 40 KiB a second, too fast for the low-speed check. In 5 s it brings some 200 KiB, far
  // from the 8 MiB limit, which leaves the total deadline to end it.
  servidor->Get("/fio", gotejar(4096, std::chrono::milliseconds(100), 0));
  // 4 MB that inflate to 4 GiB: decoding must stop at the limit.
  auto bomba = std::make_shared<const std::string>(teste::BombaGzip(4ull << 30));
  servidor->Get("/bomba",
                [bomba](const httplib::Request&, httplib::Response& res) { teste::ResponderBomba(bomba, res); });
  servidor.Iniciar();

  TLimitesHttp curtos;
  curtos.Conexao = std::chrono::seconds(1);
  curtos.SemResposta = std::chrono::seconds(2);
  // 8 MiB, the 8192 KiB of the messages below. /enorme passes it with its ninth piece of 1 MiB;
  // /enorme-anunciado announces 100 MiB.
  curtos.BytesResposta = 8u << 20;
  curtos.BytesPorSegundo = 8u << 20;
  DefinirLimitesHttp(curtos);
  struct Caso {
    const char* rota;
    const char* mensagem;
  } casos[] = {
      {"/enorme", "resposta maior que o limite de 8192 KiB; leitura interrompida"},
      {"/enorme-anunciado", "resposta maior que o limite de 8192 KiB; leitura interrompida"},
      {"/bomba", "resposta maior que o limite de 8192 KiB; leitura interrompida"},
      {"/gota", "Operation too slow"},
      {"/fio", "Timeout: troca nao terminou no prazo total de 5 s"},
  };
  for (const auto& c : casos) {
    auto r = ObterJson(servidor.Url() + c.rota, "t");
    EXPECT_EQ(r.Status, -1) << c.rota;
    EXPECT_NE(r.Texto.find(c.mensagem), std::string::npos) << c.rota << ": " << r.Texto;
  }

  // A download has no size limit, but a deadline all the same.
  teste::TPastaTemporaria pasta;
  EXPECT_EQ(BaixarArquivo(servidor.Url() + "/fio", "t", pasta / "a"), -1);
  // There is no fixture here to restore the limits, so the test does it itself.
  DefinirLimitesHttp(TLimitesHttp{});
}

// The token and the rows must not cross a network in the clear unnoticed.
TEST(ClienteHttpSemServidor, PlainHttpToAnotherMachineIsWarnedOncePerRun) {
  teste::TPastaTemporaria pasta;
  IniciarLog(pasta / "logs");
  // The results of these calls are ignored; only what they log matters.
  ObterJson("http://127.0.0.1:9/x", "t");
  ObterJson("https://0.0.0.0:9/x", "t");
  EXPECT_EQ(teste::LerTudo(ArquivoDoDia()), "") << "loopback and https are not warned";
  ObterJson("http://0.0.0.0:9/x", "t");
  PostarJson("http://0.0.0.0:9/y", "{}", "t");
  const std::string log = teste::LerTudo(ArquivoDoDia());
  EXPECT_NE(log.find("AVISO: o endpoint 0.0.0.0 e http:// sem TLS"), std::string::npos) << log;
  EXPECT_EQ(log.find("AVISO"), log.rfind("AVISO")) << log;
}

// ---- TLS ---------------------------------------------------------------------------

// A self-signed certificate, as an unknown CA's would be, for `nome`.
struct TCertificado {
  teste::TPastaTemporaria pasta;
  std::string Cert() const { return pasta / "cert.pem"; }
  std::string Chave() const { return pasta / "chave.pem"; }
  explicit TCertificado(const std::string& nome) {
    TExecucao openssl;
    openssl.Programa = "openssl";
    openssl.Argumentos = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + nome,
                          "-addext", "subjectAltName=DNS:" + nome + ",IP:127.0.0.1", "-keyout", Chave(), "-out", Cert()};
    auto r = ExecutarProcesso(openssl);
    if (r.Codigo != 0) throw std::runtime_error("openssl: " + r.Saida);
  }
};

// `atendido` must stay false: the refusal comes during the handshake, before the request and its
// token are sent.
TEST(ClienteHttps, CertificateOfAnUnknownAuthorityIsRefused) {
  for (const char* nome : {"127.0.0.1", "outro.exemplo"}) {
    TCertificado certificado(nome);
    teste::TServidorHttpTeste servidor(certificado.Cert(), certificado.Chave());
    bool atendido = false;
    servidor->Get("/x", [&](const httplib::Request&, httplib::Response& res) {
      atendido = true;
      res.set_content("{}", "application/json");
    });
    servidor.Iniciar();
    auto r = ObterJson(servidor.Url("https") + "/x", "t");
    EXPECT_EQ(r.Status, -1) << nome;
    EXPECT_NE(r.Texto.find("certificate"), std::string::npos) << r.Texto;
    EXPECT_FALSE(atendido);
  }
}

TEST(ClienteHttps, ServerOfferingOnlyTls11IsRefused) {
  TCertificado certificado("127.0.0.1");
  teste::TServidorHttpTeste servidor(certificado.Cert(), certificado.Chave());
  // The cast is not checked at run time. It relies on a server built with a certificate and key
  // being an SSLServer.
  SSL_CTX* contexto = static_cast<httplib::SSLServer&>(*servidor).ssl_context();
  // OpenSSL's higher security levels rule out TLS 1.1, so the server must drop to level 0 to be
  // able to offer it. The equal minimum and maximum below then leave it no other version. All this
  // comes before Iniciar, so the first handshake already sees it.
  SSL_CTX_set_cipher_list(contexto, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(contexto, TLS1_1_VERSION);
  SSL_CTX_set_max_proto_version(contexto, TLS1_1_VERSION);
  servidor->Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "text/plain"); });
  servidor.Iniciar();
  auto r = ObterJson(servidor.Url("https") + "/x", "t");
  EXPECT_EQ(r.Status, -1);
  // Refused for the protocol version, before any certificate is looked at.
  EXPECT_EQ(r.Texto.find("certificate"), std::string::npos) << r.Texto;
  EXPECT_NE(r.Texto.find("version"), std::string::npos) << r.Texto;
}

}  // namespace
}  // namespace veltrane
