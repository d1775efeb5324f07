// The cloud's rows written into the customer's database, in rows a second:
// the reverse restore of a table the ERP lost whole, then the download of a
// change to every row of it in batches of 500, with the CPU each party spent;
// nuvem-dev runs as a separate process.
//
//   bench_restore [linhas] [firebird|postgres]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/u_db.h"
#include "downstream/u_descida.h"
#include "downstream/u_restore.h"
#include "foundation/u_http.h"
#include "foundation/u_json.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"
#include "upstream/u_carga.h"
#include "upstream/u_controle.h"
#include "u_medida_subida.h"

using namespace veltrane;
using namespace veltrane::bench;

namespace {

struct TMedida {
  double Segundos = 0;
  std::string Cpu;
};

template <class F>
TMedida Medir(const std::string& servidor, F&& fazer) {
  TFase fase(servidor);
  fazer();
  return {fase.Parede(), fase.Cpu()};
}

// Every row of the table changed in the cloud, queued as download batches
// of 500 items.
void MudarNaNuvem(TConexao& con, const TConfigAgente& config, const std::string& tabela) {
  const bool pg = EhPostgres(con);
  const std::string id = pg ? "id" : "ID", nome = pg ? "nome" : "NOME", valor = pg ? "valor" : "VALOR";
  TJson itens = TJson::array();
  const auto enviar = [&] {
    if (itens.empty()) return;
    TJson corpo = {{"agente", config.AgenteUUID}, {"itens", std::move(itens)}};
    PostarJson(config.Endpoint + "/dev/descida", EscreverJson(corpo), "");
    itens = TJson::array();
  };
  auto cursor = con.Consultar("select UUID, " + id + " from " + tabela);
  while (cursor->Proxima()) {
    const int64_t n = cursor->Valor(1).ComoInteiro();
    itens.push_back({{"tabela", tabela},
                     {"syncid", MinusculasAscii(std::string(Aparar(cursor->Valor(size_t{0}).ComoTexto())))},
                     {"op", "U"},
                     {"dados", {{id, n}, {nome, "Da nuvem " + std::to_string(n)}, {valor, n * 2}}}});
    if (itens.size() == 500) enviar();
  }
  enviar();
}

}  // namespace

int main(int argc, char** argv) {
  const long linhas = argc > 1 ? std::atol(argv[1]) : 20000;
  const std::string so = argc > 2 ? argv[2] : "";
  return NaMisturaDeCadaServidor(linhas, so, [&](const teste::TBancoTeste& banco, const TConfigAgente& config,
                                                 const std::string& tabela, const std::string& servidor) {
    const TDriver driver = banco.Driver();
    const std::string prefixo = MaiusculasAscii(config.Prefixo);

    const TResultadoEnvio carga = CargaInicial(config);
    if (!carga.Erro.empty() || carga.Itens != linhas) {
      std::printf("ERRO na carga: %s\n", carga.Erro.c_str());
      return 1;
    }
    {
      // The ERP loses every row unseen by the capture: the mirror keeps them.
      auto con = banco.Conectar();
      MarcarAplicando(*con, prefixo, true);
      con->Executar("delete from " + tabela);
      MarcarAplicando(*con, prefixo, false);
      con->Executar("delete from " + PrefixoConferido(config.Prefixo) + "J");
    }
    std::string erro;
    int64_t restauradas = 0;
    const TMedida m_restore = Medir(servidor, [&] { restauradas = RestoreReverso(config, erro, 0); });
    if (!erro.empty() || restauradas != linhas) {
      std::printf("ERRO no restore (%lld linhas): %s\n", static_cast<long long>(restauradas), erro.c_str());
      return 1;
    }
    {
      auto con = banco.Conectar();
      MudarNaNuvem(*con, config, tabela);
    }
    int64_t descidas = 0;
    const TMedida m_descida = Medir(servidor, [&] { descidas = AplicarDescida(config, erro); });
    if (!erro.empty() || descidas != linhas) {
      std::printf("ERRO na descida (%lld itens): %s\n", static_cast<long long>(descidas), erro.c_str());
      return 1;
    }

    const char* nome = teste::NomeDoDriver(driver);
    const auto linha = [&](const char* o_que, const TMedida& m) {
      std::printf("%-9s %-22s %7.2f s %9.0f linhas/s | %s\n", nome, o_que, m.Segundos,
                  static_cast<double>(linhas) / m.Segundos, m.Cpu.c_str());
    };
    linha("restore reverso", m_restore);
    linha("descida (lotes de 500)", m_descida);
    std::printf("%-9s pico de memoria do agente ate aqui: %ld MB\n", nome, PicoMemoriaMB());
    std::fflush(stdout);
    return 0;
  });
}
