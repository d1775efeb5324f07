// The update check against a server that answers what each case needs and
// against nuvem-dev, the guardian's three steps on a program folder of the
// test's own, with the service control recorded instead of run.
#include "control/u_updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <thread>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_servidor_http_teste.h"
#include "control/u_ciclo.h"
#include "foundation/u_codificacao.h"
#include "foundation/u_http.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"
#include "platform/u_plataforma.h"
#include "platform/u_servico_so.h"
#include "u_nuvem.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;

// The first bytes of a program built for `plataforma`, as its headers say.
std::string Programa(const std::string& plataforma, const std::string& corpo = "corpo do programa") {
  // Writes `valor` as `n` bytes, lowest byte first, growing the text with zeros when the field
  // lies past its end. 0x8664 in two bytes becomes 64 86, the byte order both header formats are
  // given here.
  auto numero = [](std::string& bytes, size_t pos, uint32_t valor, size_t n) {
    if (bytes.size() < pos + n) bytes.resize(pos + n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[pos + i] = static_cast<char>((valor >> (8 * i)) & 0xFF);
  };
  // 64 bytes is the length of an ELF64 header and of the DOS header that opens a Windows
  // executable, so `corpo` begins after the fields that matter.
  std::string bytes(64, '\0');
  if (plataforma.rfind("linux", 0) == 0) {
    // The literal is split because "\x7FELF" would read the E as one more hexadecimal digit of the
    // escape.
    bytes.replace(0, 4, "\x7F" "ELF");
    bytes[4] = plataforma == "linux32" ? 1 : 2;
    bytes[5] = 1;
    // The machine number sits at offset 18 in both ELF classes: 62 is x86-64, 3 is i386 and 183 is
    // AArch64. Class and machine have to agree, which is why "linux32" changes both.
    numero(bytes, 18, plataforma == "linux64" ? 62 : plataforma == "linux32" ? 3 : 183, 2);
  } else {
    bytes.replace(0, 2, "MZ");
    // Offset 60 of the DOS header says where the PE header starts, here 128. The signature
    // "PE\0\0" goes there and the machine number right after it, at 132, so the headers take 134
    // bytes before `corpo`.
    numero(bytes, 60, 128, 4);
    numero(bytes, 128, 0x00004550, 4);
    numero(bytes, 132, plataforma == "win32" ? 0x014C : 0x8664, 2);
  }
  return bytes + corpo;
}

// Gives each test a program folder and a log of its own, a local server whose answers are the
// fields `resposta_`, `arquivo_` and `status_download_`, and a recorder in place of the service
// control. A test sets the fields, calls the check or the guardian on Pasta(), then looks at the
// files, the log, `consulta_`, `baixados_` and `acoes_`.
class Atualizacao : public ::testing::Test {
 protected:
  // The routes are registered before the server starts, and its address is read only after that.
  // The handlers read the fields at each request, so a test may change an answer between two
  // checks.
  void SetUp() override {
    IniciarLog(pasta_ / "logs");
    DefinirControleServico([this](const std::string& acao) { acoes_.push_back(acao); });
    servidor_->Get("/update/check", [this](const httplib::Request& req, httplib::Response& res) {
      // Keeps the platform and version the check sent, joined by a space. It stays empty as long
      // as nobody asks, which the package test relies on.
      consulta_ = req.get_param_value("plataforma") + " " + req.get_param_value("versao");
      res.set_content(resposta_, "application/json");
    });
    servidor_->Get(R"(/update/download/(\d+))", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the status is applied, so a refused download counts as well: zero means
      // that the file was not even requested.
      ++baixados_;
      res.status = status_download_;
      res.set_content(arquivo_, "application/octet-stream");
    });
    servidor_.Iniciar();
    config_.Endpoint = servidor_.Url();
    config_.Token = "t";
  }
  // The recorder captures `this`, so it has to go before the fixture does; a later service action
  // would otherwise write into a destroyed object.
  void TearDown() override { DefinirControleServico(nullptr); }

  // Joining with an empty name adds the trailing separator the routines expect of a folder, so
  // file names can simply be appended.
  std::string Pasta() const { return (pasta_.Caminho() / "").string(); }
  std::string Novo() const { return Pasta() + kProgramaServico + ".new"; }
  std::string Marcador() const { return Pasta() + ".update-pending"; }
  bool Existe(const std::string& caminho) const { return fs::exists(caminho); }
  std::string Log() const { return teste::LerTudo(ArquivoDoDia()); }
  // A pending update as the check leaves it; `marcador` replaces the
  // marker's text.
  void Pendente(const std::string& programa, fs::perms modo = fs::perms::owner_all,
                std::optional<std::string> marcador = std::nullopt) {
    teste::GravarTudo(Novo(), programa);
    // Set explicitly and replacing the old mode, because the guardian judges who could have
    // written the file and the default mode depends on the umask of whoever runs the tests.
    fs::permissions(Novo(), modo, fs::perm_options::replace);
    teste::GravarTudo(Marcador(), marcador.value_or(MarcadorDe(programa)));
  }
  // The exact text the check has to write: the version kTem announces, then the lower-case hash,
  // each ended by a line break.
  static std::string MarcadorDe(const std::string& programa) { return "0.2.46\n" + Sha256Hex(programa) + "\n"; }

  teste::TPastaTemporaria pasta_;
  teste::TServidorHttpTeste servidor_;
  TConfigAgente config_;
  std::vector<std::string> acoes_;
  std::string resposta_, arquivo_, consulta_;
  int status_download_ = 200;
  int baixados_ = 0;
};

TEST(PlataformaDoArquivo, ReadFromTheProgramsHeaders) {
  teste::TPastaTemporaria pasta;
  struct {
    const char* nome;
    std::string bytes;
    const char* plataforma;
  } casos[] = {
      {"linux64", Programa("linux64"), "linux64"},
      {"linux32", Programa("linux32"), "linux32"},
      {"linuxarm64", Programa("linuxarm64"), "linuxarm64"},
      {"win32", Programa("win32"), "win32"},
      {"win64", Programa("win64"), "win64"},
      {"PE header beyond the file", Programa("win32").substr(0, 100), ""},
      {"shorter than 64 bytes", Programa("win32").substr(0, 63), ""},
      {"text", "#!/bin/sh\necho programa\n", ""},
      {"empty", "", ""},
  };
  // The two cut PE files fail at different points. At 100 bytes the header still points to offset
  // 128, but nothing is there; at 63 bytes the last byte of the pointer itself (bytes 60 to 63) is
  // gone.
  for (const auto& caso : casos) {
    teste::GravarTudo(pasta / "p", caso.bytes);
    EXPECT_EQ(PlataformaDoArquivo(pasta / "p"), caso.plataforma) << caso.nome;
  }
  // A file that cannot be opened gives the empty text like an unknown format, not an exception.
  EXPECT_EQ(PlataformaDoArquivo(pasta / "nao-existe"), "");
}

// What the check leaves in the program folder, by the cloud's answer.
struct TCasoVerificacao {
  const char* Nome;
  std::string Resposta;  // "{sha}" stands for the file's SHA-256, upper-cased
  std::string Arquivo;
  int StatusDownload;
  bool Marcado;            // ".update-pending" written, the new program kept
  const char* LinhaDeLog;  // nullptr: no line expected
};

// GoogleTest finds this by the type's namespace and prints the case's name in a failure instead of
// a dump of its bytes.
void PrintTo(const TCasoVerificacao& caso, std::ostream* saida) { *saida << caso.Nome; }

// Joins the fixture to the parameter, so each case runs with a fresh folder, server and log.
class Verificacao : public Atualizacao, public ::testing::WithParamInterface<TCasoVerificacao> {};

TEST_P(Verificacao, TheCheckKeepsOnlyAVerifiedProgramForThisPlatform) {
  const auto& caso = GetParam();
  arquivo_ = caso.Arquivo;
  status_download_ = caso.StatusDownload;
  // The cloud's hash arrives in upper case while the marker is expected in lower case, so the
  // check has to accept either and write its own form. A case without "{sha}" keeps the hash it
  // spells out.
  resposta_ = SubstituirSemCaixa(caso.Resposta, "{sha}", MaiusculasAscii(Sha256Hex(caso.Arquivo)));
  // What an earlier check left: a verified update the cloud no longer
  // offers, or whose file this check is about to rewrite.
  Pendente(Programa(PlataformaPropria(), "versao antiga"));
  VerificarAtualizacaoEm(config_, Pasta());
  // 0.2.45 is the version this build reports; it must stay different from the offered 0.2.46, and
  // this line follows whenever the program's version changes.
  EXPECT_EQ(consulta_, std::string(PlataformaPropria()) + " 0.2.45");
  EXPECT_EQ(Existe(Marcador()), caso.Marcado) << "an earlier marker never outlives the check";
  if (caso.Marcado) {
    EXPECT_EQ(teste::LerTudo(Marcador()), MarcadorDe(caso.Arquivo)) << "the version and the verified hash";
    EXPECT_EQ(teste::LerTudo(Novo()), caso.Arquivo);
    EXPECT_EQ(fs::status(Novo()).permissions(), fs::perms::owner_all) << "readable and executable by its owner only";
  } else {
    // The old pending program was put there before the check, so this covers both its removal and
    // that of a rejected download.
    EXPECT_FALSE(Existe(Novo())) << "no program is left that did not pass its checks, a failed download included";
  }
  if (caso.LinhaDeLog) {
    EXPECT_NE(Log().find(caso.LinhaDeLog), std::string::npos) << Log();
  }
}

// A complete answer: a whole number as id, a text hash and a version of permitted characters. The
// version has to match the one in MarcadorDe.
const std::string kTem = R"({"data":{"temupdate":true,"id":7,"sha256":"{sha}","versao":"0.2.46"}})";

// Each refusal isolates one check. In OutraPlataforma and DownloadRecusado the hash is computed
// from the very bytes served, so it matches and only the platform or the 404 can reject them; in
// HashErrado the platform is right and "00ff" cannot be a SHA-256. Nome becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Casos, Verificacao,
    ::testing::Values(
        TCasoVerificacao{"SemAtualizacao", R"({"data":{"temupdate":false}})", Programa(PlataformaPropria()), 200,
                         false, nullptr},
        TCasoVerificacao{"HashEmMaiusculasAceito", kTem, Programa(PlataformaPropria()), 200, true,
                         "atualizacao v0.2.46 baixada e verificada; o guardian vai aplicar."},
        TCasoVerificacao{"HashErrado", R"({"data":{"temupdate":true,"id":7,"sha256":"00ff","versao":"0.2.46"}})",
                         Programa(PlataformaPropria()), 200, false, "[ERRO] sha256 NAO confere; descartando o download"},
        TCasoVerificacao{"OutraPlataforma", kTem, Programa("win64"), 200, false,
                         "[ERRO] atualizacao v0.2.46 RECUSADA: o arquivo e' \"win64\" e este agente e' \""},
        TCasoVerificacao{"DownloadRecusado", kTem, "nao encontrado", 404, false,
                         "[ERRO] falha ao baixar a atualizacao"}),
    [](const auto& p) { return std::string(p.param.Nome); });

TEST_F(Atualizacao, AnAnswerWithoutItsMembersRaisesAndDownloadsNothing) {
  // The first four announce an update but lack a usable member: no id, an id as text, a hash as
  // number, a version with line breaks and spaces. The other four have no true or false in
  // "temupdate" at all.
  for (const char* resposta : {R"({"data":{"temupdate":true,"sha256":"x","versao":"1"}})",
                               R"({"data":{"temupdate":true,"id":"7","sha256":"x","versao":"1"}})",
                               R"({"data":{"temupdate":true,"id":7,"sha256":1,"versao":"1"}})",
                               R"({"data":{"temupdate":true,"id":7,"sha256":"x","versao":"1\r\n[ERRO] forjada"}})",
                               R"({"data":{"temupdate":"sim"}})", R"({"data":{}})", R"({"data":[]})",
                               R"({"data":{"temupdate":null,"id":7}})"}) {
    resposta_ = resposta;
    // What an earlier check left is stale once the cloud said whether there
    // is an update, even when it then could not say which.
    Pendente(Programa(PlataformaPropria(), "versao antiga"));
    EXPECT_THROW(VerificarAtualizacaoEm(config_, Pasta()), EJson) << resposta;
    // Only the answers with a true "temupdate" count as the cloud having spoken, so only they
    // clear the old marker; after "sim", an empty object, a list or null it stays.
    const bool disse = std::string(resposta).find(R"("temupdate":true)") != std::string::npos;
    EXPECT_EQ(Existe(Marcador()), !disse) << resposta;
  }
  // Without a "data" member the text is no answer from the cloud at all, which the check passes
  // over silently, unlike a "data" with wrong contents.
  for (const char* resposta : {"nao e json", "[]", R"({"outro":1})"}) {
    resposta_ = resposta;
    EXPECT_NO_THROW(VerificarAtualizacaoEm(config_, Pasta())) << resposta;
  }
  // Covers both loops, since the counter is not reset between them.
  EXPECT_EQ(baixados_, 0);
}

// The cycle's update tick says what was wrong with the answer.
TEST_F(Atualizacao, TheCycleLogsAnAnswerWithoutTemupdate) {
  EsquecerEstadoDoCiclo();
  resposta_ = R"({"data":{"temupdate":"sim"}})";
  // The same answer raises EJson from VerificarAtualizacaoEm; through the tick it has to end as a
  // log line, with no exception reaching the caller.
  TickAtualizacao(config_);
  EsquecerEstadoDoCiclo();
  EXPECT_NE(Log().find("[ERRO] update check excecao: resposta de atualizacao sem data.temupdate booleano"),
            std::string::npos)
      << Log();
  EXPECT_EQ(baixados_, 0);
}

TEST_F(Atualizacao, NuvemDevServesAnUpdateTheCheckVerifies) {
  nuvem::TOpcoesNuvem opcoes;
  // Port 0 lets the system pick a free one, so parallel runs do not collide; Abrir returns the
  // port chosen.
  opcoes.Porta = 0;
  opcoes.Pasta = pasta_ / "nuvem";
  fs::create_directories(opcoes.Pasta);
  nuvem::TNuvemDev nuvem(opcoes);
  const std::string url = "http://127.0.0.1:" + std::to_string(nuvem.Abrir());
  // Servir holds its thread until Parar, so it runs beside the test. `nuvem` is declared first and
  // therefore outlives the thread that uses it.
  std::thread linha([&] { nuvem.Servir(); });
  // A body of 300000 bytes makes the real server deliver a file far larger than the few dozen
  // bytes of the other cases.
  const std::string programa = Programa(PlataformaPropria(), std::string(300000, 'x'));
  TJson publicar = {{"componente", "servico"}, {"versao", "0.2.46"}, {"plataforma", PlataformaPropria()},
                    {"conteudo_b64", CodificarBase64(programa)}};
  auto r = PostarJson(url + "/dev/atualizacoes", EscreverJson(publicar), "");
  config_.Endpoint = url;
  // Any token nuvem-dev knows: enrol a code first.
  PostarJson(url + "/dev/codigos", R"({"codigo":"C","sgbd":"firebird","cliente":"X","prefixo":"ABC"})", "");
  auto ativacao = PostarJson(url + "/api/v1/ativacao",
                             R"({"codigo":"C","manifesto":{"sgbd":"firebird3","tabelas":[]},"maquina":{"nome":"M","so":"Linux"}})", "");
  // An activation that fails leaves the token empty instead of raising here, so the thread below
  // is still joined and the failure shows in the marker's comparison.
  config_.Token = TextoEm(LerJson(ativacao.Texto).value_or(TJson()), "data.token", "");
  VerificarAtualizacaoEm(config_, Pasta());
  // Stopped and joined before the checks: destroying a std::thread that was not joined ends the
  // whole process, so nothing may return from the test above this point.
  nuvem.Parar();
  linha.join();
  EXPECT_EQ(r.Status, 200) << r.Texto;
  EXPECT_EQ(teste::LerTudo(Marcador()), MarcadorDe(programa)) << Log();
  EXPECT_EQ(teste::LerTudo(Novo()), programa);
}

TEST_F(Atualizacao, TheGuardianSwapsTheProgramWithTheServiceStoppedAroundIt) {
  teste::GravarTudo(Pasta() + kProgramaServico, "programa antigo");
  Pendente(Programa(PlataformaPropria()));
  EXPECT_TRUE(AplicarAtualizacaoPendenteEm(Pasta()));
  // The comparison is exact, so a second stop or a start before the stop fails too.
  EXPECT_EQ(acoes_, (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(teste::LerTudo(Pasta() + kProgramaServico), Programa(PlataformaPropria()));
  EXPECT_FALSE(Existe(Novo()));
  EXPECT_FALSE(Existe(Marcador()));
  EXPECT_NE(Log().find("  binario do servico atualizado."), std::string::npos);
}

TEST_F(Atualizacao, TheGuardianLeavesAloneOrRefusesWhatIsNotAVerifiedUpdate) {
  teste::GravarTudo(Pasta() + kProgramaServico, "programa antigo");
  // Half a pending update: left for a later run.
  teste::GravarTudo(Novo(), Programa(PlataformaPropria()));
  EXPECT_FALSE(AplicarAtualizacaoPendenteEm(Pasta()));
  EXPECT_TRUE(Existe(Novo()));
  // The program goes before the marker is written, so each half is tried alone and the two never
  // add up to a complete update.
  fs::remove(Novo());
  teste::GravarTudo(Marcador(), MarcadorDe(Programa(PlataformaPropria())));
  EXPECT_FALSE(AplicarAtualizacaoPendenteEm(Pasta()));
  EXPECT_TRUE(Existe(Marcador()));
  // Refused and deleted with its marker, the service untouched.
  const std::string completo = Programa(PlataformaPropria(), std::string(4096, 'p'));
  // Each case is sound except for one point. The cut download keeps its first 1000 bytes, headers
  // included, so it passes the platform check and only the hash gives it away; the marker of 64
  // letters z has the length of a SHA-256 but not its digits.
  struct {
    const char* nome;
    std::string programa;
    fs::perms modo;
    std::optional<std::string> marcador;
    const char* linha;
  } casos[] = {
      {"another platform", Programa("win32"), fs::perms::owner_all, std::nullopt,
       "[ERRO] atualizacao pendente RECUSADA: o arquivo e' \"win32\" e este agente e' \""},
      {"writable by another account", Programa(PlataformaPropria()), fs::perms::owner_all | fs::perms::others_write,
       std::nullopt, "pode ter sido escrito por outra conta desta maquina"},
      {"a marker of the version alone", completo, fs::perms::owner_all, "0.2.46",
       "nao traz o sha256 verificado. Descartando; o servico continua na versao atual."},
      {"a marker whose hash is not hexadecimal", completo, fs::perms::owner_all, "0.2.46\n" + std::string(64, 'z'),
       "nao traz o sha256 verificado."},
      {"a download cut short under the marker of the whole", completo.substr(0, 1000), fs::perms::owner_all,
       MarcadorDe(completo), "nao e' o verificado. Descartando; o servico continua na versao atual."},
  };
  for (const auto& caso : casos) {
    // Writes both files anew, since the previous case ended with both deleted.
    Pendente(caso.programa, caso.modo, caso.marcador);
    EXPECT_FALSE(AplicarAtualizacaoPendenteEm(Pasta())) << caso.nome;
    EXPECT_FALSE(Existe(Novo())) << caso.nome;
    EXPECT_FALSE(Existe(Marcador())) << caso.nome;
    EXPECT_NE(Log().find(caso.linha), std::string::npos) << caso.nome << "\n" << Log();
  }
  // `acoes_` is not cleared in the loop, so this covers the two half updates and each refused case
  // together.
  EXPECT_TRUE(acoes_.empty()) << "the service was never touched";
  EXPECT_EQ(teste::LerTudo(Pasta() + kProgramaServico), "programa antigo");
}

// Programs a package installed belong to the package: dpkg replaces them on
// upgrade and checks them against its own sums, so neither the check nor the
// guardian touches them.
TEST_F(Atualizacao, ProgramsOfThePackageAreLeftToThePackage) {
  teste::GravarTudo(Pasta() + kArquivoDoPacote, "veltrane-agente\n");
  teste::GravarTudo(Pasta() + kProgramaServico, "programa do pacote");
  arquivo_ = Programa(PlataformaPropria());
  // The server offers an update that would pass each check, so only the package's file can explain
  // why nothing is fetched.
  resposta_ = SubstituirSemCaixa(kTem, "{sha}", Sha256Hex(arquivo_));
  VerificarAtualizacaoEm(config_, Pasta());
  EXPECT_EQ(consulta_, "") << "the cloud is not asked";
  EXPECT_EQ(baixados_, 0);
  EXPECT_FALSE(Existe(Novo()));
  EXPECT_NE(Log().find("programas instalados pelo pacote veltrane-agente: as atualizacoes vem pelo apt"),
            std::string::npos);

  // The check left nothing pending, so the update is placed by hand to reach the guardian's own
  // refusal.
  Pendente(Programa(PlataformaPropria()));
  EXPECT_FALSE(AplicarAtualizacaoPendenteEm(Pasta()));
  EXPECT_TRUE(acoes_.empty());
  EXPECT_FALSE(Existe(Novo()));
  EXPECT_FALSE(Existe(Marcador()));
  EXPECT_EQ(teste::LerTudo(Pasta() + kProgramaServico), "programa do pacote");
  EXPECT_NE(Log().find("sao do pacote veltrane-agente e so' o apt os troca."), std::string::npos);
}

TEST_F(Atualizacao, TheGuardianRestartsAStalledServiceUnlessAnInstallationIsUnderWay) {
  const std::string checkpoint = pasta_ / "logs/checkpoint.txt";
  const std::string flag = pasta_ / "logs/instalando.flag";
  // Writes first and sets the age afterwards, because writing would make the file new again.
  auto idade = [](const std::string& arquivo, std::chrono::minutes minutos) {
    teste::GravarTudo(arquivo, "x");
    fs::last_write_time(arquivo, fs::file_time_type::clock::now() - minutos);
  };
  // The expected actions are those of both calls in order: GarantirServico gives the first
  // "start", VigiarCheckpoint adds "stop", "start" when the checkpoint is too old. A recent flag
  // silences both, hence the empty list. The ages sit a minute either side of the 10-minute limit
  // for the checkpoint.
  struct {
    const char* nome;
    int checkpoint_min;  // -1: no checkpoint
    int flag_min;        // -1: no flag
    std::vector<std::string> acoes;
  } casos[] = {
      {"no checkpoint", -1, -1, {"start"}},
      {"checkpoint 9 minutes old", 9, -1, {"start"}},
      {"checkpoint 11 minutes old", 11, -1, {"start", "stop", "start"}},
      {"installation 5 minutes ago, checkpoint 20 minutes old", 20, 5, {}},
      {"installation flag 16 minutes old counts as none", 20, 16, {"start", "stop", "start"}},
  };
  for (const auto& caso : casos) {
    // Removing a file that does not exist is no error for fs::remove, so the first case needs no
    // exception.
    fs::remove(checkpoint);
    fs::remove(flag);
    if (caso.checkpoint_min >= 0) idade(checkpoint, std::chrono::minutes(caso.checkpoint_min));
    if (caso.flag_min >= 0) idade(flag, std::chrono::minutes(caso.flag_min));
    acoes_.clear();
    GarantirServico();
    VigiarCheckpoint();
    EXPECT_EQ(acoes_, caso.acoes) << caso.nome;
  }
  // Looked for once after the loop, because the log gathers the lines of all five cases: this one
  // belongs to the case with the 5-minute flag, the next to the two that restart.
  EXPECT_NE(Log().find("  instalacao em curso: nao reinicio o servico (o ciclo demorado e esperado)."),
            std::string::npos);
  EXPECT_NE(Log().find("[ERRO] checkpoint velho (>10min): servico parece travado, reiniciando..."), std::string::npos);
}

}  // namespace
}  // namespace veltrane
