// The row digest and the order-independent sum of a range.
#include "foundation/u_resumo.h"

#include <openssl/sha.h>

#include <string>

namespace veltrane {

TDigestoLinha DigestoDaLinha(std::string_view syncid, std::string_view dados) {
  // The canonical bytes in one buffer kept from row to row: one call of the
  // one-shot digest costs less than a context's three updates.
  thread_local std::string bytes;
  bytes.assign(syncid);
  bytes += '\n';
  bytes.append(dados);
  TDigestoLinha digesto;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digesto.data());
  return digesto;
}

void TResumoFaixa::Somar(const TDigestoLinha& digesto) {
  ++Linhas;
  unsigned vai = 0;
  for (size_t i = Soma.size(); i-- > 0;) {
    const unsigned total = Soma[i] + digesto[i] + vai;
    Soma[i] = static_cast<unsigned char>(total);
    vai = total >> 8;
  }
}

void TResumoFaixa::Somar(const TResumoFaixa& outro) {
  const int64_t linhas = Linhas + outro.Linhas;
  Somar(outro.Soma);
  Linhas = linhas;
}

std::string HexDoDigesto(const TDigestoLinha& digesto) {
  static const char kDigitos[] = "0123456789abcdef";
  std::string texto;
  texto.reserve(64);
  for (const unsigned char b : digesto) {
    texto += kDigitos[b >> 4];
    texto += kDigitos[b & 15];
  }
  return texto;
}

std::optional<TDigestoLinha> DigestoDoHex(std::string_view texto) {
  if (texto.size() != 64) return std::nullopt;
  const auto valor = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  TDigestoLinha digesto;
  for (size_t i = 0; i < 32; ++i) {
    const int alto = valor(texto[2 * i]), baixo = valor(texto[2 * i + 1]);
    if (alto < 0 || baixo < 0) return std::nullopt;
    digesto[i] = static_cast<unsigned char>(alto << 4 | baixo);
  }
  return digesto;
}

}  // namespace veltrane
