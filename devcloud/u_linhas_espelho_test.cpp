// The mirror's in-memory index against std::map, the ordered map it must
// behave as.
#include "u_linhas_espelho.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace veltrane::nuvem {
namespace {

void ConferirIgual(TLinhasEspelho& linhas, const std::map<std::string, int64_t>& esperado) {
  ASSERT_EQ(linhas.Quantas(), esperado.size());
  const auto& ordem = linhas.EmOrdem();
  ASSERT_EQ(ordem.size(), esperado.size());
  size_t i = 0;
  for (const auto& [syncid, rowid] : esperado) {
    EXPECT_EQ(ordem[i]->Syncid, syncid);
    EXPECT_EQ(ordem[i]->Rowid, rowid);
    const int64_t* achado = linhas.Achar(syncid);
    ASSERT_NE(achado, nullptr) << syncid;
    EXPECT_EQ(*achado, rowid);
    ++i;
  }
}

// Random inserts, rewrites and removals over a small key space, so that the
// table grows, keys collide in long runs that wrap past its end, and
// removals shift keys back across them; every key, present or not, must
// then be found exactly as the map has it.
TEST(LinhasEspelho, BehavesAsAnOrderedMapUnderInsertsAndRemovals) {
  std::mt19937 sorteio(7);
  for (const int chaves : {40, 3000}) {
    TLinhasEspelho linhas;
    std::map<std::string, int64_t> esperado;
    for (int passo = 0; passo < chaves * 30; ++passo) {
      // Keys of the mirror's own forms: empty, short, UUID-sized, longer.
      const int n = static_cast<int>(sorteio() % static_cast<unsigned>(chaves));
      const std::string syncid = n == 0 ? "" : std::to_string(n) + std::string(static_cast<size_t>(n % 40), 'x');
      if (sorteio() % 3 == 0) {
        EXPECT_EQ(linhas.Apagar(syncid), esperado.erase(syncid) == 1) << syncid;
      } else {
        linhas.Antever(syncid);
        auto [rowid, nova] = linhas.Reservar(syncid);
        EXPECT_EQ(nova, !esperado.count(syncid)) << syncid;
        EXPECT_EQ(*rowid, nova ? 0 : esperado[syncid]);
        *rowid = passo + 1;
        esperado[syncid] = passo + 1;
      }
      if (passo % 997 == 0) ConferirIgual(linhas, esperado);
    }
    ConferirIgual(linhas, esperado);
    for (int n = 0; n < chaves; ++n) {
      const std::string syncid = n == 0 ? "" : std::to_string(n) + std::string(static_cast<size_t>(n % 40), 'x');
      EXPECT_EQ(linhas.Achar(syncid) != nullptr, esperado.count(syncid) == 1) << syncid;
    }
    for (const auto& [syncid, rowid] : std::map<std::string, int64_t>(esperado)) {
      EXPECT_TRUE(linhas.Apagar(syncid));
      esperado.erase(syncid);
    }
    EXPECT_TRUE(linhas.Vazia());
    EXPECT_EQ(linhas.Achar("1x"), nullptr);
    EXPECT_FALSE(linhas.Apagar("1x"));
  }
}

// A table past a few megabytes is allocated otherwise (on large pages where
// the system has them): its rows must all still be there, and removable.
TEST(LinhasEspelho, ABigTableKeepsEveryRow) {
  TLinhasEspelho linhas;
  const int n = 150000;
  for (int i = 0; i < n; ++i) *linhas.Reservar("linha-" + std::to_string(i)).first = i;
  ASSERT_EQ(linhas.Quantas(), static_cast<size_t>(n));
  for (int i = 0; i < n; i += 2) ASSERT_TRUE(linhas.Apagar("linha-" + std::to_string(i)));
  for (int i = 0; i < n; ++i) {
    const int64_t* rowid = linhas.Achar("linha-" + std::to_string(i));
    ASSERT_EQ(rowid != nullptr, i % 2 == 1) << i;
    if (rowid) {
      EXPECT_EQ(*rowid, i);
    }
  }
  EXPECT_EQ(linhas.EmOrdem().size(), static_cast<size_t>(n / 2));
}

}  // namespace
}  // namespace veltrane::nuvem
