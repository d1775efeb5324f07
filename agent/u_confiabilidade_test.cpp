// The reliability suite: the console agent in continuous mode is killed
// (SIGKILL: nothing gets to finish) at random moments of the initial load
// and of the journal upload while the ERP keeps writing, and restarted;
// after every kill the restarted agent brings the mirror back to exactly the
// source. The seed and what each kill interrupted are printed, so a failure
// can be replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "apoio_teste/u_agente_teste.h"
#include "apoio_teste/u_apoio_teste.h"
#include "capture_fb/u_tabnova.h"
#include "foundation/u_codificacao.h"
#include "control/u_cancelamento.h"
#include "db/u_db.h"
#include "foundation/u_config.h"
#include "platform/u_plataforma.h"
#include "platform/u_processo.h"
#include "upstream/u_carga.h"
#include "upstream/u_controle.h"
#include "upstream/u_sync.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TRelogio = std::chrono::steady_clock;

constexpr int kMortes = 20;
constexpr int kLinhas = 10000;

class Confiabilidade : public ::testing::TestWithParam<TDriver> {
 protected:
  void SetUp() override {
    fs::create_directories(pasta_ / "bin");
    fs::copy_file(VELTRANE_AGENTE_EXE, pasta_ / "bin/VeltraneAgente");
    auto con = agente_.Conectar();
    con->Executar("create table " + N("PEDIDO") + " (" + N("ID") + " integer not null primary key, " + N("VALOR") +
                  " numeric(12,2), " + N("TEXTO") + " varchar(80))");
    if (Pg()) {
      con->Executar("insert into pedido select g, g * 1.25, 'pedido ' || g from generate_series(1, " +
                    std::to_string(kLinhas) + ") g");
    } else {
      con->Executar("execute block as declare i integer = 1; begin while (i <= " + std::to_string(kLinhas) +
                    ") do begin insert into PEDIDO values (:i, :i * 1.25, 'pedido ' || :i); i = i + 1; end end");
    }
    agente_.AtivarEInstalar(false);
    teste::TVariavelDeAmbiente maquina("VELTRANE_MAQUINA_DIR", maquina_);
    SalvarConfig(pasta_ / "bin/veltrane.ini", agente_.Config());
  }

  bool Pg() const { return agente_.Pg(); }
  std::string N(const std::string& nome) const { return Pg() ? MinusculasAscii(nome) : nome; }

  std::unique_ptr<TProcessoFilho> Iniciar(int rodada, std::vector<std::string> argumentos = {"rodar"}) {
    TExecucao execucao;
    execucao.Programa = pasta_ / "bin/VeltraneAgente";
    execucao.Argumentos = std::move(argumentos);
    execucao.Pasta = pasta_.Caminho().string();
    execucao.Ambiente["VELTRANE_MAQUINA_DIR"] = maquina_;
    execucao.Ambiente["VELTRANE_INTERVALO_CICLO"] = "1";
    return std::make_unique<TProcessoFilho>(execucao, pasta_ / ("saida" + std::to_string(rodada) + ".txt"));
  }

  // True once nothing is left to send and the mirror equals the source.
  bool Convergiu() {
    if (ContarPendentesJournal(agente_.Config()) != 0 || CargaPendente(agente_.Config()) ||
        ContarHistoricoPendente(agente_.Config()) != 0) {
      return false;
    }
    return agente_.Espelho(N("PEDIDO")) == agente_.Fonte(N("PEDIDO"));
  }

  // The table grown to `total` rows (at least kLinhas), every one loaded
  // into the mirror.
  void Crescer(int total) {
    {
      auto con = agente_.Conectar();
      if (Pg()) {
        con->Executar("insert into pedido (id, valor, texto) select g, g * 1.25, 'pedido ' || g from "
                      "generate_series(" + std::to_string(kLinhas + 1) + ", " + std::to_string(total) + ") g");
      } else {
        con->Executar("execute block as declare i integer = " + std::to_string(kLinhas + 1) + "; begin while (i <= " +
                      std::to_string(total) + ") do begin insert into PEDIDO (ID, VALOR, TEXTO) values (:i, "
                      ":i * 1.25, 'pedido ' || :i); i = i + 1; end end");
        // The rows from before the installation get their UUIDs.
        EsquecerHistoricosConcluidos();
        while (PreencherHistorico(*con, agente_.Config().Prefixo, 1000000) > 0) {
        }
        PreencherHistorico(*con, agente_.Config().Prefixo, 1000000);
      }
    }
    ASSERT_TRUE(CargaInicial(agente_.Config()).Erro.empty());
    ASSERT_TRUE(SubirJournal(agente_.Config()).Erro.empty());
  }

  // The log files the console agents wrote (in their working folder), oldest
  // first.
  std::string LogDosProcessos() {
    std::vector<fs::path> arquivos;
    std::error_code erro;
    for (const auto& e : fs::directory_iterator(pasta_ / "logs", erro)) arquivos.push_back(e.path());
    std::sort(arquivos.begin(), arquivos.end());
    std::string texto;
    for (const auto& a : arquivos) texto += teste::LerTudo(a);
    return texto;
  }

  // The value of the control key, "" when absent.
  std::string Controle(TConexao& con, const std::string& chave) {
    return LerControle(con, MaiusculasAscii(agente_.Config().Prefixo), chave, "");
  }

  // The ERP at work: inserts, updates and deletes, a transaction every few
  // milliseconds, until told to stop.
  void Escrever(std::atomic<bool>& parar, int& proximo) {
    auto con = agente_.Conectar();
    std::mt19937 aleatorio(static_cast<unsigned>(proximo));
    while (!parar) {
      const int id = 1 + static_cast<int>(aleatorio() % static_cast<unsigned>(proximo - 1));
      try {
        switch (aleatorio() % 3) {
          case 0:
            con->Executar("insert into " + N("PEDIDO") + " (" + N("ID") + ", " + N("VALOR") + ", " + N("TEXTO") +
                          ") values (" + std::to_string(proximo) + ", 7.5, 'novo')");
            ++proximo;
            break;
          case 1:
            con->Executar("update " + N("PEDIDO") + " set " + N("VALOR") + " = " + N("VALOR") + " + 1 where " +
                          N("ID") + " = " + std::to_string(id));
            break;
          default:
            con->Executar("delete from " + N("PEDIDO") + " where " + N("ID") + " = " + std::to_string(id));
        }
      } catch (const std::exception&) {
        // A lock conflict with the agent's own work: the ERP would retry.
      }
      std::this_thread::sleep_for(3ms);
    }
  }

  teste::TPastaTemporaria pasta_;
  const std::string maquina_ = pasta_ / "maquina";
  teste::TAgenteTeste agente_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Servidores, Confiabilidade, ::testing::Values(TDriver::Firebird, TDriver::Postgres),
                         [](const auto& p) { return teste::NomeDoDriver(p.param); });

// Even rounds kill during a full reload (queued as the portal's command, so
// the load restarts from nothing); odd rounds during the upload of what the
// ERP writes meanwhile. Batches are slowed a little so a kill lands inside
// them rather than between cycles.
TEST_P(Confiabilidade, TheMirrorEqualsTheSourceAfterEveryKill) {
  const unsigned semente = std::random_device{}();
  std::printf("semente %u\n", semente);
  std::mt19937 aleatorio(semente);
  agente_.Post("/dev/falhas", {{"rota", "/api/v1/sync/lotes"}, {"atraso_ms", 40}, {"vezes", 1000000}});
  int proximo = kLinhas + 1;
  for (int rodada = 1; rodada <= kMortes; ++rodada) {
    const bool na_carga = rodada % 2 == 0;
    if (na_carga) {
      agente_.Post("/dev/comandos",
                   {{"agente", agente_.Config().AgenteUUID}, {"tipo", "recarga_completa"}, {"params", TJson::object()}});
    }
    std::atomic<bool> parar{false};
    std::thread erp([&] { Escrever(parar, proximo); });
    const auto espera = std::chrono::milliseconds(300 + aleatorio() % 2200);
    {
      auto agente = Iniciar(rodada);
      std::this_thread::sleep_for(espera);
      agente->Matar();
    }
    parar = true;
    erp.join();
    const size_t no_espelho = agente_.Espelho(N("PEDIDO")).size();

    const auto inicio = TRelogio::now();
    auto agente = Iniciar(100 + rodada);
    bool igual = false;
    while (!igual && TRelogio::now() - inicio < 90s) {
      std::this_thread::sleep_for(250ms);
      igual = Convergiu();
    }
    agente->Matar();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(TRelogio::now() - inicio).count();
    std::printf("morte %2d (%s) aos %4lld ms: %zu linhas no espelho; igual a fonte %lld ms depois de religar\n", rodada,
                na_carga ? "carga " : "subida", static_cast<long long>(espera.count()), no_espelho,
                static_cast<long long>(ms));
    ASSERT_TRUE(igual) << "rodada " << rodada << ", semente " << semente << "\n"
                       << teste::LerTudo(pasta_ / ("saida" + std::to_string(100 + rodada) + ".txt"));
  }
}

// The service killed while it downloads an update, over the marker of an
// older check: the guardian (with systemctl recorded, the test standing in
// for systemd) must never put a partial program in place; the restarted
// service downloads the update again, and the service ends running exactly
// the verified program, the mirror equal to the source.
TEST_P(Confiabilidade, AKillDuringAnUpdateDownloadEndsWithTheServiceRunningTheVerifiedProgram) {
  const unsigned semente = std::random_device{}();
  std::printf("semente %u\n", semente);
  std::mt19937 aleatorio(semente);
  const fs::path bin = pasta_ / "bin";
  const fs::path programa = bin / "VeltraneSvc";
  fs::copy_file(VELTRANE_SVC_EXE, programa);
  // The new build: the same program with a trailer of its own, so that its
  // hash is another and it still runs.
  const std::string novo = teste::LerTudo(VELTRANE_SVC_EXE) + "\nveltrane-teste 0.2.46\n";
  const std::string sha = Sha256Hex(novo);
  const TJson publicada = agente_.Post("/dev/atualizacoes", {{"componente", "servico"},
                                                             {"versao", "0.2.46"},
                                                             {"plataforma", PlataformaPropria()},
                                                             {"conteudo_b64", CodificarBase64(novo)}});
  const std::string rota = "/update/download/" + std::to_string(publicada["id"].get<int64_t>());
  // The first download trickles over some 4 seconds, so the kill lands in
  // its body.
  agente_.Post("/dev/falhas",
               {{"rota", rota}, {"bytes_por_segundo", static_cast<int64_t>(novo.size() / 4)}, {"vezes", 1}});
  teste::GravarTudo(bin / ".update-pending", "0.2.40\n");  // an older check's, without a hash

  // systemctl as the guardian runs it: each command recorded.
  fs::create_directories(pasta_ / "sistema");
  const std::string acoes = pasta_ / "sistema/acoes.txt";
  teste::GravarTudo(pasta_ / "sistema/systemctl", "#!/bin/sh\necho \"$*\" >> '" + acoes + "'\n");
  fs::permissions(pasta_ / "sistema/systemctl", fs::perms::owner_all);
  auto guardiao = [&] {
    fs::remove(acoes);
    TExecucao execucao;
    execucao.Programa = bin / "VeltraneAgente";
    execucao.Argumentos = {"guardian"};
    execucao.Pasta = pasta_.Caminho().string();
    execucao.Ambiente["PATH"] = (pasta_ / "sistema") + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    execucao.Ambiente["VELTRANE_MAQUINA_DIR"] = maquina_;
    auto r = ExecutarProcesso(execucao);
    EXPECT_EQ(r.Codigo, 0) << r.Saida;
    return fs::exists(acoes) ? teste::LerTudo(acoes) : std::string();
  };
  auto servico = [&](int rodada) {
    TExecucao execucao;
    execucao.Programa = programa;
    execucao.Pasta = pasta_.Caminho().string();
    execucao.Ambiente["VELTRANE_MAQUINA_DIR"] = maquina_;
    execucao.Ambiente["VELTRANE_INTERVALO_CICLO"] = "1";
    return std::make_unique<TProcessoFilho>(execucao, pasta_ / ("servico" + std::to_string(rodada) + ".txt"));
  };
  auto log = [&] {
    std::string texto;
    for (const auto& e : fs::directory_iterator(bin / "logs")) texto += teste::LerTudo(e.path());
    return texto;
  };
  auto esperar = [](auto condicao, std::chrono::seconds limite) {
    const auto fim = TRelogio::now() + limite;
    while (!condicao() && TRelogio::now() < fim) std::this_thread::sleep_for(50ms);
    return condicao();
  };

  int proximo = kLinhas + 1;
  std::atomic<bool> parar{false};
  std::thread erp([&] { Escrever(parar, proximo); });
  const auto espera = std::chrono::milliseconds(300 + aleatorio() % 3000);
  {
    auto primeiro = servico(1);
    const bool baixando = esperar(
        [&] { return fs::is_directory(bin / "logs") && log().find("(v0.2.46); baixando...") != std::string::npos; },
        120s);
    if (baixando) std::this_thread::sleep_for(espera);
    primeiro->Matar();
    ASSERT_TRUE(baixando) << teste::LerTudo(pasta_ / "servico1.txt");
  }
  parar = true;
  erp.join();
  std::printf("morte aos %lld ms do download: %s\n", static_cast<long long>(espera.count()),
              fs::exists(bin / "VeltraneSvc.new")
                  ? (std::to_string(fs::file_size(bin / "VeltraneSvc.new")) + " bytes baixados").c_str()
                  : "nada baixado");
  EXPECT_FALSE(fs::exists(bin / ".update-pending")) << "no marker outlives a download cut short";

  // The guardian finds nothing verified: it swaps nothing and starts the
  // service, which downloads the update again and verifies it.
  EXPECT_EQ(guardiao(), "start VeltraneAgente\n");
  EXPECT_NE(teste::LerTudo(programa), novo);
  auto segundo = servico(2);
  ASSERT_TRUE(esperar([&] { return fs::exists(bin / ".update-pending"); }, 120s))
      << teste::LerTudo(pasta_ / "servico2.txt");

  // The swap: the service stopped around it; then systemd's start runs the
  // program file anew.
  EXPECT_EQ(guardiao(), "stop VeltraneAgente\nstart VeltraneAgente\nstart VeltraneAgente\n");
  segundo->Terminar();
  EXPECT_FALSE(fs::exists(bin / "VeltraneSvc.new"));
  EXPECT_FALSE(fs::exists(bin / ".update-pending"));
  // Checked before the new program runs: it still calls itself 0.2.45 (the
  // trailer changes its hash, not its version), so its own first update
  // check may download the same update again.
  auto terceiro = servico(3);
  EXPECT_EQ(Sha256Hex(teste::LerTudo(programa)), sha);
  EXPECT_EQ(Sha256Hex(teste::LerTudo("/proc/" + std::to_string(terceiro->Pid()) + "/exe")), sha)
      << "the running service is the verified program";

  bool igual = false;
  const auto inicio = TRelogio::now();
  while (!igual && TRelogio::now() - inicio < 90s) {
    std::this_thread::sleep_for(250ms);
    igual = Convergiu();
  }
  EXPECT_TRUE(igual) << "semente " << semente << "\n" << teste::LerTudo(pasta_ / "servico3.txt");
  EXPECT_TRUE(terceiro->Vivo());
}

// Each round cancels the account (the agent switches its capture off), lets
// the ERP write what nothing captures, reactivates the account, and kills
// the agent at a random moment of its reactivation (the cloud answers the
// request to empty the mirror slowly, so a kill lands before, inside or
// after it). The restarted agent must end with the account active and the
// mirror equal to the source, the rows deleted while cancelled included.
TEST_P(Confiabilidade, TheMirrorEqualsTheSourceAfterAKillDuringAReactivation) {
  constexpr int kRodadas = 4;
  const unsigned semente = std::random_device{}();
  std::printf("semente %u\n", semente);
  std::mt19937 aleatorio(semente);
  agente_.Post("/dev/falhas", {{"rota", "/api/v1/sync/recarga/iniciar"}, {"atraso_ms", 800}, {"vezes", 1000000}});
  int proximo = kLinhas + 1;
  const auto esperar = [](const std::function<bool()>& condicao) {
    const auto inicio = TRelogio::now();
    while (!condicao() && TRelogio::now() - inicio < 90s) std::this_thread::sleep_for(250ms);
    return condicao();
  };
  {
    auto agente = Iniciar(200);
    ASSERT_TRUE(esperar([&] { return Convergiu(); })) << teste::LerTudo(pasta_ / "saida200.txt");
    agente->Matar();
  }
  for (int rodada = 1; rodada <= kRodadas; ++rodada) {
    agente_.Post("/dev/conta", {{"agente", agente_.Config().AgenteUUID}, {"cancelada", true}});
    {
      auto agente = Iniciar(200 + 10 * rodada);
      ASSERT_TRUE(esperar([&] { return ContaCancelada(agente_.Config()); }));
      agente->Matar();
    }
    std::atomic<bool> parar{false};
    std::thread erp([&] { Escrever(parar, proximo); });
    std::this_thread::sleep_for(500ms);
    parar = true;
    erp.join();

    agente_.Post("/dev/conta", {{"agente", agente_.Config().AgenteUUID}, {"cancelada", false}});
    const auto espera = std::chrono::milliseconds(aleatorio() % 2500);
    {
      auto agente = Iniciar(201 + 10 * rodada);
      std::this_thread::sleep_for(espera);
      agente->Matar();
    }
    const bool reativada = !ContaCancelada(agente_.Config());
    const auto inicio = TRelogio::now();
    auto agente = Iniciar(202 + 10 * rodada);
    const bool igual = esperar([&] {
      try {
        return !ContaCancelada(agente_.Config()) && Convergiu();
      } catch (const std::exception&) {
        return false;  // a row caught without its UUID yet: the backfill gives it one
      }
    });
    agente->Matar();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(TRelogio::now() - inicio).count();
    std::printf("reativacao %d morta aos %4lld ms (%s): igual a fonte %lld ms depois de religar\n", rodada,
                static_cast<long long>(espera.count()), reativada ? "ja reativada" : "ainda cancelada",
                static_cast<long long>(ms));
    ASSERT_TRUE(igual) << "rodada " << rodada << ", semente " << semente << "\n"
                       << teste::LerTudo(pasta_ / ("saida" + std::to_string(202 + 10 * rodada) + ".txt"));
  }
}

// The verification killed (SIGKILL) once its pass has kept a position, then
// at random moments of the runs after it (pass, comparison or healing), over
// a mirror that lost a row, gained one and holds one changed. Each run goes
// on from what the last one kept; the run let to end exits 0 with the mirror
// equal to the source, and one more run heals nothing.
TEST_P(Confiabilidade, AVerificationKilledMidwayResumesAndEndsWithTheMirrorEqual) {
  const unsigned semente = std::random_device{}();
  std::printf("semente %u\n", semente);
  std::mt19937 aleatorio(semente);
  // Six pages of the pass's reading, each of which it keeps on the way.
  constexpr int kTotal = 60000;
  Crescer(kTotal);
  const std::string tabela = N("PEDIDO");
  const auto fonte = agente_.Fonte(tabela);
  ASSERT_EQ(fonte.size(), static_cast<size_t>(kTotal));
  const auto espelho = [&](const std::string& syncid, const TJson& dados) {
    agente_.Post("/dev/espelho",
                 {{"agente", agente_.Config().AgenteUUID}, {"tabela", tabela}, {"syncid", syncid}, {"dados", dados}});
  };
  espelho(std::next(fonte.begin(), 17)->first, nullptr);
  TJson mudada = std::prev(fonte.end(), 17)->second;
  mudada[N("TEXTO")] = "mudado na nuvem";
  espelho(std::prev(fonte.end(), 17)->first, mudada);
  espelho("7fffffff-0000-4000-8000-000000000000", fonte.begin()->second);
  // Slow comparisons, so the later kills can land among them.
  agente_.Post("/dev/falhas", {{"rota", "/api/v1/sync/conferencia"}, {"atraso_ms", 150}, {"vezes", 1000000}});

  auto con = agente_.Conectar();
  const auto passo = [&] { return Controle(*con, "confpasso:" + tabela); };
  for (int rodada = 1; rodada <= 3; ++rodada) {
    auto conferir = Iniciar(300 + rodada, {"conferir", tabela});
    if (rodada == 1) {
      const auto inicio = TRelogio::now();
      while (passo().empty() && conferir->Vivo() && TRelogio::now() - inicio < 60s) std::this_thread::sleep_for(2ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + aleatorio() % 900));
    }
    const bool vivo = conferir->Vivo();
    conferir->Matar();
    const std::string guardado = passo();
    std::printf("morte %d: %s; passo guardado: %s\n", rodada, vivo ? "durante a conferencia" : "ja tinha terminado",
                guardado.empty() ? "nenhum" : guardado.substr(0, guardado.find('\n')).c_str());
    if (rodada == 1) {
      ASSERT_TRUE(vivo) << teste::LerTudo(pasta_ / "saida301.txt");
      ASSERT_FALSE(guardado.empty()) << "the pass kept no position before it was killed";
    }
  }

  // The table's line: tabela origem espelho faixas curadas segundos.
  const auto curadas = [&](const TResultadoProcesso& r) {
    std::istringstream linhas(r.Saida);
    std::string linha, nome;
    long long origem = 0, no_espelho = 0, faixas = 0, curadas = -1;
    while (std::getline(linhas, linha)) {
      std::istringstream campos(linha);
      if (campos >> nome >> origem >> no_espelho >> faixas >> curadas && nome == tabela) return curadas;
    }
    return -1LL;
  };
  TExecucao execucao;
  execucao.Programa = pasta_ / "bin/VeltraneAgente";
  execucao.Argumentos = {"conferir", tabela};
  execucao.Pasta = pasta_.Caminho().string();
  execucao.Ambiente["VELTRANE_MAQUINA_DIR"] = maquina_;
  const TResultadoProcesso ate_o_fim = ExecutarProcesso(execucao);
  ASSERT_EQ(ate_o_fim.Codigo, 0) << ate_o_fim.Saida;
  EXPECT_GE(curadas(ate_o_fim), 0) << ate_o_fim.Saida;
  EXPECT_EQ(passo(), "");
  EXPECT_TRUE(agente_.Espelho(tabela) == agente_.Fonte(tabela));
  const TResultadoProcesso de_novo = ExecutarProcesso(execucao);
  EXPECT_EQ(de_novo.Codigo, 0) << de_novo.Saida;
  EXPECT_EQ(curadas(de_novo), 0) << de_novo.Saida;
}

// The reverse restore killed (SIGKILL) once it has kept a position: the ERP
// lost every row of the table, and the cloud's mirror holds them. The next
// restore command goes on from that position and ends with the database
// equal to the mirror, nothing sent back up, and a result that says so.
TEST_P(Confiabilidade, ARestoreKilledMidwayResumesAtTheNextCommandAndEndsEqual) {
  // Pages of the restore are 500 rows: it keeps its position twenty times.
  constexpr int kTotal = kLinhas;
  Crescer(kTotal);
  const std::string tabela = N("PEDIDO");
  const auto espelho = agente_.Espelho(tabela);
  ASSERT_EQ(espelho.size(), static_cast<size_t>(kTotal));
  auto con = agente_.Conectar();
  {
    // The rows are lost; their deletion is not to travel up either.
    con->Executar("delete from " + tabela);
    con->Executar("delete from " + PrefixoConferido(agente_.Config().Prefixo) + "J");
  }
  const auto comando = [&] {
    return agente_.Post("/dev/comandos", {{"agente", agente_.Config().AgenteUUID}, {"tipo", "restore_reverso"}})["id"]
        .get<int64_t>();
  };
  const auto contar = [&] { return con->ValorUnico("select count(*) from " + tabela).ComoInteiro(); };

  comando();
  {
    auto agente = Iniciar(400);
    const auto inicio = TRelogio::now();
    while (Controle(*con, "restore:pos").empty() && agente->Vivo() && TRelogio::now() - inicio < 90s) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(agente->Vivo()) << teste::LerTudo(pasta_ / "saida400.txt");
    agente->Matar();
  }
  const std::string posicao = Controle(*con, "restore:pos");
  const int64_t antes = contar();
  std::printf("morto com %lld de %d linhas restauradas; posicao %s\n", static_cast<long long>(antes), kTotal,
              posicao.c_str());
  ASSERT_FALSE(posicao.empty()) << "the restore kept no position before it was killed";
  ASSERT_LT(antes, kTotal);

  const int64_t segundo = comando();
  auto agente = Iniciar(401);
  TJson resultado;
  const auto inicio = TRelogio::now();
  while (resultado.is_null() && TRelogio::now() - inicio < 120s) {
    std::this_thread::sleep_for(250ms);
    resultado = LerJson(ObterJson(agente_.Url() + "/dev/comandos/" + std::to_string(segundo), "").Texto)
                    .value_or(TJson())["data"]["resultado"];
  }
  agente->Matar();
  ASSERT_FALSE(resultado.is_null()) << LogDosProcessos();
  EXPECT_EQ(resultado.value("ok", false), true) << resultado.dump();
  EXPECT_NE(resultado.dump().find("restore reverso concluido"), std::string::npos) << resultado.dump();
  const std::string log = LogDosProcessos();
  EXPECT_NE(log.find("restore reverso retomado em \"" + tabela + "\""), std::string::npos) << log;
  EXPECT_EQ(contar(), kTotal);
  EXPECT_TRUE(agente_.Fonte(tabela) == espelho);
  EXPECT_EQ(Controle(*con, "restore:pos"), "");
}

}  // namespace
}  // namespace veltrane
