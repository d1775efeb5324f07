// Account cancellation. When the cloud answers the heartbeat with 410 the
// agent stops capturing: its capture triggers are switched off, its journal
// (the changes not yet sent) is emptied and the control key "cancelado" says
// so, which survives restarts. The customer's own data is never touched.
// When a heartbeat is accepted again the triggers are switched back on, the
// mirror rebuilt (nothing was captured meanwhile: rows deleted in that time
// are still in it), the upload cursor rewound and the mark cleared.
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

// Switches the capture triggers on; when every one of them is on, rebuilds
// the mirror as a full reload does (the load progress reset, then the cloud
// asked to empty the mirror), rewinds "cursor" to 0 and clears the mark.
// Answers true when the account is active again. Never raises; on any
// failure (a trigger that stays off, a cloud that does not empty the mirror,
// a database error) the mark stays, the reason is logged and false answers,
// so the caller tries again.
bool ReativarConta(const TConfigAgente& config);

// Switches the prefix's capture triggers (the prefix, T or U, "_" and the
// table id's digits; on PostgreSQL also the TRUNCATE trigger, E) on or off,
// each failure logged. Returns how many statements succeeded. Raises EBanco
// when the triggers cannot be listed. On PostgreSQL the connection's lock
// wait is set to a few seconds first, so a switch queued behind a long ERP
// transaction fails instead of holding the ERP's statements behind it.
int AlternarGatilhos(TConexao& conexao, const std::string& prefixo, bool ligar);

// The prefix's capture triggers (as AlternarGatilhos picks them) that are
// switched off. Raises EBanco.
int ContarGatilhosDesligados(TConexao& conexao, const std::string& prefixo);

}  // namespace veltrane
