// The pre-install backup against the real test servers: a Firebird backup
// that gbak restores, a pg_dump archive that pg_restore lists, and every way
// the dump can fail without a usable file.
#include "u_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_bancos_teste.h"
#include "apoio_teste/u_pg_dump_teste.h"
#include "db/u_acesso.h"
#include "foundation/u_log.h"
#include "platform/u_plataforma.h"
#include "platform/u_processo.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using teste::LerTudo;
using teste::TBancoTeste;
using teste::TPastaTemporaria;

// Calls BackupFirebird and BackupPostgres as the installer would and checks what each leaves
// behind: the returned path, the files on disk and the lines in the day's log. The fixture starts
// the log in a temporary folder before a test runs, and Log() reads it back from there. Databases
// come from TBancoTeste, while gbak and pg_restore judge the archives from outside. BackupPostgres
// looks for pg_dump in the folder it is given, so each Postgres test prepares that folder first,
// either with the real program or with a shell script that fails in a known way.
class Backup : public ::testing::Test {
 protected:
  void SetUp() override { IniciarLog(pasta_ / "logs"); }
  std::string Log() const { return LerTudo(ArquivoDoDia()); }
  TPastaTemporaria pasta_;
};

TEST(NomeDoBackup, FirebirdBackupLiesBesideTheDatabaseUnderItsNameAndTheMoment) {
  // Single-digit parts make the zero padding visible: 2026, 3, 7 and 9, 5, 4 must come out as
  // 20260307_090504. The last part, 0, does not appear in the name.
  const TMomento momento = MomentoLocal({2026, 3, 7, 9, 5, 4, 0});
  // The cases cover an extension dropped in either letter case, backslashes as separators, a dot
  // in a folder name that must not be taken for an extension, and a bare file name that gains no
  // folder.
  struct TCaso {
    std::string Caminho, Esperado;
  } casos[] = {
      {"/dados/erp/dados.fdb", "/dados/erp/dados_veltrane_pre_20260307_090504.fbk"},
      {"C:\\ERP\\BASE.FDB", "C:\\ERP\\BASE_veltrane_pre_20260307_090504.fbk"},
      {"/dados/sem.extensao/banco", "/dados/sem.extensao/banco_veltrane_pre_20260307_090504.fbk"},
      {"dados.fdb", "dados_veltrane_pre_20260307_090504.fbk"},
  };
  for (const auto& caso : casos) EXPECT_EQ(ArquivoBackupFirebird(caso.Caminho, momento), caso.Esperado);
}

TEST(TamanhoDoBackup, MegabytesWithOneDecimal) {
  // Fixes the decimal separator, since a locale with a decimal comma could turn 12.0 into 12,0.
  std::setlocale(LC_NUMERIC, "C");
  // A megabyte here is 1024 x 1024 bytes: 12582912 / 1048576 = 12.0 and 1572864 / 1048576 = 1.5. A
  // single byte rounds down to 0.0.
  EXPECT_EQ(TextoEmMegabytes(12582912), "12.0");
  EXPECT_EQ(TextoEmMegabytes(1572864), "1.5");
  EXPECT_EQ(TextoEmMegabytes(1), "0.0");
}

TEST_F(Backup, FirebirdBackupRestoresWithGbakAndAnEmptyUserIsSysdba) {
  TBancoTeste banco(TDriver::Firebird);
  {
    // The connection lives in this inner block alone, so it is closed before the backup starts.
    auto con = banco.Conectar();
    con->Executar("create table clientes (id integer not null primary key, nome varchar(40))");
    con->Executar("insert into clientes values (1, 'Ana')");
    con->Executar("insert into clientes values (2, 'Bia')");
  }
  const auto dados = banco.Dados();
  ASSERT_EQ(dados.Usuario, "SYSDBA");
  // The user goes in empty, so the login depends on the fallback to SYSDBA, which the assertion
  // above has shown to be this server's user.
  const std::string arquivo = BackupFirebird(dados.Host, dados.Porta, dados.Banco, "", dados.Senha);

  const std::string nome = fs::path(dados.Banco).stem().string();
  // The moment of the backup is not known here, so the pattern fixes only its shape: eight digits,
  // an underscore and six digits.
  EXPECT_TRUE(std::regex_match(arquivo, std::regex(fs::path(dados.Banco).parent_path().string() + "/" + nome +
                                                   "_veltrane_pre_\\d{8}_\\d{6}\\.fbk")))
      << arquivo;
  EXPECT_NE(Log().find("backup pre-instalacao: " + dados.Banco + " -> " + arquivo), std::string::npos);
  EXPECT_NE(Log().find("backup concluido: " + arquivo), std::string::npos);

  // Restored over a database of its own; gbak takes the user and password
  // from its environment, not its command line.
  TBancoTeste restaurado(TDriver::Firebird);
  TExecucao gbak;
  gbak.Programa = "gbak";
  // -rep lets gbak overwrite the target, which TBancoTeste has already created. The target is
  // written as host/port:database.
  gbak.Argumentos = {"-rep", arquivo, dados.Host + "/" + std::to_string(dados.Porta) + ":" + restaurado.Banco()};
  gbak.Ambiente = {{"ISC_USER", dados.Usuario}, {"ISC_PASSWORD", dados.Senha}};
  const auto r = ExecutarProcesso(gbak);
  EXPECT_EQ(r.Codigo, 0) << r.Saida;
  // Without a restored table the query would throw and bury the gbak output reported above. The
  // expected 2 is the rows Ana and Bia.
  if (r.Codigo == 0) {
    EXPECT_EQ(restaurado.Conectar()->ValorUnico("select count(*) from clientes").ComoInteiro(), 2);
  }
  // The archive lies beside the database, not in the fixture's temporary folder, so it is removed
  // by hand.
  fs::remove(arquivo);
}

TEST_F(Backup, FirebirdBackupOfAMissingDatabaseRaisesTheServersMessage) {
  const auto dados = teste::DadosDoServidor(TDriver::Firebird, "");
  // The process id keeps the name apart from that of another test run using the same server
  // folder.
  const std::string caminho = teste::Servidor("VELTRANE_FB_PASTA") + "/nao_existe_" + std::to_string(::getpid()) + ".fdb";
  try {
    BackupFirebird(dados.Host, dados.Porta, caminho, dados.Usuario, dados.Senha);
    FAIL() << "o backup de um banco inexistente nao falhou";
  } catch (const EBanco& e) {
    // Finding the file name in the message shows that the cause reached the caller, not just a
    // general failure.
    EXPECT_NE(std::string(e.what()).find("nao_existe_"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Log().find("backup concluido"), std::string::npos);
}

TEST_F(Backup, PgDumpArchiveListsWithPgRestoreAndThePasswordStaysOutOfOurEnvironment) {
  // A PGPASSWORD inherited from the shell would make the same check at the end of the test
  // meaningless.
  ASSERT_EQ(std::getenv("PGPASSWORD"), nullptr);
  teste::PgDumpAoLadoDoPrograma();
  TBancoTeste banco(TDriver::Postgres);
  banco.Conectar()->Executar("create table pedidos (id integer primary key, total numeric(12,2))");
  const std::string arquivo = BackupPostgres(banco.Config(), PastaDoExecutavel());

  EXPECT_TRUE(std::regex_match(arquivo, std::regex(PastaDoExecutavel() + "backups/" + banco.Banco() +
                                                   "_veltrane_pre_\\d{8}_\\d{6}\\.dump")))
      << arquivo;
  TExecucao lista;
  lista.Programa = "pg_restore";
  // -l prints the archive's table of contents and needs no server, so it tests the file by itself.
  lista.Argumentos = {"-l", arquivo};
  const auto r = ExecutarProcesso(lista);
  EXPECT_EQ(r.Codigo, 0) << r.Saida;
  EXPECT_NE(r.Saida.find("TABLE public pedidos"), std::string::npos) << r.Saida;
  EXPECT_NE(Log().find("backup pre-instalacao (pg_dump): " + banco.Banco() + " -> " + arquivo), std::string::npos);
  EXPECT_TRUE(std::regex_search(Log(), std::regex("backup concluido: " + arquivo + " \\(\\d+[.,]\\d MB\\)")));
  EXPECT_EQ(std::getenv("PGPASSWORD"), nullptr);
  fs::remove(arquivo);
}

// The archive is the whole ERP database: the folder is its owner's alone,
// also when it was made earlier with more, and so is every archive in it.
TEST_F(Backup, PgDumpArchiveAndItsFolderAreTheOwnersAlone) {
  TBancoTeste banco(TDriver::Postgres);
  banco.Conectar()->Executar("create table pedidos (id integer primary key)");
  TPastaTemporaria programa;
  // Links straight to the program that the first link points at, so this separate folder has a
  // working pg_dump.
  fs::create_symlink(fs::read_symlink(teste::PgDumpAoLadoDoPrograma()), programa / "pg_dump");
  const std::string pasta = programa.Caminho().string() + "/";
  fs::create_directory(pasta + "backups");
  // The folder starts as 0755; the check after the backup expects 0700.
  fs::permissions(pasta + "backups", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  // Under mask 022 a file created with 0666 ends up as 0644, so the 0600 expected below cannot
  // come from the mask. The mask belongs to the whole process and is put back after the call.
  const mode_t mascara = ::umask(022);
  const std::string arquivo = BackupPostgres(banco.Config(), pasta);
  ::umask(mascara);
  EXPECT_EQ(fs::status(pasta + "backups").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(arquivo).permissions(), fs::perms::owner_read | fs::perms::owner_write) << arquivo;
  EXPECT_GT(fs::file_size(arquivo), 0u);
  // Exactly one entry: the archive, with no working file left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(pasta + "backups"), fs::directory_iterator()), 1);
}

TEST_F(Backup, ADatabaseNameIsNeverReadAsConnectionOptions) {
  teste::PgDumpAoLadoDoPrograma();
  TBancoTeste banco(TDriver::Postgres);
  TConfigAgente config = banco.Config();
  // Taken as options, this text would send the dump to another host, and the error would concern
  // the connection instead of a database that does not exist.
  config.LocalCaminho = "dbname=" + banco.Banco() + " host=192.0.2.1";
  try {
    BackupPostgres(config, PastaDoExecutavel());
    FAIL() << "o nome com opcoes de conexao foi aceito";
  } catch (const EBackup& e) {
    // The server was asked for a database of that whole name, on our host.
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
  }
  // A failed dump leaves no file behind to be taken for a backup.
  EXPECT_TRUE(fs::is_empty(PastaDoExecutavel() + "backups") ||
              std::none_of(fs::directory_iterator(PastaDoExecutavel() + "backups"), fs::directory_iterator(),
                           [](const auto& e) { return e.path().filename().string().starts_with("dbname="); }));
}

// A stand-in dump program in a wizard folder of its own.
void ProgramaFalso(const TPastaTemporaria& pasta, const std::string& corpo) {
  const std::string programa = pasta / "pg_dump";
  teste::GravarTudo(programa, "#!/bin/sh\n" + corpo);
  fs::permissions(programa, fs::perms::owner_all);
}

TEST_F(Backup, EveryDumpWithoutAUsableFileRaises) {
  // The TBancoTeste is a temporary that ends with this statement; the copied settings are enough,
  // because no case gets as far as a server.
  TConfigAgente config = TBancoTeste(TDriver::Postgres).Config();
  config.LocalSenha = "segredo de teste";
  struct TCaso {
    const char* Nome;
    std::string Programa;  // empty: no dump program at all
    // Compared with the start of the message only, after {pasta} has been replaced by the folder
    // of the case.
    std::string Erro;
    std::string LinhaDeLog;
    bool SenhaNoFilho = false;  // the stand-in writes what PGPASSWORD it received
  } casos[] = {
      {"sem programa", "", "pg_dump nao encontrado em {pasta} - sem ele nao ha backup, e sem backup a instalacao "
                           "nao altera o banco.", ""},
      {"codigo 1", "echo \"$PGPASSWORD\" > \"$(dirname \"$0\")/senha\"\necho '  pg_dump: error: sem acesso  ' >&2\nexit 1\n",
       "pg_dump falhou (codigo 1): pg_dump: error: sem acesso", "  pg_dump: pg_dump: error: sem acesso", true},
      {"arquivo vazio", "for a; do f=$a; done\n: > \"$f\"\nexit 0\n",
       "pg_dump terminou sem erro mas nao gerou arquivo utilizavel: {pasta}backups/", ""},
      {"nao executavel", "", "nao consegui executar o pg_dump: erro 13", ""},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.Nome);
    TPastaTemporaria programa;
    const std::string pasta = programa.Caminho().string() + "/";
    if (!caso.Programa.empty()) ProgramaFalso(programa, caso.Programa);
    // The file exists but has no execute bit, so starting it fails with error 13 (permission
    // denied), unlike the case where there is no file.
    if (std::string(caso.Nome) == "nao executavel") {
      teste::GravarTudo(programa / "pg_dump", "");
      fs::permissions(programa / "pg_dump", fs::perms::owner_read);
    }
    std::string esperado = std::regex_replace(caso.Erro, std::regex("\\{pasta\\}"), pasta);
    try {
      BackupPostgres(config, pasta);
      ADD_FAILURE() << "nenhum erro";
    } catch (const EBackup& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, esperado.size()), esperado);
    }
    // A missing program is noticed before the backups folder is created; the other cases get as
    // far as creating it.
    if (std::string(caso.Nome) == "sem programa") {
      EXPECT_FALSE(fs::exists(pasta + "backups"));
    } else {
      // In the empty-file case the script creates a zero-byte file at its last argument, so an
      // empty folder shows that the backup deleted it.
      EXPECT_TRUE(fs::is_empty(pasta + "backups")) << "what a failed dump left is no backup";
    }
    if (!caso.LinhaDeLog.empty()) {
      // The script pads its message with blanks on both sides; the log line carries it trimmed,
      // after its own prefix and directly before the line end.
      EXPECT_NE(Log().find(caso.LinhaDeLog + "\r\n"), std::string::npos);
    }
    if (caso.SenhaNoFilho) {
      // Together with the check below, this shows the password reaching the child process without
      // passing through our own environment. The line break comes from echo.
      EXPECT_EQ(LerTudo(pasta + "senha"), "segredo de teste\n");
    }
    EXPECT_EQ(std::getenv("PGPASSWORD"), nullptr);
  }
}

}  // namespace
}  // namespace veltrane
