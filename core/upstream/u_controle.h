// The control map: the key/value table {P}C inside the customer's database
// that holds all durable progress of the agent (table ids, journal cursor,
// batch number, load positions, held-back values, structure signatures), so
// that the service, the console agent and the setup wizard all continue from
// the same place, and a restored database carries its progress with it.
//
// Every read and write is one statement committed on its own. Database errors
// (a missing table, a key over 60 characters, a lost connection) raise EBanco
// to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "db/u_acesso.h"

namespace veltrane {

// The value of `chave`, or `padrao` when the key is absent or NULL. A key
// holding the empty text reads as the empty text. Raises EBanco, and for a
// prefix that is not 3 or 4 letters and digits.
std::string LerControle(TConexao& conexao, const std::string& prefixo, const std::string& chave,
                        const std::string& padrao);

// Sets `chave` to `valor` (the empty text clears it; never NULL), inserting
// or replacing its row. Raises EBanco as above.
void EscreverControle(TConexao& conexao, const std::string& prefixo, const std::string& chave,
                      const std::string& valor);

// EscreverControle for many writes through one connection: Firebird parses
// and plans the statement once instead of once per write (see
// TConexao::Preparar). Writes join the connection's open transaction, if
// any. Must be freed before the connection.
class TEscritaControle {
 public:
  TEscritaControle(TConexao& conexao, const std::string& prefixo);
  void Escrever(const std::string& chave, const std::string& valor);

 private:
  std::unique_ptr<TComando> comando_;
};

// The table mapped to id `n` (key "T{n}"), or the empty text when none is.
std::string NomeDaTabela(TConexao& conexao, const std::string& prefixo, int64_t n);

// The names of every mapped table (the values of the keys "T{n}"), trimmed.
// Raises EBanco.
std::set<std::string> TabelasDoMapa(TConexao& conexao, const std::string& prefixo);

// A control value used as a number: 0 when it is not a decimal integer.
int64_t NumeroDoControle(const std::string& valor);

}  // namespace veltrane
