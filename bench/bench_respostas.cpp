// Hostile replies: every route the agent calls answered with mutated forms of
// its real replies (bytes flipped, cut, doubled; nesting tens of thousands
// deep; numbers at and past the 64-bit limits; members of the wrong type;
// huge texts full of control characters; other statuses; one run in a
// hundred a compression bomb, a few megabytes of gzip that inflate to 4 GiB),
// each handled by the agent's own code over HTTP against a PostgreSQL
// database with the capture structure installed. Prints, per route, the runs,
// the crashes, the exchanges that did not end, the longest run, the longest
// log line, the bombs sent and the peak memory of the process that ran them.
//
//   bench_respostas [runs_por_rota]     (10000 by default)
//
// The runs of a route go in a child process, so a crash is counted and the
// next run goes on in a new child; a child that stops making progress for
// 60 s is killed and counted as a hang. The program always ends.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_bancos_teste.h"
#include "apoio_teste/u_servidor_http_teste.h"
#include "capture_pg/u_captura_pg.h"
#include "control/u_ativacao.h"
#include "control/u_envio_logs.h"
#include "db/u_db.h"
#include "foundation/u_http.h"
#include "foundation/u_json.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"
#include "upstream/u_sync.h"

using namespace veltrane;

namespace {

using Relogio = std::chrono::steady_clock;

struct TResposta {
  int Status = 200;
  std::string Corpo;
  bool Bomba = false;  // the reply is the compression bomb instead
};

// What a child reports to the parent, in memory shared between them.
struct TPlacar {
  std::atomic<long> Proximo{0};       // the run about to start
  std::atomic<long> MaiorRunUs{0};    // the longest run, microseconds
  std::atomic<long> MaiorLinha{0};    // the longest log line, bytes
  std::atomic<long> Excecoes{0};      // errors that escaped a routine documented not to raise them
  std::atomic<long> Bombas{0};        // runs answered with the compression bomb
};

struct TRota {
  const char* Nome;
  std::vector<TResposta> Sementes;  // real replies of the route, to mutate
};

std::vector<TRota> Rotas() {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  return {
      {"/api/v1/sync/lotes",
       {{200, R"({"data":{"resultado":"ok"}})"},
        {200, R"({"data":{"resultado":"duplicado","loteesperado":7}})"},
        {200, R"({"data":{"resultado":"retido","versoesfaltantes":[{"tabela":"pedido"},{"tabela":"pedido"}]}})"},
        {409, R"({"loteesperado":42})"},
        {500, R"({"error":{"codigo":"ERRO","mensagem":"falhou"}})"}}},
      {"/api/v1/sync/estrutura", {{200, R"({"data":{}})"}, {500, "<html>erro</html>"}}},
      {"/api/v1/ativacao",
       {{200, R"({"data":{"token":"dG9rZW4tZGUtdGVzdGUtMTIz","agenteuuid":")" + uuid + R"(","prefixoobjetos":"ABC"}})"},
        {404, R"({"error":{"codigo":"CODIGO_INVALIDO"}})"}}},
      {"/api/v1/ativacao/perfil",
       {{200, R"({"data":{"sgbd":"postgres","cliente":"Padaria"}})"}, {404, R"({"error":{"mensagem":"expirado"}})"}}},
      {"/api/v1/agentes/logs", {{200, R"({"data":{}})"}, {500, "falhou"}}},
  };
}

// ---- Mutations ---------------------------------------------------------------

class TMutador {
 public:
  explicit TMutador(uint64_t semente) : aleatorio_(semente) {}

  TResposta Mutar(TResposta r) {
    const int vezes = Entre(1, 3);
    for (int i = 0; i < vezes; ++i) Aplicar(r);
    // Rare, since each one inflates up to the reply limit before it stops.
    r.Bomba = Entre(0, 99) == 0;
    return r;
  }

 private:
  size_t Entre(size_t a, size_t b) { return std::uniform_int_distribution<size_t>(a, b)(aleatorio_); }
  int Entre(int a, int b) { return std::uniform_int_distribution<int>(a, b)(aleatorio_); }
  size_t Posicao(const std::string& s) { return s.empty() ? 0 : Entre(size_t{0}, s.size()); }
  template <class T>
  const T& Um(const std::vector<T>& v) {
    return v[Entre(size_t{0}, v.size() - 1)];
  }

  std::string Lixo(size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(Entre(0, 255));
    return s;
  }

  // Arrays or objects nested up to 100,000 deep, closed or not.
  std::string Aninhamento(bool fechado) {
    const size_t fundo = Um(std::vector<size_t>{10, 63, 64, 65, 1000, 100000, 100000});
    const std::string abre = Entre(0, 1) ? "[" : "{\"a\":";
    std::string s;
    for (size_t i = 0; i < fundo; ++i) s += abre;
    s += "1";
    if (fechado) {
      for (size_t i = 0; i < fundo; ++i) s += abre == "[" ? "]" : "}";
    }
    return s;
  }

  // The span of the first JSON string or number at or after `de`, or npos.
  std::pair<size_t, size_t> Literal(const std::string& s, size_t de, bool numero) {
    for (size_t i = de; i < s.size(); ++i) {
      if (!numero && s[i] == '"') {
        size_t fim = s.find('"', i + 1);
        if (fim == std::string::npos) return {std::string::npos, 0};
        return {i, fim + 1 - i};
      }
      if (numero && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '-')) {
        size_t fim = i + 1;
        while (fim < s.size() && std::isdigit(static_cast<unsigned char>(s[fim]))) ++fim;
        return {i, fim - i};
      }
    }
    return {std::string::npos, 0};
  }

  void Aplicar(TResposta& r) {
    std::string& s = r.Corpo;
    switch (Entre(0, 11)) {
      case 0:  // a byte changed
        if (!s.empty()) s[Entre(size_t{0}, s.size() - 1)] = static_cast<char>(Entre(0, 255));
        break;
      case 1:  // control characters and raw bytes inserted
        s.insert(Posicao(s), Um(std::vector<std::string>{std::string("\0", 1), "\r\n", "\x1B[2J", "\\u0000",
                                                           "\n2026-01-01 00:00:00  [ERRO] forjada\n", Lixo(16)}));
        break;
      case 2: {  // a span removed
        const size_t p = Posicao(s);
        s.erase(p, Entre(size_t{0}, s.size() - p));
        break;
      }
      case 3: {  // a span doubled
        const size_t p = Posicao(s);
        const size_t n = Entre(size_t{0}, s.size() - p);
        s.insert(p, s.substr(p, n));
        break;
      }
      case 4:  // deep nesting put somewhere
        s.insert(Posicao(s), Aninhamento(Entre(0, 1) == 1));
        break;
      case 5:  // the whole reply nested deep, or inside data
        s = Entre(0, 1) ? "{\"data\":" + Aninhamento(true) + "}" : Aninhamento(Entre(0, 1) == 1);
        break;
      case 6: {  // a number at or past the limits
        auto [p, n] = Literal(s, Posicao(s), true);
        if (p == std::string::npos) std::tie(p, n) = Literal(s, 0, true);
        if (p == std::string::npos) break;
        s.replace(p, n, Um(std::vector<std::string>{"9223372036854775807", "9223372036854775806",
                                                    "9223372036854775808", "-9223372036854775808", "-1", "0",
                                                    "1e400", "1.5", "18446744073709551616", "-0"}));
        break;
      }
      case 7: {  // a text made huge, or full of control characters
        auto [p, n] = Literal(s, Posicao(s), false);
        if (p == std::string::npos) std::tie(p, n) = Literal(s, 0, false);
        if (p == std::string::npos) break;
        const std::string miolo = Entre(0, 1) ? std::string(Entre(size_t{1}, size_t{1} << 22), 'x')
                                              : "\\r\\n\\u0000\\u001b[31m" + std::string(Entre(size_t{0}, size_t{5000}), 'y');
        s.replace(p, n, "\"" + miolo + "\"");
        break;
      }
      case 8: {  // a text member of another type
        auto [p, n] = Literal(s, Posicao(s), false);
        if (p == std::string::npos) std::tie(p, n) = Literal(s, 0, false);
        if (p == std::string::npos) break;
        // Only values: a member name replaced would just make an unknown member.
        if (p + n < s.size() && s[p + n] == ':') break;
        s.replace(p, n, Entre(0, 1) == 0 ? Aninhamento(true)
                                         : Um(std::vector<std::string>{"123", "null", "[]", "{}", "true", "[\"ok\"]",
                                                                       "{\"a\":[1]}", "-5"}));
        break;
      }
      case 9:  // another status
        r.Status = Um(std::vector<int>{200, 200, 200, 201, 204, 404, 409, 410, 500});
        break;
      case 10:  // cut short
        s.resize(Posicao(s));
        break;
      case 11: {  // an array made long
        const size_t p = s.find('[');
        if (p == std::string::npos) break;
        const std::string elemento = Um(std::vector<std::string>{"{\"tabela\":\"pg_class\"},", "{\"tabela\":\"fzzc\"},",
                                                                 "{\"tabela\":\"pedido\"},", "1,", "null,", "{},"});
        std::string muitos;
        for (size_t i = Entre(size_t{1}, size_t{50000}); i > 0; --i) muitos += elemento;
        s.insert(p + 1, muitos);
        break;
      }
    }
  }

  std::mt19937_64 aleatorio_;
};

// ---- One route in a child process ----------------------------------------------

// The reply the stand-in cloud gives to every request, set before each run.
std::mutex g_guarda;
TResposta g_resposta;

// 4 MB of gzip that inflate to 4 GiB, made once.
const std::shared_ptr<const std::string>& Bomba() {
  static const auto bomba = std::make_shared<const std::string>(teste::BombaGzip(4ull << 30));
  return bomba;
}

void Responder(const httplib::Request&, httplib::Response& res) {
  std::lock_guard<std::mutex> trava(g_guarda);
  res.status = g_resposta.Status;
  if (g_resposta.Bomba) return teste::ResponderBomba(Bomba(), res);
  res.set_content(g_resposta.Corpo, "application/json");
}

// The longest line of the log since the last call, which then empties it.
long LinhaMaisLongaDoLog() {
  const std::string texto = teste::LerTudo(ArquivoDoDia());
  long maior = 0;
  for (size_t i = 0; i < texto.size();) {
    size_t fim = texto.find('\n', i);
    if (fim == std::string::npos) fim = texto.size();
    maior = std::max(maior, static_cast<long>(fim - i));
    i = fim + 1;
  }
  teste::GravarTudo(ArquivoDoDia(), "");
  return maior;
}

void Maximo(std::atomic<long>& alvo, long valor) {
  long atual = alvo.load();
  while (valor > atual && !alvo.compare_exchange_weak(atual, valor)) {
  }
}

[[noreturn]] void RodarFilho(const TRota& rota, size_t indice_rota, long runs, const TConfigAgente& base,
                             const std::string& pasta_log, TPlacar& placar) {
  IniciarLog(pasta_log);
  TLimitesHttp limites;
  limites.SemResposta = std::chrono::seconds(5);
  DefinirLimitesHttp(limites);
  teste::TServidorHttpTeste nuvem;
  nuvem->Post(".*", Responder);
  nuvem->Get(".*", Responder);
  nuvem.Iniciar();
  TConfigAgente config = base;
  config.Endpoint = nuvem.Url();
  auto conexao = ConectarConfig(config);
  TItensLote itens(TItensLote::TForma::Journal);
  int64_t contador = 0;

  for (long i = placar.Proximo.load(); i < runs; i = ++placar.Proximo) {
    TMutador mutador(indice_rota * 1000003ULL + static_cast<uint64_t>(i));
    {
      std::lock_guard<std::mutex> trava(g_guarda);
      g_resposta = mutador.Mutar(rota.Sementes[static_cast<size_t>(i) % rota.Sementes.size()]);
      if (g_resposta.Bomba) ++placar.Bombas;
    }
    const auto inicio = Relogio::now();
    const std::string nome = rota.Nome;
    try {
      std::string erro;
      if (nome == "/api/v1/sync/lotes") {
        itens.Acrescentar("pedido", std::string(64, 'a'), "D", "0f8fad5b-d9cb-469f-a165-70867728950e", "");
        EnviarLote(*conexao, config, config.Prefixo, "dados", itens, contador, erro);
      } else if (nome == "/api/v1/sync/estrutura") {
        EnviarEstrutura(*conexao, config, "pedido");
      } else if (nome == "/api/v1/ativacao") {
        TConfigAgente copia = config;
        try {
          LerRespostaAtivacao(PostarJson(config.Endpoint + nome, "{}", ""), copia, erro);
        } catch (const EJson&) {
          // A 200 answer without one of the three members: documented to raise.
        }
      } else if (nome == "/api/v1/ativacao/perfil") {
        std::string sgbd, cliente;
        ConsultarPerfil(config.Endpoint, "COD", sgbd, cliente, erro);
      } else {
        EnviarLogs(config, "comando");
      }
    } catch (const std::exception& e) {
      ++placar.Excecoes;
      std::fprintf(stderr, "%s run %ld: %s\n", rota.Nome, i, TrechoLimitado(e.what(), 200).c_str());
    }
    Maximo(placar.MaiorRunUs,
           static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Relogio::now() - inicio).count()));
    Maximo(placar.MaiorLinha, LinhaMaisLongaDoLog());
  }
  std::fflush(stderr);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const long runs = argc > 1 ? std::max(1L, std::atol(argv[1])) : 10000;
  teste::TPastaTemporaria pasta;
  teste::TBancoTeste banco(TDriver::Postgres);
  TConfigAgente config = banco.Config();
  config.Token = "dG9rZW4tZGUtdGVzdGUtMTIz";
  config.AgenteUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  config.Prefixo = "FZZ";
  {
    auto con = banco.Conectar();
    con->Executar("create table pedido (id integer primary key, nome varchar(40))");
    CriarEstruturaPg(*con, config.Prefixo, nullptr);
  }

  auto* placar = static_cast<TPlacar*>(
      mmap(nullptr, sizeof(TPlacar), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (placar == MAP_FAILED) return 2;

  std::printf("%-26s %8s %8s %8s %12s %14s %10s %7s %9s\n", "rota", "runs", "crashes", "travadas", "maior run",
              "maior linha", "excecoes", "bombas", "pico");
  long total_runs = 0, total_crashes = 0, total_travadas = 0;
  const auto rotas = Rotas();
  for (size_t r = 0; r < rotas.size(); ++r) {
    new (placar) TPlacar();
    long crashes = 0, travadas = 0, pico_kb = 0;
    while (placar->Proximo.load() < runs) {
      const pid_t filho = fork();
      if (filho == 0) RodarFilho(rotas[r], r, runs, config, pasta / ("logs" + std::to_string(r)), *placar);
      // Watch the child: it must keep moving from run to run.
      long visto = placar->Proximo.load();
      auto ultimo_avanco = Relogio::now();
      int estado = 0;
      rusage uso{};
      while (wait4(filho, &estado, WNOHANG, &uso) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (placar->Proximo.load() != visto) {
          visto = placar->Proximo.load();
          ultimo_avanco = Relogio::now();
        } else if (Relogio::now() - ultimo_avanco > std::chrono::seconds(60)) {
          kill(filho, SIGKILL);
          wait4(filho, &estado, 0, &uso);
          ++travadas;
          std::fprintf(stderr, "%s run %ld: sem fim, interrompido\n", rotas[r].Nome, visto);
          ++placar->Proximo;
          break;
        }
      }
      pico_kb = std::max(pico_kb, uso.ru_maxrss);
      if (WIFSIGNALED(estado) && WTERMSIG(estado) != SIGKILL) {
        ++crashes;
        std::fprintf(stderr, "%s run %ld: sinal %d\n", rotas[r].Nome, placar->Proximo.load(), WTERMSIG(estado));
        ++placar->Proximo;
      }
    }
    std::printf("%-26s %8ld %8ld %8ld %9.1f ms %8ld bytes %10ld %7ld %6ld MB\n", rotas[r].Nome, runs, crashes,
                travadas, static_cast<double>(placar->MaiorRunUs.load()) / 1000.0, placar->MaiorLinha.load(),
                placar->Excecoes.load(), placar->Bombas.load(), pico_kb / 1024);
    std::fflush(stdout);
    total_runs += runs;
    total_crashes += crashes;
    total_travadas += travadas;
  }
  std::printf("total: %ld runs, %ld crashes, %ld sem fim\n", total_runs, total_crashes, total_travadas);
  munmap(placar, sizeof(TPlacar));
  return total_crashes == 0 && total_travadas == 0 ? 0 : 1;
}
