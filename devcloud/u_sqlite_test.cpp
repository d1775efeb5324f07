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

}  // namespace
}  // namespace veltrane::nuvem
