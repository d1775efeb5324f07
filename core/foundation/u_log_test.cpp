// The daily log, its purge, the marker files and the recent-error report.
#include "foundation/u_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "apoio_teste/u_apoio_teste.h"
#include "foundation/u_relogio.h"
#include "platform/u_plataforma.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;

// Converts through the machine's own time zone, as the log does when it formats a moment, so the
// expected texts hold in whatever zone the tests run.
TMomento Local(int ano, int mes, int dia, int hora, int minuto, int segundo) {
  THoraLocal h;
  h.Ano = ano, h.Mes = mes, h.Dia = dia, h.Hora = hora, h.Minuto = minuto, h.Segundo = segundo;
  return MomentoLocal(h);
}

// Puts the whole process at a chosen moment and gives it a fresh log folder.
class Log : public ::testing::Test {
 protected:
  // The clock is set before the log starts because the purge inside IniciarLog already asks
  // Agora() for its limit.
  void SetUp() override {
    Relogio(Local(2026, 12, 16, 10, 0, 0));
    IniciarLog(pasta_ / "logs");
  }
  // The installed clock holds a pointer to this fixture, so it must be removed before the fixture
  // is destroyed. Pointing the log at another folder also keeps later lines out of "logs".
  void TearDown() override {
    DefinirRelogio(nullptr);
    IniciarLog(pasta_ / "fim");
  }
  void Relogio(TMomento momento) {
    agora_ = momento;
    // The function reads agora_ at each call, so time stands still between two calls of Relogio.
    DefinirRelogio([this] { return agora_; });
  }
  std::string Arquivo(const std::string& nome) const { return pasta_ / ("logs/" + nome); }
  // Ages the file against the real clock, not the fixture's. A test that lets the log judge such
  // an age must first restore the system clock with DefinirRelogio(nullptr).
  void ModificadoHa(const std::string& caminho, std::chrono::seconds idade) {
    auto momento = std::chrono::system_clock::now() - idade;
    fs::last_write_time(caminho, std::chrono::file_clock::from_sys(momento));
  }

  teste::TPastaTemporaria pasta_;
  TMomento agora_;
};

TEST_F(Log, LinesCarryLocalTimeTwoSpacesAndTheErrorMark) {
  Logar("tudo certo");
  Logar("deu ruim\nna linha dois", true);
  EXPECT_EQ(ArquivoDoDia(), Arquivo("ag_20261216.txt"));
  // The line break comes out as a backslash and an "n", so two calls give exactly two lines. Daily
  // logs get no byte-order mark, unlike the marker files.
  EXPECT_EQ(teste::LerTudo(ArquivoDoDia()),
            "2026-12-16 10:00:00  tudo certo\r\n"
            "2026-12-16 10:00:00  [ERRO] deu ruim\\nna linha dois\r\n");
}

// Text from outside cannot forge a line, cut one short or drive the console.
TEST_F(Log, ControlCharactersOfAMessageAreWrittenAsEscapes) {
  Logar(std::string("tabela X\r\n2026-12-16 10:00:00  [ERRO] forjada\x1B[2J") + '\0' + "fim\x7F\ttab\xC2\x9B\xC3\xA7");
  EXPECT_EQ(teste::LerTudo(ArquivoDoDia()),
            "2026-12-16 10:00:00  tabela X\\r\\n2026-12-16 10:00:00  [ERRO] forjada\\x1B[2J\\x00fim\\x7F\ttab"
            "\\u009B\xC3\xA7\r\n");
}

TEST_F(Log, MidnightSplitsTheDailyFiles) {
  // The file name is worked out again for each line, so one second across midnight is enough to
  // change files without restarting the log.
  Relogio(Local(2026, 12, 31, 23, 59, 59));
  Logar("ultimo do ano");
  Relogio(Local(2027, 1, 1, 0, 0, 0));
  Logar("primeiro do ano");
  EXPECT_EQ(teste::LerTudo(Arquivo("ag_20261231.txt")), "2026-12-31 23:59:59  ultimo do ano\r\n");
  EXPECT_EQ(teste::LerTudo(Arquivo("ag_20270101.txt")), "2027-01-01 00:00:00  primeiro do ano\r\n");
}

TEST_F(Log, StartPurgesOnlyDailyLogsOlderThan30Days) {
  DefinirRelogio(nullptr);
  // The ages 31 and 29 lie on either side of the limit. Only the modification time counts, not the
  // date in the name: "ag_qualquer.txt" goes, while a wrong prefix or extension keeps a file at
  // any age.
  struct Caso {
    const char* nome;
    int dias;
    bool fica;
  } casos[] = {
      {"ag_20261115.txt", 31, false}, {"ag_20261117.txt", 29, true}, {"ag_qualquer.txt", 40, false},
      {"outro.txt", 40, true},        {"ag_20261001.log", 60, true}, {"checkpoint.txt", 90, true},
  };
  for (const auto& c : casos) {
    teste::GravarTudo(Arquivo(c.nome), "x");
    ModificadoHa(Arquivo(c.nome), std::chrono::hours(24 * c.dias));
  }
  // The purge lists only the log folder itself, so an old log one level down must survive.
  fs::create_directories(Arquivo("sub"));
  teste::GravarTudo(Arquivo("sub/ag_velho.txt"), "x");
  ModificadoHa(Arquivo("sub/ag_velho.txt"), std::chrono::hours(24 * 90));

  IniciarLog(pasta_ / "logs");
  for (const auto& c : casos) EXPECT_EQ(fs::exists(Arquivo(c.nome)), c.fica) << c.nome;
  EXPECT_TRUE(fs::exists(Arquivo("sub/ag_velho.txt")));
}

TEST_F(Log, StartCreatesTheFolderOrRaises) {
  IniciarLog(pasta_ / "a/b/logs");
  EXPECT_TRUE(fs::is_directory(pasta_ / "a/b/logs"));
  // A regular file stands where a parent folder is needed, so the creation fails and IniciarLog
  // turns the error into EArquivo.
  teste::GravarTudo(pasta_ / "arquivo", "x");
  EXPECT_THROW(IniciarLog(pasta_ / "arquivo/logs"), EArquivo);
}

TEST_F(Log, CheckpointIsByteOrderMarkAndLocalTime) {
  GravarCheckpoint();
  EXPECT_EQ(teste::LerTudo(Arquivo("checkpoint.txt")), "\xEF\xBB\xBF" "2026-12-16 10:00:00");
  // Whatever was there before (a longer or shorter text, another writer's)
  // is replaced whole.
  for (const std::string& antes : {std::string(300, 'x'), std::string("2026"), std::string(22, 'y')}) {
    // The marker is 22 bytes, 3 of mark and 19 of time. The 300 bytes must be cut after the
    // overwrite, the 4 must grow, and the 22 are replaced in place.
    teste::GravarTudo(Arquivo("checkpoint.txt"), antes);
    GravarCheckpoint();
    EXPECT_EQ(teste::LerTudo(Arquivo("checkpoint.txt")), "\xEF\xBB\xBF" "2026-12-16 10:00:00") << antes;
  }
  // With the clock standing still the second write puts down identical bytes, yet it must renew
  // the modification time, the only thing readers look at.
  ModificadoHa(Arquivo("checkpoint.txt"), std::chrono::hours(1));
  GravarCheckpoint();
  auto idade = fs::file_time_type::clock::now() - fs::last_write_time(Arquivo("checkpoint.txt"));
  EXPECT_LT(idade, std::chrono::minutes(1));
}

TEST_F(Log, InstallFlagCountsOnlyWhileYoungerThan15Minutes) {
  // The file system stamps the flag with real time, so its age makes sense only against the system
  // clock.
  DefinirRelogio(nullptr);
  EXPECT_FALSE(InstalacaoEmCurso());
  MarcarInstalando();
  EXPECT_EQ(teste::LerTudo(Arquivo("instalando.flag")).substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_TRUE(InstalacaoEmCurso());
  ModificadoHa(Arquivo("instalando.flag"), std::chrono::minutes(14));
  EXPECT_TRUE(InstalacaoEmCurso());
  ModificadoHa(Arquivo("instalando.flag"), std::chrono::minutes(16));
  EXPECT_FALSE(InstalacaoEmCurso());
  // Expiry is only a matter of reading: the old flag stays on disk until DesmarcarInstalando
  // deletes it.
  EXPECT_TRUE(fs::exists(Arquivo("instalando.flag")));
  DesmarcarInstalando();
  EXPECT_FALSE(fs::exists(Arquivo("instalando.flag")));
  DesmarcarInstalando();  // absent: nothing to do, no error
}

TEST_F(Log, AppendsFromManyWritersNeverInterleave) {
  const std::string carga(3000, 'x');
  std::vector<std::thread> escritores;
  for (int t = 0; t < 8; ++t) {
    // The number t is copied because the loop changes it while the thread runs; carga can be
    // shared by reference since the threads are joined before it dies. The clock and folder are
    // only read meanwhile, as nothing locks them.
    escritores.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) Logar("escritor " + std::to_string(t) + " " + carga);
    });
  }
  for (auto& e : escritores) e.join();
  std::string texto = teste::LerTudo(ArquivoDoDia());
  size_t linhas = 0;
  for (size_t i = 0; i < texto.size();) {
    size_t fim = texto.find("\r\n", i);
    // Stops the test here, since going on from npos would wrap the index round to the start of the
    // text.
    ASSERT_NE(fim, std::string::npos);
    std::string linha = texto.substr(i, fim - i);
    // 21 is the 19-character time plus two spaces; 11 is "escritor ", one digit and a space.
    EXPECT_EQ(linha.size(), 21 + 11 + carga.size());
    EXPECT_EQ(linha.substr(linha.size() - carga.size()), carga);
    ++linhas;
    i = fim + 2;
  }
  EXPECT_EQ(linhas, 8u * 300u);
}

TEST(AssinaturaDoErro, FoldsTimestampsMarksCaseAndDigits) {
  // Removing a mark from mid-line leaves the spaces on both sides, hence two in "sem momento
  // falha ##". A date with slashes is not taken for a timestamp, so it stays and its digits become
  // "#".
  struct Caso {
    const char* linha;
    const char* assinatura;
  } casos[] = {
      {"2026-12-16 10:00:00  [ERRO] Lote 123 recusado", "lote ### recusado"},
      {"2026-12-16 10:00:01  [erro] Lote 9 RECUSADO  ", "lote # recusado"},
      {"sem momento [ERRO] falha 42", "sem momento  falha ##"},
      {"2026-12-16 10:00:00  [ERRO] ", ""},
      {"2026/12/16 10:00:00  [ERRO] x", "####/##/## ##:##:##   x"},
  };
  for (const auto& c : casos) EXPECT_EQ(AssinaturaDoErro(c.linha), c.assinatura) << c.linha;
}

TEST_F(Log, RecentErrorsFoldRepeatsUnderTheFirstOccurrence) {
  Relogio(Local(2026, 12, 15, 22, 0, 0));
  Logar("lote 17 recusado pelo servidor", true);
  Relogio(Local(2026, 12, 16, 9, 0, 0));
  Logar("conexao ok");
  Logar("lote 18 recusado pelo servidor", true);
  Logar("sem espaco em disco", true);
  Relogio(Local(2026, 12, 16, 9, 30, 5));
  Logar("lote 12 recusado pelo servidor   ", true);
  Logar("lote 123 recusado pelo servidor", true);  // another digit count: another signature
  Relogio(Local(2026, 12, 16, 10, 0, 0));

  // Lots 17, 18 and 12 share the signature "lote ## recusado pelo servidor", so they count 3 under
  // the first line, across both days. Errors keep the order of their first occurrence.
  EXPECT_EQ(ErrosRecentes(204800),
            "2026-12-15 22:00:00  [ERRO] lote 17 recusado pelo servidor"
            "  [repetido 3x ate 2026-12-16 09:30:05]\r\n"
            "2026-12-16 09:00:00  [ERRO] sem espaco em disco\r\n"
            "2026-12-16 09:30:05  [ERRO] lote 123 recusado pelo servidor\r\n");
}

TEST_F(Log, RecentErrorsReadOnlyYesterdayAndToday) {
  Relogio(Local(2026, 12, 14, 12, 0, 0));
  Logar("anteontem", true);
  Relogio(Local(2026, 12, 16, 10, 0, 0));
  EXPECT_EQ(ErrosRecentes(204800), "");
  Logar("sem erro aqui");
  EXPECT_EQ(ErrosRecentes(204800), "");
  // The mark must be dropped before the line is parsed, or it would shift the timestamp and show
  // in the report. A line without a time, ended by LF alone, still counts and comes out with CR
  // LF.
  teste::GravarTudo(ArquivoDoDia(), "\xEF\xBB\xBF" "2026-12-16 10:00:00  [ERRO] com BOM\r\nsolta [ERRO] x\n");
  EXPECT_EQ(ErrosRecentes(204800), "2026-12-16 10:00:00  [ERRO] com BOM\r\nsolta [ERRO] x\r\n");
}

TEST(ErrosRecentes, NoLogFolderGivesEmptyReport) {
  teste::TPastaTemporaria pasta;
  // The folder is there but holds no logs; a missing daily file reads as empty text.
  IniciarLog(pasta / "vazia");
  EXPECT_EQ(ErrosRecentes(100), "");
}

TEST_F(Log, LongReportKeepsItsEndBehindTheTruncationMark) {
  std::string texto;
  for (int i = 0; texto.size() < 300000; ++i) {
    // Letters tell the errors apart because digits would all fold into one signature. Each line
    // has 47 bytes, so about 6,400 are needed, well under the 17,576 combinations of three
    // letters.
    texto += "2026-12-16 09:00:00  [ERRO] erro distinto " + std::string(1, static_cast<char>('a' + i % 26)) +
             std::string(1, static_cast<char>('a' + i / 26 % 26)) + std::string(1, static_cast<char>('a' + i / 676 % 26)) + "\r\n";
  }
  teste::GravarTudo(ArquivoDoDia(), texto);
  std::string relatorio = ErrosRecentes(204800);
  // The 18 bytes of the truncation mark come on top of the limit.
  ASSERT_EQ(relatorio.size(), 204800u + 18u);
  EXPECT_EQ(relatorio.substr(0, 18), "...(truncado)...\r\n");
  // No error repeats, so the uncut report equals the log byte for byte and the two ends can be
  // compared directly.
  EXPECT_EQ(relatorio.substr(18), texto.substr(texto.size() - 204800));
}

TEST_F(Log, ReportLooksAtTheLast4MiBOnly) {
  std::string texto = "2026-12-16 08:00:00  [ERRO] antigo demais\r\n";
  // This filler alone is as long as the reading window, which therefore starts inside it and
  // misses the first error.
  texto += std::string(4 * 1024 * 1024, '.') + "\r\n";
  texto += "2026-12-16 09:00:00  [ERRO] recente\r\n";
  teste::GravarTudo(ArquivoDoDia(), texto);
  EXPECT_EQ(ErrosRecentes(204800), "2026-12-16 09:00:00  [ERRO] recente\r\n");
}

TEST_F(Log, UnreadableLogBecomesTheFailureText) {
  fs::create_directories(ArquivoDoDia());  // a folder where the file should be
  // Only the start is compared, since the rest is the text of the caught exception.
  EXPECT_EQ(ErrosRecentes(100).rfind("falha ao ler erros do log: ", 0), 0u);
}

}  // namespace
}  // namespace veltrane
