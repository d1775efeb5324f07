// The agent's configuration: where the cloud is, how to reach the customer's
// database and the identity received at enrolment, kept in "veltrane.ini"
// beside the program with the password and the token protected (u_dpapi.h);
// and the machine-wide marker that the service has once run configured.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace veltrane {

// The configuration record. Texts are UTF-8 and clear in memory; an absent
// value is the empty text. Owned by its caller and passed by reference.
struct TConfigAgente {
  std::string Endpoint;      // base URL of the cloud API, no trailing slash
  std::string LocalHost;     // database server host
  int32_t LocalPorta = 0;    // database server port
  std::string LocalCaminho;  // Firebird file path or alias; PostgreSQL database name
  std::string LocalUsuario;
  std::string LocalSenha;    // protected in the file
  std::string Token;         // bearer token; empty means not enrolled; protected in the file
  std::string AgenteUUID;
  std::string Prefixo;       // object prefix of the capture objects
  std::string Sgbd;          // "postgres" (any case) selects PostgreSQL, anything else Firebird
  // Firebird: the character set of text columns declared without one; empty
  // means WIN1252, what the ERPs' own clients write. Key "charsetnone" of
  // section "local", written only when set, so a hand-made setting survives.
  std::string CharsetNone;
  // The daily verification of the mirror: hours between two verifications of
  // a table, "0" to switch it off; empty means 24. Key "conferencia_horas" of
  // section "local", set by hand (never written by SalvarConfig).
  std::string ConferenciaHoras;
};

// "veltrane.ini" cannot be used as it is: not text, or a value outside what
// the agent knows. The message names the file.
class EConfigInvalida : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of the machine marker is not an integer.
class EMarcadorInvalido : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A name with a folder part is returned unchanged; a bare name is placed in
// the folder of the running executable. The current directory plays no part.
std::string CaminhoConfig(const std::string& nome);

// Resets `config` (texts empty, port 0) and, when the file exists, fills it
// from the file with the defaults of absent keys: host "127.0.0.1", port 3050
// (also for a port that is not a number), user "SYSDBA", the rest empty.
// Returns whether the file exists. Raises EProtecao when a protected value
// cannot be opened, EArquivo when the file exists but cannot be read, and
// EConfigInvalida when it is not UTF-8 text (binary, UTF-16) or its `sgbd` is
// none of empty, "firebird", "firebird3" and "postgres" (any case).
bool CarregarConfig(const std::string& nome, TConfigAgente& config);

// Writes the record's keys in this order: endpoint; host, porta, caminho,
// usuario, sgbd; senha and token (each protected, and only when not empty, so
// a stored one survives a record without it); uuid, prefixo; charsetnone
// when not empty. All keys reach the file in one atomic replacement, or none
// does: on any failure the file stays as it was. Creates the file when
// absent; the file is readable and writable by its owner only, on every
// rewrite. Other keys and comments of the file are kept. Raises EProtecao,
// EArquivo, or EConfigInvalida for a file that is not text.
void SalvarConfig(const std::string& nome, const TConfigAgente& config);

// SalvarConfig with an empty identity: token, agent UUID and prefix are
// written empty, a stored token included, in the same single replacement. An
// installation writes it before its first change to the database, so that
// until it completes no program finds an identity to act with, even when the
// installer dies half-way. Raises as SalvarConfig.
void SalvarSemIdentidade(const std::string& nome, const TConfigAgente& config);

// True when the file exists and holds a token (whether or not it can still
// be opened): the machine is enrolled. Raises EArquivo when the file exists
// but cannot be read, EConfigInvalida when it is not text.
bool ConfigAtivada(const std::string& nome);

// Sets the machine-wide marker "the service ran configured" to 1. Returns
// false when it cannot be written; never raises.
bool MarcarAtivado();

// True only when the marker holds the integer 1; false when it is absent,
// unreadable or another integer. Raises EMarcadorInvalido when it holds
// something that is not an integer.
bool FoiAtivado();

}  // namespace veltrane
