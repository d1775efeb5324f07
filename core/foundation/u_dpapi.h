// Protected values of the configuration file: the database password and the
// bearer token never stand in "veltrane.ini" in the clear. A protected value
// is the UTF-8 text sealed in machine scope (platform/u_protecao.h) and
// written as standard Base64, so any program of the agent on this machine can
// read it, whatever account it runs under, and nobody can read it elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "platform/u_protecao.h"

namespace veltrane {

// The protected form of a clear UTF-8 text (pure ASCII). Raises EProtecao
// when the machine key cannot be created or read.
std::string Cifrar(std::string_view claro);

// The clear text of a protected form; the empty text for an empty input. Raises
// EProtecao, saying what failed, for a value that is not Base64, was not
// produced by Cifrar, was sealed on another machine or was damaged.
std::string Decifrar(std::string_view protegido);

}  // namespace veltrane
