// Account cancellation. When the cloud answers the heartbeat with 410 the
// agent stops capturing: its capture triggers are switched off, its journal
// (the changes not yet sent) is emptied and the control key "cancelado" says
// so, which survives restarts. The customer's own data is never touched.
// When a heartbeat is accepted again the triggers are switched back on, the
// mark cleared, the upload cursor rewound and every table's initial load
// made pending, since nothing was captured meanwhile and the mirror has to be
// rebuilt.
#pragma once

#include <string>

#include "db/u_acesso.h"
#include "foundation/u_config.h"

namespace veltrane {

// True when "cancelado" reads "1". Any error is logged ("cancelamento: nao
// consegui ler o estado: ...") and answers false.
bool ContaCancelada(const TConfigAgente& config);

// Marks the cancellation, switches the capture triggers off and empties the
// journal, logging each step. Never raises.
void CancelarConta(const TConfigAgente& config);

// Switches the capture triggers on, clears the mark, rewinds "cursor" to 0
// and resets every table's initial load. Never raises; on failure the mark
// stays for the next try.
void ReativarConta(const TConfigAgente& config);

// Switches the prefix's capture triggers (the prefix, T or U, "_" and the
// table id's digits; on PostgreSQL also the TRUNCATE trigger, E) on or off,
// each failure logged. Returns how many statements succeeded. Raises EBanco
// when the triggers cannot be listed.
int AlternarGatilhos(TConexao& conexao, const std::string& prefixo, bool ligar);

}  // namespace veltrane
