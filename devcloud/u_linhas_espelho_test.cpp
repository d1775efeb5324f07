// The mirror's in-memory index against std::map, the ordered map it must
// behave as.
#include "u_linhas_espelho.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::nuvem {
namespace {

// Keys of the forms the mirror meets: empty, short, longer, a lower-case
// UUID (kept as its bytes), time-ordered ones that share all but their last
// digits, the same in upper case and a UUID-shaped text that is not hex
// (both kept as text, and never equal to the lower-case one).
std::string Chave(int n) {
  char uuid[40];
  const auto u = static_cast<unsigned>(n) * 2654435761u;
  switch (n % 6) {
    case 0: return n == 0 ? "" : std::to_string(n);
    case 1: std::snprintf(uuid, sizeof uuid, "%08x-%04x-4%03x-a%03x-%012x", u, n & 0xffff, n & 0xfff, u & 0xfff, n); break;
    case 2: std::snprintf(uuid, sizeof uuid, "0190a1b2-c3d4-7e5f-8a6b-%012x", n); break;
    case 3: std::snprintf(uuid, sizeof uuid, "%08X-%04X-4%03X-A%03X-%012X", u - 2654435761u, (n - 2) & 0xffff,
                          (n - 2) & 0xfff, (u - 2654435761u) & 0xfff, n - 2); break;
    case 4: std::snprintf(uuid, sizeof uuid, "%08x-%04x-4%03x-g%03x-%012x", u, n & 0xffff, n & 0xfff, u & 0xfff, n); break;
    default: return std::to_string(n) + std::string(static_cast<size_t>(n % 40), 'x');
  }
  return uuid;
}

void ConferirIgual(TLinhasEspelho& linhas, const std::map<std::string, int64_t>& esperado) {
  ASSERT_EQ(linhas.Quantas(), esperado.size());
  const auto& ordem = linhas.EmOrdem();
  ASSERT_EQ(ordem.size(), esperado.size());
  size_t i = 0;
  for (const auto& [syncid, rowid] : esperado) {
    EXPECT_EQ(ordem[i]->Syncid(), syncid);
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
      const std::string syncid = Chave(static_cast<int>(sorteio() % static_cast<unsigned>(chaves)));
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
      const std::string syncid = Chave(n);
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
// the system has them), and its entries span many blocks: its rows must all
// still be there, removable from anywhere, and fileable again.
TEST(LinhasEspelho, ABigTableKeepsEveryRow) {
  TLinhasEspelho linhas;
  const int n = 150000;
  for (int i = 0; i < n; ++i) *linhas.Reservar(Chave(i)).first = i;
  ASSERT_EQ(linhas.Quantas(), static_cast<size_t>(n));
  for (int i = 0; i < n; i += 2) ASSERT_TRUE(linhas.Apagar(Chave(i)));
  for (int i = 0; i < n; ++i) {
    const int64_t* rowid = linhas.Achar(Chave(i));
    ASSERT_EQ(rowid != nullptr, i % 2 == 1) << i;
    if (rowid) {
      EXPECT_EQ(*rowid, i);
    }
  }
  EXPECT_EQ(linhas.EmOrdem().size(), static_cast<size_t>(n / 2));
  // The removed rows come back into the room the others left.
  for (int i = 0; i < n; i += 2) {
    auto [rowid, nova] = linhas.Reservar(Chave(i));
    ASSERT_TRUE(nova) << i;
    *rowid = -i;
  }
  for (int i = 0; i < n; ++i) {
    const int64_t* rowid = linhas.Achar(Chave(i));
    ASSERT_NE(rowid, nullptr) << i;
    EXPECT_EQ(*rowid, i % 2 == 1 ? i : -i);
  }
  EXPECT_EQ(linhas.EmOrdem().size(), static_cast<size_t>(n));
}

// Between two readings of the order, a few changes (a verification's
// healing, a small batch) mend the last order instead of sorting it again:
// rows removed (the last entry moving into their place), new ones, rows
// removed and filed again, and removals that free whole blocks of entries
// whose addresses a later block may take again. Each reading must still be
// the map's order.
TEST(LinhasEspelho, TheOrderFollowsFewChangesBetweenReadings) {
  std::mt19937 sorteio(11);
  TLinhasEspelho linhas;
  std::map<std::string, int64_t> esperado;
  const int n = 20000;
  for (int i = 0; i < n; ++i) *linhas.Reservar(Chave(i)).first = esperado[Chave(i)] = i;
  ConferirIgual(linhas, esperado);
  int proxima = n;
  // (rows removed, rows filed) per round: shrinking rounds first, so whole
  // blocks go, then growing and mixed ones. A removal touches two entries.
  std::vector<std::pair<int, int>> rodadas(12, {700, 0});
  rodadas.insert(rodadas.end(), {{0, 1200}, {0, 1200}, {0, 1200}, {300, 500}, {1, 1}, {1, 0}, {0, 0}});
  for (const auto& [apagar, arquivar] : rodadas) {
    for (int k = 0; k < apagar; ++k) {
      auto alvo = esperado.begin();
      std::advance(alvo, static_cast<long>(sorteio() % esperado.size()));
      ASSERT_TRUE(linhas.Apagar(alvo->first));
      esperado.erase(alvo);
    }
    for (int k = 0; k < arquivar; ++k) {
      // New keys, and now and then one removed before.
      const std::string syncid = Chave(sorteio() % 4 == 0 ? static_cast<int>(sorteio() % n) : proxima++);
      *linhas.Reservar(syncid).first = esperado[syncid] = proxima + k;
    }
    ConferirIgual(linhas, esperado);
  }
}

}  // namespace
}  // namespace veltrane::nuvem
