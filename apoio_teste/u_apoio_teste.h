// Small helpers shared by the tests: a temporary folder that cleans itself
// up, an environment variable set for one test, and whole-file reads/writes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace veltrane::teste {

// A fresh folder under the system's temporary folder, removed with
// everything inside it when the object goes.
class TPastaTemporaria {
 public:
  TPastaTemporaria() {
    std::string modelo = (std::filesystem::temp_directory_path() / "veltrane-teste-XXXXXX").string();
    if (!::mkdtemp(modelo.data())) throw std::runtime_error("mkdtemp falhou");
    caminho_ = modelo;
  }
  ~TPastaTemporaria() {
    std::error_code ignorado;
    std::filesystem::remove_all(caminho_, ignorado);
  }
  TPastaTemporaria(const TPastaTemporaria&) = delete;
  TPastaTemporaria& operator=(const TPastaTemporaria&) = delete;

  const std::filesystem::path& Caminho() const { return caminho_; }
  std::string operator/(const std::string& nome) const { return (caminho_ / nome).string(); }

 private:
  std::filesystem::path caminho_;
};

// Sets an environment variable for the life of the object, restoring the
// earlier value (or its absence) afterwards.
class TVariavelDeAmbiente {
 public:
  TVariavelDeAmbiente(std::string nome, const std::string& valor) : nome_(std::move(nome)) {
    if (const char* atual = std::getenv(nome_.c_str())) anterior_ = atual;
    ::setenv(nome_.c_str(), valor.c_str(), 1);
  }
  ~TVariavelDeAmbiente() {
    if (anterior_) ::setenv(nome_.c_str(), anterior_->c_str(), 1);
    else ::unsetenv(nome_.c_str());
  }
  TVariavelDeAmbiente(const TVariavelDeAmbiente&) = delete;
  TVariavelDeAmbiente& operator=(const TVariavelDeAmbiente&) = delete;

 private:
  std::string nome_;
  std::optional<std::string> anterior_;
};

inline std::string LerTudo(const std::filesystem::path& caminho) {
  std::ifstream entrada(caminho, std::ios::binary);
  std::ostringstream texto;
  texto << entrada.rdbuf();
  return texto.str();
}

inline void GravarTudo(const std::filesystem::path& caminho, const std::string& texto) {
  std::ofstream saida(caminho, std::ios::binary | std::ios::trunc);
  saida << texto;
}

}  // namespace veltrane::teste
