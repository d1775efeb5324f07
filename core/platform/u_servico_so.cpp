// Service control and registration over systemd.
#include "platform/u_servico_so.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/u_plataforma.h"
#include "platform/u_processo.h"

namespace veltrane {

namespace fs = std::filesystem;

namespace {

// Builds the unit files for the service and its timer, checks who owns the programs they run, and
// writes, starts or removes those units. Registration goes in order: folder check, unit texts,
// files on disk, then systemctl when ComandarSystemd allows it. The function held here is the one
// piece of shared state: while it is set, commands go to it instead of to systemctl.
// VELTRANE_SYSTEMD_DIR moves the files elsewhere and, with no such function set, also keeps
// registration, start and removal from calling systemctl.
std::function<void(const std::string&)>& Gravador() {
  static std::function<void(const std::string&)> gravador;
  return gravador;
}

// A program path as the first word of a unit's command line: quoted, with
// the characters systemd would otherwise read ("\", quotes, "%" specifiers)
// escaped. The program word is not subject to "$" substitution.
std::string PalavraDeComando(const std::string& texto) {
  // The quotes keep a path with spaces as one word. For example, /opt/a "b"/50% becomes "/opt/a
  // \"b\"/50%%".
  std::string palavra = "\"";
  for (char c : texto) {
    if (c == '\\' || c == '"') palavra += '\\';
    // A percent sign is doubled, not given a backslash, because systemd reads %% as one literal
    // percent.
    if (c == '%') palavra += '%';
    palavra += c;
  }
  return palavra + "\"";
}

// A path as the value of a path setting: only "%" specifiers need escaping.
std::string ValorDeCaminho(const std::string& texto) {
  // No quotes are added here: the setting takes the rest of its line, spaces included.
  std::string valor;
  for (char c : texto) {
    if (c == '%') valor += '%';
    valor += c;
  }
  return valor;
}

// Only the presence of the variable counts, as in PastaDasUnidades, so both agree on where the
// units go.
bool PastaDoSistema() { return std::getenv("VELTRANE_SYSTEMD_DIR") == nullptr; }

// True when registration talks to systemd: the system's units on a machine
// where it runs, or the tests' recorder.
bool ComandarSystemd() { return Gravador() || (PastaDoSistema() && fs::is_directory("/run/systemd/system")); }

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 040775
// gives "0775" and 041777 gives "1777".
std::string Octal(mode_t modo) {
  char texto[8];
  std::snprintf(texto, sizeof texto, "%04o", static_cast<unsigned>(modo & 07777));
  return texto;
}

// Why root must not run what `caminho` holds or names, or the empty text:
// not root's, or writable by another account (a folder with the sticky bit
// only when `pode_ter_sticky`).
std::string RecusaDoCaminho(const std::string& caminho, bool pasta, bool pode_ter_sticky) {
  struct stat info {};
  // A path that does not exist ends here, which is how a missing program becomes a refusal.
  if (::stat(caminho.c_str(), &info) != 0) {
    return caminho + " nao pode ser examinado: " + std::generic_category().message(errno);
  }
  if (pasta ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
    return caminho + (pasta ? " nao e' uma pasta" : " nao e' um arquivo comum");
  }
  // The owner can change the mode at will, so tight permission bits prove nothing unless the owner
  // is root.
  if (info.st_uid != 0) {
    return caminho + " pertence ao usuario " + std::to_string(info.st_uid) + ", nao ao root";
  }
  const bool outros_escrevem = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // With `pode_ter_sticky`, mode 1777 passes and 0777 is refused; without it both are refused.
  // Group write counts as much as write for everyone.
  if (outros_escrevem && !(pode_ter_sticky && (info.st_mode & S_ISVTX) != 0)) {
    return caminho + " pode ser alterado por outra conta (modo " + Octal(info.st_mode) + ")";
  }
  return std::string();
}

// Runs one systemctl command (or hands it to the tests' recorder) and
// describes how it went.
std::string Systemctl(const std::vector<std::string>& argumentos) {
  if (Gravador()) {
    std::string linha;
    for (const auto& a : argumentos) linha += (linha.empty() ? "" : " ") + a;
    Gravador()(linha);
    // The recorder's answer has the same form as a real success, so callers read both alike.
    return "systemctl " + linha + ": ok\n";
  }
  TExecucao execucao;
  execucao.Programa = "systemctl";
  execucao.Argumentos = argumentos;
  TResultadoProcesso r = ExecutarProcesso(execucao);
  std::string comando = "systemctl";
  for (const auto& a : argumentos) comando += " " + a;
  // A failed command does not raise. The returned text is the only sign of it, and IniciarServico
  // looks for this ": ok" ending.
  if (r.Codigo == 0) return comando + ": ok\n";
  std::string saida = r.Saida;
  while (!saida.empty() && (saida.back() == '\n' || saida.back() == '\r')) saida.pop_back();
  return comando + ": falhou (" + std::to_string(r.Codigo) + ") " + saida + "\n";
}

}  // namespace

void ControlarServico(const std::string& acao) {
  if (Gravador()) {
    Gravador()(acao);
    return;
  }
  // The name goes without a suffix; systemctl then assumes ".service".
  ExecutarOculto("systemctl", {acao, kNomeServico});
}

// An empty function tests as false, so passing nullptr brings the real commands back.
void DefinirControleServico(std::function<void(const std::string&)> gravador) { Gravador() = std::move(gravador); }

std::vector<TUnidadeSystemd> UnidadesDoServico(const std::string& pasta_programas) {
  fs::path pasta(pasta_programas);
  if (!pasta.is_absolute()) throw EArquivo("pasta do programa nao e absoluta: " + pasta_programas);
  // A line break would end the setting early, and systemd would read the rest of the path as
  // another line of the unit.
  if (pasta_programas.find_first_of("\r\n") != std::string::npos) {
    throw EArquivo("pasta do programa com quebra de linha nao cabe numa unidade do systemd");
  }
  // "/opt/./v/" becomes "/opt/v/" here, and the loop below cuts it to "/opt/v". The size test
  // keeps "/" itself from becoming empty.
  std::string pasta_limpa = pasta.lexically_normal().string();
  while (pasta_limpa.size() > 1 && pasta_limpa.back() == '/') pasta_limpa.pop_back();
  const std::string servico = (fs::path(pasta_limpa) / kProgramaServico).string();
  const std::string agente = (fs::path(pasta_limpa) / "VeltraneAgente").string();
  const std::string nome = kNomeServico;
  const std::string guardiao = kNomeGuardiao;

  std::vector<TUnidadeSystemd> unidades;
  // After sets only the order, so database units absent from the machine do not hold the service
  // back. Wants is what pulls network-online.target in.
  unidades.push_back(
      {nome + ".service",
       std::string("[Unit]\n") + "Description=" + kDescricaoServico + "\n" +
           "# The database servers, when they run on this machine, come first.\n"
           "After=network-online.target firebird3.0.service firebird.service postgresql.service\n"
           "Wants=network-online.target\n"
           "\n[Service]\n"
           "Type=simple\n"
           "ExecStart=" + PalavraDeComando(servico) + "\n" +
           "WorkingDirectory=" + ValorDeCaminho(pasta_limpa) + "\n" +
           "# A crash is restarted; a stop the service decides itself (its\n"
           "# configuration was removed) is not.\n"
           "Restart=on-failure\n"
           "RestartSec=15\n"
           "# The service answers the stop within a page or a window of its work.\n"
           "KillSignal=SIGTERM\n"
           "TimeoutStopSec=120\n"
           "StandardOutput=journal\n"
           "StandardError=journal\n"
           "SyslogIdentifier=" + nome + "\n" +
           "\n[Install]\n"
           "WantedBy=multi-user.target\n"});
  // There is no [Install] section because the timer starts this unit; that is why RegistrarServico
  // enables the timer and not this service. The word "guardian" stays outside the quotes as a
  // separate argument.
  unidades.push_back({guardiao + ".service",
                      "[Unit]\n"
                      "Description=Veltrane - Guardiao do agente (atualizacao e vigia do servico)\n"
                      "\n[Service]\n"
                      "Type=oneshot\n"
                      "ExecStart=" + PalavraDeComando(agente) + " guardian\n" +
                      "WorkingDirectory=" + ValorDeCaminho(pasta_limpa) + "\n" +
                      "StandardOutput=journal\n"
                      "StandardError=journal\n"
                      "SyslogIdentifier=" + guardiao + "\n"});
  // OnBootSec gives the first run after a boot, and OnUnitActiveSec counts each later one from the
  // last activation. If the timer is started when the machine has been up for more than 5 minutes,
  // the first run comes at once.
  unidades.push_back({guardiao + ".timer",
                      "[Unit]\n"
                      "Description=Veltrane - Guardiao a cada 5 minutos\n"
                      "\n[Timer]\n"
                      "OnBootSec=5min\n"
                      "OnUnitActiveSec=5min\n"
                      "Unit=" + guardiao + ".service\n" +
                      "\n[Install]\n"
                      "WantedBy=timers.target\n"});
  return unidades;
}

std::string PastaDasUnidades() {
  const char* pasta = std::getenv("VELTRANE_SYSTEMD_DIR");
  return pasta ? pasta : "/etc/systemd/system";
}

std::string RecusaDaPastaDosProgramas(const std::string& pasta_programas) {
  const fs::path pasta = fs::path(pasta_programas).lexically_normal();
  if (!pasta.is_absolute()) return "a pasta " + pasta_programas + " nao e' absoluta";
  // The folder itself, then every folder above it: whoever may rename one of
  // them may put another program in its place.
  fs::path atual = pasta;
  // A trailing slash leaves an empty last element; without this step "/opt/v/" and "/opt/v" would
  // be examined as two folders.
  if (!atual.has_filename()) atual = atual.parent_path();
  for (bool propria = true;; propria = false) {
    // For "/opt/v", the first pass checks "/opt/v" with no sticky exception; the next ones check
    // "/opt" and "/" with it.
    if (auto recusa = RecusaDoCaminho(atual.string(), true, !propria); !recusa.empty()) return recusa;
    // The test comes after the check, so the root folder is examined too before the loop ends.
    if (atual == atual.root_path()) break;
    atual = atual.parent_path();
  }
  for (const char* programa : {kProgramaServico, "VeltraneAgente"}) {
    if (auto recusa = RecusaDoCaminho((pasta / programa).string(), false, false); !recusa.empty()) return recusa;
  }
  return std::string();
}

std::string RegistrarServico(const std::string& pasta_programas) {
  // The units run these programs as root at every boot and every 5 minutes:
  // a program another account can change would be that account's way to
  // root.
  if (auto recusa = RecusaDaPastaDosProgramas(pasta_programas); !recusa.empty()) {
    throw EArquivo("recusado: " + recusa +
                   ". Os programas rodam como root: instale-os numa pasta do root que so' o root possa alterar "
                   "(chown root:root; chmod go-w).");
  }
  std::string relato;
  const fs::path destino = PastaDasUnidades();
  // The texts are all built before the first file is written, so a folder rejected by
  // UnidadesDoServico leaves the disk untouched.
  for (const auto& unidade : UnidadesDoServico(pasta_programas)) {
    SubstituirArquivo((destino / unidade.Nome).string(), unidade.Texto);
    relato += "gravada " + (destino / unidade.Nome).string() + "\n";
  }
  const std::string servico = std::string(kNomeServico) + ".service";
  const std::string timer = std::string(kNomeGuardiao) + ".timer";
  if (!ComandarSystemd()) {
    // With the units redirected, the report ends at the files written, since a systemctl hint
    // would not apply to them.
    if (!PastaDoSistema()) return relato;
    return relato + "systemd nao esta ativo nesta maquina: quando estiver, rode 'systemctl enable --now " + servico +
           " " + timer + "'\n";
  }
  // The reload comes first so that systemd knows the new texts before it enables or starts
  // anything from them.
  relato += Systemctl({"daemon-reload"});
  // Enabling only arranges the start at boot. A failure here or in the other systemctl steps
  // appears in the report and does not stop the registration.
  relato += Systemctl({"enable", servico, timer});
  // The guardian applies updates and restarts a stopped service: it runs
  // from now on, not from the next boot.
  relato += Systemctl({"start", timer});
  return relato;
}

bool IniciarServico(std::string& motivo) {
  const std::string servico = std::string(kNomeServico) + ".service";
  if (!ComandarSystemd()) {
    motivo = PastaDoSistema() ? "systemd nao esta ativo nesta maquina (inicie " + std::string(kProgramaServico) +
                                    " por outro meio, ou rode 'systemctl start " + servico + "' quando estiver)"
                              : "as unidades vao para " + PastaDasUnidades() + ", nao para o systemd";
    return false;
  }
  const std::string relato = Systemctl({"start", servico});
  if (relato.find(": ok\n") != std::string::npos) return true;
  // The report of a failed command ends in one line break, which is cut so that the reason can
  // stand inside a sentence.
  motivo = relato.substr(0, relato.size() - 1);
  if (!Gravador() && !fs::exists("/etc/systemd/system/" + servico) && !fs::exists("/lib/systemd/system/" + servico)) {
    // Neither folder holds the unit file, so the likely cause goes first and systemctl's own
    // answer is kept in parentheses.
    motivo = "o servico nao esta registrado: rode '" + std::string(kProgramaServico) + " install' (" + motivo + ")";
  }
  return false;
}

std::string RemoverServico() {
  std::string relato;
  const bool systemd = ComandarSystemd();
  if (systemd) {
    // This must come before the files are removed: systemctl reads their [Install] sections to
    // undo the enabling. The timer is stopped too, so it cannot start the guardian during the
    // removal.
    relato += Systemctl({"disable", "--now", std::string(kNomeGuardiao) + ".timer",
                         std::string(kNomeServico) + ".service"});
  }
  const fs::path destino = PastaDasUnidades();
  for (const auto& nome : {std::string(kNomeServico) + ".service", std::string(kNomeGuardiao) + ".service",
                           std::string(kNomeGuardiao) + ".timer"}) {
    std::error_code erro;
    // A file already absent gives false with no error, so a repeated removal passes over it
    // without adding a line.
    if (fs::remove(destino / nome, erro)) relato += "removida " + (destino / nome).string() + "\n";
    if (erro) throw EArquivo("nao consegui remover " + (destino / nome).string() + ": " + erro.message());
  }
  // Once the files are gone, the reload makes systemd drop the definitions it had read from them.
  if (systemd) relato += Systemctl({"daemon-reload"});
  return relato;
}

}  // namespace veltrane
