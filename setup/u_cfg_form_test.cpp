// The setup wizard driven through its own window (offscreen), against
// nuvem-dev and the real test servers: the page flow, the kind checks of a
// code, the adjustments of the connection page for PostgreSQL, and whole
// installation attempts with their backup, progress line and heartbeat.
//
// With VELTRANE_CAPTURAS set to a folder, the window saves a picture of
// every page it shows there (scripts/capturas runs these tests under Xvfb).
#include "u_cfg_form.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "apoio_teste/u_agente_teste.h"
#include "apoio_teste/u_pg_dump_teste.h"
#include "foundation/u_log.h"
#include "platform/u_plataforma.h"
#include "platform/u_processo.h"
#include "platform/u_servico_so.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using teste::TAgenteTeste;
using teste::TPastaTemporaria;

// One application for the whole program, never destroyed: taken down among
// the other statics at exit, the X11 platform crashes on its way out.
QApplication& Aplicacao() {
  // QApplication keeps references to argc and argv instead of copying them, so both must live as
  // long as the application; hence static storage. The list ends with a null pointer that argc
  // does not count.
  static int argc = 1;
  static char nome[] = "testes_assistente";
  static char* argv[] = {nome, nullptr};
  static QApplication* aplicacao = new QApplication(argc, argv);
  return *aplicacao;
}

// One dialog the wizard would have shown, recorded by the replacement that Janela installs.
struct TDialogoVisto {
  TTipoDialogo Tipo;
  std::string Texto;
};

// One installation heartbeat, with the number of tables done, the total and the table being worked
// on, as the replaced sender received them.
struct THeartbeatVisto {
  int64_t Feito, Total;
  std::string Tabela;
};

// A nuvem-dev with one code of each kind, a test database on one server,
// the service control recorded and a window made as the program makes it.
class TBancadaAssistente {
 protected:
  // The members are initialised in the order they are declared, not the order written here: the
  // folder has to exist before its path goes into the environment variable, and both come before
  // the agent.
  explicit TBancadaAssistente(TDriver driver)
      : driver_(driver), maquina_("VELTRANE_MAQUINA_DIR", pasta_.Caminho().string()), agente_(driver) {
    // Qt needs the application object before the first widget, and each test makes its windows
    // only after this constructor has run.
    Aplicacao();
    // The stop and start of an attempt come from the worker thread while the test may be reading
    // the list, so the recorder takes the lock. Nothing reaches a real service of the machine.
    DefinirControleServico([this](const std::string& acao) {
      std::lock_guard trava(trava_);
      servico_.push_back(acao);
    });
    // The two kinds are registered in different letter case on purpose ("firebird", "POSTGRES"),
    // since the comparison with the installation option has to ignore case. The prefixes differ
    // too, ABC and DEF, so a test can tell whose objects it finds.
    agente_.Post("/dev/codigos", {{"codigo", "COD-FB"}, {"sgbd", "firebird"}, {"cliente", "Padaria Sol"},
                                  {"prefixo", "ABC"}});
    agente_.Post("/dev/codigos", {{"codigo", "COD-PG"}, {"sgbd", "POSTGRES"}, {"cliente", "Mercado Lua"},
                                  {"prefixo", "DEF"}});
  }
  // The recorder holds a pointer to this bench and must not outlive it. The windows are local to
  // the test bodies, so they are already gone, and their destructors have waited for the worker.
  ~TBancadaAssistente() { DefinirControleServico(nullptr); }

  bool Pg() const { return driver_ == TDriver::Postgres; }
  TOpcaoInstalacao Opcao() const { return Pg() ? TOpcaoInstalacao::Postgres : TOpcaoInstalacao::Firebird; }

  // Makes a visible window whose settings all lie in the test's own folder. Its callbacks hold a
  // pointer to the bench, so the window has to be destroyed first. An empty pasta_programa leaves
  // the wizard with the folder of the executable.
  std::unique_ptr<TfrmConfig> Janela(TOpcaoInstalacao opcao, const std::string& pasta_programa = "") {
    TOpcoesAssistente opcoes;
    opcoes.Opcao = opcao;
    opcoes.Endpoint = agente_.Url();
    opcoes.ArquivoConfig = pasta_ / "veltrane.ini";
    opcoes.PastaPrograma = pasta_programa;
    if (const char* capturas = std::getenv("VELTRANE_CAPTURAS")) opcoes.PastaCapturas = capturas;
    auto janela = std::make_unique<TfrmConfig>(opcoes);
    // A modal message box would block the test for ever. Dialogs are recorded without the lock
    // because they are raised on the user-interface thread, which is also the thread that runs the
    // test.
    janela->TrocarDialogo([this](TTipoDialogo tipo, const QString& texto) {
      dialogos_.push_back({tipo, texto.toStdString()});
    });
    // Runs on the worker thread in the middle of an installation. It checks two sides of the same
    // moment: the configuration in memory already carries the token, while the file is read again
    // to see whether a token or a prefix has reached it too early.
    janela->TrocarEnvioProgresso([this](const TConfigAgente& config, int64_t feito, int64_t total,
                                        const std::string& tabela) {
      EXPECT_FALSE(config.Token.empty());
      // What a program started now (or after a crash of the wizard) would
      // find in the file.
      TConfigAgente no_arquivo;
      CarregarConfig(pasta_ / "veltrane.ini", no_arquivo);
      std::lock_guard trava(trava_);
      heartbeats_.push_back({feito, total, tabela});
      identidade_durante_.push_back(!no_arquivo.Token.empty() || !no_arquivo.Prefixo.empty());
    });
    // isVisible is true only when the window and all the parents of a control are shown, so the
    // checks on buttons and on closing need a window that is really on display.
    janela->show();
    return janela;
  }

  // Sends mouse events instead of calling AvancarClick and its like directly, so the connection
  // between button and handler is tested as well.
  static void Clicar(QPushButton* botao) { QTest::mouseClick(botao, Qt::LeftButton); }
  // Clearing first removes a default already in the field; typing key by key then runs whatever
  // the field does on each keystroke, such as turning the code into upper case. An empty text
  // simply leaves the field empty.
  static void Digitar(QLineEdit* edicao, const QString& texto) {
    edicao->clear();
    QTest::keyClicks(edicao, texto);
  }
  // Lets the user-interface thread run the calls queued to it until the
  // condition holds (two minutes at most).
  static bool Esperar(const std::function<bool()>& condicao) {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The wait has to run the event loop: Ocupado changes through a call queued to this thread, so
    // a plain sleep here would never see the attempt end. The condition is tested before the first
    // wait and may already hold.
    while (!condicao()) {
      if (std::chrono::steady_clock::now() > limite) return false;
      QTest::qWait(20);
    }
    QTest::qWait(100);  // what the end queued after itself (the picture)
    return true;
  }
  // Splits the log into its lines. An empty log gives one empty string and not an empty list, so
  // front() and back() can be used on the result.
  static std::vector<std::string> Linhas(const TfrmConfig& janela) {
    std::vector<std::string> linhas;
    for (const QString& l : janela.memoLog->toPlainText().split('\n')) linhas.push_back(l.toStdString());
    return linhas;
  }
  // Returns a copy made under the lock, so the caller can compare it while the worker goes on
  // recording.
  std::vector<std::string> Servico() {
    std::lock_guard trava(trava_);
    return servico_;
  }

  // From page 1 to the connection page with a code, the fields filled for
  // the test database.
  void AteAConexao(TfrmConfig& janela, const QString& codigo) {
    // The window must be on page 1. The code may be given in lower case or with spaces around it,
    // as some tests do.
    Clicar(janela.btnAvancar);
    Digitar(janela.edCodigo, codigo);
    Clicar(janela.btnAvancar);
    ASSERT_EQ(janela.Passo(), 3);
    const TConfigAgente& banco = agente_.Config();
    // The fields are filled only after page 3 is reached, because the way into it may replace the
    // port and the user; what is typed now stays.
    Digitar(janela.edHost, QString::fromStdString(banco.LocalHost));
    Digitar(janela.edPorta, QString::number(banco.LocalPorta));
    Digitar(janela.edCaminho, QString::fromStdString(banco.LocalCaminho));
    Digitar(janela.edUsuario, QString::fromStdString(banco.LocalUsuario));
    Digitar(janela.edSenha, QString::fromStdString(banco.LocalSenha));
  }

  TDriver driver_;
  // The order of these members matters: maquina_ takes its value from pasta_ and agente_ is made
  // after both. Destruction runs the other way, so the folder goes after the agent.
  TPastaTemporaria pasta_;
  teste::TVariavelDeAmbiente maquina_;
  TAgenteTeste agente_;
  // Guards the records written from the worker thread: servico_, heartbeats_ and
  // identidade_durante_. dialogos_ is left out, as only the user-interface thread uses it.
  std::mutex trava_;
  std::vector<std::string> servico_;
  std::vector<THeartbeatVisto> heartbeats_;
  std::vector<bool> identidade_durante_;  // an identity in the file at each heartbeat
  std::vector<TDialogoVisto> dialogos_;
};

// What does not depend on the server: the code's checks and the page flow
// (on a PostgreSQL database, which a failing dump program can also protect).
class Assistente : public ::testing::Test, public TBancadaAssistente {
 protected:
  Assistente() : TBancadaAssistente(TDriver::Postgres) {}
};

// Whole attempts, on each server.
class AssistenteNosServidores : public ::testing::TestWithParam<TDriver>, public TBancadaAssistente {
 protected:
  // googletest sets the parameter before it constructs the fixture, so the server can be chosen
  // this early.
  AssistenteNosServidores() : TBancadaAssistente(GetParam()) {}
};

// The name gives the kind of the code first and the option of the wizard second. The message
// advises the kind of the code, as the code is taken to be right and the installation wrong.
const char* const kPostgresNaOpcaoFirebird =
    "Este codigo e' de um sistema com banco PostgreSQL, mas o Veltrane foi instalado nesta maquina na opcao "
    "Firebird. Desinstale, rode o instalador de novo e escolha \"PostgreSQL\".";
const char* const kFirebirdNaOpcaoPostgres =
    "Este codigo e' de um sistema com banco Firebird, mas o Veltrane foi instalado nesta maquina na opcao "
    "PostgreSQL. Desinstale, rode o instalador de novo e escolha \"Firebird\".";

// The field shows the code in upper case but keeps its spaces, while the lookup ignores them: "
// cod-pg " is displayed as "  COD-PG " and is still found. Each refusal leaves the wizard on page
// 2 with exactly one dialog, and an accepted code moves to page 3 with none.
TEST_F(Assistente, TheCodeIsUpperCasedTrimmedAndCheckedAgainstTheInstallationOption) {
  struct TCaso {
    TOpcaoInstalacao Opcao;
    QString Digitado, Mostrado;
    int Passo;
    // Empty when the code is accepted. Otherwise the text is compared only as a beginning, since a
    // failed lookup puts a variable reason in the middle.
    std::optional<TDialogoVisto> Dialogo;
    // Read only for the cases that reach page 3, so the refused ones leave them out.
    std::string Passo3 = {}, Caminho = {}, Cliente = {};
    // Browsing for a file makes sense for a Firebird path, not for the name of a PostgreSQL
    // database.
    bool Procurar = true;
  } casos[] = {
      {TOpcaoInstalacao::Firebird, "  cod-pg ", "  COD-PG ", 2, TDialogoVisto{TTipoDialogo::Erro, kPostgresNaOpcaoFirebird}},
      {TOpcaoInstalacao::Postgres, "cod-fb", "COD-FB", 2, TDialogoVisto{TTipoDialogo::Erro, kFirebirdNaOpcaoPostgres}},
      {TOpcaoInstalacao::Firebird, "   ", "   ", 2, TDialogoVisto{TTipoDialogo::Aviso, "Informe o codigo de ativacao."}},
      {TOpcaoInstalacao::Firebird, "nao-existe", "NAO-EXISTE", 2,
       TDialogoVisto{TTipoDialogo::Erro, "Nao foi possivel validar o codigo de ativacao:\r\n\r\n"}},
      {TOpcaoInstalacao::Firebird, " cod-fb ", " COD-FB ", 3, std::nullopt,
       "Passo 2 de 3 - Conexao com o banco Firebird", "Caminho do banco (.fdb)", "Cliente: Padaria Sol", true},
      {TOpcaoInstalacao::Postgres, "cod-pg", "COD-PG", 3, std::nullopt,
       "Passo 2 de 3 - Conexao com o banco PostgreSQL", "Nome do database", "Cliente: Mercado Lua", false},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.Digitado.toStdString());
    // The bench keeps the dialogs of every window it made, so the list is emptied for the count of
    // one to hold in each case.
    dialogos_.clear();
    auto janela = Janela(caso.Opcao);
    Clicar(janela->btnAvancar);
    Digitar(janela->edCodigo, caso.Digitado);
    EXPECT_EQ(janela->edCodigo->text(), caso.Mostrado);
    Clicar(janela->btnAvancar);
    EXPECT_EQ(janela->Passo(), caso.Passo);
    if (caso.Dialogo) {
      ASSERT_EQ(dialogos_.size(), 1u);
      EXPECT_EQ(dialogos_[0].Tipo, caso.Dialogo->Tipo);
      EXPECT_EQ(dialogos_[0].Texto.substr(0, caso.Dialogo->Texto.size()), caso.Dialogo->Texto);
      if (caso.Dialogo->Texto.starts_with("Nao foi possivel")) {
        EXPECT_TRUE(dialogos_[0].Texto.ends_with("\r\n\r\nConfira o codigo e a conexao com a internet."));
      }
    } else {
      EXPECT_TRUE(dialogos_.empty());
      EXPECT_EQ(janela->lblPasso3->text().toStdString(), caso.Passo3);
      EXPECT_EQ(janela->lblCaminho->text().toStdString(), caso.Caminho);
      EXPECT_EQ(janela->lblCliente->text().toStdString(), caso.Cliente);
      EXPECT_EQ(janela->btnProcurar->isVisible(), caso.Procurar);
    }
  }
}

// Port and user are judged separately and as whole values: 3051 with SysDba keeps the port and
// changes only the user, while 30500 and SYSDBAS merely begin like the defaults and stay. The user
// is compared without regard to case.
TEST_F(Assistente, ThePostgresConnectionPageTakesOnlyTheFirebirdDefaults) {
  struct TCaso {
    QString Porta, Usuario, PortaDepois, UsuarioDepois;
  } casos[] = {
      {"3050", "SYSDBA", "5432", "postgres"},
      {"3050", "sysdba", "5432", "postgres"},
      {"3051", "SysDba", "3051", "postgres"},
      {"5433", "erp", "5433", "erp"},
      {"30500", "SYSDBAS", "30500", "SYSDBAS"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE((caso.Porta + " " + caso.Usuario).toStdString());
    auto janela = Janela(TOpcaoInstalacao::Postgres);
    // Typed while the window is still on page 1, so that the values are in place before the step
    // from page 2 to page 3 adjusts them.
    Digitar(janela->edPorta, caso.Porta);
    Digitar(janela->edUsuario, caso.Usuario);
    Clicar(janela->btnAvancar);
    Digitar(janela->edCodigo, "COD-PG");
    Clicar(janela->btnAvancar);
    ASSERT_EQ(janela->Passo(), 3);
    EXPECT_EQ(janela->edPorta->text(), caso.PortaDepois);
    EXPECT_EQ(janela->edUsuario->text(), caso.UsuarioDepois);
  }
}

TEST_P(AssistenteNosServidores, TheButtonsFollowThePagesAndAnEmptyDatabaseIsRefusedByKind) {
  auto janela = Janela(Opcao());
  struct TEstado {
    QString Avancar;
    bool AvancarAtivo, VoltarAtivo, CancelarAtivo;
  };
  // Compares the page and the whole state of the three buttons at once, so that a button left over
  // from an earlier page is noticed at each step.
  auto conferir = [&](int passo, const TEstado& estado) {
    SCOPED_TRACE(passo);
    EXPECT_EQ(janela->Passo(), passo);
    EXPECT_EQ(janela->btnAvancar->text(), estado.Avancar);
    EXPECT_EQ(janela->btnAvancar->isEnabled(), estado.AvancarAtivo);
    EXPECT_EQ(janela->btnVoltar->isEnabled(), estado.VoltarAtivo);
    EXPECT_EQ(janela->btnCancelar->isEnabled(), estado.CancelarAtivo);
  };
  conferir(1, {"Avancar", true, false, true});
  Clicar(janela->btnAvancar);
  conferir(2, {"Avancar", true, true, true});
  Clicar(janela->btnVoltar);
  conferir(1, {"Avancar", true, false, true});
  Clicar(janela->btnAvancar);
  Digitar(janela->edCodigo, Pg() ? "cod-pg" : "cod-fb");
  Clicar(janela->btnAvancar);
  conferir(3, {"Avancar", true, true, true});
  // A name made only of spaces counts as empty. The refusal is a warning, keeps page 3 with its
  // buttons as they were and starts no attempt.
  Digitar(janela->edCaminho, "   ");
  Clicar(janela->btnAvancar);
  conferir(3, {"Avancar", true, true, true});
  ASSERT_EQ(dialogos_.size(), 1u);
  EXPECT_EQ(dialogos_[0].Tipo, TTipoDialogo::Aviso);
  EXPECT_EQ(dialogos_[0].Texto, Pg() ? "Informe o nome do database." : "Informe o caminho do banco (.fdb).");
  Clicar(janela->btnVoltar);
  conferir(2, {"Avancar", true, true, true});
  Clicar(janela->btnCancelar);
  EXPECT_FALSE(janela->isVisible());
}

TEST_P(AssistenteNosServidores, TheConnectionTestCountsTheUserTablesOrSaysWhyItFailed) {
  // One table in a new database makes the expected count exactly 1, so a system table counted by
  // mistake would show.
  agente_.Conectar()->Executar("create table produtos (id integer not null primary key)");
  auto janela = Janela(Opcao());
  AteAConexao(*janela, Pg() ? "cod-pg" : "cod-fb");
  Clicar(janela->btnTestar);
  // Read straight after the click, without Esperar: the connection test has finished by the time
  // the click returns.
  EXPECT_EQ(janela->lblTeste->text(), "Conexao OK - 1 tabelas de usuario.");
  EXPECT_EQ(janela->lblTeste->palette().color(QPalette::WindowText), QColor(0, 128, 0));
  Digitar(janela->edSenha, "senha errada");
  Clicar(janela->btnTestar);
  EXPECT_TRUE(janela->lblTeste->text().startsWith("Falha: ")) << janela->lblTeste->text().toStdString();
  // "Falha: " is 7 characters long, so a longer text means that a reason follows it.
  EXPECT_GT(janela->lblTeste->text().size(), 7);
  EXPECT_EQ(janela->lblTeste->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  EXPECT_EQ(janela->Passo(), 3);
}

// A clock that moves one second each time it is read.
std::function<TMomento()> RelogioDeUmSegundo() {
  // std::function copies what it holds, so the counter is shared between the copies and not
  // restarted in each. It is atomic because the worker reads the clock. The first reading gives
  // the start time itself, as the increment comes afterwards.
  auto leituras = std::make_shared<std::atomic<int>>(0);
  const TMomento inicio = Agora();
  return [leituras, inicio] { return inicio + std::chrono::seconds((*leituras)++); };
}

TEST_P(AssistenteNosServidores, AnInstallationEnrolsBacksUpAndInstallsWithOneProgressLineAndAHeartbeatAMinute) {
  // Enough tables for the progress to cover more than five minutes of the
  // clock that moves a second per table.
  const int tabelas = Pg() ? 300 : 3;
  {
    auto con = agente_.Conectar();
    for (int i = 1; i <= tabelas; ++i) {
      char nome[16];
      // Padding with zeros makes the order by name equal to the order by number, so t300 is the
      // last table worked on, as the final progress line expects.
      std::snprintf(nome, sizeof nome, "t%03d", i);
      con->Executar(std::string("create table ") + nome + " (id integer not null primary key)");
    }
  }
  // This window gets no program folder, so the wizard looks for pg_dump beside the executable of
  // the tests. The Firebird backup is made by the server and needs no such program.
  if (Pg()) teste::PgDumpAoLadoDoPrograma();
  auto janela = Janela(Opcao());
  janela->TrocarRelogio(RelogioDeUmSegundo());
  AteAConexao(*janela, Pg() ? "  cod-pg " : " cod-fb");
  // An empty user field installs as the kind's default user.
  if (!Pg()) Digitar(janela->edUsuario, "");
  Clicar(janela->btnAvancar);
  // The worker may already be running, but what it queues waits for the event loop, which does not
  // turn before Esperar. The waiting state can therefore be checked here without a race.
  EXPECT_EQ(janela->Passo(), 4);
  EXPECT_EQ(janela->btnAvancar->text(), "Aguarde...");
  EXPECT_FALSE(janela->btnCancelar->isEnabled());
  ASSERT_TRUE(Esperar([&] { return !janela->Ocupado(); }));

  const auto linhas = Linhas(*janela);
  const std::string prefixo = Pg() ? "DEF" : "ABC";
  // Gives "  estrutura: 300/300 tabelas (t300)..." for PostgreSQL and "  estrutura: 3/3 tabelas
  // (T003)..." for Firebird, which stores unquoted names in upper case where PostgreSQL stores
  // them in lower case.
  const std::string ultima = std::string("  estrutura: ") + std::to_string(tabelas) + "/" + std::to_string(tabelas) +
                             " tabelas (" + (Pg() ? "t" : "T") + (tabelas == 300 ? "300" : "003") + ")...";
  // The count is ten for 3 tables and for 300 alike, because each progress report replaces the one
  // before it instead of adding a line.
  ASSERT_EQ(linhas.size(), 10u) << janela->memoLog->toPlainText().toStdString();
  EXPECT_EQ(linhas[0], "Salvando a configuracao local...");
  EXPECT_EQ(linhas[1], "Lendo a estrutura do banco e ativando na nuvem...");
  EXPECT_EQ(linhas[2], "Ativado. Prefixo dos objetos: " + prefixo);
  EXPECT_EQ(linhas[3], "Fazendo backup do banco antes de qualquer alteracao (seguranca)...");
  EXPECT_TRUE(linhas[4].starts_with("Backup salvo em: ")) << linhas[4];
  EXPECT_EQ(linhas[5], "Removendo a estrutura do sincronizador anterior, se houver...");
  EXPECT_EQ(linhas[6], "Criando a estrutura de sincronizacao no banco...");
  EXPECT_EQ(linhas[7], "  (bancos grandes reescrevem cada linha p/ gerar a chave e podem levar alguns minutos)");
  EXPECT_EQ(linhas[8], ultima);
  EXPECT_EQ(linhas[9], "Concluido com sucesso!");
  EXPECT_EQ(janela->lblStatus->text(), "Pronto! Clique em Avancar.");
  EXPECT_EQ(janela->btnAvancar->text(), "Avancar");
  EXPECT_TRUE(janela->btnAvancar->isEnabled());
  EXPECT_FALSE(janela->btnVoltar->isEnabled());

  // The heartbeat went at the first table and then once a minute at most.
  {
    std::lock_guard trava(trava_);
    std::vector<int64_t> feitos;
    for (const auto& h : heartbeats_) {
      feitos.push_back(h.Feito);
      EXPECT_EQ(h.Total, tabelas);
    }
    // At one second per table, table 61 comes exactly 60 seconds after the first and sends
    // nothing; table 62, at 61 seconds, does. The steps of 61 give 123, 184 and 245, and the next
    // would be 306, past the 300 tables. Three tables never get beyond the first heartbeat.
    EXPECT_EQ(feitos, Pg() ? std::vector<int64_t>({1, 62, 123, 184, 245}) : std::vector<int64_t>({1}));
    // While the structure was half-made the file gave no identity to act with.
    EXPECT_EQ(identidade_durante_, std::vector<bool>(feitos.size(), false));
  }
  // The backup exists, the service was stopped and started again, the flag is gone.
  const std::string backup = linhas[4].substr(std::string("Backup salvo em: ").size());
  EXPECT_TRUE(fs::exists(backup)) << backup;
  // For PostgreSQL the backup goes under the folder of the executable, outside the test's
  // temporary folder, so it has to be removed by hand.
  fs::remove(backup);
  // Ocupado turns false before the worker has finished restarting the service, so the start and
  // the removal of the flag are waited for separately.
  ASSERT_TRUE(Esperar([&] { return Servico().size() == 2; }));
  EXPECT_EQ(Servico(), (std::vector<std::string>{"stop", "start"}));
  EXPECT_TRUE(Esperar([] { return !InstalacaoEmCurso(); }));
  // The configuration holds the identity received and the connection typed.
  TConfigAgente salva;
  ASSERT_TRUE(CarregarConfig(pasta_ / "veltrane.ini", salva));
  EXPECT_EQ(salva.Prefixo, prefixo);
  EXPECT_FALSE(salva.Token.empty());
  EXPECT_EQ(salva.LocalCaminho, agente_.Config().LocalCaminho);
  // For Firebird the user field was left empty, so the name found here is the default that the
  // installation filled in.
  EXPECT_EQ(salva.LocalUsuario, agente_.Config().LocalUsuario);
  EXPECT_EQ(salva.Endpoint, agente_.Url());

  Clicar(janela->btnAvancar);
  EXPECT_EQ(janela->Passo(), 5);
  EXPECT_EQ(janela->btnAvancar->text(), "Concluir");
  // The condition holds at once, which leaves only the short wait at the end of Esperar: time for
  // page 5 to be drawn and its picture saved before the window closes.
  Esperar([] { return true; });
  Clicar(janela->btnAvancar);
  EXPECT_FALSE(janela->isVisible());
}

TEST_F(Assistente, AFailedBackupLeavesTheDatabaseUntouchedAndTryAgainStartsOver) {
  agente_.Conectar()->Executar("create table vendas (id integer primary key)");
  TPastaTemporaria programa;
  // A script in the place of pg_dump that fails in a known way. Its exit code and its error text
  // must both appear in the last line of the log.
  teste::GravarTudo(programa / "pg_dump", "#!/bin/sh\necho 'pg_dump: error: disco cheio' >&2\nexit 1\n");
  fs::permissions(programa / "pg_dump", fs::perms::owner_all);
  auto janela = Janela(TOpcaoInstalacao::Postgres, programa.Caminho().string() + "/");
  AteAConexao(*janela, "cod-pg");
  Clicar(janela->btnAvancar);
  ASSERT_TRUE(Esperar([&] { return !janela->Ocupado(); }));

  const auto linhas = Linhas(*janela);
  ASSERT_FALSE(linhas.empty());
  EXPECT_EQ(linhas.back(), "ERRO: pg_dump falhou (codigo 1): pg_dump: error: disco cheio");
  EXPECT_EQ(janela->lblStatus->text(), "Ocorreu um erro. Volte e revise os dados, ou tente de novo.");
  EXPECT_EQ(janela->btnAvancar->text(), "Tentar de novo");
  EXPECT_TRUE(janela->btnAvancar->isEnabled());
  EXPECT_TRUE(janela->btnVoltar->isEnabled());
  EXPECT_TRUE(janela->btnCancelar->isEnabled());
  EXPECT_FALSE(janela->Sucesso());
  // A failed attempt must start the service again just as a successful one does, or the machine
  // would be left without it.
  ASSERT_TRUE(Esperar([&] { return Servico().size() == 2; }));
  EXPECT_EQ(Servico(), (std::vector<std::string>{"stop", "start"}));
  EXPECT_TRUE(Esperar([] { return !InstalacaoEmCurso(); }));
  {
    auto con = agente_.Conectar();
    // DEF is the prefix that came with the code, and ilike is needed because PostgreSQL keeps
    // unquoted names in lower case. The next two queries look for the added column and for
    // triggers, leaving out those the server makes itself for constraints.
    EXPECT_EQ(con->ValorUnico("select count(*) from pg_class where relname ilike 'def%'").ComoInteiro(), 0);
    EXPECT_EQ(con->ValorUnico("select count(*) from information_schema.columns where table_name = 'vendas' "
                              "and column_name ilike 'uuid'")
                  .ComoInteiro(),
              0);
    EXPECT_EQ(con->ValorUnico("select count(*) from pg_trigger where not tgisinternal").ComoInteiro(), 0);
  }

  // With a dump program that works, the next attempt starts from the top.
  fs::remove(programa / "pg_dump");
  // The helper's path is itself a link, so its target is read and the new link leads straight to
  // the real program.
  fs::create_symlink(fs::read_symlink(teste::PgDumpAoLadoDoPrograma()), programa / "pg_dump");
  Clicar(janela->btnAvancar);
  // The click has already cleared the log, and the first line of the new worker is still in the
  // queue because the event loop has not run since.
  EXPECT_EQ(janela->memoLog->toPlainText(), "");
  ASSERT_TRUE(Esperar([&] { return !janela->Ocupado(); }));
  const auto novas = Linhas(*janela);
  EXPECT_EQ(novas.front(), "Salvando a configuracao local...");
  EXPECT_EQ(novas.back(), "Concluido com sucesso!");
  EXPECT_EQ(std::count_if(novas.begin(), novas.end(), [](const auto& l) { return l.starts_with("ERRO"); }), 0);
  EXPECT_TRUE(janela->Sucesso());
  // The record was not cleared, so the second attempt's stop and start bring it to four.
  Esperar([&] { return Servico().size() == 4; });
}

TEST_F(Assistente, ARefusedEnrolmentKeepsTheConnectionDataAndChangesNothing) {
  agente_.Conectar()->Executar("create table vendas (id integer primary key)");
  // No folder of this name is made, so there is no pg_dump in it: the attempt has to end at the
  // enrolment, before a backup is tried.
  auto janela = Janela(TOpcaoInstalacao::Postgres, pasta_.Caminho().string() + "/sem-pg-dump/");
  AteAConexao(*janela, "cod-pg");
  agente_.Post("/dev/falhas", {{"rota", "/api/v1/ativacao"}, {"status", 403}});
  Clicar(janela->btnAvancar);
  ASSERT_TRUE(Esperar([&] { return !janela->Ocupado(); }));

  const auto linhas = Linhas(*janela);
  // The two opening lines and the failure. Neither the prefix nor the backup is announced after a
  // refusal.
  ASSERT_EQ(linhas.size(), 3u) << janela->memoLog->toPlainText().toStdString();
  EXPECT_TRUE(linhas[2].starts_with("FALHA na ativacao: ")) << linhas[2];
  EXPECT_GT(linhas[2].size(), std::string("FALHA na ativacao: ").size());
  EXPECT_EQ(janela->lblStatus->text(), "Nao foi possivel ativar. Volte e revise os dados, ou tente de novo.");
  EXPECT_EQ(janela->btnAvancar->text(), "Tentar de novo");
  EXPECT_TRUE(janela->btnVoltar->isEnabled());
  ASSERT_TRUE(Esperar([&] { return Servico().size() == 2; }));
  EXPECT_EQ(Servico(), (std::vector<std::string>{"stop", "start"}));
  TConfigAgente salva;
  // On a machine not enrolled before, the connection typed is kept for the next try while token
  // and prefix stay empty. The kind is stored in lower case although the code was registered as
  // "POSTGRES".
  ASSERT_TRUE(CarregarConfig(pasta_ / "veltrane.ini", salva));
  EXPECT_EQ(salva.LocalCaminho, agente_.Config().LocalCaminho);
  EXPECT_EQ(salva.Sgbd, "postgres");
  EXPECT_TRUE(salva.Token.empty());
  EXPECT_TRUE(salva.Prefixo.empty());
  EXPECT_EQ(agente_.Conectar()->ValorUnico("select count(*) from pg_class where relname ilike 'def%'").ComoInteiro(),
            0);
}

// A machine already enrolled and working: an attempt that ends before its
// first change to the database (a mistyped code, a backup that fails) leaves
// its configuration exactly as it was, identity and prefix included.
TEST_F(Assistente, AnAttemptThatEndsBeforeChangingTheDatabaseKeepsTheWorkingConfiguration) {
  agente_.Conectar()->Executar("create table vendas (id integer primary key)");
  TConfigAgente trabalhando = agente_.Config();
  trabalhando.Token = "token-que-funciona-0123456789";
  trabalhando.AgenteUUID = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // Differs from the DEF that the code would bring, so an identity written too early changes the
  // file.
  trabalhando.Prefixo = "OLD";
  SalvarConfig(pasta_ / "veltrane.ini", trabalhando);
  // The file is compared as raw text, so even a rewrite with the same values in another layout
  // would be noticed.
  const std::string antes = teste::LerTudo(pasta_ / "veltrane.ini");

  TPastaTemporaria programa;
  teste::GravarTudo(programa / "pg_dump", "#!/bin/sh\necho 'pg_dump: error: disco cheio' >&2\nexit 1\n");
  fs::permissions(programa / "pg_dump", fs::perms::owner_all);
  struct TCaso {
    const char* Nome;
    int StatusDaAtivacao;  // 0: the enrolment succeeds
    std::string Fim;
  } casos[] = {
      {"codigo recusado", 403, "FALHA na ativacao: "},
      {"backup falhou", 0, "ERRO: pg_dump falhou (codigo 1): pg_dump: error: disco cheio"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.Nome);
    // Cleared without the lock: the window of the previous case is gone, and its destructor waited
    // for the worker, so no other thread writes here.
    servico_.clear();
    // The second case needs the enrolment to succeed, since only then is the backup reached, so it
    // posts the same route with zero failures in place of the first case's refusal.
    agente_.Post("/dev/falhas", caso.StatusDaAtivacao ? TJson{{"rota", "/api/v1/ativacao"}, {"status", 403}}
                                                      : TJson{{"rota", "/api/v1/ativacao"}, {"vezes", 0}});
    auto janela = Janela(TOpcaoInstalacao::Postgres, programa.Caminho().string() + "/");
    AteAConexao(*janela, "cod-pg");
    Clicar(janela->btnAvancar);
    ASSERT_TRUE(Esperar([&] { return !janela->Ocupado(); }));
    EXPECT_TRUE(Linhas(*janela).back().starts_with(caso.Fim)) << janela->memoLog->toPlainText().toStdString();
    // Waiting for the start puts the comparison after the end of the attempt, when a late write to
    // the file would already have happened.
    ASSERT_TRUE(Esperar([&] { return Servico().size() == 2; }));
    EXPECT_EQ(teste::LerTudo(pasta_ / "veltrane.ini"), antes);
  }
}

// A Firebird database whose pre-install backup fails, then the real service
// program started as the attempt's end starts it, beside the file the wizard
// wrote: for cycle after cycle nobody creates a capture object, adds a
// column or writes a row. The database is reached through a folder the
// server cannot write, where its backup (written beside the database as the
// path names it) cannot be made.
class AssistenteFirebird : public ::testing::Test, public TBancadaAssistente {
 protected:
  AssistenteFirebird() : TBancadaAssistente(TDriver::Firebird) {}
};

TEST_F(AssistenteFirebird, AFailedBackupLeavesTheDatabaseToNobodyTheRealServiceIncluded) {
  {
    auto con = agente_.Conectar();
    con->Executar("create table VENDAS (ID integer not null primary key, NOME varchar(20))");
    con->Executar("insert into VENDAS (ID, NOME) values (1, 'um')");
  }
  TPastaTemporaria fora;
  // Execute permission alone lets the server pass through the folder to the database but not
  // create a file in it. This depends on the server running as another, unprivileged user than the
  // tests.
  fs::permissions(fora.Caminho(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string caminho = fora / "dados.fdb";
  fs::create_symlink(agente_.Config().LocalCaminho, caminho);
  fs::copy_file(VELTRANE_SVC_EXE, pasta_ / "VeltraneSvc");

  auto janela = Janela(TOpcaoInstalacao::Firebird);
  AteAConexao(*janela, "cod-fb");
  // Replaces the direct path that AteAConexao typed with the one through the link, which leads to
  // the same database.
  Digitar(janela->edCaminho, QString::fromStdString(caminho));
  Clicar(janela->btnAvancar);
  ASSERT_TRUE(Esperar([&] { return !janela->Ocupado(); }));
  const auto linhas = Linhas(*janela);
  EXPECT_EQ(linhas[3], "Fazendo backup do banco antes de qualquer alteracao (seguranca)...");
  // The server's message may run over several lines.
  EXPECT_TRUE(linhas[4].starts_with("ERRO: ")) << janela->memoLog->toPlainText().toStdString();
  EXPECT_EQ(janela->lblStatus->text(), "Ocorreu um erro. Volte e revise os dados, ou tente de novo.");
  ASSERT_TRUE(Esperar([&] { return Servico().size() == 2; }));
  EXPECT_EQ(Servico(), (std::vector<std::string>{"stop", "start"}));

  TExecucao execucao;
  execucao.Programa = pasta_ / "VeltraneSvc";
  execucao.Pasta = pasta_.Caminho().string();
  // With a cycle of one second, the six seconds of waiting below cover several turns.
  execucao.Ambiente["VELTRANE_INTERVALO_CICLO"] = "1";
  {
    TProcessoFilho servico(execucao, pasta_ / "saida-servico.txt");
    // Several turns of one second each.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    // A service that had died would leave the database untouched as well, so the checks that
    // follow mean something only if it was still running. The messages looked for in its output
    // serve the same end.
    EXPECT_TRUE(servico.Vivo()) << teste::LerTudo(pasta_ / "saida-servico.txt");
  }
  const std::string saida = teste::LerTudo(pasta_ / "saida-servico.txt");
  EXPECT_NE(saida.find("servico Veltrane iniciado"), std::string::npos) << saida;
  EXPECT_NE(saida.find("aguardando ativacao (rode o configurador)..."), std::string::npos)
      << "the file gave it no identity to act with\n" << saida;
  auto con = agente_.Conectar();
  EXPECT_EQ(con->ValorUnico("select count(*) from rdb$relations where rdb$relation_name starting with 'ABC'")
                .ComoInteiro(),
            0)
      << saida;
  // VENDAS was created with two columns, ID and NOME, so a third would be one added for the
  // capture.
  EXPECT_EQ(con->ValorUnico("select count(*) from rdb$relation_fields where rdb$relation_name = 'VENDAS'")
                .ComoInteiro(),
            2)
      << "no UUID column\n" << saida;
  // The flag may be null for a trigger made by a user; coalesce counts such a trigger as well
  // instead of letting the comparison drop it.
  EXPECT_EQ(con->ValorUnico("select count(*) from rdb$triggers where coalesce(rdb$system_flag, 0) = 0").ComoInteiro(),
            0);
}

// Names each instance after its server, so that a failure in the report shows which of the two it
// came from.
INSTANTIATE_TEST_SUITE_P(Servidores, AssistenteNosServidores, ::testing::Values(TDriver::Firebird, TDriver::Postgres),
                         [](const auto& p) { return teste::NomeDoDriver(p.param); });

}  // namespace
}  // namespace veltrane
