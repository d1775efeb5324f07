// Service control and registration over systemd.
#include "platform/u_servico_so.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/u_plataforma.h"
#include "platform/u_processo.h"

namespace veltrane {

namespace fs = std::filesystem;

namespace {

std::function<void(const std::string&)>& Gravador() {
  static std::function<void(const std::string&)> gravador;
  return gravador;
}

// A program path as the first word of a unit's command line: quoted, with
// the characters systemd would otherwise read ("\", quotes, "%" specifiers)
// escaped. The program word is not subject to "$" substitution.
std::string PalavraDeComando(const std::string& texto) {
  std::string palavra = "\"";
  for (char c : texto) {
    if (c == '\\' || c == '"') palavra += '\\';
    if (c == '%') palavra += '%';
    palavra += c;
  }
  return palavra + "\"";
}

// A path as the value of a path setting: only "%" specifiers need escaping.
std::string ValorDeCaminho(const std::string& texto) {
  std::string valor;
  for (char c : texto) {
    if (c == '%') valor += '%';
    valor += c;
  }
  return valor;
}

bool PastaDoSistema() { return std::getenv("VELTRANE_SYSTEMD_DIR") == nullptr; }

// True when systemd is the running init, as systemctl needs it.
bool SystemdAtivo() { return fs::is_directory("/run/systemd/system"); }

// Runs one systemctl command and describes how it went.
std::string Systemctl(const std::vector<std::string>& argumentos) {
  TExecucao execucao;
  execucao.Programa = "systemctl";
  execucao.Argumentos = argumentos;
  TResultadoProcesso r = ExecutarProcesso(execucao);
  std::string comando = "systemctl";
  for (const auto& a : argumentos) comando += " " + a;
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
  ExecutarOculto("systemctl", {acao, kNomeServico});
}

void DefinirControleServico(std::function<void(const std::string&)> gravador) { Gravador() = std::move(gravador); }

std::vector<TUnidadeSystemd> UnidadesDoServico(const std::string& pasta_programas) {
  fs::path pasta(pasta_programas);
  if (!pasta.is_absolute()) throw EArquivo("pasta do programa nao e absoluta: " + pasta_programas);
  if (pasta_programas.find_first_of("\r\n") != std::string::npos) {
    throw EArquivo("pasta do programa com quebra de linha nao cabe numa unidade do systemd");
  }
  std::string pasta_limpa = pasta.lexically_normal().string();
  while (pasta_limpa.size() > 1 && pasta_limpa.back() == '/') pasta_limpa.pop_back();
  const std::string servico = (fs::path(pasta_limpa) / kProgramaServico).string();
  const std::string agente = (fs::path(pasta_limpa) / "VeltraneAgente").string();
  const std::string nome = kNomeServico;
  const std::string guardiao = kNomeGuardiao;

  std::vector<TUnidadeSystemd> unidades;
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

std::string RegistrarServico(const std::string& pasta_programas) {
  std::string relato;
  const fs::path destino = PastaDasUnidades();
  for (const auto& unidade : UnidadesDoServico(pasta_programas)) {
    SubstituirArquivo((destino / unidade.Nome).string(), unidade.Texto);
    relato += "gravada " + (destino / unidade.Nome).string() + "\n";
  }
  if (!PastaDoSistema()) return relato;
  if (!SystemdAtivo()) {
    return relato + "systemd nao esta ativo nesta maquina: quando estiver, rode 'systemctl enable --now " +
           kNomeServico + ".service " + kNomeGuardiao + ".timer'\n";
  }
  relato += Systemctl({"daemon-reload"});
  relato += Systemctl({"enable", std::string(kNomeServico) + ".service", std::string(kNomeGuardiao) + ".timer"});
  return relato;
}

std::string RemoverServico() {
  std::string relato;
  const bool systemd = PastaDoSistema() && SystemdAtivo();
  if (systemd) {
    relato += Systemctl({"disable", "--now", std::string(kNomeGuardiao) + ".timer",
                         std::string(kNomeServico) + ".service"});
  }
  const fs::path destino = PastaDasUnidades();
  for (const auto& nome : {std::string(kNomeServico) + ".service", std::string(kNomeGuardiao) + ".service",
                           std::string(kNomeGuardiao) + ".timer"}) {
    std::error_code erro;
    if (fs::remove(destino / nome, erro)) relato += "removida " + (destino / nome).string() + "\n";
    if (erro) throw EArquivo("nao consegui remover " + (destino / nome).string() + ": " + erro.message());
  }
  if (systemd) relato += Systemctl({"daemon-reload"});
  return relato;
}

}  // namespace veltrane
