// The backup taken before the setup wizard changes anything in the
// customer's database. It is a precondition, not a courtesy: every routine
// here raises when no usable backup was made, and the wizard then stops the
// attempt before its first change.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/u_config.h"
#include "foundation/u_relogio.h"

namespace veltrane {

// A backup that could not be made; the message is the one the user sees
// after "ERRO: ".
class EBackup : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// BackupPostgres (with the dump program of `pasta_programa`, the wizard's
// own folder) when config.Sgbd is PostgreSQL, otherwise BackupFirebird with
// the configured connection data. Returns the backup file's full path.
// Raises on every failure (EBackup, or EBanco with the Firebird service's
// message).
std::string FazerBackup(const TConfigAgente& config, const std::string& pasta_programa);

// The server's own backup of the Firebird database at `caminho` (the path as
// the server sees it) into "{nome}_veltrane_pre_{yyyymmdd_hhnnss}.fbk" in the
// database's own folder, written by the server; an empty user is "SYSDBA".
// Logs the start and the end, returns the file's path. Raises EBanco with the
// backup service's message.
std::string BackupFirebird(const std::string& host, int32_t porta, const std::string& caminho,
                           const std::string& usuario, const std::string& senha);

// The backup file of a Firebird database taken at `momento`: the database's
// folder as written in `caminho` ("/" or "\" separated), then
// "{nome}_veltrane_pre_{yyyymmdd_hhnnss}.fbk", {nome} being the file name
// without its extension.
std::string ArquivoBackupFirebird(const std::string& caminho, TMomento momento);

// pg_dump of the configured database, in custom archive format, into
// "backups/{database}_veltrane_pre_{yyyymmdd_hhnnss}.dump" in `pasta_programa`
// (created when absent). The archive holds the whole database, so the folder
// is open to its owner only (0700, tightened when it existed with more) and
// the archive is created readable by its owner only (0600) before the dump
// program writes it. The dump program must lie in `pasta_programa` (the
// wizard's own folder, ending with "/"); no other place is searched. The
// password reaches the dump program through its own environment only.
// Returns the file's path; raises EBackup when the program is missing, ends
// with a code other than 0 or leaves no file (or an empty one), removing
// what such a dump left.
std::string BackupPostgres(const TConfigAgente& config, const std::string& pasta_programa);

// The output of one pg_dump run.
struct TResultadoPgDump {
  int Codigo = -1;    // exit code
  std::string Saida;  // standard output and error, trimmed
};

// Runs `programa` with `argumentos` (no shell: each reaches it unchanged) in
// `pasta`, with no standard input and PGPASSWORD = `senha` in its environment
// only, and waits for its end without a time limit. Every non-empty output
// line is logged, trimmed, as "  pg_dump: {linha}" as it arrives. Raises
// EBackup "nao consegui executar o pg_dump: erro {codigo}" when the program
// cannot be started.
TResultadoPgDump ExecutarPgDump(const std::string& programa, const std::vector<std::string>& argumentos,
                                const std::string& pasta, const std::string& senha);

// A size in bytes as megabytes with one decimal, in the decimal separator of
// the process's numeric locale: 12582912 is "12.0" (or "12,0").
std::string TextoEmMegabytes(int64_t bytes);

}  // namespace veltrane
