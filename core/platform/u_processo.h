// Starting other programs with their output captured: the service control
// commands, the database dump program, and the tests that run our own
// programs as a user would.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

struct TExecucao {
  std::string Programa;                       // path, or a name looked up in PATH
  std::vector<std::string> Argumentos;        // without the program itself
  std::string Pasta;                          // working folder; empty keeps ours
  std::map<std::string, std::string> Ambiente;  // added to (or replacing in) ours
  std::string Entrada;                        // written to its standard input, then closed
  // When set, receives each line of the output as it arrives, without its
  // line end (a last line without one as well), on the calling thread; the
  // whole output still comes back in Saida.
  std::function<void(std::string_view)> AoLerLinha;
};

struct TResultadoProcesso {
  int Codigo = -1;     // exit code; -1 when it could not start or was killed
  std::string Saida;   // standard output and standard error, interleaved as written
  int ErroAoIniciar = 0;  // the system's error number when it could not be started; 0 when it ran
};

// Runs the program to its end, with no shell in between (arguments reach it
// unchanged, whatever they hold). The environment changes of `Ambiente` reach
// the child only, never this process. Never raises for the program's own
// failure; a program that cannot be started gives Codigo -1, its system error
// number in ErroAoIniciar and the reason in Saida.
TResultadoProcesso ExecutarProcesso(const TExecucao& execucao);

// Starts the program with its output discarded and waits up to `espera` for
// it to end; its exit code is not examined (the service control commands,
// whose failures the next guardian run makes good). True when it could be
// started.
bool ExecutarOculto(const std::string& programa, const std::vector<std::string>& argumentos,
                    std::chrono::milliseconds espera = std::chrono::seconds(30));

// A program running beside us (a test server, the service under test), with
// its output going to a file. Ended (SIGTERM, then waited for) when the
// object goes.
class TProcessoFilho {
 public:
  // Starts the program; `saida` receives its standard output and error.
  // Raises EArquivo when it cannot be started.
  TProcessoFilho(const TExecucao& execucao, const std::string& saida);
  ~TProcessoFilho();
  TProcessoFilho(const TProcessoFilho&) = delete;
  TProcessoFilho& operator=(const TProcessoFilho&) = delete;

  // Asks it to stop (SIGTERM) and waits; returns its exit code, -1 when it
  // was killed by a signal it did not handle.
  int Terminar();
  // Kills it (SIGKILL: no chance to finish anything) and waits; -1.
  int Matar();
  // True while it has not ended; once ended, Terminar gives its exit code.
  bool Vivo();
  // Its process id (for /proc), -1 once it was waited for.
  int Pid() const { return pid_; }

 private:
  int Sinalizar(int sinal);

  int pid_ = -1;
  int codigo_ = -1;
};

}  // namespace veltrane
