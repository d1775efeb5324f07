// The service as this operating system runs it: a systemd unit named
// "VeltraneAgente", whose program "VeltraneSvc" lives in the program folder
// beside the console agent, and a timer that runs the console agent's
// "guardian" every 5 minutes (it applies updates and restarts a stalled or
// stopped service). Stopping and starting it is the only control the other
// programs have over it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace veltrane {

// The name of the service (the systemd unit, without ".service").
inline constexpr const char* kNomeServico = "VeltraneAgente";

// The file name of the service program in the program folder.
inline constexpr const char* kProgramaServico = "VeltraneSvc";

// "stop" or "start": runs "systemctl {acao} VeltraneAgente" with its output
// discarded and waits at most 30 s. Failures are not detected: a stopped
// service is started again by the next guardian run.
void ControlarServico(const std::string& acao);

// The text shown as the service's description.
inline constexpr const char* kDescricaoServico = "Veltrane - Agente de Sincronizacao";

// The guardian's units: "VeltraneGuardiao.service" and ".timer".
inline constexpr const char* kNomeGuardiao = "VeltraneGuardiao";

// The unit files of a registration, by file name.
struct TUnidadeSystemd {
  std::string Nome;   // "VeltraneAgente.service", ...
  std::string Texto;
};

// The three unit files for programs living in `pasta_programas` (absolute):
// the service, restarted on failure, its output in the journal; the
// guardian's one-shot service and its timer. Raises EArquivo for a folder
// that is not absolute or holds a line break, which a unit cannot carry.
std::vector<TUnidadeSystemd> UnidadesDoServico(const std::string& pasta_programas);

// Where the units are written: $VELTRANE_SYSTEMD_DIR when set (the tests),
// otherwise /etc/systemd/system.
std::string PastaDasUnidades();

// Why the programs in `pasta_programas` must not be run as root by a unit,
// or the empty text when they may: the folder, each folder above it, and the
// service and console programs in it must be owned by root and writable by
// no other account (a folder above that others may write is accepted only
// with the sticky bit, as /tmp, where nobody else can rename what is ours).
// A missing program is a reason too.
std::string RecusaDaPastaDosProgramas(const std::string& pasta_programas);

// Writes the units and, when the units go to the system's folder and
// systemd runs, reloads it, enables the service and the timer and starts
// the timer at once (the service is started by IniciarServico). Returns what
// was done, one line per step, for the program to print. Raises EArquivo,
// writing nothing, when RecusaDaPastaDosProgramas gives a reason, and when a
// unit cannot be written.
std::string RegistrarServico(const std::string& pasta_programas);

// Starts the registered service now. True when systemd accepted it;
// otherwise false with `motivo` saying exactly why not (systemd not
// running, the service never registered, systemctl's own answer). With
// $VELTRANE_SYSTEMD_DIR set nothing is started. The tests' recorder gets
// "start VeltraneAgente.service".
bool IniciarServico(std::string& motivo);

// Stops and disables the service and the timer (when systemd runs and the
// units are the system's), removes the unit files and reloads. Returns what
// was done. Raises EArquivo when a unit cannot be removed.
std::string RemoverServico();

// While set, ControlarServico hands its action ("stop", "start") to
// `gravador` instead of running systemctl, and RegistrarServico and
// RemoverServico hand it each systemctl command line without the program
// ("daemon-reload", "start VeltraneGuardiao.timer"), acting as if systemd
// ran, wherever the units go (the tests record the actions); nullptr
// restores.
void DefinirControleServico(std::function<void(const std::string&)> gravador);

}  // namespace veltrane
