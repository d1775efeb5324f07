// The pre-install backup. Firebird databases are backed up by their server
// through its backup service, so the file lands on the server's machine
// beside the database, however remote the server is; PostgreSQL databases by
// the dump program shipped beside the wizard, which is the only one whose
// version is known to match what we support.
#include "u_backup.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "db/u_acesso.h"
#include "db/u_db.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"
#include "platform/u_plataforma.h"
#include "platform/u_processo.h"

namespace veltrane {

namespace {

// The moment as yyyymmdd_hhnnss in local time.
std::string Carimbo(TMomento momento) {
  const THoraLocal h = HoraLocal(momento);
  char texto[32];
  std::snprintf(texto, sizeof texto, "%04d%02d%02d_%02d%02d%02d", h.Ano, h.Mes, h.Dia, h.Hora, h.Minuto, h.Segundo);
  return texto;
}

// libpq reads a -d argument holding "=" as a whole connection string, so a
// database name typed into the wizard could otherwise name another host or
// options; quoted as the value of dbname it is only ever a name.
std::string DatabaseComoConexao(const std::string& database) {
  std::string texto = "dbname='";
  for (char c : database) {
    if (c == '\'' || c == '\\') texto += '\\';
    texto += c;
  }
  return texto + "'";
}

// The database name as part of a file name: a separator in it would put the
// dump outside the "backups" folder.
std::string NomeDeArquivo(const std::string& database) {
  std::string nome = database;
  for (char& c : nome) {
    if (c == '/' || c == '\\') c = '_';
  }
  return nome;
}

}  // namespace

std::string ArquivoBackupFirebird(const std::string& caminho, TMomento momento) {
  const size_t barra = caminho.find_last_of("/\\");
  const std::string pasta = barra == std::string::npos ? "" : caminho.substr(0, barra + 1);
  std::string nome = barra == std::string::npos ? caminho : caminho.substr(barra + 1);
  if (const size_t ponto = nome.rfind('.'); ponto != std::string::npos && ponto > 0) nome.resize(ponto);
  return pasta + nome + "_veltrane_pre_" + Carimbo(momento) + ".fbk";
}

std::string BackupFirebird(const std::string& host, int32_t porta, const std::string& caminho,
                           const std::string& usuario, const std::string& senha) {
  const std::string arquivo = ArquivoBackupFirebird(caminho, Agora());
  TDadosConexao dados;
  dados.Driver = TDriver::Firebird;
  dados.Host = host;
  dados.Porta = porta;
  dados.Banco = caminho;
  dados.Usuario = usuario.empty() ? "SYSDBA" : usuario;
  dados.Senha = senha;
  Logar("backup pre-instalacao: " + caminho + " -> " + arquivo);
  // The verbose output is read to follow the service to its end; a failed
  // backup raises with the service's own message.
  BackupServicoFirebird(dados, arquivo, nullptr);
  Logar("backup concluido: " + arquivo);
  return arquivo;
}

TResultadoPgDump ExecutarPgDump(const std::string& programa, const std::vector<std::string>& argumentos,
                                const std::string& pasta, const std::string& senha) {
  TExecucao execucao;
  execucao.Programa = programa;
  execucao.Argumentos = argumentos;
  execucao.Pasta = pasta;
  // Set for the child alone: the wizard's own environment never holds the
  // password, so no other program it starts can inherit it.
  execucao.Ambiente["PGPASSWORD"] = senha;
  execucao.AoLerLinha = [](std::string_view linha) {
    const std::string_view aparada = Aparar(linha);
    if (!aparada.empty()) Logar("  pg_dump: " + std::string(aparada));
  };
  const TResultadoProcesso r = ExecutarProcesso(execucao);
  if (r.ErroAoIniciar != 0) {
    throw EBackup("nao consegui executar o pg_dump: erro " + std::to_string(r.ErroAoIniciar));
  }
  return {r.Codigo, std::string(Aparar(r.Saida))};
}

std::string BackupPostgres(const TConfigAgente& config, const std::string& pasta_programa) {
  const std::string programa = pasta_programa + "pg_dump";
  std::error_code erro;
  if (!std::filesystem::is_regular_file(programa, erro)) {
    throw EBackup("pg_dump nao encontrado em " + pasta_programa +
                  " - sem ele nao ha backup, e sem backup a instalacao nao altera o banco.");
  }
  // The archive is the whole ERP database: no other account of the machine
  // may read it, nor list the folder.
  const std::string pasta_backups = pasta_programa + "backups";
  const std::string arquivo =
      pasta_backups + "/" + NomeDeArquivo(config.LocalCaminho) + "_veltrane_pre_" + Carimbo(Agora()) + ".dump";
  try {
    CriarPastaPrivada(pasta_backups);
    CriarArquivoPrivado(arquivo);
  } catch (const EArquivo& e) {
    throw EBackup(e.what());
  }

  Logar("backup pre-instalacao (pg_dump): " + config.LocalCaminho + " -> " + arquivo);
  const std::vector<std::string> argumentos = {
      "-h", config.LocalHost, "-p", std::to_string(config.LocalPorta), "-U", config.LocalUsuario,
      "-d", DatabaseComoConexao(config.LocalCaminho), "-w", "-F", "c", "-f", arquivo};
  TResultadoPgDump r;
  try {
    r = ExecutarPgDump(programa, argumentos, pasta_programa, config.LocalSenha);
  } catch (...) {
    std::filesystem::remove(arquivo, erro);
    throw;
  }
  // What a failed dump left is no backup; kept, it would one day be taken
  // for one.
  if (r.Codigo != 0) {
    std::filesystem::remove(arquivo, erro);
    throw EBackup("pg_dump falhou (codigo " + std::to_string(r.Codigo) + "): " + r.Saida);
  }
  const auto tamanho = std::filesystem::file_size(arquivo, erro);
  if (erro || tamanho == 0) {
    std::filesystem::remove(arquivo, erro);
    throw EBackup("pg_dump terminou sem erro mas nao gerou arquivo utilizavel: " + arquivo);
  }
  Logar("backup concluido: " + arquivo + " (" + TextoEmMegabytes(static_cast<int64_t>(tamanho)) + " MB)");
  return arquivo;
}

std::string FazerBackup(const TConfigAgente& config, const std::string& pasta_programa) {
  if (SgbdEhPostgres(config.Sgbd)) return BackupPostgres(config, pasta_programa);
  return BackupFirebird(config.LocalHost, config.LocalPorta, config.LocalCaminho, config.LocalUsuario,
                        config.LocalSenha);
}

std::string TextoEmMegabytes(int64_t bytes) {
  char texto[64];
  std::snprintf(texto, sizeof texto, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return texto;
}

}  // namespace veltrane
