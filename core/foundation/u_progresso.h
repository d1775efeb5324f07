// Progress of the long steps (the initial load, the history backfill) for
// whoever watches a terminal. The steps report; a program that has a
// terminal installs a receiver that draws it, and without one the reports
// cost nothing. The log stays the record: progress is only shown.
#pragma once

#include <cstdint>
#include <string>

namespace veltrane {

struct TProgresso {
  std::string Etapa;           // "carga" or "historico"
  std::string Tabela;          // the table being worked on; empty at the end
  int64_t TabelasFeitas = 0;   // tables finished in this run
  int64_t TabelasTotal = 0;    // tables this run has to do (0 when unknown)
  int64_t Linhas = 0;          // rows done in this run
  bool Fim = false;            // the run ended: the receiver may close its line
};

class TReceptorProgresso {
 public:
  virtual ~TReceptorProgresso() = default;
  virtual void Informar(const TProgresso& progresso) = 0;
  // Called before every line the log echoes, so a line drawn in place can
  // make room for it.
  virtual void AntesDeUmaLinha() = 0;
};

// Installs the receiver (nullptr removes it). It must outlive its use.
void DefinirReceptorProgresso(TReceptorProgresso* receptor);

// Hands the report to the receiver, if any. Never raises.
void InformarProgresso(const TProgresso& progresso);

// For the log's echo: lets the receiver clear a line drawn in place.
void AntesDeUmaLinhaDoEco();

}  // namespace veltrane
