// Base64 through OpenSSL's block coder, with the strictness its decoder
// lacks (it accepts blanks and does not drop the padding bytes).
#include "foundation/u_codificacao.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace veltrane {

std::string CodificarBase64(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // The coder also writes a closing NUL, which lands on the string's own terminator.
  std::string saida(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(saida.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  saida.resize(static_cast<size_t>(n));
  return saida;
}

std::optional<std::string> DecodificarBase64(std::string_view texto) {
  if (texto.size() % 4 != 0) return std::nullopt;
  size_t enchimento = 0;
  for (size_t i = 0; i < texto.size(); ++i) {
    char c = texto[i];
    bool alfabeto = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (c == '=') {
      // Padding only in the last two places, and nothing after it.
      if (i + 2 < texto.size()) return std::nullopt;
      ++enchimento;
    } else if (!alfabeto || enchimento > 0) {
      // Once padding has begun only another "=" may follow, so "Zm=v" passes the position test at
      // its "=" and is refused at the "v".
      return std::nullopt;
    }
  }
  std::string saida(texto.size() / 4 * 3, '\0');
  if (texto.empty()) return saida;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(saida.data()),
                          reinterpret_cast<const unsigned char*>(texto.data()),
                          static_cast<int>(texto.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts padding as zero bytes. "Zg==" yields 3 bytes, and taking off the 2 padding
  // characters leaves the single byte "f".
  saida.resize(static_cast<size_t>(n) - enchimento);
  return saida;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string texto;
  texto.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    // The high half of the byte goes first and zeros are kept, so 0x0A becomes "0a" and the length
    // stays fixed.
    texto += kHex[b >> 4];
    texto += kHex[b & 0x0F];
  }
  return texto;
}

}  // namespace veltrane
