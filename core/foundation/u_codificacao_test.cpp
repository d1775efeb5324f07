/*
 * Checks Base64 in both directions on known pairs and on raw bytes, then the texts the decoder
 * must refuse.
 */
#include "foundation/u_codificacao.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

TEST(Base64, Rfc4648Vectors) {
  struct Caso {
    const char* claro;
    const char* base64;
  } casos[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : casos) {
    EXPECT_EQ(CodificarBase64(c.claro), c.base64);
    EXPECT_EQ(DecodificarBase64(c.base64), c.claro);
  }
  // The explicit length is needed because the literal starts with a NUL, at which a plain
  // conversion from a C string would stop.
  std::string binario("\0\xFF\xFE\x80", 4);
  EXPECT_EQ(DecodificarBase64(CodificarBase64(binario)), binario);
}

TEST(Base64, TextThatIsNotBase64IsRefused) {
  const char* casos[] = {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm 9", "Zm9-", "=Zm9", "Zg==Zg==", "Zm=v"};
  for (const char* c : casos) EXPECT_FALSE(DecodificarBase64(c).has_value()) << c;
}

}  // namespace
}  // namespace veltrane
