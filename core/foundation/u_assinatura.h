// The structure signature of a table: the SHA-256 of a normalised text built
// from its descriptor (name, columns with type, size, scale, character set
// and nullability, primary key and, on Firebird, foreign keys). Every
// uploaded item carries it (`versao`), so the cloud knows which structure the
// row was read with, and the agent notices a changed table by it.
//
// The text is built from the descriptor alone, so the agent (from its
// catalogue) and the cloud (from the descriptors it received) compute the
// same signature. The row count plays no part, nor does the UUID column.
#pragma once

#include <string>

#include "foundation/u_json.h"

namespace veltrane {

enum class TDialetoAssinatura { Firebird, Postgres };

// The signature text of a descriptor ({"nome","campos","chaveprimaria","fks"};
// other members are ignored).
//   Firebird:  NOME|COL|TIPO|tamanho|escala|CHARSET|notnull|...PK:A,B|FK:...
//   PostgreSQL: the same with an empty character-set field, no foreign-key
//   part, and a "," before every key column at a position above 0 counted
//   over all key columns, UUID included.
// Raises EJson when a member the text needs is missing or of the wrong kind.
std::string TextoDaAssinatura(const TJson& descritor, TDialetoAssinatura dialeto);

// The SHA-256 of the signature text, 64 lower-case hexadecimal digits.
std::string AssinaturaDoDescritor(const TJson& descritor, TDialetoAssinatura dialeto);

}  // namespace veltrane
