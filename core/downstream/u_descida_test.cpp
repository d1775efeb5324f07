// The downstream apply against real servers and a nuvem-dev of its own:
// batches queued through /dev/descida are written into the ERP's tables,
// acknowledged and reported, bad items are skipped without touching the
// rest, and what was applied does not travel back up.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "apoio_teste/u_agente_teste.h"
#include "db/u_db.h"
#include "downstream/u_descida.h"
#include "downstream/u_restore.h"
#include "foundation/u_texto.h"
#include "upstream/u_carga.h"
#include "upstream/u_controle.h"
#include "upstream/u_sync.h"
#include "upstream/u_vigia.h"

namespace veltrane {
namespace {

class Descida : public ::testing::TestWithParam<TDriver> {
 protected:
  void SetUp() override {
    auto con = agente_.Conectar();
    if (Pg()) {
      con->Executar("create table produto (codigo integer primary key, nome varchar(20) not null unique, "
                    "preco numeric(12,2), estoque smallint, validade date, criado timestamp, hora time, obs text, "
                    "foto bytea, dobro integer generated always as (codigo * 2) stored)");
      con->Executar("create table caixa (codigo integer primary key, descricao varchar(30))");
    } else {
      con->Executar("create table PRODUTO (CODIGO integer not null primary key, "
                    "NOME varchar(20) character set win1252 not null unique, PRECO numeric(12,2), ESTOQUE smallint, "
                    "VALIDADE date, CRIADO timestamp, HORA time, OBS blob sub_type text, FOTO blob sub_type binary, "
                    "DOBRO computed by (CODIGO * 2))");
      con->Executar("create table CAIXA (CODIGO integer not null primary key, DESCRICAO varchar(30))");
      con->Executar("create generator GEN_PRODUTO_ID");
    }
    // The ERP's rows from before the installation: nothing journals them.
    const char* nomes[] = {"Caneta", "Lapis", "Borracha"};
    for (int i = 1; i <= 3; ++i) {
      con->Executar("insert into " + T("PRODUTO") + " (" + C("CODIGO") + ", " + C("NOME") + ", " + C("OBS") + ", " +
                        C("FOTO") + ") values (:c, :n, :o, :f)",
                    {{"c", i}, {"n", nomes[i - 1]}, {"o", TValor::TextoLongo("obs antiga")},
                     {"f", TValor::Binario(std::string("\x01\x02", 2))}});
    }
    con->Executar("insert into " + T("CAIXA") + " values (1, 'abertura')");
    con->Executar("insert into " + T("CAIXA") + " values (2, 'sangria')");
    agente_.AtivarEInstalar();
  }

  bool Pg() const { return GetParam() == TDriver::Postgres; }
  // A name as the server's catalogue holds it.
  std::string N(const std::string& nome) const { return Pg() ? MinusculasAscii(nome) : nome; }
  std::string T(const std::string& nome) const { return IdentExato(N(nome)); }
  std::string C(const std::string& nome) const { return IdentExato(N(nome)); }

  // A row's identifier as the cloud holds it: as uploaded, in lower case.
  std::string UuidDe(const std::string& tabela, int codigo) {
    return MinusculasAscii(Aparar(agente_.Conectar()
                                  ->ValorUnico("select " + C("UUID") + " from " + T(tabela) + " where " + C("CODIGO") +
                                                   " = :c",
                                               {{"c", codigo}})
                                  .ComoTexto()));
  }
  // The value of one column of the row with that identifier (NULL when there
  // is no row). Firebird rows of the ERP hold it in upper case; the cloud's
  // test identifiers have no letters.
  TValor Valor(const std::string& tabela, const std::string& coluna, const std::string& syncid) {
    return Expressao(tabela, C(coluna), syncid);
  }
  TValor Expressao(const std::string& tabela, const std::string& expressao, const std::string& syncid) {
    return agente_.Conectar()->ValorUnico("select " + expressao + " from " + T(tabela) + " where " + C("UUID") +
                                              " = " + (Pg() ? "cast(:u as uuid)" : "upper(:u)"),
                                          {{"u", syncid}});
  }
  int64_t Linhas(const std::string& tabela) {
    return agente_.Conectar()->ValorUnico("select count(*) from " + T(tabela)).ComoInteiro();
  }

  TJson Item(const std::string& tabela, const std::string& syncid, const std::string& op, TJson dados) {
    TJson item = {{"tabela", N(tabela)}, {"syncid", syncid}, {"op", op}};
    if (!dados.is_null()) item["dados"] = std::move(dados);
    return item;
  }
  // A new row of PRODUTO from the cloud.
  TJson NovoProduto(const std::string& syncid, int codigo, const std::string& nome) {
    return Item("PRODUTO", syncid, "I", {{N("CODIGO"), codigo}, {N("NOME"), nome}});
  }
  int64_t Descer(TJson itens, bool espelhar = false) {
    return agente_.Post("/dev/descida",
                        {{"agente", agente_.Config().AgenteUUID}, {"itens", std::move(itens)}, {"espelhar", espelhar}})["lote"];
  }
  int64_t Aplicar(std::string& erro) { return AplicarDescida(agente_.Config(), erro); }
  TJson Relatos() {
    auto r = ObterJson(agente_.Url() + "/dev/descida?agente=" + agente_.Config().AgenteUUID, "");
    return LerJson(r.Texto).value()["data"];
  }
  bool NoLog(const std::string& trecho) const { return agente_.Log().find(trecho) != std::string::npos; }
  size_t VezesNoLog(const std::string& trecho) const {
    const std::string log = agente_.Log();
    size_t vezes = 0;
    for (size_t i = log.find(trecho); i != std::string::npos; i = log.find(trecho, i + 1)) ++vezes;
    return vezes;
  }
  int64_t Generator(const std::string& nome) {
    return agente_.Conectar()->ValorUnico("select gen_id(" + nome + ", 0) from rdb$database").ComoInteiro();
  }
  void SubirTudo() {
    for (int i = 0; i < 5 && ContarPendentesJournal(agente_.Config()) > 0; ++i) SubirJournal(agente_.Config());
    ASSERT_EQ(ContarPendentesJournal(agente_.Config()), 0);
  }

  // Journal lines waiting for the table.
  int64_t JournalDe(const std::string& tabela) {
    auto con = agente_.Conectar();
    const int64_t id = ConferirTabelaMapeada(*con, MaiusculasAscii(agente_.Config().Prefixo), N(tabela));
    return con->ValorUnico("select count(*) from " + PrefixoConferido(agente_.Config().Prefixo) + "J where TB = " +
                           std::to_string(id))
        .ComoInteiro();
  }
  // Tables created after the installation, provisioned and loaded as the
  // cycle would.
  void ProvisionarECarregar() {
    VigiarEstrutura(agente_.Config());
    for (int i = 0; i < 20 && CargaPendente(agente_.Config()); ++i) CargaInicial(agente_.Config());
    ASSERT_FALSE(CargaPendente(agente_.Config()));
    SubirTudo();
  }
  void EsperarEspelhoIgual(const std::vector<std::string>& tabelas) {
    for (const auto& t : tabelas) EXPECT_EQ(agente_.Espelho(N(t)), agente_.Fonte(N(t))) << t;
  }

  teste::TAgenteTeste agente_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Servidores, Descida, ::testing::Values(TDriver::Firebird, TDriver::Postgres),
                         [](const auto& p) { return teste::NomeDoDriver(p.param); });

TEST_P(Descida, RowsAreWrittenByColumnTypeAndGoBackUpOnlyAsTheDatabaseKeepsThem) {
  const std::string caneta = UuidDe("PRODUTO", 1), borracha = UuidDe("PRODUTO", 3);
  EscreverControle(*agente_.Conectar(), agente_.Config().Prefixo, "retido:PRODUTO",
                   N("OBS") + "|" + caneta + "|30000000\r\n");
  const std::string novo = teste::UuidDeTeste(1);
  const int64_t lote = Descer(TJson::array({
      Item("PRODUTO", novo, "I",
           {{N("CODIGO"), 10}, {N("NOME"), "Jo\xC3\xA3o"}, {N("PRECO"), "12.50"}, {N("ESTOQUE"), 7},
            {N("VALIDADE"), "2025-03-05"}, {N("CRIADO"), "2025-03-05T14:07:09.123"}, {N("HORA"), "08:30:00"},
            {N("OBS"), "linha 1\nlinha 2 \xC3\xA7"}, {N("FOTO"), {{"__b64__", "AAEC"}}}, {N("DOBRO"), 999},
            {"Uuid", teste::UuidDeTeste(99)}, {"SYNCID", teste::UuidDeTeste(98)}, {"COR", "azul"}, {"PESO", 1}}),
      // The text held back from the mirror comes as null and stays; a binary
      // column is never written from the cloud.
      Item("PRODUTO", caneta, "U", {{N("NOME"), "Caneta azul"}, {N("OBS"), nullptr}, {N("FOTO"), "texto"}}),
      Item("PRODUTO", borracha, "D", nullptr),
  }));

  std::string erro;
  EXPECT_EQ(Aplicar(erro), 3);
  EXPECT_EQ(erro, "");

  EXPECT_EQ(Valor("PRODUTO", "NOME", novo).ComoTexto(), "Jo\xC3\xA3o");
  if (!Pg()) {
    EXPECT_EQ(Expressao("PRODUTO", "octet_length(NOME)", novo).ComoInteiro(), 4) << "stored in WIN1252";
    EXPECT_EQ(Expressao("PRODUTO", "octet_length(OBS)", novo).ComoInteiro(), 17) << "NONE column stored in WIN1252";
  }
  EXPECT_EQ(Valor("PRODUTO", "PRECO", novo).ComoTexto(), "12.50");
  EXPECT_EQ(Valor("PRODUTO", "ESTOQUE", novo).ComoInteiro(), 7);
  EXPECT_EQ(Valor("PRODUTO", "VALIDADE", novo), TValor::Data(2025, 3, 5));
  EXPECT_EQ(Valor("PRODUTO", "CRIADO", novo).ComoTexto(), "2025-03-05 14:07:09.123000") << "milliseconds kept";
  EXPECT_EQ(Valor("PRODUTO", "HORA", novo), TValor::Hora(8, 30, 0));
  EXPECT_EQ(Valor("PRODUTO", "OBS", novo).ComoTexto(), "linha 1\nlinha 2 \xC3\xA7");
  EXPECT_TRUE(Valor("PRODUTO", "FOTO", novo).EhNulo());
  EXPECT_EQ(Valor("PRODUTO", "DOBRO", novo).ComoInteiro(), 20);
  EXPECT_EQ(Linhas("PRODUTO"), 3) << "one inserted, one deleted";

  EXPECT_EQ(Valor("PRODUTO", "NOME", caneta).ComoTexto(), "Caneta azul");
  EXPECT_EQ(Valor("PRODUTO", "OBS", caneta).ComoTexto(), "obs antiga");
  EXPECT_EQ(Valor("PRODUTO", "FOTO", caneta).Conteudo(), std::string("\x01\x02", 2));

  // The database keeps both written rows otherwise than the cloud sent them
  // (a computed column, a binary value it does not take, a value held back),
  // so both go back up as stored; the delete does not.
  EXPECT_EQ(ContarPendentesJournal(agente_.Config()), 2);
  EXPECT_EQ(SubirJournal(agente_.Config()).Itens, 2);
  const auto fonte = agente_.Fonte(N("PRODUTO")), espelho = agente_.Espelho(N("PRODUTO"));
  EXPECT_EQ(espelho.at(novo), fonte.at(novo));
  EXPECT_EQ(espelho.at(caneta), fonte.at(caneta));
  EXPECT_EQ(espelho.size(), 2u);

  const TJson relatos = Relatos();
  EXPECT_EQ(relatos["acks"], TJson::array({{{"lote", lote}, {"renumerados", TJson::array()}}}));
  EXPECT_EQ(relatos["falhas"], TJson::array({{{"falhas", TJson::array()},
                                              {"aplicados", TJson::array({novo, caneta, borracha})}}}));
  EXPECT_TRUE(NoLog("[ERRO] descida em \"" + N("PRODUTO") +
                    "\": 2 coluna(s) da nuvem nao existem nesta base e foram ignoradas (COR,PESO). O ERP local esta "
                    "numa versao mais antiga; o resto da linha foi aplicado."));
  EXPECT_TRUE(NoLog("  descida lote " + std::to_string(lote) + ": 3 itens aplicados\r\n"));
  if (Pg()) {
    EXPECT_FALSE(NoLog("generator"));
  } else {
    EXPECT_EQ(Generator("GEN_PRODUTO_ID"), 10);
    EXPECT_TRUE(NoLog("descida: generator GEN_PRODUTO_ID avancado de 0 para 10 (estava atras do CODIGO gravado em "
                      "PRODUTO)"));
  }
  // Nothing more queued: a second call applies nothing.
  EXPECT_EQ(Aplicar(erro), 0);
  EXPECT_EQ(erro, "");
}

TEST_P(Descida, BadItemIsSkippedAndReportedWhileTheRestOfItsBatchIsApplied) {
  agente_.Conectar()->Executar(Pg() ? "create table avulsa (codigo integer, uuid uuid)"
                                    : "create table AVULSA (CODIGO integer, UUID char(36))");
  struct Caso {
    const char* nome;
    TJson item;
    std::string erro;  // a piece of the reason reported
  } casos[] = {
      {"NOT NULL", Item("PRODUTO", teste::UuidDeTeste(900), "I", {{N("CODIGO"), 900}, {N("NOME"), nullptr}}),
       Pg() ? "null value" : "validation error"},
      {"text too long", NovoProduto(teste::UuidDeTeste(901), 901, std::string(21, 'x')),
       Pg() ? "value too long" : "string right truncation"},
      {"number out of range", Item("PRODUTO", teste::UuidDeTeste(902), "I", {{N("CODIGO"), 902}, {N("NOME"), "n"}, {N("ESTOQUE"), 100000}}),
       Pg() ? "out of range" : "numeric overflow"},
      {"impossible date", Item("PRODUTO", teste::UuidDeTeste(903), "I", {{N("CODIGO"), 903}, {N("NOME"), "n"}, {N("VALIDADE"), "2024-02-30"}}),
       "nao e uma data valida"},
      {"text that is no date", Item("PRODUTO", teste::UuidDeTeste(904), "I", {{N("CODIGO"), 904}, {N("NOME"), "n"}, {N("VALIDADE"), "amanha"}}),
       "nao e uma data/hora valida"},
      {"table name holding a double quote", Item("PRODUTO\" (x", teste::UuidDeTeste(905), "D", nullptr), "nao esta no mapa"},
      {"table outside the map", Item("AVULSA", teste::UuidDeTeste(906), "I", {{N("CODIGO"), 906}}), "nao esta no mapa"},
      {"table that does not exist", Item("NAO_EXISTE", teste::UuidDeTeste(907), "D", nullptr), "nao esta no mapa"},
      {"no syncid", TJson{{"tabela", N("PRODUTO")}, {"op", "D"}}, "syncid"},
      {"write without dados", Item("PRODUTO", teste::UuidDeTeste(909), "U", nullptr), "dados"},
  };
  std::vector<int64_t> lotes;
  int codigo = 100;
  for (const auto& c : casos) {
    lotes.push_back(Descer(TJson::array({NovoProduto(teste::UuidDeTeste(codigo), codigo, "a" + std::to_string(codigo)), c.item,
                                         NovoProduto(teste::UuidDeTeste(codigo + 1), codigo + 1, "b" + std::to_string(codigo))})));
    codigo += 2;
  }

  std::string erro;
  EXPECT_EQ(Aplicar(erro), static_cast<int64_t>(2 * std::size(casos))) << "batches in a row are summed";
  EXPECT_EQ(erro, "");
  EXPECT_EQ(Linhas("PRODUTO"), static_cast<int64_t>(3 + 2 * std::size(casos)));
  EXPECT_EQ(Linhas("AVULSA"), 0);
  // Each new row goes back up whole (the cloud sent two of its columns);
  // nothing of a skipped item does.
  EXPECT_EQ(ContarPendentesJournal(agente_.Config()), static_cast<int64_t>(2 * std::size(casos)));

  const TJson relatos = Relatos();
  ASSERT_EQ(relatos["acks"].size(), std::size(casos));
  ASSERT_EQ(relatos["falhas"].size(), std::size(casos));
  for (size_t i = 0; i < std::size(casos); ++i) {
    SCOPED_TRACE(casos[i].nome);
    const TJson& relato = relatos["falhas"][i];
    EXPECT_EQ(relatos["acks"][i]["lote"], lotes[i]);
    EXPECT_EQ(relato["aplicados"].size(), 2u);
    ASSERT_EQ(relato["falhas"].size(), 1u);
    const TJson& falha = relato["falhas"][0];
    EXPECT_EQ(falha["tabela"], casos[i].item.value("tabela", "?"));
    EXPECT_EQ(falha["syncid"], casos[i].item.value("syncid", "?"));
    EXPECT_NE(falha["erro"].get<std::string>().find(casos[i].erro), std::string::npos) << falha["erro"];
    EXPECT_TRUE(NoLog("descida lote " + std::to_string(lotes[i]) + ": 2 aplicados, 1 PULADOS (ver erros acima)"));
  }
  EXPECT_TRUE(NoLog("[ERRO] descida: item PULADO (" + N("PRODUTO") + "/?/D): "));
}

TEST_P(Descida, CodigoCollisionIsRenumberedAcknowledgedAndJournalledOnce) {
  const std::string caixa = UuidDe("CAIXA", 1), borracha = UuidDe("PRODUTO", 3);
  const int64_t lote = Descer(TJson::array({
      NovoProduto(teste::UuidDeTeste(1), 2, "Novo"),  // collides with Lapis: becomes 4
      NovoProduto(teste::UuidDeTeste(2), 1, "Lapis"),  // collides on NOME too, whatever its code: skipped after five attempts
      Item("CAIXA", caixa, "U", {{N("CODIGO"), 2}}),  // CAIXA renumbers an existing row
      Item("PRODUTO", borracha, "U", {{N("CODIGO"), 1}}),  // any other table keeps it: skipped
  }));

  std::string erro;
  EXPECT_EQ(Aplicar(erro), 2);
  EXPECT_EQ(erro, "");
  EXPECT_EQ(Valor("PRODUTO", "CODIGO", teste::UuidDeTeste(1)).ComoInteiro(), 4);
  EXPECT_TRUE(Valor("PRODUTO", "CODIGO", teste::UuidDeTeste(2)).EhNulo());
  EXPECT_EQ(Valor("CAIXA", "CODIGO", caixa).ComoInteiro(), 3);
  EXPECT_EQ(Valor("PRODUTO", "CODIGO", borracha).ComoInteiro(), 3);

  const TJson relatos = Relatos();
  EXPECT_EQ(relatos["acks"], TJson::array({{{"lote", lote},
                                            {"renumerados", TJson::array({
                                                                {{"tabela", N("PRODUTO")}, {"syncid", teste::UuidDeTeste(1)}, {"codigo", 4}},
                                                                {{"tabela", N("CAIXA")}, {"syncid", caixa}, {"codigo", 3}},
                                                            })}}}));
  EXPECT_EQ(relatos["falhas"][0]["falhas"].size(), 2u);
  EXPECT_EQ(relatos["falhas"][0]["aplicados"], TJson::array({teste::UuidDeTeste(1), caixa}));
  for (int tentativa = 1; tentativa <= 5; ++tentativa) {
    EXPECT_TRUE(NoLog(".CODIGO reatribuido -> 5 (colisao de PK; tentativa " + std::to_string(tentativa) + ")"));
  }
  EXPECT_FALSE(NoLog("tentativa 6"));
  EXPECT_TRUE(NoLog("descida: " + N("PRODUTO") + "/" + teste::UuidDeTeste(1) + " marcado p/ subir - o CODIGO novo vai corrigir o espelho"));
  if (Pg()) {
    EXPECT_FALSE(NoLog("generator"));
  } else {
    EXPECT_EQ(Generator("GEN_PRODUTO_ID"), 4);
  }

  // Each renumbered row, and nothing else, goes up once, with its new code.
  EXPECT_EQ(ContarPendentesJournal(agente_.Config()), 2);
  SubirTudo();
  EXPECT_EQ(agente_.Espelho(N("PRODUTO"))[teste::UuidDeTeste(1)][N("CODIGO")], 4);
  EXPECT_EQ(agente_.Espelho(N("CAIXA"))[caixa][N("CODIGO")], 3);
}

TEST_P(Descida, ItemThatIsNotAnObjectFailsTheBatchWithNothingApplied) {
  Descer(TJson::array({NovoProduto(teste::UuidDeTeste(1), 50, "um"), 42, NovoProduto(teste::UuidDeTeste(2), 51, "dois")}));
  std::string erro;
  EXPECT_EQ(Aplicar(erro), 0);
  EXPECT_EQ(erro.rfind("descida (transacao): ", 0), 0u) << erro;
  EXPECT_EQ(Linhas("PRODUTO"), 3);
  EXPECT_TRUE(Relatos()["acks"].empty());
  EXPECT_EQ(ContarPendentesJournal(agente_.Config()), 0);
  // The ERP's own writes on a fresh connection are journalled as before.
  agente_.Conectar()->Executar("update " + T("PRODUTO") + " set " + C("NOME") + " = 'x' where " + C("CODIGO") + " = 1");
  EXPECT_EQ(ContarPendentesJournal(agente_.Config()), 1);
}

TEST_P(Descida, RefusedAcknowledgementLeavesTheBatchAppliedUncountedAndItIsWrittenAgain) {
  const int64_t lote = Descer(TJson::array({NovoProduto(teste::UuidDeTeste(1), 50, "um")}));
  agente_.Post("/dev/falhas", {{"rota", "/api/v1/sync/descida/ack"}, {"status", 500}});
  std::string erro;
  EXPECT_EQ(Aplicar(erro), 0);
  EXPECT_EQ(erro.rfind("ACK do lote " + std::to_string(lote) + " falhou: ", 0), 0u) << erro;
  EXPECT_EQ(Valor("PRODUTO", "NOME", teste::UuidDeTeste(1)).ComoTexto(), "um");
  // The cloud sends the batch again: the row is written again, not doubled.
  EXPECT_EQ(Aplicar(erro), 1);
  EXPECT_EQ(erro, "");
  EXPECT_EQ(Linhas("PRODUTO"), 4);
  EXPECT_EQ(Relatos()["acks"].size(), 1u);
}

// A row an ERP user holds in an open transaction is no refusal of the cloud's
// change: the batch is undone whole, neither acknowledged nor reported, and
// written once the ERP lets the row go.
TEST_P(Descida, ARowTheErpHoldsDefersTheBatchInsteadOfSkippingTheCloudsChange) {
  const std::string dois = UuidDe("PRODUTO", 2);
  Descer(TJson::array({NovoProduto(teste::UuidDeTeste(1), 50, "um"),
                       Item("PRODUTO", dois, "U", {{N("CODIGO"), 2}, {N("NOME"), "Lapis da nuvem"}})}));
  auto erp = agente_.Conectar();
  auto transacao = std::make_unique<TTransacao>(*erp);
  erp->Executar("update " + T("PRODUTO") + " set " + C("ESTOQUE") + " = 7 where " + C("CODIGO") + " = 2");

  std::string erro;
  EXPECT_EQ(Aplicar(erro), 0);
  EXPECT_EQ(erro, "");
  EXPECT_TRUE(NoLog("adiado: a linha " + N("PRODUTO") + "/" + dois + " esta presa por outra transacao")) << agente_.Log();
  EXPECT_FALSE(NoLog("PULADO")) << agente_.Log();
  EXPECT_TRUE(Valor("PRODUTO", "NOME", teste::UuidDeTeste(1)).EhNulo()) << "nothing of the batch stays";
  const TJson relatos = Relatos();
  EXPECT_TRUE(relatos["acks"].empty()) << relatos.dump();
  EXPECT_TRUE(relatos["falhas"].empty()) << relatos.dump();
  EXPECT_EQ(Aplicar(erro), 0);
  EXPECT_EQ(VezesNoLog("adiado: a linha"), 1u) << "said again only after some minutes";

  transacao->Confirmar();
  transacao.reset();
  EXPECT_EQ(Aplicar(erro), 2);
  EXPECT_EQ(erro, "");
  EXPECT_EQ(Valor("PRODUTO", "NOME", dois).ComoTexto(), "Lapis da nuvem");
  EXPECT_EQ(Valor("PRODUTO", "ESTOQUE", dois).ComoInteiro(), 7) << "the ERP's own change stays";
  EXPECT_EQ(Valor("PRODUTO", "NOME", teste::UuidDeTeste(1)).ComoTexto(), "um");
}

// The proof of both directions: the ERP and the cloud change different rows
// while the agent uploads and applies in turn, and in the end every row of
// the ERP equals its mirror.
TEST_P(Descida, ErpAndMirrorEndEqualWhenBothSidesChangeDifferentRows) {
  {
    auto con = agente_.Conectar();
    for (int c = 4; c <= 40; ++c) {
      con->Executar("insert into " + T("PRODUTO") + " (" + C("CODIGO") + ", " + C("NOME") + ", " + C("PRECO") +
                        ") values (:c, :n, 1.50)",
                    {{"c", c}, {"n", "item " + std::to_string(c)}});
    }
  }
  VigiarEstrutura(agente_.Config());
  for (int i = 0; i < 20 && CargaPendente(agente_.Config()); ++i) CargaInicial(agente_.Config());
  ASSERT_FALSE(CargaPendente(agente_.Config()));
  SubirTudo();

  std::mt19937 rng(7);
  int novo_erp = 1001, novo_nuvem = 2000;
  for (int rodada = 0; rodada < 8; ++rodada) {
    // The ERP: rows with odd codes.
    auto con = agente_.Conectar();
    const std::string preco = std::to_string(rng() % 900) + ".25";
    con->Executar("update " + T("PRODUTO") + " set " + C("PRECO") + " = " + preco + ", " + C("NOME") +
                      " = 'erp " + std::to_string(rodada) + "-' || " + C("CODIGO") + " where " + C("CODIGO") +
                      " = :c",
                  {{"c", static_cast<int>(rng() % 20) * 2 + 1}});
    con->Executar("insert into " + T("PRODUTO") + " (" + C("CODIGO") + ", " + C("NOME") + ", " + C("OBS") +
                      ") values (:c, :n, :o)",
                  {{"c", novo_erp}, {"n", "erp novo " + std::to_string(novo_erp)}, {"o", TValor::TextoLongo("S\xC3\xA3o Paulo")}});
    novo_erp += 2;
    con->Executar("delete from " + T("PRODUTO") + " where " + C("CODIGO") + " = :c",
                  {{"c", static_cast<int>(rng() % 20) * 2 + 1}});

    // The cloud: rows with even codes, through its mirror.
    auto espelho = agente_.Espelho(N("PRODUTO"));
    std::vector<std::string> pares;
    for (const auto& [syncid, linha] : espelho) {
      if (linha[N("CODIGO")].get<int64_t>() % 2 == 0) pares.push_back(syncid);
    }
    TJson itens = TJson::array();
    if (!pares.empty()) {
      itens.push_back(Item("PRODUTO", pares[rng() % pares.size()], "U",
                           {{N("NOME"), "nuvem " + std::to_string(rodada) + " \xC3\xA7"},
                            {N("PRECO"), std::to_string(rng() % 900) + ".75"}}));
      const std::string apagado = pares[rng() % pares.size()];
      if (apagado != itens[0]["syncid"]) itens.push_back(Item("PRODUTO", apagado, "D", nullptr));
    }
    itens.push_back(Item("PRODUTO", teste::UuidDeTeste(novo_nuvem), "I",
                         {{N("CODIGO"), novo_nuvem}, {N("NOME"), "nuvem novo " + std::to_string(novo_nuvem)},
                          {N("PRECO"), "3.00"}, {N("ESTOQUE"), 5}, {N("VALIDADE"), "2026-01-31"},
                          {N("CRIADO"), "2026-01-31T10:20:30.000"}, {N("HORA"), "23:59:58"}, {N("OBS"), "Jo\xC3\xA3o"},
                          {N("FOTO"), nullptr}, {N("DOBRO"), novo_nuvem * 2}}));
    novo_nuvem += 2;
    Descer(itens, true);

    // The agent, in turn.
    SubirJournal(agente_.Config());
    std::string erro;
    EXPECT_EQ(Aplicar(erro), static_cast<int64_t>(itens.size()));
    EXPECT_EQ(erro, "");
  }
  SubirTudo();

  auto con = agente_.Conectar();
  for (const char* tabela : {"PRODUTO", "CAIXA"}) {
    std::map<std::string, TJson> erp;
    auto cursor = con->Consultar("select * from " + T(tabela));
    const int u = cursor->IndiceDe("UUID");
    while (cursor->Proxima()) {
      erp[MinusculasAscii(Aparar(cursor->Valor(static_cast<size_t>(u)).ComoTexto()))] = LinhaParaJson(*cursor);
    }
    auto espelho = agente_.Espelho(N(tabela));
    EXPECT_EQ(espelho.size(), erp.size()) << tabela;
    for (const auto& [syncid, linha] : erp) {
      EXPECT_EQ(EscreverJson(espelho[syncid]), EscreverJson(linha)) << tabela << " " << syncid;
    }
  }
  EXPECT_GT(Linhas("PRODUTO"), 40);
}

// The ERP's own triggers: a sale that moves stock and writes a movement, and
// a quote whose total the database computes. A cloud change of the sale
// must not come back up, but what its trigger wrote must reach the mirror;
// the quote the database kept otherwise than the cloud sent it must reach
// the mirror as stored. The same holds while the whole mirror is restored.
TEST_P(Descida, WhatTheErpsTriggersWriteReachesTheMirrorAndOnlyTheAppliedRowStaysDown) {
  {
    auto con = agente_.Conectar();
    if (Pg()) {
      con->Executar("create table venda (codigo integer primary key, produto integer, qtd integer)");
      con->Executar("create table movimento (codigo serial primary key, venda integer, qtd integer)");
      con->Executar("create table estoque (produto integer primary key, saldo integer)");
      con->Executar("create table orcamento (codigo integer primary key, qtd integer, total numeric(12,2))");
      con->Executar("create function venda_au() returns trigger as $$ begin insert into movimento (venda, qtd) "
                    "values (new.codigo, new.qtd - old.qtd); update estoque set saldo = saldo - (new.qtd - old.qtd) "
                    "where produto = new.produto; return null; end $$ language plpgsql");
      con->Executar("create trigger venda_au after update on venda for each row execute function venda_au()");
      con->Executar("create function orcamento_bi() returns trigger as $$ begin new.total := new.qtd * 2.50; "
                    "return new; end $$ language plpgsql");
      con->Executar("create trigger orcamento_bi before insert or update on orcamento for each row execute "
                    "function orcamento_bi()");
    } else {
      con->Executar("create table VENDA (CODIGO integer not null primary key, PRODUTO integer, QTD integer)");
      con->Executar("create table MOVIMENTO (CODIGO integer not null primary key, VENDA integer, QTD integer)");
      con->Executar("create table ESTOQUE (PRODUTO integer not null primary key, SALDO integer)");
      con->Executar("create table ORCAMENTO (CODIGO integer not null primary key, QTD integer, TOTAL numeric(12,2))");
      con->Executar("create generator GEN_MOVIMENTO");
      con->Executar("create trigger VENDA_AU for VENDA after update as begin insert into MOVIMENTO (CODIGO, VENDA, "
                    "QTD) values (gen_id(GEN_MOVIMENTO, 1), new.CODIGO, new.QTD - old.QTD); update ESTOQUE set SALDO "
                    "= SALDO - (new.QTD - old.QTD) where PRODUTO = new.PRODUTO; end");
      con->Executar("create trigger ORCAMENTO_BI for ORCAMENTO before insert or update as begin new.TOTAL = new.QTD "
                    "* 2.50; end");
    }
    con->Executar("insert into " + T("VENDA") + " values (1, 10, 5)");
    con->Executar("insert into " + T("ESTOQUE") + " values (10, 100)");
    con->Executar("insert into " + T("ORCAMENTO") + " (" + C("CODIGO") + ", " + C("QTD") + ") values (1, 2)");
  }
  ProvisionarECarregar();
  const std::vector<std::string> tabelas = {"VENDA", "MOVIMENTO", "ESTOQUE", "ORCAMENTO"};
  EsperarEspelhoIgual(tabelas);

  // The cloud sells 3 more and quotes 4 instead of 2, each as its mirror
  // shows it: the mirror's total is the old one.
  const std::string venda = UuidDe("VENDA", 1), orcamento = UuidDe("ORCAMENTO", 1);
  Descer(TJson::array({Item("VENDA", venda, "U", {{N("CODIGO"), 1}, {N("PRODUTO"), 10}, {N("QTD"), 8}}),
                       Item("ORCAMENTO", orcamento, "U", {{N("CODIGO"), 1}, {N("QTD"), 4}, {N("TOTAL"), "5.00"}})}),
         true);
  std::string erro;
  EXPECT_EQ(Aplicar(erro), 2);
  EXPECT_EQ(erro, "");

  EXPECT_EQ(JournalDe("VENDA"), 0) << "the applied sale does not travel back up";
  EXPECT_EQ(JournalDe("MOVIMENTO"), 1) << "the movement its trigger wrote does";
  EXPECT_EQ(JournalDe("ESTOQUE"), 1) << "and so does the stock it moved";
  EXPECT_EQ(JournalDe("ORCAMENTO"), 1) << "the quote as the database computed it";
  EXPECT_EQ(agente_.Conectar()->ValorUnico("select " + C("SALDO") + " from " + T("ESTOQUE")).ComoInteiro(), 97);
  SubirTudo();
  EsperarEspelhoIgual(tabelas);
  EXPECT_EQ(agente_.Espelho(N("ORCAMENTO"))[orcamento][N("TOTAL")], "10.00");

  // The whole mirror written back: each sale is written again and its
  // trigger fires again; only what the triggers wrote goes up.
  const int64_t movimentos = Linhas("MOVIMENTO");
  EXPECT_GT(RestoreReverso(agente_.Config(), erro, 0), 0);
  EXPECT_EQ(erro, "");
  EXPECT_EQ(JournalDe("VENDA"), 0);
  EXPECT_EQ(JournalDe("ORCAMENTO"), 0) << "the restored quote equals what the database keeps";
  EXPECT_EQ(JournalDe("MOVIMENTO"), 1);
  EXPECT_EQ(JournalDe("ESTOQUE"), 1);
  SubirTudo();
  EsperarEspelhoIgual(tabelas);
  EXPECT_EQ(Linhas("MOVIMENTO"), movimentos + 1);
}

// An installation made by an earlier version keeps out of the journal every
// write of a flagged connection. The structure watch rewrites it once; then
// only the flagged row stays out.
TEST_P(Descida, CaptureOfAnEarlierVersionIsRewrittenToKeepOutOnlyTheFlaggedRow) {
  auto con = agente_.Conectar();
  const std::string p = agente_.Config().Prefixo;
  const int64_t id = ConferirTabelaMapeada(*con, MaiusculasAscii(p), N("PRODUTO"));
  if (Pg()) {
    con->Executar("create or replace function abcf_journal() returns trigger as $$ declare v_sid uuid; begin if "
                  "coalesce(current_setting('abc.aplicando', true), '') <> '' then return null; end if; if (tg_op = "
                  "'DELETE') then v_sid := old.uuid; else v_sid := new.uuid; end if; insert into abcj (tb, sid, op) "
                  "values (tg_argv[0]::int, v_sid, 'U'); return null; end; $$ language plpgsql");
  } else {
    con->Executar("CREATE OR ALTER TRIGGER ABCT_" + IdDoObjeto(id) + " FOR PRODUTO ACTIVE AFTER INSERT OR UPDATE OR "
                  "DELETE POSITION 0 AS BEGIN IF (RDB$GET_CONTEXT('USER_SESSION', 'ABCX') IS NOT NULL) THEN EXIT; "
                  "INSERT INTO ABCJ (ID,TB,SID,OP,TX) VALUES (GEN_ID(ABCG,1)," + std::to_string(id) +
                  ",IIF(DELETING, OLD.UUID, NEW.UUID),'U',CURRENT_TRANSACTION); END");
  }
  auto escrever = [&] {
    auto c = agente_.Conectar();
    bool existe = false;
    MarcarAplicandoLinha(*c, p, id, UuidLocal(*c, N("PRODUTO"), UuidDe("PRODUTO", 1), existe));
    for (int codigo : {1, 2}) {
      c->Executar("update " + T("PRODUTO") + " set " + C("ESTOQUE") + " = 9 where " + C("CODIGO") + " = :c",
                  {{"c", codigo}});
    }
  };
  escrever();
  EXPECT_EQ(JournalDe("PRODUTO"), 0) << "the earlier body keeps out both rows";

  VigiarEstrutura(agente_.Config());
  EXPECT_TRUE(NoLog("captura atualizada (1 ")) << agente_.Log();
  escrever();
  EXPECT_EQ(JournalDe("PRODUTO"), 1) << "only the flagged row stays out";
  VigiarEstrutura(agente_.Config());
  EXPECT_EQ(VezesNoLog("captura atualizada"), 1u) << "rewritten once";
}

// An installation made by an earlier version carries an index on the
// journal's (table id, UUID) that nothing reads and every change of the ERP
// paid for. The structure watch drops it once, while the ERP keeps its
// connection; every change still reaches the journal, in the order made.
TEST_P(Descida, JournalIndexOfAnEarlierVersionIsDroppedOnceAndEveryChangeIsStillJournalledInOrder) {
  auto erp = agente_.Conectar();
  const std::string p = PrefixoConferido(agente_.Config().Prefixo);
  const std::string indice = N(p + "J_TBSID");
  const std::string ha_indice = Pg() ? "select count(*) from pg_class where relname = '" + indice + "'"
                                     : "select count(*) from rdb$indices where trim(rdb$index_name) = '" + indice + "'";
  erp->Executar("create index " + indice + " on " + N(p + "J") + " (tb, sid)");
  erp->Executar("update " + T("PRODUTO") + " set " + C("ESTOQUE") + " = 1 where " + C("CODIGO") + " = 1");
  ASSERT_EQ(erp->ValorUnico(ha_indice).ComoInteiro(), 1);

  VigiarEstrutura(agente_.Config());
  EXPECT_TRUE(NoLog("indice " + indice + " removido do journal")) << agente_.Log();
  EXPECT_EQ(erp->ValorUnico(ha_indice).ComoInteiro(), 0);

  erp->Executar("insert into " + T("PRODUTO") + " (" + C("CODIGO") + ", " + C("NOME") + ") values (7, 'Cola')");
  erp->Executar("update " + T("PRODUTO") + " set " + C("ESTOQUE") + " = 2 where " + C("CODIGO") + " = 7");
  const std::string novo = UuidDe("PRODUTO", 7);
  erp->Executar("delete from " + T("PRODUTO") + " where " + C("CODIGO") + " = 7");
  std::vector<std::string> linhas;
  auto cursor = erp->Consultar("select SID, OP from " + p + "J order by ID");
  while (cursor->Proxima()) {
    linhas.push_back(MinusculasAscii(Aparar(cursor->Valor(size_t{0}).ComoTexto())) + " " + cursor->Valor(1).ComoTexto());
  }
  EXPECT_EQ(linhas, (std::vector<std::string>{UuidDe("PRODUTO", 1) + " U", novo + " I", novo + " U", novo + " D"}));
  SubirTudo();

  VigiarEstrutura(agente_.Config());
  EXPECT_EQ(VezesNoLog("removido do journal"), 1u) << "dropped once";
}

// A cloud key above 2^31 - 1 that collides is renumbered in 64 bits, and
// the acknowledgement and the generator carry the same number.
TEST_P(Descida, CodigoRenumberedPastTwoToTheThirtyOneStaysSixtyFourBits) {
  {
    auto con = agente_.Conectar();
    con->Executar(Pg() ? "create table caixa_grande (codigo bigint primary key, descricao varchar(30))"
                       : "create table CAIXA_GRANDE (CODIGO bigint not null primary key, DESCRICAO varchar(30))");
    if (!Pg()) con->Executar("create generator GEN_CAIXA_GRANDE_ID");
    con->Executar("insert into " + T("CAIXA_GRANDE") + " values (3000000000, 'local')");
  }
  ProvisionarECarregar();
  Descer(TJson::array({Item("CAIXA_GRANDE", teste::UuidDeTeste(5), "I",
                            {{N("CODIGO"), 3000000000LL}, {N("DESCRICAO"), "nuvem"}})}));
  std::string erro;
  EXPECT_EQ(Aplicar(erro), 1);
  EXPECT_EQ(erro, "");
  EXPECT_EQ(Valor("CAIXA_GRANDE", "CODIGO", teste::UuidDeTeste(5)).ComoInteiro(), 3000000001LL);
  EXPECT_EQ(Relatos()["acks"][0]["renumerados"][0]["codigo"], 3000000001LL);
  if (!Pg()) {
    EXPECT_EQ(Generator("GEN_CAIXA_GRANDE_ID"), 3000000001LL);
  }
  SubirTudo();
  EsperarEspelhoIgual({"CAIXA_GRANDE"});
}

// An identity key the cloud chose is passed by the ERP's next insert, after
// the download and after the reverse restore alike: the identity's own
// generator follows the rows written, or the ERP's next insert would fail on
// the cloud's key.
TEST_P(Descida, IdentityKeysWrittenFromTheCloudArePassedByTheErpsNextInsert) {
  auto con = agente_.Conectar();
  con->Executar(Pg() ? "create table pedido (id integer generated by default as identity primary key, obs varchar(20))"
                     : "create table PEDIDO (ID integer generated by default as identity primary key, OBS varchar(20))");
  con->Executar("insert into " + T("PEDIDO") + " (" + C("OBS") + ") values ('local')");
  ProvisionarECarregar();
  Descer(TJson::array({Item("PEDIDO", teste::UuidDeTeste(6), "I", {{N("ID"), 50}, {N("OBS"), "nuvem"}})}), true);
  std::string erro;
  EXPECT_EQ(Aplicar(erro), 1);
  EXPECT_EQ(erro, "");
  const auto proximo = [&](const char* obs) {
    return con->ValorUnico("insert into " + T("PEDIDO") + " (" + C("OBS") + ") values (:o) returning " + C("ID"),
                           {{"o", obs}})
        .ComoInteiro();
  };
  EXPECT_EQ(proximo("depois da descida"), 51);
  SubirTudo();
  EsperarEspelhoIgual({"PEDIDO"});

  // The table emptied, its identity started over, and the mirror written back.
  con->Executar("delete from " + T("PEDIDO"));
  con->Executar("delete from " + PrefixoConferido(agente_.Config().Prefixo) + "J");
  con->Executar("alter table " + T("PEDIDO") + " alter column " + C("ID") + " restart with 1");
  size_t linhas = 0;
  for (const char* t : {"PRODUTO", "CAIXA", "PEDIDO"}) linhas += agente_.Espelho(N(t)).size();
  EXPECT_EQ(RestoreReverso(agente_.Config(), erro, 0), static_cast<int64_t>(linhas));
  EXPECT_EQ(erro, "");
  EXPECT_EQ(proximo("depois do restore"), 52);
  EXPECT_FALSE(NoLog("nao consegui conferir")) << agente_.Log();
}

// A date or time the column cannot hold as sent fails its item, naming the
// text; it never becomes another date.
TEST_P(Descida, DateOrTimeThatDoesNotFitItsColumnFailsTheItem) {
  struct Caso {
    const char* coluna;
    const char* texto;
    const char* erro;  // a piece of the reason; empty when the value is written
  } casos[] = {
      {"VALIDADE", "", "nao e uma data/hora valida"},
      {"VALIDADE", "10:30:00", "nao cabe numa coluna de data"},
      {"VALIDADE", "2025-03-05T10:30:00", "tem hora do dia"},
      // PostgreSQL's own text for a date before Christ, as the upload sends
      // it, goes back to that server as it came; Firebird holds no such date.
      {"VALIDADE", "0044-03-15 BC", Pg() ? "" : "nao e uma data/hora valida"},
      {"VALIDADE", "2025-03-05x", "nao e uma data/hora valida"},
      {"HORA", "", "nao e uma data/hora valida"},
      {"HORA", "2025-03-05", "nao cabe numa coluna de hora"},
      {"HORA", "2025-03-05T10:30:00", "nao cabe numa coluna de hora"},
      {"CRIADO", "", "nao e uma data/hora valida"},
      {"CRIADO", "10:30:00", "nao cabe numa coluna de data e hora"},
      {"CRIADO", "2025-03-05T10:30:00 BC", "nao e uma data/hora valida"},
      {"VALIDADE", "2025-03-05T00:00:00.000", ""},
      {"CRIADO", "2025-03-05", ""},
      {"HORA", "10:30:00.250", ""},
  };
  int codigo = 300;
  TJson itens = TJson::array();
  for (const auto& c : casos) {
    itens.push_back(Item("PRODUTO", teste::UuidDeTeste(codigo), "I",
                         {{N("CODIGO"), codigo}, {N("NOME"), "p" + std::to_string(codigo)}, {N(c.coluna), c.texto}}));
    ++codigo;
  }
  Descer(itens);
  std::string erro;
  Aplicar(erro);
  EXPECT_EQ(erro, "");
  const TJson falhas = Relatos()["falhas"][0]["falhas"];
  codigo = 300;
  size_t f = 0;
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.coluna) + " <- '" + c.texto + "'");
    const std::string syncid = teste::UuidDeTeste(codigo++);
    if (*c.erro == 0) {
      EXPECT_FALSE(Valor("PRODUTO", "CODIGO", syncid).EhNulo());
      continue;
    }
    EXPECT_TRUE(Valor("PRODUTO", "CODIGO", syncid).EhNulo()) << "no row was written";
    ASSERT_LT(f, falhas.size());
    EXPECT_EQ(falhas[f]["syncid"], syncid);
    EXPECT_NE(falhas[f]["erro"].get<std::string>().find(c.erro), std::string::npos) << falhas[f]["erro"];
    ++f;
  }
  EXPECT_EQ(f, falhas.size());
  EXPECT_EQ(Valor("PRODUTO", "VALIDADE", teste::UuidDeTeste(311)), TValor::Data(2025, 3, 5));
  EXPECT_EQ(Valor("PRODUTO", "HORA", teste::UuidDeTeste(313)), TValor::Hora(10, 30, 0, 250000));
}

// A failure report the cloud did not take is at least in the log.
TEST_P(Descida, FailureReportThatWasRefusedIsLogged) {
  agente_.Post("/dev/falhas", {{"rota", "/api/v1/sync/descida/falhas"}, {"status", 503}});
  Descer(TJson::array({NovoProduto(teste::UuidDeTeste(1), 50, "um")}));
  std::string erro;
  EXPECT_EQ(Aplicar(erro), 1);
  EXPECT_EQ(erro, "");
  EXPECT_TRUE(NoLog("[ERRO] report de falhas da descida falhou: HTTP 503")) << agente_.Log();
}

// PostgreSQL schemas as customers have them: a key generated always as
// identity, a serial key, a partitioned table whose unique indexes carry the
// partition key, a stored generated column. Cloud inserts, updates (one
// moving a row to another partition) and deletes are applied, the ERP's next
// inserts do not collide with the keys the cloud wrote, and the whole mirror
// restored into emptied tables comes back the same.
class DescidaPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    auto con = agente_.Conectar();
    con->Executar("create table cliente (id integer generated always as identity primary key, nome varchar(30) "
                  "not null)");
    con->Executar("create table nota (id serial primary key, valor integer)");
    con->Executar("create table lanc (id integer not null, mes date not null, valor integer, primary key (id, mes)) "
                  "partition by range (mes)");
    con->Executar("create table lanc_2025 partition of lanc for values from ('2025-01-01') to ('2026-01-01')");
    con->Executar("create table lanc_2026 partition of lanc for values from ('2026-01-01') to ('2027-01-01')");
    con->Executar("create table total (id integer primary key, a integer, dobro integer generated always as (a * 2) "
                  "stored)");
    // The ERP audits its entries with a trigger of its own.
    con->Executar("create table auditoria (id serial primary key, chave integer, acao text)");
    con->Executar("create function lanc_audita() returns trigger as $$ begin insert into auditoria (chave, acao) "
                  "values (new.id, tg_op); return null; end $$ language plpgsql");
    con->Executar("create trigger lanc_audita after insert or update on lanc for each row execute function "
                  "lanc_audita()");
    // Dates the agent's forms cannot hold travel as the server's own text.
    con->Executar("create table evento (id integer primary key, dia date, quando timestamp)");
    con->Executar("insert into evento values (1, '0044-03-15 BC', '12345-06-07 10:00:00'), (2, 'infinity', "
                  "'-infinity')");
    con->Executar("insert into cliente (nome) values ('um'), ('dois')");
    con->Executar("insert into nota (valor) values (10)");
    con->Executar("insert into lanc values (1, '2025-05-01', 100), (2, '2026-02-01', 200)");
    con->Executar("insert into total (id, a) values (1, 5)");
    agente_.AtivarEInstalar();
    VigiarEstrutura(agente_.Config());
    for (int i = 0; i < 20 && CargaPendente(agente_.Config()); ++i) CargaInicial(agente_.Config());
    ASSERT_FALSE(CargaPendente(agente_.Config()));
    Iguais();
  }

  std::string Uuid(const std::string& tabela, const std::string& condicao) {
    return agente_.Conectar()->ValorUnico("select uuid::text from " + tabela + " where " + condicao).ComoTexto();
  }
  void SubirTudo() {
    for (int i = 0; i < 5 && ContarPendentesJournal(agente_.Config()) > 0; ++i) SubirJournal(agente_.Config());
    ASSERT_EQ(ContarPendentesJournal(agente_.Config()), 0);
  }
  void Iguais() {
    for (const char* t : {"cliente", "nota", "lanc", "total", "auditoria", "evento"}) {
      EXPECT_EQ(agente_.Espelho(t), agente_.Fonte(t)) << t;
    }
  }
  int64_t Inteiro(const std::string& sql) { return agente_.Conectar()->ValorUnico(sql).ComoInteiro(); }

  teste::TAgenteTeste agente_{TDriver::Postgres};
};

TEST_F(DescidaPostgres, IdentityPartitionedAndSerialTablesTakeCloudChangesAndTheErpsNextKeys) {
  const std::string um = Uuid("cliente", "id = 1"), lanc1 = Uuid("lanc", "id = 1"), lanc2 = Uuid("lanc", "id = 2"),
                    total = Uuid("total", "id = 1"), evento = Uuid("evento", "id = 1");
  auto item = [](const std::string& tabela, const std::string& syncid, const std::string& op, TJson dados) {
    TJson i = {{"tabela", tabela}, {"syncid", syncid}, {"op", op}};
    if (!dados.is_null()) i["dados"] = std::move(dados);
    return i;
  };
  agente_.Post("/dev/descida",
               {{"agente", agente_.Config().AgenteUUID},
                {"espelhar", true},
                {"itens", TJson::array({
                              item("cliente", um, "U", {{"id", 1}, {"nome", "um alterado"}}),
                              item("cliente", teste::UuidDeTeste(1), "I", {{"id", 50}, {"nome", "nuvem"}}),
                              item("nota", teste::UuidDeTeste(2), "I", {{"id", 100}, {"valor", 5}}),
                              item("lanc", teste::UuidDeTeste(3), "I", {{"id", 3}, {"mes", "2025-07-01"}, {"valor", 300}}),
                              item("lanc", lanc1, "U", {{"id", 1}, {"mes", "2026-03-01"}, {"valor", 101}}),
                              item("lanc", lanc2, "D", nullptr),
                              item("total", total, "U", {{"id", 1}, {"a", 7}, {"dobro", 14}}),
                              item("evento", evento, "U", {{"id", 1}, {"dia", "0045-01-01 BC"},
                                                           {"quando", "0045-01-01 10:00:00 BC"}}),
                          })}});
  std::string erro;
  EXPECT_EQ(AplicarDescida(agente_.Config(), erro), 8);
  EXPECT_EQ(agente_.Conectar()->ValorUnico("select dia::text || ' ' || quando::text from evento where id = 1").ComoTexto(),
            "0045-01-01 BC 0045-01-01 10:00:00 BC");
  EXPECT_EQ(erro, "");
  EXPECT_FALSE(agente_.Log().find("PULADO") != std::string::npos) << agente_.Log();
  EXPECT_EQ(Inteiro("select count(*) from lanc_2026 where id = 1"), 1) << "moved to its new partition";
  EXPECT_EQ(Inteiro("select count(*) from lanc"), 2);
  EXPECT_EQ(Inteiro("select dobro from total"), 14);
  // Every row is kept as the cloud sent it; what goes up is what the ERP's
  // audit trigger wrote for the inserted and the moved entry (a move fires
  // the insert triggers of its new partition).
  EXPECT_EQ(ContarPendentesJournal(agente_.Config()), 2);

  // The ERP's next rows take keys past the cloud's.
  auto con = agente_.Conectar();
  EXPECT_EQ(con->ValorUnico("insert into cliente (nome) values ('erp') returning id").ComoInteiro(), 51);
  EXPECT_EQ(con->ValorUnico("insert into nota (valor) values (1) returning id").ComoInteiro(), 101);
  SubirTudo();
  Iguais();

  // The tables emptied and the mirror written back.
  for (const char* t : {"cliente", "nota", "lanc", "total", "auditoria", "evento"}) {
    con->Executar(std::string("delete from ") + t);
  }
  con->Executar("delete from " + PrefixoConferido(agente_.Config().Prefixo) + "j");
  con->Executar("select setval(pg_get_serial_sequence('nota', 'id'), 1, false)");
  const int64_t auditorias = static_cast<int64_t>(agente_.Espelho("auditoria").size());
  EXPECT_EQ(RestoreReverso(agente_.Config(), erro, 0), 12 + auditorias);
  EXPECT_EQ(erro, "");
  EXPECT_EQ(ContarPendentesJournal(agente_.Config()), 2) << "the audit of the two entries written back";
  SubirTudo();
  Iguais();
  EXPECT_EQ(con->ValorUnico("insert into nota (valor) values (2) returning id").ComoInteiro(), 102);
}
}  // namespace
}  // namespace veltrane
