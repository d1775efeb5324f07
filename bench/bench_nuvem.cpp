// nuvem-dev's cost of taking in a load, without the network and without the
// agent: batches of 2000 rows shaped like the agent's (a mixed-type row of
// about 200 bytes) read by the batch reader and stored in a fresh mirror, in
// UUID order (a load paged by UUID) and in random order (a load paged by
// another key, or a journal). Prints the CPU per row of each half, the
// thread's own figures, so a busy machine shifts them little.
//
//   bench_nuvem [linhas] [ordem|aleatorio]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "foundation/u_assinatura.h"
#include "foundation/u_json.h"
#include "u_estado_nuvem.h"
#include "u_lote_nuvem.h"

using namespace veltrane;
using namespace veltrane::nuvem;

namespace {

double CpuDaThread() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const char* kDescritor = R"({"nome":"MISTURA","campos":[
  {"nome":"ID","tipo":"BIGINT","notnull":true},{"nome":"CODIGO","tipo":"INTEGER","notnull":false},
  {"nome":"VALOR","tipo":"NUMERIC","notnull":false,"precisao":15,"escala":2},
  {"nome":"NOME","tipo":"VARCHAR","notnull":false,"tamanho":60},{"nome":"CRIADO","tipo":"TIMESTAMP","notnull":false},
  {"nome":"ATIVO","tipo":"SMALLINT","notnull":false},{"nome":"OBS","tipo":"VARCHAR","notnull":false,"tamanho":200},
  {"nome":"UUID","tipo":"CHAR","notnull":false,"tamanho":36}],"chaveprimaria":["ID"],"fks":[],"qtdlinhas":0})";

std::string Uuid(std::mt19937_64& gerador) {
  static const char kHex[] = "0123456789abcdef";
  std::string u(36, '-');
  for (size_t i = 0; i < u.size(); ++i) {
    if (i != 8 && i != 13 && i != 18 && i != 23) u[i] = kHex[gerador() & 15];
  }
  return u;
}

// The batches' bodies, as the agent writes them.
std::vector<std::string> Lotes(const std::string& agente, const std::string& versao, std::vector<std::string> uuids,
                               bool em_ordem) {
  if (em_ordem) std::sort(uuids.begin(), uuids.end());
  std::vector<std::string> corpos;
  int64_t lote = 0;
  for (size_t inicio = 0; inicio < uuids.size(); inicio += 2000) {
    std::string corpo = "{\"agente\":\"" + agente + "\",\"lote\":" + std::to_string(++lote) +
                        ",\"tipo\":\"carga\",\"itens\":[";
    for (size_t i = inicio; i < std::min(uuids.size(), inicio + 2000); ++i) {
      if (i > inicio) corpo += ',';
      const std::string n = std::to_string(i);
      corpo += "{\"tabela\":\"MISTURA\",\"versao\":\"" + versao + "\",\"op\":\"I\",\"syncid\":\"" + uuids[i] +
               "\",\"dados\":{\"ID\":" + n + ",\"CODIGO\":" + std::to_string(i % 1000) + ",\"VALOR\":\"" + n +
               ".25\",\"NOME\":\"Cliente " + n + " A\\u00e7\\u00e3o\",\"CRIADO\":\"2024-01-01T00:00:00\",\"ATIVO\":" +
               std::to_string(i % 2) + ",\"OBS\":" + (i % 3 == 0 ? "null" : "\"observacao da linha " + n + "\"") +
               ",\"UUID\":\"" + uuids[i] + "\"}}";
    }
    corpo += "]}";
    corpo.reserve(corpo.size() + kFolgaCorpoLote);  // as nuvem-dev's route keeps it
    corpos.push_back(std::move(corpo));
  }
  return corpos;
}

void Medir(const char* nome, const std::vector<std::string>& uuids, bool em_ordem) {
  const auto pasta = std::filesystem::temp_directory_path() / ("bench_nuvem_" + std::to_string(::getpid()));
  std::filesystem::remove_all(pasta);
  std::filesystem::create_directories(pasta);
  {
    TEstadoNuvem estado((pasta / "nuvem-dev.sqlite").string());
    estado.CriarCodigo("BENCH", "firebird", "Bench", "");
    const TJson descritor = TJson::parse(kDescritor);
    TJson manifesto;
    manifesto["tabelas"] = TJson::array({descritor});
    const TAgente agente = estado.Ativar("BENCH", manifesto);
    const auto corpos =
        Lotes(agente.Uuid, AssinaturaDoDescritor(descritor, TDialetoAssinatura::Firebird), uuids, em_ordem);
    double leitura = 0, gravacao = 0;
    size_t bytes = 0;
    for (const auto& corpo : corpos) {
      bytes += corpo.size();
      const double t0 = CpuDaThread();
      auto lote = LerLote(corpo);
      const double t1 = CpuDaThread();
      auto resposta = estado.ReceberLote(agente, *lote);
      gravacao += CpuDaThread() - t1;
      leitura += t1 - t0;
      if (resposta.Corpo["data"]["resultado"] != "ok") {
        std::fprintf(stderr, "lote recusado: %s\n", EscreverJson(resposta.Corpo).c_str());
        std::exit(1);
      }
    }
    const double n = static_cast<double>(uuids.size());
    std::printf("%-10s %zu linhas (%.0f bytes/linha) | leitura do lote %.2f us/linha | gravacao %.2f us/linha | "
                "total %.2f us/linha\n",
                nome, uuids.size(), static_cast<double>(bytes) / n, leitura / n * 1e6, gravacao / n * 1e6,
                (leitura + gravacao) / n * 1e6);
  }
  std::filesystem::remove_all(pasta);
}

}  // namespace

int main(int argc, char** argv) {
  const long linhas = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::mt19937_64 gerador(42);
  std::vector<std::string> uuids;
  uuids.reserve(static_cast<size_t>(linhas));
  for (long i = 0; i < linhas; ++i) uuids.push_back(Uuid(gerador));
  const std::string qual = argc > 2 ? argv[2] : "";
  if (qual != "aleatorio") Medir("em ordem", uuids, true);
  if (qual != "ordem") Medir("aleatorio", uuids, false);
  return 0;
}
