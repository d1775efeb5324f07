// The log upload: a condensed report of the recent errors of the log, sent
// to the cloud on start, on reconnection and on command, so the portal shows
// what went wrong on a customer's machine.
#pragma once

#include <string>

#include "foundation/u_config.h"

namespace veltrane {

// Sends the report with the reason ("inicio", "reconexao", "comando").
// Does nothing without a token; failures are logged, never raised.
void EnviarLogs(const TConfigAgente& config, const std::string& motivo);

}  // namespace veltrane
