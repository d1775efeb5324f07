// The routes of nuvem-dev. Every reply is a JSON object: the payload under
// "data" or an error under "error" with "codigo" and "mensagem". Every API
// route but enrolment and the profile lookup needs a valid bearer token; the
// /dev/ routes answer only to the loopback address.
#include "u_nuvem.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "foundation/u_codificacao.h"
#include "foundation/u_texto.h"

namespace veltrane::nuvem {

namespace {

using httplib::Request;
using httplib::Response;

// The JSON replies end here: Dados and Erro wrap their payload first, while the batch route calls
// it directly because its status and whole body come from the state.
void Responder(Response& res, int status, const TJson& corpo) {
  res.status = status;
  res.set_content(EscreverJson(corpo), "application/json");
}

// Success is 200 in every case. An empty object still gives {"data":{}}, which a client can tell
// from the bare {} that the "descida" route sends when nothing is pending.
void Dados(Response& res, const TJson& dados) {
  TJson corpo;
  corpo["data"] = dados;
  Responder(res, 200, corpo);
}

// Reached in two ways: a handler calls it and returns, or a helper throws EPedido and the
// exception handler set in Rotas passes its status, code and text on to it.
void Erro(Response& res, int status, const std::string& codigo, const std::string& mensagem) {
  TJson corpo;
  corpo["error"]["codigo"] = codigo;
  corpo["error"]["mensagem"] = mensagem;
  Responder(res, status, corpo);
}

// The result is an object in every case, so callers may use find and operator[] on it without
// testing its kind. An empty body, broken JSON or a bare array such as [] leaves by the exception,
// as a 400.
TJson Corpo(const Request& req) {
  auto corpo = LerJson(req.body);
  if (!corpo || !corpo->is_object()) throw EPedido(400, "JSON_INVALIDO", "o corpo deve ser um objeto JSON");
  return std::move(*corpo);
}

// When `obrigatorio` is false, an absent or null member gives empty text, but one of another kind
// is still refused: {"ate":null} gives "", {"ate":5} is a 400. A required member may be the empty
// string, since only presence and kind are tested.
std::string TextoDe(const TJson& corpo, const char* membro, bool obrigatorio = true) {
  auto achado = corpo.find(membro);
  if (achado == corpo.end() || !achado->is_string()) {
    if (!obrigatorio && (achado == corpo.end() || achado->is_null())) return std::string();
    throw EPedido(400, "PEDIDO_INVALIDO", std::string("membro \"") + membro + "\" ausente ou nao e texto");
  }
  return achado->get<std::string>();
}

// Three outcomes: true, false, and nullopt for a member that is absent or null. Callers that need
// a default apply value_or themselves; /dev/conta passes the nullopt on, so "not mentioned" stays
// distinct from false.
std::optional<bool> BooleanoDe(const TJson& corpo, const char* membro) {
  auto achado = corpo.find(membro);
  if (achado == corpo.end() || achado->is_null()) return std::nullopt;
  if (!achado->is_boolean()) throw EPedido(400, "PEDIDO_INVALIDO", std::string("\"") + membro + "\" deve ser booleano");
  return achado->get<bool>();
}

// Only for routes whose pattern captures (\d+) first. The pattern already guarantees digits, so
// what stoll can still refuse is the size: 9223372036854775808 is one past int64_t and becomes a
// 400 instead of the 500 a plain exception would give.
int64_t NumeroDaRota(const Request& req) {
  try {
    return std::stoll(req.matches[1]);
  } catch (const std::exception&) {
    throw EPedido(400, "PEDIDO_INVALIDO", "identificador invalido");
  }
}

// Either bound may be absent or null and then comes out as empty text. The "linhas" route passes
// its whole body here, so there "de" and "ate" sit beside "tabela" rather than in an object of
// their own.
TFaixaConferencia FaixaDe(const TJson& objeto) {
  if (!objeto.is_object()) throw EPedido(400, "PEDIDO_INVALIDO", "cada faixa deve ser um objeto {\"de\",\"ate\"}");
  return {TextoDe(objeto, "de", false), TextoDe(objeto, "ate", false)};
}

// Where a request with a content coding this cloud does not take is routed:
// its body is read to the end (and thrown away) before the 415 goes out, since
// a reply sent while the client is still sending, followed by the close, can
// be lost to the connection's reset.
constexpr const char* kRotaCodificacaoRecusada = "/-/codificacao-recusada";

// The body's content coding, lower-cased; empty for none or "identity".
std::string CodificacaoDoCorpo(const Request& req) {
  // Lower-casing and dropping spaces let one comparison do: "GZIP " becomes "gzip". A list such as
  // "gzip, br" becomes "gzip,br", which equals no single coding and is therefore refused by the
  // pre-routing handler.
  std::string codificacao = MinusculasAscii(req.get_header_value("Content-Encoding"));
  codificacao.erase(std::remove(codificacao.begin(), codificacao.end(), ' '), codificacao.end());
  return codificacao == "identity" ? std::string() : codificacao;
}

// The largest batch body once decoded: a small compressed body that would
// inflate past it is refused where it reaches it.
constexpr uint64_t kMaximoCorpoLote = 512ull * 1024 * 1024;

bool DoLoopback(const Request& req) {
  const std::string& a = req.remote_addr;
  return a.rfind("127.", 0) == 0 || a == "::1" || a.rfind("::ffff:127.", 0) == 0;
}

}  // namespace

TNuvemDev::TNuvemDev(const TOpcoesNuvem& opcoes)
    : opcoes_(opcoes), estado_((std::filesystem::path(opcoes.Pasta) / "nuvem-dev.sqlite").string()) {
  // Either option alone is enough to choose TLS. With just one of the two given, the server is not
  // valid and the constructor throws, instead of quietly falling back to plain HTTP.
  if (!opcoes_.Certificado.empty() || !opcoes_.Chave.empty()) {
    servidor_ = std::make_unique<httplib::SSLServer>(opcoes_.Certificado.c_str(), opcoes_.Chave.c_str());
    if (!servidor_->is_valid()) throw std::runtime_error("certificado ou chave TLS invalidos");
  } else {
    servidor_ = std::make_unique<httplib::Server>();
  }
  Rotas();
}

TNuvemDev::~TNuvemDev() { Parar(); }

// Binds without serving yet, so the caller knows the real port before Servir starts. Port 0 lets
// the system choose one, and the return value is then the only place it is told. Both ways of
// binding end in the same test, with -1 for failure.
int TNuvemDev::Abrir() {
  int porta = opcoes_.Porta;
  if (porta == 0) {
    porta = servidor_->bind_to_any_port(opcoes_.Endereco);
  } else if (!servidor_->bind_to_port(opcoes_.Endereco, porta)) {
    porta = -1;
  }
  if (porta <= 0) throw std::runtime_error("nao consegui escutar em " + opcoes_.Endereco + ":" + std::to_string(opcoes_.Porta));
  return porta;
}

// Takes one use of a pace set for this exact path, or gives 0 when there is none. InjetarFalha
// leaves paced entries alone, so this is where their count goes down: with Vezes 2, two calls give
// the pace, the second erases the entry, and the third gives 0.
int64_t TNuvemDev::RitmoDe(const std::string& caminho) {
  std::lock_guard trava(trava_falhas_);
  auto achada = falhas_.find(caminho);
  if (achada == falhas_.end() || achada->second.BytesPorSegundo <= 0 || achada->second.Vezes <= 0) return 0;
  // Copied out before the count goes down, because erasing the entry invalidates `achada`.
  const int64_t ritmo = achada->second.BytesPorSegundo;
  if (--achada->second.Vezes == 0) falhas_.erase(achada);
  return ritmo;
}

// Needs Abrir to have bound the port first. Blocks the calling thread until Parar is called, so
// Parar has to come from another one.
void TNuvemDev::Servir() { servidor_->listen_after_bind(); }

void TNuvemDev::Parar() {
  if (servidor_) servidor_->stop();
}

// Runs before routing, so the key is the path as requested, without the query: a fault for a
// command's result names its number, not the route's pattern. Unhandled means the request goes on
// to its route, which is also what happens after a fault that only delays.
httplib::Server::HandlerResponse TNuvemDev::InjetarFalha(const Request& req, Response& res) {
  TFalha falha;
  {
    std::lock_guard trava(trava_falhas_);
    auto achada = falhas_.find(req.path);
    if (achada == falhas_.end() || achada->second.Vezes <= 0) return httplib::Server::HandlerResponse::Unhandled;
    // A pace is the route's own business: it paces its answer.
    if (achada->second.BytesPorSegundo > 0) return httplib::Server::HandlerResponse::Unhandled;
    // The fault is copied and its use counted under the lock, so simultaneous requests cannot take
    // the same last use. The sleep comes after the lock is released; held through it, one delayed
    // request would stall all the others at this same lock.
    falha = achada->second;
    if (--achada->second.Vezes == 0) falhas_.erase(achada);
  }
  if (falha.AtrasoMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(falha.AtrasoMs));
  // Tested before Status, so a fault that has both drops the connection and its status is not
  // used. The delay above applies to either.
  if (falha.Derrubar) {
    // Headers go out, then the connection closes before the body: the client
    // sees a broken exchange, as when a link drops.
    res.set_content_provider(
        1024, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
    return httplib::Server::HandlerResponse::Handled;
  }
  if (falha.Status > 0) {
    Erro(res, falha.Status, "FALHA_INJETADA", "falha injetada pelo teste");
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void TNuvemDev::Rotas() {
  // The routes capture `this`, so the object must stay at its address while the server can call
  // them. They run on the server's worker threads, which is why the fault table has a lock.
  httplib::Server& s = *servidor_;
  // The same 536,870,912 bytes as kMaximoCorpoLote. This one is the library's limit for every
  // route; the batch route also counts the decoded bytes itself as they arrive.
  s.set_payload_max_length(512ull * 1024 * 1024);
  // Replies go out in two writes (head, then body); without this, Nagle and
  // the client's delayed ACK hold every reply back by tens of milliseconds.
  s.set_tcp_nodelay(true);

  // Refusals and surprises become JSON errors; nothing takes the server down.
  s.set_exception_handler([](const Request&, Response& res, std::exception_ptr erro) {
    try {
      // Rethrowing is how the type behind an exception_ptr is recovered. The EPedido clause must
      // stay first, so that its own status and code are used; other standard exceptions become a
      // 500.
      std::rethrow_exception(erro);
    } catch (const EPedido& e) {
      Erro(res, e.Status(), e.Codigo(), e.what());
    } catch (const std::exception& e) {
      Erro(res, 500, "ERRO_INTERNO", e.what());
    }
  });
  // The order matters: a /dev/ request from outside is turned away first, then a refused coding,
  // and only then is a fault looked up. A request stopped by the first two therefore does not use
  // up one of a fault's counted uses.
  s.set_pre_routing_handler([this](const Request& req, Response& res) {
    if (req.path.rfind("/dev/", 0) == 0 && !DoLoopback(req)) {
      Erro(res, 403, "SO_LOOPBACK", "rotas de desenvolvimento so atendem 127.0.0.1");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The server library decodes gzip bodies and compresses any JSON reply a
    // client asks for; which of that this cloud does is decided here, on the
    // request itself, before the library acts on it (the request object is
    // the library's own, modifiable one, handed to the routes as const).
    auto& pedido = const_cast<Request&>(req);
    const std::string codificacao = CodificacaoDoCorpo(req);
    // With Compressao off, any coding is refused, gzip included; with it on, "gzip" passes and
    // "br" does not. An uncoded body passes either way.
    if (req.method == "POST" && !codificacao.empty() && (!opcoes_.Compressao || codificacao != "gzip")) {
      // Only the path is changed. Unhandled then lets the library route the request by its new
      // path, to the handler registered below, and the method is still the POST that handler was
      // registered for.
      pedido.path = kRotaCodificacaoRecusada;
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // The library picks a reply's coding from this header; with it gone, replies go out
    // uncompressed whatever the client offered.
    if (!opcoes_.Compressao) pedido.headers.erase("Accept-Encoding");
    return InjetarFalha(req, res);
  });
  s.Post(kRotaCodificacaoRecusada, [this](const Request&, Response& res, const httplib::ContentReader& ler) {
    // Returning true for each piece is what keeps the reading going; false would stop it at the
    // first.
    ler([](const char*, size_t) { return true; });
    // Tells the client which coding it may use when it sends the request again.
    res.set_header("Accept-Encoding", opcoes_.Compressao ? "gzip" : "identity");
    Erro(res, 415, "CODIFICACAO_RECUSADA",
         opcoes_.Compressao ? "o corpo so pode vir sem compressao ou em gzip" : "o corpo deve vir sem compressao");
  });
  s.set_error_handler([](const Request&, Response& res) {
    // The library calls this for any error status, also when a route has already written its
    // reply. The empty-body test leaves those replies as they are and gives a JSON body only to
    // errors raised by the library itself, such as an unmatched path.
    if (res.body.empty()) Erro(res, res.status, "ROTA_DESCONHECIDA", "rota ou metodo desconhecido");
  });

  // The agent behind the bearer token, or a 401.
  auto agente_do_token = [this](const Request& req) {
    std::string cabecalho = req.get_header_value("Authorization");
    const std::string prefixo = "Bearer ";
    // The prefix must match exactly, case and single space included: "bearer x" is a 401. A
    // missing header reads as empty text and falls through to the same throw.
    if (cabecalho.rfind(prefixo, 0) == 0) {
      if (auto agente = estado_.AgentePorToken(cabecalho.substr(prefixo.size()))) return *agente;
    }
    throw EPedido(401, "NAO_AUTORIZADO", "token ausente ou invalido");
  };
  // The /dev/ routes name their agent by uuid instead of a token. The routes capture this lambda
  // and the one above by value, since both are locals of Rotas and the routes are called long
  // after it returns.
  auto agente_da_dev = [this](const std::string& uuid) {
    auto agente = estado_.AgentePorUuid(uuid);
    if (!agente) throw EPedido(404, "AGENTE_DESCONHECIDO", "agente " + uuid + " nao existe");
    return *agente;
  };

  // ---- Enrolment ------------------------------------------------------------------
  s.Post("/api/v1/ativacao", [this](const Request& req, Response& res) {
    TJson corpo = Corpo(req);
    auto manifesto = corpo.find("manifesto");
    if (manifesto == corpo.end() || !manifesto->is_object()) {
      throw EPedido(400, "PEDIDO_INVALIDO", "membro \"manifesto\" ausente");
    }
    // The code is read only after the manifest has been tested, so a body lacking both is refused
    // for its manifest. The token answered here is what later requests carry as their bearer.
    TAgente agente = estado_.Ativar(TextoDe(corpo, "codigo"), *manifesto);
    TJson dados;
    dados["token"] = agente.Token;
    dados["agenteuuid"] = agente.Uuid;
    dados["prefixoobjetos"] = agente.Prefixo;
    Dados(res, dados);
  });
  // No token is asked for, because a client gets its token only by enrolling. An absent parameter
  // reads as an empty code.
  s.Get("/api/v1/ativacao/perfil", [this](const Request& req, Response& res) {
    auto perfil = estado_.Perfil(req.get_param_value("codigo"));
    if (!perfil) return Erro(res, 404, "CODIGO_INVALIDO", "codigo de ativacao nao encontrado");
    Dados(res, *perfil);
  });

  // ---- Control plane ------------------------------------------------------------
  s.Post("/api/v1/agentes/heartbeat", [this, agente_do_token](const Request& req, Response& res) {
    TAgente agente = agente_do_token(req);
    // Tested before the body is parsed, so a cancelled account gets its 410 even with a malformed
    // heartbeat. The separate status lets the client tell cancellation from a bad token, which is
    // a 401.
    if (agente.Cancelada) return Erro(res, 410, "CONTA_CANCELADA", "a conta deste cliente foi cancelada");
    Dados(res, estado_.Heartbeat(agente, Corpo(req)));
  });
  s.Post(R"(/api/v1/agentes/comando/(\d+)/resultado)", [this, agente_do_token](const Request& req, Response& res) {
    // A statement of its own, so an unknown caller gets its 401 before number and body are read.
    // Those two are arguments of one call, and C++ does not fix which is evaluated first: when
    // both are bad, either error may be the one reported.
    TAgente agente = agente_do_token(req);
    estado_.GuardarResultado(agente, NumeroDaRota(req), Corpo(req));
    Dados(res, TJson::object());
  });
  s.Post(R"(/api/v1/agentes/comando/(\d+)/progresso)", [this, agente_do_token](const Request& req, Response& res) {
    TAgente agente = agente_do_token(req);
    estado_.GuardarProgresso(agente, NumeroDaRota(req), Corpo(req));
    Dados(res, TJson::object());
  });
  s.Post("/api/v1/agentes/logs", [this, agente_do_token](const Request& req, Response& res) {
    TAgente agente = agente_do_token(req);
    estado_.GuardarLog(agente, Corpo(req));
    Dados(res, TJson::object());
  });

  // ---- Upstream ------------------------------------------------------------------
  s.Post("/api/v1/sync/lotes", [this, agente_do_token](const Request& req, Response& res,
                                                         const httplib::ContentReader& ler) {
    // Batches carry most of the traffic: the body goes into one buffer of
    // its announced size instead of one regrown from every piece read, and
    // is read without a JSON value per row.
    // A gzip body (decoded by the library as it is read) is reserved for at
    // its usual ratio on rows.
    std::string corpo;
    // Caps only what is reserved up front, so an announced size alone cannot claim more memory; a
    // longer body still grows the buffer as its bytes really arrive.
    constexpr uint64_t kReservaMaxima = 64ull * 1024 * 1024;
    // Without a Content-Length, as with a chunked body, this is 0 and only the spare bytes are
    // reserved. A gzip body of 1 MiB reserves 8 MiB; one of 16 MiB would ask for 128 MiB and gets
    // 64.
    const uint64_t anunciado = req.get_header_value<uint64_t>("Content-Length") *
                               (CodificacaoDoCorpo(req).empty() ? 1 : 8);
    corpo.reserve(static_cast<size_t>(std::min(anunciado, kReservaMaxima)) + kFolgaCorpoLote);
    // The reader returns false both when the receiver stops it and when the transfer breaks; this
    // flag is what separates the 413 from the other failure.
    bool grande_demais = false;
    if (!ler([&](const char* pedaco, size_t tamanho) {
          // Tested before appending, so the buffer never holds more than the limit; a body of
          // exactly 512 MiB is still taken.
          if (corpo.size() + tamanho > kMaximoCorpoLote) {
            grande_demais = true;
            return false;
          }
          corpo.append(pedaco, tamanho);
          return true;
        })) {
      if (grande_demais) throw EPedido(413, "CORPO_GRANDE_DEMAIS", "o corpo do lote passa de 512 MiB");
      // An error status the library has already set while reading is kept; otherwise the failure
      // is a 400.
      throw EPedido(res.status >= 400 ? res.status : 400, "CORPO_ILEGIVEL", "o corpo do lote nao chegou inteiro");
    }
    // The body has been read whole by now, so a 401 from here is not sent while the client is
    // still sending.
    TAgente agente = agente_do_token(req);
    auto lote = LerLote(corpo);
    if (!lote) throw EPedido(400, "JSON_INVALIDO", "o corpo deve ser um objeto JSON");
    // LerLote refuses only what is not a JSON object. Members that are absent or of the wrong kind
    // arrive here as unset optionals, or as an empty Tipo, and are this call's to judge.
    TRespostaLote resposta = estado_.ReceberLote(agente, *lote);
    Responder(res, resposta.Status, resposta.Corpo);
  });
  s.Post("/api/v1/sync/estrutura", [this, agente_do_token](const Request& req, Response& res) {
    TAgente agente = agente_do_token(req);
    TJson corpo = Corpo(req);
    auto descritor = corpo.find("tabela");
    if (descritor == corpo.end() || !descritor->is_object()) {
      throw EPedido(400, "PEDIDO_INVALIDO", "membro \"tabela\" deve ser o descritor da tabela");
    }
    estado_.GuardarEstrutura(agente, *descritor);
    Dados(res, TJson::object());
  });
  s.Post("/api/v1/sync/recarga/iniciar", [this, agente_do_token](const Request& req, Response& res) {
    // The request's body is not read for anything: the token alone says whose mirror is meant.
    estado_.ZerarEspelho(agente_do_token(req));
    Dados(res, TJson::object());
  });

  // ---- Verification -----------------------------------------------------------------------
  s.Post("/api/v1/sync/conferencia", [this, agente_do_token](const Request& req, Response& res) {
    TAgente agente = agente_do_token(req);
    TJson corpo = Corpo(req);
    auto lista = corpo.find("faixas");
    if (lista == corpo.end() || !lista->is_array()) {
      throw EPedido(400, "PEDIDO_INVALIDO", "membro \"faixas\" deve ser uma lista");
    }
    std::vector<TFaixaConferencia> faixas;
    // Every range is converted before the first one is summed, so a single bad one refuses the
    // whole request.
    for (const auto& f : *lista) faixas.push_back(FaixaDe(f));
    TJson resumos = TJson::array();
    // The reply does not repeat the bounds, so a client can tell one summary from another only by
    // its place in the list.
    for (const auto& r : estado_.ResumirFaixas(agente, TextoDe(corpo, "tabela"), faixas)) {
      TJson faixa;
      faixa["linhas"] = r.Linhas;
      faixa["resumo"] = HexDoDigesto(r.Soma);
      resumos.push_back(std::move(faixa));
    }
    TJson dados;
    dados["faixas"] = std::move(resumos);
    Dados(res, dados);
  });
  s.Post("/api/v1/sync/conferencia/linhas", [this, agente_do_token](const Request& req, Response& res) {
    TAgente agente = agente_do_token(req);
    TJson corpo = Corpo(req);
    auto limite = corpo.find("limite");
    // The number must be written as an integer: 10 passes, while 10.0 is a floating-point value to
    // the JSON library and is refused.
    if (limite == corpo.end() || !limite->is_number_integer()) {
      throw EPedido(400, "PEDIDO_INVALIDO", "membro \"limite\" deve ser inteiro");
    }
    // Filled by LinhasDaFaixa through a reference. The loop below evaluates that call once, before
    // its first turn, so the value is final when it goes into the reply.
    bool mais = false;
    TJson linhas = TJson::array();
    for (const auto& l : estado_.LinhasDaFaixa(agente, TextoDe(corpo, "tabela"), FaixaDe(corpo),
                                               TextoDe(corpo, "depois", false), limite->get<int64_t>(), mais)) {
      TJson linha;
      linha["syncid"] = l.Syncid;
      linha["resumo"] = HexDoDigesto(l.Digesto);
      linhas.push_back(std::move(linha));
    }
    TJson dados;
    dados["linhas"] = std::move(linhas);
    dados["mais"] = mais;
    Dados(res, dados);
  });

  // ---- Downstream and restore ----------------------------------------------------------
  s.Get("/api/v1/sync/descida", [this, agente_do_token](const Request& req, Response& res) {
    auto lote = estado_.ProximaDescida(agente_do_token(req));
    if (!lote) return Responder(res, 200, TJson::object());  // no "data": nothing pending
    Dados(res, *lote);
  });
  s.Post("/api/v1/sync/descida/ack", [this, agente_do_token](const Request& req, Response& res) {
    TAgente agente = agente_do_token(req);
    estado_.GuardarAckDescida(agente, Corpo(req));
    Dados(res, TJson::object());
  });
  s.Post("/api/v1/sync/descida/falhas", [this, agente_do_token](const Request& req, Response& res) {
    TAgente agente = agente_do_token(req);
    estado_.GuardarFalhasDescida(agente, Corpo(req));
    Dados(res, TJson::object());
  });
  s.Get("/api/v1/sync/restore/tabelas", [this, agente_do_token](const Request& req, Response& res) {
    TJson dados;
    dados["tabelas"] = estado_.TabelasDoEspelho(agente_do_token(req));
    Dados(res, dados);
  });
  s.Get("/api/v1/sync/restore", [this, agente_do_token](const Request& req, Response& res) {
    TAgente agente = agente_do_token(req);
    // Only the table is required; an absent "depois" reads as empty text. The page size is the
    // server's option, not something the client asks for.
    if (!req.has_param("tabela")) throw EPedido(400, "PEDIDO_INVALIDO", "falta o parametro tabela");
    Dados(res, estado_.PaginaDoEspelho(agente, req.get_param_value("tabela"), req.get_param_value("depois"),
                                       opcoes_.PaginaRestore));
  });

  // ---- Updates ----------------------------------------------------------------------
  s.Get("/update/check", [this, agente_do_token](const Request& req, Response& res) {
    // Called only for its throw: the agent is not used, but a request without a valid token ends
    // here with a 401.
    agente_do_token(req);
    Dados(res, estado_.ChecarAtualizacao(req.get_param_value("componente"), req.get_param_value("versao"),
                                         req.get_param_value("plataforma")));
  });
  s.Get(R"(/update/download/(\d+))", [this, agente_do_token](const Request& req, Response& res) {
    agente_do_token(req);
    auto arquivo = estado_.ArquivoDaAtualizacao(NumeroDaRota(req), req.get_param_value("plataforma"));
    if (!arquivo) return Erro(res, 404, "ATUALIZACAO_DESCONHECIDA", "nenhuma atualizacao com esse id e plataforma");
    // Looked up only once the file is found, so a 404 does not use up a counted use. The path
    // includes the id, so a pace is set for one download, such as "/update/download/7".
    const int64_t ritmo = RitmoDe(req.path);
    if (ritmo <= 0) return res.set_content(*arquivo, "application/octet-stream");
    // Pieces of a tenth of a second each.
    auto conteudo = std::make_shared<std::string>(std::move(*arquivo));
    // At 50000 bytes per second a piece is 5000, and a 12000-byte file goes out as 5000, 5000 and
    // 2000 in about 0.3 s. Below 10 the division gives 0, and the minimum of 1 keeps the transfer
    // advancing.
    const size_t pedaco = static_cast<size_t>(std::max<int64_t>(ritmo / 10, 1));
    res.set_content_provider(conteudo->size(), "application/octet-stream",
                             [conteudo, pedaco](size_t inicio, size_t tamanho, httplib::DataSink& destino) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               // `tamanho` is what is left from `inicio` on, so the last piece is
                               // cut to fit. The library calls again with a later `inicio` until
                               // the announced size has been written.
                               return destino.write(conteudo->data() + inicio, std::min(pedaco, tamanho));
                             });
  });

  // ---- Development API ------------------------------------------------------------
  s.Post("/dev/codigos", [this](const Request& req, Response& res) {
    TJson corpo = Corpo(req);
    estado_.CriarCodigo(TextoDe(corpo, "codigo"), TextoDe(corpo, "sgbd"), TextoDe(corpo, "cliente"),
                        TextoDe(corpo, "prefixo", false));
    TJson dados;
    dados["codigo"] = corpo["codigo"];
    Dados(res, dados);
  });
  s.Get("/dev/agentes", [this](const Request&, Response& res) {
    TJson agentes = TJson::array();
    for (const auto& a : estado_.Agentes()) {
      TJson agente;
      agente["uuid"] = a.Uuid;
      agente["prefixo"] = a.Prefixo;
      agente["numerolote"] = a.NumeroLote;
      agente["sgbd"] = a.Sgbd;
      agente["cliente"] = a.Cliente;
      agente["ativo"] = a.Ativo;
      agente["cancelada"] = a.Cancelada;
      agentes.push_back(std::move(agente));
    }
    TJson dados;
    dados["agentes"] = std::move(agentes);
    Dados(res, dados);
  });
  s.Get("/dev/espelho", [this, agente_da_dev](const Request& req, Response& res) {
    TJson dados;
    dados["linhas"] = estado_.Espelho(agente_da_dev(req.get_param_value("agente")), req.get_param_value("tabela"));
    Dados(res, dados);
  });
  // One mirror row changed behind the agent's back: {"agente","tabela","syncid",
  // "dados"}, the row object stored as EscreverJson writes it, or null to
  // delete the row.
  s.Post("/dev/espelho", [this, agente_da_dev](const Request& req, Response& res) {
    TJson corpo = Corpo(req);
    auto dados = corpo.find("dados");
    if (dados != corpo.end() && !dados->is_null() && !dados->is_object()) {
      throw EPedido(400, "PEDIDO_INVALIDO", "\"dados\" deve ser um objeto ou null");
    }
    // An absent member deletes just as null does. The end test has to come first, since the end
    // iterator must not be dereferenced.
    const bool apagar = dados == corpo.end() || dados->is_null();
    // EscreverJson gives the same form LerLote gives a batch's rows, so the same row has the same
    // text whichever way it came in.
    estado_.AlterarEspelho(agente_da_dev(TextoDe(corpo, "agente")), TextoDe(corpo, "tabela"),
                           TextoDe(corpo, "syncid"),
                           apagar ? std::nullopt : std::optional<std::string>(EscreverJson(*dados)));
    Dados(res, TJson::object());
  });
  s.Post("/dev/comandos", [this, agente_da_dev](const Request& req, Response& res) {
    TJson corpo = Corpo(req);
    // Only an absent member becomes an empty object; one that is present goes on as it is, null
    // included.
    TJson params = corpo.contains("params") ? corpo["params"] : TJson::object();
    TJson dados;
    dados["id"] = estado_.CriarComando(agente_da_dev(TextoDe(corpo, "agente")), TextoDe(corpo, "tipo"), params);
    Dados(res, dados);
  });
  s.Get(R"(/dev/comandos/(\d+))", [this](const Request& req, Response& res) {
    auto comando = estado_.Comando(NumeroDaRota(req));
    if (!comando) return Erro(res, 404, "COMANDO_DESCONHECIDO", "comando nao existe");
    Dados(res, *comando);
  });
  s.Post("/dev/descida", [this, agente_da_dev](const Request& req, Response& res) {
    TJson corpo = Corpo(req);
    TJson dados;
    // Absent "itens" goes on as a JSON null, and the kind of what is there is not tested here.
    dados["lote"] = estado_.EnfileirarDescida(agente_da_dev(TextoDe(corpo, "agente")),
                                              corpo.contains("itens") ? corpo["itens"] : TJson(),
                                              BooleanoDe(corpo, "espelhar").value_or(false));
    Dados(res, dados);
  });
  s.Get("/dev/descida", [this, agente_da_dev](const Request& req, Response& res) {
    Dados(res, estado_.RelatosDaDescida(agente_da_dev(req.get_param_value("agente"))));
  });
  s.Post("/dev/conta", [this, agente_da_dev](const Request& req, Response& res) {
    TJson corpo = Corpo(req);
    // {"cancelada":true} passes nullopt for "ativo", so the two flags can be given separately.
    estado_.DefinirConta(agente_da_dev(TextoDe(corpo, "agente")), BooleanoDe(corpo, "cancelada"),
                         BooleanoDe(corpo, "ativo"));
    Dados(res, TJson::object());
  });
  s.Post("/dev/falhas", [this](const Request& req, Response& res) {
    TJson corpo = Corpo(req);
    TFalha falha;
    std::string rota = TextoDe(corpo, "rota");
    // Absent and null both give 0, which turns that part of the fault off. A value written as 1.5
    // is a 400.
    auto inteiro = [&](const char* membro) {
      auto v = corpo.find(membro);
      if (v == corpo.end() || v->is_null()) return 0;
      if (!v->is_number_integer()) throw EPedido(400, "PEDIDO_INVALIDO", std::string("\"") + membro + "\" deve ser inteiro");
      return v->get<int>();
    };
    falha.Status = inteiro("status");
    // Left out, the count is 1, a fault for a single request. An explicit null goes through
    // `inteiro` and gives 0, which removes the route's fault below.
    falha.Vezes = corpo.contains("vezes") ? inteiro("vezes") : 1;
    falha.AtrasoMs = inteiro("atraso_ms");
    falha.Derrubar = BooleanoDe(corpo, "derrubar").value_or(false);
    // A positive pace makes InjetarFalha pass the request through, so the delay, drop and status
    // of the same fault have no effect. The update download is the route that looks a pace up.
    falha.BytesPorSegundo = inteiro("bytes_por_segundo");
    {
      std::lock_guard trava(trava_falhas_);
      // Replaces the route's earlier fault whole, without merging members. All members were read
      // before the lock was taken, so a refused body leaves the table as it was.
      if (falha.Vezes > 0) falhas_[rota] = falha;
      else falhas_.erase(rota);
    }
    Dados(res, TJson::object());
  });
  s.Post("/dev/atualizacoes", [this](const Request& req, Response& res) {
    TJson corpo = Corpo(req);
    // The file travels as Base64 because a JSON string holds Unicode text, not arbitrary bytes; it
    // is decoded here, so the state receives the raw content.
    auto conteudo = DecodificarBase64(TextoDe(corpo, "conteudo_b64"));
    if (!conteudo) throw EPedido(400, "PEDIDO_INVALIDO", "conteudo_b64 nao e Base64");
    TJson dados;
    dados["id"] = estado_.PublicarAtualizacao(TextoDe(corpo, "componente"), TextoDe(corpo, "versao"),
                                              TextoDe(corpo, "plataforma"), *conteudo);
    Dados(res, dados);
  });
  s.Get("/dev/logs", [this, agente_da_dev](const Request& req, Response& res) {
    TJson dados;
    dados["logs"] = estado_.Logs(agente_da_dev(req.get_param_value("agente")));
    Dados(res, dados);
  });
}

}  // namespace veltrane::nuvem
