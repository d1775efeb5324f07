/*
 * Runs the text helpers on fixed inputs and compares whole results, with tables of cases for
 * integer parsing and UTF-8 validation. The inputs sit at the edges: the 32-bit limit, cuts beside
 * multi-byte characters, and broken sequences. Non-ASCII text is written as byte escapes, so the
 * expected bytes do not depend on the source file's encoding.
 */
#include "foundation/u_texto.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

TEST(Texto, IntegersAreWholeDecimalNumbersWithin32Bits) {
  struct Caso {
    const char* texto;
    std::optional<int32_t> valor;
  } casos[] = {
      {"3050", 3050}, {"-12", -12}, {"+7", 7}, {"0", 0}, {"2147483647", 2147483647},
      {"2147483648", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt},
      {"30a", std::nullopt}, {" 30", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
      {"+-5", std::nullopt}, {"1.5", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(InteiroDe(c.texto), c.valor) << c.texto;
}

TEST(Texto, CutsCountCharactersNotBytes) {
  const std::string texto = "a\xC3\xA7\xC3\xA3o\xF0\x9F\x98\x80";  // "ação😀"
  // The characters take 1, 2, 2, 1 and 4 bytes, ten in all, so a count of bytes would fail here.
  EXPECT_EQ(ContarCaracteres(texto), 5u);
  EXPECT_EQ(UltimosCaracteres(texto, 2), "o\xF0\x9F\x98\x80");
  EXPECT_EQ(UltimosCaracteres(texto, 9), texto);
  EXPECT_EQ(PrimeirosCaracteres(texto, 2), "a\xC3\xA7");
  EXPECT_EQ(PrimeirosCaracteres(texto, 0), "");
  EXPECT_EQ(PrimeirosCaracteres(texto, 9), texto);
}

TEST(Texto, LongOutsideTextIsCutAndMarked) {
  // A text of exactly the limit comes back without the mark.
  EXPECT_EQ(TrechoLimitado("curto", 5), "curto");
  EXPECT_EQ(TrechoLimitado("abcdef", 3), "abc...(cortado, 6 bytes)");
  // The cut never splits a character: the c with cedilla goes whole or not at all.
  EXPECT_EQ(TrechoLimitado("ab\xC3\xA7" "d", 3), "ab...(cortado, 5 bytes)");
}

TEST(Texto, Utf8Validation) {
  struct Caso {
    std::string bytes;
    bool valido;
  } casos[] = {
      {"", true}, {"ascii", true}, {"\xC3\xA7", true}, {"\xF0\x9F\x98\x80", true},
      {"\xE7", false},                // WIN1252 "ç"
      {"\xC3", false},                // cut short
      {"\xC0\xAF", false},            // overlong
      {"\xED\xA0\x80", false},        // surrogate
      {"\xF4\x90\x80\x80", false},    // past U+10FFFF
  };
  for (const auto& c : casos) EXPECT_EQ(Utf8Valido(c.bytes), c.valido) << c.bytes;
}

TEST(Texto, TrimAndCaseHelpers) {
  EXPECT_EQ(Aparar(" \t x y \r\n"), "x y");
  EXPECT_EQ(AparaDireita("  x  "), "  x");
  EXPECT_EQ(MinusculasAscii("ERRO A\xC3\x87\xC3\x83O"), "erro a\xC3\x87\xC3\x83o");  // only A-Z
  // Only the tag goes, so the spaces on both of its sides remain, two in a row.
  EXPECT_EQ(SubstituirSemCaixa("a [ERRO] b [erro] c", "[ERRO]", ""), "a  b  c");
}

}  // namespace
}  // namespace veltrane
