// The verification of the mirror on both servers: an exact mirror is proven
// equal without healing anything; each way a mirror drifts in the field is
// found and healed, and a second verification finds nothing; a cloud without
// the route, or one that answers wrongly, neither stops the agent nor makes
// it heal without end; a pass cut short resumes.
#include "upstream/u_conferencia.h"

#include <gtest/gtest.h>

#include <atomic>

#include "apoio_teste/u_agente_teste.h"
#include "apoio_teste/u_servidor_http_teste.h"
#include "control/u_ciclo.h"
#include "db/u_db.h"
#include "downstream/u_descida.h"
#include "foundation/u_texto.h"
#include "upstream/u_carga.h"
#include "upstream/u_controle.h"
#include "upstream/u_sync.h"
#include "upstream/u_vigia.h"

namespace veltrane {
namespace {

constexpr int kLinhas = 300;

// The options of a verification of one table (all when empty).
TOpcoesConferencia Da(const std::string& tabela, int64_t linhas_por_fatia = 0) {
  TOpcoesConferencia opcoes;
  opcoes.Tabela = tabela;
  opcoes.LinhasPorFatia = linhas_por_fatia;
  return opcoes;
}

class Conferencia : public ::testing::TestWithParam<TDriver> {
 protected:
  void SetUp() override {
    auto con = agente_.Conectar();
    if (Pg()) {
      con->Executar("create table cliente (id integer primary key, nome varchar(60), saldo numeric(15,2), "
                    "nascimento date, criado timestamp, ativo boolean, foto bytea, obs text, taxa double precision)");
      con->Executar("create table sem_chave (a integer, b varchar(20))");
    } else {
      con->Executar("create table CLIENTE (ID integer not null primary key, NOME varchar(60) character set win1252, "
                    "SALDO numeric(15,2), NASCIMENTO date, CRIADO timestamp, ATIVO smallint, "
                    "FOTO blob sub_type binary, OBS blob sub_type text, TAXA double precision)");
      con->Executar("create table SEM_CHAVE (A integer, B varchar(20))");
    }
    for (int i = 0; i < kLinhas; ++i) {
      con->Executar("insert into " + Cliente() + " values (" + std::to_string(i) + ", 'Jo\xC3\xA3o " +
                    std::to_string(i) + "', " + std::to_string(i) + ".25, date '2024-03-0" + std::to_string(1 + i % 9) +
                    "', timestamp '2024-03-01 10:11:12.345', " + (Pg() ? "true" : "1") + ", null, 'obs " +
                    std::to_string(i) + "', 0.1)");
      con->Executar("insert into " + SemChave() + " values (" + std::to_string(i) + ", 'b" + std::to_string(i) + "')");
    }
    agente_.AtivarEInstalar();
    ASSERT_TRUE(CargaInicial(agente_.Config()).Erro.empty());
    ASSERT_TRUE(SubirJournal(agente_.Config()).Erro.empty());
  }

  bool Pg() const { return GetParam() == TDriver::Postgres; }
  std::string Cliente() const { return Pg() ? "cliente" : "CLIENTE"; }
  std::string SemChave() const { return Pg() ? "sem_chave" : "SEM_CHAVE"; }
  std::string P() { return MaiusculasAscii(agente_.Config().Prefixo); }

  // The syncid of the source row of `cliente` with this id.
  std::string SyncidDe(int id) {
    auto con = agente_.Conectar();
    return MinusculasAscii(std::string(Aparar(
        con->ValorUnico("select UUID from " + Cliente() + " where " + (Pg() ? "id" : "ID") + " = " + std::to_string(id))
            .ComoTexto())));
  }

  void EspelhoMuda(const std::string& tabela, const std::string& syncid, const TJson& dados) {
    agente_.Post("/dev/espelho",
                 {{"agente", agente_.Config().AgenteUUID}, {"tabela", tabela}, {"syncid", syncid}, {"dados", dados}});
  }

  // Every capture trigger of the table switched on or off, as a DBA does
  // for a bulk fix.
  void Gatilhos(const std::string& tabela, bool ligados) {
    auto con = agente_.Conectar();
    if (Pg()) {
      con->Executar("alter table " + tabela + (ligados ? " enable" : " disable") + " trigger user");
      return;
    }
    std::vector<std::string> nomes;
    auto c = con->Consultar("select trim(rdb$trigger_name) from rdb$triggers where rdb$relation_name = '" + tabela +
                            "' and coalesce(rdb$system_flag, 0) = 0");
    while (c->Proxima()) nomes.push_back(c->Valor(0).ComoTexto());
    c.reset();
    for (const auto& n : nomes) con->Executar("alter trigger " + n + (ligados ? " active" : " inactive"));
  }

  void EsperarIgual(const std::string& tabela) {
    EXPECT_EQ(agente_.Fonte(tabela), agente_.Espelho(tabela)) << tabela;
  }

  TResultadoConferencia ConferirTudo(TOpcoesConferencia opcoes = {}) { return Conferir(agente_.Config(), opcoes); }

  teste::TAgenteTeste agente_{GetParam()};
};

TEST_P(Conferencia, UmEspelhoExatoEProvadoIgualSemCurarNada) {
  const auto r = ConferirTudo();
  ASSERT_EQ(r.Tabelas.size(), 2u);
  for (const auto& t : r.Tabelas) {
    EXPECT_TRUE(t.Concluida && t.Igual) << t.Tabela << " " << t.Erro;
    EXPECT_EQ(t.LinhasOrigem, kLinhas) << t.Tabela;
    EXPECT_EQ(t.LinhasEspelho, kLinhas) << t.Tabela;
    EXPECT_EQ(t.Curadas, 0) << t.Tabela;
  }
  EXPECT_TRUE(r.TudoIgual());
  // Verified now: the cycle's daily verification leaves it for a day.
  auto con = agente_.Conectar();
  EXPECT_NE(LerControle(*con, P(), "conferido:" + Cliente(), ""), "");
  EXPECT_EQ(LerControle(*con, P(), "confpasso:" + Cliente(), ""), "");
}

TEST_P(Conferencia, CadaCausaDeDerivaEAchadaECuradaEASegundaNadaAcha) {
  const std::string tabela = Cliente();
  const std::string id = Pg() ? "id" : "ID", nome = Pg() ? "nome" : "NOME";
  {
    auto con = agente_.Conectar();
    // A DBA's bulk fix with the capture trigger switched off.
    Gatilhos(tabela, false);
    con->Executar("update " + tabela + " set " + nome + " = 'sem gatilho' where " + id + " = 1");
    Gatilhos(tabela, true);
    // A change made with the suppression flag on (as if the agent wrote it).
    MarcarAplicando(*con, P(), true);
    con->Executar("update " + tabela + " set " + nome + " = 'suprimida' where " + id + " = 2");
    MarcarAplicando(*con, P(), false);
  }
  // A row lost by the mirror, one it gained, and a value it changed.
  EspelhoMuda(tabela, SyncidDe(3), nullptr);
  EspelhoMuda(tabela, "ffffffff-0000-4000-8000-000000000001", {{"X", 1}});
  auto mudada = agente_.Espelho(tabela).at(SyncidDe(4));
  mudada[Pg() ? "saldo" : "SALDO"] = "999.99";
  EspelhoMuda(tabela, SyncidDe(4), mudada);

  const auto r = ConferirTudo(Da(tabela));
  ASSERT_EQ(r.Tabelas.size(), 1u);
  EXPECT_EQ(r.Tabelas[0].Curadas, 5) << r.Tabelas[0].Erro;
  EXPECT_TRUE(r.TudoIgual());
  EsperarIgual(tabela);
  const std::string log = agente_.Log();
  EXPECT_NE(log.find("conferencia " + tabela + ": 5 linha(s) curada(s) (4 reenviada(s), 1 apagada(s) no espelho)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ffffffff-0000-4000-8000-000000000001"), std::string::npos);

  const auto segunda = ConferirTudo(Da(tabela));
  EXPECT_EQ(segunda.Tabelas.at(0).Curadas, 0);
  EXPECT_TRUE(segunda.TudoIgual());
}

// The proof after healing asks the mirror itself: a cloud that acknowledges
// the healing and keeps the old rows is not taken at its word.
TEST_P(Conferencia, UmaCuraAceitaMasNaoAplicadaNaoEDadaComoIgual) {
  const std::string tabela = Cliente();
  auto mudada = agente_.Espelho(tabela).at(SyncidDe(4));
  mudada[Pg() ? "saldo" : "SALDO"] = "999.99";
  EspelhoMuda(tabela, SyncidDe(4), mudada);

  // Reads go to the real cloud; batches are answered "ok" and dropped.
  const std::string nuvem = agente_.Config().Endpoint;
  teste::TServidorHttpTeste surda;
  const auto repassar = [&](const httplib::Request& req, httplib::Response& res) {
    httplib::Client cliente(nuvem);
    httplib::Headers cabecalhos;
    if (req.has_header("Authorization")) cabecalhos.emplace("Authorization", req.get_header_value("Authorization"));
    auto r = cliente.Post(req.path, cabecalhos, req.body, "application/json");
    res.status = r ? r->status : 502;
    if (r) res.set_content(r->body, "application/json");
  };
  surda->Post("/api/v1/sync/conferencia", repassar);
  surda->Post("/api/v1/sync/conferencia/linhas", repassar);
  surda->Get("/api/v1/sync/descida", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":null})", "application/json");
  });
  int lotes = 0;
  surda->Post("/api/v1/sync/lotes", [&](const httplib::Request&, httplib::Response& res) {
    ++lotes;
    res.set_content(R"({"data":{"resultado":"ok"}})", "application/json");
  });
  surda.Iniciar();
  // The batch numbers the deaf cloud took never reached the real one.
  const std::string numero = LerControle(*agente_.Conectar(), P(), "numerolote", "0");
  TConfigAgente config = agente_.Config();
  config.Endpoint = surda.Url();
  const auto r = Conferir(config, Da(tabela));
  ASSERT_EQ(r.Tabelas.size(), 1u);
  EXPECT_GT(lotes, 0);
  EXPECT_EQ(r.Tabelas[0].Curadas, 1) << r.Tabelas[0].Erro;
  EXPECT_FALSE(r.Tabelas[0].Igual);
  EXPECT_FALSE(r.TudoIgual());

  EscreverControle(*agente_.Conectar(), P(), "numerolote", numero);

  // The real cloud takes the same healing, and then it is proven.
  const auto segunda = ConferirTudo(Da(tabela));
  EXPECT_EQ(segunda.Tabelas.at(0).Curadas, 1);
  EXPECT_TRUE(segunda.TudoIgual());
  EsperarIgual(tabela);
}

// A change the cloud made that the database has not taken yet is no drift:
// the healing waits for the download instead of sending the older row over
// the cloud's.
TEST_P(Conferencia, UmaMudancaDaNuvemAindaPorDescerNaoECuradaPorCima) {
  const std::string tabela = Cliente(), nome = Pg() ? "nome" : "NOME";
  const std::string quatro = SyncidDe(4);
  auto mudada = agente_.Espelho(tabela).at(quatro);
  mudada[nome] = "da nuvem";
  agente_.Post("/dev/descida", {{"agente", agente_.Config().AgenteUUID},
                                {"itens", {{{"tabela", tabela}, {"syncid", quatro}, {"op", "U"}, {"dados", mudada}}}},
                                {"espelhar", true}});
  const auto r = ConferirTudo(Da(tabela));
  ASSERT_EQ(r.Tabelas.size(), 1u);
  EXPECT_EQ(r.Tabelas[0].Curadas, 0);
  EXPECT_NE(r.Tabelas[0].Erro.find("mudancas ainda por descer"), std::string::npos) << r.Tabelas[0].Erro;
  EXPECT_FALSE(r.TudoIgual());
  EXPECT_EQ(agente_.Espelho(tabela).at(quatro)[nome], "da nuvem");

  std::string erro;
  EXPECT_EQ(AplicarDescida(agente_.Config(), erro), 1) << erro;
  ASSERT_TRUE(SubirJournal(agente_.Config()).Erro.empty());
  const auto depois = ConferirTudo(Da(tabela));
  EXPECT_EQ(depois.Tabelas.at(0).Curadas, 0);
  EXPECT_TRUE(depois.TudoIgual());
  EsperarIgual(tabela);
  EXPECT_EQ(agente_.Espelho(tabela).at(quatro)[nome], "da nuvem");
}

TEST_P(Conferencia, UmaTabelaSemChaveInteiraEConferidaNaOrdemDoUuid) {
  const std::string tabela = SemChave();
  auto fonte = agente_.Fonte(tabela);
  const std::string primeira = fonte.begin()->first;
  EspelhoMuda(tabela, primeira, nullptr);
  const auto r = ConferirTudo(Da(tabela));
  EXPECT_EQ(r.Tabelas.at(0).Curadas, 1);
  EXPECT_TRUE(r.TudoIgual());
  EsperarIgual(tabela);
}

TEST_P(Conferencia, UmPassoInterrompidoRetomaDeOndeParouETerminaIgual) {
  const std::string tabela = Cliente();
  const auto r = ConferirTudo(Da(tabela, 1));
  EXPECT_TRUE(r.Pausada);
  EXPECT_FALSE(r.TudoIgual());
  auto con = agente_.Conectar();
  const std::string passo = LerControle(*con, P(), "confpasso:" + tabela, "");
  ASSERT_NE(passo, "");
  // Meanwhile the mirror loses a row: the resumed pass still finds it.
  EspelhoMuda(tabela, SyncidDe(kLinhas - 1), nullptr);
  const auto resto = ConferirTudo(Da(tabela));
  EXPECT_EQ(resto.Tabelas.at(0).Curadas, 1);
  EXPECT_TRUE(resto.TudoIgual());
  EsperarIgual(tabela);
}

TEST_P(Conferencia, SoAsTabelasDevidasOuPedidasEntramNoCiclo) {
  ConferirTudo();
  TOpcoesConferencia devidas;
  devidas.SoAsDevidas = true;
  EXPECT_TRUE(ConferirTudo(devidas).Tabelas.empty());
  {
    auto con = agente_.Conectar();
    PedirConferencia(*con, P(), SemChave());
  }
  const auto r = ConferirTudo(devidas);
  ASSERT_EQ(r.Tabelas.size(), 1u);
  EXPECT_EQ(r.Tabelas[0].Tabela, SemChave());
  // The reload of a table asks for it as well.
  RecargaTabela(agente_.Config(), Cliente());
  auto con = agente_.Conectar();
  EXPECT_EQ(LerControle(*con, P(), "conferir:" + Cliente(), ""), "1");
}

TEST_P(Conferencia, UmaNuvemSemARotaNaoEErroEOCicloDizUmaVezPorDia) {
  agente_.Post("/dev/falhas", {{"rota", "/api/v1/sync/conferencia"}, {"status", 404}, {"vezes", 100}});
  const auto r = ConferirTudo();
  EXPECT_TRUE(r.RotaAusente);
  EXPECT_TRUE(r.Tabelas.empty());
  auto con = agente_.Conectar();
  EXPECT_EQ(LerControle(*con, P(), "confpasso:" + Cliente(), ""), "");
  EsquecerEstadoDoCiclo();
  CicloSincronizacao(agente_.Config());
  CicloSincronizacao(agente_.Config());
  const std::string log = agente_.Log();
  const std::string linha = "conferencia do espelho nao disponivel neste servidor; tento de novo amanha.";
  const size_t primeira = log.find(linha);
  ASSERT_NE(primeira, std::string::npos) << log;
  EXPECT_EQ(log.find(linha, primeira + 1), std::string::npos);
  EXPECT_EQ(log.find("[ERRO] conferencia"), std::string::npos);
}

// A cloud that answers the verification wrongly: the agent ends the table
// with an error or a difference, in bounded time, and heals no more than the
// cap. Its batch route refuses everything, so nothing it asks for lands.
struct TRespostaHostil {
  const char* Nome;
  std::function<void(const httplib::Request&, httplib::Response&)> Faixas;
  std::function<void(const httplib::Request&, httplib::Response&)> Linhas;
};

void Json(httplib::Response& res, const std::string& texto) { res.set_content(texto, "application/json"); }

std::string FaixasCom(const httplib::Request& req, const std::string& cada) {
  const auto corpo = LerJson(req.body).value();
  std::string texto = R"({"data":{"faixas":[)";
  for (size_t i = 0; i < corpo["faixas"].size(); ++i) texto += (i ? "," : "") + cada;
  return texto + "]}}";
}

TEST_P(Conferencia, RespostasHostisNaoDerrubamNaoTravamNemCausamTempestade) {
  constexpr int64_t kCuraNoTeste = 5000;
  const std::string zeros(64, '0');
  std::atomic<int> pedidos_de_linhas{0};
  const std::vector<TRespostaHostil> casos = {
      {"contagem errada e linhas sem fim",
       [&](const httplib::Request& req, httplib::Response& res) {
         Json(res, FaixasCom(req, R"({"linhas":999999,"resumo":")" + zeros + "\"}"));
       },
       [&](const httplib::Request& req, httplib::Response& res) {
         // Endless rows in the range, each above the last.
         ++pedidos_de_linhas;
         const auto corpo = LerJson(req.body).value();
         std::string base = corpo["depois"].get<std::string>();
         if (base.empty()) base = corpo["de"].get<std::string>() + "0000000-0000-4000-8000-000000000000";
         std::string texto = R"({"data":{"mais":true,"linhas":[)";
         for (int i = 0; i < 1000; ++i) {
           base += "1";
           texto += std::string(i ? "," : "") + R"({"syncid":")" + base + R"(","resumo":")" + zeros + "\"}";
         }
         Json(res, texto + "]}}");
       }},
      {"numeros enormes",
       [&](const httplib::Request& req, httplib::Response& res) {
         Json(res, FaixasCom(req, R"({"linhas":1e300,"resumo":")" + zeros + "\"}"));
       },
       nullptr},
      {"contagem negativa",
       [&](const httplib::Request& req, httplib::Response& res) {
         Json(res, FaixasCom(req, R"({"linhas":-5,"resumo":")" + zeros + "\"}"));
       },
       nullptr},
      {"faixas a menos",
       [&](const httplib::Request&, httplib::Response& res) { Json(res, R"({"data":{"faixas":[]}})"); }, nullptr},
      {"malformada", [&](const httplib::Request&, httplib::Response& res) { Json(res, "{\"data\": [1, 2"); }, nullptr},
      {"lenta",
       [&](const httplib::Request&, httplib::Response& res) {
         std::this_thread::sleep_for(std::chrono::seconds(3));
         Json(res, "{}");
       },
       nullptr},
  };
  const TLimitesHttp limites = LimitesHttp();
  TLimitesHttp curtos = limites;
  curtos.SemResposta = std::chrono::seconds(1);
  DefinirLimitesHttp(curtos);
  for (const auto& caso : casos) {
    teste::TServidorHttpTeste hostil;
    size_t chamadas_de_faixas = 0;
    hostil->Post("/api/v1/sync/conferencia", [&](const httplib::Request& req, httplib::Response& res) {
      // The first call (no range) only asks whether the route is there.
      if (chamadas_de_faixas++ == 0) return Json(res, R"({"data":{"faixas":[]}})");
      caso.Faixas(req, res);
    });
    hostil->Post("/api/v1/sync/conferencia/linhas", [&](const httplib::Request& req, httplib::Response& res) {
      if (caso.Linhas) return caso.Linhas(req, res);
      Json(res, R"({"data":{"mais":false,"linhas":[]}})");
    });
    hostil->Post("/api/v1/sync/lotes", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      Json(res, "{}");
    });
    hostil.Iniciar();
    TConfigAgente config = agente_.Config();
    config.Endpoint = hostil.Url();
    const auto inicio = std::chrono::steady_clock::now();
    TResultadoConferencia r;
    // A smaller cap than the real one keeps the test short; the bound is the same.
    TOpcoesConferencia opcoes = Da(Cliente());
    opcoes.CuraMaxima = kCuraNoTeste;
    ASSERT_NO_THROW(r = Conferir(config, opcoes)) << caso.Nome;
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(120)) << caso.Nome;
    ASSERT_EQ(r.Tabelas.size(), 1u) << caso.Nome;
    EXPECT_FALSE(r.TudoIgual()) << caso.Nome;
    EXPECT_FALSE(r.Tabelas[0].Erro.empty()) << caso.Nome;
    EXPECT_LE(r.Tabelas[0].Curadas, kCuraNoTeste) << caso.Nome;
  }
  DefinirLimitesHttp(limites);
  // Endless rows stop at the cap: at most cap / page rows asked for.
  EXPECT_GT(pedidos_de_linhas.load(), 0);
  EXPECT_LE(pedidos_de_linhas.load(), kCuraNoTeste / 1000 + 1);
  // And the true mirror was never touched.
  EsperarIgual(Cliente());
}

INSTANTIATE_TEST_SUITE_P(Servidores, Conferencia, ::testing::Values(TDriver::Firebird, TDriver::Postgres),
                         [](const auto& p) { return teste::NomeDoDriver(p.param); });

}  // namespace
}  // namespace veltrane
