// The console's progress line.
#include "u_progresso_terminal.h"

namespace veltrane {

namespace {
using namespace std::chrono_literals;
constexpr auto kRedesenho = 200ms;     // in place: no faster than the eye reads
constexpr auto kLinhaSimples = 10s;    // plain lines between tables
}  // namespace

TProgressoNoTerminal::TProgressoNoTerminal(std::FILE* saida, bool terminal) : saida_(saida), terminal_(terminal) {}

std::string TProgressoNoTerminal::Linha(const TProgresso& progresso, std::chrono::steady_clock::duration decorrido) {
  std::string linha = progresso.Etapa + ": " + std::to_string(progresso.TabelasFeitas);
  if (progresso.TabelasTotal > 0) linha += "/" + std::to_string(progresso.TabelasTotal);
  linha += " tabela(s)";
  if (!progresso.Tabela.empty()) linha += " | " + progresso.Tabela;
  linha += " | " + std::to_string(progresso.Linhas) + " linhas";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(decorrido).count();
  // The rate is the average since the stage began: 12000 rows in 1500 ms give 12000 * 1000 / 1500
  // = 8000. The one-second floor also keeps the divisor from being zero.
  if (ms >= 1000) linha += " | " + std::to_string(progresso.Linhas * 1000 / ms) + " linhas/s";
  return linha;
}

void TProgressoNoTerminal::Informar(const TProgresso& progresso) {
  std::lock_guard trava(trava_);
  const auto agora = TRelogio::now();
  // The first report, a report after an end and a change of stage all restart the clock, so the
  // rate does not mix stages.
  if (!em_curso_ || etapa_ != progresso.Etapa) {
    em_curso_ = true;
    etapa_ = progresso.Etapa;
    tabelas_feitas_ = 0;
    inicio_ = agora;
    ultima_ = {};
  }
  // An end report shows no last line; it only erases the one drawn in place, if there is one.
  if (progresso.Fim) {
    em_curso_ = false;
    if (visivel_) std::fputs("\r\033[K", saida_);
    visivel_ = false;
    std::fflush(saida_);
    return;
  }
  // A changed table count skips the wait below; a new table name alone does not.
  const bool tabela_nova = progresso.TabelasFeitas != tabelas_feitas_;
  tabelas_feitas_ = progresso.TabelasFeitas;
  if (terminal_) {
    if (!tabela_nova && agora - ultima_ < kRedesenho) return;
    // Erasing first keeps the tail of a longer previous line from showing.
    std::fprintf(saida_, "\r\033[K%s", Linha(progresso, agora - inicio_).c_str());
    visivel_ = true;
  } else {
    if (!tabela_nova && agora - ultima_ < kLinhaSimples) return;
    std::fprintf(saida_, "%s\n", Linha(progresso, agora - inicio_).c_str());
  }
  ultima_ = agora;
  std::fflush(saida_);
}

void TProgressoNoTerminal::AntesDeUmaLinha() {
  std::lock_guard trava(trava_);
  // Set only in terminal mode, so plain output gets no escape codes here.
  if (!visivel_) return;
  // The log line takes the place of the progress line, which is drawn
  // again at the next report.
  std::fputs("\r\033[K", saida_);
  visivel_ = false;
  // Without this reset the redraw could wait out the 200 ms.
  ultima_ = {};
}

}  // namespace veltrane
