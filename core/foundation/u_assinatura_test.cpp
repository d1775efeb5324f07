/*
 * Pins the signature text of both dialects against literal strings, so a change of separator,
 * field order or letter case fails here. Each case parses an inline JSON descriptor and passes it
 * to the text builder. Digests are compared with the hash of the expected text, or between two
 * descriptors.
 */
#include "foundation/u_assinatura.h"

#include <gtest/gtest.h>

#include "foundation/u_codificacao.h"

namespace veltrane {
namespace {

TEST(AssinaturaPostgres, TextOfTheIdNomeTable) {
  auto descritor = *LerJson(R"({"nome":"cliente","campos":[
      {"nome":"id","tipo":"INTEGER","notnull":true},
      {"nome":"nome","tipo":"CHARACTER VARYING","notnull":false,"tamanho":40},
      {"nome":"uuid","tipo":"UUID","notnull":false}],
    "chaveprimaria":["id"],"fks":[],"temblob":false,"qtdlinhas":0})");
  // After INTEGER come the empty size, scale and character set, hence four bars before the 1. The
  // uuid column leaves nothing in the text.
  EXPECT_EQ(TextoDaAssinatura(descritor, TDialetoAssinatura::Postgres),
            "CLIENTE|ID|INTEGER||||1|NOME|CHARACTER VARYING|40|||0|PK:ID");
  EXPECT_EQ(AssinaturaDoDescritor(descritor, TDialetoAssinatura::Postgres),
            Sha256Hex("CLIENTE|ID|INTEGER||||1|NOME|CHARACTER VARYING|40|||0|PK:ID"));
}

TEST(AssinaturaPostgres, UuidInTheKeyLeavesItsComma) {
  auto descritor = *LerJson(R"({"nome":"t","campos":[],"chaveprimaria":["uuid","id"],"fks":[]})");
  // One descriptor goes through both dialects: "id" stands at position 1, so PostgreSQL writes a
  // comma before it even though nothing precedes it, and Firebird does not.
  EXPECT_EQ(TextoDaAssinatura(descritor, TDialetoAssinatura::Postgres), "T|PK:,ID");
  EXPECT_EQ(TextoDaAssinatura(descritor, TDialetoAssinatura::Firebird), "T|PK:ID");
}

TEST(AssinaturaFirebird, ColumnsKeysAndSortedForeignKeys) {
  auto descritor = *LerJson(R"({"nome":"PEDIDO","campos":[
      {"nome":"ID","tipo":"INTEGER","notnull":true},
      {"nome":"VALOR","tipo":"NUMERIC","notnull":false,"tamanho":15,"escala":2},
      {"nome":"NOME","tipo":"VARCHAR","notnull":false,"tamanho":60,"charset":"WIN1252"},
      {"nome":"UUID","tipo":"CHAR","notnull":false,"tamanho":36},
      {"nome":"OBS","tipo":"BLOB SUB_TYPE TEXT","notnull":false}],
    "chaveprimaria":["ID"],
    "fks":[{"campos":["VENDEDOR"],"tabelaref":"VENDEDOR","camposref":["ID"]},
           {"campos":["CLIENTE"],"tabelaref":"CLIENTE","camposref":["ID"]}],
    "qtdlinhas":10})");
  // VENDEDOR is listed first in the descriptor but expected last, which proves the sorting. Only
  // NOME carries a character set, so the other columns show that field empty.
  EXPECT_EQ(TextoDaAssinatura(descritor, TDialetoAssinatura::Firebird),
            "PEDIDO|ID|INTEGER||||1|VALOR|NUMERIC|15|2||0|NOME|VARCHAR|60||WIN1252|0|OBS|BLOB SUB_TYPE TEXT||||0|"
            "PK:ID|FK:CLIENTE>CLIENTE(ID);VENDEDOR>VENDEDOR(ID)");
}

TEST(AssinaturaFirebird, RowCountAndUuidDoNotChangeItButTheNameDoes) {
  auto a = *LerJson(R"({"nome":"A","campos":[{"nome":"X","tipo":"INTEGER","notnull":false}],"chaveprimaria":[],"fks":[],"qtdlinhas":1})");
  auto b = a;
  b["qtdlinhas"] = 99;
  b["campos"].push_back(*LerJson(R"({"nome":"UUID","tipo":"CHAR","notnull":false,"tamanho":36})"));
  EXPECT_EQ(AssinaturaDoDescritor(a, TDialetoAssinatura::Firebird), AssinaturaDoDescritor(b, TDialetoAssinatura::Firebird));
  EXPECT_EQ(TextoDaAssinatura(a, TDialetoAssinatura::Firebird), "A|X|INTEGER||||0|PK:");
  // The two signatures were equal just before, despite the different row count and the extra
  // column, so the name alone accounts for the difference that follows.
  b["nome"] = "B";
  EXPECT_NE(AssinaturaDoDescritor(a, TDialetoAssinatura::Firebird), AssinaturaDoDescritor(b, TDialetoAssinatura::Firebird));
}

TEST(Assinatura, MalformedDescriptorsRaise) {
  // In order: no table name, columns given as an object, a column without its nullability, and a
  // descriptor that is not an object.
  for (const char* texto : {R"({"campos":[],"chaveprimaria":[]})", R"({"nome":"t","campos":{},"chaveprimaria":[]})",
                            R"({"nome":"t","campos":[{"nome":"a"}],"chaveprimaria":[]})", R"([1])"}) {
    EXPECT_THROW(TextoDaAssinatura(*LerJson(texto), TDialetoAssinatura::Firebird), EJson) << texto;
  }
}

}  // namespace
}  // namespace veltrane
