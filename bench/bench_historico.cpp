// The history backfill on Firebird: the time PreencherHistorico takes, all
// passes until a table of n rows without UUID is complete (with the cycle's
// ceiling of 20000 rows a table per pass), beside one set-based UPDATE that
// gives the same table its UUIDs in a single statement, in the same run.
// Several sizes show how the time grows with the rows. "composta" gives the
// table the key many ERPs use instead of a single integer, (EMPRESA, ID) with
// one company in every row.
//
//   bench_historico [composta] [linhas ...]      (default: 100000 1000000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_bancos_teste.h"
#include "capture_fb/u_captura_fb3.h"
#include "capture_fb/u_reestrutura.h"
#include "capture_fb/u_tabnova.h"
#include "db/u_db.h"
#include "foundation/u_log.h"

using namespace veltrane;

namespace {

using TRelogio = std::chrono::steady_clock;

double Segundos(TRelogio::time_point inicio) {
  return std::chrono::duration<double>(TRelogio::now() - inicio).count();
}

// A table like an ERP's, `linhas` rows, no UUID column yet.
void Preencher(TConexao& con, const std::string& tabela, long linhas, bool composta) {
  con.Executar("create table " + tabela +
               " (EMPRESA integer not null, ID integer not null, NOME varchar(40), VALOR numeric(15,2), CRIADO "
               "timestamp, primary key (" + (composta ? "EMPRESA, ID" : "ID") + "))");
  con.Executar("execute block as declare i integer = 0; begin while (i < " + std::to_string(linhas) +
               ") do begin insert into " + tabela +
               " values (1, :i, 'cliente ' || :i, :i * 1.5, current_timestamp); i = i + 1; end end");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> tamanhos;
  bool composta = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "composta") composta = true;
    else tamanhos.push_back(std::atol(argv[i]));
  }
  if (tamanhos.empty()) tamanhos = {100000, 1000000};
  teste::TPastaTemporaria pasta;
  IniciarLog(pasta / "logs");

  double anterior_linhas = 0, anterior_tempo = 0;
  for (long linhas : tamanhos) {
    // The agent's backfill, pass after pass, as the cycle runs it.
    teste::TBancoTeste banco(TDriver::Firebird);
    {
      auto con = banco.Conectar();
      Preencher(*con, "PEDIDO", linhas, composta);
    }
    auto d = banco.Dados();
    CriarEstrutura(d.Host, d.Porta, d.Banco, d.Usuario, d.Senha, "BEN", nullptr, nullptr);
    auto con = banco.Conectar();
    EsquecerHistoricosConcluidos();
    int passadas = 0;
    auto inicio = TRelogio::now();
    while (PreencherHistorico(*con, "BEN", 20000) > 0) ++passadas;
    const double historico = Segundos(inicio);

    // The same table given its UUIDs by one statement.
    teste::TBancoTeste referencia(TDriver::Firebird);
    auto ref = referencia.Conectar();
    Preencher(*ref, "PEDIDO", linhas, composta);
    ref->Executar("alter table PEDIDO add UUID char(36)");
    ref = referencia.Conectar();
    inicio = TRelogio::now();
    ref->Executar("update PEDIDO set UUID = uuid_to_char(gen_uuid())");
    const double update = Segundos(inicio);

    std::printf("Firebird  historico (chave %s) %8ld linhas em %7.2f s (%d passadas) | um UPDATE: %6.2f s | historico/UPDATE %5.1f",
                composta ? "composta" : "inteira", linhas, historico, passadas, update, update > 0 ? historico / update : 0.0);
    if (anterior_linhas > 0) {
      std::printf(" | %.1fx as linhas: %.1fx o tempo", static_cast<double>(linhas) / anterior_linhas,
                  historico / anterior_tempo);
    }
    std::printf("\n");
    std::fflush(stdout);
    anterior_linhas = static_cast<double>(linhas);
    anterior_tempo = historico;
  }
  return 0;
}
