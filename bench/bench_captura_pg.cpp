// The price of capture on PostgreSQL: insert, update and delete throughput on
// a 20-column table with and without the capture trigger, measured with
// set-based statements so that only the server's work counts.
//
//   bench_captura_pg [linhas]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "apoio_teste/u_bancos_teste.h"
#include "u_medida_captura.h"
#include "capture_pg/u_captura_pg.h"

using namespace veltrane;
using namespace veltrane::bench;

namespace {

TTempos Rodada(TConexao& con, const std::string& tabela, long linhas) {
  std::string colunas = "id", valores = "g";
  for (int i = 1; i < 20; ++i) {
    colunas += ", c" + std::to_string(i);
    valores += i % 3 == 0 ? ", g * 1.5" : ", 'texto ' || g";
  }
  TTempos t{};
  t.Insercao = Medir(con, "insert into " + tabela + " (" + colunas + ") select " + valores +
                              " from generate_series(1, " + std::to_string(linhas) + ") g");
  t.Alteracao = Medir(con, "update " + tabela + " set c1 = 'outro'");
  t.Remocao = Medir(con, "delete from " + tabela);
  con.Executar("vacuum " + tabela);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  long linhas = argc > 1 ? std::atol(argv[1]) : 200000;
  teste::TBancoTeste banco(TDriver::Postgres);
  auto con = banco.Conectar();
  con->Executar("create table sem (" + Colunas("id integer primary key") + ")");
  con->Executar("create table com (" + Colunas("id integer primary key") + ")");
  CriarObjetosBasePg(*con, "ben");
  ProvisionarTabelaPg(*con, "ben", "com", 1);

  Rodada(*con, "sem", linhas / 10);  // warm-up
  Rodada(*con, "com", linhas / 10);
  TTempos sem = Rodada(*con, "sem", linhas);
  TTempos com = Rodada(*con, "com", linhas);
  Imprimir("PostgreSQL", linhas, sem, com);
  return 0;
}
