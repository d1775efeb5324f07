// The mirror's rows of one table in memory: syncid -> the row's rowid in the
// mirror's table in the state file.
//
// A load files a million rows under random UUIDs, so nearly every lookup
// lands on memory nothing else touched lately. std::unordered_map paid three
// or four cache misses for each new key (bucket, chain, node, then every node
// again at each growth), about a quarter of nuvem-dev's time in a load. Here
// the keys live in one open-addressing table whose slots keep each key's hash
// beside its rowid: probing compares hashes and reads a key's text only when
// they match, growing never reads a key's text at all, Antever lets the
// caller fetch the slot of the next row while it stores this one, and a big
// table asks for large pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::nuvem {

class TLinhasEspelho {
 public:
  struct TLinha {
    std::string Syncid;
    int64_t Rowid = 0;
    uint64_t Hash = 0;  // 0: a free slot; a key's is never 0
  };

  // The rowid of the row with this syncid, or null.
  const int64_t* Achar(std::string_view syncid) const;
  // The rowid of the row with this syncid, filed with rowid 0 when it was
  // not there (then true), in one lookup: the caller stores the row and
  // sets its rowid, or takes it out again with Apagar. The pointer is valid
  // until the next Reservar or Apagar.
  std::pair<int64_t*, bool> Reservar(std::string_view syncid);
  // False when there was no such row.
  bool Apagar(std::string_view syncid);
  // Starts bringing into the cache the slot where `syncid` is or would go,
  // without waiting for it: called for the next row before this one is
  // stored, the wait overlaps that work. Changes nothing.
  void Antever(std::string_view syncid) const;

  bool Vazia() const { return quantas_ == 0; }
  size_t Quantas() const { return quantas_; }
  // Every row, ascending by syncid; valid until the next Reservar or Apagar.
  const std::vector<const TLinha*>& EmOrdem();

 private:
  static uint64_t Hash(std::string_view syncid);
  // The slot holding `syncid`, or the free slot where it would go.
  size_t Posicao(std::string_view syncid, uint64_t hash) const;
  void Crescer();

  std::vector<TLinha> slots_;  // a power of two of them, or none
  size_t quantas_ = 0;
  std::vector<const TLinha*> ordem_;
  bool ordenada_ = true;
};

}  // namespace veltrane::nuvem
