// Text between the agent (UTF-8) and Firebird columns, which arrive as raw
// bytes because the connection uses character set NONE.
//
// WIN1252, ISO8859_1, ASCII and the Unicode sets are handled here directly
// (they are nearly every Brazilian database, and the hot path of every read);
// the other sets go through iconv.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace veltrane {

// Firebird character set ids with a meaning of their own.
inline constexpr unsigned kCharsetNone = 0;
inline constexpr unsigned kCharsetOctets = 1;

// The Firebird name of a character set id ("WIN1252"), or "" when unknown.
std::string_view NomeDoCharsetFirebird(unsigned id);

// Converts text for one connection. Not thread-safe.
class TConversorTexto {
 public:
  // `charset_none`: how columns without a character set are read and
  // written; a Firebird set name ("WIN1252") or an iconv name. Empty means
  // WIN1252. Raises EBanco for a name neither knows.
  explicit TConversorTexto(std::string charset_none = {});
  ~TConversorTexto();
  TConversorTexto(const TConversorTexto&) = delete;
  TConversorTexto& operator=(const TConversorTexto&) = delete;

  // Decodes the bytes of a column in set `id` into UTF-8 in `saida`. Never
  // fails, so no stored row can become unreadable: a byte a single-byte set
  // leaves undefined becomes the code point of the same number (as Windows
  // does) and a broken UTF-8 sequence becomes U+FFFD.
  void Decodificar(std::string_view bytes, unsigned id, std::string& saida);

  // Encodes UTF-8 for a column in set `id`. Raises EBanco naming the first
  // character the set cannot hold, or when `utf8` is not valid UTF-8.
  std::string Codificar(std::string_view utf8, unsigned id);

 private:
  class TIconv;
  TIconv& Iconv(const std::string& nome);
  // The set actually used for `id` (NONE resolved to its setting).
  std::string Efetivo(unsigned id) const;
  // How values of set `id` are decoded (the number of one of the codecs
  // the .cpp knows), worked out once per set. Raises EBanco for an unknown
  // id.
  unsigned char CodecDoId(unsigned id);

  std::string charset_none_;
  std::map<std::string, std::unique_ptr<TIconv>> iconv_;
  unsigned char codecs_[256] = {};  // per set id: 0 not yet known, else the codec plus one
};

}  // namespace veltrane
