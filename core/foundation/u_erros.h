// How errors are named when they reach a program's top level.
#pragma once

#include <exception>
#include <string>

namespace veltrane {

// The name of the error's dynamic type without its namespaces, as the
// "ERRO: {tipo}: {mensagem}" line shows it: "EProtecao", "EArquivo",
// "runtime_error".
std::string NomeDoTipo(const std::exception& erro);

}  // namespace veltrane
