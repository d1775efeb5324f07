// A batch body read in one pass, without building a JSON value for each row:
// the row objects come out as the compact text the mirror stores, the same
// bytes EscreverJson would give for them. Nothing is checked here beyond the
// JSON itself; each member is kept only when it has the kind the protocol
// gives it, so the caller can refuse what is missing or of the wrong kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::nuvem {

struct TItemRecebido {
  bool Objeto = true;                  // false when the element is not an object
  std::optional<std::string> Tabela;   // each set only when a string
  std::optional<std::string> Versao;
  std::optional<std::string> Op;
  std::optional<std::string> Syncid;
  std::optional<std::string> Dados;    // the row object's text, only when an object
};

struct TLoteRecebido {
  std::optional<int64_t> Lote;         // only when an integer
  bool TemAgente = false;              // the member is there, of any kind
  std::optional<std::string> Agente;   // only when a string
  std::string Tipo;                    // empty when absent or not a string
  bool ItensLista = false;             // "itens" is there and is an array
  std::vector<TItemRecebido> Itens;
};

// Spare bytes a body's buffer should have allocated past its end: a body
// that has them is read where it lies instead of being copied first.
constexpr size_t kFolgaCorpoLote = 64;

// The batch, or nullopt when the body is not a JSON object.
std::optional<TLoteRecebido> LerLote(const std::string& corpo);

}  // namespace veltrane::nuvem
