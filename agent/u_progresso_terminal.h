// How the console shows the progress of the initial load and the history
// backfill: on a terminal, one line rewritten in place (tables done, the
// table at work, rows, rate); when the output goes to a file or a pipe,
// plain lines, one per table finished and at most one every 10 seconds in
// between, so a captured output stays readable.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "foundation/u_progresso.h"

namespace veltrane {

class TProgressoNoTerminal : public TReceptorProgresso {
 public:
  // `terminal`: whether `saida` is a terminal (drawn in place) or not.
  TProgressoNoTerminal(std::FILE* saida, bool terminal);

  void Informar(const TProgresso& progresso) override;
  void AntesDeUmaLinha() override;

  // The line shown for a report, e.g. "carga: 2/5 tabelas | PEDIDO | 12000
  // linhas | 8500 linhas/s"; the rate once a second has passed.
  static std::string Linha(const TProgresso& progresso, std::chrono::steady_clock::duration decorrido);

 private:
  using TRelogio = std::chrono::steady_clock;

  std::FILE* saida_;
  bool terminal_;
  std::mutex trava_;
  bool visivel_ = false;             // a line drawn in place is on the screen
  bool em_curso_ = false;            // a run has reported and not ended
  std::string etapa_;
  int64_t tabelas_feitas_ = 0;
  TRelogio::time_point inicio_{};
  TRelogio::time_point ultima_{};    // when a line was last shown
};

}  // namespace veltrane
