// Putting the capture structure into the configured database, whichever its
// kind: the one step that both the guided console configuration and the
// setup wizard run after enrolment; and the guard that keeps the machine's
// service away from the database while any program installs.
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

// For the life of the object the service leaves the database alone: the
// constructor writes the install flag (in `pasta_do_flag`, created when
// absent, or in the log folder when empty) and then stops the service; the
// destructor, whatever happened meanwhile, starts the service again and then
// removes the flag. The flag also keeps the guardian from restarting the
// stopped service, as long as Renovar keeps it fresh (it counts for 15
// minutes). Never raises.
class TGuardaInstalacao {
 public:
  explicit TGuardaInstalacao(std::string pasta_do_flag = {});
  ~TGuardaInstalacao();
  TGuardaInstalacao(const TGuardaInstalacao&) = delete;
  TGuardaInstalacao& operator=(const TGuardaInstalacao&) = delete;

  // Rewrites the flag; called at every step of a long installation.
  void Renovar() const;

 private:
  std::string pasta_;
};

}  // namespace veltrane
