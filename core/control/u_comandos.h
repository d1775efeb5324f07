// The remote command kinds: what each command queued in the cloud portal
// does when it arrives with the heartbeat. A handler logs one ordinary line,
// acts, and yields a success flag with an outcome text, which the heartbeat
// unit posts back as the command's result; it may raise, and then the error's
// message is the failure result.
//
// A command is data from outside: its parameters never change what SQL runs
// beyond what the command is for. The operator's query runs as given, but
// only inside a read-only transaction; a table named for a reload must be a
// mapped one; a maintenance prefix is checked before it reaches SQL.
#pragma once

#include <chrono>
#include <string>

#include "foundation/u_config.h"

namespace veltrane {

struct TComandoRemoto;

struct TResultadoComando {
  bool Sucesso = false;
  std::string Texto;
};

using TManipuladorComando = TResultadoComando (*)(const TConfigAgente&, const TComandoRemoto&);

// The handler of a command kind, compared exactly ("consulta", not
// "Consulta"); nullptr for a kind this agent does not implement.
TManipuladorComando ManipuladorDe(const std::string& tipo);

// How long an operator's query may run.
constexpr std::chrono::milliseconds kLimiteConsulta = std::chrono::seconds(60);

// Runs an operator's query in a read-only, read-committed transaction on its
// own connection and formats the answer: the column names joined by " | ",
// then at most 200 rows while the answer is under 20,000 characters (UTF-8
// characters, not bytes; each value cut to that size), a truncation line
// when rows remain, and "({n} linha(s))". "(consulta vazia)" for a blank
// query. The server stops the statement once the rows kept are read. A
// query still running when `limite` passes is stopped and raises EBanco
// "consulta interrompida: passou do limite de {s} s ...". Raises EBanco for
// a query the database refuses, a write included.
std::string ExecutarConsulta(const TConfigAgente& config, const std::string& sql,
                             std::chrono::milliseconds limite = kLimiteConsulta);

}  // namespace veltrane
