// The verification of the mirror: the agent proves that the cloud's rows of a
// table equal the source's, and mends them when they do not.
//
// Both sides cut the UUID space the same way, whatever order the table is
// read in: 256 ranges by the first two hex digits of the syncid, each split
// again by the next digit where it differs. For each range the cloud answers
// the row count and the sum of the rows' digests (foundation/u_resumo.h)
// through POST "/api/v1/sync/conferencia"; the agent computes the same from
// the source in one pass over the table in the load's reading order
// (u_leitura_carga.h), resumable from the control map. A range that differs
// is split until it is small, then its rows' digests are compared one by one
// (POST "/api/v1/sync/conferencia/linhas"). Rows missing or different in the
// mirror are sent again as load items, rows the source does not have as
// deletes, at most kCuraPorRodada rows in one run, so a wrong or hostile
// cloud cannot start a storm.
//
// Control keys: "confpasso:{tabela}" the pass under way (its position and
// the sums so far), "conferido:{tabela}" when the table was last verified
// (seconds since 1970), "conferir:{tabela}" = "1" asks for a verification at
// the next cycle (PedirConferencia).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "db/u_acesso.h"
#include "foundation/u_config.h"

namespace veltrane {

// The most rows one run heals (re-sent and deleted together).
inline constexpr int64_t kCuraPorRodada = 100000;

struct TOpcoesConferencia {
  std::string Tabela;                  // one table (as the map names it, any case); empty: every loaded table
  bool SoAsDevidas = false;            // only tables due by the interval, asked for, or with a pass under way
  std::chrono::hours Intervalo{24};    // SoAsDevidas: how old a verification may be
  int64_t LinhasPorSegundo = 0;        // the pass reads at most this many source rows a second; 0: no cap
  std::chrono::milliseconds Fatia{0};  // stop after this much time and resume at the next run; 0: to the end
  int64_t LinhasPorFatia = 0;          // stop after reading this many rows and resume later; 0: no cap
  int64_t CuraMaxima = kCuraPorRodada;  // rows healed at most in the run
};

struct TConferenciaTabela {
  std::string Tabela;
  int64_t LinhasOrigem = 0;   // rows of the source at the end of the pass
  int64_t LinhasEspelho = 0;  // rows the cloud counted
  int64_t Faixas = 0;         // ranges compared
  int64_t Curadas = 0;        // rows healed
  bool Concluida = false;     // the verification of the table ended in this run
  bool Igual = false;         // ... with the mirror equal to the source
  double Segundos = 0;
  std::string Erro;           // why it could not end; empty when it did or only paused
};

struct TResultadoConferencia {
  std::vector<TConferenciaTabela> Tabelas;
  bool RotaAusente = false;   // the cloud has no verification route (404)
  bool Pausada = false;       // stopped by the slice or a stop request, to resume
  bool LimiteAtingido = false;  // CuraMaxima rows were healed
  // True when every table verified in this run ended equal.
  bool TudoIgual() const;
};

// Verifies the tables the options select. Opens its own connection. Logs
// each table's outcome and every healed row's table, count and up to five
// UUIDs. Cloud failures end the table with an error text and never raise;
// database errors raise.
TResultadoConferencia Conferir(const TConfigAgente& config, const TOpcoesConferencia& opcoes);

// Asks that the table be verified at the next cycle, not a day later: the
// structure watch calls it after repairing the table's capture trigger, the
// reloads and the reactivation after rebuilding the table's mirror. Writes
// "conferir:{tabela}" = "1" (the table as the map names it). Raises EBanco.
void PedirConferencia(TConexao& conexao, const std::string& prefixo, const std::string& tabela);

}  // namespace veltrane
