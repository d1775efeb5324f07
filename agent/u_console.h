// The console agent, VeltraneAgente: one verb a run, named by the first
// argument and matched exactly (letter case included) against the verb table.
#pragma once

#include <string>
#include <vector>

namespace veltrane {

// Runs one verb with the program's arguments (without the program name) and
// returns the process exit code: 0 when the verb succeeded, 1 when an error
// escaped it (logged as "ERRO: {tipo}: {mensagem}") or it ended on one of its
// own error lines ("sem config" and the like). "--help", "-h" and "ajuda"
// print the verbs with their usage lines and answer 0; a first argument that
// is no verb, followed by more arguments, is refused as unknown with the
// usage on standard error and 2. No argument, or a lone word that is no verb,
// runs the developer check.
int ExecutarAgente(const std::vector<std::string>& argumentos);

}  // namespace veltrane
