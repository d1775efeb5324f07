// Row objects written straight from a cursor, every kind of value, on both
// servers: the exact text that goes into a batch.
#include <gtest/gtest.h>

#include "apoio_teste/u_bancos_teste.h"
#include "foundation/u_texto.h"
#include "upstream/u_sync.h"

namespace veltrane {
namespace {

class LinhaJson : public ::testing::TestWithParam<TDriver> {
 protected:
  bool Pg() const { return GetParam() == TDriver::Postgres; }
  // The row object of the only row of `select * from TIPOS`.
  std::string Linha() {
    auto cursor = con_->Consultar("select * from TIPOS");
    EXPECT_TRUE(cursor->Proxima());
    std::string texto = "antes:";
    TEscritorLinhas(*cursor).Escrever(texto);
    EXPECT_EQ(LinhaParaJson(*cursor), TJson::parse(texto.substr(6))) << "the value form reads the same text";
    return texto.substr(6);
  }

  teste::TBancoTeste banco_{GetParam()};
  std::unique_ptr<TConexao> con_ = banco_.Conectar();
};

INSTANTIATE_TEST_SUITE_P(Servidores, LinhaJson, ::testing::Values(TDriver::Firebird, TDriver::Postgres),
                         [](const auto& p) { return teste::NomeDoDriver(p.param); });

TEST_P(LinhaJson, EveryKindOfValueHasItsForm) {
  if (Pg()) {
    con_->Executar("create table TIPOS (PEQ smallint, \"Grande\" bigint, DUPLO double precision, DEC numeric(18,4), "
                   "DATA date, HORA time, MOMENTO timestamp, ATIVO boolean, TXT varchar(20), FIXO char(5), "
                   "LONGO text, BIN bytea, OUTRO uuid, UUID uuid, NULO integer)");
    con_->Executar("insert into TIPOS values (-7, 9007199254740993, 0.25, -1234.5, '2024-02-29', '23:59:58', "
                   "'2024-02-29 23:59:58.1239', true, 'A\xC3\xA7\xC3\xA3o \"x\"', 'ab', E'linha\\nnova', "
                   "'\\x00ff'::bytea, '5F0C6A9E-1B2D-4C3E-8F4A-0123456789AB', gen_random_uuid(), null)");
    EXPECT_EQ(Linha(),
              "{\"peq\":-7,\"Grande\":9007199254740993,\"duplo\":0.25,\"dec\":\"-1234.5000\",\"data\":\"2024-02-29\","
              "\"hora\":\"23:59:58\",\"momento\":\"2024-02-29T23:59:58.123\",\"ativo\":true,"
              "\"txt\":\"A\\u00e7\\u00e3o \\\"x\\\"\",\"fixo\":\"ab\",\"longo\":\"linha\\u000anova\","
              "\"bin\":{\"__b64__\":\"AP8=\"},\"outro\":\"5f0c6a9e-1b2d-4c3e-8f4a-0123456789ab\",\"nulo\":null}");
  } else {
    con_->Executar("create table TIPOS (PEQ smallint, \"Grande\" bigint, DUPLO double precision, DECIMAL_ numeric(18,4), "
                   "DATA_ date, HORA time, MOMENTO timestamp, ATIVO boolean, TXT varchar(20) character set win1252, "
                   "FIXO char(5), LONGO blob sub_type text, COM_NUL blob sub_type text, BIN blob sub_type binary, "
                   "OCT char(2) character set octets, UUID char(36), NULO integer)");
    con_->Executar("insert into TIPOS values (-7, 9007199254740993, 0.25, -1234.5, '2024-02-29', '23:59:58', "
                   "'2024-02-29 23:59:58.1239', true, :t, 'ab', :l, :n, x'00FF', x'0A0B', 'u', null)",
                   {{"t", "A\xC3\xA7\xC3\xA3o \"x\""}, {"l", TValor::TextoLongo("linha\nnova")},
                    {"n", TValor::TextoLongo(std::string("a\0b", 3))}});
    EXPECT_EQ(Linha(),
              "{\"PEQ\":-7,\"Grande\":9007199254740993,\"DUPLO\":0.25,\"DECIMAL_\":\"-1234.5000\",\"DATA_\":\"2024-02-29\","
              "\"HORA\":\"23:59:58\",\"MOMENTO\":\"2024-02-29T23:59:58.123\",\"ATIVO\":true,"
              "\"TXT\":\"A\\u00e7\\u00e3o \\\"x\\\"\",\"FIXO\":\"ab\",\"LONGO\":\"linha\\u000anova\","
              "\"COM_NUL\":{\"__b64__\":\"YQBi\"},\"BIN\":{\"__b64__\":\"AP8=\"},\"OCT\":{\"__b64__\":\"Cgs=\"},"
              "\"NULO\":null}");
  }
}

// Moments at the edges of the usual widths: the first and last years of
// four digits, the largest fraction (cut to milliseconds, never rounded up
// into the next second), and on PostgreSQL a date with a year of five
// digits, which keeps its general form.
TEST_P(LinhaJson, MomentsAtTheEdgesKeepTheirForm) {
  con_->Executar("create table TIPOS (D1 date, D2 date, M1 timestamp, M2 timestamp, H1 time, H2 time)");
  con_->Executar("insert into TIPOS values ('0001-01-01', '9999-12-31', '0001-01-01 00:00:00', "
                 "'9999-12-31 23:59:59.9999', '00:00:00', '23:59:59.9999')");
  const auto nome = [&](const std::string& coluna) { return Pg() ? MinusculasAscii(coluna) : coluna; };
  EXPECT_EQ(Linha(), "{\"" + nome("D1") + "\":\"0001-01-01\",\"" + nome("D2") + "\":\"9999-12-31\",\"" + nome("M1") +
                         "\":\"0001-01-01T00:00:00.000\",\"" + nome("M2") + "\":\"9999-12-31T23:59:59.999\",\"" +
                         nome("H1") + "\":\"00:00:00\",\"" + nome("H2") + "\":\"23:59:59\"}");
  if (Pg()) {
    auto cursor = con_->Consultar("select date '12345-06-07' d");
    ASSERT_TRUE(cursor->Proxima());
    std::string texto;
    TEscritorLinhas(*cursor).Escrever(texto);
    EXPECT_EQ(texto, "{\"d\":\"12345-06-07\"}");
  }
}

// Values whose JSON form is easy to get wrong: a single-precision number
// written by its own shortest form, the numbers JSON has no literal for
// (which must not read as SQL NULL), and a Firebird text blob in a
// single-byte character set, which holds other bytes than its UTF-8 text.
TEST_P(LinhaJson, SpecialNumbersAndStoredBytes) {
  if (Pg()) {
    con_->Executar("create table TIPOS (F4 real, NAN_ double precision, MAIS double precision, MENOS double precision)");
    con_->Executar("insert into TIPOS values (1.1, 'NaN', 'Infinity', '-Infinity')");
    EXPECT_EQ(Linha(), "{\"f4\":1.1,\"nan_\":\"NaN\",\"mais\":\"Infinity\",\"menos\":\"-Infinity\"}");
    return;
  }
  con_->Executar("create table TIPOS (F4 float, COM_NUL blob sub_type text, GRANDE blob sub_type text)");
  // 10.5 MiB stored as WIN1252 is 21 MiB of UTF-8: under the limit as the
  // database (and the later review) measures it, so it goes.
  const std::string grande(10 * 1024 * 1024 + 512 * 1024, 'x');
  std::string grande_utf8;
  for (size_t i = 0; i < grande.size(); ++i) grande_utf8 += "\xC3\xA7";
  con_->Executar("insert into TIPOS values (1.1, :n, :g)",
                 {{"n", TValor::TextoLongo(std::string("a\xC3\xA7\xC3\xA3o\0b", 8))},
                  {"g", TValor::TextoLongo(grande_utf8)}});
  const std::string linha = Linha();
  EXPECT_EQ(linha.substr(0, 53), "{\"F4\":1.1,\"COM_NUL\":{\"__b64__\":\"YefjbwBi\"},\"GRANDE\":\"") << "a, c cedilla, a tilde, o, NUL, b in WIN1252";
  EXPECT_EQ(linha.size(), 53 + grande.size() * 6 + 2);
}

}  // namespace
}  // namespace veltrane
