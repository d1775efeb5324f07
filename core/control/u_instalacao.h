// Putting the capture structure into the configured database, whichever its
// kind: the one step that both the guided console configuration and the
// setup wizard run after enrolment.
#pragma once

#include <string>
#include <vector>

#include "capture_fb/u_reestrutura.h"
#include "foundation/u_config.h"

namespace veltrane {

// Installs the capture structure under config.Prefixo in the configured
// database: PostgreSQL (SgbdEhPostgres of config.Sgbd) through its own
// connection, which is closed at the end; Firebird with the configured host,
// port, path, user and password. `progresso`, when given, is called once per
// table on the calling thread with (tables done, total, table). Forgotten
// installations of other prefixes add lines to `avisos` when it is given
// (Firebird only; PostgreSQL adds none). Raises EBanco as the installations
// themselves do, before touching anything for an invalid prefix or a name of
// the prefix taken by the customer's objects.
void InstalarCaptura(const TConfigAgente& config, std::vector<std::string>* avisos,
                     const TProgressoEstrutura& progresso);

}  // namespace veltrane
