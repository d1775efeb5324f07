// Byte encodings shared by the agent: standard Base64 (RFC 4648 alphabet,
// with "=" padding, no line breaks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

// Base64 of the bytes.
std::string CodificarBase64(std::string_view bytes);

// The bytes of strict Base64 text, or nullopt when the text is not Base64
// (wrong length, a character outside the alphabet, misplaced padding).
std::optional<std::string> DecodificarBase64(std::string_view texto);

}  // namespace veltrane
