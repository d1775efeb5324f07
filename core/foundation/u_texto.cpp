// Text helpers over UTF-8 byte strings.
#include "foundation/u_texto.h"

#include <charconv>

namespace veltrane {

namespace {
// Without the cast, a signed char would make bytes from 0x80 up negative, and trimming would eat
// UTF-8 letters at the ends.
bool Branco(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool Continuacao(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
char Minuscula(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

std::string_view Aparar(std::string_view texto) {
  while (!texto.empty() && Branco(texto.front())) texto.remove_prefix(1);
  return AparaDireita(texto);
}

std::string_view AparaDireita(std::string_view texto) {
  while (!texto.empty() && Branco(texto.back())) texto.remove_suffix(1);
  return texto;
}

std::string MinusculasAscii(std::string_view texto) {
  std::string saida;
  MinusculasAsciiEm(texto, saida);
  return saida;
}

void MinusculasAsciiEm(std::string_view texto, std::string& destino) {
  destino.assign(texto);
  for (char& c : destino) c = Minuscula(c);
}

std::string MaiusculasAscii(std::string_view texto) {
  std::string saida(texto);
  for (char& c : saida) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return saida;
}

std::string SubstituirSemCaixa(std::string_view texto, std::string_view de, std::string_view para) {
  // An empty `de` would be found at every position without moving `inicio`, and the loop would
  // never end.
  if (de.empty()) return std::string(texto);
  // The search runs on lower-cased copies but the pieces are cut from `texto`. This works because
  // lower-casing A-Z keeps the byte length, so offsets agree in both.
  std::string minusculo = MinusculasAscii(texto);
  std::string procurado = MinusculasAscii(de);
  std::string saida;
  size_t inicio = 0;
  for (size_t achado; (achado = minusculo.find(procurado, inicio)) != std::string::npos;
       inicio = achado + de.size()) {
    saida.append(texto.substr(inicio, achado - inicio));
    saida.append(para);
  }
  saida.append(texto.substr(inicio));
  return saida;
}

size_t ContarCaracteres(std::string_view utf8) {
  size_t n = 0;
  // Each character has one byte that is not a continuation, so counting those counts characters.
  for (char c : utf8) n += Continuacao(c) ? 0 : 1;
  return n;
}

std::string_view PrimeirosCaracteres(std::string_view utf8, size_t n) {
  size_t fim = 0;
  size_t contados = 0;
  while (fim < utf8.size()) {
    // The count moves only on a character's first byte. The loop stops at the first byte of
    // character n + 1, so the nth keeps its continuation bytes.
    if (!Continuacao(utf8[fim]) && contados++ == n) break;
    ++fim;
  }
  return utf8.substr(0, fim);
}

std::string_view UltimosCaracteres(std::string_view utf8, size_t n) {
  size_t inicio = utf8.size();
  size_t contados = 0;
  while (inicio > 0 && contados < n) {
    --inicio;
    if (!Continuacao(utf8[inicio])) ++contados;
  }
  // Continuation bytes left at the front belong to a character that was cut.
  while (inicio < utf8.size() && Continuacao(utf8[inicio])) ++inicio;
  return utf8.substr(inicio);
}

int32_t ProximoCodigoUtf8(std::string_view texto, size_t& i) {
  const auto b = static_cast<unsigned char>(texto[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t extra;
  uint32_t cp;
  if ((b & 0xE0) == 0xC0) extra = 1, cp = b & 0x1Fu;
  else if ((b & 0xF0) == 0xE0) extra = 2, cp = b & 0x0Fu;
  else if ((b & 0xF8) == 0xF0) extra = 3, cp = b & 0x07u;
  else extra = 0, cp = 0;
  // The last continuation byte must lie inside the text, or the loop below would read past its
  // end. A byte that cannot start a sequence has `extra` 0 and fails here too.
  bool bom = extra > 0 && i + extra < texto.size();
  for (size_t k = 1; bom && k <= extra; ++k) {
    bom = Continuacao(texto[i + k]);
    cp = (cp << 6) | (static_cast<unsigned char>(texto[i + k]) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static const uint32_t minimo[] = {0, 0x80, 0x800, 0x10000};
  // The bytes C0 AF decode to 0x2F, below the 0x80 minimum for two bytes, and are refused.
  if (!bom || cp < minimo[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    // Moving one byte even on failure keeps a caller's loop advancing and lets it pick up at the
    // next valid character.
    ++i;
    return -1;
  }
  i += extra + 1;
  return static_cast<int32_t>(cp);
}

std::string TrechoLimitado(std::string_view texto, size_t limite) {
  if (texto.size() <= limite) return std::string(texto);
  // `fim` is the first byte left out, and it exists because the text is longer than the limit. If
  // it is a continuation byte, the cut falls inside a character and moves back to that character's
  // first byte.
  size_t fim = limite;
  while (fim > 0 && Continuacao(texto[fim])) --fim;
  return std::string(texto.substr(0, fim)) + "...(cortado, " + std::to_string(texto.size()) + " bytes)";
}

bool Utf8Valido(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (ProximoCodigoUtf8(bytes, i) < 0) return false;
  }
  return true;
}

std::optional<int32_t> InteiroDe(std::string_view texto) {
  if (texto.empty()) return std::nullopt;
  const char* inicio = texto.data();
  const char* fim = texto.data() + texto.size();
  // std::from_chars takes a minus sign but no plus, so the plus is skipped here. It is kept before
  // a minus, or "+-5" would read as -5, and when alone, so that parsing fails.
  if (*inicio == '+' && texto.size() > 1 && texto[1] != '-') ++inicio;
  int32_t valor = 0;
  auto [resto, erro] = std::from_chars(inicio, fim, valor);
  // A value past 32 bits sets `erro`; trailing characters, as in "30a", leave `resto` short of the
  // end.
  if (erro != std::errc() || resto != fim || inicio == fim) return std::nullopt;
  return valor;
}

}  // namespace veltrane
