// nuvem-dev [--porta N] [--dados PASTA] [--cert ARQUIVO --chave ARQUIVO] [--sem-compressao]
//
// The development cloud: listens on 127.0.0.1 (port 9500 by default; 0 picks
// a free one and prints it), keeps its state in PASTA/nuvem-dev.sqlite, and
// speaks TLS when given a certificate and its key. It takes gzip bodies and
// answers gzip to who asks, unless told --sem-compressao.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "u_nuvem.h"

namespace {

veltrane::nuvem::TNuvemDev* g_nuvem = nullptr;

void AoSinal(int) {
  if (g_nuvem) g_nuvem->Parar();
}

int Uso(const char* erro) {
  std::fprintf(stderr, "nuvem-dev: %s\nuso: nuvem-dev [--porta N] [--dados PASTA] [--cert ARQUIVO --chave ARQUIVO] "
               "[--sem-compressao]\n",
               erro);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  veltrane::nuvem::TOpcoesNuvem opcoes;
  for (int i = 1; i < argc; ++i) {
    std::string opcao = argv[i];
    if (opcao == "--sem-compressao") {
      opcoes.Compressao = false;
      continue;
    }
    if (i + 1 >= argc) return Uso(("falta o valor de " + opcao).c_str());
    std::string valor = argv[++i];
    if (opcao == "--porta") {
      try {
        size_t lidos = 0;
        opcoes.Porta = std::stoi(valor, &lidos);
        if (lidos != valor.size() || opcoes.Porta < 0 || opcoes.Porta > 65535) throw std::out_of_range(valor);
      } catch (const std::exception&) {
        return Uso(("porta invalida: " + valor).c_str());
      }
    } else if (opcao == "--dados") {
      opcoes.Pasta = valor;
    } else if (opcao == "--cert") {
      opcoes.Certificado = valor;
    } else if (opcao == "--chave") {
      opcoes.Chave = valor;
    } else {
      return Uso(("opcao desconhecida: " + opcao).c_str());
    }
  }
  if (opcoes.Certificado.empty() != opcoes.Chave.empty()) return Uso("--cert e --chave andam juntos");

  try {
    veltrane::nuvem::TNuvemDev nuvem(opcoes);
    int porta = nuvem.Abrir();
    g_nuvem = &nuvem;
    std::signal(SIGINT, AoSinal);
    std::signal(SIGTERM, AoSinal);
    std::printf("nuvem-dev escutando em %s://%s:%d (dados em %s)\n", opcoes.Certificado.empty() ? "http" : "https",
                opcoes.Endereco.c_str(), porta, opcoes.Pasta.c_str());
    std::fflush(stdout);
    nuvem.Servir();
    g_nuvem = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nuvem-dev: %s\n", e.what());
    return 1;
  }
  return 0;
}
