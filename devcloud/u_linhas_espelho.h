// The mirror's rows of one table in memory: syncid -> the row's rowid in the
// mirror's table in the state file.
//
// A load files a million rows under random UUIDs, so nearly every lookup
// lands on memory nothing else touched lately. std::unordered_map paid three
// or four cache misses for each new key (bucket, chain, node, then every node
// again at each growth), about a quarter of nuvem-dev's time in a load. Here
// the keys live in one open-addressing table of 32-byte slots, two to a cache
// line, each with the key's hash beside its rowid: probing compares hashes
// and reads a key only when they match, growing copies slots without reading
// a key, Antever lets the caller fetch the slot of the next row while it
// stores this one, and a big table asks for large pages.
//
// A syncid in the agent's form, a lower-case UUID, is kept in its slot as
// its 16 bytes; any other is kept as a copy of its text. Building the slots
// of a million std::string keys and their allocations was most of the cost
// of the table and of the fresh memory nuvem-dev touched in a load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::nuvem {

class TLinhasEspelho {
 public:
  // A slot. The table's memory starts zeroed, which is a free slot, and
  // slots move by copying their bytes: a key's text goes with its slot.
  class TLinha {
   public:
    int64_t Rowid;
    // The syncid, as it was filed.
    std::string Syncid() const;
    // Ascending order of the syncids' texts.
    static bool Antes(const TLinha* a, const TLinha* b);

   private:
    friend class TLinhasEspelho;
    bool Uuid() const;
    // The syncid's text, in `uuid` when it has to be written out there.
    std::string_view Texto(char (&uuid)[36]) const;
    uint64_t hash_;  // 0: a free slot; see TLinhasEspelho::Hash
    union {
      unsigned char uuid_[16];
      struct {
        char* texto;
        size_t tamanho;
      } outra_;
    };
  };

  TLinhasEspelho() = default;
  TLinhasEspelho(TLinhasEspelho&& outra) noexcept;
  TLinhasEspelho& operator=(TLinhasEspelho&& outra) noexcept;
  ~TLinhasEspelho();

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
  struct Liberar {
    void operator()(void* bloco) const;
  };

  struct TChave;
  // The slot holding the key, or the free slot where it would go.
  size_t Posicao(const TChave& chave) const;
  void Crescer();
  void LiberarTextos();

  std::unique_ptr<void, Liberar> bloco_;  // the slots' memory, as allocated
  TLinha* slots_ = nullptr;               // in bloco_, on a cache line's start
  size_t capacidade_ = 0;                 // a power of two, or 0
  size_t quantas_ = 0;
  std::vector<const TLinha*> ordem_;
  bool ordenada_ = true;
};

}  // namespace veltrane::nuvem
