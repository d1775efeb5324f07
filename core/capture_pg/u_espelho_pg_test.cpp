// A PostgreSQL database as customers have them, through the whole road:
// installation, initial load, the ERP's work and the journal upload. A
// partitioned table, a truncated table, a second schema and a customer's own
// uuid column (one adopted, one refused); at the end every captured table of
// the source equals its mirror.
#include <gtest/gtest.h>

#include "apoio_teste/u_agente_teste.h"
#include "upstream/u_carga.h"
#include "upstream/u_controle.h"
#include "upstream/u_sync.h"
#include "upstream/u_vigia.h"

namespace veltrane {
namespace {

// Takes one customer database from installation to a mirror that matches it. SetUp creates the
// tables and only then activates and installs through agente_, so the installation has to cope
// with all of them at once. The test checks what was captured and what was refused, runs the
// initial load until nothing is pending, changes the source as the ERP would, and drains the
// journal through Sincronizar. Only then can Fonte, the rows of the source, and Espelho, those of
// the mirror, be compared.
class BancoDeCliente : public ::testing::Test {
 protected:
  void SetUp() override {
    auto con = agente_.Conectar();
    // Of the ids 1 to 20 the even ones go to sul and the odd ones to norte, ten rows each; the row
    // count at the end of the test rests on this split.
    con->Executar(
        "create schema vendas;"
        "create table vendas.nota (id integer primary key);"
        "create table \"Movimento\" (id integer, regiao text, valor numeric(10,2), primary key (id, regiao)) "
        "  partition by list (regiao);"
        "create table movimento_sul partition of \"Movimento\" for values in ('sul');"
        "create table movimento_norte partition of \"Movimento\" for values in ('norte');"
        "create table acesso (id serial primary key, texto text);"
        "create table cadastro (id integer primary key, nome text, uuid uuid);"
        "create table codigos (id integer primary key, uuid varchar(36));"
        "insert into \"Movimento\" select g, case when g % 2 = 0 then 'sul' else 'norte' end, g * 1.5 "
        "  from generate_series(1, 20) g;"
        "insert into acesso (texto) select 'acesso ' || g from generate_series(1, 50) g;"
        "insert into cadastro values (1, 'com uuid', '5f0c6a9e-1b2d-4c3e-8f4a-0123456789ab'), (2, 'sem', null), "
        "  (3, 'outro', null);"
        "insert into codigos values (1, 'do cliente')");
    agente_.AtivarEInstalar();
  }

  void Sincronizar() {
    // One upload need not empty the journal, so it is repeated; the limit of 20 keeps a journal
    // that never drains from hanging the test, and the check below then fails.
    for (int i = 0; i < 20 && ContarPendentesJournal(agente_.Config()) > 0; ++i) SubirJournal(agente_.Config());
    ASSERT_EQ(ContarPendentesJournal(agente_.Config()), 0);
  }

  teste::TAgenteTeste agente_{TDriver::Postgres};
};

TEST_F(BancoDeCliente, EveryCapturedTableOfTheSourceEqualsItsMirror) {
  // What the installation says and leaves out.
  EXPECT_NE(agente_.Log().find("[ERRO] tabelas fora do schema public NAO sao capturadas: vendas.nota\r\n"),
            std::string::npos);
  // The log line names the type found, here varchar(36) in PostgreSQL's own words, because the
  // type is what keeps the table out.
  EXPECT_NE(agente_.Log().find("[ERRO] tabela \"codigos\" NAO capturada: a coluna \"uuid\" (character varying(36))"),
            std::string::npos)
      << agente_.Log();
  EXPECT_EQ(agente_.Log().find("estrutura pg: "), std::string::npos) << agente_.Log();
  auto con = agente_.Conectar();
  EXPECT_EQ(con->ValorUnico("select indisunique from pg_index where indexrelid = 'abcuq_0001'::regclass"),
            TValor(true))
      << "the partitioned table's UUIDs are unique with its partition key";
  EXPECT_EQ(ManifestoPg(*con, "abc")["diagnostico"], "tabelas fora do schema public NAO sao capturadas: vendas.nota");
  const std::vector<std::string> capturadas = {"Movimento", "acesso", "cadastro"};
  EXPECT_EQ(LerControle(*con, "abc", "qtdtabelas", ""), "3");
  // Ids start at 1 and the vector at 0, so id 1 is "Movimento".
  for (int64_t id = 1; id <= 3; ++id) EXPECT_EQ(NomeDaTabela(*con, "abc", id), capturadas[static_cast<size_t>(id - 1)]);

  VigiarEstrutura(agente_.Config());
  // The load advances by calls, again with a limit; it must be complete before the ERP's work, so
  // that what follows can reach the mirror through the journal.
  for (int i = 0; i < 20 && CargaPendente(agente_.Config()); ++i) CargaInicial(agente_.Config());
  ASSERT_FALSE(CargaPendente(agente_.Config()));

  // The ERP's work: rows moved between partitions, a truncated partition and
  // a truncated table, UUIDs changed.
  auto erp = agente_.Conectar();
  // The south starts with ten rows: 21 comes in (11), 1 and 3 move over from the north (13), and 4
  // is deleted (12). The truncation empties the north, 22 included, so 12 rows remain in
  // "Movimento".
  erp->Executar(
      "insert into \"Movimento\" values (21, 'sul', 1), (22, 'norte', 2);"
      "update \"Movimento\" set regiao = 'sul', valor = valor + 1 where id in (1, 3);"
      "update \"Movimento\" set valor = 0 where id = 2;"
      "delete from \"Movimento\" where id = 4;"
      "truncate movimento_norte;"
      "truncate acesso;"
      "insert into acesso (texto) values ('depois 1'), ('depois 2');"
      "update cadastro set uuid = gen_random_uuid() where id = 1;"
      "update cadastro set uuid = 'a0000000-0000-4000-8000-000000000001', nome = 'trocado' where id = 2");
  Sincronizar();

  for (const auto& tabela : capturadas) {
    const auto fonte = agente_.Fonte(tabela);
    // Without this check two empty results would count as equal.
    EXPECT_FALSE(fonte.empty()) << tabela;
    EXPECT_EQ(agente_.Espelho(tabela), fonte) << tabela;
  }
  EXPECT_EQ(agente_.Fonte("acesso").size(), 2u);
  EXPECT_EQ(agente_.Fonte("Movimento").size(), 12u) << "the south partition, two rows moved into it";
  // Rows of a partition are mirrored under "Movimento", so the partitions must have no mirror of
  // their own; codigos was refused at the installation.
  for (const char* fora : {"movimento_sul", "movimento_norte", "codigos"}) {
    EXPECT_TRUE(agente_.Espelho(fora).empty()) << fora;
  }
}

}  // namespace
}  // namespace veltrane
