// A batch body read in one pass, without building a JSON value for each row:
// the row objects come out as the compact text the mirror stores, the same
// bytes EscreverJson would give for them. Nothing is checked here beyond the
// JSON itself; each member is kept only when it has the kind the protocol
// gives it, so the caller can refuse what is missing or of the wrong kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::nuvem {

// The texts of a batch's items, in a few large blocks instead of an
// allocation each: a load's batch has thousands of items. What Guardar gives
// stays valid as more is kept and when the batch is moved.
class TTextosLote {
 public:
  TTextosLote() = default;
  TTextosLote(TTextosLote&& outros) noexcept;
  TTextosLote& operator=(TTextosLote&& outros) noexcept;

  // A copy of `texto` kept here; never a null view, even when empty.
  std::string_view Guardar(std::string_view texto);

 private:
  std::vector<std::unique_ptr<char[]>> blocos_;
  char* livre_ = nullptr;  // where the last block's free room starts
  size_t resta_ = 0;       // and its size
};

// The members are views into the batch's TTextosLote.
struct TItemRecebido {
  bool Objeto = true;                       // false when the element is not an object
  std::optional<std::string_view> Tabela;   // each set only when a string
  std::optional<std::string_view> Versao;
  std::optional<std::string_view> Op;
  std::optional<std::string_view> Syncid;
  std::optional<std::string_view> Dados;    // the row object's text, only when an object
};

struct TLoteRecebido {
  std::optional<int64_t> Lote;         // only when an integer
  bool TemAgente = false;              // the member is there, of any kind
  std::optional<std::string> Agente;   // only when a string
  std::string Tipo;                    // empty when absent or not a string
  bool ItensLista = false;             // "itens" is there and is an array
  std::vector<TItemRecebido> Itens;
  TTextosLote Textos;                  // what the items' members view
};

// Spare bytes a body's buffer should have allocated past its end: a body
// that has them is read where it lies instead of being copied first.
constexpr size_t kFolgaCorpoLote = 64;

// The batch, or nullopt when the body is not a JSON object.
std::optional<TLoteRecebido> LerLote(const std::string& corpo);

}  // namespace veltrane::nuvem
