// Upstream speed and memory: the initial load of a table of mixed types
// against the bare fetch of the same rows through the client library, against
// the server's own dump program on the same table in the same run (gbak -b on
// Firebird, pg_dump -t on PostgreSQL), and the journal upload after many
// updates spread over fewer rows, with nuvem-dev running as a separate
// process. Prints rows per second, their ratios, the CPU each party spent
// (the agent's also per row) and the agent's peak memory.
//
//   bench_subida [linhas] [atualizacoes] [linhas_atualizadas] [firebird|postgres]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_bancos_teste.h"
#include "capture_fb/u_reestrutura.h"
#include "capture_fb/u_tabnova.h"
#include "capture_pg/u_captura_pg.h"
#include "foundation/u_http.h"
#include "foundation/u_log.h"
#include "platform/u_processo.h"
#include "upstream/u_carga.h"
#include "db/u_db.h"
#include "upstream/u_controle.h"
#include "upstream/u_sync.h"
#include "upstream/u_vigia.h"

using namespace veltrane;

namespace {

using Relogio = std::chrono::steady_clock;

double Desde(Relogio::time_point inicio) { return std::chrono::duration<double>(Relogio::now() - inicio).count(); }

double CpuDoAgente() {
  rusage uso{};
  getrusage(RUSAGE_SELF, &uso);
  return static_cast<double>(uso.ru_utime.tv_sec + uso.ru_stime.tv_sec) +
         static_cast<double>(uso.ru_utime.tv_usec + uso.ru_stime.tv_usec) / 1e6;
}

// CPU seconds used so far by every live process of this name and by the
// children it has reaped (from /proc): where the time of a phase went,
// outside the agent. PostgreSQL's backends end with their connection; their
// time then shows in the postmaster's reaped-children figures.
double CpuDosProcessos(const std::string& nome) {
  double total = 0;
  const double tiques = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& entrada : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entrada.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream arquivo(entrada.path() / "stat");
    std::string linha;
    if (!std::getline(arquivo, linha)) continue;
    const auto abre = linha.find('('), fecha = linha.rfind(')');
    if (abre == std::string::npos || fecha == std::string::npos || linha.substr(abre + 1, fecha - abre - 1) != nome) continue;
    std::istringstream campos(linha.substr(fecha + 2));
    std::string campo;
    long tiques_usados = 0;
    for (int i = 3; i <= 17 && campos >> campo; ++i) {
      if (i >= 14) tiques_usados += std::atol(campo.c_str());  // utime, stime, cutime, cstime
    }
    total += static_cast<double>(tiques_usados) / tiques;
  }
  return total;
}

// Wall time and the CPU each party spent in one phase.
struct TFase {
  std::string Servidor;
  Relogio::time_point Inicio = Relogio::now();
  double Agente = CpuDoAgente(), Nuvem = CpuDosProcessos("nuvem-dev"), Banco = CpuDosProcessos(Servidor);

  explicit TFase(std::string servidor) : Servidor(std::move(servidor)) {}
  double Parede() const { return Desde(Inicio); }
  std::string Cpu() const {
    char texto[160];
    std::snprintf(texto, sizeof texto, "CPU: agente %.2f s, nuvem-dev %.2f s, %s %.2f s", CpuDoAgente() - Agente,
                  CpuDosProcessos("nuvem-dev") - Nuvem, Servidor.c_str(), CpuDosProcessos(Servidor) - Banco);
    return texto;
  }
};

long PicoMemoriaMB() {
  rusage uso{};
  getrusage(RUSAGE_SELF, &uso);
  return uso.ru_maxrss / 1024;
}

long LerTudo(TConexao& con, const std::string& tabela) {
  long n = 0;
  auto cursor = con.Consultar("select * from " + tabela);
  while (cursor->Proxima()) ++n;
  return n;
}

// The load's own reads, bare, in the load's order for this table: queries of
// five pages of 2000 ascending by the integer key `chave`, each after the
// last key of the query before, or by UUID when `chave` is empty.
long LerPaginado(TConexao& con, const std::string& tabela, const std::string& chave) {
  std::string primeira, limite;
  LimiteLinhas(con, 5 * 2000, primeira, limite);
  const std::string ordem = chave.empty() ? "UUID" : chave;
  std::optional<TValor> posicao;
  long n = 0;
  for (;;) {
    std::string sql = "select " + primeira + "* from " + tabela;
    TParametros parametros;
    if (posicao) {
      sql += " where " + ordem + " > " + (chave.empty() ? ParamUuid(con, "p") : std::string(":p"));
      parametros.Definir("p", *posicao);
    }
    auto cursor = con.Consultar(sql + " order by " + ordem + limite, parametros);
    const int indice = cursor->IndiceDe(ordem);
    long lidas = 0;
    while (cursor->Proxima()) {
      ++lidas;
      const TValor& valor = cursor->Valor(static_cast<size_t>(indice));
      posicao = chave.empty() ? TValor(valor.ComoTexto()) : TValor(valor.ComoInteiro());
    }
    if (lidas == 0) return n;
    n += lidas;
  }
}

// The server's own dump of the table, into a file in `pasta`: gbak -b of the
// whole database on Firebird (the table is all it holds besides the agent's
// empty capture tables), pg_dump -t of the table on PostgreSQL. Raises when
// the program fails.
void Despejar(const teste::TBancoTeste& banco, const std::string& tabela, const std::filesystem::path& pasta) {
  const auto d = banco.Dados();
  TExecucao programa;
  if (banco.Driver() == TDriver::Firebird) {
    std::filesystem::remove(pasta / "copia.fbk");
    programa.Programa = "gbak";
    programa.Argumentos = {"-b", "-user", d.Usuario, "-password", d.Senha,
                           d.Host + "/" + std::to_string(d.Porta) + ":" + d.Banco, (pasta / "copia.fbk").string()};
  } else {
    programa.Programa = "pg_dump";
    programa.Argumentos = {"-h", d.Host, "-p", std::to_string(d.Porta), "-U", d.Usuario, "-t", tabela,
                           "-f", (pasta / "copia.sql").string(), d.Banco};
    programa.Ambiente["PGPASSWORD"] = d.Senha;
  }
  auto r = ExecutarProcesso(programa);
  if (r.Codigo != 0) throw std::runtime_error(programa.Programa + " falhou: " + r.Saida);
}

}  // namespace

int main(int argc, char** argv) {
  const long linhas = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long atualizacoes = argc > 2 ? std::atol(argv[2]) : 100000;
  const long alvo = argc > 3 ? std::atol(argv[3]) : 10000;
  const std::string so = argc > 4 ? argv[4] : "";

  teste::TPastaTemporaria pasta;
  IniciarLog(pasta / "logs");
  TExecucao nuvem;
  nuvem.Programa = std::string(NUVEM_DEV_EXE);
  nuvem.Argumentos = {"--porta", "0", "--dados", pasta.Caminho().string()};
  TProcessoFilho processo(nuvem, pasta / "nuvem.txt");
  std::string url;
  for (int i = 0; i < 500 && url.empty(); ++i) {
    std::string saida = teste::LerTudo(pasta / "nuvem.txt");
    auto onde = saida.find("http://");
    if (onde != std::string::npos && saida.find(" (dados") != std::string::npos) {
      url = saida.substr(onde, saida.find(' ', onde) - onde);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("nuvem-dev em %s; %ld linhas; %ld atualizacoes sobre %ld linhas\n", url.c_str(), linhas, atualizacoes, alvo);

  for (TDriver driver : {TDriver::Firebird, TDriver::Postgres}) {
    const bool pg = driver == TDriver::Postgres;
    if (!so.empty() && so != (pg ? "postgres" : "firebird")) continue;
    teste::TBancoTeste banco(driver);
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

    const std::string servidor = pg ? "postgres" : "firebird";
    TFase leitura(servidor);
    long lidas = LerTudo(*con, pg ? "mistura" : "MISTURA");
    const double bruto = leitura.Parede();
    const std::string cpu_leitura = leitura.Cpu();

    TFase paginada(servidor);
    long lidas_paginadas = LerPaginado(*con, pg ? "mistura" : "MISTURA", ColunaDaCarga(*con, pg ? "mistura" : "MISTURA"));
    const double t_paginada = paginada.Parede();
    const std::string cpu_paginada = paginada.Cpu();

    TFase despejo(servidor);
    Despejar(banco, pg ? "mistura" : "MISTURA", pasta.Caminho());
    const double t_despejo = despejo.Parede();
    const std::string cpu_despejo = despejo.Cpu();

    TFase fase_carga(servidor);
    TResultadoEnvio carga = CargaInicial(config);
    const double t_carga = fase_carga.Parede();
    const std::string cpu_carga = fase_carga.Cpu();
    const double cpu_agente_carga = CpuDoAgente() - fase_carga.Agente;
    if (!carga.Erro.empty() || carga.Itens != linhas || lidas != linhas || lidas_paginadas != linhas) {
      std::printf("ERRO na carga: %s (%lld de %ld)\n", carga.Erro.c_str(), static_cast<long long>(carga.Itens), linhas);
      return 1;
    }

    // Updates spread over fewer rows: the journal folds them per window.
    con->Executar(pg ? "do $$ begin for i in 0.." + std::to_string(atualizacoes - 1) +
                           " loop update mistura set codigo = codigo + 1 where id = i % " + std::to_string(alvo) +
                           "; end loop; end $$"
                     : "execute block as declare i integer = 0; begin while (i < " + std::to_string(atualizacoes) +
                           ") do begin update MISTURA set CODIGO = CODIGO + 1 where ID = mod(:i, " +
                           std::to_string(alvo) + "); i = i + 1; end end");
    TFase fase_journal(servidor);
    TResultadoEnvio subida = SubirJournal(config);
    const double t_subida = fase_journal.Parede();
    const std::string cpu_journal = fase_journal.Cpu();

    const double taxa_carga = static_cast<double>(linhas) / t_carga;
    const double taxa_bruta = static_cast<double>(linhas) / bruto;
    const double taxa_journal = static_cast<double>(atualizacoes) / t_subida;
    const char* nome = teste::NomeDoDriver(driver);
    std::printf("%-9s leitura crua (camada) %8.0f linhas/s em %6.2f s | %s\n", nome, taxa_bruta, bruto, cpu_leitura.c_str());
    std::printf("%-9s carga                 %8.0f linhas/s em %6.2f s | %s\n", nome, taxa_carga, t_carga, cpu_carga.c_str());
    const double taxa_paginada = static_cast<double>(linhas) / t_paginada;
    std::printf("%-9s leitura paginada      %8.0f linhas/s em %6.2f s | %s\n", nome, taxa_paginada, t_paginada,
                cpu_paginada.c_str());
    std::printf("%-9s carga/leitura crua %.2f | carga/leitura paginada (as leituras da propria carga) %.2f\n", nome,
                taxa_carga / taxa_bruta, taxa_carga / taxa_paginada);
    const char* despejo_nome = pg ? "pg_dump -t" : "gbak -b";
    std::printf("%-9s %-21s %8.0f linhas/s em %6.2f s | %s\n", nome, despejo_nome,
                static_cast<double>(linhas) / t_despejo, t_despejo, cpu_despejo.c_str());
    std::printf("%-9s carga/%s %.2f | CPU do agente na carga: %.2f us por linha\n", nome, despejo_nome,
                t_despejo / t_carga, cpu_agente_carga * 1e6 / static_cast<double>(linhas));
    std::printf("%-9s journal %8.0f mudancas/s em %6.2f s (%lld itens apos dobrar) | %s | journal/carga %.2f | erro: %s\n",
                nome, taxa_journal, t_subida, static_cast<long long>(subida.Itens), cpu_journal.c_str(),
                taxa_journal / taxa_carga, subida.Erro.empty() ? "nenhum" : subida.Erro.c_str());
    std::printf("%-9s pico de memoria do agente ate aqui: %ld MB\n", nome, PicoMemoriaMB());
    std::fflush(stdout);
  }
  return 0;
}
