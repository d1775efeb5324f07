// Ini files kept as their lines, so a rewrite changes one line and leaves
// comments, unknown keys and the order of everything else as they were.
#include "platform/u_ini.h"

#include <algorithm>

#include "platform/u_plataforma.h"

namespace veltrane {

namespace {

// Splits ini text into lines, looks keys up in them and changes them one at a time. Reading and
// writing share the same line helpers, so Ler and Gravar agree on which section and key count.
// Texto joins the lines again and Salvar replaces the file with the result. GravarChaveIni chains
// load, change and save for a single key.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The result is a view into the caller's text and lives only as long as that text does.
std::string_view Aparar(std::string_view s) {
  auto branco = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && branco(s.front())) s.remove_prefix(1);
  while (!s.empty() && branco(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only A to Z, by adding 32 ('A' 65 becomes 'a' 97); accented letters must match byte for
// byte. Texts of different length are unequal.
bool IguaisSemCaixa(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto minuscula = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return minuscula(x) == minuscula(y);
  });
}

// The section named by a "[nome]" line, or nullopt for any other line.
std::optional<std::string_view> SecaoDaLinha(std::string_view linha) {
  linha = Aparar(linha);
  if (linha.size() < 2 || linha.front() != '[') return std::nullopt;
  auto fecha = linha.find(']');
  if (fecha == std::string_view::npos) return std::nullopt;
  // In "[api]" the bracket closes at 4, so 3 characters are taken from position 1. Whatever
  // follows the bracket is ignored.
  return Aparar(linha.substr(1, fecha - 1));
}

// The key of a "chave=valor" line, or nullopt for comments and other lines.
std::optional<std::string_view> ChaveDaLinha(std::string_view linha) {
  std::string_view aparada = Aparar(linha);
  // A line opening with '[' but never closed is neither a section nor a key, even if it holds an
  // "=".
  if (aparada.empty() || aparada.front() == ';' || aparada.front() == '[') return std::nullopt;
  auto igual = aparada.find('=');
  if (igual == std::string_view::npos) return std::nullopt;
  return Aparar(aparada.substr(0, igual));
}

// Call it only for a line in which ChaveDaLinha found a key: with no "=" the whole line would come
// back as the value.
std::string_view ValorDaLinha(std::string_view linha) {
  std::string_view valor = Aparar(linha.substr(linha.find('=') + 1));
  // Blanks are trimmed before the quotes come off, so blanks inside them survive. A lone quote
  // character is kept, and just one pair is removed.
  if (valor.size() >= 2 && (valor.front() == '"' || valor.front() == '\'') &&
      valor.back() == valor.front()) {
    valor = valor.substr(1, valor.size() - 2);
  }
  return valor;
}

}  // namespace

TArquivoIni::TArquivoIni(std::string_view texto) {
  // Left in place, the mark would hide a section header on the first line. Texto does not write it
  // back.
  if (texto.substr(0, kBom.size()) == kBom) texto.remove_prefix(kBom.size());
  size_t inicio = 0;
  while (inicio < texto.size()) {
    size_t fim = texto.find('\n', inicio);
    if (fim == std::string_view::npos) fim = texto.size();
    std::string_view linha = texto.substr(inicio, fim - inicio);
    if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
    linhas_.emplace_back(linha);
    // Steps past the line feed. For "a\n" this gives 2, the text's size, so a final line feed adds
    // no empty line.
    inicio = fim + 1;
  }
}

std::optional<TArquivoIni> TArquivoIni::Abrir(const std::string& caminho) {
  auto texto = LerArquivo(caminho);
  if (!texto) return std::nullopt;
  return TArquivoIni(*texto);
}

std::optional<std::string> TArquivoIni::Ler(std::string_view secao, std::string_view chave) const {
  bool dentro = false;
  bool secao_vista = false;
  for (const auto& linha : linhas_) {
    if (auto nome = SecaoDaLinha(linha)) {
      // Only the first section of that name counts.
      if (secao_vista) return std::nullopt;
      dentro = IguaisSemCaixa(*nome, secao);
      secao_vista = dentro;
      continue;
    }
    // Keys above the first header belong to no section and are never found.
    if (!dentro) continue;
    auto nome = ChaveDaLinha(linha);
    if (nome && IguaisSemCaixa(*nome, chave)) return std::string(ValorDaLinha(linha));
  }
  return std::nullopt;
}

void TArquivoIni::Gravar(std::string_view secao, std::string_view chave, std::string_view valor) {
  // Checked before any line changes, so a refused value leaves the text as it was.
  if (valor.find_first_of("\r\n") != std::string_view::npos) {
    throw EArquivo("valor da chave " + std::string(chave) +
                   " tem quebra de linha e nao pode ser gravado no ini");
  }
  std::string nova = std::string(chave) + "=" + std::string(valor);

  // Find the first section of that name and, inside it, the key or the last
  // line that holds something (new keys go right after it).
  std::optional<size_t> cabecalho;
  size_t ultima_util = 0;
  for (size_t i = 0; i < linhas_.size(); ++i) {
    if (auto nome = SecaoDaLinha(linhas_[i])) {
      if (cabecalho) break;
      if (IguaisSemCaixa(*nome, secao)) {
        cabecalho = i;
        // Starting at the header lets a section with no lines take its first key directly below
        // it.
        ultima_util = i;
      }
      continue;
    }
    if (!cabecalho) continue;
    auto nome = ChaveDaLinha(linhas_[i]);
    if (nome && IguaisSemCaixa(*nome, chave)) {
      // The whole line is replaced, so its old spacing and the key's old spelling go with it.
      linhas_[i] = nova;
      return;
    }
    // Comments count as content. Blank lines do not, so the gap before the next section stays
    // below the new key.
    if (!Aparar(linhas_[i]).empty()) ultima_util = i;
  }

  if (cabecalho) {
    linhas_.insert(linhas_.begin() + static_cast<std::ptrdiff_t>(ultima_util + 1), nova);
    return;
  }
  while (!linhas_.empty() && Aparar(linhas_.back()).empty()) linhas_.pop_back();
  // With trailing blank lines dropped, exactly one separates the new section; an empty text starts
  // straight at the header.
  if (!linhas_.empty()) linhas_.emplace_back();
  linhas_.push_back("[" + std::string(secao) + "]");
  linhas_.push_back(nova);
}

std::string TArquivoIni::Texto() const {
  std::string texto;
  for (const auto& linha : linhas_) {
    texto += linha;
    texto += '\n';
  }
  return texto;
}

void TArquivoIni::Salvar(const std::string& caminho) const {
  // SoDono sets mode 0600 even when the file being replaced had a wider one.
  SubstituirArquivo(caminho, Texto(), TLeitura::SoDono);
}

void GravarChaveIni(const std::string& caminho, std::string_view secao, std::string_view chave,
                    std::string_view valor) {
  // Only a missing file starts from empty text. An unreadable one raises here, before anything
  // could overwrite it.
  auto ini = TArquivoIni::Abrir(caminho).value_or(TArquivoIni(""));
  ini.Gravar(secao, chave, valor);
  ini.Salvar(caminho);
}

}  // namespace veltrane
