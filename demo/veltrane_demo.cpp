// VeltraneDemo [firebird|postgres]: the agent end to end on this machine,
// for someone meeting it for the first time. It builds a small ERP database
// (Portuguese names and accents, money as NUMERIC, dates, a photo blob, a
// table without a primary key) on the loopback servers that scripts/servidores
// started, starts nuvem-dev, enrols, installs the capture structure, runs the
// console agent in continuous mode, makes changes in the ERP and in the
// cloud, and shows, step by step, that the mirror and the ERP agree. It
// stops the programs it started; the database and the agent's folder (its
// log included) stay for a look afterwards.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "control/u_ativacao.h"
#include "control/u_instalacao.h"
#include "db/u_acesso.h"
#include "db/u_db.h"
#include "foundation/u_config.h"
#include "foundation/u_http.h"
#include "foundation/u_json.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"
#include "platform/u_plataforma.h"
#include "platform/u_processo.h"
#include "upstream/u_sync.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TRelogio = std::chrono::steady_clock;

// Set while the program's globals are initialised, before main runs, so the times that Passo and
// the closing line print count from the start of the program.
const TRelogio::time_point kInicio = TRelogio::now();
// Must equal the highest number given to Passo in Rodar; it is only the total printed after the
// slash.
constexpr int kPassos = 7;
// Kept as text because it goes unchanged into the agent's environment and into the title of step
// 4.
constexpr const char* kIntervalo = "2";  // seconds between the agent's cycles

// ---- What the demonstration says ----------------------------------------------

void Passo(int n, const std::string& texto) {
  // Whole seconds, cut and not rounded: 12.9 s after the start shows as 12s.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(TRelogio::now() - kInicio).count();
  std::printf("\n[%d/%d] %s   (%llds)\n", n, kPassos, texto.c_str(), static_cast<long long>(s));
  // Flushed at once: stdout into a pipe or a file is buffered in blocks, and a step's title would
  // appear long after the work it announces.
  std::fflush(stdout);
}

void Dizer(const std::string& texto) {
  std::printf("      %s\n", texto.c_str());
  std::fflush(stdout);
}

// ---- The servers' settings ----------------------------------------------------

std::map<std::string, std::string> Servidores() {
  // Without the variable the default folder is used; a file that cannot be opened there ends the
  // demonstration with the hint to start the servers.
  const char* pasta = std::getenv("VELTRANE_TESTE_DIR");
  const std::string arquivo = std::string(pasta ? pasta : "/var/lib/veltrane-teste") + "/servidores.env";
  std::ifstream entrada(arquivo);
  if (!entrada) throw std::runtime_error("nao achei " + arquivo + ": rode scripts/servidores antes");
  std::map<std::string, std::string> valores;
  for (std::string linha; std::getline(entrada, linha);) {
    // Cut at the first '=' only, so a value may hold more of them: "CHAVE=a=b" gives the key CHAVE
    // and the value "a=b". A line without '=' is passed over, a repeated key keeps its last value,
    // and quotes or spaces are kept as they are.
    auto igual = linha.find('=');
    if (igual != std::string::npos) valores[linha.substr(0, igual)] = linha.substr(igual + 1);
  }
  return valores;
}

// ---- The sample ERP -------------------------------------------------------------

// The names as each server keeps unquoted ones.
struct TNomes {
  bool Pg;
  // Firebird folds unquoted names to upper case and PostgreSQL to lower case. In SQL either
  // spelling would do, but the same text is also the table name asked of the mirror and the column
  // key in the JSON rows, where nothing folds it: PRODUTO must be "produto" there on PostgreSQL.
  std::string operator()(const std::string& nome) const { return Pg ? MinusculasAscii(nome) : nome; }
};

// The tables that are counted, compared and shown. One created in CriarTabelas but not listed here
// would never be checked against the mirror.
const std::vector<std::string> kTabelas = {"CLIENTE", "PRODUTO", "PEDIDO", "MOVIMENTO_CAIXA"};

// A tiny PNG (a 1x1 orange pixel): the product photo kept as a binary blob.
std::string Foto() {
  static const unsigned char png[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00,
      0x0C, 0x49, 0x44, 0x41, 0x54, 0x08, 0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18,
      0xDD, 0x8D, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  // The length is given because the data holds zero bytes; built from the pointer alone, the
  // string would end at the first of them.
  return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

// CLIENTE has to be created before PEDIDO, which references it. No UUID column is declared here:
// the tables start as an ERP would have them.
void CriarTabelas(TConexao& con, bool pg) {
  const TNomes n{pg};
  // The Firebird database is created with character set NONE, so each text column names its own;
  // PostgreSQL has one encoding for the whole database and takes no such clause.
  const std::string texto = pg ? "" : " character set WIN1252";
  const std::string binario = pg ? "bytea" : "blob sub_type 0";
  con.Executar("create table " + n("CLIENTE") + " (" + n("ID") + " integer not null primary key, " + n("NOME") +
               " varchar(60)" + texto + " not null, " + n("CIDADE") + " varchar(40)" + texto + ", " + n("DESDE") +
               " date, " + n("LIMITE_CREDITO") + " numeric(12,2))");
  con.Executar("create table " + n("PRODUTO") + " (" + n("CODIGO") + " integer not null primary key, " +
               n("DESCRICAO") + " varchar(80)" + texto + " not null, " + n("PRECO") + " numeric(12,2), " + n("FOTO") +
               " " + binario + ")");
  con.Executar("create table " + n("PEDIDO") + " (" + n("ID") + " integer not null primary key, " + n("CLIENTE_ID") +
               " integer references " + n("CLIENTE") + ", " + n("EMISSAO") + " timestamp, " + n("TOTAL") +
               " numeric(12,2), " + n("OBSERVACAO") + " varchar(120)" + texto + ")");
  // Cash entries: a table without a primary key, as many ERPs have.
  con.Executar("create table " + n("MOVIMENTO_CAIXA") + " (" + n("DATA") + " date, " + n("HISTORICO") +
               " varchar(80)" + texto + ", " + n("VALOR") + " numeric(12,2))");
}

// Builds one statement with a numbered parameter per column: ID and NOME on PostgreSQL give
// "insert into cliente (id, nome) values (:p0, :p1)". The values are bound and never pasted into
// the SQL, so accents and quotes need no escaping. The loop runs over colunas, so valores must
// hold at least as many entries, in the same order.
void Inserir(TConexao& con, bool pg, const std::string& tabela, const std::vector<std::string>& colunas,
             const std::vector<TValor>& valores) {
  const TNomes n{pg};
  std::string sql = "insert into " + n(tabela) + " (";
  std::string marcas;
  TParametros parametros;
  for (size_t i = 0; i < colunas.size(); ++i) {
    sql += (i ? ", " : "") + n(colunas[i]);
    marcas += (i ? ", :p" : ":p") + std::to_string(i);
    parametros.Definir("p" + std::to_string(i), valores[i]);
  }
  con.Executar(sql + ") values (" + marcas + ")", parametros);
}

// Runs before the capture is installed, so these rows reach the mirror through the initial load
// and not through the journal. Customers go in before the orders that reference them. Steps 5 and
// 6 rely on some of the rows: customer 2, product 10 and the cash entry "Sangria" must keep those
// values.
void PreencherErp(TConexao& con, bool pg) {
  const std::vector<std::string> cli = {"ID", "NOME", "CIDADE", "DESDE", "LIMITE_CREDITO"};
  Inserir(con, pg, "CLIENTE", cli, {1, "José da Conceição", "São Paulo", TValor::Data(2019, 3, 14), TValor::Decimal("15000.00")});
  Inserir(con, pg, "CLIENTE", cli, {2, "Padaria Pão de Açúcar", "Florianópolis", TValor::Data(2021, 7, 1), TValor::Decimal("2500.50")});
  Inserir(con, pg, "CLIENTE", cli, {3, "Ótica Visão Clara", "Goiânia", TValor::Data(2023, 11, 30), TValor::Decimal("800.00")});
  const std::vector<std::string> pro = {"CODIGO", "DESCRICAO", "PRECO", "FOTO"};
  // Amounts are given as decimal text, so 24.90 never passes through a binary floating-point
  // number, which could not hold it exactly.
  Inserir(con, pg, "PRODUTO", pro, {10, "Café torrado 500 g", TValor::Decimal("24.90"), TValor::Binario(Foto())});
  // An empty TValor stands for NULL: this product has no photo.
  Inserir(con, pg, "PRODUTO", pro, {11, "Pão francês (kg)", TValor::Decimal("16.50"), TValor()});
  Inserir(con, pg, "PRODUTO", pro, {12, "Açúcar cristal 1 kg", TValor::Decimal("5.79"), TValor()});
  const std::vector<std::string> ped = {"ID", "CLIENTE_ID", "EMISSAO", "TOTAL", "OBSERVACAO"};
  Inserir(con, pg, "PEDIDO", ped, {100, 1, TValor::DataHora({2026, 12, 1, 9, 30, 0, 0}), TValor::Decimal("49.80"), "entrega às 10h"});
  Inserir(con, pg, "PEDIDO", ped, {101, 2, TValor::DataHora({2026, 12, 2, 14, 5, 0, 0}), TValor::Decimal("165.00"), TValor()});
  const std::vector<std::string> mov = {"DATA", "HISTORICO", "VALOR"};
  Inserir(con, pg, "MOVIMENTO_CAIXA", mov, {TValor::Data(2026, 12, 1), "Abertura do caixa", TValor::Decimal("200.00")});
  Inserir(con, pg, "MOVIMENTO_CAIXA", mov, {TValor::Data(2026, 12, 1), "Venda balcão", TValor::Decimal("49.80")});
  Inserir(con, pg, "MOVIMENTO_CAIXA", mov, {TValor::Data(2026, 12, 1), "Sangria", TValor::Decimal("-100.00")});
}

// ---- Source and mirror ------------------------------------------------------------

using TLinhas = std::map<std::string, TJson>;  // row UUID -> row as the agent sends it

TLinhas Fonte(TConexao& con, const std::string& tabela) {
  TLinhas linhas;
  auto cursor = con.Consultar("select * from " + tabela);
  const int u = cursor->IndiceDe("UUID");
  while (cursor->Proxima()) {
    const TValor uuid = cursor->Valor(static_cast<size_t>(u));
    // A row that has no UUID yet cannot be paired with the mirror and is left out; Concordam
    // notices the gap by counting the table's rows.
    if (uuid.EhNulo()) continue;
    // Trimmed and lower-cased so that one UUID gives the same key whatever padding or case the
    // database returns; Concorda looks the mirror's syncid up by exact text.
    linhas[MinusculasAscii(std::string(Aparar(uuid.ComoTexto())))] = LinhaParaJson(*cursor);
  }
  return linhas;
}

// The state the steps share. Rodar fills Config, Url and Pasta as it goes; the methods only read
// them, and those that ask for the mirror need Url and Config.AgenteUUID, so they work only after
// step 3.
struct TDemo {
  bool Pg = false;
  TNomes N{false};
  TConfigAgente Config;
  std::string Url;
  fs::path Pasta;

  TLinhas Espelho(const std::string& tabela) const {
    auto r = ObterJson(Url + "/dev/espelho?agente=" + Config.AgenteUUID + "&tabela=" + tabela, "");
    TLinhas linhas;
    // An answer that is not JSON becomes a null value, which contains no "data", and the result is
    // an empty map. A failed request thus looks like an empty mirror, and a caller waiting in
    // Esperar simply asks again.
    const TJson corpo = LerJson(r.Texto).value_or(TJson());
    if (corpo.contains("data")) {
      for (const auto& l : corpo["data"]["linhas"]) linhas[l["syncid"]] = l["dados"];
    }
    return linhas;
  }

  // The mirror agrees with the ERP when it holds the same rows and each of
  // its values is the ERP's. A row the cloud itself wrote holds only the
  // columns the cloud sent (no UUID column, no photo): those must match.
  static bool Concorda(const TLinhas& fonte, const TLinhas& espelho) {
    // With equal sizes and unique keys, finding every mirror row in the source proves that both
    // hold the same UUIDs; no second pass over the source is needed to find a row missing from the
    // mirror.
    if (fonte.size() != espelho.size()) return false;
    for (const auto& [uuid, linha] : espelho) {
      auto achada = fonte.find(uuid);
      if (achada == fonte.end()) return false;
      for (const auto& [coluna, valor] : linha.items()) {
        // Checked in one direction only: a mirror row with CODIGO, DESCRICAO and PRECO agrees with
        // an ERP row that also has FOTO, but a column present only in the mirror, or with another
        // value, does not.
        if (!achada->second.contains(coluna) || achada->second[coluna] != valor) return false;
      }
    }
    return true;
  }

  // Every row of the ERP is there (on Firebird the old rows get their UUIDs
  // first, and a row without one is not in the comparison yet).
  bool Concordam() const {
    auto con = ConectarConfig(Config);
    for (const auto& t : kTabelas) {
      const TLinhas fonte = Fonte(*con, N(t));
      // The table's own count reveals rows that Fonte left out: 3 rows of which one lacks its UUID
      // give 3 against 2, and the answer is false until the UUID is filled in.
      if (con->ValorUnico("select count(*) from " + N(t)).ComoInteiro() != static_cast<int64_t>(fonte.size())) {
        return false;
      }
      if (!Concorda(fonte, Espelho(N(t)))) return false;
    }
    return true;
  }

  // Before the installation there is no mirror to compare with.
  void MostrarErp() const {
    auto con = ConectarConfig(Config);
    std::printf("      %-18s %6s\n", "tabela", "linhas");
    for (const auto& t : kTabelas) {
      // Counted with SQL and not through Fonte, which needs the UUID column that these tables do
      // not have yet.
      std::printf("      %-18s %6lld\n", N(t).c_str(),
                  static_cast<long long>(con->ValorUnico("select count(*) from " + N(t)).ComoInteiro()));
    }
    std::fflush(stdout);
  }

  void MostrarTabelas() const {
    auto con = ConectarConfig(Config);
    std::printf("      %-18s %6s %8s  %s\n", "tabela", "ERP", "nuvem", "iguais?");
    for (const auto& t : kTabelas) {
      // The ERP figure is the number of rows with a UUID, not the table's full count. Both sides
      // are read afresh here, while the agent may be working, so the figures belong to this moment
      // and not to the check that came before.
      const TLinhas fonte = Fonte(*con, N(t));
      const TLinhas espelho = Espelho(N(t));
      std::printf("      %-18s %6zu %8zu  %s\n", N(t).c_str(), fonte.size(), espelho.size(),
                  Concorda(fonte, espelho) ? "sim" : "NAO");
    }
    std::fflush(stdout);
  }

  // One row on both sides, found by a column's value.
  void MostrarLinha(const std::string& tabela, const std::string& coluna, int valor) const {
    auto con = ConectarConfig(Config);
    TValor uuid = con->ValorUnico("select " + N("UUID") + " from " + N(tabela) + " where " + N(coluna) + " = " +
                                  std::to_string(valor));
    // When no row matches, or its UUID is NULL, id stays empty and the lookup finds nothing under
    // it, so the row is reported as not existing.
    const std::string id = uuid.EhNulo() ? std::string() : MinusculasAscii(std::string(Aparar(uuid.ComoTexto())));
    const TLinhas fonte = Fonte(*con, N(tabela));
    const TLinhas espelho = Espelho(N(tabela));
    auto sem_uuid = [&](const TLinhas& linhas) {
      auto achada = linhas.find(id);
      if (achada == linhas.end()) return std::string("(nao existe)");
      TJson l = achada->second;
      // Taken out of the printed copy so that both lines show the business columns alone; a row
      // written by the cloud would otherwise differ from the ERP's by this column.
      l.erase(N("UUID"));
      return l.dump();  // accents as they are, for the reader
    };
    Dizer(N(tabela) + " " + coluna + "=" + std::to_string(valor) + ":");
    Dizer("  ERP   " + sem_uuid(fonte));
    Dizer("  nuvem " + sem_uuid(espelho));
  }

  // Waits for the condition, saying how long it took.
  void Esperar(const std::string& oque, const std::function<bool()>& condicao) const {
    const auto inicio = TRelogio::now();
    while (!condicao()) {
      if (TRelogio::now() - inicio > 90s) throw std::runtime_error("tempo esgotado esperando: " + oque);
      std::this_thread::sleep_for(300ms);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(TRelogio::now() - inicio).count();
    // Seconds with one decimal, cut: 12345 ms gives 12 and 345 / 100 = 3, shown as "12.3 s".
    Dizer(oque + ": " + std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s");
  }
};

// The agent's own lines, shown as they come, indented under the step.
class TEco {
 public:
  // The thread starts inside the constructor and uses the object through this, so the object has
  // to stay where it was built.
  explicit TEco(fs::path arquivo) : arquivo_(std::move(arquivo)), linha_([this] { Seguir(); }) {}
  ~TEco() {
    parar_ = true;
    // Waits for the thread's last pass over the file; a std::thread destroyed while still joinable
    // would end the program.
    linha_.join();
  }

 private:
  void Seguir() {
    std::ifstream entrada;
    std::string resto;
    while (true) {
      // Read before the file, not after: whatever was written before the stop was asked for is
      // then still picked up in this pass, the last one. Tested after the reading instead, lines
      // arriving in between would be lost.
      const bool ultima = parar_;
      // The file may not exist yet when the thread starts; it is tried again on each pass.
      if (!entrada.is_open()) entrada.open(arquivo_);
      if (entrada.is_open()) {
        // The previous pass ended at the end of the file, and that state stays set on the stream;
        // without clearing it no later read would see what the agent has appended since.
        entrada.clear();
        std::string pedaco(4096, '\0');
        // A full block makes read succeed; a shorter one makes it fail but leaves its bytes in
        // gcount, and they must be used too.
        while (entrada.read(pedaco.data(), static_cast<std::streamsize>(pedaco.size())) || entrada.gcount() > 0) {
          resto.append(pedaco.data(), static_cast<size_t>(entrada.gcount()));
          // Only whole lines are printed. With "a\nb\nc" in hand, a and b are shown and "c" stays
          // in resto until its line end arrives in a later block or pass.
          for (size_t fim; (fim = resto.find('\n')) != std::string::npos; resto.erase(0, fim + 1)) {
            std::printf("        agente | %s\n", resto.substr(0, fim).c_str());
          }
          if (entrada.eof()) break;
        }
        std::fflush(stdout);
      }
      if (ultima) return;
      std::this_thread::sleep_for(100ms);
    }
  }

  fs::path arquivo_;
  std::atomic<bool> parar_{false};
  // Declared last on purpose: members are initialised in order of declaration, and the thread uses
  // arquivo_ and parar_ from its first moment.
  std::thread linha_;
};

// Gathers what a program needs to be started. The working folder is not among the parameters; the
// caller sets it on the result where it matters, as for the agent.
TExecucao Programa(const std::string& programa, std::vector<std::string> argumentos,
                   std::map<std::string, std::string> ambiente = {}, std::string entrada = {}) {
  TExecucao execucao;
  execucao.Programa = programa;
  execucao.Argumentos = std::move(argumentos);
  execucao.Ambiente = std::move(ambiente);
  execucao.Entrada = std::move(entrada);
  return execucao;
}

int Rodar(bool pg) {
  std::printf("=== Veltrane - demonstracao (%s) ===\n", pg ? "PostgreSQL" : "Firebird");
  const fs::path bin = PastaDoExecutavel();
  TDemo demo;
  demo.Pg = pg;
  demo.N = TNomes{pg};
  // Two levels above the programs, with a name per server: programs in /a/b/bin give
  // /a/demo-firebird, and a run on one server leaves the other's folder alone.
  demo.Pasta = bin.parent_path().parent_path() / ("demo-" + std::string(pg ? "postgres" : "firebird"));
  // The earlier run's folder goes entirely, before anything is written there. Old cloud data or
  // output would mix with this run, and the later copy of the agent's program would fail on a file
  // already present.
  fs::remove_all(demo.Pasta);
  fs::create_directories(demo.Pasta / "agente");
  ::setenv("VELTRANE_MAQUINA_DIR", (demo.Pasta / "maquina").c_str(), 1);
  IniciarLog((demo.Pasta / "logs").string());
  IniciarBanco();

  // 1. The ERP's database.
  const auto s = Servidores();
  const std::string p = pg ? "VELTRANE_PG_" : "VELTRANE_FB_";
  // A reference, so the endpoint and the enrolment data set further down are also what the methods
  // of demo use.
  TConfigAgente& config = demo.Config;
  // A setting missing from the file makes at() raise, which ends the demonstration in main before
  // any database is touched.
  config.LocalHost = s.at(p + "HOST");
  config.LocalPorta = std::stoi(s.at(p + "PORTA"));
  config.LocalUsuario = s.at(p + "USUARIO");
  config.LocalSenha = s.at(p + "SENHA");
  config.Sgbd = pg ? "postgres" : "";
  if (pg) {
    config.LocalCaminho = "veltrane_demo";
    TConfigAgente admin = config;
    // PostgreSQL cannot drop the database a session is connected to, so the work is done from the
    // maintenance database.
    admin.LocalCaminho = "postgres";
    auto con = ConectarConfig(admin);
    // The force option closes sessions still open on the database kept from an earlier run, which
    // would otherwise block the drop. Drop and create are sent as two commands because neither may
    // run inside a transaction block, which several statements in one text would form.
    con->Executar("drop database if exists veltrane_demo with (force)");
    con->Executar("create database veltrane_demo");
  } else {
    config.LocalCaminho = s.at("VELTRANE_FB_PASTA") + "/veltrane_demo.fdb";
    const std::string login = "USER '" + config.LocalUsuario + "' PASSWORD '" + config.LocalSenha + "'";
    const std::string alvo = config.LocalHost + ":" + config.LocalCaminho;
    if (fs::exists(config.LocalCaminho)) {
      // The database kept from the previous run is removed first, since creating one over an
      // existing file is refused.
      ExecutarProcesso(Programa("isql-fb", {"-q"}, {}, "CONNECT '" + alvo + "' " + login + ";\nDROP DATABASE;\n"));
    }
    auto r = ExecutarProcesso(Programa(
        "isql-fb", {"-q"}, {}, "SET SQL DIALECT 3;\nCREATE DATABASE '" + alvo + "' " + login + " DEFAULT CHARACTER SET NONE;\n"));
    if (r.Codigo != 0) throw std::runtime_error("isql-fb nao criou o banco: " + r.Saida);
  }
  {
    auto con = ConectarConfig(config);
    CriarTabelas(*con, pg);
    PreencherErp(*con, pg);
  }
  Passo(1, std::string("Banco do ERP de exemplo criado: ") + config.LocalCaminho);
  demo.MostrarErp();

  // 2. The cloud.
  Passo(2, "nuvem-dev (a nuvem de desenvolvimento) iniciando");
  // Port 0 lets the system pick a free one, so nothing already listening can clash; the port
  // actually taken is learned from the program's output below.
  const TExecucao nuvem =
      Programa((bin / "nuvem-dev").string(), {"--porta", "0", "--dados", (demo.Pasta / "nuvem").string()});
  fs::create_directories(demo.Pasta / "nuvem");
  // Lives until Rodar returns, by which time the inner block holding the agent has ended: the
  // agent has its cloud for its whole life.
  TProcessoFilho processo_nuvem(nuvem, (demo.Pasta / "nuvem-dev.txt").string());
  // At most 100 tries of 50 ms, about 5 seconds. An output file that does not exist yet counts as
  // empty.
  for (int i = 0; i < 100 && demo.Url.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    const std::string saida = LerArquivo((demo.Pasta / "nuvem-dev.txt").string()).value_or("");
    const auto em = saida.find("http://");
    if (em != std::string::npos) demo.Url = saida.substr(em, saida.find(' ', em) - em);
  }
  if (demo.Url.empty()) throw std::runtime_error("nuvem-dev nao iniciou; veja " + (demo.Pasta / "nuvem-dev.txt").string());
  config.Endpoint = demo.Url;
  Dizer("escutando em " + demo.Url);

  // 3. Enrolment and installation, as the setup wizard does them.
  Passo(3, "Ativacao com um codigo da nuvem e instalacao da captura no banco");
  auto r = PostarJson(demo.Url + "/dev/codigos",
                      EscreverJson({{"codigo", "DEMO-2026"}, {"sgbd", pg ? "postgres" : "firebird"},
                                    {"cliente", "Mercearia São João"}, {"prefixo", "VDM"}}),
                      "");
  if (r.Status != 200) throw std::runtime_error("nuvem-dev recusou o codigo: " + r.Texto);
  std::string erro;
  // Needs the endpoint set above. The agent's UUID and the prefix are in config afterwards; the
  // installation, the saved settings and the mirror queries all come later for that reason.
  if (!Ativar(config, "DEMO-2026", erro)) throw std::runtime_error("ativacao falhou: " + erro);
  Dizer("ativado: agente " + config.AgenteUUID + ", prefixo " + config.Prefixo);
  InstalarCaptura(config, nullptr, nullptr);
  // The agent runs from a folder of its own, beside the settings file saved next, which has to be
  // complete before the agent starts in step 4.
  fs::copy_file(bin / "VeltraneAgente", demo.Pasta / "agente/VeltraneAgente");
  SalvarConfig((demo.Pasta / "agente/veltrane.ini").string(), config);
  Dizer("journal, gatilhos e mapa de controle instalados; configuracao em " +
        (demo.Pasta / "agente/veltrane.ini").string() + " (senha e token cifrados)");

  // 4. The agent, continuously.
  Passo(4, std::string("Agente em modo continuo (VeltraneAgente rodar, um ciclo a cada ") + kIntervalo +
               " s): carga inicial");
  // The agent gets the same machine folder that this process set for itself, so both work with one
  // and the same.
  TExecucao agente = Programa((demo.Pasta / "agente/VeltraneAgente").string(), {"rodar"},
                              {{"VELTRANE_MAQUINA_DIR", (demo.Pasta / "maquina").string()},
                               {"VELTRANE_INTERVALO_CICLO", kIntervalo}});
  agente.Pasta = (demo.Pasta / "agente").string();
  const fs::path saida_agente = demo.Pasta / "agente/saida.txt";
  // Declared outside the block because it is read after the agent's objects are gone.
  bool ok = false;
  {
    TProcessoFilho processo_agente(agente, saida_agente.string());
    // Declared after the process and therefore destroyed before it: the echo has read its last
    // lines and joined its thread when the process object goes.
    TEco eco(saida_agente);
    // Also guarantees that each row has its UUID, since Concordam refuses a table with one
    // missing; step 6 relies on this when it reads the UUID of customer 2.
    demo.Esperar("ERP e nuvem iguais depois da carga", [&] { return demo.Concordam(); });
    demo.MostrarTabelas();

    // 5. The ERP at work.
    Passo(5, "O ERP trabalha: um cliente novo, um preco alterado, um lancamento de caixa apagado");
    {
      auto con = ConectarConfig(config);
      Inserir(*con, pg, "CLIENTE", {"ID", "NOME", "CIDADE", "DESDE", "LIMITE_CREDITO"},
              {4, "Conceição & Filhos Ltda", "Belém", TValor::Data(2026, 12, 16), TValor::Decimal("1200.00")});
      con->Executar("update " + demo.N("PRODUTO") + " set " + demo.N("PRECO") + " = 26.40 where " + demo.N("CODIGO") +
                    " = 10");
      // The table has no primary key, so the entry is found by its text.
      con->Executar("delete from " + demo.N("MOVIMENTO_CAIXA") + " where " + demo.N("HISTORICO") + " = :h",
                    {{"h", "Sangria"}});
    }
    // The new customer makes this false at first, 4 rows against 3, until the agent has sent the
    // journal; the wait therefore measures a real upload.
    demo.Esperar("mudancas do ERP no espelho", [&] { return demo.Concordam(); });
    demo.MostrarTabelas();
    demo.MostrarLinha("CLIENTE", "ID", 4);
    demo.MostrarLinha("PRODUTO", "CODIGO", 10);

    // 6. The cloud at work.
    Passo(6, "A nuvem muda dados: um produto novo e a cidade de um cliente");
    std::string uuid_cliente;
    {
      auto con = ConectarConfig(config);
      // In the same form as the keys of Fonte, trimmed and lower-cased, because it is sent as the
      // syncid that names the row to change.
      uuid_cliente = MinusculasAscii(std::string(Aparar(
          con->ValorUnico("select " + demo.N("UUID") + " from " + demo.N("CLIENTE") + " where " + demo.N("ID") + " = 2")
              .ComoTexto())));
    }
    TJson itens = TJson::array();
    // An insert brings its own UUID, as the ERP has no such row yet. It is written in lower case,
    // like the keys the comparison uses, and FOTO is left out, so the new product has no photo on
    // either side.
    itens.push_back({{"tabela", demo.N("PRODUTO")},
                     {"syncid", "7e1a0c52-3b7d-4c55-9a43-5d0b9c6f2a01"},
                     {"op", "I"},
                     {"dados", {{demo.N("CODIGO"), 13}, {demo.N("DESCRICAO"), "Pão de queijo congelado"},
                                {demo.N("PRECO"), "32.00"}}}});  // NUMERIC travels as its decimal text
    // An update names the existing row by its UUID and carries only the column that changes.
    itens.push_back({{"tabela", demo.N("CLIENTE")},
                     {"syncid", uuid_cliente},
                     {"op", "U"},
                     {"dados", {{demo.N("CIDADE"), "São José"}}}});
    r = PostarJson(demo.Url + "/dev/descida",
                   EscreverJson({{"agente", config.AgenteUUID}, {"itens", itens}, {"espelhar", true}}), "");
    if (r.Status != 200) throw std::runtime_error("nuvem-dev recusou a descida: " + r.Texto);
    demo.Esperar("mudancas da nuvem no ERP", [&] {
      auto con = ConectarConfig(config);
      // Agreement alone would not prove that the change came down, since the two sides also agree
      // when neither has it. Product 13 must first exist in the ERP.
      return con->ValorUnico("select count(*) from " + demo.N("PRODUTO") + " where " + demo.N("CODIGO") + " = 13")
                     .ComoInteiro() == 1 &&
             demo.Concordam();
    });
    demo.MostrarTabelas();
    demo.MostrarLinha("PRODUTO", "CODIGO", 13);
    demo.MostrarLinha("CLIENTE", "ID", 2);
    // One last comparison while the agent still runs. A wait that timed out has already raised, so
    // false here means that the sides parted again after the last wait.
    ok = demo.Concordam();
  }

  // 7. The end.
  Passo(7, "Fim: agente e nuvem-dev parados");
  Dizer("log do agente: " + (demo.Pasta / "agente/logs").string());
  Dizer("banco do ERP mantido: " + config.LocalCaminho);
  if (!ok) {
    std::printf("\nERP e espelho NAO concordam no fim; veja o log acima.\n");
    return 1;
  }
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(TRelogio::now() - kInicio).count();
  std::printf("\nTudo certo: o ERP e o espelho na nuvem concordam, tabela por tabela (%llds).\n",
              static_cast<long long>(total));
  return 0;
}

}  // namespace
}  // namespace veltrane

int main(int argc, char** argv) {
  const std::string sgbd = argc > 1 ? argv[1] : "firebird";
  // Wrong usage returns 2, kept apart from the 1 of a demonstration that failed or ended without
  // agreement. Without an argument Firebird is used.
  if (argc > 2 || (sgbd != "firebird" && sgbd != "postgres")) {
    std::fprintf(stderr, "uso: VeltraneDemo [firebird|postgres]\n");
    return 2;
  }
  try {
    return veltrane::Rodar(sgbd == "postgres");
  } catch (const std::exception& e) {
    // Catching here also ensures that the stack is unwound, so the destructors in Rodar join the
    // echo thread and release the started processes; with an uncaught exception C++ does not
    // promise that.
    std::fprintf(stderr, "\ndemonstracao interrompida: %s\n", e.what());
    return 1;
  }
}
