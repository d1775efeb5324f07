// The ini ("profile") files of the agent, read and written with the rules of
// the classic profile-file service: sections in square brackets, one
// key=value a line, names compared without regard to letter case, blanks
// around names and values ignored, a value wrapped in matching quotes read
// without them, the first occurrence of a section or key the one that counts.
//
// Text is UTF-8; a byte-order mark at the start is skipped. Lines may end in
// LF or CR LF; rewritten files use LF.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

// A snapshot of an ini file, taken once, so all keys of one load come from
// the same version of the file.
class TArquivoIni {
 public:
  // Parses ini text.
  explicit TArquivoIni(std::string_view texto);

  // Reads the file. Returns nullopt when it does not exist; raises EArquivo
  // when it exists but cannot be read.
  static std::optional<TArquivoIni> Abrir(const std::string& caminho);

  // The value of the key, or nullopt when the section or the key is absent.
  // A key present with nothing after "=" answers the empty text.
  std::optional<std::string> Ler(std::string_view secao, std::string_view chave) const;

  // Sets the key, replacing its first occurrence in place, or adding it at
  // the end of its section, or adding the section at the end of the text.
  // Raises EArquivo when the value holds a line break (it would let a value
  // write other keys).
  void Gravar(std::string_view secao, std::string_view chave, std::string_view valor);

  // The whole text as it would be written.
  std::string Texto() const;

  // Writes the whole text to the file at once and atomically (a reader sees
  // the file before or after, never a part), readable and writable by its
  // owner only: the agent's ini holds its secrets. Raises EArquivo.
  void Salvar(const std::string& caminho) const;

 private:
  std::vector<std::string> linhas_;
};

// Writes one key to the file at once (creating file and section when absent),
// as the profile service does: the file is rewritten whole and atomically
// (Salvar), so a program reading it meanwhile sees it before or after the
// key, never a broken file. Raises EArquivo when the file cannot be read or
// written.
void GravarChaveIni(const std::string& caminho, std::string_view secao, std::string_view chave,
                    std::string_view valor);

}  // namespace veltrane
