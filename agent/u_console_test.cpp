// The console agent run as a user runs it: a real process, its own folder
// (the ini lives beside the executable), a working folder for its "logs",
// and what it prints, logs and exits with.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <libpq-fe.h>

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_agente_teste.h"
#include "apoio_teste/u_bancos_teste.h"
#include "apoio_teste/u_servidor_http_teste.h"
#include "foundation/u_config.h"
#include "foundation/u_dpapi.h"
#include "foundation/u_json.h"
#include "platform/u_processo.h"
#include "upstream/u_controle.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;

// What one finished run leaves for the checks. saida carries standard error as well as standard
// output: the usage of a refused verb, written to standard error, is looked for here too.
struct TRodada {
  int codigo;
  std::string saida;
};

// A copy of the agent in a folder of its own, so every test has its own
// "veltrane.ini", machine key and logs.
class AgenteConsole : public ::testing::Test {
 protected:
  // Runs before every test, so the checks may count on an empty ini, an empty machine folder and
  // no logs. The program is copied rather than run from its build folder because it looks for its
  // ini, its firebird.conf and the install flag beside itself.
  void SetUp() override {
    fs::create_directories(pasta_ / "bin");
    fs::create_directories(pasta_ / "trabalho");
    fs::copy_file(VELTRANE_AGENTE_EXE, Exe());
    // The verbs that install stop and start the service: a systemctl of the
    // test's own takes the calls, so no run touches this machine's services.
    // It writes each call, with whether the install flag beside the program
    // was there, into the agent's log, where the order shows beside the
    // installation's own lines.
    fs::create_directories(pasta_ / "falsos");
    // The flag is looked up by its full path, while the log is reached through the working folder
    // that the script inherits from the agent. The line is appended with >>, so it lands between
    // the lines the agent writes before and after the call.
    teste::GravarTudo(pasta_ / "falsos/systemctl",
                      "#!/bin/sh\n"
                      "flag=ausente; [ -f \"" + pasta_ / "bin/logs/instalando.flag" + "\" ] && flag=presente\n"
                      "echo \"systemctl $* (flag $flag)\" >> \"logs/ag_$(date +%Y%m%d).txt\"\n");
    // The script is found through PATH and executed directly, so it needs the execute bit that a
    // freshly written file lacks.
    fs::permissions(pasta_ / "falsos/systemctl", fs::perms::owner_all);
    // The test's folder goes first so that its systemctl is found before a real one. The rest of
    // the old PATH stays, because the script itself needs commands such as date.
    ambiente_["PATH"] = pasta_ / "falsos:" + std::string(std::getenv("PATH"));
  }

  std::string Exe() const { return pasta_ / "bin/VeltraneAgente"; }
  std::string Ini() const { return pasta_ / "bin/veltrane.ini"; }

  // Starts the copied program, waits for it and returns its exit code and output. The name given
  // as pasta is a folder under the test's own folder and must already exist; SetUp creates only
  // "trabalho" for this. The text in entrada becomes the program's standard input, which is how
  // the prompts and the "-" password are answered.
  TRodada Rodar(std::vector<std::string> argumentos, const std::string& pasta = "trabalho",
               const std::string& entrada = "") {
    TExecucao execucao;
    execucao.Programa = Exe();
    execucao.Argumentos = std::move(argumentos);
    execucao.Pasta = pasta_ / pasta;
    execucao.Ambiente["VELTRANE_MAQUINA_DIR"] = maquina_;
    execucao.Ambiente["VELTRANE_SYSTEMD_DIR"] = pasta_ / "unidades";
    execucao.Ambiente["VELTRANE_TEMPO_SEM_RESPOSTA"] = "2";
    // Applied after the fixed variables, so a test that puts one of those names into ambiente_
    // replaces the value for its later runs.
    for (const auto& [nome, valor] : ambiente_) execucao.Ambiente[nome] = valor;
    execucao.Entrada = entrada;
    auto resultado = ExecutarProcesso(execucao);
    return {resultado.Codigo, resultado.Saida};
  }

  // Returns the first file whose name starts with "ag_", in whatever order the folder lists them,
  // so it suits a folder with a single day's log. Without such a file it returns an empty text;
  // without a logs folder the iterator throws and the test fails.
  std::string LogDoDia(const std::string& pasta = "trabalho") const {
    for (const auto& e : fs::directory_iterator(pasta_ / (pasta + "/logs"))) {
      if (e.path().filename().string().rfind("ag_", 0) == 0) return teste::LerTudo(e.path());
    }
    return std::string();
  }

  // The process's record, read as the agent itself would read it.
  TConfigAgente Config() const {
    // The password and token in the ini are protected with a key kept in the machine folder. This
    // process must therefore point at the same folder as the agent's runs, or it could not read
    // back what they saved.
    teste::TVariavelDeAmbiente maquina("VELTRANE_MAQUINA_DIR", maquina_);
    TConfigAgente config;
    EXPECT_TRUE(CarregarConfig(Ini(), config));
    return config;
  }

  // Must stay declared before maquina_, whose initialiser uses it: members are initialised in the
  // order of their declaration.
  teste::TPastaTemporaria pasta_;
  const std::string maquina_ = pasta_ / "maquina";
  std::map<std::string, std::string> ambiente_;  // more for every run
};

bool Contem(const std::string& texto, const std::string& trecho) {
  return texto.find(trecho) != std::string::npos;
}

TEST_F(AgenteConsole, ConfigLocalWritesTheIniBesideTheExecutableWithThePasswordProtected) {
  // The password holds a character outside ASCII, written as its two UTF-8 bytes, so the test also
  // shows that such text survives protection and reading back.
  auto r = Rodar({"config-local", "https://nuvem.exemplo", "10.0.0.5", "3051", "/dados/erp.fdb", "SYSDBA",
                  "s\xC3\xAAnha"});
  EXPECT_EQ(r.codigo, 0) << r.saida;

  const std::string ini = teste::LerTudo(Ini());
  EXPECT_EQ(ini.find("s\xC3\xAAnha"), std::string::npos);
  // Cuts out the protected value: with "senha=" found at position p, the value starts at p + 6 and
  // its length is the position of the next line break minus p minus 6.
  const std::string senha_protegida = ini.substr(ini.find("senha=") + 6, ini.find('\n', ini.find("senha=")) - ini.find("senha=") - 6);
  // The protected password is taken from the file itself, since its bytes cannot be written down
  // beforehand. The comparison thus fixes the sections, the order of the keys and the empty ones,
  // while the reading back below proves that the value is the right one.
  std::string esperado =
      "[api]\nendpoint=https://nuvem.exemplo\n\n"
      "[local]\nhost=10.0.0.5\nporta=3051\ncaminho=/dados/erp.fdb\nusuario=SYSDBA\nsgbd=\nsenha=" +
      senha_protegida + "\n\n[agente]\nuuid=\nprefixo=\n";
  EXPECT_EQ(ini, esperado);

  TConfigAgente config = Config();
  EXPECT_EQ(config.LocalSenha, "s\xC3\xAAnha");
  EXPECT_EQ(config.LocalPorta, 3051);

  // Every line goes to standard output and to logs/ in the working folder.
  const char* linhas[] = {
      "  Veltrane Agente 0.2.45 iniciando\n",
      "  config local salva (endpoint + firebird, senha cifrada). token vazio -> proxima execucao ativa.\n"};
  for (const char* linha : linhas) EXPECT_TRUE(Contem(r.saida, linha)) << r.saida;
  const std::string log = LogDoDia();
  // The same line ends in a carriage return and line feed in the log file but in a bare line feed
  // on standard output, so the two are checked with different endings.
  EXPECT_TRUE(Contem(log, "  Veltrane Agente 0.2.45 iniciando\r\n")) << log;
  EXPECT_TRUE(Contem(log, "token vazio -> proxima execucao ativa.\r\n")) << log;
  EXPECT_FALSE(Contem(log + r.saida, "s\xC3\xAAnha"));
}

// Leaving out the optional arguments gives port 3050 and empty keys, and without a password there
// is no "senha" line at all. A port that is no number, "abc", also falls back to 3050 and the verb
// still answers 0.
TEST_F(AgenteConsole, ConfigLocalWithOnlyEndpointAndHostTakesDefaults) {
  auto r = Rodar({"config-local", "https://e", "db"});
  EXPECT_EQ(r.codigo, 0) << r.saida;
  const std::string ini = teste::LerTudo(Ini());
  EXPECT_TRUE(Contem(ini, "porta=3050\ncaminho=\nusuario=\nsgbd=\n")) << ini;
  EXPECT_FALSE(Contem(ini, "senha"));
  EXPECT_EQ(Rodar({"config-local", "https://e", "db", "abc"}).codigo, 0);
  EXPECT_TRUE(Contem(teste::LerTudo(Ini()), "porta=3050\n"));
}

TEST_F(AgenteConsole, ConfigLocalOnAnEnrolledMachineKeepsTheToken) {
  {
    // The variable is needed only while SalvarConfig protects the token, so that the agent's run
    // finds the matching key. The block puts the environment back before the agent starts.
    teste::TVariavelDeAmbiente maquina("VELTRANE_MAQUINA_DIR", maquina_);
    TConfigAgente ativado;
    ativado.Token = "tok";
    ativado.AgenteUUID = "uuid-1";
    ativado.Prefixo = "AB1";
    SalvarConfig(Ini(), ativado);
  }
  EXPECT_EQ(Rodar({"config-local", "https://e", "db", "3050", "/x.fdb", "SYSDBA", "pw"}).codigo, 0);
  TConfigAgente config = Config();
  EXPECT_EQ(config.Token, "tok");
  // Identifier and prefix are emptied although the token stays, so a change to config-local has to
  // treat these three members separately.
  EXPECT_EQ(config.AgenteUUID, "");
  EXPECT_EQ(config.Prefixo, "");
  EXPECT_EQ(config.LocalSenha, "pw");
}

TEST_F(AgenteConsole, StartWritesTheFirebirdConfBesideTheProgramOnce) {
  // "nada" is no verb and comes alone, so the developer check runs and ends with 1 for want of a
  // token. That is enough here, because firebird.conf is written at the start of the program,
  // before any verb's work.
  EXPECT_EQ(Rodar({"nada"}).codigo, 1);
  const std::string conf = teste::LerTudo(pasta_ / "bin/firebird.conf");
  EXPECT_EQ(conf.rfind("# Gerado pelo Veltrane.\r\n", 0), 0u) << conf;
  EXPECT_NE(LogDoDia().find("firebird.conf ajustado para aceitar Firebird 2.5 (Legacy_Auth)"), std::string::npos);
  // The second run finds the file in place: it must neither rewrite it nor log the adjustment
  // again.
  auto segunda = Rodar({"nada"});
  EXPECT_EQ(teste::LerTudo(pasta_ / "bin/firebird.conf"), conf);
  EXPECT_EQ(segunda.saida.find("firebird.conf ajustado"), std::string::npos) << segunda.saida;
}

TEST_F(AgenteConsole, PostgresClientLibraryBesideTheProgramIsTheOneLoaded) {
  Dl_info info{};
  // Asks the dynamic loader which file supplied PQlibVersion to this test process, which gives a
  // real client library to copy without assuming where the system keeps it. Unlike most C calls,
  // dladdr answers 0 on failure.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&PQlibVersion), &info), 0);
  // The library's usual name is often a symbolic link to a file with a longer name. canonical
  // resolves it, and the copy takes the name the loader asks for, libpq.so.5.
  fs::copy_file(fs::canonical(info.dli_fname), pasta_ / "bin/libpq.so.5");
  TExecucao execucao;
  execucao.Programa = Exe();
  execucao.Argumentos = {"nada"};
  execucao.Pasta = pasta_ / "trabalho";
  execucao.Ambiente["VELTRANE_MAQUINA_DIR"] = maquina_;
  execucao.Ambiente["VELTRANE_SYSTEMD_DIR"] = pasta_ / "unidades";
  // Makes the glibc loader report each library it searches for and initialises. The agent's own
  // line only says which library it means to use; the loader's "calling init" line shows which one
  // was really loaded.
  execucao.Ambiente["LD_DEBUG"] = "libs";
  auto r = ExecutarProcesso(execucao);
  EXPECT_TRUE(Contem(r.Saida, "PostgreSQL: usando a biblioteca cliente " + (pasta_ / "bin/libpq.so.5"))) << r.Saida;
  EXPECT_TRUE(Contem(r.Saida, "calling init: " + (pasta_ / "bin/libpq.so.5"))) << r.Saida;
}

// Separates the two locations: the ini follows the executable, the logs follow the working folder.
// A service or scheduler may start the program from another folder and must still find the same
// configuration.
TEST_F(AgenteConsole, IniDoesNotDependOnTheWorkingFolder) {
  fs::create_directories(pasta_ / "outra");
  EXPECT_EQ(Rodar({"config-local", "https://e", "db"}, "outra").codigo, 0);
  EXPECT_TRUE(fs::exists(Ini()));
  EXPECT_FALSE(fs::exists(pasta_ / "outra/veltrane.ini"));
  EXPECT_TRUE(fs::is_directory(pasta_ / "outra/logs"));
}

// Each verb names what it lacks: no file at all, a file without a token, or for criar-estrutura a
// file without a prefix. The texts differ between verbs, so the table pairs each verb with its own
// line.
TEST_F(AgenteConsole, VerbsRefuseToRunWithoutTheirConfiguration) {
  struct Caso {
    std::vector<std::string> argumentos;
    std::string ini;  // empty: no file at all
    std::string linha;
  } casos[] = {
      {{"rodar"}, "", "  [ERRO] sem config\n"},
      {{"sincronizar"}, "", "  [ERRO] sem config\n"},
      {{"carga"}, "", "  [ERRO] sem config\n"},
      {{"sincronizar"}, "[local]\nhost=x\n", "  [ERRO] agente nao ativado\n"},
      {{"rodar"}, "[local]\nhost=x\n", "  [ERRO] agente nao ativado\n"},
      {{"descida"}, "", "  [ERRO] sem config/token\n"},
      {{"update-check"}, "[local]\nhost=x\n", "  [ERRO] sem config/token\n"},
      {{"criar-estrutura"}, "", "  [ERRO] sem config (rode config-local e ative primeiro)\n"},
      {{"criar-estrutura"}, "[agente]\nuuid=u\n",
       "  [ERRO] sem prefixo \xE2\x80\x94 agente nao ativado; ative primeiro\n"},
  };
  for (const auto& c : casos) {
    // Clears the ini left by the case before. An empty text in the table means that no file is
    // written, which is a different situation from an ini that exists but lacks the token.
    fs::remove(Ini());
    if (!c.ini.empty()) teste::GravarTudo(Ini(), c.ini);
    auto r = Rodar(c.argumentos);
    EXPECT_EQ(r.codigo, 1) << c.argumentos[0];
    EXPECT_TRUE(Contem(r.saida, c.linha)) << c.argumentos[0] << ":\n" << r.saida;
  }
}

TEST_F(AgenteConsole, VerbsMatchExactlyAndUnknownOnesRunTheDeveloperCheck) {
  // The first two are real verbs in the wrong case. Had "RODAR" matched, it would have complained
  // of "sem config"; had "Config-Local" matched, it could have left an ini. The checks below
  // exclude both besides looking for the developer check's own message.
  for (const char* verbo : {"RODAR", "Config-Local", "nada"}) {
    auto r = Rodar({verbo});
    EXPECT_TRUE(Contem(r.saida, "sem token e sem codigo de ativacao de desenvolvimento")) << verbo << ":\n" << r.saida;
    EXPECT_FALSE(Contem(r.saida, "sem config")) << r.saida;
    EXPECT_FALSE(fs::exists(Ini()));
  }
  EXPECT_TRUE(Contem(Rodar({}).saida, "sem token e sem codigo de ativacao de desenvolvimento"));
}

// Asked for help, the agent lists every verb with its usage line; a verb
// it does not know, given with arguments, is refused with the usage. Neither
// starts anything (no log folder appears).
TEST_F(AgenteConsole, HelpListsTheVerbsAndAnUnknownVerbWithArgumentsIsRefused) {
  // The last case shows that help wins even when another verb follows it. The misspelt verb needs
  // its extra argument to be refused: alone it would run the developer check instead.
  struct Caso {
    std::vector<std::string> argumentos;
    int codigo;
    std::string primeira;  // the output's first line
  } casos[] = {
      {{"--help"}, 0, "Veltrane Agente 0.2.45"},
      {{"-h"}, 0, "Veltrane Agente 0.2.45"},
      {{"ajuda"}, 0, "Veltrane Agente 0.2.45"},
      {{"sincronisar", "agora"}, 2, "verbo desconhecido: sincronisar"},
      {{"--help", "fb"}, 0, "Veltrane Agente 0.2.45"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.argumentos[0]);
    auto r = Rodar(c.argumentos);
    EXPECT_EQ(r.codigo, c.codigo) << r.saida;
    // Takes the text up to the first line break, so the refusal must come before the usage. An
    // output without any line break is compared whole.
    EXPECT_EQ(r.saida.substr(0, r.saida.find('\n')), c.primeira) << r.saida;
    // The verbs are looked for with a line break on both sides, so each must fill a line of its
    // own and cannot be found inside a longer usage line.
    for (const char* linha : {"uso: VeltraneAgente VERBO [ARGUMENTOS]\n", "\n  fb HOST PORTA BANCO USUARIO SENHA|-\n",
                              "\n  config-local ENDPOINT HOST PORTA BANCO USUARIO SENHA|-\n",
                              "\n  config-assistido\n", "\n  rodar\n", "\n  guardian\n", "\n  criar-estrutura\n",
                              "\n  hash HOST PORTA BANCO USUARIO SENHA|- TABELA\n",
                              "\n  manifesto HOST PORTA BANCO USUARIO SENHA|-\n"}) {
      EXPECT_TRUE(Contem(r.saida, linha)) << linha << "\n" << r.saida;
    }
    EXPECT_FALSE(Contem(r.saida, "sem token")) << "the developer check did not run";
    EXPECT_FALSE(fs::exists(pasta_ / "trabalho/logs"));
  }
}

// Ctrl-C at the password prompt of the guided configuration, on a real
// terminal: the program ends and the terminal echoes what is typed again.
TEST_F(AgenteConsole, CtrlCAtThePasswordPromptGivesTheTerminalItsEchoBack) {
  // Everything the child needs is made before the fork: after it, only
  // calls that are safe in a copy of a threaded process.
  const std::string exe = Exe();
  const std::string trabalho = pasta_ / "trabalho";
  // The test's machine folder is put ahead of the inherited entries, so a lookup that stops at the
  // first match finds it even if the environment already names another.
  std::vector<std::string> ambiente = {"VELTRANE_MAQUINA_DIR=" + maquina_};
  for (char** e = environ; *e; ++e) ambiente.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& a : ambiente) envp.push_back(a.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("config-assistido"), nullptr};

  int mestre = -1;
  // The child gets the new terminal as its controlling terminal and as its three standard streams.
  // Without that, the Ctrl-C byte written below would be plain input and raise no signal.
  const pid_t pid = ::forkpty(&mestre, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // On success execve does not return. If either call fails, the child leaves through _exit with
    // 127, so it never goes on running the tests or the parent's exit handlers.
    if (::chdir(trabalho.c_str()) == 0) ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // Our own end of the terminal, to read its settings after the child is gone.
  const int escravo = ::open(::ptsname(mestre), O_RDWR | O_NOCTTY);
  ASSERT_GE(escravo, 0);
  std::string tela;
  // Collects the screen until the text appears or 30 seconds pass. Each poll waits at most 100 ms,
  // so the time limit is looked at even when the program stays silent. The text in tela is never
  // cleared, so something already shown counts at once.
  auto esperar = [&](const std::string& texto) {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Contem(tela, texto) && std::chrono::steady_clock::now() < limite) {
      pollfd p{mestre, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char bloco[512];
      const ssize_t n = ::read(mestre, bloco, sizeof bloco);
      if (n <= 0) break;
      tela.append(bloco, static_cast<size_t>(n));
    }
    return Contem(tela, texto);
  };
  // Types an answer only after its question has appeared, which keeps the input in step with the
  // program. The line ends in a carriage return, as the Enter key sends it; the terminal turns it
  // into the line feed that the program reads.
  auto responder = [&](const std::string& pergunta, const std::string& resposta) {
    EXPECT_TRUE(esperar(pergunta)) << pergunta << "\n" << tela;
    const std::string linha = resposta + "\r";
    EXPECT_EQ(::write(mestre, linha.data(), linha.size()), static_cast<ssize_t>(linha.size()));
  };
  // Reads the echo flag from the terminal itself rather than judging by the screen. The test holds
  // its own descriptor of the terminal, so this still works after the child has ended.
  auto eco = [&] {
    termios t{};
    ::tcgetattr(escravo, &t);
    return (t.c_lflag & ECHO) != 0;
  };
  // Nothing is expected to listen on port 1 of this machine, so the code cannot be looked up in a
  // cloud. The questions then go on as for Firebird, which is the path to the password prompt used
  // here.
  responder("URL da API [", "http://127.0.0.1:1");
  responder("Codigo de ativacao: ", "X");
  responder("Firebird host: ", "127.0.0.1");
  responder("Firebird porta [3050]: ", "");
  responder("Caminho do banco (.fdb): ", "/nao/existe.fdb");
  responder("Usuario [SYSDBA]: ", "");
  ASSERT_TRUE(esperar("Senha: ")) << tela;
  // The prompt may reach the screen before the echo is switched off. Waiting up to 100 times 50
  // ms, five seconds, avoids sending Ctrl-C too early, when the check at the end would hold
  // without anything having been restored.
  for (int i = 0; i < 100 && eco(); ++i) ::usleep(50000);
  ASSERT_FALSE(eco()) << "the password is not echoed";
  // Byte 3 is what Ctrl-C sends. The terminal does not pass it on as input but turns it into an
  // interrupt signal for the program in the foreground.
  ASSERT_EQ(::write(mestre, "\x03", 1), 1);
  int estado = 0;
  ASSERT_EQ(::waitpid(pid, &estado, 0), pid);
  // 130 is the shell convention of 128 plus signal 2, the interrupt. It must come from a normal
  // exit: a process killed by the signal would have had no chance to restore the echo.
  EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 130) << estado;
  EXPECT_TRUE(eco()) << "the terminal echoes again";
  ::close(escravo);
  ::close(mestre);
}

TEST_F(AgenteConsole, UnreadablePasswordEndsInTheErrorLineAndExitCode1) {
  // The token is there so that the run is not turned away as unenrolled; the password is a value
  // that the agent never protected, so loading the configuration itself must fail.
  teste::GravarTudo(Ini(), "[local]\nsenha=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n[agente]\ntoken=x\n");
  auto r = Rodar({"sincronizar"});
  EXPECT_EQ(r.codigo, 1);
  EXPECT_TRUE(Contem(r.saida, "  ERRO: EProtecao: valor protegido")) << r.saida;
  EXPECT_FALSE(Contem(r.saida, "[ERRO] ERRO:")) << "the top-level line carries no error mark";
  EXPECT_TRUE(Contem(LogDoDia(), "  ERRO: EProtecao: ")) << LogDoDia();
}

// The Firebird verbs against a real database, with the connection data on
// the command line as an operator types it.
TEST_F(AgenteConsole, FirebirdVerbsRunAsProcesses) {
  teste::TBancoTeste banco(TDriver::Firebird);
  {
    auto con = banco.Conectar();
    con->Executar("create table PEDIDO (ID integer not null primary key, NOME varchar(40))");
    // SINC is one of the old tables that limpar-antigo removes. It makes fb count two tables and
    // report the old one as present, and leaves exactly one to remove later.
    con->Executar("create table SINC (A integer)");
  }
  auto d = banco.Dados();
  const std::vector<std::string> dados = {d.Host, std::to_string(d.Porta), d.Banco, d.Usuario, d.Senha};
  // Builds the command line in the order the usage gives: verb, host, port, database, user,
  // password, and then extras such as the table name for hash.
  auto com = [&](const std::string& verbo, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{verbo};
    args.insert(args.end(), dados.begin(), dados.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return Rodar(args);
  };

  auto fb = com("fb");
  EXPECT_EQ(fb.codigo, 0) << fb.saida;
  for (const char* linha : {"  conectado.\n", "  tabelas de usuario: 2\n", "  primeiras tabelas:\n", "    PEDIDO",
                            "  tabela SINC (antigo) existe: True\n", "  triggers TR_*_AIUD (antigo): 0\n",
                            "  colunas UUID (antigo) em N tabelas: 0\n"}) {
    EXPECT_TRUE(Contem(fb.saida, linha)) << linha << "\n" << fb.saida;
  }

  auto manifesto = com("manifesto");
  EXPECT_EQ(manifesto.codigo, 0) << manifesto.saida;
  const std::string arquivo = teste::LerTudo(pasta_ / "bin/manifesto.json");
  // The manifest starts with the three-byte UTF-8 mark, which is not part of the JSON. It is
  // skipped before parsing and left out of the reported size: a file of 1003 bytes is announced as
  // 1000 chars.
  ASSERT_EQ(arquivo.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_TRUE(Contem(manifesto.saida, "  tamanho do manifesto: " + std::to_string(arquivo.size() - 3) + " chars\n"));
  EXPECT_TRUE(Contem(manifesto.saida, "  salvo em manifesto.json\n"));
  EXPECT_EQ(LerJson(arquivo.substr(3)).value()["codigo"], "TESTE");

  auto hash = com("hash", {"PEDIDO"});
  EXPECT_EQ(hash.codigo, 0) << hash.saida;
  EXPECT_TRUE(Contem(hash.saida, "  hash PEDIDO = ")) << hash.saida;

  // Runs after fb and manifesto because it changes the database. Of the six old names it knows,
  // only SINC exists, hence "1 de 6".
  auto limpar = com("limpar-antigo");
  EXPECT_EQ(limpar.codigo, 0) << limpar.saida;
  EXPECT_TRUE(Contem(limpar.saida, "  tabelas de sync removidas: 1 de 6\n")) << limpar.saida;

  // criar-estrutura takes everything from the configuration, even with sgbd postgres.
  {
    teste::TVariavelDeAmbiente maquina("VELTRANE_MAQUINA_DIR", maquina_);
    TConfigAgente config = banco.Config();
    config.Token = "t";
    // Given in small letters on purpose: the table looked for below is AB1J, so the prefix has to
    // reach the database in capitals.
    config.Prefixo = "ab1";
    config.Sgbd = "postgres";
    SalvarConfig(Ini(), config);
  }
  auto criar = Rodar({"criar-estrutura"});
  EXPECT_EQ(criar.codigo, 0) << criar.saida;
  EXPECT_TRUE(Contem(criar.saida, "  estrutura Veltrane (modelo UUID) criada.\n")) << criar.saida;
  // Looks through a fresh connection, so only committed work counts. trim is needed because
  // Firebird may pad the names in its system tables with blanks.
  EXPECT_EQ(banco.Conectar()->ValorUnico("select count(*) from rdb$relations where trim(rdb$relation_name) = 'AB1J'"),
            TValor(1));

  // A database that cannot be reached ends in the error line and exit code 1.
  auto falha = Rodar({"fb", d.Host, std::to_string(d.Porta), "/nao/existe.fdb", d.Usuario, d.Senha});
  EXPECT_EQ(falha.codigo, 1);
  EXPECT_TRUE(Contem(falha.saida, "  ERRO: EBanco: ")) << falha.saida;
}

// The guided configuration answered from a script, then the upload verbs.
TEST_F(AgenteConsole, GuidedConfigurationEnrolsInstallsAndUploads) {
  teste::TAgenteTeste agente(TDriver::Firebird);
  {
    auto con = agente.Conectar();
    con->Executar("create table PEDIDO (ID integer not null primary key, NOME varchar(40))");
    con->Executar("insert into PEDIDO (ID, NOME) values (1, 'antes')");
  }
  agente.Post("/dev/codigos", {{"codigo", "COD-1"}, {"sgbd", "firebird"}, {"cliente", "X"}, {"prefixo", "XYZ"}});
  const auto& c = agente.Config();
  // One line for each prompt, in the order asked: address, code, host, port, database path, user,
  // password. The empty line after the path accepts the default user SYSDBA, and the last one
  // answers the "Pressione ENTER" that holds the window open.
  auto roteiro = [&](const std::string& codigo) {
    return c.Endpoint + "\n" + codigo + "\n" + c.LocalHost + "\n" + std::to_string(c.LocalPorta) + "\n" +
           c.LocalCaminho + "\n\n" + c.LocalSenha + "\n\n";
  };
  auto executar = [&](const std::vector<std::string>& args, const std::string& entrada) {
    TExecucao execucao;
    execucao.Programa = Exe();
    execucao.Argumentos = args;
    execucao.Pasta = pasta_ / "trabalho";
    execucao.Ambiente["VELTRANE_MAQUINA_DIR"] = maquina_;
    execucao.Ambiente["VELTRANE_SYSTEMD_DIR"] = pasta_ / "unidades";
    // Without the fixture's PATH the installation would call the real systemctl of this machine.
    execucao.Ambiente["PATH"] = ambiente_["PATH"];
    execucao.Entrada = entrada;
    return ExecutarProcesso(execucao);
  };

  // A refused code comes first: it must show the cloud's error and end with 1, yet leave the
  // machine in a state where the next run with a valid code enrols normally.
  auto falha = executar({"config-assistido"}, roteiro("NAO-EXISTE"));
  EXPECT_EQ(falha.Codigo, 1);
  EXPECT_TRUE(Contem(falha.Saida, "[ERRO] FALHA na ativacao: API 404 CODIGO_INVALIDO")) << falha.Saida;
  EXPECT_TRUE(Contem(falha.Saida, "Pressione ENTER para fechar.")) << falha.Saida;

  auto r = executar({"config-assistido"}, roteiro("COD-1"));
  EXPECT_EQ(r.Codigo, 0) << r.Saida;
  for (const char* trecho : {"=== Veltrane - Configuracao do Agente ===", "Usuario [SYSDBA]: ",
                             "config salva. Testando conexao e ativando...", "ativado! prefixo=XYZ",
                             "Configuracao concluida, mas o servico VeltraneAgente NAO foi iniciado: as unidades vao "
                             "para "}) {
    EXPECT_TRUE(Contem(r.Saida, trecho)) << trecho << "\n" << r.Saida;
  }
  TConfigAgente salvo = Config();
  EXPECT_EQ(salvo.Prefixo, "XYZ");
  for (const std::string& segredo : {Ini(), maquina_ + "/chave-maquina"}) {
    // The mask drops the file type bits and keeps the permissions. Both files matter together: the
    // ini holds the protected values and the other file the key to them, so neither may be
    // readable by another user.
    struct stat info {};
    ASSERT_EQ(::stat(segredo.c_str(), &info), 0) << segredo;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << segredo << " after the enrolment";
  }
  EXPECT_EQ(salvo.LocalUsuario, "SYSDBA");
  EXPECT_FALSE(salvo.Token.empty());

  // Freshly installed, every table waits for its history backfill: the load
  // says so instead of a bare "0 linhas".
  auto espera = Rodar({"carga"});
  EXPECT_EQ(espera.codigo, 0) << espera.saida;
  EXPECT_TRUE(Contem(espera.saida, "  carga OK: 0 linhas enviadas\n")) << espera.saida;
  EXPECT_TRUE(Contem(espera.saida, "  carga: 1 tabela(s) ainda aguardam o preenchimento de historico")) << espera.saida;

  // The history of PEDIDO is released by the cycle's backfill; here by hand.
  {
    auto con = agente.Conectar();
    // Repeats the backfill until a call reports that nothing was left to fill, so the load below
    // no longer finds the table waiting.
    while (PreencherHistorico(*con, "XYZ", 1000000) > 0) {
    }
    PreencherHistorico(*con, "XYZ", 1000000);
    con->Executar("insert into PEDIDO (ID, NOME) values (2, 'depois')");
  }
  // The load sends the whole table, the old row and the new one, so 2 lines. The cycle after it
  // sends only the journal, which holds the insert made after the installation, so 1 item.
  auto carga = Rodar({"carga"});
  EXPECT_EQ(carga.codigo, 0) << carga.saida;
  EXPECT_TRUE(Contem(carga.saida, "  carga OK: 2 linhas enviadas\n")) << carga.saida;
  // Not a terminal: the progress comes as plain lines, never drawn in place.
  EXPECT_TRUE(Contem(carga.saida, "\ncarga: 1/1 tabela(s) | PEDIDO | 2 linhas\n")) << carga.saida;
  EXPECT_FALSE(Contem(carga.saida, "\r")) << carga.saida;
  auto sincronizar = Rodar({"sincronizar"});
  EXPECT_EQ(sincronizar.codigo, 0) << sincronizar.saida;
  EXPECT_TRUE(Contem(sincronizar.saida, "  ciclo OK: 1 itens enviados\n")) << sincronizar.saida;

  // Plants a 503 on the batch route, then changes a row so that there is something to send. The
  // failed run must keep that change: the realignment below still finds one item to deliver.
  agente.Post("/dev/falhas", {{"rota", "/api/v1/sync/lotes"}, {"status", 503}});
  agente.Conectar()->Executar("update PEDIDO set NOME = 'mudou' where ID = 1");
  auto erro = Rodar({"sincronizar"});
  EXPECT_EQ(erro.codigo, 1);
  EXPECT_TRUE(Contem(erro.saida, "[ERRO] ciclo com erro: HTTP 503: ")) << erro.saida;

  // After an interrupted run the counters disagree: the verb realigns and
  // sends the same window again in the same run, and says what it sent.
  EscreverControle(*agente.Conectar(), "XYZ", "numerolote", "0");
  // The batch counter was set back to 0, so the agent proposes a number the server has already
  // taken. It must take the refusal as a sign to correct its counter, not as proof that this
  // window was delivered.
  auto realinhado = Rodar({"sincronizar"});
  EXPECT_EQ(realinhado.codigo, 0) << realinhado.saida;
  EXPECT_TRUE(Contem(realinhado.saida, "recusado como duplicado; contador local realinhado")) << realinhado.saida;
  EXPECT_TRUE(Contem(realinhado.saida, "  ciclo OK: 1 itens enviados\n")) << realinhado.saida;

  // Work that cannot go (a journal row of a table outside the map) is never
  // reported as done.
  agente.Conectar()->Executar("insert into XYZJ (ID, TB, SID, OP, TX) values (gen_id(XYZG, 1), 99, "
                              "'5f0c6a9e-1b2d-4c3e-8f4a-0123456789ab', 'U', 1)");
  // Table number 99 has no entry in the control map, so its journal row can never form an item.
  // The run has to end with 1 as long as that row remains.
  auto preso = Rodar({"sincronizar"});
  EXPECT_EQ(preso.codigo, 1) << preso.saida;
  EXPECT_TRUE(Contem(preso.saida, "[ERRO] ciclo com erro: ainda ha dados por enviar")) << preso.saida;
}

// The guided configuration and criar-estrutura keep the service away while
// they install: the flag written beside the program (where the service and
// the guardian look) and the service stopped before the first change, the
// service started and the flag removed after the last, as the fixture's
// systemctl records them in the log. A code refused later on the enrolled
// machine keeps its working identity.
TEST_F(AgenteConsole, GuidedConfigurationAndCriarEstruturaStopTheServiceAroundTheInstallation) {
  teste::TAgenteTeste agente(TDriver::Firebird);
  agente.Conectar()->Executar("create table PEDIDO (ID integer not null primary key)");
  agente.Post("/dev/codigos", {{"codigo", "COD-1"}, {"sgbd", "firebird"}, {"cliente", "X"}, {"prefixo", "XYZ"}});
  const auto& c = agente.Config();
  auto roteiro = [&](const std::string& codigo) {
    return c.Endpoint + "\n" + codigo + "\n" + c.LocalHost + "\n" + std::to_string(c.LocalPorta) + "\n" +
           c.LocalCaminho + "\n\n" + c.LocalSenha + "\n\n";
  };
  // Looks for each text from the position of the one before it, so a text that occurs only earlier
  // in the log makes the check fail and is named in the message. The texts in a list should
  // differ, because the search starts at the last match and not after it.
  auto em_ordem = [](const std::string& log, const std::vector<std::string>& trechos) {
    size_t posicao = 0;
    for (const auto& trecho : trechos) {
      posicao = log.find(trecho, posicao);
      if (posicao == std::string::npos) return ::testing::AssertionFailure() << "fora de ordem: " << trecho;
    }
    return ::testing::AssertionSuccess();
  };

  auto r = Rodar({"config-assistido"}, "trabalho", roteiro("COD-1"));
  ASSERT_EQ(r.codigo, 0) << r.saida;
  EXPECT_TRUE(em_ordem(LogDoDia(), {"systemctl stop VeltraneAgente (flag presente)", "ativado! prefixo=XYZ",
                                    "objetos base criados (prefixo XYZ)", "estrutura Veltrane (modelo UUID) criada.",
                                    "systemctl start VeltraneAgente (flag presente)"}))
      << LogDoDia();
  EXPECT_FALSE(fs::exists(pasta_ / "bin/logs/instalando.flag"));
  const std::string ativado = teste::LerTudo(Ini());
  EXPECT_EQ(Config().Prefixo, "XYZ");

  // Drops the log of the enrolment. Its stop and start lines would otherwise satisfy the check of
  // criar-estrutura even if that verb left the service alone.
  fs::remove_all(pasta_ / "trabalho/logs");
  auto criar = Rodar({"criar-estrutura"});
  ASSERT_EQ(criar.codigo, 0) << criar.saida;
  EXPECT_TRUE(em_ordem(LogDoDia(), {"systemctl stop VeltraneAgente (flag presente)",
                                    "objetos base criados (prefixo XYZ)", "estrutura Veltrane (modelo UUID) criada.",
                                    "systemctl start VeltraneAgente (flag presente)"}))
      << LogDoDia();
  EXPECT_FALSE(fs::exists(pasta_ / "bin/logs/instalando.flag"));

  // A mistyped code on this enrolled machine: refused, and the file is as it was.
  auto recusado = Rodar({"config-assistido"}, "trabalho", roteiro("NAO-EXISTE"));
  EXPECT_EQ(recusado.codigo, 1) << recusado.saida;
  EXPECT_TRUE(Contem(recusado.saida, "maquina ja ativada: a configuracao atual fica como esta")) << recusado.saida;
  EXPECT_TRUE(Contem(recusado.saida, "[ERRO] FALHA na ativacao: API 404 CODIGO_INVALIDO")) << recusado.saida;
  EXPECT_EQ(teste::LerTudo(Ini()), ativado) << "the working identity and prefix are kept";
}

// A code whose profile names PostgreSQL turns the questions to PostgreSQL,
// and the enrolment installs the PostgreSQL capture.
TEST_F(AgenteConsole, GuidedConfigurationOfAPostgresCodeInstallsThePostgresCapture) {
  teste::TAgenteTeste agente(TDriver::Postgres);
  agente.Conectar()->Executar("create table pedido (id integer primary key, nome varchar(40))");
  // The cloud gives the database kind as "Postgres", and the saved configuration must hold it as
  // "postgres", the spelling checked below.
  agente.Post("/dev/codigos", {{"codigo", "COD-PG"}, {"sgbd", "Postgres"}, {"cliente", "X"}, {"prefixo", "PGA"}});
  const auto& c = agente.Config();
  TExecucao execucao;
  execucao.Programa = Exe();
  execucao.Argumentos = {"config-assistido"};
  execucao.Pasta = pasta_ / "trabalho";
  execucao.Ambiente["VELTRANE_MAQUINA_DIR"] = maquina_;
  execucao.Ambiente["VELTRANE_SYSTEMD_DIR"] = pasta_ / "unidades";
  execucao.Ambiente["PATH"] = ambiente_["PATH"];
  // Unlike the Firebird scripts, this one types the user name instead of accepting the default,
  // since the test database's user need not be postgres.
  execucao.Entrada = c.Endpoint + "\nCOD-PG\n" + c.LocalHost + "\n" +
                     std::to_string(c.LocalPorta) + "\n" + c.LocalCaminho + "\n" + c.LocalUsuario + "\n" +
                     c.LocalSenha + "\n\n";
  auto r = ExecutarProcesso(execucao);
  EXPECT_EQ(r.Codigo, 0) << r.Saida;
  for (const char* trecho : {"PostgreSQL host: ", "PostgreSQL porta [5432]: ", "Nome do database: ",
                             "Usuario [postgres]: ", "ativado! prefixo=PGA", "Configuracao concluida"}) {
    EXPECT_TRUE(Contem(r.Saida, trecho)) << trecho << "\n" << r.Saida;
  }
  TConfigAgente salvo = Config();
  EXPECT_EQ(salvo.Sgbd, "postgres");
  EXPECT_EQ(salvo.LocalCaminho, c.LocalCaminho);
  // The installation adds a uuid column to each captured table, so finding it in pedido shows that
  // the PostgreSQL capture was installed and not merely announced.
  EXPECT_EQ(agente.Conectar()->ValorUnico("select count(*) from information_schema.columns where table_name = "
                                          "'pedido' and column_name = 'uuid'"),
            TValor(1));
}

// The password of the database verbs read from standard input when its
// argument is "-", so it never shows in the process list.
TEST_F(AgenteConsole, PasswordArgumentDashIsReadFromStandardInput) {
  teste::TBancoTeste banco(TDriver::Firebird);
  auto d = banco.Dados();
  // The line break ends the password and must not become part of it, or the login would fail. The
  // config-local run below checks the same on the stored value.
  auto fb = Rodar({"fb", d.Host, std::to_string(d.Porta), d.Banco, d.Usuario, "-"}, "trabalho", d.Senha + "\n");
  EXPECT_EQ(fb.codigo, 0) << fb.saida;
  EXPECT_TRUE(Contem(fb.saida, "  conectado.\n")) << fb.saida;
  auto local = Rodar({"config-local", "https://e", "db", "3050", "/x.fdb", "SYSDBA", "-"}, "trabalho", "s3nh@\n");
  EXPECT_EQ(local.codigo, 0) << local.saida;
  EXPECT_EQ(Config().LocalSenha, "s3nh@");
  struct stat info {};
  ASSERT_EQ(::stat(Ini().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the ini holds secrets";
}

TEST_F(AgenteConsole, DamagedIniOrUnknownSgbdIsReportedNotTakenForNotEnrolled) {
  // Both files must end in an error that names the file. Taking either for a machine without
  // enrolment would hide the cause. The first text is built with an explicit length because it
  // contains zero bytes, at which a plain literal would be cut; the second has a token, so only
  // the database kind is wrong.
  struct Caso {
    std::string ini, mensagem;
  } casos[] = {
      {std::string("\xFF\xFE[\0a\0]\0", 8), "  ERRO: EConfigInvalida: arquivo de configuracao danificado"},
      {"[local]\nsgbd=oracle\n[agente]\ntoken=x\n", "  ERRO: EConfigInvalida: sgbd desconhecido em "},
  };
  for (const auto& c : casos) {
    teste::GravarTudo(Ini(), c.ini);
    auto r = Rodar({"sincronizar"});
    EXPECT_EQ(r.codigo, 1);
    EXPECT_TRUE(Contem(r.saida, c.mensagem)) << r.saida;
    EXPECT_TRUE(Contem(r.saida, Ini())) << "the message says where the file is: " << r.saida;
  }
}

// ---- A cloud that answers anything -----------------------------------------

// How the stand-in for a misbehaving cloud answers a route.
using TResponder = std::function<void(const httplib::Request&, httplib::Response&)>;

// Status and body are captured by copy, because the responder is called by the server long after
// this function has returned.
TResponder Fixa(int status, std::string corpo) {
  return [status, corpo](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(corpo, "application/json");
  };
}

// `pedaco` bytes every `intervalo`, for as long as the agent reads. Served
// as bytes the test server does not compress: compressed, a trickle would sit
// in its compressor and reach the agent as silence.
TResponder SemFim(size_t pedaco, std::chrono::milliseconds intervalo) {
  // The server calls the inner function again and again, one piece a call. It ends when write
  // reports that the reader has gone, so the answer has no length of its own and the agent must be
  // the one to stop. Everything is captured by copy since it outlives both calls.
  return [=](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [=](size_t, httplib::DataSink& saida) {
      std::this_thread::sleep_for(intervalo);
      const std::string bloco(pedaco, '[');
      return saida.write(bloco.data(), bloco.size());
    });
  };
}

// A reply whose member `membro` of data is an array nested `niveis` deep:
// what a reader turning that member into text would recurse through.
std::string Aninhado(const std::string& membro, int niveis) {
  // With "token" and 2 levels this gives {"data":{"token":[[]]}}, which is valid JSON: the agent
  // cannot refuse it as malformed and has to cope with the depth.
  return R"({"data":{")" + membro + "\":" + std::string(niveis, '[') + std::string(niveis, ']') + "}}";
}

// One way for the cloud to misbehave, with an answer for each of the two routes and the text the
// agent must show for it. The two answers in a case may be unrelated; they share it only to save
// runs.
struct TCasoHostil {
  std::string Nome;
  TResponder Lote;       // the answer to every batch (sincronizar, carga)
  TResponder Ativacao;   // the answer to the enrolment (config-assistido)
  std::string NoLote;    // what the log of sincronizar and carga must say
  std::string NaAtivacao;
};

// Starts with a line break and imitates a log line, then sends the terminal sequence that clears
// the screen. Printed as received it would pass for a real entry, so the agent has to show both
// control characters as escaped text.
const std::string kForjada = "\n2026-12-16 10:00:00  [ERRO] linha forjada\x1B[2J";
const std::string kUuidOk = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::vector<TCasoHostil> CasosHostis() {
  // Five entries by hand plus 20000 numbered ones make the 20005 that the expected line counts.
  // The five are a system table, two of the agent's own control tables, a name that is an object
  // and a name with a line break; the log may list only these first few.
  std::string retido = R"({"data":{"resultado":"retido","versoesfaltantes":[{"tabela":"RDB$RELATIONS"},)"
                       R"({"tabela":"ABCC"},{"tabela":"ABCJ"},{"tabela":{"x":[1]}},{"tabela":"A\r\nB"})";
  for (int i = 0; i < 20000; ++i) retido += R"(,{"tabela":"T)" + std::to_string(i) + R"("})";
  retido += "]}}";
  // Token and identifier are inserted as raw JSON, so the caller supplies the quotation marks for
  // a text. Leaving them out yields a number or an array, as the case with members of the wrong
  // type needs.
  auto identidade = [](const std::string& token, const std::string& uuid) {
    return R"({"data":{"token":)" + token + R"(,"agenteuuid":)" + uuid + R"(,"prefixoobjetos":"ABC"}})";
  };
  // The expected texts carry the limits. Pieces of 1 MiB pass the 65536 KiB cap after 64 of them,
  // and one byte every 500 ms is only two bytes a second, which must end as too slow.
  // 9223372036854775807 is the largest 64-bit signed number, so counting on from it would
  // overflow, and -5 lies before any batch.
  return {
      {"NestedOneHundredThousandLevelsDeep", Fixa(200, Aninhado("resultado", 100000)),
       Fixa(200, Aninhado("token", 100000)), "resultado inesperado:  -> {\"data\":{\"resultado\":[[[",
       "FALHA na ativacao: resposta invalida"},
      {"EndlessBody", SemFim(1 << 20, std::chrono::milliseconds(0)), SemFim(1 << 20, std::chrono::milliseconds(0)),
       "HTTP -1: resposta maior que o limite de 65536 KiB; leitura interrompida",
       "FALHA na ativacao: HTTP -1: resposta maior que o limite de 65536 KiB"},
      {"OneByteNowAndThen", SemFim(1, std::chrono::milliseconds(500)), SemFim(1, std::chrono::milliseconds(500)),
       "HTTP -1: Timeout was reached: Operation too slow",
       "FALHA na ativacao: HTTP -1: Timeout was reached: Operation too slow"},
      {"HugeErrorPageWithControlCharacters", Fixa(500, kForjada + std::string(10 << 20, 'x')),
       Fixa(500, kForjada + std::string(10 << 20, 'x')),
       "HTTP 500: \\n2026-12-16 10:00:00  [ERRO] linha forjada\\x1B[2Jxxx",
       "HTTP 500: \\n2026-12-16 10:00:00  [ERRO] linha forjada\\x1B[2Jxxx"},
      {"MembersOfTheWrongType", Fixa(200, R"({"data":{"resultado":["ok"],"loteesperado":{"a":1}}})"),
       Fixa(200, identidade("123456789", "[\"" + kUuidOk + "\"]")), "resultado inesperado: [\"ok\"] -> ",
       "FALHA na ativacao: resposta invalida: token fora do formato"},
      {"ExpectedBatchThatWouldOverflow",
       Fixa(200, R"({"data":{"resultado":"duplicado","loteesperado":9223372036854775807}})"),
       Fixa(409, R"({"loteesperado":-5})"), "resposta invalida: data.loteesperado fora dos limites (9223372036854775807)",
       "FALHA na ativacao: API 409: {\"loteesperado\":-5}"},
      {"ExpectedBatchBeforeTheFirst", Fixa(409, R"({"loteesperado":-5})"),
       Fixa(200, identidade("\"token\\r\\nX-Injetado: 1\"", "\"" + kUuidOk + "\"")),
       "resposta invalida: loteesperado fora dos limites (-5)",
       "FALHA na ativacao: resposta invalida: token fora do formato"},
      {"StructuresOfTablesOutsideTheMap", Fixa(200, retido),
       Fixa(200, identidade("\"tokentoken\"", "\"" + std::string(10 << 20, 'u') + "\"")),
       "lote retido: 20005 tabela(s) pedida(s) pelo servidor fora do mapa de controle, ignorada(s): RDB$RELATIONS, "
       "ABCC, ABCJ, {\"x\":[1]}, A\\r\\nB",
       "FALHA na ativacao: resposta invalida: agenteuuid fora do formato de 36 caracteres (uuuu"},
  };
}

// The case's name is what CTest shows of it.
void PrintTo(const TCasoHostil& caso, std::ostream* saida) { *saida << caso.Nome; }

// Joins the fixture to the table of cases: each case gets its own folders, and GetParam supplies
// its answers.
class RespostasHostis : public AgenteConsole, public ::testing::WithParamInterface<TCasoHostil> {};

// Each verb ends on its own, with a clear line in a log of bounded size, and
// the database as it was: nothing the server says is run or stored.
TEST_P(RespostasHostis, EndInAClearLineWithTheDatabaseUnchanged) {
  const TCasoHostil& caso = GetParam();
  teste::TAgenteTeste agente(TDriver::Firebird);
  agente.Conectar()->Executar("create table PEDIDO (ID integer not null primary key, NOME varchar(40))");
  agente.Conectar()->Executar("insert into PEDIDO (ID, NOME) values (1, 'antes')");
  agente.AtivarEInstalar();
  // Inserted after the installation, so the journal has something to send. With an empty journal
  // sincronizar might never ask the cloud for the answer under test.
  agente.Conectar()->Executar("insert into PEDIDO (ID, NOME) values (2, 'depois')");

  teste::TServidorHttpTeste nuvem;
  std::set<std::string> estruturas_pedidas;
  // The route handlers run on the server's threads, so the set they fill is guarded.
  std::mutex guarda;
  nuvem->Post("/api/v1/sync/lotes", caso.Lote);
  nuvem->Post("/api/v1/ativacao", caso.Ativacao);
  nuvem->Post("/api/v1/sync/estrutura", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> trava(guarda);
    estruturas_pedidas.insert(LerJson(req.body).value()["tabela"]["nome"].get<std::string>());
    res.set_content("{}", "application/json");
  });
  nuvem.Iniciar();
  // Keeps the valid identity and database of the enrolled agent and changes only the address, so
  // each verb gets as far as talking to the misbehaving server.
  TConfigAgente config = agente.Config();
  config.Endpoint = nuvem.Url();
  {
    teste::TVariavelDeAmbiente maquina("VELTRANE_MAQUINA_DIR", maquina_);
    SalvarConfig(Ini(), config);
  }

  // Sums up the state in one text: the control pairs as K=V, then the number of journal rows and
  // of tables. The pairs are sorted because rows come back in no fixed order otherwise. A moved
  // counter, a dropped journal row or a new table each changes the text.
  auto retrato = [&] {
    auto con = agente.Conectar();
    std::string texto;
    auto cursor = con->Consultar("select K, V from ABCC order by K");
    while (cursor->Proxima()) texto += cursor->Valor(size_t{0}).ComoTexto() + "=" + cursor->Valor(1).ComoTexto() + ";";
    texto += "journal=" + con->ValorUnico("select count(*) from ABCJ").ComoTexto();
    texto += ";tabelas=" + con->ValorUnico("select count(*) from rdb$relations").ComoTexto();
    return texto;
  };
  const std::string antes = retrato();
  // Every case ends in an error exit: a batch the server keeps holding back
  // for structures outside the map is data still unsent.
  const auto conferir = [&](const TRodada& r, const std::string& verbo, const std::string& esperado) {
    EXPECT_EQ(r.codigo, 1) << verbo << "\n" << r.saida.substr(0, 4096);
    EXPECT_TRUE(Contem(r.saida, esperado)) << verbo << ": " << esperado << "\n" << r.saida.substr(0, 8192);
    // Some answers run to megabytes, so this bound shows that server text is cut before it is
    // logged. The failure messages above shorten the output for the same reason.
    EXPECT_LT(r.saida.size(), 64u * 1024) << verbo << ": the log stays small";
    EXPECT_FALSE(Contem(r.saida, "\n2026-12-16 10:00:00  [ERRO] linha forjada")) << verbo;
    // The length 3 is given because the last of the characters searched for is a zero byte, which
    // would otherwise end the text and go unchecked.
    EXPECT_EQ(r.saida.find_first_of(std::string("\r\x1B\0", 3)), std::string::npos) << verbo;
    EXPECT_EQ(retrato(), antes) << verbo;
  };
  conferir(Rodar({"sincronizar"}), "sincronizar", caso.NoLote);
  conferir(Rodar({"carga"}), "carga", caso.NoLote);
  // The structure route would have accepted a description, so an empty set means that the agent
  // never offered one, even when the server asked for thousands of tables.
  EXPECT_EQ(estruturas_pedidas, std::set<std::string>{}) << "no structure outside the map was described";

  const std::string roteiro = config.Endpoint + "\nCOD\n" + config.LocalHost + "\n" + std::to_string(config.LocalPorta) +
                              "\n" + config.LocalCaminho + "\n\n" + config.LocalSenha + "\n\n";
  // Runs last because it is the only one of the three verbs that may rewrite the ini; the checks
  // after it compare the token with the one saved before.
  conferir(Rodar({"config-assistido"}, "trabalho", roteiro), "config-assistido", caso.NaAtivacao);
  EXPECT_EQ(Config().Token, config.Token) << "no identity value of a refused answer was saved";
  EXPECT_LT(fs::file_size(Ini()), 4096u);
}

// The case's name becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Nuvem, RespostasHostis, ::testing::ValuesIn(CasosHostis()),
                         [](const auto& caso) { return caso.param.Nome; });

TEST_F(AgenteConsole, DescidaAppliesTheCloudsChangesOnceAndSaysHowMany) {
  teste::TAgenteTeste agente(TDriver::Firebird);
  agente.Conectar()->Executar("create table PEDIDO (ID integer not null primary key, NOME varchar(40))");
  agente.AtivarEInstalar();
  {
    teste::TVariavelDeAmbiente maquina("VELTRANE_MAQUINA_DIR", maquina_);
    SalvarConfig(Ini(), agente.Config());
  }
  const std::string sid = "5f0c6a9e-1b2d-4c3e-8f4a-0123456789ab";
  // Queues one insert for this agent in the test cloud. The row carries the same identifier that
  // the query below looks for in the UUID column.
  agente.Post("/dev/descida", {{"agente", agente.Config().AgenteUUID},
                               {"itens", TJson::array({{{"tabela", "PEDIDO"}, {"syncid", sid}, {"op", "I"},
                                                        {"dados", {{"ID", 7}, {"NOME", "da nuvem"}}}}})}});
  auto r = Rodar({"descida"});
  EXPECT_EQ(r.codigo, 0) << r.saida;
  EXPECT_TRUE(Contem(r.saida, "  descida OK: 1 itens\n")) << r.saida;
  EXPECT_EQ(agente.Conectar()->ValorUnico("select NOME from PEDIDO where UUID = :u", {{"u", sid}}).ComoTexto(), "da nuvem");
  // The second run depends on the first having confirmed the item. Without that confirmation the
  // cloud would offer it again and the count would be 1.
  EXPECT_TRUE(Contem(Rodar({"descida"}).saida, "  descida OK: 0 itens\n")) << "acknowledged: not applied twice";

  agente.Post("/dev/falhas", {{"rota", "/api/v1/sync/descida"}, {"status", 503}});
  auto erro = Rodar({"descida"});
  EXPECT_EQ(erro.codigo, 1);
  EXPECT_TRUE(Contem(erro.saida, "[ERRO] descida erro: HTTP 503: ")) << erro.saida;
}

TEST_F(AgenteConsole, ConfigLocalThatCannotWriteTheIniFails) {
  // A folder under the file's name makes the write fail whatever the user's rights. Taking away
  // permissions would not stop a test run as root.
  fs::create_directories(Ini());  // a folder where the file should go
  auto r = Rodar({"config-local", "https://e", "db"});
  EXPECT_EQ(r.codigo, 1);
  EXPECT_TRUE(Contem(r.saida, "  ERRO: EArquivo: ")) << r.saida;
}

// With no verb the agent checks a development cloud: it enrols once with
// the code of VELTRANE_CODIGO_DEV, then only sends a heartbeat, counting the
// commands it receives without running them.
TEST_F(AgenteConsole, DeveloperCheckEnrolsOnceThenOnlySendsTheHeartbeat) {
  teste::TAgenteTeste agente(TDriver::Firebird);
  agente.Post("/dev/codigos", {{"codigo", "DEV-1"}, {"sgbd", "firebird"}, {"cliente", "X"}, {"prefixo", "DEV"}});
  const auto& c = agente.Config();
  // Saves the address and the database through the verb itself, which leaves the token empty. That
  // is the state in which the developer check tries to enrol.
  ASSERT_EQ(Rodar({"config-local", c.Endpoint, c.LocalHost, std::to_string(c.LocalPorta), c.LocalCaminho,
                   c.LocalUsuario, c.LocalSenha})
                .codigo,
            0);
  EXPECT_EQ(Rodar({}).codigo, 1) << "no token and no development code";
  // Handed to every later run of this test. The second run therefore still has the code at hand,
  // and only the saved token keeps it from enrolling again.
  ambiente_["VELTRANE_CODIGO_DEV"] = "DEV-1";
  auto primeira = Rodar({});
  EXPECT_EQ(primeira.codigo, 0) << primeira.saida;
  for (const std::string& trecho : {"  sem token -> ativando com DEV-1 em " + c.Endpoint + "\n",
                                   std::string("  ativado! uuid="), std::string(" prefixo=DEV\n"),
                                   std::string("  heartbeat OK (ativo=True, comandos=0)\n"),
                                   std::string("  ciclo concluido\n")}) {
    EXPECT_TRUE(Contem(primeira.saida, trecho)) << trecho << "\n" << primeira.saida;
  }
  const std::string uuid = Config().AgenteUUID;
  // Queues a command for the enrolled agent and keeps its number, by which the cloud is asked
  // afterwards what became of it.
  const int64_t comando = agente.Post("/dev/comandos", {{"agente", uuid}, {"tipo", "enviar_logs"}})["id"];
  auto segunda = Rodar({});
  EXPECT_EQ(segunda.codigo, 0) << segunda.saida;
  EXPECT_TRUE(Contem(segunda.saida, "  ja ativado (uuid=" + uuid + ")\n")) << segunda.saida;
  EXPECT_TRUE(Contem(segunda.saida, "  heartbeat OK (ativo=True, comandos=1)\n")) << segunda.saida;
  // Asks the cloud, not the agent: the heartbeat has reported one command, and a result that is
  // still null shows that the agent sent none back.
  auto resultado = ObterJson(agente.Url() + "/dev/comandos/" + std::to_string(comando), "");
  EXPECT_TRUE(LerJson(resultado.Texto).value_or(TJson())["data"]["resultado"].is_null()) << "not executed";
}

}  // namespace
}  // namespace veltrane
