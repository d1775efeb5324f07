// Upstream synchronisation: numbered batches sent to the cloud with the
// agent's counter kept in step with the server's, the structure uploads and
// the journal upload. The rows they carry are written by u_linha.
//
// The journal upload takes the oldest rows still in the journal, not only
// those above the cursor: a transaction that took its journal ids before
// another but committed after it would otherwise leave its rows below the
// cursor, never sent and then purged. After a window was accepted it deletes
// exactly the journal rows of that window.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/u_acesso.h"
#include "foundation/u_config.h"
#include "foundation/u_http.h"
#include "foundation/u_json.h"
#include "upstream/u_controle.h"
#include "upstream/u_linha.h"

namespace veltrane {

// ---- Structures --------------------------------------------------------------

// The descriptor and the signature of a table on either server.
TJson DescritorTabela(TConexao& conexao, const std::string& tabela);
std::string AssinaturaTabela(TConexao& conexao, const std::string& tabela);

// Uploads {"tabela": descriptor}. HTTP failures are logged only; catalogue
// errors raise.
void EnviarEstrutura(TConexao& conexao, const TConfigAgente& config, const std::string& tabela);

// For a batch held back ("retido"): uploads, once each, the structures the
// server named in data.versoesfaltantes, only for tables of the control map
// and at most 50 per answer (the rest wait for the next answer). Names
// outside the map are ignored and reported in one error line. Raises EBanco.
void TratarVersoesFaltantes(TConexao& conexao, const TConfigAgente& config, const TJson& resposta);

// ---- Batches -----------------------------------------------------------------

// The items of one batch, written as JSON text as they are added, so the
// batch's size is known exactly and no JSON value is built per row. Room is
// kept in front of the items for the body's head, so the body is sent from
// the same memory instead of a copy of megabytes.
class TItensLote {
 public:
  // The members of an item come in the order the cloud has always received
  // them for each kind of batch: the journal's {"tabela","versao","syncid",
  // "op","dados"}, the initial load's {"tabela","versao","op","syncid","dados"}.
  enum class TForma { Journal, Carga };

  explicit TItensLote(TForma forma);
  // Appends one item; `dados` is a row object's text, or empty for a delete
  // (then the item has no "dados").
  void Acrescentar(const std::string& tabela, const std::string& versao, const char* op, const std::string& syncid,
                   std::string_view dados);
  size_t Quantos() const { return quantos_; }
  bool Vazio() const { return quantos_ == 0; }
  // The bytes the items take in the body.
  size_t Bytes() const { return texto_.size() - kReserva; }
  // "item,item,...", the inside of the "itens" array.
  std::string_view Texto() const { return std::string_view(texto_).substr(kReserva); }
  // The whole batch body {"agente","lote","tipo","itens"}. Ends the batch:
  // nothing may be added until Limpar. Valid until the next call on the
  // object.
  std::string_view Corpo(const std::string& agente, int64_t lote, const std::string& tipo);
  // Forgets the items, keeping the memory.
  void Limpar();

 private:
  static constexpr size_t kReserva = 256;  // room for the head; a longer head is copied
  std::string texto_;
  std::string corpo_;  // only for a head that does not fit
  size_t quantos_ = 0;
  TForma forma_;
};

// Sends one batch numbered `contador` + 1. True only for "ok" (then the
// counter advances and "numerolote" is written). "duplicado" and 409 realign
// the counter to the server's expectation; "retido" uploads the missing
// structures; other answers leave `erro` set. An expected number below 0, or
// so large that the next increment would overflow, is an invalid answer
// ("resposta invalida: ..." in `erro`) and moves nothing. Empties the items; keep one
// TItensLote for many batches. `junto`: control keys and values written in
// the same commit as "numerolote" when the batch is accepted. Needs the
// connection without an open transaction.
bool EnviarLote(TConexao& conexao, const TConfigAgente& config, const std::string& prefixo, const std::string& tipo,
                TItensLote& itens, int64_t& contador, std::string& erro,
                const std::vector<std::pair<std::string, std::string>>& junto = {});

// EnviarLote in its parts, for a caller that writes an accepted batch's
// progress while the next batch travels (the initial load):
// - PostarLote sends the items as batch `numero` and empties them;
// - LoteAceito: the answer is the server's "ok";
// - GravarLoteAceito writes "numerolote" = `numero` and `junto` in one
//   commit, as EnviarLote does for an "ok";
// - TratarRespostaLote does with the answer to batch `contador` + 1 what
//   EnviarLote does, "ok" included.
// GravarLoteAceito and TratarRespostaLote need the connection without an
// open transaction.
TRespostaHttp PostarLote(const TConfigAgente& config, const std::string& tipo, TItensLote& itens, int64_t numero);
bool LoteAceito(const TRespostaHttp& resposta);
void GravarLoteAceito(TConexao& conexao, const std::string& prefixo, int64_t numero,
                      const std::vector<std::pair<std::string, std::string>>& junto);
// The same through `escrita`, a writer of `conexao`'s control map kept from
// batch to batch.
void GravarLoteAceito(TConexao& conexao, TEscritaControle& escrita, int64_t numero,
                      const std::vector<std::pair<std::string, std::string>>& junto);
bool TratarRespostaLote(TConexao& conexao, const TConfigAgente& config, const std::string& prefixo,
                        const TRespostaHttp& r, int64_t& contador, std::string& erro,
                        const std::vector<std::pair<std::string, std::string>>& junto = {});

// ---- Journal upload ------------------------------------------------------------

struct TResultadoEnvio {
  int64_t Itens = 0;   // items (or rows) sent in accepted batches
  std::string Erro;    // the last refused batch's error; empty when none
  // The run stopped with work left but without an error of the server: it
  // realigned its batch counter ("duplicado", 409), uploaded structures the
  // server held a batch back for ("retido"), met a journal row of an unmapped
  // table, or was asked to stop. A new run resends what is left.
  bool Incompleto = false;
};

// Empties the journal into the cloud, window by window. Opens its own
// connection. Database errors raise.
TResultadoEnvio SubirJournal(const TConfigAgente& config);

// Journal rows not yet sent (all rows still in the journal).
int64_t ContarPendentesJournal(const TConfigAgente& config);

}  // namespace veltrane
