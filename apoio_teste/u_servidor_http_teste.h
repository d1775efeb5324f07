// A small HTTP(S) server on a free loopback port, run on its own thread for
// the life of the object, for tests of the API client; and the compression
// bomb such a server can send.
#pragma once

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace veltrane::teste {

// A gzip body of about 1 KiB per MiB it decodes to: `decodificados` bytes of
// spaces (rounded up to whole MiB), a compression bomb. One MiB is compressed
// after a full flush, which makes its compressed form stand alone, and that
// form is repeated; the gzip trailer is left out, since a reader that keeps
// to its limit never gets there.
inline std::string BombaGzip(uint64_t decodificados) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
  std::string bloco(1u << 20, ' ');
  auto comprimir = [&] {
    std::string saida;
    char buffer[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(bloco.data());
    z.avail_in = static_cast<uInt>(bloco.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, Z_FULL_FLUSH);
      saida.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    return saida;
  };
  std::string bomba = comprimir();  // the gzip header and the first MiB
  const std::string mais_um = comprimir();
  deflateEnd(&z);
  for (uint64_t n = 1; n < (decodificados + bloco.size() - 1) / bloco.size(); ++n) bomba += mais_um;
  return bomba;
}

// Sends `bomba` as a JSON reply compressed with gzip, as it is (the server
// would otherwise compress it again for a client that asks for gzip).
inline void ResponderBomba(const std::shared_ptr<const std::string>& bomba, httplib::Response& res) {
  res.set_header("Content-Encoding", "gzip");
  res.set_content_provider(bomba->size(), "application/json",
                           [bomba](size_t inicio, size_t tamanho, httplib::DataSink& destino) {
                             return destino.write(bomba->data() + inicio, std::min<size_t>(tamanho, 1u << 16));
                           });
}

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
