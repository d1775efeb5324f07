// The proof of the upstream side: after an initial load and a random
// workload from several connections while uploads run, with and without
// faults on the batch route, every table of the source equals the cloud
// mirror, row for row and value for value.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "apoio_teste/u_agente_teste.h"
#include "db/u_db.h"
#include "foundation/u_texto.h"
#include "upstream/u_carga.h"
#include "upstream/u_controle.h"
#include "upstream/u_sync.h"
#include "upstream/u_vigia.h"

namespace veltrane {
namespace {

// Creates three tables per driver, changes them at random and then compares each source row with
// its copy in the mirror. Rows written in SetUp precede AtivarEInstalar, so the initial load has
// to bring them, while CargaDeTrabalho makes later changes from three writer threads as a fourth
// thread uploads. ConferirEspelho comes last, with no writer running, because it requires an empty
// journal and reads the source and the mirror one after the other. The helpers use bounded loops,
// so an upload that makes no progress ends in a failed assertion instead of a hang.
class Espelho : public ::testing::TestWithParam<TDriver> {
 protected:
  void SetUp() override {
    auto con = agente_.Conectar();
    if (Pg()) {
      con->Executar("create table cliente (id integer primary key, nome varchar(60), saldo numeric(15,2), "
                    "nascimento date, criado timestamp, ativo boolean, foto bytea, obs text)");
      // The quoted names keep their mixed case on PostgreSQL, so statements on this table work
      // only with the exact spelling.
      con->Executar("create table \"Pedido\" (id integer primary key, \"valorTotal\" numeric(12,2), nota varchar(30))");
      // Without a primary key, equal rows are legal here and only the UUID tells them apart.
      con->Executar("create table sem_chave (a integer, b varchar(20))");
    } else {
      con->Executar("create table CLIENTE (ID integer not null primary key, NOME varchar(60) character set win1252, "
                    "SALDO numeric(15,2), NASCIMENTO date, CRIADO timestamp, ATIVO smallint, "
                    "FOTO blob sub_type binary, OBS blob sub_type text)");
      // Firebird stores unquoted names in upper case, hence the upper-case spellings in Tabelas
      // and Escrever.
      con->Executar("create table PEDIDO (ID integer not null primary key, VALOR_TOTAL numeric(12,2), "
                    "NOTA varchar(30))");
      con->Executar("create table SEM_CHAVE (A integer, B varchar(20))");
    }
    // Rows that exist before the installation: the initial load brings them.
    for (int i = 0; i < 300; ++i) Escrever(*con, rng_, i);
    agente_.AtivarEInstalar();
  }

  bool Pg() const { return GetParam() == TDriver::Postgres; }
  // The order matters: Escrever takes index 0 as the table with all the column types, 1 as the
  // orders and 2 as the table without a key.
  std::vector<std::string> Tabelas() const {
    return Pg() ? std::vector<std::string>{"cliente", "Pedido", "sem_chave"}
                : std::vector<std::string>{"CLIENTE", "PEDIDO", "SEM_CHAVE"};
  }

  // One random change of the workload, for row key `k`.
  void Escrever(TConexao& con, std::mt19937& rng, int k) {
    // The const reference keeps the returned temporary alive until the function ends.
    const auto& t = Tabelas();
    const std::string nomes[] = {"Jo\xC3\xA3o", "A\xC3\xA7\xC3\xA3o \xE2\x80\x94 10% \xC3\xA0 vista", "cora\xC3\xA7\xC3\xA3o",
                                 "p\xC3\xA3o", "Z\xC3\xA9"};
    std::string nome = nomes[rng() % 5] + " " + std::to_string(rng() % 1000);
    switch (rng() % 6) {
      case 0: case 1: {
        TDataHora ts;
        // Days stop at 28 so that every month accepts them, and 123000 microseconds are exactly
        // the .123 that a row object can hold.
        ts.Ano = 2024, ts.Mes = 1 + static_cast<int>(rng() % 12), ts.Dia = 1 + static_cast<int>(rng() % 28);
        ts.Hora = static_cast<int>(rng() % 24), ts.Segundo = 7, ts.Microssegundo = 123000;
        // Lengths run from 0 to 299 with arbitrary bytes, so empty blobs and embedded NULs can
        // both occur.
        std::string foto(rng() % 300, '\0');
        for (char& c : foto) c = static_cast<char>(rng());
        try {
          con.Executar("insert into " + IdentExato(t[0]) + " values (:id, :nome, :saldo, :nasc, :criado, :ativo, :foto, :obs" +
                           std::string(Pg() ? "" : "") + ")",
                       {{"id", k}, {"nome", nome}, {"saldo", TValor::Decimal(std::to_string(rng() % 100000) + ".25")},
                        {"nasc", TValor::Data(1980 + static_cast<int>(rng() % 30), 5, 17)}, {"criado", TValor::DataHora(ts)},
                        {"ativo", Pg() ? TValor(rng() % 2 == 0) : TValor(static_cast<int>(rng() % 2))},
                        {"foto", TValor::Binario(foto)}, {"obs", TValor::TextoLongo(nome + "\nlinha 2")}});
        } catch (const EBanco&) {
          // The key exists already: update it instead.
          con.Executar("update " + IdentExato(t[0]) + " set " + IdentExato(Pg() ? "nome" : "NOME") + " = :n where " +
                           IdentExato(Pg() ? "id" : "ID") + " = :id",
                       {{"n", nome}, {"id", k}});
        }
        break;
      }
      case 2:
        con.Executar("delete from " + IdentExato(t[0]) + " where " + IdentExato(Pg() ? "id" : "ID") + " = :id", {{"id", k}});
        break;
      case 3:
        try {
          // The cut counts bytes. Only the name with the dash is long enough to be cut, and its
          // 20th byte is the i of "vista", so no UTF-8 letter is split.
          con.Executar("insert into " + IdentExato(t[1]) + " values (:id, :v, :n)",
                       {{"id", k}, {"v", TValor::Decimal(std::to_string(rng() % 1000) + ".5")}, {"n", nome.substr(0, 20)}});
        } catch (const EBanco&) {
          // This path draws one number more than a successful insert, so a thread's later
          // operations depend on which inserts failed, in spite of the fixed seed.
          con.Executar("update " + IdentExato(t[1]) + " set " + IdentExato(Pg() ? "valorTotal" : "VALOR_TOTAL") +
                           " = :v where " + IdentExato(Pg() ? "id" : "ID") + " = :id",
                       {{"v", static_cast<int>(rng() % 50)}, {"id", k}});
        }
        break;
      case 4:
        // The same key may be inserted again and again. The cut at 15 bytes falls just before the
        // accented letter of the longest name.
        con.Executar("insert into " + IdentExato(t[2]) + " values (:a, :b)", {{"a", k}, {"b", nome.substr(0, 15)}});
        break;
      default:
        // Keys fold onto 0 to 49: k = 137 deletes every row whose a is 37. One statement can thus
        // remove several rows, and rows with a from 50 up stay.
        con.Executar("delete from " + IdentExato(t[2]) + " where " + IdentExato(Pg() ? "a" : "A") + " = :a", {{"a", k % 50}});
    }
  }

  // A workload from several connections while uploads run, then uploads
  // until the journal is empty.
  void CargaDeTrabalho(int operacoes_por_conexao) {
    std::atomic<bool> fim{false};
    std::vector<std::thread> escritores;
    for (int w = 0; w < 3; ++w) {
      // w is copied because the loop changes it while the threads run. The references stay valid
      // because all threads are joined before this function returns.
      escritores.emplace_back([&, w] {
        auto con = agente_.Conectar();
        // A mt19937 must not be shared between threads without a lock. Seeds 1000 to 1002 give
        // each writer its own sequence.
        std::mt19937 rng(static_cast<unsigned>(1000 + w));
        for (int i = 0; i < operacoes_por_conexao; ++i) {
          try {
            // All writers draw from the same 400 keys, so they collide, and keys 300 to 399 lie
            // beyond those SetUp used.
            Escrever(*con, rng, static_cast<int>(rng() % 400));
          } catch (const EBanco&) {
            // Two writers on the same row: the ERP's own conflicts, not ours.
          }
        }
      });
    }
    std::thread subida([&] {
      while (!fim) {
        try {
          SubirJournal(agente_.Config());
        } catch (const std::exception& e) {
          ADD_FAILURE() << "upload raised during the workload: " << e.what();  // a failure, not a crash
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    // The order matters: raising the flag first would stop the uploads while writers still work,
    // and joining the uploader first would never return.
    for (auto& e : escritores) e.join();
    fim = true;
    subida.join();
    for (int i = 0; i < 50 && ContarPendentesJournal(agente_.Config()) > 0; ++i) SubirJournal(agente_.Config());
  }

  void ConferirEspelho() {
    ASSERT_EQ(ContarPendentesJournal(agente_.Config()), 0);
    auto con = agente_.Conectar();
    size_t linhas = 0;
    for (const auto& tabela : Tabelas()) {
      std::map<std::string, TJson> fonte;
      auto cursor = con->Consultar("select * from " + IdentExato(tabela));
      const int u = cursor->IndiceDe("UUID");
      while (cursor->Proxima()) {
        fonte[MinusculasAscii(std::string(Aparar(cursor->Valor(static_cast<size_t>(u)).ComoTexto())))] = LinhaParaJson(*cursor);
      }
      auto espelho = agente_.Espelho(tabela);
      // The loop below starts from source rows, so only this count reveals a row left in the
      // mirror after its source row was deleted.
      EXPECT_EQ(espelho.size(), fonte.size()) << tabela;
      size_t diferentes = 0;
      for (const auto& [syncid, linha] : fonte) {
        auto achada = espelho.find(syncid);
        if (achada == espelho.end() || achada->second != linha) {
          // Only the first three differences of a table are printed in full, but all of them are
          // counted.
          if (++diferentes <= 3) {
            ADD_FAILURE() << tabela << " " << syncid << "\\n fonte:   " << EscreverJson(linha) << "\\n espelho: "
                          << (achada == espelho.end() ? "(ausente)" : EscreverJson(achada->second));
          }
        }
      }
      EXPECT_EQ(diferentes, 0u) << tabela;
      linhas += fonte.size();
    }
    EXPECT_GT(linhas, 100u) << "the comparison must have rows to compare";
  }

  void CargaInicialCompleta() {
    VigiarEstrutura(agente_.Config());
    for (int i = 0; i < 20 && CargaPendente(agente_.Config()); ++i) CargaInicial(agente_.Config());
    // A fatal assertion leaves this helper only: the test body goes on, with the failure already
    // recorded.
    ASSERT_FALSE(CargaPendente(agente_.Config()));
  }

  teste::TAgenteTeste agente_{GetParam()};
  std::mt19937 rng_{42};
};

INSTANTIATE_TEST_SUITE_P(Servidores, Espelho, ::testing::Values(TDriver::Firebird, TDriver::Postgres),
                         [](const auto& p) { return teste::NomeDoDriver(p.param); });

TEST_P(Espelho, MirrorEqualsSourceAfterLoadAndConcurrentWorkload) {
  CargaInicialCompleta();
  CargaDeTrabalho(300);
  ConferirEspelho();
}

TEST_P(Espelho, MirrorEqualsSourceDespiteFaultsOnTheBatchRoute) {
  CargaInicialCompleta();
  // Requested after the load and before the workload, so the load runs undisturbed.
  agente_.Post("/dev/falhas", {{"rota", "/api/v1/sync/lotes"}, {"status", 500}, {"vezes", 3}});
  std::thread falhas([&] {
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      agente_.Post("/dev/falhas", {{"rota", "/api/v1/sync/lotes"}, {"derrubar", true}, {"vezes", 2}});
      // Out of step: the agent's counter is set back or ahead.
      auto con = agente_.Conectar();
      // Rounds 0 and 2 write 100000 and rounds 1 and 3 write 0, so the counter jumps in both
      // directions.
      EscreverControle(*con, agente_.Config().Prefixo, "numerolote", i % 2 ? "0" : "100000");
    }
  });
  CargaDeTrabalho(300);
  falhas.join();
  // The fault thread may outlast the draining inside CargaDeTrabalho, so the journal is drained
  // again once that thread has ended.
  for (int i = 0; i < 10 && ContarPendentesJournal(agente_.Config()) > 0; ++i) SubirJournal(agente_.Config());
  ConferirEspelho();
}

}  // namespace
}  // namespace veltrane
