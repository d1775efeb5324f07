// The digest of mirror rows that the agent and the cloud both compute to
// prove that a range of the mirror equals the same range of the source
// without sending the rows.
//
// Canonical bytes of one row: the row's syncid (36 lower-case characters as
// the agent sends it), one line feed (0x0A), and the row object exactly as
// the agent wrote it under "dados" (compact JSON, ASCII with \u escapes,
// members in the source's column order). A row's digest is the SHA-256 of
// those bytes. A range's digest is the sum of its rows' digests, each read as
// a 256-bit big-endian unsigned integer, modulo 2^256, written as 64
// lower-case hex digits; the empty range has 64 zeros. With the row count
// beside it, the pair does not depend on the order the rows are visited in.
//
// A sum and not an XOR: under XOR two equal digests cancel, so a row doubled
// (two rows under one syncid with the same content) or a pair of identical
// extras would vanish from the digest; under a sum they add up and show.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

using TDigestoLinha = std::array<unsigned char, 32>;

// The digest of one row: SHA-256(syncid + "\n" + dados).
TDigestoLinha DigestoDaLinha(std::string_view syncid, std::string_view dados);

// The digest of a range of rows: the row count and the sum of their digests.
struct TResumoFaixa {
  int64_t Linhas = 0;
  TDigestoLinha Soma{};  // big-endian, modulo 2^256

  void Somar(const TDigestoLinha& digesto);
  void Somar(const TResumoFaixa& outro);
  bool operator==(const TResumoFaixa& outro) const = default;
};

// The 64 lower-case hex digits of a digest or a sum.
std::string HexDoDigesto(const TDigestoLinha& digesto);

// A digest from 64 hex digits (either case); nullopt for anything else.
std::optional<TDigestoLinha> DigestoDoHex(std::string_view texto);

}  // namespace veltrane
