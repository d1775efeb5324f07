// VeltraneSvc, the unattended agent: once the machine is configured and
// enrolled it runs the synchronisation cycle every 15 seconds for as long as
// it runs. It waits quietly while the machine is not configured yet, and
// stops itself when the configuration is removed after the machine was
// enrolled. systemd starts and stops it (SIGTERM is the stop request); the
// setup wizard stops and starts it around installations and the guardian
// restarts it when it seems stalled.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace veltrane {

class TServicoVN {
 public:
  // The execute handler: the service loop, until told to terminate or until
  // the configuration is found removed after enrolment. Errors of a cycle
  // are logged and the loop goes on; an error outside the cycle (a log
  // folder that cannot be created, a configuration whose protected values
  // cannot be opened) leaves it, and the program exits with failure.
  void ServiceExecute();

  // The stop request, safe to call from a signal handler.
  void Terminar() { terminar_.store(true); }
  bool Terminando() const { return terminar_.load(); }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free, "the stop request is set from a signal handler");
  std::atomic<bool> terminar_{false};
};

// "VeltraneSvc install" for programs in `pasta_programas`: registers the
// units (RegistrarServico), starting the guardian's timer at once and the
// service when the machine is enrolled ("veltrane.ini" in that folder with
// a token, IniciarServico). Returns what was done, its last line saying whether the service
// was started and why not. Raises EArquivo, registering nothing, for a
// folder or program another account could change (RecusaDaPastaDosProgramas),
// and for programs a Debian package installed (ProgramasDoPacote): the
// package registers its own units.
std::string InstalarServico(const std::string& pasta_programas);

// The program: "install" or "uninstall" (optionally followed by "silent")
// register or remove the systemd units; "unidades PASTA DESTINO" only writes
// the units for programs in PASTA into DESTINO (the package build); anything
// else runs the service,
// with SIGTERM and SIGINT as the stop request. Returns the exit code.
int ExecutarServico(const std::vector<std::string>& argumentos);

}  // namespace veltrane
