// The reading that the initial load and the verification of the mirror
// share, so that both see the same rows in the same order: which rows can
// travel (those with a valid UUID), the order a table is read in (its
// single-column integer key when it has one, else the UUID) and the
// position a reading resumes from, as "cargapos:" keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/u_acesso.h"

namespace veltrane {

// Where a table's load stands, as "cargapos:" keeps it. A table with a
// single-column integer primary key is read in that key's order, which
// visits its data pages about as they are stored; pages in UUID order visit
// them at random: on a big table several times slower than a plain scan on
// Firebird, and about twice the server's work on PostgreSQL. The position
// is then "chave:{column}:{key}", which no UUID can look like; a UUID there
// (the position of a load begun in UUID order) is resumed in UUID order.
struct TPosicaoCarga {
  std::string Coluna;             // key order; empty: UUID order
  std::optional<int64_t> Chave;   // key order: the last key sent
  std::string Uuid;               // UUID order: the last UUID sent
  bool Inicio() const { return !Chave && Uuid.empty(); }
};

// The text of a position, as "cargapos:" keeps it.
std::string TextoDaPosicao(const TPosicaoCarga& posicao);

// The stored position read against the table's key now (`coluna`, empty for
// UUID order). False when it names a key the table no longer has (or cannot
// be read): `posicao` is then the start, and the caller starts over.
bool LerPosicao(const std::string& texto, const std::string& coluna, TPosicaoCarga& posicao);

// The condition of the rows that can travel, for a query on the table.
std::string ComUuid(TConexao& conexao);

// The text of a UUID value read, without a copy when it is text already;
// `copia` holds it otherwise.
std::string_view TextoDoUuid(const TValor& valor, std::string& copia);

// ComUuid for a value read (readings in key order test each row here).
bool UuidValido(const TValor& valor, bool postgres);

// The index of the result column named exactly `nome`, or -1: PostgreSQL
// names may differ from each other by letter case alone.
int ColunaExata(const TCursor& cursor, const std::string& nome);

// The query of the rows after `posicao` in the reading's order, with its
// parameters set in `parametros`; `primeira` is LimiteLinhas' leading part,
// the caller appends the trailing one.
std::string ConsultaDaLeitura(TConexao& conexao, const std::string& tabela, const TPosicaoCarga& posicao,
                              const std::string& primeira, TParametros& parametros);

}  // namespace veltrane
