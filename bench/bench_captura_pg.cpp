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
#include "capture_pg/u_captura_pg.h"

using namespace veltrane;

namespace {

using Relogio = std::chrono::steady_clock;

double Medir(TConexao& con, const std::string& sql) {
  auto inicio = Relogio::now();
  con.Executar(sql);
  return std::chrono::duration<double>(Relogio::now() - inicio).count();
}

std::string Colunas() {
  std::string c = "id integer primary key";
  for (int i = 1; i < 20; ++i) c += ", c" + std::to_string(i) + (i % 3 == 0 ? " numeric(15,2)" : " varchar(30)");
  return c;
}

struct TTempos {
  double Insercao, Alteracao, Remocao;
};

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
  con->Executar("create table sem (" + Colunas() + ")");
  con->Executar("create table com (" + Colunas() + ")");
  CriarObjetosBasePg(*con, "ben");
  ProvisionarTabelaPg(*con, "ben", "com", 1);

  Rodada(*con, "sem", linhas / 10);  // warm-up
  Rodada(*con, "com", linhas / 10);
  TTempos sem = Rodada(*con, "sem", linhas);
  TTempos com = Rodada(*con, "com", linhas);
  auto linha = [&](const char* op, double s, double c) {
    std::printf("%-8s sem captura %9.0f linhas/s   com captura %9.0f linhas/s   custo %.2fx\n", op,
                static_cast<double>(linhas) / s, static_cast<double>(linhas) / c, c / s);
  };
  std::printf("PostgreSQL, tabela de 20 colunas, %ld linhas por operacao\n", linhas);
  linha("insert", sem.Insercao, com.Insercao);
  linha("update", sem.Alteracao, com.Alteracao);
  linha("delete", sem.Remocao, com.Remocao);
  return 0;
}
