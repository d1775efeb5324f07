// Linear probing: a key's slot is the first free one from its home slot on,
// and a removal shifts back the slots after it that would otherwise be cut
// off from their home, so there are no tombstones and lookups never degrade.
// A removal also moves the last entry into the removed one's place, so the
// entries stay one after the other.
#include "u_linhas_espelho.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>

#include "platform/u_plataforma.h"

namespace veltrane::nuvem {

namespace {

constexpr size_t kSlotsIniciais = 16;
constexpr size_t kBytesPaginasGrandes = 4u << 20;
constexpr size_t kLinhaCache = 64;
// A slot's entry index is 32 bits wide, plus one.
constexpr size_t kMaximoDeLinhas = 0xFFFFFFFEu;
constexpr uint64_t kIndice = 0xFFFFFFFFu;

uint64_t Marca(uint64_t hash) { return hash & kIndice; }
uint64_t Slot(uint64_t hash, size_t entrada) { return Marca(hash) << 32 | (entrada + 1); }
size_t EntradaDoSlot(uint64_t slot) { return static_cast<size_t>(slot & kIndice) - 1; }
size_t CasaDoSlot(uint64_t slot, size_t mascara) { return static_cast<size_t>(slot >> 32) & mascara; }

constexpr uint64_t kOcupada = uint64_t{1} << 63;
constexpr uint64_t kUuid = uint64_t{1} << 62;

// Grows before the table is more than three quarters full: past that, linear
// probing's runs lengthen quickly.
bool Cheia(size_t quantas, size_t slots) { return (quantas + 1) * 4 > slots * 3; }

// Each character's value as a lower-case hex digit, 0xff for any other.
struct THex {
  unsigned char Valor[256];
  constexpr THex() : Valor() {
    for (int c = 0; c < 256; ++c) Valor[c] = 0xff;
    for (int c = '0'; c <= '9'; ++c) Valor[c] = static_cast<unsigned char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) Valor[c] = static_cast<unsigned char>(c - 'a' + 10);
  }
};
constexpr THex kHex;

// The 16 bytes of a lower-case UUID text (8-4-4-4-12 hex digits); false for
// any other text, upper-case digits included, which must come back as given.
bool LerUuid(std::string_view texto, unsigned char (&bytes)[16]) {
  if (texto.size() != 36 || texto[8] != '-' || texto[13] != '-' || texto[18] != '-' || texto[23] != '-') return false;
  // Where each byte's two digits start.
  static constexpr unsigned char kInicio[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  unsigned invalido = 0;
  for (size_t b = 0; b < 16; ++b) {
    const unsigned alto = kHex.Valor[static_cast<unsigned char>(texto[kInicio[b]])];
    const unsigned baixo = kHex.Valor[static_cast<unsigned char>(texto[kInicio[b] + 1])];
    invalido |= alto | baixo;
    bytes[b] = static_cast<unsigned char>(alto << 4 | baixo);
  }
  return invalido < 16;
}

void EscreverUuid(const unsigned char (&bytes)[16], char (&texto)[36]) {
  static const char kDigitos[] = "0123456789abcdef";
  size_t t = 0;
  for (size_t b = 0; b < 16; ++b) {
    if (b == 4 || b == 6 || b == 8 || b == 10) texto[t++] = '-';
    texto[t++] = kDigitos[bytes[b] >> 4];
    texto[t++] = kDigitos[bytes[b] & 15];
  }
}

}  // namespace

// A key as probing needs it, worked out once per call.
struct TLinhasEspelho::TChave {
  explicit TChave(std::string_view syncid) : Texto(syncid) {
    if (LerUuid(syncid, Bytes)) {
      // UUIDs are mostly random, but not always (time-ordered kinds share
      // their leading bytes): both halves are mixed into the hash.
      uint64_t a, b;
      std::memcpy(&a, Bytes, 8);
      std::memcpy(&b, Bytes + 8, 8);
      uint64_t h = a ^ (b * 0x9e3779b97f4a7c15u);
      h ^= h >> 32;
      h *= 0xd6e8feb86659fd93u;
      h ^= h >> 32;
      Hash = (h & ~(kOcupada | kUuid)) | kOcupada | kUuid;
    } else {
      // The two top bits say what kind of key it is; the home slot and the
      // slot's mark come from the low 32 bits, which they leave alone.
      Hash = (std::hash<std::string_view>{}(syncid) & ~(kOcupada | kUuid)) | kOcupada;
    }
  }

  bool Em(const TLinha& linha) const {
    if (linha.hash_ != Hash) return false;
    if (Hash & kUuid) return std::memcmp(linha.uuid_, Bytes, sizeof Bytes) == 0;
    return std::string_view(linha.outra_.texto, linha.outra_.tamanho) == Texto;
  }

  std::string_view Texto;
  uint64_t Hash = 0;
  unsigned char Bytes[16] = {};
};

bool TLinhasEspelho::TLinha::Uuid() const { return (hash_ & kUuid) != 0; }

std::string_view TLinhasEspelho::TLinha::Texto(char (&uuid)[36]) const {
  if (!Uuid()) return {outra_.texto, outra_.tamanho};
  EscreverUuid(uuid_, uuid);
  return {uuid, sizeof uuid};
}

std::string TLinhasEspelho::TLinha::Syncid() const {
  char uuid[36];
  return std::string(Texto(uuid));
}

bool TLinhasEspelho::TLinha::Antes(const TLinha* a, const TLinha* b) {
  // Lower-case hex digits sort as the values they stand for and the dashes
  // stand at the same places: two UUIDs' bytes sort as their texts.
  if (a->Uuid() && b->Uuid()) return std::memcmp(a->uuid_, b->uuid_, sizeof a->uuid_) < 0;
  char texto_a[36], texto_b[36];
  return a->Texto(texto_a) < b->Texto(texto_b);
}

void TLinhasEspelho::Liberar::operator()(void* bloco) const { std::free(bloco); }

TLinhasEspelho::TLinhasEspelho(TLinhasEspelho&& outra) noexcept { *this = std::move(outra); }

TLinhasEspelho& TLinhasEspelho::operator=(TLinhasEspelho&& outra) noexcept {
  if (this != &outra) {
    LiberarTextos();
    memoria_ = std::move(outra.memoria_);
    slots_ = std::exchange(outra.slots_, nullptr);
    capacidade_ = std::exchange(outra.capacidade_, 0);
    blocos_ = std::move(outra.blocos_);
    outra.blocos_.clear();
    quantas_ = std::exchange(outra.quantas_, 0);
    ordem_ = std::move(outra.ordem_);
    ordenada_ = std::exchange(outra.ordenada_, true);
    outra.ordem_.clear();
    tocadas_ = std::move(outra.tocadas_);
    outra.tocadas_.clear();
    reordenar_ = std::exchange(outra.reordenar_, false);
  }
  return *this;
}

TLinhasEspelho::~TLinhasEspelho() { LiberarTextos(); }

void TLinhasEspelho::LiberarTextos() {
  for (size_t i = 0; i < quantas_; ++i) {
    if (!Entrada(i).Uuid()) delete[] Entrada(i).outra_.texto;
  }
}

size_t TLinhasEspelho::Posicao(const TChave& chave) const {
  const size_t mascara = capacidade_ - 1;
  const uint64_t marca = Marca(chave.Hash);
  size_t i = static_cast<size_t>(marca) & mascara;
  while (slots_[i] != 0 && ((slots_[i] >> 32) != marca || !chave.Em(Entrada(EntradaDoSlot(slots_[i]))))) {
    i = (i + 1) & mascara;
  }
  return i;
}

const int64_t* TLinhasEspelho::Achar(std::string_view syncid) const {
  if (quantas_ == 0) return nullptr;
  const uint64_t slot = slots_[Posicao(TChave(syncid))];
  return slot != 0 ? &Entrada(EntradaDoSlot(slot)).Rowid : nullptr;
}

std::pair<int64_t*, bool> TLinhasEspelho::Reservar(std::string_view syncid) {
  const TChave chave(syncid);
  if (capacidade_ != 0) {
    const uint64_t slot = slots_[Posicao(chave)];
    if (slot != 0) return {&Entrada(EntradaDoSlot(slot)).Rowid, false};
  }
  if (quantas_ >= kMaximoDeLinhas) throw std::length_error("espelho: linhas demais numa tabela");
  // Whatever can fail is done before the table changes, so a failed
  // allocation leaves it as it was.
  std::unique_ptr<char[]> texto;
  if (!(chave.Hash & kUuid) && !syncid.empty()) {
    texto.reset(new char[syncid.size()]);
    std::memcpy(texto.get(), syncid.data(), syncid.size());
  }
  if (quantas_ == blocos_.size() * kPorBloco) blocos_.emplace_back(new TLinha[kPorBloco]);
  if (capacidade_ == 0 || Cheia(quantas_, capacidade_)) Crescer();
  TLinha& nova = Entrada(quantas_);
  if (chave.Hash & kUuid) {
    std::memcpy(nova.uuid_, chave.Bytes, sizeof chave.Bytes);
  } else {
    nova.outra_.texto = texto.release();
    nova.outra_.tamanho = syncid.size();
  }
  nova.hash_ = chave.Hash;
  nova.Rowid = 0;
  slots_[Posicao(chave)] = Slot(chave.Hash, quantas_);
  ++quantas_;
  Tocar(&nova);
  return {&nova.Rowid, true};
}

bool TLinhasEspelho::Apagar(std::string_view syncid) {
  if (quantas_ == 0) return false;
  const size_t mascara = capacidade_ - 1;
  size_t vaga = Posicao(TChave(syncid));
  if (slots_[vaga] == 0) return false;
  const size_t entrada = EntradaDoSlot(slots_[vaga]);
  // Each slot after the hole, up to the next free one, moves into it unless
  // its home lies after the hole (cyclically), where it is still reachable.
  for (size_t j = (vaga + 1) & mascara; slots_[j] != 0; j = (j + 1) & mascara) {
    const size_t casa = CasaDoSlot(slots_[j], mascara);
    const bool alcancavel = vaga < j ? (vaga < casa && casa <= j) : (vaga < casa || casa <= j);
    if (alcancavel) continue;
    slots_[vaga] = slots_[j];
    vaga = j;
  }
  slots_[vaga] = 0;
  // The last entry takes the removed one's place, and its slot follows it.
  TLinha& removida = Entrada(entrada);
  if (!removida.Uuid()) delete[] removida.outra_.texto;
  const size_t ultima = quantas_ - 1;
  Tocar(&removida);
  Tocar(&Entrada(ultima));
  if (entrada != ultima) {
    const TLinha& movida = Entrada(ultima);
    size_t i = static_cast<size_t>(Marca(movida.hash_)) & mascara;
    while (slots_[i] == 0 || EntradaDoSlot(slots_[i]) != ultima) i = (i + 1) & mascara;
    slots_[i] = Slot(movida.hash_, entrada);
    std::memcpy(static_cast<void*>(&removida), &movida, sizeof(TLinha));
  }
  --quantas_;
  // A block left empty goes, but for one kept for the next rows.
  while (blocos_.size() * kPorBloco >= quantas_ + 2 * kPorBloco) blocos_.pop_back();
  return true;
}

void TLinhasEspelho::Antever(std::string_view syncid) const {
  if (capacidade_ == 0) return;
  __builtin_prefetch(&slots_[static_cast<size_t>(Marca(TChave(syncid).Hash)) & (capacidade_ - 1)]);
}

void TLinhasEspelho::Crescer() {
  const size_t slots = capacidade_ == 0 ? kSlotsIniciais : capacidade_ * 2;
  const size_t bytes = slots * sizeof(uint64_t);
  // Zeroed memory is a table of free slots. A big block comes straight from
  // the system, zeroed and untouched, so nothing is written twice; it is
  // asked for on large pages before its first use: each row's lookup, at
  // random across megabytes, otherwise misses the address translation cache
  // as well.
  std::unique_ptr<void, Liberar> memoria(std::calloc(1, bytes + kLinhaCache));
  if (!memoria) throw std::bad_alloc();
  const auto inicio = (reinterpret_cast<uintptr_t>(memoria.get()) + kLinhaCache - 1) / kLinhaCache * kLinhaCache;
  auto* novos = reinterpret_cast<uint64_t*>(inicio);
  if (bytes >= kBytesPaginasGrandes) PreferirPaginasGrandes(novos, bytes);
  const size_t mascara = slots - 1;
  for (size_t k = 0; k < capacidade_; ++k) {
    const uint64_t slot = slots_[k];
    if (slot == 0) continue;
    size_t i = CasaDoSlot(slot, mascara);
    while (novos[i] != 0) i = (i + 1) & mascara;
    novos[i] = slot;
  }
  memoria_ = std::move(memoria);
  slots_ = novos;
  capacidade_ = slots;
}

void TLinhasEspelho::Tocar(const TLinha* linha) {
  ordenada_ = false;
  if (reordenar_) return;
  // Mending costs a pass over ordem_ and a search of this list per entry:
  // worth it while the changes are a small part of the rows.
  if (tocadas_.size() >= std::max<size_t>(ordem_.size() / 8, 64)) {
    reordenar_ = true;
    tocadas_.clear();
    tocadas_.shrink_to_fit();
    return;
  }
  tocadas_.push_back(linha);
}

bool TLinhasEspelho::Viva(const TLinha* linha) const {
  for (size_t b = 0; b < blocos_.size(); ++b) {
    const TLinha* inicio = blocos_[b].get();
    if (std::less_equal<>()(inicio, linha) && std::less<>()(linha, inicio + kPorBloco)) {
      return b * kPorBloco + static_cast<size_t>(linha - inicio) < quantas_;
    }
  }
  return false;
}

const std::vector<const TLinhasEspelho::TLinha*>& TLinhasEspelho::EmOrdem() {
  if (ordenada_) return ordem_;
  if (reordenar_) {
    ordem_.clear();
    ordem_.reserve(quantas_);
    for (size_t i = 0; i < quantas_; ++i) ordem_.push_back(&Entrada(i));
    std::sort(ordem_.begin(), ordem_.end(), TLinha::Antes);
  } else {
    // An address touched since the last sort holds another row now, or none
    // (its block may even be gone): it leaves the old order, and the live
    // ones among them go back in at their places. Every other entry kept
    // its address and its key, so its place in the old order still holds.
    std::sort(tocadas_.begin(), tocadas_.end(), std::less<>());
    tocadas_.erase(std::unique(tocadas_.begin(), tocadas_.end()), tocadas_.end());
    const auto tocada = [this](const TLinha* l) {
      return std::binary_search(tocadas_.begin(), tocadas_.end(), l, std::less<>());
    };
    ordem_.erase(std::remove_if(ordem_.begin(), ordem_.end(), tocada), ordem_.end());
    std::vector<const TLinha*> novas;
    for (const TLinha* l : tocadas_) {
      if (Viva(l)) novas.push_back(l);
    }
    std::sort(novas.begin(), novas.end(), TLinha::Antes);
    const auto meio = static_cast<std::ptrdiff_t>(ordem_.size());
    ordem_.insert(ordem_.end(), novas.begin(), novas.end());
    std::inplace_merge(ordem_.begin(), ordem_.begin() + meio, ordem_.end(), TLinha::Antes);
  }
  tocadas_.clear();
  reordenar_ = false;
  ordenada_ = true;
  return ordem_;
}

}  // namespace veltrane::nuvem
