// A small HTTP(S) server on a free loopback port, run on its own thread for
// the life of the object, for tests of the API client.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace veltrane::teste {

class TServidorHttpTeste {
 public:
  // Plain HTTP.
  TServidorHttpTeste() : servidor_(std::make_unique<httplib::Server>()) {}
  // HTTPS with the given PEM files.
  TServidorHttpTeste(const std::string& certificado, const std::string& chave)
      : servidor_(std::make_unique<httplib::SSLServer>(certificado.c_str(), chave.c_str())) {
    if (!servidor_->is_valid()) throw std::runtime_error("certificado de teste invalido");
  }
  ~TServidorHttpTeste() { Parar(); }

  httplib::Server& operator*() { return *servidor_; }
  httplib::Server* operator->() { return servidor_.get(); }

  // Binds to a free port and starts serving; the routes must be set before.
  void Iniciar() {
    porta_ = servidor_->bind_to_any_port("127.0.0.1");
    if (porta_ <= 0) throw std::runtime_error("nao consegui abrir porta de teste");
    linha_ = std::thread([this] { servidor_->listen_after_bind(); });
    while (!servidor_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Parar() {
    if (linha_.joinable()) {
      servidor_->stop();
      linha_.join();
    }
  }
  int Porta() const { return porta_; }
  std::string Url(const std::string& esquema = "http") const {
    return esquema + "://127.0.0.1:" + std::to_string(porta_);
  }

 private:
  std::unique_ptr<httplib::Server> servidor_;
  std::thread linha_;
  int porta_ = 0;
};

}  // namespace veltrane::teste
