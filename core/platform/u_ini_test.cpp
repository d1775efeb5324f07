// Ini files read and written with the profile-file rules the configuration
// relies on.
#include "platform/u_ini.h"

#include <gtest/gtest.h>

#include "apoio_teste/u_apoio_teste.h"
#include "platform/u_plataforma.h"

namespace veltrane {
namespace {

// Checks the parsing rules, the in-place edits and the file round trip of the ini class. The first
// three tests work on text in memory; the last one writes to a temporary folder.
TEST(ArquivoIni, ReadsWithTheProfileRules) {
  const TArquivoIni ini(
      "\xEF\xBB\xBF; comentario\r\n"
      "[API]\r\n"
      "  Endpoint = https://nuvem.exemplo  \r\n"
      "[local]\n"
      "host=\"10.0.0.5\"\n"
      "caminho='/dados/erp.fdb'\n"
      "usuario=\n"
      "senha=abc=def\n"
      "host=segundo\n"
      "[local]\n"
      "porta=9999\n");
  struct Caso {
    const char* secao;
    const char* chave;
    std::optional<std::string> esperado;
  } casos[] = {
      {"api", "endpoint", "https://nuvem.exemplo"},  // names without case, blanks trimmed
      {"local", "host", "10.0.0.5"},                 // quotes dropped, first occurrence wins
      {"local", "caminho", "/dados/erp.fdb"},
      {"local", "usuario", ""},                      // present but empty
      {"local", "senha", "abc=def"},                 // only the first "=" separates
      {"local", "porta", std::nullopt},              // a repeated section does not count
      {"local", "sgbd", std::nullopt},
      {"agente", "token", std::nullopt},
      {"comentario", "x", std::nullopt},
  };
  // Comparing optionals keeps an empty value, as for usuario, distinct from an absent key.
  for (const auto& c : casos) EXPECT_EQ(ini.Ler(c.secao, c.chave), c.esperado) << c.secao << "." << c.chave;
}

TEST(ArquivoIni, WritingChangesOnlyTheKeyLine) {
  TArquivoIni ini("; mantido\n[api]\nendpoint=velho\n\n[local]\nhost=h\nextra=1\n\n[outra]\nz=9\n");
  ini.Gravar("API", "endpoint", "novo");
  // The new key lands after extra=1, above the blank line that parts [local] from [outra].
  ini.Gravar("local", "porta", "3051");
  // An empty value is still written, as "uuid=", under a section created at the end.
  ini.Gravar("agente", "uuid", "");
  EXPECT_EQ(ini.Texto(),
            "; mantido\n[api]\nendpoint=novo\n\n[local]\nhost=h\nextra=1\nporta=3051\n\n"
            "[outra]\nz=9\n\n[agente]\nuuid=\n");
}

TEST(ArquivoIni, ValueWithLineBreakIsRefused) {
  TArquivoIni ini("");
  // Written as it stands, this value would have added an [agente] section with a token of its own.
  EXPECT_THROW(ini.Gravar("local", "host", "x\n[agente]\ntoken=falso"), EArquivo);
  EXPECT_EQ(ini.Texto(), "");
}

TEST(ArquivoIni, KeysWrittenOneByOneReachTheFile) {
  teste::TPastaTemporaria pasta;
  const std::string arquivo = pasta / "v.ini";
  EXPECT_FALSE(TArquivoIni::Abrir(arquivo).has_value());
  GravarChaveIni(arquivo, "api", "endpoint", "e");
  EXPECT_EQ(TArquivoIni::Abrir(arquivo)->Ler("api", "endpoint"), "e");
  GravarChaveIni(arquivo, "local", "host", "h");
  // The second call reloaded the file, so the first key is still there when [local] is added.
  EXPECT_EQ(teste::LerTudo(arquivo), "[api]\nendpoint=e\n\n[local]\nhost=h\n");
}

}  // namespace
}  // namespace veltrane
