// Descriptors, manifest and signatures read from a real Firebird catalogue.
#include "capture_fb/u_estrutura.h"

#include <gtest/gtest.h>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_bancos_teste.h"
#include "db/u_db.h"
#include "foundation/u_assinatura.h"
#include "foundation/u_codificacao.h"
#include "foundation/u_log.h"

namespace veltrane {
namespace {

// Fixture that gives every test its own Firebird database, filled with one table per situation the
// catalogue readers must tell apart. PEDIDO carries the varied columns and both foreign keys,
// SEM_CHAVE has no key, SINC is an excluded name, and ABCJ has the shape of a capture journal,
// which makes ABC the installed prefix. The last table has a name outside ASCII.
class CatalogoFirebird : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log goes into the temporary folder, so Log() reads only what this test wrote.
    IniciarLog(pasta_ / "logs");
    // CLIENTE and VENDEDOR come before PEDIDO because its foreign keys refer to them.
    for (const char* sql : {
             "create table CLIENTE (ID integer not null primary key)",
             "create table VENDEDOR (ID integer not null primary key)",
             "create table PEDIDO (ID integer not null primary key, VALOR numeric(15,2), QTD smallint, "
             "NOME varchar(60) character set win1252, APELIDO varchar(60), OBS blob sub_type text, "
             "FOTO blob sub_type binary, CLIENTE_ID integer, VENDEDOR_ID integer not null, UUID char(36), "
             "constraint ZZ_CLIENTE foreign key (CLIENTE_ID) references CLIENTE (ID), "
             "constraint AA_VENDEDOR foreign key (VENDEDOR_ID) references VENDEDOR (ID))",
             "create table SEM_CHAVE (A integer, B varchar(10))",
             "create table SINC (A integer)",
             "create table ABCJ (ID bigint, TB smallint, SID char(36), OP char(1), TX bigint)",
             "create table \"A\xC3\x87\xC3\x83O\" (A integer)",
         }) {
      con_->Executar(sql);
    }
  }
  std::string Log() const { return teste::LerTudo(ArquivoDoDia()); }

  teste::TPastaTemporaria pasta_;
  teste::TBancoTeste banco_{TDriver::Firebird};
  // Declared after banco_ because members are initialised in declaration order and Conectar()
  // needs the database object. Destruction runs the other way, so the connection closes before the
  // database object goes.
  std::unique_ptr<TConexao> con_ = banco_.Conectar();
};

TEST_F(CatalogoFirebird, DescriptorOfATableWithEveryKindOfColumn) {
  // The parent row must exist first: PEDIDO.VENDEDOR_ID is not null and has a foreign key.
  // CLIENTE_ID can stay null.
  con_->Executar("insert into VENDEDOR (ID) values (1)");
  // The explicit length 8 keeps the zero byte inside the value (3 + 1 + 4 bytes); without it the
  // string would end at "tem". That byte is what turns OBS, declared as text, into a binary blob
  // in the descriptor.
  con_->Executar("insert into PEDIDO (ID, VENDEDOR_ID, OBS) values (1, 1, :obs)",
                 {{"obs", TValor::TextoLongo(std::string("tem\0zero", 8))}});
  auto descritor = DescritorTabelaFb(*con_, "PEDIDO");
  // Size and scale appear only where the type has them, and a character column without a declared
  // set reports NONE. NUMERIC(15,2) gives tamanho 15 and a positive escala 2.
  EXPECT_EQ(EscreverJson(descritor["campos"]),
            "[{\"nome\":\"ID\",\"tipo\":\"INTEGER\",\"notnull\":true},"
            "{\"nome\":\"VALOR\",\"tipo\":\"NUMERIC\",\"notnull\":false,\"tamanho\":15,\"escala\":2},"
            "{\"nome\":\"QTD\",\"tipo\":\"SMALLINT\",\"notnull\":false},"
            "{\"nome\":\"NOME\",\"tipo\":\"VARCHAR\",\"notnull\":false,\"tamanho\":60,\"charset\":\"WIN1252\"},"
            "{\"nome\":\"APELIDO\",\"tipo\":\"VARCHAR\",\"notnull\":false,\"tamanho\":60,\"charset\":\"NONE\"},"
            "{\"nome\":\"OBS\",\"tipo\":\"BLOB SUB_TYPE BINARY\",\"notnull\":false},"
            "{\"nome\":\"FOTO\",\"tipo\":\"BLOB SUB_TYPE BINARY\",\"notnull\":false},"
            "{\"nome\":\"CLIENTE_ID\",\"tipo\":\"INTEGER\",\"notnull\":false},"
            "{\"nome\":\"VENDEDOR_ID\",\"tipo\":\"INTEGER\",\"notnull\":true},"
            "{\"nome\":\"UUID\",\"tipo\":\"CHAR\",\"notnull\":false,\"tamanho\":36,\"charset\":\"NONE\"}]");
  EXPECT_EQ(descritor["chaveprimaria"], TJson::array({"ID"}));
  // AA_VENDEDOR comes before ZZ_CLIENTE although it was declared after it, which proves the order
  // by constraint name.
  EXPECT_EQ(EscreverJson(descritor["fks"]),
            "[{\"campos\":[\"VENDEDOR_ID\"],\"tabelaref\":\"VENDEDOR\",\"camposref\":[\"ID\"]},"
            "{\"campos\":[\"CLIENTE_ID\"],\"tabelaref\":\"CLIENTE\",\"camposref\":[\"ID\"]}]");
  EXPECT_EQ(descritor["qtdlinhas"], 1);
  std::vector<std::string> chaves;
  for (const auto& [k, v] : descritor.items()) chaves.push_back(k);
  // Compares the keys as a sequence, so a change in their order fails too, not only a missing key.
  EXPECT_EQ(chaves, (std::vector<std::string>{"nome", "campos", "chaveprimaria", "fks", "qtdlinhas"}));
}

TEST_F(CatalogoFirebird, SignatureTextsFollowTheDescriptor) {
  TJson pedido = DescritorTabelaFb(*con_, "PEDIDO");
  // After the table name, each column takes six slots: name, type, size, scale, character set and
  // a 1 for not null. An absent value leaves its slot empty, as in "ID|INTEGER||||1". PEDIDO has
  // no rows here, so OBS keeps its declared text type. The foreign keys stand with CLIENTE_ID
  // first, unlike the constraint-name order of the descriptor.
  EXPECT_EQ(TextoDaAssinatura(pedido, TDialetoAssinatura::Firebird),
            "PEDIDO|ID|INTEGER||||1|VALOR|NUMERIC|15|2||0|QTD|SMALLINT||||0|NOME|VARCHAR|60||WIN1252|0|"
            "APELIDO|VARCHAR|60||NONE|0|OBS|BLOB SUB_TYPE TEXT||||0|FOTO|BLOB SUB_TYPE BINARY||||0|"
            "CLIENTE_ID|INTEGER||||0|VENDEDOR_ID|INTEGER||||1|PK:ID|FK:CLIENTE_ID>CLIENTE(ID);VENDEDOR_ID>VENDEDOR(ID)");
  // The signature can be reached directly or through the full descriptor; both ways must agree, or
  // an unchanged table would look changed.
  EXPECT_EQ(AssinaturaTabelaFb(*con_, "PEDIDO"), AssinaturaDoDescritor(pedido, TDialetoAssinatura::Firebird));
  EXPECT_EQ(AssinaturaFks(*con_, "PEDIDO"), "|FK:CLIENTE_ID>CLIENTE(ID);VENDEDOR_ID>VENDEDOR(ID)");

  TJson sem_chave = DescritorTabelaFb(*con_, "SEM_CHAVE");
  EXPECT_EQ(sem_chave["chaveprimaria"], TJson::array());
  // A table without a key still ends in "PK:", while the foreign-key part disappears altogether.
  EXPECT_EQ(TextoDaAssinatura(sem_chave, TDialetoAssinatura::Firebird), "SEM_CHAVE|A|INTEGER||||0|B|VARCHAR|10||NONE|0|PK:");
  EXPECT_EQ(AssinaturaFks(*con_, "SEM_CHAVE"), "");

  // Rows do not change the signature; a column does.
  std::string antes = AssinaturaTabelaFb(*con_, "SEM_CHAVE");
  con_->Executar("insert into SEM_CHAVE (A) values (1)");
  EXPECT_EQ(AssinaturaTabelaFb(*con_, "SEM_CHAVE"), antes);
  con_->Executar("alter table SEM_CHAVE add C integer");
  EXPECT_NE(AssinaturaTabelaFb(*con_, "SEM_CHAVE"), antes);
}

TEST_F(CatalogoFirebird, ManifestLeavesOutPrefixAndExcludedTablesAndEscapesNames) {
  EXPECT_EQ(PrefixoPeloJournal(*con_), "ABC");
  // The lower-case name checks that the prefix comparison ignores case.
  EXPECT_TRUE(TabelaForaDoManifesto("abcj", "ABC"));
  EXPECT_TRUE(TabelaForaDoManifesto("sinc_blob", ""));
  EXPECT_FALSE(TabelaForaDoManifesto("PEDIDO", ""));

  auto d = banco_.Dados();
  std::string texto = MontarManifesto(d.Host, d.Porta, d.Banco, d.Usuario, d.Senha, "", "TESTE");
  // The cast matters where char is signed: bytes from 0x80 up would be negative and pass the
  // comparison.
  for (char c : texto) ASSERT_LT(static_cast<unsigned char>(c), 0x80);
  auto documento = *LerJson(texto);
  EXPECT_EQ(documento["codigo"], "TESTE");
  EXPECT_EQ(documento["manifesto"]["sgbd"], "firebird3");
  EXPECT_EQ(EscreverJson(documento["maquina"]), "{\"nome\":\"DEV-AGENTE\",\"so\":\"Windows\"}");
  std::vector<std::string> nomes;
  for (const auto& t : documento["manifesto"]["tabelas"]) nomes.push_back(t["nome"]);
  // Seven tables were created; ABCJ and SINC stay out, which leaves five. Parsing has turned the
  // escapes back into UTF-8, so the accented name is compared as bytes.
  EXPECT_EQ(nomes, (std::vector<std::string>{"A\xC3\x87\xC3\x83O", "CLIENTE", "PEDIDO", "SEM_CHAVE", "VENDEDOR"}));
  // Looks in the raw text, because the parsed document no longer shows whether the name was
  // escaped.
  EXPECT_NE(texto.find("\"nome\":\"A\\u00c7\\u00c3O\""), std::string::npos);
  EXPECT_NE(Log().find("  manifesto montado: 5 tabelas"), std::string::npos);
}

// Uses a fresh database instead of the fixture, whose ABCJ table would supply a prefix. ABCD has
// neither the final J nor the journal columns, so it must remain in the manifest.
TEST(CatalogoFirebirdSemJournal, NoPrefixMeansNoPrefixExclusion) {
  teste::TBancoTeste banco(TDriver::Firebird);
  auto con = banco.Conectar();
  con->Executar("create table ABCD (A integer)");
  EXPECT_EQ(PrefixoPeloJournal(*con), "");
  auto d = banco.Dados();
  auto documento = *LerJson(MontarManifesto(d.Host, d.Porta, d.Banco, d.Usuario, d.Senha, "", "X"));
  EXPECT_EQ(documento["manifesto"]["tabelas"].size(), 1u);
}

TEST(TiposFirebird, TypeNames) {
  // The same field code gives different names by scale or subtype: 7 is SMALLINT at scale 0 but
  // NUMERIC at -2, and 261 is text only for subtype 1, with 0 and 5 both binary. Code 26 checks
  // the fallback.
  struct Caso {
    int32_t tipo, sub, escala;
    const char* nome;
  } casos[] = {{7, 0, -2, "NUMERIC"}, {7, 0, 0, "SMALLINT"}, {8, 0, 0, "INTEGER"}, {16, 0, -4, "NUMERIC"},
               {16, 0, 0, "BIGINT"}, {10, 0, 0, "FLOAT"}, {27, 0, 0, "DOUBLE PRECISION"}, {12, 0, 0, "DATE"},
               {13, 0, 0, "TIME"}, {35, 0, 0, "TIMESTAMP"}, {14, 0, 0, "CHAR"}, {37, 0, 0, "VARCHAR"},
               {23, 0, 0, "BOOLEAN"}, {261, 1, 0, "BLOB SUB_TYPE TEXT"}, {261, 0, 0, "BLOB SUB_TYPE BINARY"},
               {261, 5, 0, "BLOB SUB_TYPE BINARY"}, {26, 0, 0, "UNKNOWN"}};
  // The field code is added to the failure message, since the loop would otherwise not show which
  // case broke.
  for (const auto& c : casos) EXPECT_EQ(NomeTipoFb(c.tipo, c.sub, c.escala), c.nome) << c.tipo;
}

}  // namespace
}  // namespace veltrane
