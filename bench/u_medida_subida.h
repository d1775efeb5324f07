// What the benchmarks of the upstream measure the same way: the CPU each
// party spent in a phase (the agent, nuvem-dev, the database server), the
// agent's peak memory, and a nuvem-dev of their own as a separate process.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_bancos_teste.h"
#include "capture_fb/u_estrutura.h"
#include "capture_fb/u_reestrutura.h"
#include "capture_fb/u_tabnova.h"
#include "capture_pg/u_captura_pg.h"
#include "db/u_db.h"
#include "foundation/u_http.h"
#include "foundation/u_json.h"
#include "foundation/u_log.h"
#include "upstream/u_vigia.h"
#include "platform/u_processo.h"

namespace veltrane::bench {

using Relogio = std::chrono::steady_clock;

inline double Desde(Relogio::time_point inicio) { return std::chrono::duration<double>(Relogio::now() - inicio).count(); }

inline double CpuDoAgente() {
  rusage uso{};
  getrusage(RUSAGE_SELF, &uso);
  return static_cast<double>(uso.ru_utime.tv_sec + uso.ru_stime.tv_sec) +
         static_cast<double>(uso.ru_utime.tv_usec + uso.ru_stime.tv_usec) / 1e6;
}

// CPU seconds in a line of /proc/PID/stat: its utime and stime, and with
// `filhos` the time of the children it has reaped; 0 for a line not
// understood.
inline double CpuDaLinhaStat(const std::string& linha, bool filhos) {
  const auto fecha = linha.rfind(')');
  if (fecha == std::string::npos || fecha + 2 > linha.size()) return 0;
  std::istringstream campos(linha.substr(fecha + 2));
  std::string campo;
  long tiques_usados = 0;
  const int ultimo = filhos ? 17 : 15;  // utime, stime[, cutime, cstime]
  for (int i = 3; i <= ultimo && campos >> campo; ++i) {
    if (i >= 14) tiques_usados += std::atol(campo.c_str());
  }
  return static_cast<double>(tiques_usados) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds used so far by every live process of this name and by the
// children it has reaped (from /proc): where the time of a phase went,
// outside the agent. PostgreSQL's backends end with their connection; their
// time then shows in the postmaster's reaped-children figures.
inline double CpuDosProcessos(const std::string& nome) {
  double total = 0;
  for (const auto& entrada : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entrada.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream arquivo(entrada.path() / "stat");
    std::string linha;
    if (!std::getline(arquivo, linha)) continue;
    const auto abre = linha.find('('), fecha = linha.rfind(')');
    if (abre == std::string::npos || fecha == std::string::npos || linha.substr(abre + 1, fecha - abre - 1) != nome) continue;
    total += CpuDaLinhaStat(linha, true);
  }
  return total;
}

// The benchmark's own nuvem-dev, once started (TNuvemDevBench): other
// nuvem-dev processes on the machine (tests, other benchmarks) come and go
// and would make its figure meaningless, even negative.
inline int g_pid_nuvem_bench = -1;

// CPU seconds used so far by the process `pid`; 0 when it is gone.
inline double CpuDoProcesso(int pid) {
  std::ifstream arquivo("/proc/" + std::to_string(pid) + "/stat");
  std::string linha;
  if (!std::getline(arquivo, linha)) return 0;
  return CpuDaLinhaStat(linha, false);
}

inline double CpuDaNuvem() {
  return g_pid_nuvem_bench > 0 ? CpuDoProcesso(g_pid_nuvem_bench) : CpuDosProcessos("nuvem-dev");
}

// Wall time and the CPU each party spent in one phase. The database
// server's figure counts all its work, a concurrent session's included.
struct TFase {
  std::string Servidor;
  Relogio::time_point Inicio = Relogio::now();
  double Agente = CpuDoAgente(), Nuvem = CpuDaNuvem(), Banco = CpuDosProcessos(Servidor);

  explicit TFase(std::string servidor) : Servidor(std::move(servidor)) {}
  double Parede() const { return Desde(Inicio); }
  std::string Cpu() const {
    char texto[160];
    std::snprintf(texto, sizeof texto, "CPU: agente %.2f s, nuvem-dev %.2f s, %s %.2f s", CpuDoAgente() - Agente,
                  CpuDaNuvem() - Nuvem, Servidor.c_str(), CpuDosProcessos(Servidor) - Banco);
    return texto;
  }
};

inline long PicoMemoriaMB() {
  rusage uso{};
  getrusage(RUSAGE_SELF, &uso);
  return uso.ru_maxrss / 1024;
}

// nuvem-dev as a separate process keeping its state in `pasta`, for the
// life of the object; Url is empty when it did not come up within five
// seconds.
class TNuvemDevBench {
 public:
  explicit TNuvemDevBench(const teste::TPastaTemporaria& pasta) : processo_(Execucao(pasta), pasta / "nuvem.txt") {
    for (int i = 0; i < 500 && Url.empty(); ++i) {
      std::string saida = teste::LerTudo(pasta / "nuvem.txt");
      auto onde = saida.find("http://");
      if (onde != std::string::npos && saida.find(" (dados") != std::string::npos) {
        Url = saida.substr(onde, saida.find(' ', onde) - onde);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    g_pid_nuvem_bench = processo_.Pid();
  }
  ~TNuvemDevBench() { g_pid_nuvem_bench = -1; }
  std::string Url;

 private:
  static TExecucao Execucao(const teste::TPastaTemporaria& pasta) {
    TExecucao nuvem;
    nuvem.Programa = std::string(NUVEM_DEV_EXE);
    nuvem.Argumentos = {"--porta", "0", "--dados", pasta.Caminho().string()};
    return nuvem;
  }
  TProcessoFilho processo_;
};

// The benchmarks' table MISTURA (mistura on PostgreSQL) of `linhas` rows of
// mixed types on the test server, its agent enrolled in the nuvem-dev at
// `url` and the capture structure installed (on Firebird with every UUID
// filled), the structures uploaded: where the initial load starts.
inline TConfigAgente MisturaInstalada(const teste::TBancoTeste& banco, const std::string& url, long linhas) {
  const bool pg = banco.Driver() == TDriver::Postgres;
  auto con = banco.Conectar();
  if (pg) {
    con->Executar("create table mistura (id bigint primary key, codigo integer, valor numeric(15,2), nome "
                  "varchar(60), criado timestamp, ativo boolean, obs varchar(200))");
    con->Executar("insert into mistura select i, i % 1000, i * 1.25, 'Cliente ' || i || ' A\xC3\xA7\xC3\xA3o', "
                  "timestamp '2024-01-01' + i * interval '1 second', i % 2 = 0, case when i % 3 = 0 then null else "
                  "'observacao da linha ' || i end from generate_series(0, " + std::to_string(linhas - 1) + ") i");
  } else {
    con->Executar("create table MISTURA (ID bigint not null primary key, CODIGO integer, VALOR numeric(15,2), "
                  "NOME varchar(60), CRIADO timestamp, ATIVO smallint, OBS varchar(200))");
    con->Executar("execute block as declare i integer = 0; begin while (i < " + std::to_string(linhas) +
                  ") do begin insert into MISTURA values (:i, mod(:i, 1000), :i * 1.25, 'Cliente ' || :i || ' "
                  "Ac\xE3o', dateadd(:i second to timestamp '2024-01-01 00:00:00'), mod(:i, 2), "
                  "iif(mod(:i, 3) = 0, null, 'observacao da linha ' || :i)); i = i + 1; end end");
  }
  const std::string codigo = pg ? "BENCH-PG" : "BENCH-FB";
  PostarJson(url + "/dev/codigos", "{\"codigo\":\"" + codigo + "\",\"sgbd\":\"" + (pg ? "postgres" : "firebird") +
                                       "\",\"cliente\":\"Bench\",\"prefixo\":\"" + (pg ? "BPG" : "BFB") + "\"}",
             "");
  const auto d = banco.Dados();
  TConfigAgente config = banco.Config();
  config.Endpoint = url;
  const std::string manifesto = "{\"codigo\":\"" + codigo + "\",\"manifesto\":{\"tabelas\":[]}}";
  auto r = PostarJson(url + "/api/v1/ativacao", manifesto, "");
  auto dados = LerJson(r.Texto).value()["data"];
  config.Token = dados["token"];
  config.AgenteUUID = dados["agenteuuid"];
  config.Prefixo = dados["prefixoobjetos"];
  if (pg) {
    CriarEstruturaPg(*con, config.Prefixo, nullptr);
  } else {
    CriarEstrutura(d.Host, d.Porta, d.Banco, d.Usuario, d.Senha, config.Prefixo, nullptr, nullptr);
    con = banco.Conectar();
    while (PreencherHistorico(*con, config.Prefixo, 100000000) > 0) {
    }
    PreencherHistorico(*con, config.Prefixo, 100000000);
  }

  ReconciliarEstrutura(config, true);  // the cycle uploads structures before the load
  if (pg) {
    // A customer's table has long been vacuumed: without this, the
    // autovacuum of the rows just written lands in whichever phase below
    // it happens to meet, and the first reader pays for their hint bits.
    con->Executar("vacuum (analyze) mistura");
    con->Executar("checkpoint");
  }

  return config;
}

// What a benchmark of the mixed table does on each server: for Firebird,
// then PostgreSQL (only the one `so` names, "firebird" or "postgres", when it
// is not empty), the table of `linhas` rows installed as MisturaInstalada
// leaves it, against a nuvem-dev of the benchmark's own, and `medir(banco,
// config, tabela, servidor)` run on it; the first answer that is not 0 ends
// the run and is returned.
template <class F>
int NaMisturaDeCadaServidor(long linhas, const std::string& so, F&& medir) {
  teste::TPastaTemporaria pasta;
  IniciarLog(pasta / "logs");
  TNuvemDevBench nuvem(pasta);
  std::printf("nuvem-dev em %s; %ld linhas\n", nuvem.Url.c_str(), linhas);
  for (TDriver driver : {TDriver::Firebird, TDriver::Postgres}) {
    const bool pg = driver == TDriver::Postgres;
    if (!so.empty() && so != (pg ? "postgres" : "firebird")) continue;
    teste::TBancoTeste banco(driver);
    const TConfigAgente config = MisturaInstalada(banco, nuvem.Url, linhas);
    if (const int r = medir(banco, config, std::string(pg ? "mistura" : "MISTURA"),
                            std::string(pg ? "postgres" : "firebird"));
        r != 0) {
      return r;
    }
  }
  return 0;
}

}  // namespace veltrane::bench
