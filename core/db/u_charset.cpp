// Character sets of Firebird columns. The common sets are converted by hand
// with an ASCII fast path (most values of an ERP are plain ASCII); the rest
// through iconv, one descriptor per set and direction, kept for the
// connection's life.
#include "db/u_charset.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/u_texto.h"
#include "db/u_acesso.h"

namespace veltrane {

namespace {

// One set as Firebird numbers and names it. Nome goes into error messages and is matched by
// CodecDe, while NomeIconv is used just to open descriptors.
struct TCharsetFb {
  unsigned Id;
  std::string_view Nome;
  const char* NomeIconv;  // nullptr: handled by hand
};

// The ids have gaps (19 is followed by 21, 23 by 34), so rows are found by searching for Id, not
// by position. Apart from NONE, which Efetivo replaces first, a row with nullptr must have its
// name in CodecDe; otherwise the Firebird name itself would be passed to iconv.
constexpr TCharsetFb kCharsets[] = {
    {0, "NONE", nullptr},          {1, "OCTETS", nullptr},      {2, "ASCII", nullptr},
    {3, "UNICODE_FSS", nullptr},   {4, "UTF8", nullptr},        {5, "SJIS_0208", "SHIFT_JIS"},
    {6, "EUCJ_0208", "EUC-JP"},    {9, "DOS737", "CP737"},      {10, "DOS437", "CP437"},
    {11, "DOS850", "CP850"},       {12, "DOS865", "CP865"},     {13, "DOS860", "CP860"},
    {14, "DOS863", "CP863"},       {15, "DOS775", "CP775"},     {16, "DOS858", "CP858"},
    {17, "DOS862", "CP862"},       {18, "DOS864", "CP864"},     {19, "NEXT", "NEXTSTEP"},
    {21, "ISO8859_1", nullptr},    {22, "ISO8859_2", "ISO-8859-2"}, {23, "ISO8859_3", "ISO-8859-3"},
    {34, "ISO8859_4", "ISO-8859-4"}, {35, "ISO8859_5", "ISO-8859-5"}, {36, "ISO8859_6", "ISO-8859-6"},
    {37, "ISO8859_7", "ISO-8859-7"}, {38, "ISO8859_8", "ISO-8859-8"}, {39, "ISO8859_9", "ISO-8859-9"},
    {40, "ISO8859_13", "ISO-8859-13"}, {44, "KSC_5601", "EUC-KR"}, {45, "DOS852", "CP852"},
    {46, "DOS857", "CP857"},       {47, "DOS861", "CP861"},     {48, "DOS866", "CP866"},
    {49, "DOS869", "CP869"},       {50, "CYRL", "CP1251"},      {51, "WIN1250", "CP1250"},
    {52, "WIN1251", "CP1251"},     {53, "WIN1252", nullptr},    {54, "WIN1253", "CP1253"},
    {55, "WIN1254", "CP1254"},     {56, "BIG_5", "BIG5"},       {57, "GB_2312", "GB2312"},
    {58, "WIN1255", "CP1255"},     {59, "WIN1256", "CP1256"},   {60, "WIN1257", "CP1257"},
    {63, "KOI8R", "KOI8-R"},       {64, "KOI8U", "KOI8-U"},     {65, "WIN1258", "CP1258"},
    {66, "TIS620", "TIS-620"},     {67, "GBK", "GBK"},          {68, "CP943C", "CP943"},
    {69, "GB18030", "GB18030"},
};

// WIN1252 bytes 0x80-0x9F; 0 marks the five bytes the code page leaves
// undefined, which map to the code point of the same number.
constexpr uint16_t kWin1252Alto[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

enum class TCodec { Win1252, Latin1, Ascii, Utf8, Iconv };

// The pointer refers to the static table, so it stays valid and must not be freed. An id in a gap,
// such as 20, gives nullptr.
const TCharsetFb* PorId(unsigned id) {
  for (const auto& c : kCharsets) {
    if (c.Id == id) return &c;
  }
  return nullptr;
}

// Names are compared exactly, case included. OCTETS shares Latin1 because there each byte equals
// its code point, so raw bytes survive a round trip. An unrecognised name is not refused here: it
// becomes Iconv, and the TIconv constructor throws if iconv cannot open it.
TCodec CodecDe(const std::string& nome) {
  if (nome == "WIN1252" || nome == "CP1252" || nome == "WINDOWS-1252") return TCodec::Win1252;
  if (nome == "ISO8859_1" || nome == "ISO-8859-1" || nome == "LATIN1" || nome == "OCTETS") return TCodec::Latin1;
  if (nome == "ASCII") return TCodec::Ascii;
  if (nome == "UTF8" || nome == "UTF-8" || nome == "UNICODE_FSS") return TCodec::Utf8;
  return TCodec::Iconv;
}

// The iconv name of a set given by Firebird or iconv name.
std::string NomeIconv(const std::string& nome) {
  for (const auto& c : kCharsets) {
    if (c.Nome == nome && c.NomeIconv) return c.NomeIconv;
  }
  // Passing unmatched names through lets the setting for NONE be an iconv name, such as CP1250,
  // that is not in the Nome column.
  return nome;
}

// Writes one code point in the shortest form. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 |
// 2 and 0x80 | 0x2C give E2 82 AC.
void AcrescentarUtf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Where the first byte at or after `i` above 0x7F is, or the size: eight
// bytes at a time, since nearly every value of an ERP is plain ASCII.
size_t ProximoNaoAscii(std::string_view s, size_t i) {
  constexpr uint64_t kAltos = 0x8080808080808080ull;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t palavra;
    // memcpy permits a read at any alignment. Byte order does not matter, since the mask just asks
    // whether some byte has its high bit set; the byte loop below then finds which one, and also
    // covers a tail shorter than eight bytes.
    std::memcpy(&palavra, s.data() + i, 8);
    if (palavra & kAltos) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

bool SoAscii(std::string_view s) { return ProximoNaoAscii(s, 0) == s.size(); }

// inicio and fim are byte offsets that must enclose exactly the refused character, because that
// slice is quoted in the message.
[[noreturn]] void NaoCabe(std::string_view utf8, size_t inicio, size_t fim, uint32_t cp,
                          const std::string& charset) {
  // Large enough for any cp: "U+", at most eight hex digits and the terminator take 11 bytes.
  char codigo[16];
  std::snprintf(codigo, sizeof codigo, "U+%04X", cp);
  throw EBanco("o caractere \"" + std::string(utf8.substr(inicio, fim - inicio)) + "\" (" + codigo +
               ") nao cabe no conjunto de caracteres " + charset + " da coluna");
}

}  // namespace

std::string_view NomeDoCharsetFirebird(unsigned id) {
  const TCharsetFb* c = PorId(id);
  return c ? c->Nome : std::string_view();
}

// One iconv descriptor pair for a set.
class TConversorTexto::TIconv {
 public:
  explicit TIconv(const std::string& nome) : nome_(nome) {
    std::string iconv_nome = NomeIconv(nome);
    para_utf8_ = ::iconv_open("UTF-8", iconv_nome.c_str());
    de_utf8_ = ::iconv_open(iconv_nome.c_str(), "UTF-8");
    if (para_utf8_ == reinterpret_cast<iconv_t>(-1) || de_utf8_ == reinterpret_cast<iconv_t>(-1)) {
      // A destructor does not run for an object whose constructor throws, so a descriptor that did
      // open has to be closed here.
      Fechar();
      throw EBanco("conjunto de caracteres " + nome + " nao suportado");
    }
  }
  ~TIconv() { Fechar(); }

  // Replaces the contents of saida, so bytes must not point into it. The null call below puts the
  // reused descriptor back in its initial state, so a value cut short earlier cannot affect this
  // one.
  void Decodificar(std::string_view bytes, std::string& saida) {
    saida.clear();
    ::iconv(para_utf8_, nullptr, nullptr, nullptr, nullptr);
    char* entrada = const_cast<char*>(bytes.data());
    size_t resta = bytes.size();
    char bloco[4096];
    while (resta > 0) {
      char* destino = bloco;
      size_t livre = sizeof bloco;
      size_t r = ::iconv(para_utf8_, &entrada, &resta, &destino, &livre);
      // Appended before the error test because iconv may have converted valid text ahead of the
      // bad byte. E2BIG just means bloco is full: entrada and resta have already advanced, and the
      // next pass continues from there.
      saida.append(bloco, static_cast<size_t>(destino - bloco));
      if (r == static_cast<size_t>(-1) && errno != E2BIG) {
        // A byte the set does not define, or a cut sequence: mark it and go on.
        AcrescentarUtf8(saida, 0xFFFD);
        // Stepping over one byte guarantees progress; without it iconv would stop at the same
        // place forever.
        ++entrada;
        --resta;
      }
    }
  }

  std::string Codificar(std::string_view utf8) {
    std::string saida;
    ::iconv(de_utf8_, nullptr, nullptr, nullptr, nullptr);
    char* entrada = const_cast<char*>(utf8.data());
    size_t resta = utf8.size();
    char bloco[4096];
    while (resta > 0) {
      char* destino = bloco;
      size_t livre = sizeof bloco;
      size_t r = ::iconv(de_utf8_, &entrada, &resta, &destino, &livre);
      saida.append(bloco, static_cast<size_t>(destino - bloco));
      if (r == static_cast<size_t>(-1) && errno != E2BIG) {
        // iconv leaves entrada at the start of the sequence it could not convert, so this offset
        // locates the offending character. Decoding it again separates malformed UTF-8 from a
        // valid character the set lacks.
        size_t inicio = static_cast<size_t>(entrada - utf8.data());
        size_t fim = inicio;
        int32_t cp = ProximoCodigoUtf8(utf8, fim);
        if (cp < 0) throw EBanco("texto com UTF-8 invalido");
        NaoCabe(utf8, inicio, fim, static_cast<uint32_t>(cp), nome_);
      }
    }
    // Flush any shift state the set keeps.
    char* destino = bloco;
    size_t livre = sizeof bloco;
    ::iconv(de_utf8_, nullptr, nullptr, &destino, &livre);
    // Appends nothing for a set without shift states, since destino has not moved.
    saida.append(bloco, static_cast<size_t>(destino - bloco));
    return saida;
  }

 private:
  // Closes whichever descriptors are open and resets both to iconv's failure value, so a
  // half-built object and a repeated call are both handled.
  void Fechar() {
    if (para_utf8_ != reinterpret_cast<iconv_t>(-1)) ::iconv_close(para_utf8_);
    if (de_utf8_ != reinterpret_cast<iconv_t>(-1)) ::iconv_close(de_utf8_);
    para_utf8_ = de_utf8_ = reinterpret_cast<iconv_t>(-1);
  }
  std::string nome_;
  iconv_t para_utf8_ = reinterpret_cast<iconv_t>(-1);
  iconv_t de_utf8_ = reinterpret_cast<iconv_t>(-1);
};

// Names that CodecDe recognises need no descriptor. Any other is opened at once and stays in the
// map for later conversions.
TConversorTexto::TConversorTexto(std::string charset_none)
    : charset_none_(charset_none.empty() ? "WIN1252" : MaiusculasAscii(charset_none)) {
  if (CodecDe(charset_none_) == TCodec::Iconv) Iconv(charset_none_);  // refuse unknown names now
}

// Defined here because destroying the unique_ptr values needs the complete TIconv, which the
// header only declares.
TConversorTexto::~TConversorTexto() = default;

TConversorTexto::TIconv& TConversorTexto::Iconv(const std::string& nome) {
  // If the TIconv constructor throws, the map keeps an empty entry, and the null test makes the
  // next call try again. Map nodes do not move, so the returned reference survives later
  // insertions.
  auto& conversor = iconv_[nome];
  if (!conversor) conversor = std::make_unique<TIconv>(nome);
  return *conversor;
}

std::string TConversorTexto::Efetivo(unsigned id) const {
  if (id == kCharsetNone) return charset_none_;
  const TCharsetFb* c = PorId(id);
  if (!c) throw EBanco("conjunto de caracteres de id " + std::to_string(id) + " desconhecido");
  return std::string(c->Nome);
}

unsigned char TConversorTexto::CodecDoId(unsigned id) {
  // Ids beyond the array are worked out on each call instead of being cached.
  if (id >= sizeof codecs_) return static_cast<unsigned char>(CodecDe(Efetivo(id)));
  // The extra one keeps Win1252, whose enum value is 0, distinct from an empty slot: id 53 is
  // stored as 1 and returned as 0. If Efetivo throws, the slot stays 0.
  if (codecs_[id] == 0) codecs_[id] = static_cast<unsigned char>(static_cast<int>(CodecDe(Efetivo(id))) + 1);
  return static_cast<unsigned char>(codecs_[id] - 1);
}

// Plain ASCII is copied without looking at id, so an unknown id raises EBanco only when a byte
// above 0x7F appears. bytes must not point into saida, which is rewritten while bytes is still
// being read.
void TConversorTexto::Decodificar(std::string_view bytes, unsigned id, std::string& saida) {
  size_t i = ProximoNaoAscii(bytes, 0);
  if (i == bytes.size()) {
    saida.assign(bytes);
    return;
  }
  const auto codec = static_cast<TCodec>(CodecDoId(id));
  if (codec == TCodec::Iconv) {
    Iconv(Efetivo(id)).Decodificar(bytes, saida);
    return;
  }
  // Runs of plain ASCII (and, in UTF-8, of valid sequences) are copied
  // whole; only the bytes that change are written one by one.
  saida.assign(bytes.substr(0, i));
  // Everything before copiado is already in saida; from copiado to i lie bytes accepted unchanged
  // but not yet copied. For "a\x97b" in WIN1252, "a" is copied, 0x97 becomes E2 80 94, copiado
  // moves to 2, and the final append adds "b".
  size_t copiado = i;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      i = ProximoNaoAscii(bytes, i);
      continue;
    }
    if (codec == TCodec::Utf8) {
      const size_t inicio = i;
      // A valid sequence stays pending in the run. On failure i has moved past the rejected bytes,
      // so the run is flushed up to inicio and one U+FFFD replaces them; the overlong C0 AF yields
      // two.
      if (ProximoCodigoUtf8(bytes, i) >= 0) continue;
      saida.append(bytes.substr(copiado, inicio - copiado));
      AcrescentarUtf8(saida, 0xFFFD);
      copiado = i;
      continue;
    }
    saida.append(bytes.substr(copiado, i - copiado));
    // The byte's own value stands for Latin1, for bytes above 0x9F and for zero table entries, so
    // 0x81 becomes U+0081 while 0x80 becomes U+20AC in WIN1252. The b <= 0x9F test must precede
    // the lookup, as the table has 32 entries.
    uint32_t cp = b;
    // Bytes above 0x7F in an ASCII column are read as the ERP wrote them.
    if (codec != TCodec::Latin1 && b <= 0x9F && kWin1252Alto[b - 0x80]) cp = kWin1252Alto[b - 0x80];
    AcrescentarUtf8(saida, cp);
    copiado = ++i;
  }
  // When the last byte was converted, copiado equals the size and substr yields an empty view.
  saida.append(bytes.substr(copiado));
}

// ASCII text is returned before id is examined. Otherwise the first character that does not fit
// throws, and the partial result is discarded.
std::string TConversorTexto::Codificar(std::string_view utf8, unsigned id) {
  if (SoAscii(utf8)) return std::string(utf8);
  std::string nome = Efetivo(id);
  TCodec codec = CodecDe(nome);
  if (codec == TCodec::Iconv) return Iconv(nome).Codificar(utf8);

  std::string saida;
  // Enough for the whole result: these codecs write one byte per character or copy its UTF-8
  // bytes.
  saida.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    size_t inicio = i;
    int32_t cp = ProximoCodigoUtf8(utf8, i);
    if (cp < 0) throw EBanco("texto com UTF-8 invalido");
    auto codigo = static_cast<uint32_t>(cp);
    switch (codec) {
      case TCodec::Utf8:
        saida.append(utf8.substr(inicio, i - inicio));
        continue;
      case TCodec::Ascii:
        // Stricter than reading: byte 0x93 in an ASCII column decodes to U+201C, but that
        // character is refused on writing.
        if (codigo >= 0x80) NaoCabe(utf8, inicio, i, codigo, nome);
        saida += static_cast<char>(codigo);
        continue;
      case TCodec::Latin1:
        if (codigo > 0xFF) NaoCabe(utf8, inicio, i, codigo, nome);
        saida += static_cast<char>(codigo);
        continue;
      case TCodec::Win1252: {
        int byte = -1;
        // In these ranges the byte equals the code point. The rest, U+0080 to U+009F included,
        // must be found in the table.
        if (codigo < 0x80 || (codigo >= 0xA0 && codigo <= 0xFF)) {
          byte = static_cast<int>(codigo);
        } else {
          for (int k = 0; k < 32; ++k) {
            // Applies the decoding rule in reverse: U+2014 matches at k = 23, giving 0x97, and
            // U+0081 matches the zero entry at k = 1, giving 0x81.
            uint32_t alvo = kWin1252Alto[k] ? kWin1252Alto[k] : static_cast<uint32_t>(0x80 + k);
            if (alvo == codigo) byte = 0x80 + k;
          }
        }
        if (byte < 0) NaoCabe(utf8, inicio, i, codigo, nome);
        saida += static_cast<char>(byte);
        continue;
      }
      // Iconv sets have already returned above the loop; the case completes the enum.
      case TCodec::Iconv:
        break;
    }
  }
  return saida;
}

}  // namespace veltrane
