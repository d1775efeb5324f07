// The control map on both servers.
#include "upstream/u_controle.h"

#include <gtest/gtest.h>

#include "apoio_teste/u_bancos_teste.h"

namespace veltrane {
namespace {

// Runs each test against both servers with a control table built by hand, named as the prefix ABC
// plus C. Column K holds 60 characters, the limit the key length test relies on.
class Controle : public ::testing::TestWithParam<TDriver> {
 protected:
  void SetUp() override {
    con_->Executar(GetParam() == TDriver::Firebird
                       ? "create table ABCC (K varchar(60) not null primary key, V blob sub_type text)"
                       : "create table abcc (k varchar(60) primary key, v text)");
  }
  int64_t Linhas() { return con_->ValorUnico("select count(*) from ABCC").ComoInteiro(); }

  // Declared before the connection because members are built in this order and destroyed in
  // reverse, so the connection closes before its database object goes.
  teste::TBancoTeste banco_{GetParam()};
  std::unique_ptr<TConexao> con_ = banco_.Conectar();
};

INSTANTIATE_TEST_SUITE_P(Servidores, Controle, ::testing::Values(TDriver::Firebird, TDriver::Postgres),
                         [](const auto& p) { return teste::NomeDoDriver(p.param); });

TEST_P(Controle, AbsentKeysReadTheDefaultAndEmptyValuesReadEmpty) {
  EXPECT_EQ(LerControle(*con_, "ABC", "cursor", "0"), "0");
  EXPECT_EQ(LerControle(*con_, "ABC", "cargadone:PEDIDO", ""), "");
  EscreverControle(*con_, "ABC", "cargadone:PEDIDO", "");
  EXPECT_EQ(LerControle(*con_, "ABC", "cargadone:PEDIDO", "padrao"), "") << "empty is a value, not absence";
  // Inserted directly, since EscreverControle never stores NULL.
  con_->Executar("insert into ABCC (K, V) values ('nulo', null)");
  EXPECT_EQ(LerControle(*con_, "ABC", "nulo", "padrao"), "padrao");
}

TEST_P(Controle, WritingTwiceKeepsOneRowWithTheSecondValue) {
  EscreverControle(*con_, "ABC", "cursor", "10");
  EscreverControle(*con_, "ABC", "cursor", "42");
  EXPECT_EQ(LerControle(*con_, "ABC", "cursor", "0"), "42");
  // One row proves that the second write replaced the first instead of adding to it.
  EXPECT_EQ(Linhas(), 1);
  // Keys are case-sensitive.
  EscreverControle(*con_, "ABC", "CURSOR", "7");
  EXPECT_EQ(LerControle(*con_, "ABC", "cursor", "0"), "42");
}

TEST_P(Controle, LongValuesAndAccentsSurvive) {
  std::string linhas;
  // Each line is 46 bytes plus the digits of i, 248,890 bytes in all, far more than a Firebird
  // varchar can hold, so the value has to travel as long text.
  for (int i = 0; i < 5000; ++i) linhas += "COLUNA|5f0c6a9e-1b2d-4c3e-8f4a-0123456789ab|" + std::to_string(i) + "\r\n";
  EscreverControle(*con_, "ABC", "retido:PEDIDO", linhas);
  EXPECT_EQ(LerControle(*con_, "ABC", "retido:PEDIDO", ""), linhas);
  // The escapes are the UTF-8 bytes of two accented capitals, which keeps the test independent of
  // the source file's encoding.
  EscreverControle(*con_, "ABC", "T1", "A\xC3\x87\xC3\x83O");
  EXPECT_EQ(NomeDaTabela(*con_, "ABC", 1), "A\xC3\x87\xC3\x83O");
}

TEST_P(Controle, KeyOf61CharactersFailsAndLeavesTheMapUnchanged) {
  EscreverControle(*con_, "ABC", "cursor", "5");
  EXPECT_THROW(EscreverControle(*con_, "ABC", std::string(61, 'k'), "x"), EBanco);
  // Only "cursor" is there: the refused key left no row behind, and the 60-character key below
  // then makes two.
  EXPECT_EQ(Linhas(), 1);
  EscreverControle(*con_, "ABC", std::string(60, 'k'), "x");
  EXPECT_EQ(Linhas(), 2);
}

TEST_P(Controle, TableNamesByIdAndThePrefixInEitherCase) {
  EXPECT_EQ(NomeDaTabela(*con_, "ABC", 3), "");
  // The unquoted name abcC folds to the same table as ABCC on either server, so the read with the
  // upper-case prefix finds this row.
  EscreverControle(*con_, "abc", "T3", "pedido");
  EXPECT_EQ(NomeDaTabela(*con_, "ABC", 3), "pedido");
}

TEST_P(Controle, PrefixThatIsNotThreeOrFourLettersAndDigitsIsRefused) {
  // Too short, too long, punctuation, a blank inside and empty; reading and writing must both
  // refuse each one.
  for (const char* prefixo : {"AB", "ABCDE", "AB;", "A C", ""}) {
    EXPECT_THROW(LerControle(*con_, prefixo, "cursor", "0"), EBanco) << prefixo;
    EXPECT_THROW(EscreverControle(*con_, prefixo, "cursor", "0"), EBanco) << prefixo;
  }
}

TEST(NumeroDoControle, NonNumbersReadZero) {
  EXPECT_EQ(NumeroDoControle("42"), 42);
  EXPECT_EQ(NumeroDoControle("9223372036854775807"), 9223372036854775807LL);
  // The last text has twenty digits and overflows int64_t, whose largest value is the one read
  // correctly above; it gives 0, not a clipped number.
  for (const char* texto : {"", "abc", "4x", " 4", "99999999999999999999"}) EXPECT_EQ(NumeroDoControle(texto), 0) << texto;
}

}  // namespace
}  // namespace veltrane
