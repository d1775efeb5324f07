// Cifrar/Decifrar: Base64 around the machine-scope seal.
#include "foundation/u_dpapi.h"

#include "foundation/u_codificacao.h"
#include "foundation/u_texto.h"

namespace veltrane {

// Seals text for this machine and encodes it as Base64; Decifrar undoes both steps in reverse
// order.
std::string Cifrar(std::string_view claro) { return CodificarBase64(ProtegerNaMaquina(claro)); }

std::string Decifrar(std::string_view protegido) {
  // Returns before any unsealing, so an unset secret needs no machine key.
  if (protegido.empty()) return std::string();
  auto selado = DecodificarBase64(protegido);
  if (!selado) throw EProtecao("valor protegido invalido: nao e Base64");
  std::string claro = DesprotegerNaMaquina(*selado);
  if (!Utf8Valido(claro)) throw EProtecao("valor protegido invalido: o texto aberto nao e UTF-8");
  return claro;
}

}  // namespace veltrane
