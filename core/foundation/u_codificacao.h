// Byte encodings shared by the agent: standard Base64 (RFC 4648 alphabet,
// with "=" padding, no line breaks) and SHA-256 digests in hexadecimal.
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

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace veltrane
