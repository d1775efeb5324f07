// JSON as the agent speaks it with the cloud: objects keep the order in which
// their members were written, and every text sent is pure ASCII (characters
// below U+0020 and above U+007F as \u escapes, line breaks and tabs included,
// characters outside the basic plane as surrogate pairs).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrane {

using TJson = nlohmann::ordered_json;

// A required member is missing; the message names its path.
class EJson : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value as compact, pure-ASCII JSON text. Text that is not valid UTF-8
// has its broken bytes replaced by U+FFFD rather than failing.
std::string EscreverJson(const TJson& valor);

// The text as a JSON string literal, quotes included, escaped as above.
// For values spliced into bodies assembled by hand.
std::string JsonTexto(std::string_view texto);

// Appends JsonTexto(texto) to `destino` without building a JSON value: the
// writer of bodies with millions of strings. Same bytes as JsonTexto.
void AcrescentarTextoJson(std::string& destino, std::string_view texto);

// Arrays and objects nested deeper than this make a text unreadable: every
// later walk of a parsed value (writing it, copying it) recurses once per
// level, and a reply of a few hundred kilobytes could otherwise exhaust the
// stack.
inline constexpr int kProfundidadeJson = 64;

// The parsed text, or nullopt when it is not JSON or nests arrays and objects
// deeper than kProfundidadeJson.
std::optional<TJson> LerJson(std::string_view texto);

// The member at a dotted path ("data.ativo"), or nullptr when a step of the
// path is missing or not an object.
const TJson* MembroEm(const TJson& valor, std::string_view caminho);

// The text of the member at the path: a string's characters, a number or a
// boolean as JSON writes it. `padrao` when the member is absent or null.
std::string TextoEm(const TJson& valor, std::string_view caminho, std::string_view padrao);

// As TextoEm, but a member that is absent or null raises EJson naming the
// path.
std::string TextoObrigatorio(const TJson& valor, std::string_view caminho);

}  // namespace veltrane
