// The mirror's rows of one table in memory: syncid -> the row's rowid in the
// mirror's table in the state file.
//
// A load files a million rows under random UUIDs, so nearly every lookup
// lands on memory nothing else touched lately, and on a virtual machine each
// such page costs a walk of two levels of address translation as well.
// std::unordered_map paid three or four cache misses for each new key
// (bucket, chain, node, then every node again at each growth). Here the
// table itself is an open-addressing array of 8-byte slots, each with part
// of its key's hash and where the row's entry is: probing compares those
// and reads an entry only when they match, growing moves slots without
// reading an entry, and a table of a million rows spans 16 MB instead of
// the 64 MB that slots holding the keys took. The entries (key and rowid,
// 32 bytes) follow one another in the order the rows came, in blocks that
// never move: a load's new rows touch the table at one random place each and
// their entries one after the other. Antever lets the caller fetch the slot
// of the next row while it stores this one, and a big table asks for large
// pages.
//
// A syncid in the agent's form, a lower-case UUID, is kept in its entry as
// its 16 bytes; any other is kept as a copy of its text. Building a million
// std::string keys and their allocations was most of the cost of the table
// and of the fresh memory nuvem-dev touched in a load.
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
  // A row's entry. Entries move by copying their bytes: a key's text goes
  // with its entry.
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
    uint64_t hash_;  // with the kind of key in its top bits; see TChave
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
  // After a few changes since the last call (a verification's healing, a
  // small batch) the order is mended from the last one in one pass instead of
  // sorted again: a million rows took a sort of some 0.3 s each time.
  const std::vector<const TLinha*>& EmOrdem();

 private:
  struct Liberar {
    void operator()(void* bloco) const;
  };

  struct TChave;
  // The slot of the key, or the free slot where it would go.
  size_t Posicao(const TChave& chave) const;
  TLinha& Entrada(size_t i) const { return blocos_[i / kPorBloco][i % kPorBloco]; }
  void Crescer();
  void LiberarTextos();

  static constexpr size_t kPorBloco = 4096;  // entries in each of blocos_

  // A slot: 0 when free, else the low 32 bits of the key's hash above the
  // entry's index plus one.
  std::unique_ptr<void, Liberar> memoria_;  // the slots', as allocated
  uint64_t* slots_ = nullptr;               // in memoria_, on a cache line's start
  size_t capacidade_ = 0;                   // a power of two, or 0
  std::vector<std::unique_ptr<TLinha[]>> blocos_;
  size_t quantas_ = 0;                      // entries 0 to quantas_ - 1 are rows
  // Marks the entry at `linha` as changed since ordem_ was sorted: its place
  // there is no longer right, or the entry no longer lives.
  void Tocar(const TLinha* linha);
  bool Viva(const TLinha* linha) const;

  std::vector<const TLinha*> ordem_;
  bool ordenada_ = true;
  // The entries' addresses changed since ordem_ was last sorted, while they
  // are few enough to mend it; past that, reordenar_ says sort it whole.
  std::vector<const TLinha*> tocadas_;
  bool reordenar_ = false;
};

}  // namespace veltrane::nuvem
