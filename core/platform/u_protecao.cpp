// Machine-scope protection with AES-256-GCM (OpenSSL) and a machine key file.
//
// Blob layout: version byte 1, 12-byte nonce, ciphertext, 16-byte tag. The
// version byte is authenticated as associated data, so a blob of a later form
// is never misread as this one.
#include "platform/u_protecao.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/u_plataforma.h"

namespace veltrane {

namespace {

constexpr unsigned char kVersao = 1;
constexpr size_t kTamanhoChave = 32;
constexpr size_t kTamanhoNonce = 12;
constexpr size_t kTamanhoTag = 16;

using TChave = std::array<unsigned char, kTamanhoChave>;

struct LiberaContexto {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using TContexto = std::unique_ptr<EVP_CIPHER_CTX, LiberaContexto>;

std::string CaminhoDaChave() {
  return (std::filesystem::path(PastaDaMaquina()) / "chave-maquina").string();
}

std::optional<TChave> LerChave(const std::string& caminho) {
  // A key created readable by every account (as earlier versions did) is
  // narrowed to its owner the first time it is used.
  struct stat estado {};
  if (::stat(caminho.c_str(), &estado) == 0 && (estado.st_mode & 077) != 0) ::chmod(caminho.c_str(), 0600);
  std::optional<std::string> bruto;
  try {
    bruto = LerArquivo(caminho);
  } catch (const EArquivo& e) {
    throw EProtecao(std::string("chave da maquina ilegivel: ") + e.what());
  }
  if (!bruto) return std::nullopt;
  if (bruto->size() != kTamanhoChave) {
    throw EProtecao("chave da maquina danificada em " + caminho + " (tamanho " +
                    std::to_string(bruto->size()) + ", esperado " +
                    std::to_string(kTamanhoChave) + ")");
  }
  TChave chave;
  std::memcpy(chave.data(), bruto->data(), kTamanhoChave);
  return chave;
}

// Creates the key without ever exposing a half-written file: the bytes go to
// a temporary file that is then linked to the final name. link() fails when
// another process won the race, and then its key is the one used.
TChave CriarChave(const std::string& caminho) {
  std::error_code erro_pasta;
  auto pasta = std::filesystem::path(caminho).parent_path();
  std::filesystem::create_directories(pasta, erro_pasta);
  if (erro_pasta) {
    throw EProtecao("nao foi possivel criar a pasta da chave da maquina " + pasta.string() +
                    ": " + erro_pasta.message());
  }
  ::chmod(pasta.c_str(), 0755);

  TChave chave;
  if (RAND_bytes(chave.data(), static_cast<int>(chave.size())) != 1) {
    throw EProtecao("gerador aleatorio indisponivel para criar a chave da maquina");
  }
  std::string temporario = caminho + ".tmpXXXXXX";
  int fd = ::mkstemp(temporario.data());
  if (fd < 0) {
    throw EProtecao("nao foi possivel criar a chave da maquina em " + caminho + ": " +
                    std::strerror(errno));
  }
  // Readable by its owner only: whoever reads the key opens the database
  // password and the token. The service and the console agent run as root.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, chave.data(), chave.size()) == static_cast<ssize_t>(chave.size()) &&
            ::fsync(fd) == 0;
  int erro = errno;
  ::close(fd);
  if (ok && ::link(temporario.c_str(), caminho.c_str()) != 0) {
    erro = errno;
    ok = false;
    if (erro == EEXIST) {
      ::unlink(temporario.c_str());
      if (auto existente = LerChave(caminho)) return *existente;
    }
  }
  ::unlink(temporario.c_str());
  if (!ok) {
    throw EProtecao("nao foi possivel criar a chave da maquina em " + caminho + ": " +
                    std::strerror(erro));
  }
  return chave;
}

TChave ChaveExistente() {
  std::string caminho = CaminhoDaChave();
  auto chave = LerChave(caminho);
  if (!chave) {
    throw EProtecao("chave da maquina ausente em " + caminho +
                    " (valor protegido em outra maquina?)");
  }
  return *chave;
}

TChave ChaveParaSelar() {
  std::string caminho = CaminhoDaChave();
  if (auto chave = LerChave(caminho)) return *chave;
  return CriarChave(caminho);
}

}  // namespace

std::string ProtegerNaMaquina(std::string_view claro) {
  TChave chave = ChaveParaSelar();
  std::string blob(1 + kTamanhoNonce + claro.size() + kTamanhoTag, '\0');
  auto* saida = reinterpret_cast<unsigned char*>(blob.data());
  saida[0] = kVersao;
  unsigned char* nonce = saida + 1;
  unsigned char* cifrado = nonce + kTamanhoNonce;
  unsigned char* tag = cifrado + claro.size();
  if (RAND_bytes(nonce, kTamanhoNonce) != 1) throw EProtecao("gerador aleatorio indisponivel");

  TContexto ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, chave.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, saida, 1) == 1 &&
            EVP_EncryptUpdate(ctx.get(), cifrado, &n,
                              reinterpret_cast<const unsigned char*>(claro.data()),
                              static_cast<int>(claro.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), cifrado + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTamanhoTag, tag) == 1;
  OPENSSL_cleanse(chave.data(), chave.size());
  if (!ok) throw EProtecao("falha ao proteger o valor (OpenSSL)");
  return blob;
}

std::string DesprotegerNaMaquina(std::string_view selado) {
  if (selado.size() < 1 + kTamanhoNonce + kTamanhoTag ||
      static_cast<unsigned char>(selado[0]) != kVersao) {
    throw EProtecao("valor protegido em formato desconhecido (nao foi gerado por Cifrar)");
  }
  TChave chave = ChaveExistente();
  const auto* entrada = reinterpret_cast<const unsigned char*>(selado.data());
  const unsigned char* nonce = entrada + 1;
  const unsigned char* cifrado = nonce + kTamanhoNonce;
  size_t tamanho = selado.size() - 1 - kTamanhoNonce - kTamanhoTag;
  const unsigned char* tag = cifrado + tamanho;

  std::string claro(tamanho, '\0');
  auto* saida = reinterpret_cast<unsigned char*>(claro.data());
  TContexto ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  bool preparado = ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, chave.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, entrada, 1) == 1 &&
      EVP_DecryptUpdate(ctx.get(), saida, &n, cifrado, static_cast<int>(tamanho)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTamanhoTag,
                          const_cast<unsigned char*>(tag)) == 1;
  OPENSSL_cleanse(chave.data(), chave.size());
  if (!preparado) throw EProtecao("falha ao abrir o valor protegido (OpenSSL)");
  if (EVP_DecryptFinal_ex(ctx.get(), saida + n, &n) != 1) {
    OPENSSL_cleanse(claro.data(), claro.size());
    throw EProtecao(
        "valor protegido nao confere com a chave desta maquina "
        "(protegido em outra maquina ou danificado)");
  }
  return claro;
}

}  // namespace veltrane
