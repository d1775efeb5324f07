// The state of the development cloud, kept in one SQLite file so that a
// restart loses nothing: enrolment codes, agents, known table structures,
// the mirror of each agent, queued commands and downstream batches, the
// reports agents sent, and published program updates.
//
// Every routine runs under one lock: the HTTP server calls them from several
// threads. Malformed input raises EPedido with the status and the error code
// the HTTP layer answers with.
//
// The mirror's rows are kept in the file in the order they arrived, and
// found by a key index held in memory (agent, table, syncid -> row), read
// from the file at start. An index in the file would be rewritten page after
// page by every batch of random UUIDs (a load in the ERP's key order, or a
// journal): a batch of 2000 such rows touched some 2000 index pages, each
// written whole at its commit, while in memory it costs a lookup. Some 45
// to 55 bytes of memory per mirrored row under a UUID (TLinhasEspelho).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/u_json.h"
#include "foundation/u_resumo.h"
#include "u_linhas_espelho.h"
#include "u_lote_nuvem.h"
#include "u_sqlite.h"

namespace veltrane::nuvem {

// (agent, table) -> the rows of that table in the mirror.
using TIndiceEspelho = std::map<std::pair<std::string, std::string>, TLinhasEspelho>;

// A request the cloud refuses: its HTTP status, code and message.
class EPedido : public std::runtime_error {
 public:
  EPedido(int status, std::string codigo, const std::string& mensagem)
      : std::runtime_error(mensagem), status_(status), codigo_(std::move(codigo)) {}
  int Status() const { return status_; }
  const std::string& Codigo() const { return codigo_; }

 private:
  int status_;
  std::string codigo_;
};

struct TAgente {
  std::string Uuid;
  std::string Token;
  std::string Prefixo;
  std::string Sgbd;
  std::string Cliente;
  int64_t NumeroLote = 0;
  bool Ativo = true;
  bool Cancelada = false;
};

// A range of the verification: the syncids s with De <= s < Ate, compared as
// byte strings; an empty De has no lower bound, an empty Ate no upper one.
struct TFaixaConferencia {
  std::string De, Ate;
};

// One mirror row as the verification sees it.
struct TLinhaConferida {
  std::string Syncid;
  TDigestoLinha Digesto;
};

// The answer to a batch: the HTTP status and the body.
struct TRespostaLote {
  int Status = 200;
  TJson Corpo;
};

class TEstadoNuvem {
 public:
  // Opens (creating) the state file.
  explicit TEstadoNuvem(const std::string& arquivo);

  // ---- Enrolment ------------------------------------------------------------
  // Registers a code; an empty prefix is drawn at the first enrolment.
  void CriarCodigo(const std::string& codigo, const std::string& sgbd, const std::string& cliente,
                   const std::string& prefixo);
  // {"sgbd","cliente"} of a code, or nullopt when unknown.
  std::optional<TJson> Perfil(const std::string& codigo);
  // A new agent for the code, with the manifest's descriptors as its known
  // structures. Raises EPedido 404 for an unknown code, 400 for a bad manifest.
  TAgente Ativar(const std::string& codigo, const TJson& manifesto);
  std::optional<TAgente> AgentePorToken(const std::string& token);
  std::optional<TAgente> AgentePorUuid(const std::string& uuid);
  std::vector<TAgente> Agentes();

  // ---- Control plane --------------------------------------------------------
  // Records the heartbeat and returns {"ativo","comandos"}, handing each
  // queued command out once.
  TJson Heartbeat(const TAgente& agente, const TJson& corpo);
  void GuardarResultado(const TAgente& agente, int64_t comando, const TJson& corpo);
  void GuardarProgresso(const TAgente& agente, int64_t comando, const TJson& corpo);
  void GuardarLog(const TAgente& agente, const TJson& corpo);

  // ---- Upstream -------------------------------------------------------------
  // A batch: "duplicado", 409 out of sequence, "retido" for unknown or stale
  // structures, or "ok" with every item applied in one transaction.
  TRespostaLote ReceberLote(const TAgente& agente, const TLoteRecebido& corpo);
  void GuardarEstrutura(const TAgente& agente, const TJson& descritor);
  void ZerarEspelho(const TAgente& agente);

  // ---- Verification ---------------------------------------------------------
  // The row count and digest sum of the table's mirror rows in each range.
  // The ranges must be ascending and not overlap, at most kFaixasPorPedido;
  // EPedido 400 otherwise. A table the mirror does not have gives zeros.
  std::vector<TResumoFaixa> ResumirFaixas(const TAgente& agente, const std::string& tabela,
                                          const std::vector<TFaixaConferencia>& faixas);
  // The rows of one range with syncid above `depois` (empty: from the range's
  // start), ascending, at most `limite` (1 to kLinhasPorPedido, else EPedido
  // 400); `mais` tells whether the range has rows after the last one given.
  std::vector<TLinhaConferida> LinhasDaFaixa(const TAgente& agente, const std::string& tabela,
                                             const TFaixaConferencia& faixa, const std::string& depois,
                                             int64_t limite, bool& mais);
  static constexpr size_t kFaixasPorPedido = 4096;
  static constexpr int64_t kLinhasPorPedido = 5000;

  // ---- Downstream and restore -----------------------------------------------
  // The oldest batch not yet acknowledged, {"lote","itens"}, or nullopt.
  std::optional<TJson> ProximaDescida(const TAgente& agente);
  void GuardarAckDescida(const TAgente& agente, const TJson& corpo);
  void GuardarFalhasDescida(const TAgente& agente, const TJson& corpo);
  TJson TabelasDoEspelho(const TAgente& agente);
  // {"itens":[{"syncid","dados"}],"proximo"} after the cursor `depois`.
  TJson PaginaDoEspelho(const TAgente& agente, const std::string& tabela, const std::string& depois,
                        int64_t tamanho);

  // ---- Updates --------------------------------------------------------------
  int64_t PublicarAtualizacao(const std::string& componente, const std::string& versao,
                              const std::string& plataforma, const std::string& conteudo);
  // {"temupdate",...} for a build newer than `versao`.
  TJson ChecarAtualizacao(const std::string& componente, const std::string& versao, const std::string& plataforma);
  std::optional<std::string> ArquivoDaAtualizacao(int64_t id, const std::string& plataforma);

  // ---- Development views ----------------------------------------------------
  TJson Espelho(const TAgente& agente, const std::string& tabela);
  int64_t CriarComando(const TAgente& agente, const std::string& tipo, const TJson& params);
  std::optional<TJson> Comando(int64_t id);
  // Queues a downstream batch. `espelhar`: the change is the cloud's own, so
  // its mirror takes it now (writes merge their "dados" into the stored row,
  // "D" deletes it); items that are not well-formed objects are only queued.
  int64_t EnfileirarDescida(const TAgente& agente, const TJson& itens, bool espelhar = false);
  TJson RelatosDaDescida(const TAgente& agente);
  void DefinirConta(const TAgente& agente, std::optional<bool> cancelada, std::optional<bool> ativo);
  TJson Logs(const TAgente& agente);
  // Writes the stored text of one mirror row as given (creating the row), or
  // deletes it when `dados` is nullopt: the mirror alone changes, nothing is
  // queued downstream. For the tests of the verification.
  void AlterarEspelho(const TAgente& agente, const std::string& tabela, const std::string& syncid,
                      const std::optional<std::string>& dados);

 private:
  TAgente LerAgente(TComandoSqlite& c);
  std::optional<TAgente> AgenteOnde(const std::string& coluna, const std::string& valor);
  void GuardarDescritor(const TAgente& agente, const TJson& descritor);
  void Relato(const TAgente& agente, const std::string& tipo, int64_t referencia, const TJson& corpo);
  // A downstream item made in the cloud, written into the mirror.
  void EspelharItem(const TAgente& agente, const TJson& item);
  // The mirror's index read again from the file: at start, and after a
  // transaction that changed the mirror was rolled back.
  void CarregarIndice();
  // The stored text of the mirror's row of that key, if there is one.
  std::optional<std::string> DadosDoEspelho(const std::string& agente, const std::string& tabela,
                                            const std::string& syncid);
  // The stored digest of the row at `rowid`, computed and stored now when a
  // file from before the digests has none.
  TDigestoLinha DigestoGuardado(int64_t rowid, const std::string& syncid);

  std::mutex trava_;
  TSqlite db_;
  TIndiceEspelho indice_;
  // The file still keeps a key index of the mirror's rows (made before the
  // index moved to memory).
  bool indice_no_arquivo_ = false;
};

}  // namespace veltrane::nuvem
