// The agent's log and the two marker files that let the programs watch one
// another without any other channel.
//
// One text file a day, "ag_yyyymmdd.txt" (local date), in the log folder, each
// line "yyyy-mm-dd hh:nn:ss  [ERRO] mensagem" (the mark only on error lines),
// UTF-8, ended by CR LF; files older than 30 days are purged at start.
// "checkpoint.txt" is rewritten whenever the synchronisation makes progress;
// "instalando.flag" marks an installation in progress while it is younger
// than 15 minutes. Readers of both use only the modification time.
//
// The log folder is process-wide, set once at start by IniciarLog and then
// read by one thread; nothing here is locked inside a process. Appends from
// several processes never interleave inside a line.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

// Remembers the log folder (a relative name resolves against the current
// directory), creates it with its parents, and purges logs older than 30
// days. Raises EArquivo when the folder cannot be created; the only routine
// here that raises.
void IniciarLog(const std::string& pasta);

// When on, every logged line is also printed on standard output, before it
// goes to the file. The console agent turns it on; the service and the setup
// wizard do not.
void DefinirEcoNoConsole(bool ligado);

// The log folder joined with "ag_{yyyymmdd}.txt" for the current local date.
std::string ArquivoDoDia();

// Logs one line (with the "[ERRO] " mark when `erro`). Control characters of
// the message (line breaks, ESC, NUL, C1 controls; not tabs) are written as
// visible escapes such as "\n" and "\x1B", so every event is exactly one
// line. A line that cannot be appended is lost without trace; the caller
// never sees an error.
void Logar(std::string_view mensagem, bool erro = false);

// Deletes the "ag_*.txt" files directly in the log folder modified more than
// `dias` days ago. Other files are never touched; any error ends the purge
// silently.
void PurgarLogs(int dias);

// Rewrites "checkpoint.txt" (byte-order mark and local time). Errors swallowed.
void GravarCheckpoint();

// How long ago "checkpoint.txt" was last rewritten; nullopt when there is
// none or it cannot be read.
std::optional<std::chrono::system_clock::duration> IdadeDoCheckpoint();

// Writes and deletes "instalando.flag" in the log folder, or in `pasta` when
// given (the console agent marks the folder beside the program, where the
// service and the guardian look, whatever its own working folder). Errors
// swallowed.
void MarcarInstalando(const std::string& pasta = {});
void DesmarcarInstalando(const std::string& pasta = {});

// True while "instalando.flag" exists and was modified less than 15 minutes
// ago. An older flag counts as absent and is left on disk. Errors answer false.
bool InstalacaoEmCurso();

// The key under which repeated errors are folded: the line without its
// timestamp and "[ERRO]" marks, lower-cased, every digit made "#", trimmed.
std::string AssinaturaDoErro(std::string_view linha);

// A condensed report of yesterday's and today's error lines: each distinct
// error once (its first occurrence), with "  [repetido {n}x ate {ultimo}]"
// when it happened more than once. At most `limite` characters, cut from the
// front behind "...(truncado)...\r\n" when longer. Empty when there are no
// errors or no log folder; "falha ao ler erros do log: ..." when reading fails.
std::string ErrosRecentes(size_t limite);

}  // namespace veltrane
