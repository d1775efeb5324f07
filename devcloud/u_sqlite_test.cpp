// The state file's log is copied back into the file by the connection's own
// thread while commits go on, not left to grow until a commit does it.
#include "u_sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "apoio_teste/u_apoio_teste.h"

namespace veltrane::nuvem {
namespace {

TEST(Sqlite, TheLogIsCopiedBackByItsThreadBetweenCommits) {
  teste::TPastaTemporaria pasta;
  const auto arquivo = pasta / "estado.sqlite";
  TSqlite db(arquivo);
  db.Executar("create table t (dados blob not null)");
  // Some 20 MB in the log, past the point where the thread is asked for, and
  // far below the one where a commit would do it itself.
  auto inserir = db.Preparar("insert into t (dados) values (zeroblob(2000000))");
  for (int i = 0; i < 10; ++i) inserir.Executar();
  // The rows reach the file itself only through a checkpoint.
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::file_size(arquivo) < 19'000'000 && std::chrono::steady_clock::now() < limite) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(std::filesystem::file_size(arquivo), 19'000'000u);
}

// Kept statements come back as new: reset, unbound, and a second one of the
// same text while the first is in use. A connection closed with statements
// still kept would stay open, its log left beside the file.
TEST(Sqlite, KeptStatementsComeBackResetAndTheConnectionStillCloses) {
  teste::TPastaTemporaria pasta;
  const auto arquivo = pasta / "estado.sqlite";
  {
    TSqlite db(arquivo);
    db.Executar("create table t (n integer); insert into t values (1), (2)");
    const std::string sql = "select n, ? from t order by n";
    {
      auto c = db.Guardado(sql);
      c->Ligar(1, int64_t{7});
      ASSERT_TRUE(c->Passo());
      EXPECT_EQ(c->Inteiro(1), 7);
      auto outro = db.Guardado(sql);  // the first is mid-way: this one is its own
      ASSERT_TRUE(outro->Passo());
      EXPECT_EQ(outro->Inteiro(0), 1);
      ASSERT_TRUE(c->Passo());
      EXPECT_EQ(c->Inteiro(0), 2);
    }
    auto de_novo = db.Guardado(sql);
    ASSERT_TRUE(de_novo->Passo());
    EXPECT_EQ(de_novo->Inteiro(0), 1) << "left mid-way, it starts over";
    EXPECT_TRUE(de_novo->Nulo(1)) << "its parameter was unbound";
  }
  EXPECT_FALSE(std::filesystem::exists(arquivo + "-wal"));
}

}  // namespace
}  // namespace veltrane::nuvem
