// The price the ERP pays for capture: its transactions per second under a
// standard OLTP load without capture, with capture, with capture while the
// agent uploads the journal to a nuvem-dev of its own without pause, with
// the capture as earlier versions installed it (the journal indexed on
// table id and UUID as well), and with the rows' identity alone (the capture
// installed and its journal triggers switched off: the UUID column, its
// unique index and, on Firebird, the trigger that fills it), in the same run.
// The last one splits the price in two: what every row's identity in the
// mirror costs, and what the journal costs on top of it.
//
// PostgreSQL: pgbench's TPC-B-like script (scale 10, 4 clients) on four
// databases initialised alike, the capture installed on three of them by the
// product's own installation. Firebird: a mix of our own on four databases
// alike, 4 clients each on its own attachment, every transaction one insert,
// two updates and a read. The phases rotate from round to round (sem, com,
// subida, antiga, uuid; com, subida, antiga, uuid, sem; ...) and each starts
// after a checkpoint with empty journals, so a busy machine slows every
// phase alike rather than one; each phase is set against the "sem" of its
// own round, and the median of those ratios is printed beside the totals.
// Each phase also prints, on PostgreSQL, the CPU per transaction of the
// backends of its database (the agent's included while it uploads).
//
//   bench_erp [segundos_por_fase] [rodadas] [firebird|postgres]
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_bancos_teste.h"
#include "capture_fb/u_captura_fb3.h"
#include "capture_fb/u_reestrutura.h"
#include "capture_fb/u_tabnova.h"
#include "capture_pg/u_captura_pg.h"
#include "db/u_db.h"
#include "foundation/u_http.h"
#include "foundation/u_json.h"
#include "foundation/u_log.h"
#include "platform/u_processo.h"
#include "upstream/u_sync.h"
#include "upstream/u_vigia.h"
#include "u_medida_subida.h"

using namespace veltrane;
using namespace veltrane::bench;

namespace {

enum class TFaseErp { Sem, Com, Subida, Antiga, Uuid };
const char* NomeDaFase(TFaseErp f) {
  switch (f) {
    case TFaseErp::Sem: return "sem captura";
    case TFaseErp::Com: return "com captura";
    case TFaseErp::Subida: return "com captura e subida";
    case TFaseErp::Antiga: return "com a captura antiga";
    case TFaseErp::Uuid: return "so a identidade (uuid)";
  }
  return "";
}

struct TMedida {
  long Transacoes = 0;
  double Segundos = 0;
  double CpuBanco = 0;  // the database server's CPU seconds in the phase
  double Tps() const { return Segundos > 0 ? static_cast<double>(Transacoes) / Segundos : 0; }
};

// CPU seconds of the PostgreSQL backends connected to database `banco`,
// sampled every 100 ms while `parar` is false: a backend's time is gone from
// /proc once its connection ends, so each one's last sample counts. The
// sampler shares the machine with what it measures, so a process is looked
// at once: a backend is then read by its pid alone, and a process that is
// not PostgreSQL's is passed over (a backend just forked still shows the
// server's command line, so those are looked at again).
double CpuDosBackends(const std::string& banco, const std::atomic<bool>& parar) {
  std::map<int, double> backends;
  std::set<int> alheios;
  const std::string marca = " " + banco + " ";
  while (!parar) {
    for (const auto& entrada : std::filesystem::directory_iterator("/proc")) {
      const std::string nome = entrada.path().filename().string();
      if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
      const int pid = std::atoi(nome.c_str());
      if (alheios.count(pid)) continue;
      if (!backends.count(pid)) {
        std::ifstream titulo(entrada.path() / "cmdline");
        std::string texto;
        std::getline(titulo, texto, '\0');
        if (texto.find("postgres") == std::string::npos) alheios.insert(pid);
        if (texto.rfind("postgres: ", 0) != 0 || texto.find(marca) == std::string::npos) continue;
      }
      const double cpu = CpuDoProcesso(pid);
      if (cpu > 0) backends[pid] = cpu;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double total = 0;
  for (const auto& [pid, cpu] : backends) total += cpu;
  return total;
}

// ---- PostgreSQL: pgbench ------------------------------------------------------------

TExecucao Pgbench(const teste::TBancoTeste& banco, std::vector<std::string> argumentos) {
  const auto d = banco.Dados();
  TExecucao pgbench;
  pgbench.Programa = "pgbench";
  pgbench.Argumentos = {"-h", d.Host, "-p", std::to_string(d.Porta), "-U", d.Usuario};
  pgbench.Argumentos.insert(pgbench.Argumentos.end(), argumentos.begin(), argumentos.end());
  pgbench.Argumentos.push_back(d.Banco);
  pgbench.Ambiente = {{"PGPASSWORD", d.Senha}};
  return pgbench;
}

void PrepararPgbench(const teste::TBancoTeste& banco, int escala) {
  auto r = ExecutarProcesso(Pgbench(banco, {"-i", "-q", "-s", std::to_string(escala)}));
  if (r.Codigo != 0) throw std::runtime_error("pgbench -i falhou: " + r.Saida);
}

// Transactions pgbench completed in `segundos` with 4 clients.
long RodarPgbench(const teste::TBancoTeste& banco, int segundos, double& parede) {
  auto r = ExecutarProcesso(Pgbench(banco, {"-n", "-c", "4", "-j", "2", "-T", std::to_string(segundos)}));
  if (r.Codigo != 0) throw std::runtime_error("pgbench falhou: " + r.Saida);
  // Each figure is read from just after its own label, whatever the label's length.
  const auto depois_de = [&](const std::string& rotulo) -> const char* {
    const auto onde = r.Saida.find(rotulo);
    if (onde == std::string::npos) throw std::runtime_error("pgbench sem \"" + rotulo + "\": " + r.Saida);
    return r.Saida.c_str() + onde + rotulo.size();
  };
  parede = std::atof(depois_de("duration: "));
  return std::atol(depois_de("number of transactions actually processed: "));
}

// ---- Firebird: a mix of our own -----------------------------------------------------

constexpr int kContas = 100000, kItens = 10000;

void PrepararMistura(const teste::TBancoTeste& banco) {
  auto con = banco.Conectar();
  con->Executar("create table CONTA (ID integer not null primary key, SALDO numeric(15,2) not null, NOME "
                "varchar(40), ATUALIZADA timestamp)");
  con->Executar("create table ITEM (ID integer not null primary key, QTD integer not null, DESCRICAO varchar(40))");
  con->Executar("create table MOVIMENTO (ID bigint not null primary key, CONTA integer not null, ITEM integer not "
                "null, VALOR numeric(15,2) not null, MOMENTO timestamp not null)");
  con->Executar("create sequence MOVIMENTO_SEQ");
  con->Executar("execute block as declare i integer = 1; begin while (i <= " + std::to_string(kContas) +
                ") do begin insert into CONTA values (:i, 0, 'conta ' || :i, current_timestamp); i = i + 1; end end");
  con->Executar("execute block as declare i integer = 1; begin while (i <= " + std::to_string(kItens) +
                ") do begin insert into ITEM values (:i, 1000000, 'item ' || :i); i = i + 1; end end");
}

// Transactions the 4 clients completed in `segundos`; a transaction that
// met another's update of the same row is undone and not counted.
long RodarMistura(const teste::TBancoTeste& banco, int segundos, double& parede, long& conflitos) {
  std::atomic<long> feitas{0}, desfeitas{0};
  const auto inicio = Relogio::now();
  const auto fim = inicio + std::chrono::seconds(segundos);
  std::vector<std::thread> clientes;
  for (int c = 0; c < 4; ++c) {
    clientes.emplace_back([&, c] {
      auto con = banco.Conectar();
      auto inserir = con->Preparar("insert into MOVIMENTO (ID, CONTA, ITEM, VALOR, MOMENTO) values "
                                   "(gen_id(MOVIMENTO_SEQ, 1), :c, :i, :v, current_timestamp)");
      auto conta = con->Preparar("update CONTA set SALDO = SALDO + :v, ATUALIZADA = current_timestamp where ID = :c");
      auto item = con->Preparar("update ITEM set QTD = QTD - 1 where ID = :i");
      std::mt19937 sorte(static_cast<unsigned>(c) * 7919u + 1u);
      std::uniform_int_distribution<int> qual_conta(1, kContas), qual_item(1, kItens), valor(-5000, 5000);
      while (Relogio::now() < fim) {
        const int c_id = qual_conta(sorte), i_id = qual_item(sorte);
        const TValor v = TValor::Decimal(std::to_string(valor(sorte)) + ".25");
        try {
          TTransacao tx(*con);
          inserir->Executar({{"c", c_id}, {"i", i_id}, {"v", v}});
          conta->Executar({{"c", c_id}, {"v", v}});
          item->Executar({{"i", i_id}});
          con->ValorUnico("select SALDO from CONTA where ID = :c", {{"c", c_id}});
          tx.Confirmar();
          ++feitas;
        } catch (const EBanco&) {
          ++desfeitas;
        }
      }
    });
  }
  for (auto& t : clientes) t.join();
  parede = Desde(inicio);
  conflitos = desfeitas;
  return feitas;
}

// ---- The agent ------------------------------------------------------------------------

// How a database of the run has the capture installed.
enum class TVariante { Atual, Antiga, SoUuid };

// Enrols an agent in the nuvem-dev at `url`, installs the capture in the
// database with the product's own installation (on Firebird with every UUID
// filled) and uploads the structures, as a new installation's first cycle
// would. Antiga: the journal also gets the index on (TB, SID) that earlier
// versions created. SoUuid: the journal triggers are then switched off,
// leaving each row's identity (the UUID column, its index and, on
// Firebird, the trigger that fills it).
TConfigAgente Instalar(const teste::TBancoTeste& banco, const std::string& url, TVariante variante) {
  const bool pg = banco.Driver() == TDriver::Postgres;
  const char* sufixo = variante == TVariante::Antiga ? "-ANTIGA" : variante == TVariante::SoUuid ? "-UUID" : "";
  const char letra = variante == TVariante::Antiga ? 'A' : variante == TVariante::SoUuid ? 'U' : 'G';
  const std::string codigo = std::string(pg ? "ERP-PG" : "ERP-FB") + sufixo;
  const std::string prefixo = std::string(pg ? "EP" : "EF") + letra;
  PostarJson(url + "/dev/codigos", "{\"codigo\":\"" + codigo + "\",\"sgbd\":\"" + (pg ? "postgres" : "firebird") +
                                       "\",\"cliente\":\"Bench\",\"prefixo\":\"" + prefixo + "\"}",
             "");
  TConfigAgente config = banco.Config();
  config.Endpoint = url;
  auto r = PostarJson(url + "/api/v1/ativacao", "{\"codigo\":\"" + codigo + "\",\"manifesto\":{\"tabelas\":[]}}", "");
  auto dados = LerJson(r.Texto).value()["data"];
  config.Token = dados["token"];
  config.AgenteUUID = dados["agenteuuid"];
  config.Prefixo = dados["prefixoobjetos"];
  if (pg) {
    auto con = banco.Conectar();
    CriarEstruturaPg(*con, config.Prefixo, nullptr);
  } else {
    const auto d = banco.Dados();
    CriarEstrutura(d.Host, d.Porta, d.Banco, d.Usuario, d.Senha, config.Prefixo, nullptr, nullptr);
    auto con = banco.Conectar();
    while (PreencherHistorico(*con, config.Prefixo, 100000000) > 0) {
    }
  }
  const std::string p = PrefixoConferido(config.Prefixo);
  if (variante == TVariante::Antiga) banco.Conectar()->Executar("create index " + p + "J_TBSID on " + p + "J (TB, SID)");
  ReconciliarEstrutura(config, true);
  if (variante == TVariante::SoUuid) {
    auto con = banco.Conectar();
    std::vector<std::string> comandos;
    if (pg) {
      auto c = con->Consultar("select tgrelid::regclass::text, tgname from pg_trigger where not tgisinternal");
      while (c->Proxima()) {
        comandos.push_back("alter table " + c->Valor(0).ComoTexto() + " disable trigger \"" + c->Valor(1).ComoTexto() +
                           "\"");
      }
    } else {
      auto c = con->Consultar("select trim(rdb$trigger_name) from rdb$triggers where rdb$relation_name is not null "
                              "and coalesce(rdb$system_flag, 0) = 0");
      while (c->Proxima()) {
        const std::string nome = c->Valor(0).ComoTexto();
        if (EhGatilhoDeCaptura(nome, config.Prefixo, "T")) comandos.push_back("alter trigger " + nome + " inactive");
      }
    }
    if (comandos.empty()) throw std::runtime_error("nenhum gatilho de captura para desligar");
    for (const auto& sql : comandos) con->Executar(sql);
  }
  return config;
}

// Uploads until the journal is empty: the agent catching up between phases.
void Esvaziar(const TConfigAgente& config) {
  while (ContarPendentesJournal(config) > 0) {
    auto r = SubirJournal(config);
    if (!r.Erro.empty()) throw std::runtime_error("subida falhou: " + r.Erro);
  }
}

// The agent's upload, run after run, while `parar` is false; a run that found
// nothing waits 100 ms. Returns the items sent.
void SubirSemParar(const TConfigAgente& config, const std::atomic<bool>& parar, std::atomic<long>& itens) {
  while (!parar) {
    auto r = SubirJournal(config);
    itens += static_cast<long>(r.Itens);
    if (!r.Erro.empty()) Logar("subida do bench falhou: " + r.Erro, true);
    if (r.Itens == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int segundos = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rodadas = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string qual = argc > 3 ? argv[3] : "postgres";
  const bool pg = qual != "firebird";
  const TDriver driver = pg ? TDriver::Postgres : TDriver::Firebird;

  teste::TPastaTemporaria pasta;
  IniciarLog(pasta / "logs");
  TNuvemDevBench nuvem(pasta);
  if (nuvem.Url.empty()) {
    std::fprintf(stderr, "nuvem-dev nao subiu\n");
    return 1;
  }

  teste::TBancoTeste sem(driver), com(driver), antiga(driver), uuid(driver);
  for (const auto* banco : {&sem, &com, &antiga, &uuid}) {
    if (pg) PrepararPgbench(*banco, 10);
    else PrepararMistura(*banco);
  }
  // The installation rewrites every row once (the UUID column), which
  // leaves the captured databases with dead rows and grown indexes that the
  // one without capture lacks. On PostgreSQL every database is then rewritten
  // whole, tables and indexes packed alike. On Firebird the database without
  // capture has its rows rewritten as the installation does, so both have
  // the same free space for the load's updates.
  const TConfigAgente config = Instalar(com, nuvem.Url, TVariante::Atual);
  const TConfigAgente config_antiga = Instalar(antiga, nuvem.Url, TVariante::Antiga);
  const TConfigAgente config_uuid = Instalar(uuid, nuvem.Url, TVariante::SoUuid);
  for (const auto* banco : {&sem, &com, &antiga, &uuid}) {
    auto con = banco->Conectar();
    if (pg) {
      con->Executar("vacuum full analyze");
    } else if (banco == &sem) {
      for (const char* tabela : {"CONTA", "ITEM"}) con->Executar(std::string("update ") + tabela + " set ID = ID");
    }
  }
  // A first short load on each, not counted: caches warm, first rows pruned.
  for (const auto* banco : {&sem, &com, &antiga, &uuid}) {
    double parede = 0;
    long conflitos = 0;
    if (pg) RodarPgbench(*banco, 5, parede);
    else RodarMistura(*banco, 5, parede, conflitos);
  }

  std::printf("%s, %s, 4 clientes, %d s por fase, %d rodadas; a captura antiga tem o indice (TB, SID) no journal; "
              "so a identidade: a captura instalada, os gatilhos do journal desligados\n",
              pg ? "PostgreSQL" : "Firebird", pg ? "pgbench TPC-B, escala 10" : "1 insert + 2 updates + 1 leitura por transacao",
              segundos, rodadas);
  std::map<TFaseErp, TMedida> total;
  std::map<TFaseErp, std::vector<double>> razoes;  // each round's phase against that round's "sem"
  const TFaseErp ordem[] = {TFaseErp::Sem, TFaseErp::Com, TFaseErp::Subida, TFaseErp::Antiga, TFaseErp::Uuid};
  constexpr int kFases = 5;
  for (int rodada = 0; rodada < rodadas; ++rodada) {
    std::map<TFaseErp, double> desta;
    for (int k = 0; k < kFases; ++k) {
      const TFaseErp fase = ordem[(k + rodada) % kFases];
      const teste::TBancoTeste& banco = fase == TFaseErp::Sem      ? sem
                                        : fase == TFaseErp::Antiga ? antiga
                                        : fase == TFaseErp::Uuid   ? uuid
                                                                   : com;
      Esvaziar(config);
      Esvaziar(config_antiga);
      {
        auto con = banco.Conectar();
        if (pg) con->Executar("checkpoint");
      }
      std::atomic<bool> parar{false};
      std::atomic<long> subidos{0};
      std::thread agente;
      if (fase == TFaseErp::Subida) agente = std::thread(SubirSemParar, std::cref(config), std::cref(parar), std::ref(subidos));
      std::atomic<bool> fim_da_fase{false};
      double cpu_backends = 0;
      std::thread amostras;
      if (pg) amostras = std::thread([&] { cpu_backends = CpuDosBackends(banco.Banco(), fim_da_fase); });
      TMedida m;
      long conflitos = 0;
      m.Transacoes = pg ? RodarPgbench(banco, segundos, m.Segundos) : RodarMistura(banco, segundos, m.Segundos, conflitos);
      fim_da_fase = true;
      if (amostras.joinable()) amostras.join();
      m.CpuBanco = cpu_backends;
      parar = true;
      if (agente.joinable()) agente.join();
      const long pendentes = ContarPendentesJournal(fase == TFaseErp::Antiga ? config_antiga : config);
      std::printf("rodada %d  %-22s %8.1f tps", rodada + 1, NomeDaFase(fase), m.Tps());
      if (pg) std::printf("  backends %5.0f us de CPU por transacao", m.CpuBanco * 1e6 / static_cast<double>(std::max(1L, m.Transacoes)));
      if (!pg) std::printf("  (%ld desfeitas por conflito)", conflitos);
      if (fase == TFaseErp::Subida) std::printf("  subidos %ld itens, %ld linhas no journal ao fim", subidos.load(), pendentes);
      // Its journal stays empty, or the phase measured more than the identity.
      if (fase == TFaseErp::Uuid) std::printf("  %ld linhas no journal", ContarPendentesJournal(config_uuid));
      std::printf("\n");
      std::fflush(stdout);
      desta[fase] = m.Tps();
      auto& t = total[fase];
      t.Transacoes += m.Transacoes;
      t.Segundos += m.Segundos;
      t.CpuBanco += m.CpuBanco;
    }
    for (const auto fase : ordem) razoes[fase].push_back(desta[fase] / desta[TFaseErp::Sem]);
  }
  const double base = total[TFaseErp::Sem].Tps();
  for (const auto fase : ordem) {
    const auto& t = total[fase];
    auto& r = razoes[fase];
    std::sort(r.begin(), r.end());
    const double mediana = r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
    std::printf("%-22s %8.1f tps  razao %.2f  (mediana das rodadas %.2f, de %.2f a %.2f)", NomeDaFase(fase), t.Tps(),
                t.Tps() / base, mediana, r.front(), r.back());
    if (pg) std::printf("  backends %5.0f us de CPU por transacao", t.CpuBanco * 1e6 / static_cast<double>(std::max(1L, t.Transacoes)));
    std::printf("\n");
  }
  return 0;
}
