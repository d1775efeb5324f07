// Error type names for the top-level error line, from the C++ run-time type
// information, demangled.
#include "foundation/u_erros.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace veltrane {

std::string NomeDoTipo(const std::exception& erro) {
  const char* bruto = typeid(erro).name();
  int estado = 0;
  std::unique_ptr<char, void (*)(void*)> legivel(
      abi::__cxa_demangle(bruto, nullptr, nullptr, &estado), std::free);
  std::string nome = (estado == 0 && legivel) ? legivel.get() : bruto;
  auto ultimo = nome.rfind("::");
  return ultimo == std::string::npos ? nome : nome.substr(ultimo + 2);
}

}  // namespace veltrane
