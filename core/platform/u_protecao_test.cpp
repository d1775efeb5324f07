// Machine-scope protection: what one program seals, another on the same
// machine opens; a value from another machine, a damaged value or one never
// sealed by us is refused with a reason.
#include "platform/u_protecao.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "apoio_teste/u_apoio_teste.h"

namespace veltrane {
namespace {

// Exercises sealing and opening against a key file in a temporary folder of each test's own,
// reached through VELTRANE_MAQUINA_DIR. The tests act on that file directly, removing, widening or
// damaging it, to stand for another machine, an older key or a broken one. Sealing creates a
// missing key while opening does not, so the order of the calls decides which error appears.
class ProtecaoNaMaquina : public ::testing::Test {
 protected:
  teste::TPastaTemporaria pasta_;
  // Declared after pasta_, because its value is built from it.
  teste::TVariavelDeAmbiente maquina_{"VELTRANE_MAQUINA_DIR", pasta_ / "maquina"};
  std::string Chave() const { return pasta_ / "maquina/chave-maquina"; }
};

TEST_F(ProtecaoNaMaquina, OpensWhatItSealedWhateverTheBytes) {
  // The length 8 is given so that the leading zero byte does not end the text.
  const std::string casos[] = {"", "a", "s\xC3\xAAnha", std::string("\0\x01\xFF zero", 8),
                               std::string(100000, 'x')};
  for (const auto& claro : casos) {
    std::string selado = ProtegerNaMaquina(claro);
    // Shorter texts are skipped: an empty one is found in any string, and a single byte could turn
    // up by chance among the 30 of its blob.
    if (claro.size() >= 4) {
      EXPECT_EQ(selado.find(claro), std::string::npos);
    }
    EXPECT_EQ(DesprotegerNaMaquina(selado), claro);
  }
}

TEST_F(ProtecaoNaMaquina, SealingTwiceGivesDifferentBlobs) {
  EXPECT_NE(ProtegerNaMaquina("mesmo texto"), ProtegerNaMaquina("mesmo texto"));
}

TEST_F(ProtecaoNaMaquina, KeyIsCreatedOnFirstUseReadableByItsOwnerOnly) {
  ASSERT_FALSE(std::filesystem::exists(Chave()));
  ProtegerNaMaquina("x");
  struct stat info {};
  ASSERT_EQ(::stat(Chave().c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 32);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A key left readable by every account by an earlier version is narrowed.
  ::chmod(Chave().c_str(), 0644);
  // Sealing reads the existing key, and that read narrows the mode; the key's bytes stay the same.
  const std::string selado = ProtegerNaMaquina("y");
  ASSERT_EQ(::stat(Chave().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(DesprotegerNaMaquina(selado), "y");
}

// Threads stand in for processes here. Those that find no key each make one, but only one link to
// the final name succeeds and the others must take that key; a value sealed with a losing key
// would fail to open below.
TEST_F(ProtecaoNaMaquina, ProcessesRacingToCreateTheKeyAgreeOnOne) {
  std::vector<std::string> selados(8);
  std::vector<std::thread> tarefas;
  for (size_t i = 0; i < selados.size(); ++i) {
    tarefas.emplace_back([&selados, i] { selados[i] = ProtegerNaMaquina("corrida"); });
  }
  for (auto& t : tarefas) t.join();
  for (const auto& s : selados) EXPECT_EQ(DesprotegerNaMaquina(s), "corrida");
}

TEST_F(ProtecaoNaMaquina, ValueFromAnotherMachineIsRefused) {
  std::string selado = ProtegerNaMaquina("segredo");
  std::filesystem::remove(Chave());
  ProtegerNaMaquina("outra maquina");  // another key, as on another machine
  try {
    DesprotegerNaMaquina(selado);
    FAIL() << "abriu um valor de outra maquina";
  } catch (const EProtecao& e) {
    // The text tells a key that does not match from one that is absent, as both raise EProtecao.
    EXPECT_NE(std::string(e.what()).find("outra maquina ou danificado"), std::string::npos);
  }
}

TEST_F(ProtecaoNaMaquina, MachineWithoutKeySaysSo) {
  std::string selado = ProtegerNaMaquina("segredo");
  std::filesystem::remove(Chave());
  try {
    DesprotegerNaMaquina(selado);
    FAIL();
  } catch (const EProtecao& e) {
    EXPECT_NE(std::string(e.what()).find("chave da maquina ausente"), std::string::npos);
  }
}

TEST_F(ProtecaoNaMaquina, AnyChangedByteIsDetected) {
  std::string selado = ProtegerNaMaquina("segredo de doze");
  // The blob has 1 + 12 + 15 + 16 = 44 bytes, so the loop covers the nonce (1 to 12), the
  // ciphertext (13 to 27) and the tag (28 to 43). Byte 0 is the version, refused by a separate
  // check.
  for (size_t i = 1; i < selado.size(); ++i) {
    std::string danificado = selado;
    danificado[i] = static_cast<char>(danificado[i] ^ 0x01);
    EXPECT_THROW(DesprotegerNaMaquina(danificado), EProtecao) << "byte " << i;
  }
  EXPECT_THROW(DesprotegerNaMaquina(selado.substr(0, selado.size() - 1)), EProtecao);
}

TEST_F(ProtecaoNaMaquina, BlobsNotOfOurFormAreRefused) {
  // With a key present, its absence cannot be what raises the error.
  ProtegerNaMaquina("cria a chave");
  // The first two are under the 29-byte minimum; the 40-byte ones are long enough but start with a
  // version other than 1.
  const std::string casos[] = {"", "curto", std::string(40, '\x02'), std::string(40, '\0')};
  for (const auto& blob : casos) EXPECT_THROW(DesprotegerNaMaquina(blob), EProtecao);
}

// A key of 5 bytes instead of 32 must raise, not be replaced: a new key would leave values sealed
// earlier impossible to open.
TEST_F(ProtecaoNaMaquina, DamagedKeyFileIsReported) {
  std::filesystem::create_directories(pasta_ / "maquina");
  teste::GravarTudo(Chave(), "curta");
  try {
    ProtegerNaMaquina("x");
    FAIL();
  } catch (const EProtecao& e) {
    EXPECT_NE(std::string(e.what()).find("danificada"), std::string::npos);
  }
}

}  // namespace
}  // namespace veltrane
