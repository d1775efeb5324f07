// Small text helpers shared by every unit. All text inside the agent is UTF-8;
// "characters" below are Unicode code points, never bytes, so a cut never
// splits a character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

// Removes control characters and spaces (everything up to U+0020) at both
// ends, or at the right end only.
std::string_view Aparar(std::string_view texto);
std::string_view AparaDireita(std::string_view texto);

// Lower-cases A-Z (or upper-cases a-z); every other byte is kept.
std::string MinusculasAscii(std::string_view texto);
std::string MaiusculasAscii(std::string_view texto);
// MinusculasAscii of `texto` into `destino`, whose buffer is kept.
void MinusculasAsciiEm(std::string_view texto, std::string& destino);

// Replaces every occurrence of `de` (compared without regard to A-Z case)
// with `para`.
std::string SubstituirSemCaixa(std::string_view texto, std::string_view de, std::string_view para);

// The number of characters of UTF-8 text.
size_t ContarCaracteres(std::string_view utf8);

// The first `n` characters of UTF-8 text (all of it when shorter).
std::string_view PrimeirosCaracteres(std::string_view utf8, size_t n);

// The last `n` characters of UTF-8 text (all of it when shorter).
std::string_view UltimosCaracteres(std::string_view utf8, size_t n);

// The text unchanged when it has at most `limite` bytes; otherwise its first
// bytes up to the limit (never splitting a UTF-8 character) followed by
// "...(cortado, {n} bytes)", n the whole text's size. For outside text that
// goes into a log line or an error text.
std::string TrechoLimitado(std::string_view texto, size_t limite);

// True when the bytes are well-formed UTF-8.
bool Utf8Valido(std::string_view bytes);

// The code point of the UTF-8 sequence at byte `i` (which must be inside the
// text), advancing `i` past it; -1 for a broken sequence (overlong forms,
// surrogates and values past U+10FFFF included), then `i` moves one byte.
int32_t ProximoCodigoUtf8(std::string_view texto, size_t& i);

// The decimal integer the whole text spells ("-12", "3050"), or nullopt for
// anything else: blanks, a sign alone, other characters, or a value outside
// the 32-bit signed range.
std::optional<int32_t> InteiroDe(std::string_view texto);

}  // namespace veltrane
