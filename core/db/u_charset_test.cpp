// Accented Portuguese through every kind of Firebird text column: what the
// ERP stored is what the agent reads, what the agent writes is stored as the
// ERP's own clients would store it, and nothing is ever turned into "?".
#include "db/u_charset.h"

#include <gtest/gtest.h>

#include "apoio_teste/u_bancos_teste.h"
#include "db/u_acesso.h"

namespace veltrane {
namespace {

const std::string kFrase = "A\xC3\xA7\xC3\xA3o, cora\xC3\xA7\xC3\xA3o, p\xC3\xA3o e Jo\xC3\xA3o \xE2\x80\x94 10% \xC3\xA0 vista";
// The same in WIN1252 bytes, as the ERP's clients write it.
const std::string kFraseWin1252 = "A\xE7\xE3o, cora\xE7\xE3o, p\xE3o e Jo\xE3o \x97 10% \xE0 vista";
const std::string kSemTravessao = "A\xC3\xA7\xC3\xA3o, cora\xC3\xA7\xC3\xA3o, p\xC3\xA3o e Jo\xC3\xA3o - 10% \xC3\xA0 vista";

TEST(ConversorTexto, TablesRoundTripAndRefuse) {
  TConversorTexto conversor;
  std::string lido;
  conversor.Decodificar(kFraseWin1252, 53, lido);
  EXPECT_EQ(lido, kFrase);
  EXPECT_EQ(conversor.Codificar(kFrase, 53), kFraseWin1252);
  EXPECT_EQ(conversor.Codificar(kFrase, kCharsetNone), kFraseWin1252) << "NONE is WIN1252 by default";

  // The five bytes WIN1252 leaves undefined survive a round trip.
  conversor.Decodificar("\x81\x8D", kCharsetNone, lido);
  EXPECT_EQ(conversor.Codificar(lido, kCharsetNone), "\x81\x8D");
  // Broken UTF-8 in a UTF8 column is shown, not fatal.
  conversor.Decodificar("a\xC3", 4, lido);
  EXPECT_EQ(lido, "a\xEF\xBF\xBD");

  struct Recusa {
    std::string texto;
    unsigned charset;
    const char* trecho;
  } recusas[] = {
      {kFrase, 21, "U+2014"},                         // no em dash in ISO8859_1
      {"\xF0\x9F\x98\x80", 53, "U+1F600"},             // no emoji in WIN1252
      {"\xC3\xA7", 2, "U+00E7"},                       // ASCII
      {"\xE2\x82\xAC", 21, "ISO8859_1"},               // no euro in ISO8859_1
      {"\xD0\x96", 51, "WIN1250"},                     // Cyrillic in a Central European set (iconv)
  };
  for (const auto& r : recusas) {
    try {
      conversor.Codificar(r.texto, r.charset);
      FAIL() << r.trecho;
    } catch (const EBanco& e) {
      EXPECT_NE(std::string(e.what()).find(r.trecho), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(conversor.Codificar("\xC5\xA0", 51), "\x8A") << "WIN1250 through iconv";
}

TEST(ConversorTexto, SettingForColumnsWithoutCharacterSet) {
  TConversorTexto latin1("ISO8859_1");
  EXPECT_THROW(latin1.Codificar("\xE2\x82\xAC", kCharsetNone), EBanco);
  EXPECT_THROW(TConversorTexto("NAO-EXISTE-9"), EBanco);
}

// Plain ASCII is copied in runs and words, the rest byte by byte: every kind
// of byte, at every place across three words, reads as the one-byte-at-a-time
// rules say.
TEST(ConversorTexto, EveryByteReadTheSameWhereverItStands) {
  struct Caso {
    const char* nome;
    unsigned charset;
    std::string entrada;   // put into plain ASCII
    std::string esperado;  // what it must read as
  } casos[] = {
      {"WIN1252 accent", 53, "\xE3", "\xC3\xA3"},
      {"WIN1252 euro", 53, "\x80", "\xE2\x82\xAC"},
      {"WIN1252 undefined byte", 53, "\x81", "\xC2\x81"},
      {"NONE as WIN1252", kCharsetNone, "\x97\xE7", "\xE2\x80\x94\xC3\xA7"},
      {"ISO8859_1 keeps 0x80", 21, "\x80\xE3", "\xC2\x80\xC3\xA3"},
      {"ASCII column with a WIN1252 byte", 2, "\x93", "\xE2\x80\x9C"},
      {"UTF8 two bytes", 4, "\xC3\xA3", "\xC3\xA3"},
      {"UTF8 four bytes", 4, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"UTF8 lone lead byte", 4, "\xC3", "\xEF\xBF\xBD"},
      {"UTF8 stray continuation", 4, "\xA3\xC3\xA3", "\xEF\xBF\xBD\xC3\xA3"},
      {"UTF8 overlong", 4, "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  TConversorTexto conversor;
  const std::string base = "abcdefghijklmnopqrstuvwx";
  std::string lido;
  for (const auto& c : casos) {
    for (size_t onde = 0; onde <= base.size(); ++onde) {
      const std::string entrada = base.substr(0, onde) + c.entrada + base.substr(onde);
      conversor.Decodificar(entrada, c.charset, lido);
      EXPECT_EQ(lido, base.substr(0, onde) + c.esperado + base.substr(onde)) << c.nome << " at " << onde;
    }
    conversor.Decodificar(c.entrada + c.entrada, c.charset, lido);
    EXPECT_EQ(lido, c.esperado + c.esperado) << c.nome << " twice, nothing else";
  }
  conversor.Decodificar(base + base, 4, lido);
  EXPECT_EQ(lido, base + base);
}

class TextoFirebird : public ::testing::Test {
 protected:
  void SetUp() override {
    con_->Executar(
        "create table textos (id integer not null primary key, "
        "w varchar(60) character set win1252, l varchar(60) character set iso8859_1, "
        "u varchar(60) character set utf8, n varchar(60), c char(50) character set win1252, cn char(50), "
        "lim varchar(10) character set win1252, limu varchar(10) character set utf8, "
        "tb blob sub_type text character set win1252, tbn blob sub_type text)");
  }
  teste::TBancoTeste banco_{TDriver::Firebird};
  std::unique_ptr<TConexao> con_ = banco_.Conectar();
};

TEST_F(TextoFirebird, PhraseRoundTripsThroughEveryColumnKind) {
  struct Caso {
    const char* coluna;
    std::string texto;
  } casos[] = {{"w", kFrase}, {"u", kFrase}, {"n", kFrase}, {"c", kFrase}, {"cn", kFrase},
               {"l", kSemTravessao}, {"tb", kFrase}, {"tbn", kFrase},
               {"lim", "\xC3\x87\xC3\xA3\xC3\xB5\xC3\xA9\xC3\xA0\xC3\xBC\xC3\xB4\xC3\xAD\xC3\xAA\xC3\xA1"},
               {"limu", "\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7"}};
  int id = 0;
  for (const auto& c : casos) {
    ++id;
    con_->Executar("insert into textos (id, " + std::string(c.coluna) + ") values (:id, :v)",
                   {{"id", id}, {"v", c.texto}});
    TValor lido = con_->ValorUnico("select " + std::string(c.coluna) + " from textos where id = :id", {{"id", id}});
    EXPECT_EQ(lido.ComoTexto(), c.texto) << c.coluna;
  }
}

TEST_F(TextoFirebird, ColumnsWithoutCharacterSetHoldWin1252Bytes) {
  con_->Executar("insert into textos (id, n, w) values (1, :v, :v)", {{"v", kFrase}});
  for (const char* coluna : {"n", "w"}) {
    TValor bruto = con_->ValorUnico(std::string("select cast(") + coluna +
                                    " as varchar(60) character set octets) from textos where id = 1");
    EXPECT_EQ(bruto.Conteudo(), kFraseWin1252) << coluna;
  }
  // And what an ERP stored as WIN1252 bytes reads as the same phrase.
  con_->Executar("insert into textos (id, n) values (2, :v)", {{"v", TValor::Bytes(kFraseWin1252)}});
  EXPECT_EQ(con_->ValorUnico("select n from textos where id = 2").ComoTexto(), kFrase);
}

TEST_F(TextoFirebird, TextThatDoesNotFitFailsTheWriteClearly) {
  struct Caso {
    const char* coluna;
    std::string texto;
    const char* trecho;
  } casos[] = {
      {"l", kFrase, "nao cabe"},                          // em dash into ISO8859_1
      {"w", "emoji \xF0\x9F\x98\x80", "nao cabe"},        // emoji into WIN1252
      {"lim", "12345678901", "truncation"},              // one character past the limit
  };
  int id = 10;
  for (const auto& c : casos) {
    try {
      con_->Executar("insert into textos (id, " + std::string(c.coluna) + ") values (:id, :v)",
                     {{"id", id++}, {"v", c.texto}});
      FAIL() << c.coluna;
    } catch (const EBanco& e) {
      EXPECT_NE(std::string(e.what()).find(c.trecho), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(con_->ValorUnico("select count(*) from textos"), TValor(0)) << "nothing half-written";
}

TEST(CharsetsFirebird, EveryCharacterSetOfTheServerIsKnown) {
  teste::TBancoTeste banco(TDriver::Firebird);
  auto con = banco.Conectar();
  auto cursor = con->Consultar("select rdb$character_set_id, trim(rdb$character_set_name) from rdb$character_sets");
  int vistos = 0;
  while (cursor->Proxima()) {
    auto id = static_cast<unsigned>(cursor->Valor(size_t{0}).ComoInteiro());
    EXPECT_EQ(NomeDoCharsetFirebird(id), cursor->Valor(size_t{1}).ComoTexto()) << id;
    ++vistos;
  }
  EXPECT_GT(vistos, 40);
}

}  // namespace
}  // namespace veltrane
