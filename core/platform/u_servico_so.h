// The service as this operating system runs it: a systemd unit named
// "VeltraneAgente", whose program "VeltraneSvc" lives in the program folder
// beside the console agent. Stopping and starting it is the only control the
// other programs have over it.
#pragma once

#include <functional>
#include <string>

namespace veltrane {

// The name of the service (the systemd unit, without ".service").
inline constexpr const char* kNomeServico = "VeltraneAgente";

// The file name of the service program in the program folder.
inline constexpr const char* kProgramaServico = "VeltraneSvc";

// "stop" or "start": runs "systemctl {acao} VeltraneAgente" with its output
// discarded and waits at most 30 s. Failures are not detected: a stopped
// service is started again by the next guardian run.
void ControlarServico(const std::string& acao);

// While set, ControlarServico hands the action to `gravador` instead of
// running systemctl (the tests record the actions); nullptr restores.
void DefinirControleServico(std::function<void(const std::string&)> gravador);

}  // namespace veltrane
