// The history backfill on Firebird: the time PreencherHistorico takes, all
// passes until a table of n rows without UUID is complete (with the cycle's
// ceiling of 20000 rows a table per pass), beside one set-based UPDATE that
// gives the same table its UUIDs in a single statement, in the same run.
// Several sizes show how the time grows with the rows. "composta" gives the
// table the key many ERPs use instead of a single integer, (EMPRESA, ID) with
// one company in every row; "texto" a text code ('CLI-' and the number, not
// padded, so the key's order is not the order the rows were written in).
//
//   bench_historico [composta|texto] [linhas ...]      (default: 100000 1000000)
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

enum class TChave { Inteira, Composta, Texto };

const char* NomeDaChave(TChave chave) {
  return chave == TChave::Composta ? "composta" : chave == TChave::Texto ? "texto" : "inteira";
}

// A table like an ERP's, `linhas` rows, no UUID column yet.
void Preencher(TConexao& con, const std::string& tabela, long linhas, TChave chave) {
  con.Executar("create table " + tabela +
               " (EMPRESA integer not null, ID integer not null, CODIGO varchar(20) not null, NOME varchar(40), "
               "VALOR numeric(15,2), CRIADO timestamp, primary key (" +
               (chave == TChave::Composta ? "EMPRESA, ID" : chave == TChave::Texto ? "CODIGO" : "ID") + "))");
  con.Executar("execute block as declare i integer = 0; begin while (i < " + std::to_string(linhas) +
               ") do begin insert into " + tabela +
               " values (1, :i, 'CLI-' || :i, 'cliente ' || :i, :i * 1.5, current_timestamp); i = i + 1; end end");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> tamanhos;
  TChave chave = TChave::Inteira;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "composta") chave = TChave::Composta;
    else if (std::string(argv[i]) == "texto") chave = TChave::Texto;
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
      Preencher(*con, "PEDIDO", linhas, chave);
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
    Preencher(*ref, "PEDIDO", linhas, chave);
    ref->Executar("alter table PEDIDO add UUID char(36)");
    ref = referencia.Conectar();
    inicio = TRelogio::now();
    ref->Executar("update PEDIDO set UUID = uuid_to_char(gen_uuid())");
    const double update = Segundos(inicio);

    std::printf("Firebird  historico (chave %s) %8ld linhas em %7.2f s (%d passadas) | um UPDATE: %6.2f s | historico/UPDATE %5.1f",
                NomeDaChave(chave), linhas, historico, passadas, update, update > 0 ? historico / update : 0.0);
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
