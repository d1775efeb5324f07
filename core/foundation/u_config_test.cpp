// "veltrane.ini": defaults, partial files, protected secrets and the
// activation marker.
#include "foundation/u_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "apoio_teste/u_apoio_teste.h"
#include "foundation/u_dpapi.h"
#include "platform/u_plataforma.h"

namespace veltrane {
namespace {

// Runs the configuration loader, the saver, the secret sealing and the activation marker against
// real files in a temporary folder. The fixture points VELTRANE_MAQUINA_DIR inside that folder, so
// the machine key and the marker a test creates stay with it. Tests write the ini by hand with
// GravarTudo or save the Completo record, then load it back through Carregado and compare fields,
// raw text or file modes.
class Configuracao : public ::testing::Test {
 protected:
  // Must stay the first member: maquina_ and ini_ are built from its path, and members are
  // constructed in declaration order and destroyed in reverse.
  teste::TPastaTemporaria pasta_;
  teste::TVariavelDeAmbiente maquina_{"VELTRANE_MAQUINA_DIR", pasta_ / "maquina"};
  const std::string ini_ = pasta_ / "veltrane.ini";

  // Uses EXPECT_TRUE because a gtest ASSERT cannot leave a function that returns a value; after a
  // failed load the test goes on with whatever the record holds.
  TConfigAgente Carregado() {
    TConfigAgente config;
    EXPECT_TRUE(CarregarConfig(ini_, config));
    return config;
  }
};

// Apart from the user, the values differ from what a load gives for an absent key (port 3051
// against 3050), so a key lost on the way shows up in a comparison.
TConfigAgente Completo() {
  TConfigAgente c;
  c.Endpoint = "https://nuvem.exemplo";
  c.LocalHost = "10.0.0.5";
  c.LocalPorta = 3051;
  c.LocalCaminho = "/dados/erp.fdb";
  c.LocalUsuario = "SYSDBA";
  c.LocalSenha = "s\xC3\xAAnha \xE2\x82\xAC";  // "sênha €"
  c.Token = "tok-123";
  c.AgenteUUID = "0b6e3f4e-0000-4000-8000-000000000001";
  c.Prefixo = "AB1";
  c.Sgbd = "postgres";
  return c;
}

// Compares field by field so that a failure names the field; a field added to TConfigAgente goes
// unchecked in the round trips until it is added here.
void EsperarIguais(const TConfigAgente& a, const TConfigAgente& b) {
  EXPECT_EQ(a.Endpoint, b.Endpoint);
  EXPECT_EQ(a.LocalHost, b.LocalHost);
  EXPECT_EQ(a.LocalPorta, b.LocalPorta);
  EXPECT_EQ(a.LocalCaminho, b.LocalCaminho);
  EXPECT_EQ(a.LocalUsuario, b.LocalUsuario);
  EXPECT_EQ(a.LocalSenha, b.LocalSenha);
  EXPECT_EQ(a.Token, b.Token);
  EXPECT_EQ(a.AgenteUUID, b.AgenteUUID);
  EXPECT_EQ(a.Prefixo, b.Prefixo);
  EXPECT_EQ(a.Sgbd, b.Sgbd);
}

TEST(CaminhoDaConfig, BareNameLivesBesideTheExecutableWhateverTheCurrentFolder) {
  const std::string pasta_exe = PastaDoExecutavel();
  ASSERT_EQ(pasta_exe.back(), '/');
  auto anterior = std::filesystem::current_path();
  // From "/" a name resolved against the current folder would give "/veltrane.ini", which tells
  // the two rules apart.
  std::filesystem::current_path("/");
  EXPECT_EQ(CaminhoConfig("veltrane.ini"), pasta_exe + "veltrane.ini");
  // The current folder belongs to the whole process, so it is put back for the tests that follow.
  std::filesystem::current_path(anterior);
  EXPECT_EQ(CaminhoConfig("veltrane.ini"), pasta_exe + "veltrane.ini");
  // A name holding a slash comes back unchanged, even a relative one such as "sub/veltrane.ini".
  EXPECT_EQ(CaminhoConfig("/etc/x/veltrane.ini"), "/etc/x/veltrane.ini");
  EXPECT_EQ(CaminhoConfig("sub/veltrane.ini"), "sub/veltrane.ini");
}

TEST_F(Configuracao, MissingFileLoadsNothingAndResetsTheRecord) {
  // Starts from a filled record, so that the comparison below proves the load cleared it.
  TConfigAgente config = Completo();
  EXPECT_FALSE(CarregarConfig(ini_, config));
  EsperarIguais(config, TConfigAgente{});
  // Port 0, not 3050: the defaults are for a file that exists, even an empty one.
  EXPECT_EQ(config.LocalPorta, 0);
}

TEST_F(Configuracao, AbsentKeysTakeTheirDefaults) {
  // An empty port counts as absent and gives 3050, while an empty user is kept as empty; only a
  // missing "usuario" key becomes SYSDBA. The default port does not follow "sgbd".
  struct Caso {
    const char* nome;
    std::string texto;
    std::string host;
    int32_t porta;
    std::string usuario;
    std::string caminho;
  } casos[] = {
      {"empty file", "", "127.0.0.1", 3050, "SYSDBA", ""},
      {"only uuid", "[agente]\nuuid=u\n", "127.0.0.1", 3050, "SYSDBA", ""},
      {"port not a number", "[local]\nporta=abc\n", "127.0.0.1", 3050, "SYSDBA", ""},
      {"empty port", "[local]\nporta=\n", "127.0.0.1", 3050, "SYSDBA", ""},
      {"postgres keeps 3050", "[local]\nsgbd=postgres\n", "127.0.0.1", 3050, "SYSDBA", ""},
      {"partial local", "[local]\nhost=db\nporta=5432\ncaminho=erp\n", "db", 5432, "SYSDBA", "erp"},
      {"empty user stays empty", "[local]\nusuario=\n", "127.0.0.1", 3050, "", ""},
  };
  for (const auto& c : casos) {
    teste::GravarTudo(ini_, c.texto);
    TConfigAgente config = Carregado();
    EXPECT_EQ(config.LocalHost, c.host) << c.nome;
    EXPECT_EQ(config.LocalPorta, c.porta) << c.nome;
    EXPECT_EQ(config.LocalUsuario, c.usuario) << c.nome;
    EXPECT_EQ(config.LocalCaminho, c.caminho) << c.nome;
    EXPECT_EQ(config.Endpoint, "") << c.nome;
    EXPECT_EQ(config.LocalSenha, "") << c.nome;
  }
}

TEST_F(Configuracao, FileHoldingOnlyATokenLoadsTheDefaults) {
  // Cifrar seals with the key in the fixture's machine folder, the same one the load then opens
  // the token with.
  teste::GravarTudo(ini_, "[agente]\ntoken=" + Cifrar("t0k") + "\n");
  TConfigAgente config = Carregado();
  EXPECT_EQ(config.Token, "t0k");
  EXPECT_EQ(config.LocalHost, "127.0.0.1");
  EXPECT_EQ(config.LocalPorta, 3050);
  EXPECT_EQ(config.LocalUsuario, "SYSDBA");
  EXPECT_EQ(config.Endpoint, "");
  EXPECT_EQ(config.LocalCaminho, "");
  EXPECT_EQ(config.LocalSenha, "");
  EXPECT_EQ(config.Sgbd, "");
}

TEST_F(Configuracao, SaveWritesKeysInOrderWithSecretsProtected) {
  const TConfigAgente original = Completo();
  SalvarConfig(ini_, original);
  const std::string texto = teste::LerTudo(ini_);
  EXPECT_EQ(texto.find("s\xC3\xAAnha"), std::string::npos);
  EXPECT_EQ(texto.find("tok-123"), std::string::npos);

  // Key order as written one by one.
  std::vector<std::string> chaves;
  for (size_t i = 0; i < texto.size();) {
    size_t fim = texto.find('\n', i);
    std::string linha = texto.substr(i, fim - i);
    // Cuts at the first '=', so Base64 padding in a value does no harm: "token=abcd==" gives
    // "token". Section lines have no '=' and go in whole; blank lines are dropped.
    if (auto igual = linha.find('='); igual != std::string::npos) chaves.push_back(linha.substr(0, igual));
    else if (!linha.empty()) chaves.push_back(linha);
    i = fim + 1;
  }
  EXPECT_EQ(chaves, (std::vector<std::string>{"[api]", "endpoint", "[local]", "host", "porta", "caminho",
                                              "usuario", "sgbd", "senha", "[agente]", "token", "uuid",
                                              "prefixo"}));
  EsperarIguais(Carregado(), original);
}

TEST_F(Configuracao, EmptySecretsLeaveStoredOnesAndEmptyIdentityIsWritten) {
  SalvarConfig(ini_, Completo());
  // An empty password or token means "keep the stored one", whereas uuid and prefixo are written
  // as given, so emptying them erases them.
  TConfigAgente sem_segredos = Completo();
  sem_segredos.LocalSenha.clear();
  sem_segredos.Token.clear();
  sem_segredos.AgenteUUID.clear();
  sem_segredos.Prefixo.clear();
  SalvarConfig(ini_, sem_segredos);

  TConfigAgente config = Carregado();
  EXPECT_EQ(config.LocalSenha, Completo().LocalSenha);
  EXPECT_EQ(config.Token, "tok-123");
  EXPECT_EQ(config.AgenteUUID, "");
  EXPECT_EQ(config.Prefixo, "");
  // Looks at the raw text because an empty loaded value would not by itself show that the key is
  // in the file; the line feed in the pattern rules out a key with a value.
  EXPECT_NE(teste::LerTudo(ini_).find("uuid=\n"), std::string::npos);
  EXPECT_NE(teste::LerTudo(ini_).find("prefixo=\n"), std::string::npos);
}

// What an installation writes before its first change: the new connection
// and no identity at all, a stored token included; the password kept.
TEST_F(Configuracao, SaveWithoutIdentityBlanksEvenAStoredTokenAndTellsNotEnrolled) {
  EXPECT_FALSE(ConfigAtivada(ini_)) << "no file";
  SalvarConfig(ini_, Completo());
  EXPECT_TRUE(ConfigAtivada(ini_));
  // The record still carries token, uuid and prefixo, so the blanks expected below show that
  // SalvarSemIdentidade ignores the identity it is handed.
  TConfigAgente nova = Completo();
  nova.LocalCaminho = "/dados/outro.fdb";
  nova.LocalSenha.clear();
  SalvarSemIdentidade(ini_, nova);

  TConfigAgente config = Carregado();
  EXPECT_EQ(config.LocalCaminho, "/dados/outro.fdb");
  EXPECT_EQ(config.LocalSenha, Completo().LocalSenha);
  EXPECT_EQ(config.Token, "");
  EXPECT_EQ(config.AgenteUUID, "");
  EXPECT_EQ(config.Prefixo, "");
  EXPECT_FALSE(ConfigAtivada(ini_));
  SalvarConfig(ini_, Completo());
  EXPECT_EQ(Carregado().Token, "tok-123");
}

// Whoever reads the ini and the machine key opens the password and the token.
TEST_F(Configuracao, IniIsReadableByItsOwnerOnlyOnEveryRewrite) {
  // The mask 0777 drops the file type bits from st_mode. The zeroed struct makes a failed stat
  // return 0, which cannot pass for 0600.
  auto modo = [&] {
    struct stat info {};
    EXPECT_EQ(::stat(ini_.c_str(), &info), 0);
    return info.st_mode & 0777;
  };
  SalvarConfig(ini_, Completo());
  EXPECT_EQ(modo(), 0600u);
  ::chmod(ini_.c_str(), 0644);  // left so by hand, or by an earlier version
  SalvarConfig(ini_, Completo());
  EXPECT_EQ(modo(), 0600u);
  struct stat chave {};
  // The key file exists by now because saving the secrets sealed them.
  ASSERT_EQ(::stat((pasta_ / "maquina/chave-maquina").c_str(), &chave), 0);
  EXPECT_EQ(chave.st_mode & 0777, 0600u);
}

// The packaged install keeps the ini in /var by a link beside the programs:
// a save writes the file the link names, owner-only, and the link stays.
TEST_F(Configuracao, SaveThroughALinkWritesTheLinkedFileAndKeepsTheLink) {
  std::filesystem::create_directories(pasta_ / "estado");
  const std::string ligacao = pasta_ / "programas/veltrane.ini";
  std::filesystem::create_directories(pasta_ / "programas");
  // The target is relative to the link's own folder, "programas", so it names
  // "estado/veltrane.ini" under pasta_.
  std::filesystem::create_symlink("../estado/veltrane.ini", ligacao);
  // The first save meets a link whose target does not exist yet; the second replaces an existing
  // file.
  SalvarConfig(ligacao, Completo());
  SalvarConfig(ligacao, Completo());
  EXPECT_TRUE(std::filesystem::is_symlink(ligacao));
  struct stat info {};
  ASSERT_EQ(::stat((pasta_ / "estado/veltrane.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  TConfigAgente lida;
  ASSERT_TRUE(CarregarConfig(ligacao, lida));
  EsperarIguais(lida, Completo());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pasta_ / "estado"), {}), 1) << "no temporary left";
}

TEST_F(Configuracao, SaveThatFailsLeavesTheFileAsItWas) {
  SalvarConfig(ini_, Completo());
  const std::string antes = teste::LerTudo(ini_);
  TConfigAgente ruim = Completo();
  ruim.Token = "outro-token";
  // Written as it stands, this value would end its line and add a second token. Since "token"
  // comes before "uuid" in the file, the unchanged text also shows that the valid new token was
  // not saved ahead of the refusal.
  ruim.AgenteUUID = "u\r\n[agente]\ntoken=forjado";
  EXPECT_THROW(SalvarConfig(ini_, ruim), EArquivo);
  EXPECT_EQ(teste::LerTudo(ini_), antes) << "no key of the refused record reached the file";
}

TEST_F(Configuracao, DamagedFileOrUnknownKindIsRefusedNamingTheFile) {
  // Explicit lengths keep the zero bytes that a plain C string would stop at. "ELF" is a separate
  // literal because its E would otherwise be read as part of the hex escape. In the third case
  // 0xC3 needs a UTF-8 continuation byte, and 0x28 is not one.
  struct Caso {
    std::string conteudo;
    std::string mensagem;
  } casos[] = {
      {std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10), "arquivo de configuracao danificado"},
      {std::string("\xFF\xFE[\0a\0g\0e\0n\0t\0e\0]\0", 18), "arquivo de configuracao danificado"},
      {"[agente]\ntoken=\xC3\x28\n", "arquivo de configuracao danificado"},
      {"[local]\nsgbd=oracle\n", "sgbd desconhecido em " + ini_ + ": \"oracle\" (use postgres ou firebird)"},
  };
  for (const auto& c : casos) {
    teste::GravarTudo(ini_, c.conteudo);
    TConfigAgente config;
    try {
      CarregarConfig(ini_, config);
      ADD_FAILURE() << c.mensagem;
    } catch (const EConfigInvalida& e) {
      EXPECT_NE(std::string(e.what()).find(c.mensagem), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(ini_), std::string::npos) << e.what();
    }
  }
  // Accepted kinds may vary in case or end in a version number, and are kept exactly as typed;
  // empty is accepted too.
  for (const char* sgbd : {"", "Postgres", "FIREBIRD", "firebird3", "Firebird25"}) {
    teste::GravarTudo(ini_, std::string("[local]\nsgbd=") + sgbd + "\n");
    EXPECT_EQ(Carregado().Sgbd, sgbd);
  }
}

TEST_F(Configuracao, UnreadableSecretStopsTheLoad) {
  const std::string casos[] = {
      "nao e base64!",                      // never produced by Cifrar
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",  // Base64, but not our form
  };
  for (const auto& senha : casos) {
    teste::GravarTudo(ini_, "[local]\nsenha=" + senha + "\n");
    TConfigAgente config;
    EXPECT_THROW(CarregarConfig(ini_, config), EProtecao) << senha;
  }
  // Sealed with another machine's key.
  SalvarConfig(ini_, Completo());
  std::filesystem::remove(pasta_ / "maquina/chave-maquina");
  // Called for its side effect: with the key file gone it creates a new key, under which the saved
  // secrets no longer open.
  Cifrar("nova chave");
  TConfigAgente config;
  EXPECT_THROW(CarregarConfig(ini_, config), EProtecao);
}

TEST_F(Configuracao, DecifrarOfEmptyIsEmptyWithoutAKey) {
  EXPECT_EQ(Decifrar(""), "");
  // Each test gets a new fixture and folder, so a key file here could only come from the Decifrar
  // call above.
  EXPECT_FALSE(std::filesystem::exists(pasta_ / "maquina/chave-maquina"));
}

TEST_F(Configuracao, ActivationMarker) {
  EXPECT_FALSE(FoiAtivado());
  EXPECT_TRUE(MarcarAtivado());
  EXPECT_TRUE(FoiAtivado());

  // Surrounding blanks are ignored and only 1 means activated; other numbers answer false, while
  // text that is no number raises EMarcadorInvalido.
  struct Caso {
    const char* valor;
    bool ativado;
  } casos[] = {{"1", true}, {"0", false}, {"2", false}, {" 1\n", true}};
  for (const auto& c : casos) {
    teste::GravarTudo(pasta_ / "maquina/ativado", c.valor);
    EXPECT_EQ(FoiAtivado(), c.ativado) << c.valor;
  }
  teste::GravarTudo(pasta_ / "maquina/ativado", "sim");
  EXPECT_THROW(FoiAtivado(), EMarcadorInvalido);
}

TEST_F(Configuracao, MarkerThatCannotBeWrittenAnswersFalse) {
  teste::GravarTudo(pasta_ / "arquivo", "x");
  // A folder cannot be made beneath a regular file, whatever the account's permissions, so the
  // write fails even for root.
  teste::TVariavelDeAmbiente impossivel("VELTRANE_MAQUINA_DIR", pasta_ / "arquivo/sub");
  EXPECT_FALSE(MarcarAtivado());
  EXPECT_FALSE(FoiAtivado());
}

}  // namespace
}  // namespace veltrane
