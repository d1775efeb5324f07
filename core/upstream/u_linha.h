// Row objects: every row that travels upstream is a customer's row turned
// into one JSON object (its columns but UUID, under the names the database
// reports, values in the forms of the README's "Value formats"), written as
// text without building a JSON value per row. Blobs over 20 MiB go as null
// and are recorded as held back ("retido:{TABELA}") so that a null coming
// back from the cloud never erases them. The journal upload, the initial
// load and the verification of the mirror all serialise through here, so
// the same row gives the same bytes on every path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/u_acesso.h"
#include "foundation/u_json.h"

namespace veltrane {

// A blob over this many bytes is not mirrored (held back and recorded).
inline constexpr int64_t kLimiteArquivoBytes = 20LL * 1024 * 1024;

// Sets the table whose rows are being serialised (for the held-back records).
void DefinirTabelaAtual(const std::string& tabela);

// Appends the JSON value of column `coluna` of the cursor's current row:
// numbers, exact decimals as strings, dates "yyyy-mm-dd", times "hh:nn:ss",
// timestamps "yyyy-mm-ddThh:nn:ss.zzz", binary values and text holding NUL
// as {"__b64__": base64}, blobs over 20 MiB as null (and recorded). Text as
// EscreverJson writes it.
void AcrescentarValorJson(std::string& destino, const TCursor& cursor, size_t coluna);

// The same value as a JSON value.
TJson ValorParaJson(const TCursor& cursor, size_t coluna);

// Writes the row objects of one cursor's rows as text: every column but
// UUID, under the name the database reports, in result order. The names are
// escaped once per cursor, not once per row. Keeps a reference to the cursor.
class TEscritorLinhas {
 public:
  explicit TEscritorLinhas(const TCursor& cursor);
  // Appends the row object of the cursor's current row.
  void Escrever(std::string& destino) const;

 private:
  const TCursor& cursor_;
  std::vector<std::string> chaves_;  // ,"NAME": for each column; empty for UUID
};

// The row object of the cursor's current row as a JSON value.
TJson LinhaParaJson(const TCursor& cursor);

// {"__b64__": base64 of the value's bytes}.
TJson ObjetoBase64(const TValor& valor);

// The row with that UUID as a row object, or nullopt when there is none.
// Raises EBanco.
std::optional<TJson> LerLinhaPorUuid(TConexao& conexao, const std::string& tabela, const std::string& uuid);

// The current content of the rows with these UUIDs (trimmed), as row
// objects' text keyed by the lower-cased UUID, a few hundred rows a
// statement. UUIDs without a row are absent from the map. Raises EBanco.
std::map<std::string, std::string> LerLinhasPorUuid(TConexao& conexao, const std::string& tabela,
                                                     const std::vector<std::string>& uuids);

// Moves the held-back records gathered so far into the control map
// ("retido:{TABELA}"). Never raises; a failure is logged and the records wait.
void RegistrarRetidos(TConexao& conexao, const std::string& prefixo);

// True when a held-back record exists for that column of that row.
bool EstaRetido(TConexao& conexao, const std::string& prefixo, const std::string& tabela, const std::string& coluna,
                const std::string& uuid);

// Measures the recorded values again, drops the records of values gone or
// back under the limit, and returns a summary ("" when nothing is held back).
std::string RevisarRetidos(TConexao& conexao, const std::string& prefixo);

}  // namespace veltrane
