// The ASCII JSON writer and the path readers. nlohmann/json does the writing;
// its short escapes (\n, \t, ...) are turned into \u forms afterwards, so a
// body holds no character outside printable ASCII in any form the cloud
// might read differently.
#include "foundation/u_json.h"

#include <cstdint>
#include <cstring>

#include "foundation/u_texto.h"

namespace veltrane {

namespace {

// Rewrites the short escapes of a dumped JSON text as \u escapes. The dump is
// canonical: a backslash always starts an escape, so the scan needs no more
// than that.
std::string SemEscapesCurtos(const std::string& texto) {
  std::string saida;
  saida.reserve(texto.size() + 16);
  for (size_t i = 0; i < texto.size(); ++i) {
    char c = texto[i];
    if (c != '\\' || i + 1 >= texto.size()) {
      saida += c;
      continue;
    }
    char proximo = texto[++i];
    switch (proximo) {
      case 'n': saida += "\\u000a"; break;
      case 't': saida += "\\u0009"; break;
      case 'r': saida += "\\u000d"; break;
      case 'b': saida += "\\u0008"; break;
      case 'f': saida += "\\u000c"; break;
      default:
        saida += '\\';
        saida += proximo;
    }
  }
  return saida;
}

}  // namespace

std::string EscreverJson(const TJson& valor) {
  return SemEscapesCurtos(valor.dump(-1, ' ', true, TJson::error_handler_t::replace));
}

std::string JsonTexto(std::string_view texto) { return EscreverJson(TJson(std::string(texto))); }

namespace {

constexpr char kHex[] = "0123456789abcdef";

// How many of the leading bytes, in whole words of eight, need no escaping:
// none is a control character, '"', '\\' or outside ASCII. Each test below
// finds whether any byte of the word is of its kind, never missing one.
size_t ComprimentoSemEscape(const char* texto, size_t tamanho) {
  constexpr uint64_t kUns = 0x0101010101010101u;
  constexpr uint64_t kAltos = 0x8080808080808080u;
  const auto algum_zero = [](uint64_t w) { return (w - kUns) & ~w & kAltos; };
  size_t n = 0;
  for (; n + 8 <= tamanho; n += 8) {
    uint64_t w;
    std::memcpy(&w, texto + n, 8);
    const uint64_t controle = (w - 0x20 * kUns) & ~w & kAltos;  // a byte below 0x20
    const uint64_t alto = ((w + kUns) | w) & kAltos;             // 0x7F, or 0x80 and above
    if (controle | alto | algum_zero(w ^ ('"' * kUns)) | algum_zero(w ^ ('\\' * kUns))) break;
  }
  return n;
}

void AcrescentarEscape(std::string& destino, uint32_t unidade) {
  const char escape[6] = {'\\', 'u', kHex[(unidade >> 12) & 0xF], kHex[(unidade >> 8) & 0xF], kHex[(unidade >> 4) & 0xF],
                          kHex[unidade & 0xF]};
  destino.append(escape, sizeof escape);
}

}  // namespace

void AcrescentarTextoJson(std::string& destino, std::string_view texto) {
  const size_t inicio = destino.size();
  destino += '"';
  size_t i = 0;
  while (i < texto.size()) {
    // Runs of plain printable ASCII go in one append, found eight bytes at
    // a time while no byte of the eight needs escaping.
    size_t fim = i + ComprimentoSemEscape(texto.data() + i, texto.size() - i);
    while (fim < texto.size()) {
      const auto b = static_cast<unsigned char>(texto[fim]);
      if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
      ++fim;
    }
    destino.append(texto.data() + i, fim - i);
    i = fim;
    if (i >= texto.size()) break;
    const auto b = static_cast<unsigned char>(texto[i]);
    if (b == '"' || b == '\\') {
      destino += '\\';
      destino += static_cast<char>(b);
      ++i;
    } else if (b < 0x80) {
      AcrescentarEscape(destino, b);
      ++i;
    } else if (const int32_t lido = ProximoCodigoUtf8(texto, i); lido >= 0) {
      const auto codigo = static_cast<uint32_t>(lido);
      if (codigo < 0x10000) {
        AcrescentarEscape(destino, codigo);
      } else {
        AcrescentarEscape(destino, 0xD800 + ((codigo - 0x10000) >> 10));
        AcrescentarEscape(destino, 0xDC00 + ((codigo - 0x10000) & 0x3FF));
      }
    } else {
      // Broken UTF-8 is rare (the database layer already repairs what it
      // reads): the general writer decides how it is replaced.
      destino.resize(inicio);
      destino += JsonTexto(texto);
      return;
    }
  }
  destino += '"';
}

namespace {
// Thrown by the parser callback to stop at the first level too deep; the
// parser itself does not recurse, so the stop comes before any harm.
struct EFundoDemais {};
}  // namespace

std::optional<TJson> LerJson(std::string_view texto) {
  const TJson::parser_callback_t vigia = [](int profundidade, TJson::parse_event_t evento, TJson&) {
    if ((evento == TJson::parse_event_t::object_start || evento == TJson::parse_event_t::array_start) &&
        profundidade >= kProfundidadeJson) {
      throw EFundoDemais{};
    }
    return true;
  };
  try {
    TJson valor = TJson::parse(texto.begin(), texto.end(), vigia, false);
    if (valor.is_discarded()) return std::nullopt;
    return valor;
  } catch (const EFundoDemais&) {
    return std::nullopt;
  }
}

const TJson* MembroEm(const TJson& valor, std::string_view caminho) {
  const TJson* atual = &valor;
  size_t inicio = 0;
  while (inicio <= caminho.size()) {
    size_t ponto = caminho.find('.', inicio);
    if (ponto == std::string_view::npos) ponto = caminho.size();
    std::string nome(caminho.substr(inicio, ponto - inicio));
    if (!atual->is_object()) return nullptr;
    auto achado = atual->find(nome);
    if (achado == atual->end()) return nullptr;
    atual = &*achado;
    inicio = ponto + 1;
  }
  return atual;
}

namespace {
std::string TextoDoValor(const TJson& v) {
  return v.is_string() ? v.get<std::string>() : EscreverJson(v);
}
}  // namespace

std::string TextoEm(const TJson& valor, std::string_view caminho, std::string_view padrao) {
  const TJson* membro = MembroEm(valor, caminho);
  if (!membro || membro->is_null()) return std::string(padrao);
  return TextoDoValor(*membro);
}

std::string TextoObrigatorio(const TJson& valor, std::string_view caminho) {
  const TJson* membro = MembroEm(valor, caminho);
  if (!membro || membro->is_null()) {
    throw EJson("campo obrigatorio ausente na resposta: " + std::string(caminho));
  }
  return TextoDoValor(*membro);
}

}  // namespace veltrane
