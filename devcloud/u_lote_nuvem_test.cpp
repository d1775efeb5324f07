// The one-pass batch reader against the JSON value reader it stands in for.
#include "u_lote_nuvem.h"

#include <gtest/gtest.h>

#include "foundation/u_json.h"

namespace veltrane::nuvem {
namespace {

// Row objects must be stored as the very text the JSON writer gives for the
// parsed value, whatever they hold.
TEST(LoteRecebido, RowTextIsTheJsonWriterForm) {
  const char* dados[] = {
      R"({})",
      R"({"A":1,"B":-9223372036854775808,"C":18446744073709551615,"D":1.50,"E":-0,"F":2.5e-3})",
      R"({"NOME":"Jo\u00e3o \"x\" \\ \n\t\u0001","EMOJI":"\ud83d\ude00","UTF8":"a\u00e7\u00e3o travess\u00e3o \u2014"})",
      R"({"N":null,"V":true,"F":false,"B64":{"__b64__":"AP8="},"L":[1,[2,{"x":[]}],{},"t"]})",
      R"(  {  "espacos" :  [ 1 , 2 ] ,"vazio":""  }  )",
      // Where a fast reader and the JSON library could part ways: the sign
      // of zero, exponents, integers past 64 bits (doubles to the library),
      // underflow, an escaped NUL, DEL unescaped.
      R"({"Z":-0,"Z2":-0.0,"Z3":-0e0,"E":1E2,"G":123456789012345678901234567890,"H":-9223372036854775809})",
      R"({"U":1e-400,"N":"\u0000","D":"x)" "\x7F" R"(y"})",
  };
  for (const char* linha : dados) {
    const std::string corpo = std::string(R"({"agente":"a","lote":7,"tipo":"carga","itens":[{"tabela":"T","versao":"v",)") +
                              R"("op":"I","syncid":"s","dados":)" + linha + "}]}";
    auto lote = LerLote(corpo);
    ASSERT_TRUE(lote) << corpo;
    ASSERT_EQ(lote->Itens.size(), 1u);
    ASSERT_TRUE(lote->Itens[0].Dados);
    EXPECT_EQ(*lote->Itens[0].Dados, EscreverJson(TJson::parse(linha))) << linha;
  }
}

TEST(LoteRecebido, MembersAreKeptOnlyWithTheirKind) {
  auto lote = LerLote(R"({"extra":{"itens":[{"x":1}]},"lote":3,"tipo":"dados","agente":"u","itens":[
      {"tabela":"A","versao":"v","op":"D","syncid":"s1","outro":[1,{"dados":2}]},
      {"tabela":1,"versao":null,"op":["I"],"syncid":{"s":1},"dados":[1]},
      "texto", [1]]})");
  ASSERT_TRUE(lote);
  EXPECT_EQ(lote->Lote, 3);
  EXPECT_EQ(lote->Tipo, "dados");
  EXPECT_TRUE(lote->TemAgente);
  EXPECT_EQ(lote->Agente, "u");
  ASSERT_TRUE(lote->ItensLista);
  ASSERT_EQ(lote->Itens.size(), 4u);
  const auto& a = lote->Itens[0];
  EXPECT_TRUE(a.Objeto);
  EXPECT_EQ(a.Tabela, "A");
  EXPECT_EQ(a.Op, "D");
  EXPECT_EQ(a.Syncid, "s1");
  EXPECT_FALSE(a.Dados) << "a delete carries no row";
  const auto& b = lote->Itens[1];
  EXPECT_TRUE(b.Objeto);
  EXPECT_FALSE(b.Tabela || b.Versao || b.Op || b.Syncid || b.Dados) << "every member of the wrong kind";
  EXPECT_FALSE(lote->Itens[2].Objeto);
  EXPECT_FALSE(lote->Itens[3].Objeto);

  struct Caso {
    const char* corpo;
    bool lote, itens, tem_agente, agente;
  } casos[] = {
      {R"({"lote":"1","itens":{},"agente":7})", false, false, true, false},
      {R"({"lote":1.0,"itens":"x"})", false, false, false, false},
      {R"({"lote":18446744073709551615,"itens":[]})", true, true, false, false},
      {R"({})", false, false, false, false},
  };
  for (const auto& c : casos) {
    auto l = LerLote(c.corpo);
    ASSERT_TRUE(l) << c.corpo;
    EXPECT_EQ(l->Lote.has_value(), c.lote) << c.corpo;
    EXPECT_EQ(l->ItensLista, c.itens) << c.corpo;
    EXPECT_EQ(l->TemAgente, c.tem_agente) << c.corpo;
    EXPECT_EQ(l->Agente.has_value(), c.agente) << c.corpo;
  }
}

// simdjson's reader takes each item whole; nlohmann/json's (which reads what
// simdjson refuses, here an integer past 64 bits) goes member by member. The
// items must come out the same either way, however odd.
TEST(LoteRecebido, ItemsReadWholeEqualTheItemsReadMemberByMember) {
  const char* itens = R"([
      {"tabela":"A","versao":"v","op":"I","syncid":"s1","dados":{"X":1,"L":[{"dados":2}]}},
      {"syncid":"primeiro","syncid":"ultimo","tabela":"T","tabela":7},
      {"dados":{"a":1},"dados":"texto"},
      {"dados":"texto","dados":{"b":[true,null]}},
      {"sync\u0069d":"escapado","outro":{"syncid":"de dentro","dados":{"c":1}},"op":["I"]},
      {},
      {"versao":"","op":"","syncid":"","dados":{}}])";
  const std::string corpo = std::string(R"({"lote":1,"itens":)") + itens + "}";
  const std::string pelo_outro = std::string(R"({"grande":123456789012345678901234567890,"lote":1,"itens":)") + itens + "}";
  auto inteiro = LerLote(corpo);
  auto por_membro = LerLote(pelo_outro);
  ASSERT_TRUE(inteiro && por_membro);
  ASSERT_EQ(inteiro->Itens.size(), 7u);
  ASSERT_EQ(por_membro->Itens.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    const TItemRecebido& a = inteiro->Itens[i];
    const TItemRecebido& b = por_membro->Itens[i];
    EXPECT_EQ(a.Objeto, b.Objeto) << i;
    EXPECT_EQ(a.Tabela, b.Tabela) << i;
    EXPECT_EQ(a.Versao, b.Versao) << i;
    EXPECT_EQ(a.Op, b.Op) << i;
    EXPECT_EQ(a.Syncid, b.Syncid) << i;
    EXPECT_EQ(a.Dados, b.Dados) << i;
  }
  EXPECT_EQ(inteiro->Itens[1].Syncid, "ultimo");
  EXPECT_FALSE(inteiro->Itens[1].Tabela);
  EXPECT_FALSE(inteiro->Itens[2].Dados);
  EXPECT_EQ(inteiro->Itens[3].Dados, R"({"b":[true,null]})");
  EXPECT_EQ(inteiro->Itens[4].Syncid, "escapado");
  EXPECT_FALSE(inteiro->Itens[4].Dados);
}

// The items' texts are kept in blocks of their batch: what was kept first
// must survive the blocks that follow, a text larger than a block, and the
// batch being moved, through either reader.
TEST(LoteRecebido, ItemTextsSurviveTheBatchGrowingAndMoving) {
  constexpr int kItens = 3000;
  auto texto_de = [](int i) {
    return std::string(static_cast<size_t>(i == 1500 ? 300000 : i % 97), static_cast<char>('a' + i % 26));
  };
  for (const char* antes : {"", R"("grande":123456789012345678901234567890,)"}) {
    std::string corpo = std::string("{") + antes + R"("lote":1,"itens":[)";
    for (int i = 0; i < kItens; ++i) {
      if (i > 0) corpo += ',';
      corpo += R"({"tabela":"T","versao":"v","op":"I","syncid":"s)" + std::to_string(i) + R"(","dados":{"t":")" +
               texto_de(i) + R"("}})";
    }
    corpo += "]}";
    auto lido = LerLote(corpo);
    ASSERT_TRUE(lido) << antes;
    TLoteRecebido lote = std::move(*lido);
    lido.reset();
    ASSERT_EQ(lote.Itens.size(), static_cast<size_t>(kItens));
    for (int i = 0; i < kItens; ++i) {
      const TItemRecebido& item = lote.Itens[static_cast<size_t>(i)];
      ASSERT_EQ(item.Syncid, "s" + std::to_string(i)) << antes;
      ASSERT_EQ(item.Dados, R"({"t":")" + texto_de(i) + R"("})") << antes << i;
    }
  }
}

TEST(LoteRecebido, BodiesThatAreNotAJsonObjectAreRefused) {
  for (const char* corpo : {"", "[]", "7", "\"x\"", "{", R"({"lote":1} x)", R"({"a":"\xC3"})", "null",
                            "{\"a\":\"x\x01y\"}", "{\"a\":\"x\ty\"}", R"({"a":01})", R"({"a":[1,]})", R"({"a":1,})",
                            R"({"a":1e400})", R"({"a":"\ud800"})", R"({"a":nul})", R"({"a":.5})", R"({"a":1}})",
                            "{\"a\":\"\xED\xA0\x80\"}"}) {
    EXPECT_FALSE(LerLote(corpo)) << corpo;
  }
}

}  // namespace
}  // namespace veltrane::nuvem
