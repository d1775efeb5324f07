// VeltraneSvc run as systemd runs it: its units written, checked by
// systemd's own verifier where the machine has it, and removed; the real
// program in a folder of its own, waiting for a configuration, running
// cycles once enrolled, stopping itself when the configuration is removed,
// and answering the stop request in the pause and within a journal window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "apoio_teste/u_agente_teste.h"
#include "apoio_teste/u_apoio_teste.h"
#include "control/u_updater.h"
#include "foundation/u_config.h"
#include "platform/u_plataforma.h"
#include "platform/u_processo.h"
#include "platform/u_servico_so.h"
#include "u_servico.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TRelogio = std::chrono::steady_clock;

bool Contem(const std::string& texto, const std::string& trecho) { return texto.find(trecho) != std::string::npos; }

size_t Vezes(const std::string& texto, const std::string& trecho) {
  size_t n = 0;
  for (size_t p = texto.find(trecho); p != std::string::npos; p = texto.find(trecho, p + 1)) ++n;
  return n;
}

// Waits up to `limite` for the condition; answers whether it came true.
template <typename F>
bool Esperar(F condicao, std::chrono::milliseconds limite = 30s) {
  const auto fim = TRelogio::now() + limite;
  while (TRelogio::now() < fim) {
    if (condicao()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condicao();
}

// The programs copied into a folder of their own, with a machine folder and
// a folder for the units.
class ProgramaDoServico : public ::testing::Test {
 protected:
  void SetUp() override { Preparar(pasta_ / "bin"); }

  void Preparar(const fs::path& bin) {
    bin_ = bin;
    fs::create_directories(bin_);
    fs::create_directories(unidades_);
    fs::copy_file(VELTRANE_SVC_EXE, bin_ / "VeltraneSvc");
    fs::copy_file(VELTRANE_AGENTE_EXE, bin_ / "VeltraneAgente");
  }

  TExecucao Execucao(std::vector<std::string> argumentos) const {
    TExecucao execucao;
    execucao.Programa = (bin_ / "VeltraneSvc").string();
    execucao.Argumentos = std::move(argumentos);
    execucao.Pasta = pasta_.Caminho().string();
    execucao.Ambiente["VELTRANE_MAQUINA_DIR"] = maquina_;
    execucao.Ambiente["VELTRANE_SYSTEMD_DIR"] = unidades_;
    execucao.Ambiente["VELTRANE_INTERVALO_CICLO"] = "1";
    return execucao;
  }

  std::string Log() const {
    if (!fs::is_directory(bin_ / "logs")) return std::string();
    for (const auto& e : fs::directory_iterator(bin_ / "logs")) {
      if (e.path().filename().string().rfind("ag_", 0) == 0) return teste::LerTudo(e.path());
    }
    return std::string();
  }

  teste::TPastaTemporaria pasta_;
  const std::string maquina_ = pasta_ / "maquina";
  const std::string unidades_ = pasta_ / "unidades";
  fs::path bin_;
};

// The three units for a folder whose name systemd would otherwise read as
// a specifier, a variable and a word break.
TEST_F(ProgramaDoServico, InstallWritesUnitsThatSystemdAcceptsAndUninstallRemovesThem) {
  Preparar(pasta_.Caminho() / "Veltrane 100% $HOME");
  auto r = ExecutarProcesso(Execucao({"install"}));
  ASSERT_EQ(r.Codigo, 0) << r.Saida;
  EXPECT_TRUE(Contem(r.Saida, "servico VeltraneAgente registrado.")) << r.Saida;

  const std::string servico = teste::LerTudo(fs::path(unidades_) / "VeltraneAgente.service");
  EXPECT_TRUE(Contem(servico, "Description=Veltrane - Agente de Sincronizacao\n")) << servico;
  const std::string pasta = pasta_.Caminho().string() + "/Veltrane 100%% $HOME";
  EXPECT_TRUE(Contem(servico, "ExecStart=\"" + pasta + "/VeltraneSvc\"\n")) << servico;
  EXPECT_TRUE(Contem(servico, "WorkingDirectory=" + pasta + "\n")) << servico;
  EXPECT_TRUE(Contem(servico, "Restart=on-failure\n")) << servico;
  EXPECT_TRUE(Contem(servico, "StandardOutput=journal\n")) << servico;
  EXPECT_TRUE(Contem(teste::LerTudo(fs::path(unidades_) / "VeltraneGuardiao.service"), "/VeltraneAgente\" guardian\n"));
  EXPECT_TRUE(Contem(teste::LerTudo(fs::path(unidades_) / "VeltraneGuardiao.timer"), "OnUnitActiveSec=5min\n"));

  if (fs::exists("/usr/bin/systemd-analyze")) {
    TExecucao verificar;
    verificar.Programa = "systemd-analyze";
    verificar.Argumentos = {"verify", unidades_ + "/VeltraneAgente.service", unidades_ + "/VeltraneGuardiao.service",
                            unidades_ + "/VeltraneGuardiao.timer"};
    auto v = ExecutarProcesso(verificar);
    EXPECT_EQ(v.Codigo, 0) << v.Saida;
    EXPECT_FALSE(Contem(v.Saida, "Veltrane")) << "no complaint names our units:\n" << v.Saida;
  }

  auto fora = ExecutarProcesso(Execucao({"uninstall", "silent"}));
  EXPECT_EQ(fora.Codigo, 0) << fora.Saida;
  EXPECT_EQ(fora.Saida, "") << "silent";
  EXPECT_TRUE(fs::is_empty(unidades_));
}

// Registration drives systemd (recorded here): the guardian's timer starts
// at once, so updates and restarts do not wait for the next boot; the
// service starts as soon as the machine is enrolled, and install says which.
TEST_F(ProgramaDoServico, InstallStartsTheGuardianAtOnceAndTheServiceOnceEnrolled) {
  teste::TVariavelDeAmbiente sistema("VELTRANE_SYSTEMD_DIR", unidades_);
  teste::TVariavelDeAmbiente maquina("VELTRANE_MAQUINA_DIR", maquina_);
  std::vector<std::string> comandos;
  DefinirControleServico([&](const std::string& comando) { comandos.push_back(comando); });
  const std::string pasta = (bin_ / "").string();
  const std::vector<std::string> registro = {"daemon-reload", "enable VeltraneAgente.service VeltraneGuardiao.timer",
                                             "start VeltraneGuardiao.timer"};

  const std::string antes = InstalarServico(pasta);
  EXPECT_EQ(comandos, registro);
  EXPECT_TRUE(Contem(antes, "maquina ainda nao ativada (sem " + pasta + "veltrane.ini): o servico VeltraneAgente "
                            "fica parado ate a ativacao"))
      << antes;

  TConfigAgente config;
  config.Endpoint = "http://127.0.0.1:1";
  config.Token = "token";
  SalvarConfig(pasta + "veltrane.ini", config);
  comandos.clear();
  const std::string depois = InstalarServico(pasta);
  auto esperados = registro;
  esperados.push_back("start VeltraneAgente.service");
  EXPECT_EQ(comandos, esperados);
  EXPECT_TRUE(Contem(depois, "maquina ativada: servico VeltraneAgente iniciado.\n")) << depois;
  DefinirControleServico(nullptr);
}

// The units run the programs as root at every boot and every 5 minutes: a
// folder or program another account could change is refused, with nothing
// registered and a message that says what to mend.
TEST_F(ProgramaDoServico, InstallRefusesProgramsAnotherAccountCouldChange) {
  teste::TVariavelDeAmbiente sistema("VELTRANE_SYSTEMD_DIR", unidades_);
  std::vector<std::string> comandos;
  DefinirControleServico([&](const std::string& comando) { comandos.push_back(comando); });
  const fs::path svc = bin_ / "VeltraneSvc";
  const fs::path agente = bin_ / "VeltraneAgente";
  struct {
    const char* nome;
    fs::path caminho;
    fs::perms modo;
    uid_t dono;  // 0: root
    const char* motivo;  // nullptr: accepted
  } casos[] = {
      {"folder writable by all", bin_, fs::perms(0777), 0, "pode ser alterado por outra conta (modo 0777)"},
      {"folder writable by its group", bin_, fs::perms(0775), 0, "pode ser alterado por outra conta (modo 0775)"},
      {"folder of another account", bin_, fs::perms(0755), 65534, "pertence ao usuario 65534, nao ao root"},
      {"folder above writable by all", pasta_.Caminho(), fs::perms(0777), 0, "(modo 0777)"},
      {"folder above writable by all, sticky as /tmp", pasta_.Caminho(), fs::perms(01777), 0, nullptr},
      {"service program writable by others", svc, fs::perms(0757), 0, "VeltraneSvc pode ser alterado"},
      {"console program of another account", agente, fs::perms(0755), 65534, "VeltraneAgente pertence ao usuario"},
  };
  for (const auto& caso : casos) {
    const auto modo_antes = fs::status(caso.caminho).permissions();
    fs::permissions(caso.caminho, caso.modo, fs::perm_options::replace);
    ASSERT_EQ(::chown(caso.caminho.c_str(), caso.dono, 0), 0);
    comandos.clear();
    if (caso.motivo) {
      try {
        InstalarServico((bin_ / "").string());
        ADD_FAILURE() << caso.nome << ": accepted";
      } catch (const EArquivo& e) {
        EXPECT_TRUE(Contem(e.what(), caso.motivo)) << caso.nome << ": " << e.what();
        EXPECT_TRUE(Contem(e.what(), "Os programas rodam como root")) << e.what();
      }
      EXPECT_TRUE(comandos.empty()) << caso.nome;
      EXPECT_TRUE(fs::is_empty(unidades_)) << caso.nome << ": nothing written";
    } else {
      EXPECT_NO_THROW(InstalarServico((bin_ / "").string())) << caso.nome;
      for (const auto& e : fs::directory_iterator(unidades_)) fs::remove(e.path());
    }
    fs::permissions(caso.caminho, modo_antes, fs::perm_options::replace);
    ASSERT_EQ(::chown(caso.caminho.c_str(), 0, 0), 0);
  }

  // Programs a package installed: the package's units are the ones.
  teste::GravarTudo((bin_ / kArquivoDoPacote).string(), "");
  try {
    InstalarServico((bin_ / "").string());
    ADD_FAILURE() << "programs of the package: accepted";
  } catch (const EArquivo& e) {
    EXPECT_TRUE(Contem(e.what(), "vieram do pacote veltrane-agente")) << e.what();
  }
  EXPECT_TRUE(comandos.empty());
  EXPECT_TRUE(fs::is_empty(unidades_));
  fs::remove(bin_ / kArquivoDoPacote);
  DefinirControleServico(nullptr);

  // The program itself says so and fails.
  fs::permissions(bin_, fs::perms(0777), fs::perm_options::replace);
  auto r = ExecutarProcesso(Execucao({"install"}));
  EXPECT_EQ(r.Codigo, 1);
  EXPECT_TRUE(Contem(r.Saida, "install falhou: recusado: " + bin_.string() + " pode ser alterado por outra conta"))
      << r.Saida;
  EXPECT_TRUE(fs::is_empty(unidades_));
}

// The log is open before the database client starts, so its start lines
// (here the firebird.conf written beside a fresh program) reach the file,
// not only the journal.
TEST_F(ProgramaDoServico, TheDatabaseClientStartLinesReachTheLogFile) {
  TProcessoFilho servico(Execucao({}), pasta_ / "saida.txt");
  ASSERT_TRUE(Esperar([&] { return Contem(Log(), "aguardando ativacao (rode o configurador)..."); })) << Log();
  const std::string log = Log();
  const size_t conf = log.find("  firebird.conf ajustado para aceitar Firebird 2.5 (Legacy_Auth)\r\n");
  EXPECT_NE(conf, std::string::npos) << log;
  EXPECT_LT(conf, log.find("servico Veltrane iniciado")) << log;
  EXPECT_TRUE(fs::exists(bin_ / "firebird.conf"));
}

// The service against an enrolled database and nuvem-dev. On Firebird the
// stop request also has to win over the client library, which takes SIGTERM
// for itself once loaded.
class Servico : public ProgramaDoServico, public ::testing::WithParamInterface<TDriver> {
 protected:
  void SetUp() override {
    ProgramaDoServico::SetUp();
    auto con = agente_.Conectar();
    con->Executar("create table " + T() + " (id integer not null primary key, nome varchar(60))");
    Inserir(1, 50, "cliente");
    agente_.AtivarEInstalar();
  }
  std::string T() const { return agente_.Pg() ? "cliente" : "CLIENTE"; }
  void Inserir(int de, int ate, const std::string& nome) {
    auto con = agente_.Conectar();
    if (agente_.Pg()) {
      con->Executar("insert into cliente select g, '" + nome + " ' || g from generate_series(" + std::to_string(de) +
                    ", " + std::to_string(ate) + ") g");
    } else {
      con->Executar("execute block as declare i integer = " + std::to_string(de) + "; begin while (i <= " +
                    std::to_string(ate) + ") do begin insert into CLIENTE (id, nome) values (:i, '" + nome +
                    " ' || :i); i = i + 1; end end");
    }
  }

  void SalvarConfigDoAgente() {
    teste::TVariavelDeAmbiente maquina("VELTRANE_MAQUINA_DIR", maquina_);
    SalvarConfig((bin_ / "veltrane.ini").string(), agente_.Config());
  }
  bool EspelhoIgualAFonte() { return agente_.Espelho(T()) == agente_.Fonte(T()); }
  size_t LinhasNoEspelho() { return agente_.Espelho(T()).size(); }

  teste::TAgenteTeste agente_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Servidores, Servico, ::testing::Values(TDriver::Firebird, TDriver::Postgres),
                         [](const auto& p) { return teste::NomeDoDriver(p.param); });

TEST_P(Servico, WaitsQuietlyRunsCyclesOnceEnrolledAndStopsWhenTheConfigurationIsRemoved) {
  TProcessoFilho servico(Execucao({}), pasta_ / "saida.txt");
  const std::string aguardando = "aguardando ativacao (rode o configurador)...";
  ASSERT_TRUE(Esperar([&] { return Contem(Log(), aguardando); })) << Log();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Vezes(Log(), aguardando), 1u) << "then silence";

  SalvarConfigDoAgente();
  ASSERT_TRUE(Esperar([&] { return EspelhoIgualAFonte(); })) << Log();
  {
    teste::TVariavelDeAmbiente maquina("VELTRANE_MAQUINA_DIR", maquina_);
    EXPECT_TRUE(FoiAtivado()) << "the marker is written once a usable configuration was seen";
  }
  // The load logs its end just after the server accepted its last batch.
  EXPECT_TRUE(Esperar([&] { return Contem(teste::LerTudo(pasta_ / "saida.txt"), "carga " + T() + ": concluida"); }, 5s))
      << "the journal gets every line too\n" << teste::LerTudo(pasta_ / "saida.txt");

  fs::remove(bin_ / "veltrane.ini");
  ASSERT_TRUE(Esperar([&] { return !servico.Vivo(); }, 10s)) << Log();
  EXPECT_EQ(servico.Terminar(), 0) << "a stop of its own is not a failure for systemd to restart";
  EXPECT_TRUE(Contem(Log(), "[ERRO] config/chave ausente apos ativacao (removida?) - encerrando o servico.")) << Log();
  EXPECT_TRUE(Contem(Log(), "servico Veltrane parado"));
}

// SIGTERM in the pause ends the service at once; during a long upload, after
// the window in flight, and the next start carries on from there.
TEST_P(Servico, TheStopRequestIsAnsweredInThePauseAndAfterTheCurrentWindow) {
  SalvarConfigDoAgente();
  {
    TProcessoFilho servico(Execucao({}), pasta_ / "saida1.txt");
    ASSERT_TRUE(Esperar([&] { return EspelhoIgualAFonte(); })) << Log();
    std::this_thread::sleep_for(300ms);
    const auto antes = TRelogio::now();
    EXPECT_EQ(servico.Terminar(), 0);
    EXPECT_LT(TRelogio::now() - antes, 2s) << "answered within a slice of the pause, not after it";
  }
  EXPECT_EQ(Vezes(Log(), "servico Veltrane parado"), 1u);

  Inserir(1000, 5999, "novo");
  agente_.Post("/dev/falhas", {{"rota", "/api/v1/sync/lotes"}, {"atraso_ms", 300}, {"vezes", 1000}});
  {
    TProcessoFilho servico(Execucao({}), pasta_ / "saida2.txt");
    ASSERT_TRUE(Esperar([&] { return LinhasNoEspelho() > 50; })) << Log();
    servico.Terminar();
  }
  const size_t no_espelho = LinhasNoEspelho();
  EXPECT_LT(no_espelho, 5050u) << "stopped before the whole journal went up";
  EXPECT_TRUE(Contem(Log(), " itens subidos nesta rodada).")) << Log();
  EXPECT_EQ(Vezes(Log(), "servico Veltrane parado"), 2u);

  agente_.Post("/dev/falhas", {{"rota", "/api/v1/sync/lotes"}, {"vezes", 0}});
  TProcessoFilho servico(Execucao({}), pasta_ / "saida3.txt");
  EXPECT_TRUE(Esperar([&] { return EspelhoIgualAFonte(); })) << Log();
}

}  // namespace
}  // namespace veltrane
