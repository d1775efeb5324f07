/*
 * Checks the row digest against Sha256Hex over the same bytes, then the range sum built from such
 * digests, and last the hex text in both directions. Each test makes its own digests and sums, so
 * the tests share only the two fixed syncids.
 */
#include "foundation/u_resumo.h"

#include <gtest/gtest.h>

#include "foundation/u_codificacao.h"

namespace veltrane {
namespace {

const char* kUuidA = "0a1b2c3d-0000-4000-8000-000000000001";
const char* kUuidB = "0a1b2c3d-0000-4000-8000-000000000002";

TEST(ResumoDeLinhas, ODigestoDeUmaLinhaEOSha256DoSyncidDeUmaQuebraEDosDados) {
  const std::string dados = R"({"ID":1,"NOME":"Jo\u00e3o"})";
  EXPECT_EQ(HexDoDigesto(DigestoDaLinha(kUuidA, dados)), Sha256Hex(std::string(kUuidA) + "\n" + dados));
}

TEST(ResumoDeLinhas, ASomaNaoDependeDaOrdem) {
  TResumoFaixa ab, ba;
  ab.Somar(DigestoDaLinha(kUuidA, "{}"));
  ab.Somar(DigestoDaLinha(kUuidB, "{}"));
  ba.Somar(DigestoDaLinha(kUuidB, "{}"));
  ba.Somar(DigestoDaLinha(kUuidA, "{}"));
  EXPECT_EQ(ab, ba);
  EXPECT_EQ(ab.Linhas, 2);
}

TEST(ResumoDeLinhas, DuasLinhasIguaisNaoSeCancelam) {
  TResumoFaixa vazia, dobrada;
  // Twice a digest is zero modulo 2^256 only when the digest is 0 or 2^255, so this sum stays
  // non-zero.
  dobrada.Somar(DigestoDaLinha(kUuidA, "{}"));
  dobrada.Somar(DigestoDaLinha(kUuidA, "{}"));
  dobrada.Linhas = 0;  // even with the count set aside, the sum shows them
  EXPECT_NE(dobrada, vazia);
}

TEST(ResumoDeLinhas, ASomaDaVoltaEmModulo2a256) {
  TResumoFaixa r;
  TDigestoLinha tudo;
  tudo.fill(0xff);
  TDigestoLinha um{};
  um[31] = 1;
  r.Somar(tudo);
  // The last byte gives 0xff + 1 = 0x100: 0 is stored and 1 carried, and so on up to the first
  // byte, whose carry is dropped.
  r.Somar(um);
  EXPECT_EQ(HexDoDigesto(r.Soma), std::string(64, '0'));
}

TEST(ResumoDeLinhas, HexValidoVoltaEOInvalidoNao) {
  const TDigestoLinha d = DigestoDaLinha(kUuidA, "{}");
  EXPECT_EQ(DigestoDoHex(HexDoDigesto(d)), d);
  for (const char* ruim : {"", "abc", "zz00000000000000000000000000000000000000000000000000000000000000"}) {
    EXPECT_FALSE(DigestoDoHex(ruim)) << ruim;
  }
}

}  // namespace
}  // namespace veltrane
