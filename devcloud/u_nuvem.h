// nuvem-dev: the development stand-in for the Veltrane cloud. It serves the
// operations the agent calls (enrolment, heartbeat and commands, batches and
// structures, downstream batches, restore pages, log reports, updates) with
// the replies the agent relies on, plus a development API under /dev/ for
// tests, benchmarks and the demo: codes, agents, the mirror, commands,
// downstream batches, account state, fault injection and published updates.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "u_estado_nuvem.h"

namespace veltrane::nuvem {

struct TOpcoesNuvem {
  std::string Endereco = "127.0.0.1";
  int Porta = 9500;              // 0: any free port
  std::string Pasta = ".";       // where the state file lives
  std::string Certificado;       // PEM files: TLS when both are given
  std::string Chave;
  int64_t PaginaRestore = 500;   // rows per restore page
  // Takes gzip-compressed request bodies and compresses the replies of a
  // client that asks for it. false: a body with any content coding gets 415
  // (its Accept-Encoding "identity") and replies go uncompressed, as from a
  // cloud that knows no compression.
  bool Compressao = true;
};

class TNuvemDev {
 public:
  // Opens the state and prepares the routes. Raises on a bad state file or
  // certificate.
  explicit TNuvemDev(const TOpcoesNuvem& opcoes);
  ~TNuvemDev();

  // Binds the port and returns it (the chosen one when Porta is 0). Raises
  // when the port cannot be bound.
  int Abrir();
  // Serves until Parar(); call after Abrir().
  void Servir();
  void Parar();

 private:
  struct TFalha {
    int Status = 0;
    int Vezes = 0;
    int AtrasoMs = 0;
    bool Derrubar = false;
    // A download served at this pace instead (the route's own answer, sent
    // in small pieces): a client can be stopped in the middle of the body.
    int64_t BytesPorSegundo = 0;
  };

  void Rotas();
  httplib::Server::HandlerResponse InjetarFalha(const httplib::Request& req, httplib::Response& res);
  // Consumes one use of a pace fault of the path: its bytes per second, or
  // 0 when the path has none.
  int64_t RitmoDe(const std::string& caminho);

  TOpcoesNuvem opcoes_;
  TEstadoNuvem estado_;
  std::unique_ptr<httplib::Server> servidor_;
  std::mutex trava_falhas_;
  std::map<std::string, TFalha> falhas_;
};

}  // namespace veltrane::nuvem
