// The verification of the mirror against the initial load of the same
// table: the time and the bytes on the wire of verifying an exact mirror,
// of verifying one that drifted by 10 rows (changed in the source unseen,
// missing in the mirror, extra in the mirror) and healing them, and the
// agent's peak memory; nuvem-dev runs as a separate process.
//
//   bench_conferencia [linhas] [firebird|postgres]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/u_db.h"
#include "foundation/u_http.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"
#include "upstream/u_carga.h"
#include "upstream/u_conferencia.h"
#include "u_medida_subida.h"

using namespace veltrane;
using namespace veltrane::bench;

namespace {

// The cost of one timed step. Cpu is already text for printing, while the other two fields stay
// numeric because main divides them into ratios.
struct TMedida {
  double Segundos = 0;
  int64_t Bytes = 0;
  std::string Cpu;
};

// Runs `fazer` once and reports what it cost. The byte counter is cumulative, so the step's
// traffic is the difference between two readings. Braced initialisers are evaluated left to right,
// so the clock is read before the second byte count and the CPU figures.
template <class F>
TMedida Medir(const std::string& servidor, F&& fazer) {
  const int64_t bytes = BytesNaRede();
  TFase fase(servidor);
  fazer();
  return {fase.Parede(), BytesNaRede() - bytes, fase.Cpu()};
}

// Ten rows of drift: four changed in the source with capture suppressed,
// three lost by the mirror, three the mirror gained.
void Derivar(TConexao& con, const TConfigAgente& config, const std::string& tabela) {
  const bool pg = EhPostgres(con);
  std::vector<std::string> uuids;
  // Order matters: the first four ids are updated in the source below, and the last three lose
  // their mirror row. The table must reach id 44444 for the drift to be complete.
  for (const int id : {11, 222, 3333, 44444, 5, 66, 777}) {
    uuids.push_back(MinusculasAscii(std::string(Aparar(
        con.ValorUnico("select UUID from " + tabela + " where " + (pg ? "id" : "ID") + " = " + std::to_string(id))
            .ComoTexto()))));
  }
  // The update has to sit between these two calls; captured, it would be an ordinary journalled
  // change instead of one the verification must discover.
  MarcarAplicando(con, MaiusculasAscii(config.Prefixo), true);
  con.Executar("update " + tabela + " set " + (pg ? "nome" : "NOME") + " = 'deriva' where " + (pg ? "id" : "ID") +
               " in (11, 222, 3333, 44444)");
  MarcarAplicando(con, MaiusculasAscii(config.Prefixo), false);
  // `dados` goes into the body as raw JSON: "null" takes the row out of the mirror, an object puts
  // one in.
  const auto espelho = [&](const std::string& syncid, const std::string& dados) {
    PostarJson(config.Endpoint + "/dev/espelho",
               "{\"agente\":\"" + config.AgenteUUID + "\",\"tabela\":\"" + tabela + "\",\"syncid\":\"" + syncid +
                   "\",\"dados\":" + dados + "}",
               "");
  };
  // Starts at index 4, the UUID of id 5, so no row counts as both changed and lost.
  for (size_t i = 4; i < uuids.size(); ++i) espelho(uuids[i], "null");
  // The digit completes the first UUID group: i = 1 gives 77777771-0000-4000-8000-000000000000.
  for (int i = 1; i <= 3; ++i) espelho("7777777" + std::to_string(i) + "-0000-4000-8000-000000000000", "{\"X\":1}");
}

}  // namespace

int main(int argc, char** argv) {
  const long linhas = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string so = argc > 2 ? argv[2] : "";
  return NaMisturaDeCadaServidor(linhas, so, [&](const teste::TBancoTeste& banco, const TConfigAgente& config,
                                                 const std::string& tabela, const std::string& servidor) {
    const TDriver driver = banco.Driver();
    TOpcoesConferencia opcoes;
    opcoes.Tabela = tabela;

    TResultadoEnvio carga;
    const TMedida m_carga = Medir(servidor, [&] { carga = CargaInicial(config); });
    if (!carga.Erro.empty() || carga.Itens != linhas) {
      std::printf("ERRO na carga: %s\n", carga.Erro.c_str());
      return 1;
    }
    TResultadoConferencia igual, curada, depois;
    const TMedida m_igual = Medir(servidor, [&] { igual = Conferir(config, opcoes); });
    {
      auto con = banco.Conectar();
      Derivar(*con, config, tabela);
    }
    const TMedida m_deriva = Medir(servidor, [&] { curada = Conferir(config, opcoes); });
    depois = Conferir(config, opcoes);

    const char* nome = teste::NomeDoDriver(driver);
    const auto linha = [&](const char* o_que, const TMedida& m) {
      std::printf("%-9s %-24s %7.2f s %12lld bytes | %s\n", nome, o_que, m.Segundos, static_cast<long long>(m.Bytes),
                  m.Cpu.c_str());
    };
    linha("carga inicial", m_carga);
    linha("conferencia (igual)", m_igual);
    linha("conferencia (10 deriva)", m_deriva);
    std::printf("%-9s conferencia/carga: tempo %.2f, bytes %.4f | deriva/igual: tempo %.2f\n", nome,
                m_igual.Segundos / m_carga.Segundos,
                static_cast<double>(m_igual.Bytes) / static_cast<double>(m_carga.Bytes),
                m_deriva.Segundos / m_igual.Segundos);
    std::printf("%-9s igual: %s, curadas %lld | deriva: curadas %lld, igual ao fim %s | conferencia seguinte: %s\n",
                nome, igual.TudoIgual() ? "sim" : "NAO", static_cast<long long>(igual.Tabelas.at(0).Curadas),
                static_cast<long long>(curada.Tabelas.at(0).Curadas), curada.TudoIgual() ? "sim" : "NAO",
                depois.TudoIgual() && depois.Tabelas.at(0).Curadas == 0 ? "nada a curar" : "DIFERENCAS");
    std::printf("%-9s pico de memoria do agente ate aqui: %ld MB\n", nome, PicoMemoriaMB());
    std::fflush(stdout);
    return 0;
  });
}
