// Self-update of the service and the guardian that keeps it running.
//
// The service cannot replace its own program while it runs, so the update is
// split in two. The update check (the cycle, or the console's "update-check")
// downloads a newer service build beside the service program as
// "VeltraneSvc.new", checks its SHA-256 and its platform, and writes the
// marker ".update-pending" with its version and that SHA-256. The guardian
// (the console's "guardian", run periodically from outside the service)
// finds the marker, checks the program's SHA-256 again, stops the service,
// puts the new program in place and starts the service again; it also
// starts a stopped service and restarts one whose checkpoint shows no
// progress for more than 10 minutes, unless an installation is in progress.
//
// Every routine works on the program folder: the folder of the running
// program (both programs live there); the "...Em" forms take another folder,
// for the tests. The guardian reads the checkpoint and the install flag of
// the log folder in effect (the console sets it beside the program).
#pragma once

#include <string>

#include "foundation/u_config.h"

namespace veltrane {

// The platform a program file was built for, from its headers: a Windows
// executable gives "win32" or "win64", an ELF executable "linux64",
// "linux32" or "linuxarm64". Anything else (another machine, a file too
// short, wrong signatures, a read error) gives the empty text.
std::string PlataformaDoArquivo(const std::string& caminho);

// The file a Debian package puts beside the programs it installs. Its
// presence hands the program files to the package: the check asks the cloud
// for nothing (the upgrade comes by apt) and the guardian swaps nothing.
inline constexpr const char* kArquivoDoPacote = "atualizacao-pelo-pacote";
// True when kArquivoDoPacote lies in `pasta` (with its trailing separator).
bool ProgramasDoPacote(const std::string& pasta);

// Asks the cloud for a newer service build and, when there is one, downloads
// it as "VeltraneSvc.new" (readable and executable by its owner only),
// verifies it and only then writes ".update-pending": the version on its
// first line, the verified SHA-256 (lower-case hexadecimal) on its second.
// An answer (update or none) first deletes what an earlier check left, the
// marker before the file; no answer leaves it for the guardian. No answer,
// or no update: silent. A download refused or cut short, a wrong SHA-256 or
// another platform: an error line, the download deleted. Raises EJson for
// an answer announcing an update without a whole-number "id", a text
// "sha256" or a version text (up to 32 letters, digits and ".-_+"); the
// caller logs it.
void VerificarAtualizacao(const TConfigAgente& config);
void VerificarAtualizacaoEm(const TConfigAgente& config, const std::string& pasta);

// The guardian's first step: with both the marker and the new program
// present, stops the service, renames the new program over the service
// program, deletes the marker and starts the service again (also when the
// swap failed; then what is left stays for the next run). A new program for
// another platform, one that another account of the machine could have
// written, a marker without a SHA-256, or a program whose SHA-256 is not the
// marker's, is refused and deleted with the marker, the service untouched.
// With kArquivoDoPacote in the folder, a pending update is refused and
// deleted too. True when the swap was made.
bool AplicarAtualizacaoPendente();
bool AplicarAtualizacaoPendenteEm(const std::string& pasta);

// Starts the service unless an installation is in progress.
void GarantirServico();

// Restarts the service when "checkpoint.txt" is more than 10 minutes old,
// unless an installation is in progress (then it says so). Nothing without a
// checkpoint.
void VigiarCheckpoint();

}  // namespace veltrane
