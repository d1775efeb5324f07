// Machine-scope protection of secrets: what the data-protection service of
// the operating system gives in machine scope, built here on a machine key.
//
// The machine key is 256 random bits in the file "chave-maquina" of
// PastaDaMaquina(), created on first use readable by its owner only (mode
// 0600; a key found readable by others is narrowed when used): the agent's
// programs run as root, and no other account of the machine may open the
// database password or the token. A value copied to another machine cannot be
// opened there. Values are sealed with AES-256-GCM, which also detects any
// change to them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrane {

// Sealing or opening failed; the message says what failed.
class EProtecao : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Seals bytes with the machine key, creating the key when there is none yet.
// Returns an opaque binary blob (a fresh random nonce each call, so sealing the
// same text twice gives different blobs). Raises EProtecao when the key cannot
// be created or read.
std::string ProtegerNaMaquina(std::string_view claro);

// Opens a blob produced by ProtegerNaMaquina on this machine and returns the
// original bytes. Raises EProtecao when the blob is not of our form, was
// sealed with another machine's key, was damaged, or the key is unreadable.
std::string DesprotegerNaMaquina(std::string_view selado);

}  // namespace veltrane
