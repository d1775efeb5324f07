/*
 * Checks the JSON layer in both directions: text written as pure ASCII, and text parsed and then
 * read by dotted path. Expected bytes are spelled out for the general writer, JsonTexto, which
 * then serves as the reference for the direct one, AcrescentarTextoJson. The reading tests cover
 * missing members, malformed text and nesting around kProfundidadeJson. No state is shared between
 * the tests, so their order does not matter.
 */
#include "foundation/u_json.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

// The cast keeps bytes of 0x80 and above from turning negative where char is signed. 0x7F is a
// control character and fails too.
bool SoAsciiImprimivel(const std::string& texto) {
  for (char c : texto) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

TEST(JsonAscii, EveryCharacterOutsidePrintableAsciiIsAUnicodeEscape) {
  struct Caso {
    std::string texto;
    const char* json;
  } casos[] = {
      {"a\xC3\xA7o", "\"a\\u00e7o\""},
      {"linha\nnova\tcom\rtudo", "\"linha\\u000anova\\u0009com\\u000dtudo\""},
      {"\x01\x1F", "\"\\u0001\\u001f\""},
      {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
      {"aspas \" e barra \\ e \\n literal", "\"aspas \\\" e barra \\\\ e \\\\n literal\""},
      {"quebrado \xC3", "\"quebrado \\ufffd\""},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(JsonTexto(c.texto), c.json);
    EXPECT_TRUE(SoAsciiImprimivel(JsonTexto(c.texto)));
  }
}

// The hand-written writer of row bodies must give exactly the bytes of the
// general one, for every kind of character and for broken UTF-8.
TEST(JsonAscii, DirectStringWriterMatchesTheGeneralWriter) {
  // The length 8 is given because the text holds a zero byte, where a plain literal would end. The
  // broken ones include an overlong form, an encoded surrogate, a code above U+10FFFF and
  // sequences cut short.
  const std::string textos[] = {"", "simples", "aspas \" e \\ barra", "linha\nnova\ttab\x01\x7F\x1F",
                                "a\xC3\xA7\xC3\xA3o", "\xE2\x80\x94 travessao", "\xF0\x9F\x98\x80 emoji",
                                "\xEF\xBF\xBF\xF4\x8F\xBF\xBF limites", std::string("nul\0meio", 8),
                                "quebrado \xC3", "\xC3", "sobrelongo \xC0\xAF", "surrogato \xED\xA0\x80",
                                "alem \xF4\x90\x80\x80", "cortado \xE2\x80", "solto \x80 fim"};
  for (const auto& texto : textos) {
    // On broken UTF-8 the writer cuts `destino` back to where it began and starts over; the prefix
    // shows that it removes nothing older.
    std::string destino = "antes:";
    AcrescentarTextoJson(destino, texto);
    EXPECT_EQ(destino, "antes:" + JsonTexto(texto)) << texto;
  }
  // Plain text is read eight bytes at a time: a character that needs an
  // escape must be seen at every place in and across those words.
  const std::string especiais[] = {"\"", "\\", std::string(1, '\0'), "\x1F", " \x7F", "\x80", "\xC3\xA7", "\xFF"};
  for (const auto& especial : especiais) {
    // With a one-byte special the text has 20 bytes: two words of eight and a tail of four read
    // singly. Place 7 ends the first word, 8 begins the second, 16 begins the tail, and a two-byte
    // character at 7 straddles two words.
    for (size_t lugar = 0; lugar <= 19; ++lugar) {
      std::string texto(19, 'a');
      texto.insert(lugar, especial);
      std::string destino;
      AcrescentarTextoJson(destino, texto);
      EXPECT_EQ(destino, JsonTexto(texto)) << lugar;
    }
  }
}

// "zeta" is written before "alfa", so a container that sorts its keys would fail. The second check
// shows that reading keeps the order as well.
TEST(JsonAscii, MembersKeepTheirOrder) {
  TJson corpo;
  corpo["zeta"] = 1;
  corpo["alfa"] = "x\n";
  corpo["meio"] = TJson::array({true, nullptr, 1.5});
  EXPECT_EQ(EscreverJson(corpo), "{\"zeta\":1,\"alfa\":\"x\\u000a\",\"meio\":[true,null,1.5]}");
  EXPECT_EQ(EscreverJson(*LerJson(EscreverJson(corpo))), EscreverJson(corpo));
}

// Null counts as absent, and "data.s.x" gives the default because its middle step is a string, not
// an object.
TEST(JsonCaminhos, TextoEmAndTextoObrigatorio) {
  auto corpo = *LerJson(R"({"data":{"tipo":null,"ativo":true,"n":42,"s":"texto","sub":{"x":"y"}}})");
  struct Caso {
    const char* caminho;
    const char* padrao;
    const char* esperado;
  } casos[] = {
      {"data.tipo", "", ""},          {"data.tipo", "pad", "pad"}, {"data.falta", "pad", "pad"},
      {"data.ativo", "", "true"},     {"data.n", "", "42"},        {"data.s", "", "texto"},
      {"data.sub.x", "", "y"},        {"data.s.x", "pad", "pad"},  {"nada.de.nada", "", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(TextoEm(corpo, c.caminho, c.padrao), c.esperado) << c.caminho;
  EXPECT_EQ(TextoObrigatorio(corpo, "data.s"), "texto");
  for (const char* falta : {"data.token", "data.tipo", "x"}) {
    try {
      TextoObrigatorio(corpo, falta);
      // Reached only when nothing was raised.
      FAIL() << falta;
    } catch (const EJson& e) {
      EXPECT_NE(std::string(e.what()).find(falta), std::string::npos) << e.what();
    }
  }
}

TEST(JsonLeitura, TextThatIsNotJson) {
  for (const char* texto : {"", "<html>", "{\"a\":", "{'a':1}"}) EXPECT_FALSE(LerJson(texto).has_value()) << texto;
  // An array at the root is readable here.
  EXPECT_TRUE(LerJson("[1,2]")->is_array());
}

// Even levels are objects and odd ones arrays, closed in reverse so each bracket meets its own
// kind: three levels around "1" give {"a":[{"a":1}]}.
std::string Aninhado(int niveis, const std::string& miolo) {
  std::string texto;
  for (int i = 0; i < niveis; ++i) texto += i % 2 ? "[" : "{\"a\":";
  texto += miolo;
  for (int i = niveis - 1; i >= 0; --i) texto += i % 2 ? "]" : "}";
  return texto;
}

// A reply nested 100,000 deep would take the stack of any walk of the value.
TEST(JsonLeitura, NestingDeeperThanTheLimitIsUnreadable) {
  // The parser counts the outermost level as 0, so 64 levels reach depth 63 and pass, and the 65th
  // is the first refused.
  auto no_limite = LerJson(Aninhado(kProfundidadeJson, "1"));
  ASSERT_TRUE(no_limite.has_value());
  EXPECT_EQ(EscreverJson(*no_limite), Aninhado(kProfundidadeJson, "1"));
  EXPECT_FALSE(LerJson(Aninhado(kProfundidadeJson + 1, "1")).has_value());
  EXPECT_FALSE(LerJson(Aninhado(100000, "1")).has_value());
  EXPECT_FALSE(LerJson(std::string(100000, '[')).has_value()) << "unclosed too";
}

}  // namespace
}  // namespace veltrane
