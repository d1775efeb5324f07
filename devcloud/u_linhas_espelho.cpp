// Linear probing: a key sits at the first free slot from its home slot on,
// and a removal shifts back the keys after it that would otherwise be cut off
// from their home, so there are no tombstones and lookups never degrade.
#include "u_linhas_espelho.h"

#include <algorithm>
#include <functional>

#include "platform/u_plataforma.h"

namespace veltrane::nuvem {

namespace {

constexpr size_t kSlotsIniciais = 16;
constexpr size_t kBytesPaginasGrandes = 4u << 20;

// Grows before the table is more than three quarters full: past that, linear
// probing's runs lengthen quickly.
bool Cheia(size_t quantas, size_t slots) { return (quantas + 1) * 4 > slots * 3; }

}  // namespace

uint64_t TLinhasEspelho::Hash(std::string_view syncid) {
  // The top bit set keeps 0 free for empty slots; the home slot comes from
  // the low bits, which it leaves alone.
  return std::hash<std::string_view>{}(syncid) | (uint64_t{1} << 63);
}

size_t TLinhasEspelho::Posicao(std::string_view syncid, uint64_t hash) const {
  const size_t mascara = slots_.size() - 1;
  size_t i = hash & mascara;
  while (slots_[i].Hash != 0 && (slots_[i].Hash != hash || slots_[i].Syncid != syncid)) i = (i + 1) & mascara;
  return i;
}

const int64_t* TLinhasEspelho::Achar(std::string_view syncid) const {
  if (quantas_ == 0) return nullptr;
  const TLinha& linha = slots_[Posicao(syncid, Hash(syncid))];
  return linha.Hash != 0 ? &linha.Rowid : nullptr;
}

std::pair<int64_t*, bool> TLinhasEspelho::Reservar(std::string_view syncid) {
  const uint64_t hash = Hash(syncid);
  if (!slots_.empty()) {
    TLinha& linha = slots_[Posicao(syncid, hash)];
    if (linha.Hash != 0) return {&linha.Rowid, false};
  }
  if (slots_.empty() || Cheia(quantas_, slots_.size())) Crescer();
  TLinha& livre = slots_[Posicao(syncid, hash)];
  livre.Syncid.assign(syncid);
  livre.Rowid = 0;
  livre.Hash = hash;
  ++quantas_;
  ordenada_ = false;
  return {&livre.Rowid, true};
}

bool TLinhasEspelho::Apagar(std::string_view syncid) {
  if (quantas_ == 0) return false;
  const size_t mascara = slots_.size() - 1;
  size_t vaga = Posicao(syncid, Hash(syncid));
  if (slots_[vaga].Hash == 0) return false;
  // Each key after the hole, up to the next free slot, moves into it unless
  // its home lies after the hole (cyclically), where it is still reachable.
  for (size_t j = (vaga + 1) & mascara; slots_[j].Hash != 0; j = (j + 1) & mascara) {
    const size_t casa = slots_[j].Hash & mascara;
    const bool alcancavel = vaga < j ? (vaga < casa && casa <= j) : (vaga < casa || casa <= j);
    if (alcancavel) continue;
    slots_[vaga] = std::move(slots_[j]);
    vaga = j;
  }
  slots_[vaga] = TLinha{};
  --quantas_;
  ordenada_ = false;
  return true;
}

void TLinhasEspelho::Antever(std::string_view syncid) const {
  if (slots_.empty()) return;
  const TLinha* casa = &slots_[Hash(syncid) & (slots_.size() - 1)];
  __builtin_prefetch(casa);
  __builtin_prefetch(reinterpret_cast<const char*>(casa) + sizeof(TLinha) - 1);
}

void TLinhasEspelho::Crescer() {
  const size_t slots = slots_.empty() ? kSlotsIniciais : slots_.size() * 2;
  std::vector<TLinha> antigos;
  // A big table on large pages: each row's lookup, at random across hundreds
  // of megabytes, otherwise misses the address translation cache as well
  // (7 to 15% of nuvem-dev's CPU in a load of a million rows).
  antigos.reserve(slots);
  if (slots * sizeof(TLinha) >= kBytesPaginasGrandes) PreferirPaginasGrandes(antigos.data(), slots * sizeof(TLinha));
  antigos.resize(slots);
  antigos.swap(slots_);
  const size_t mascara = slots_.size() - 1;
  for (TLinha& linha : antigos) {
    if (linha.Hash == 0) continue;
    size_t i = linha.Hash & mascara;
    while (slots_[i].Hash != 0) i = (i + 1) & mascara;
    slots_[i] = std::move(linha);
  }
}

const std::vector<const TLinhasEspelho::TLinha*>& TLinhasEspelho::EmOrdem() {
  if (!ordenada_) {
    ordem_.clear();
    ordem_.reserve(quantas_);
    for (const TLinha& linha : slots_) {
      if (linha.Hash != 0) ordem_.push_back(&linha);
    }
    std::sort(ordem_.begin(), ordem_.end(), [](const TLinha* a, const TLinha* b) { return a->Syncid < b->Syncid; });
    ordenada_ = true;
  }
  return ordem_;
}

}  // namespace veltrane::nuvem
