// The price of capture on Firebird: insert, update and delete throughput on a
// 20-column table with and without the capture triggers (server-side loops,
// so only the database's own work is measured), and the time CriarEstrutura
// takes on a database of many tables (it leaves the backfill to the cycle).
//
//   bench_captura_fb [linhas] [tabelas] [linhas_por_tabela]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_bancos_teste.h"
#include "u_medida_captura.h"
#include "capture_fb/u_captura_fb3.h"
#include "capture_fb/u_reestrutura.h"
#include "db/u_db.h"
#include "foundation/u_log.h"

using namespace veltrane;
using namespace veltrane::bench;

namespace {

TTempos Rodada(TConexao& con, const std::string& tabela, long linhas) {
  TTempos t{};
  std::string valores = ":i";
  for (int i = 1; i < 20; ++i) valores += i % 3 == 0 ? ", :i * 1.5" : ", 'texto ' || :i";
  t.Insercao = Medir(con, "execute block as declare i integer = 0; begin while (i < " + std::to_string(linhas) +
                              ") do begin insert into " + tabela + " values (" + valores +
                              (tabela == "COM" ? ", null" : "") + "); i = i + 1; end end");
  t.Alteracao = Medir(con, "execute block as declare i integer = 0; begin while (i < " + std::to_string(linhas) +
                               ") do begin update " + tabela + " set C1 = 'outro' where ID = :i; i = i + 1; end end");
  t.Remocao = Medir(con, "execute block as declare i integer = 0; begin while (i < " + std::to_string(linhas) +
                             ") do begin delete from " + tabela + " where ID = :i; i = i + 1; end end");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  long linhas = argc > 1 ? std::atol(argv[1]) : 50000;
  int tabelas = argc > 2 ? std::atoi(argv[2]) : 300;
  long por_tabela = argc > 3 ? std::atol(argv[3]) : 10000;

  teste::TBancoTeste banco(TDriver::Firebird);
  auto con = banco.Conectar();
  con->Executar("create table SEM (" + Colunas("ID integer not null primary key") + ")");
  con->Executar("create table COM (" + Colunas("ID integer not null primary key") + ")");
  CriarObjetosBase(*con, "BEN");
  ProvisionarTabela(*con, "BEN", "COM", nullptr, 1);
  con = banco.Conectar();  // a fresh attachment, as an ERP's would be

  Rodada(*con, "SEM", linhas / 10);  // warm-up
  Rodada(*con, "COM", linhas / 10);
  con->Executar("delete from BENJ");
  TTempos sem = Rodada(*con, "SEM", linhas);
  TTempos com = Rodada(*con, "COM", linhas);
  Imprimir("Firebird", linhas, sem, com);

  // Installation on a database of many tables.
  teste::TBancoTeste grande(TDriver::Firebird);
  {
    auto g = grande.Conectar();
    for (int t = 0; t < tabelas; ++t) {
      std::string nome = "TAB" + std::to_string(t);
      g->Executar("create table " + nome + " (ID integer not null primary key, NOME varchar(30), VALOR numeric(15,2))");
      g->Executar("execute block as declare i integer = 0; begin while (i < " + std::to_string(por_tabela) +
                  ") do begin insert into " + nome + " values (:i, 'nome ' || :i, :i * 1.1); i = i + 1; end end");
    }
  }
  teste::TPastaTemporaria pasta;
  IniciarLog(pasta / "logs");
  auto d = grande.Dados();
  auto inicio = std::chrono::steady_clock::now();
  CriarEstrutura(d.Host, d.Porta, d.Banco, d.Usuario, d.Senha, "BEN", nullptr, nullptr);
  std::printf("CriarEstrutura: %d tabelas de %ld linhas em %.2f s\n", tabelas, por_tabela,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count());
  return 0;
}
