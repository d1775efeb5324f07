// Upstream speed and memory: the initial load of a table of mixed types
// against the bare fetch of the same rows through the client library, against
// the server's own dump program on the same table in the same run (gbak -b on
// Firebird, pg_dump -t on PostgreSQL), and the journal upload after many
// updates spread over fewer rows, with nuvem-dev running as a separate
// process. Prints rows per second, their ratios, the CPU each party spent
// (the agent's also per row) and the agent's peak memory. Then the same load
// again, into an emptied mirror, through an uplink capped at a few Mbit/s
// (the client capping its own send rate), with bodies compressed and not:
// bytes on the wire per row, the load's time, and the CPU the agent spent
// compressing, per row.
//
//   bench_subida [linhas] [atualizacoes] [linhas_atualizadas] [firebird|postgres|ambos] [mbit_por_segundo]
//
// mbit_por_segundo: the cap of the slow uplink, 20 by default; 0 leaves the
// capped loads out.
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
#include "u_medida_subida.h"

using namespace veltrane;

namespace {

using namespace veltrane::bench;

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
  const std::string so = argc > 4 && std::string(argv[4]) != "ambos" ? argv[4] : "";
  const double mbit = argc > 5 ? std::atof(argv[5]) : 20.0;

  teste::TPastaTemporaria pasta;
  IniciarLog(pasta / "logs");
  TNuvemDevBench nuvem(pasta);
  const std::string url = nuvem.Url;
  std::printf("nuvem-dev em %s; %ld linhas; %ld atualizacoes sobre %ld linhas\n", url.c_str(), linhas, atualizacoes, alvo);

  for (TDriver driver : {TDriver::Firebird, TDriver::Postgres}) {
    const bool pg = driver == TDriver::Postgres;
    if (!so.empty() && so != (pg ? "postgres" : "firebird")) continue;
    teste::TBancoTeste banco(driver);
    TConfigAgente config = MisturaInstalada(banco, url, linhas);
    auto con = banco.Conectar();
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

    const int64_t bytes_antes_carga = BytesNaRede();
    const auto gzip_antes_carga = CpuDeCompressao();
    TFase fase_carga(servidor);
    TResultadoEnvio carga = CargaInicial(config);
    const double t_carga = fase_carga.Parede();
    const double bytes_carga = static_cast<double>(BytesNaRede() - bytes_antes_carga);
    const double gzip_carga = std::chrono::duration<double>(CpuDeCompressao() - gzip_antes_carga).count();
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
    std::printf("%-9s carga/%s %.2f | CPU do agente na carga: %.2f us por linha, dos quais compressao %.2f | "
                "%.1f bytes por linha na rede\n",
                nome, despejo_nome, t_despejo / t_carga, cpu_agente_carga * 1e6 / static_cast<double>(linhas),
                gzip_carga * 1e6 / static_cast<double>(linhas), bytes_carga / static_cast<double>(linhas));
    std::printf("%-9s journal %8.0f mudancas/s em %6.2f s (%lld itens apos dobrar) | %s | journal/carga %.2f | erro: %s\n",
                nome, taxa_journal, t_subida, static_cast<long long>(subida.Itens), cpu_journal.c_str(),
                taxa_journal / taxa_carga, subida.Erro.empty() ? "nenhum" : subida.Erro.c_str());
    std::printf("%-9s pico de memoria do agente ate aqui: %ld MB\n", nome, PicoMemoriaMB());
    std::fflush(stdout);

    // The load again through the slow uplink, compressed and not, each into
    // a mirror emptied as the reload command empties it.
    if (mbit <= 0) continue;
    double tempos[2] = {0, 0}, bytes[2] = {0, 0};
    for (int comprimido = 1; comprimido >= 0; --comprimido) {
      RefazerEspelho(config);
      TLimitesHttp limites;
      limites.TetoEnvio = static_cast<size_t>(mbit * 1e6 / 8);
      limites.ComprimirCorpos = comprimido == 1;
      DefinirLimitesHttp(limites);
      const int64_t bytes_antes = BytesNaRede();
      const auto gzip_antes = CpuDeCompressao();
      TFase fase(servidor);
      TResultadoEnvio lenta = CargaInicial(config);
      tempos[comprimido] = fase.Parede();
      const std::string cpu = fase.Cpu();
      const double cpu_agente = CpuDoAgente() - fase.Agente;
      bytes[comprimido] = static_cast<double>(BytesNaRede() - bytes_antes);
      const double gzip = std::chrono::duration<double>(CpuDeCompressao() - gzip_antes).count();
      DefinirLimitesHttp(TLimitesHttp{});
      if (!lenta.Erro.empty() || lenta.Itens != linhas) {
        std::printf("ERRO na carga a %.0f Mbit/s: %s (%lld de %ld)\n", mbit, lenta.Erro.c_str(),
                    static_cast<long long>(lenta.Itens), linhas);
        return 1;
      }
      const double n = static_cast<double>(linhas);
      std::printf("%-9s carga a %.0f Mbit/s %-14s %6.1f bytes/linha na rede, %7.2f s (%7.0f linhas/s) | CPU do "
                  "agente %.2f us/linha, compressao %.2f us/linha | %s\n",
                  nome, mbit, comprimido ? "comprimida:" : "sem compressao:", bytes[comprimido] / n, tempos[comprimido],
                  n / tempos[comprimido], cpu_agente * 1e6 / n, gzip * 1e6 / n, cpu.c_str());
      std::fflush(stdout);
    }
    std::printf("%-9s carga a %.0f Mbit/s: comprimida %.2f vezes mais rapida, %.2f vezes menos bytes na rede\n", nome,
                mbit, tempos[0] / tempos[1], bytes[0] / bytes[1]);
    std::fflush(stdout);
  }
  return 0;
}
