// The operating system as the rest of the agent sees it: where the program
// lives, where machine-wide state lives, local time, and file writes with the
// guarantees the logs and markers rely on. This folder is the only place that
// knows which system it runs on; everything above it is portable.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrane {

// A file could not be read or written. The message names the file and the
// system's reason.
class EArquivo : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Folder of the running program's executable, ending with the separator.
std::string PastaDoExecutavel();

// The platform of this build as the cloud names it, sent with the update
// check and compared with a downloaded program's: "linux64" (x86-64),
// "linux32" (x86) or "linuxarm64" (ARM 64-bit).
const char* PlataformaPropria();

// True when the name carries a folder part ("logs/a.txt", "/etc/x"), false for
// a bare file name ("veltrane.ini").
bool TemParteDePasta(std::string_view nome);

// Folder of machine-wide state shared by every account of the machine (the
// machine key, the activation marker): $VELTRANE_MAQUINA_DIR when set, so tests
// can use a folder of their own, otherwise /var/lib/veltrane. Not created here.
std::string PastaDaMaquina();

// Appends `dados` to the file, creating it when absent, as one write under an
// exclusive lock, so lines appended by several processes never interleave.
// Returns false on any failure; never raises.
bool AcrescentarAoArquivo(const std::string& caminho, std::string_view dados);

// Who may read a file the agent writes.
enum class TLeitura {
  Todos,   // every account of the machine (mode 0644, or an existing file's own)
  SoDono,  // its owner only (0600, also when an existing file allowed more): secrets
};

// Replaces the whole content of the file: written to a temporary file in the
// same folder and renamed over it, so a reader sees the old or the new
// content, never a mixture, and the file never exists with a wider mode than
// `leitura` allows. A symbolic link is followed: the file it names is
// replaced and the link stays. Raises EArquivo on failure, leaving the old
// file as it was.
void SubstituirArquivo(const std::string& caminho, std::string_view dados, TLeitura leitura = TLeitura::Todos);

// Creates the folder (with any missing parents) when absent and leaves it
// open to its owner only (0700), also when it existed with more. Raises
// EArquivo naming the folder.
void CriarPastaPrivada(const std::string& pasta);

// Creates the file empty, or empties it, readable and writable by its owner
// only (0600, also when it existed with more), for a program that writes it
// afterwards without choosing its mode. A symbolic link in its place is
// refused. Raises EArquivo naming the file.
void CriarArquivoPrivado(const std::string& caminho);

// Reads a whole file. Returns nullopt when it does not exist; raises EArquivo
// when it exists but cannot be read.
std::optional<std::string> LerArquivo(const std::string& caminho);

// A moment as the machine's local clock shows it.
struct THoraLocal {
  int Ano = 0, Mes = 0, Dia = 0;
  int Hora = 0, Minuto = 0, Segundo = 0, Milissegundo = 0;
};

// The local time of a moment, in the machine's time zone.
THoraLocal HoraLocal(std::chrono::system_clock::time_point momento);

// The moment of a local time (the reverse of HoraLocal); fields out of range
// are normalised (day 0 is the last day of the month before).
std::chrono::system_clock::time_point MomentoLocal(const THoraLocal& hora);

// The machine's time zone as the IANA database names it ("America/Sao_Paulo"),
// from TZ, /etc/timezone or the /etc/localtime link; empty when the machine
// does not name it.
std::string FusoHorarioLocal();

// Seconds east of UTC of the machine's clock at that moment (daylight saving
// included).
long DeslocamentoLocal(std::chrono::system_clock::time_point momento);

// One line from standard input, without its line end; empty at end of input.
// On a terminal the typed characters are not echoed (for passwords); from a
// pipe or file the line is read as it comes.
std::string LerLinhaSemEco();

// Puts the terminal's echo back when LerLinhaSemEco has it turned off at
// this moment, and ends the prompt's line; nothing otherwise. Safe in a
// signal handler: a program ended by Ctrl-C at a password prompt calls it
// so that the shell it returns to shows what is typed again.
void RestaurarEcoDoTerminal();

// Machine-wide markers in place of a registry value: a small file named `nome`
// in PastaDaMaquina() holding the value as decimal text.
// Writes the value, creating the folder; false when that is not possible.
bool GravarMarcadorMaquina(const std::string& nome, long valor);
// The stored text, trimmed; nullopt when the marker is absent or unreadable.
std::optional<std::string> LerMarcadorMaquina(const std::string& nome);

// Asks the system to back the memory from `inicio` for `bytes` with large
// pages where it can, before that memory is first touched: a table of
// hundreds of megabytes probed at random then costs far fewer address
// translation misses and page faults. A hint only: where the system has no
// such pages nothing changes, and failures are ignored.
void PreferirPaginasGrandes(void* inicio, size_t bytes);

// The CPU time the calling thread has used since it started: what one step
// of a thread cost, whatever the other threads and processes did meanwhile.
std::chrono::nanoseconds CpuDaLinha();

}  // namespace veltrane
