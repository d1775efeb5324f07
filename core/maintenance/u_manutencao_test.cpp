// The maintenance of capture installations on real Firebird databases.
#include "maintenance/u_manutencao.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_bancos_teste.h"
#include "capture_fb/u_captura_fb3.h"
#include "capture_fb/u_reestrutura.h"
#include "foundation/u_log.h"

namespace veltrane {
namespace {

// Runs the inventory, the sequence check and repair, and the prefix removal against a Firebird
// database, comparing their messages with what the catalogue and the tables hold afterwards. The
// base fixture creates two customer tables and keeps one connection, con_. Instalar adds a capture
// installation, after which plain inserts into the customer tables fill its journal. Tests then
// pass con_ to an operation and read the outcome back through Contar, Linhas, Catalogo or Log.
// When con_ has touched tables that a removal will drop, Soltar must come first.
class Manutencao : public ::testing::Test {
 protected:
  void SetUp() override {
    IniciarLog(pasta_ / "logs");
    for (const char* sql : {"create table PEDIDO (ID integer not null primary key, NOME varchar(20))",
                            "create table CLIENTE (ID integer not null primary key, UUID char(36))",
                            "insert into CLIENTE values (1, 'c0ffee00-0000-4000-8000-000000000001')"}) {
      con_->Executar(sql);
    }
  }
  void Instalar(const std::string& prefixo) {
    // The installation below works from the connection data, not from con_, so the old attachment
    // and whatever it used are released before it starts.
    Soltar();
    auto d = banco_.Dados();
    CriarEstrutura(d.Host, d.Porta, d.Banco, d.Usuario, d.Senha, prefixo, nullptr, nullptr);
  }
  // Firebird refuses to drop a table that another attachment has used: the
  // test's connection lets go of everything before a drop.
  void Soltar() {
    // Without this reset the assignment below would open the new attachment first and close the
    // old one only afterwards.
    con_.reset();
    con_ = banco_.Conectar();
  }
  int64_t Contar(const std::string& sql) { return con_->ValorUnico(sql).ComoInteiro(); }
  // Every row of a table, every column as text, in key order.
  std::string Linhas(const std::string& tabela) {
    std::string texto;
    // Ordering by the first column, the ID in the customer tables, makes two snapshots of the same
    // rows equal as text.
    auto cursor = con_->Consultar("select * from " + tabela + " order by 1");
    while (cursor->Proxima()) {
      for (size_t i = 0; i < cursor->Colunas().size(); ++i) {
        // A null gets a word of its own so that it differs from an empty text. The row SetUp
        // inserts into CLIENTE begins "1|c0ffee00-", with a line feed after the last column.
        texto += cursor->Valor(i).EhNulo() ? "null" : cursor->Valor(i).ComoTexto();
        texto += i + 1 < cursor->Colunas().size() ? "|" : "\n";
      }
    }
    return texto;
  }
  // The names of the user tables, views and triggers, and every sequence
  // with its value.
  std::string Catalogo() {
    // Two of these texts are compared to prove that an operation changed nothing. They cover
    // object names and sequence values, not columns or rows.
    std::string texto;
    std::vector<std::string> geradores;
    for (auto cursor = con_->Consultar(
             "select trim(rdb$relation_name) from rdb$relations where coalesce(rdb$system_flag,0)=0 union all "
             "select trim(rdb$trigger_name) from rdb$triggers where coalesce(rdb$system_flag,0)=0 order by 1");
         cursor->Proxima();) {
      texto += cursor->Valor(size_t{0}).ComoTexto() + "\n";
    }
    // The names are collected first, so this cursor is closed before the loop below runs one query
    // per sequence on the same connection.
    for (auto cursor = con_->Consultar(
             "select trim(rdb$generator_name) from rdb$generators where coalesce(rdb$system_flag,0)=0 order by 1");
         cursor->Proxima();) {
      geradores.push_back(cursor->Valor(size_t{0}).ComoTexto());
    }
    for (const auto& nome : geradores) {
      // A gen_id step of 0 reads the sequence without advancing it, so taking the snapshot does
      // not alter what it measures.
      texto += nome + "=" + std::to_string(Contar("select gen_id(" + nome + ", 0) from rdb$database")) + "\n";
    }
    return texto;
  }
  std::string Log() const { return teste::LerTudo(ArquivoDoDia()); }

  teste::TPastaTemporaria pasta_;
  teste::TBancoTeste banco_{TDriver::Firebird};
  // Declared after banco_ because its initialiser uses it. Members are destroyed in reverse order,
  // so the connection closes before the test database goes.
  std::unique_ptr<TConexao> con_ = banco_.Conectar();
};

// The agent's installation ABC with two journalled rows, and the journal of
// an older installation OLD whose sequence is gone.
class DuasInstalacoes : public Manutencao {
 protected:
  void SetUp() override {
    Manutencao::SetUp();
    Instalar("abc");
    // Each insert adds one journal row and takes one sequence value, so ABC ends with two rows,
    // largest ID 2 and sequence 2.
    con_->Executar("insert into PEDIDO (ID) values (1)");
    con_->Executar("insert into PEDIDO (ID) values (2)");
    // Only the journal table is created, without SqlSequencia, which is how OLD comes to lack its
    // sequence.
    con_->Executar(SqlJournal("OLD"));
  }
};

// The inventory flags a sequence that stands at its journal's largest ID,
// which the health test lets pass.
TEST_F(DuasInstalacoes, InventoryListsEveryInstallationMarkingTheAgentsAndAMissingSequence) {
  // ABC has its largest ID and its sequence both at 2, and that tie is enough for the warning
  // line. OLD has an empty journal, reported as largest ID 0.
  EXPECT_EQ(Inventario(*con_, "ABC"),
            "ABC | linhas no journal: 2 | maior ID: 2 | gerador: 2 <== ESTE AGENTE\r\n"
            "   \xF0\x9F\x94\xB4 o gerador esta ATRAS do maior ID: o ERP vai falhar com PK repetida\r\n"
            "OLD | linhas no journal: 0 | maior ID: 0 | gerador: NAO EXISTE\r\n");
  EXPECT_NE(Log().find("  inventario: sem sequence OLDG ("), std::string::npos) << Log();
}

TEST_F(Manutencao, InventoryOfADatabaseWithoutInstallationsSaysSo) {
  EXPECT_EQ(Inventario(*con_, "ABC"), "(nenhuma instalacao Veltrane encontrada neste banco)\r\n");
}

TEST_F(DuasInstalacoes, HealthTestWarnsOnlyAboutWhatIsWrong) {
  // The last argument decides whether other installations are reported: the same prefix answers
  // nothing here and names OLD when the flag is true.
  EXPECT_EQ(ConferirGerador(*con_, "abc", false), "") << "a sequence equal to the largest ID is fine";
  // A blank prefix ends the check with no warning, although OLD is present and the flag is true.
  EXPECT_EQ(ConferirGerador(*con_, " ", true), "");
  EXPECT_EQ(ConferirGerador(*con_, "abc", true),
            "ha outra instalacao Veltrane neste banco (prefixo OLD), sem ninguem a esvaziar: a fila dela cresce ate "
            "parar o ERP do cliente");
  // Only the start of the message is compared, since the rest is the reason the lookup failed. The
  // failure comes back as text and not as an exception.
  EXPECT_EQ(ConferirGerador(*con_, "OLD", false).rfind("nao consegui conferir o gerador OLDG: ", 0), 0u);
  // An invalid prefix is also returned as text here, whereas RepararGerador raises EBanco for one.
  EXPECT_EQ(ConferirGerador(*con_, "a-b", true),
            "nao consegui conferir o gerador A-BG: prefixo invalido ('A-B'): so A-Z e 0-9");
}

// After a restore the sequence restarts below the journal: every write of the
// ERP to a captured table fails until the sequence is moved ahead.
TEST_F(Manutencao, SequenceBehindItsJournalIsRepairedAndTheErpWritesAgain) {
  Instalar("abc");
  // The three inserts journal IDs 1 to 3. The restart then puts the sequence at 0, so the next ID
  // handed out is one the journal already holds.
  for (const char* sql : {"insert into PEDIDO (ID) values (1)", "insert into PEDIDO (ID) values (2)",
                          "insert into PEDIDO (ID) values (3)", "alter sequence ABCG restart with 0"}) {
    con_->Executar(sql);
  }
  EXPECT_EQ(ConferirGerador(*con_, "ABC", true),
            "gerador ABCG esta ATRAS do journal (0 < 3): a proxima gravacao do ERP vai falhar com chave repetida");
  // The capture runs inside the customer's own insert, so the repeated journal key makes that
  // insert fail too.
  EXPECT_THROW(con_->Executar("insert into PEDIDO (ID) values (4)"), EBanco);

  // The prefix is trimmed and put in upper case. The new value is the largest ID plus the margin:
  // 3 + 1000 = 1003.
  EXPECT_EQ(RepararGerador(*con_, " abc "),
            "gerador ABCG ajustado para 1003 (maior ID do journal ABCJ era 3, margem 1000) via ALTER SEQUENCE");
  // A second run finds 1003 above 3 and leaves the sequence alone, so repeating the repair does
  // not keep pushing it forward.
  EXPECT_EQ(RepararGerador(*con_, "ABC"),
            "nada a fazer: gerador ABCG = 1003 ja esta a frente do maior ID do journal (3)");
  // This write takes 1004, leaving the sequence and the largest ID equal. The check accepts that
  // tie, but the repair moves on to 1004 + 1000 = 2004.
  con_->Executar("insert into PEDIDO (ID) values (4)");
  EXPECT_EQ(Contar("select max(ID) from ABCJ"), 1004);
  EXPECT_EQ(ConferirGerador(*con_, "ABC", true), "");
  EXPECT_EQ(RepararGerador(*con_, "ABC"),
            "gerador ABCG ajustado para 2004 (maior ID do journal ABCJ era 1004, margem 1000) via ALTER SEQUENCE")
      << "equal values are repaired as well";
}

// An earlier enrolment's installation XYZ, still journalling beside the
// agent's own ABC, goes with its queue; the customer's tables, rows and UUIDs
// stay, and so do a trigger and tables that merely start with XYZ.
TEST_F(Manutencao, ForeignPrefixIsRemovedLeavingEveryCustomerObject) {
  // These customer objects are lookalikes: a table named prefix plus one letter, a table whose
  // name begins with the journal's, and a trigger whose name begins with the prefix.
  for (const char* sql : {"create table XYZM (ID integer, NOME varchar(20))", "insert into XYZM values (1, 'cliente')",
                          "create table XYZJ_HIST (ID integer)", "insert into XYZJ_HIST values (7)",
                          "create trigger XYZT_AUDITORIA for PEDIDO after insert as begin end"}) {
    con_->Executar(sql);
  }
  Instalar("xyz");
  // Both rows are written while only XYZ is installed, so they sit in its journal and become the 2
  // stuck rows of the removal message.
  con_->Executar("insert into PEDIDO (ID, NOME) values (1, 'um')");
  con_->Executar("insert into PEDIDO (ID, NOME) values (2, 'dois')");
  Instalar("abc");
  // Taken after both installations, so columns they added to the customer tables appear in the
  // snapshots on either side of the removal.
  const std::string antes = Linhas("PEDIDO") + Linhas("CLIENTE") + Linhas("XYZM") + Linhas("XYZJ_HIST");
  // Guards the later comparison: two snapshots that both lacked the customer's UUID would
  // otherwise match.
  ASSERT_NE(antes.find("c0ffee00-0000-4000-8000-000000000001"), std::string::npos);
  Soltar();

  EXPECT_EQ(RemoverPrefixo(*con_, "xyz", "abc"),
            "instalacao XYZ removida por completo: 8 gatilho(s) + tabelas + sequence. Estavam presas 2 linhas no "
            "journal dela (fila morta, nao era dado do ERP). Conferido no banco depois de remover: nao sobrou "
            "nenhum objeto XYZ.");
  Soltar();
  EXPECT_EQ(Contar("select count(*) from rdb$relations where trim(rdb$relation_name) in ('XYZJ', 'XYZB', 'XYZC')"), 0);
  EXPECT_EQ(Contar("select count(*) from rdb$generators where trim(rdb$generator_name) = 'XYZG'"), 0);
  // The one trigger left is the customer's, so the 8 in the message did not include it.
  EXPECT_EQ(Contar("select count(*) from rdb$triggers where trim(rdb$trigger_name) starting with 'XYZ'"), 1)
      << "XYZT_AUDITORIA";
  EXPECT_EQ(Linhas("PEDIDO") + Linhas("CLIENTE") + Linhas("XYZM") + Linhas("XYZJ_HIST"), antes);
  // The test's own SQL gives a UUID column to CLIENTE alone. The other three came with the
  // installations and must outlive the removal.
  EXPECT_EQ(Contar("select count(*) from rdb$relation_fields where trim(rdb$field_name) = 'UUID'"), 4);
  // The removal leaves XYZM in place and records in the log that it met the name.
  EXPECT_NE(Log().find("remover_prefixo: XYZM existe nesta base mas o Veltrane nao cria esse objeto"),
            std::string::npos);

  con_->Executar("insert into PEDIDO (ID) values (3)");
  // Rows 1 and 2 were written before ABC was installed, so only this insert counts in its journal.
  EXPECT_EQ(Contar("select count(*) from ABCJ where OP = 'I'"), 1) << "the agent's own capture goes on";
}

// The journal goes last, so what a failed run leaves is still recognised as
// the agent's and a second run finishes the work.
TEST_F(Manutencao, RemovalStoppedByATableInUseSaysWhatIsLeftAndASecondRunFinishes) {
  Instalar("xyz");
  con_->Executar("insert into PEDIDO (ID) values (1)");
  Instalar("abc");
  auto usando = banco_.Conectar();
  // Reading XYZB makes this second attachment a user of the table, which blocks its drop. Instalar
  // has just renewed con_, so con_ is not what blocks it.
  usando->ValorUnico("select count(*) from XYZB");
  try {
    const std::string texto = RemoverPrefixo(*con_, "XYZ", "ABC");
    FAIL() << "removed a table another connection uses: " << texto;
  } catch (const EBanco& e) {
    const std::string texto = e.what();
    EXPECT_EQ(texto.rfind("PARCIAL em XYZ: ", 0), 0u) << texto;
    // By the time the drop fails the triggers and the sequence are gone, while all three tables
    // remain, the journal among them.
    EXPECT_NE(texto.find(", sequence XYZG | FALTA: XYZJ XYZB XYZC | rodar de novo conclui o que faltou"),
              std::string::npos)
        << texto;
  }
  // Both attachments must let go before the retry: this one read XYZB, and con_ worked on the
  // tables during the failed run.
  usando.reset();
  Soltar();
  // The second run counts 0 triggers because the first already dropped them, and still finds the 1
  // journalled row.
  EXPECT_EQ(RemoverPrefixo(*con_, "XYZ", "ABC"),
            "instalacao XYZ removida por completo: 0 gatilho(s) + tabelas + sequence. Estavam presas 1 linhas no "
            "journal dela (fila morta, nao era dado do ERP). Conferido no banco depois de remover: nao sobrou "
            "nenhum objeto XYZ.");
}

// Each refusal comes before anything is changed.
struct TCasoRecusa {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters and digits.
  const char* Nome;
  // Statements run before the catalogue snapshot, so the objects they create belong to the state
  // that must survive.
  std::vector<std::string> Preparo;
  std::function<std::string(TConexao&)> Operacao;
  // Compared with the whole exception text, not just a part of it.
  const char* Mensagem;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the raw bytes of
// the struct.
void PrintTo(const TCasoRecusa& caso, std::ostream* saida) { *saida << caso.Nome; }

class Recusa : public Manutencao, public ::testing::WithParamInterface<TCasoRecusa> {};

TEST_P(Recusa, RefusesWithItsReasonTouchingNothing) {
  const TCasoRecusa& caso = GetParam();
  for (const auto& sql : caso.Preparo) con_->Executar(sql);
  const std::string antes = Catalogo();
  // The preparation used con_, so a fresh attachment keeps a table in use from being what stops
  // the operation.
  Soltar();
  try {
    const std::string texto = caso.Operacao(*con_);
    FAIL() << "went ahead: " << texto;
  } catch (const EBanco& e) {
    EXPECT_EQ(std::string(e.what()), caso.Mensagem);
  }
  EXPECT_EQ(Catalogo(), antes);
}

// Fixes ABC as the agent's own prefix. The lambda keeps only the pointer, so the argument must
// outlive it, as the string literals passed below do.
std::function<std::string(TConexao&)> Remover(const char* prefixo) {
  return [prefixo](TConexao& conexao) { return RemoverPrefixo(conexao, prefixo, "ABC"); };
}
std::function<std::string(TConexao&)> Reparar(const char* prefixo) {
  return [prefixo](TConexao& conexao) { return RepararGerador(conexao, prefixo); };
}

// A journal of the customer's: the journal's column names, other types.
const char* const kJournalDoCliente =
    "create table KLMJ (ID varchar(10), TB integer, SID integer, OP integer, TX integer)";

// The cases go from malformed prefixes to objects that cannot be proved to belong to an
// installation. A'B has three characters, so it passes the length rule and fails on the character
// rule, its quote doubled in the message. KLMJ with ID and NOME lists only TB SID OP TX as
// missing, because ID is there. In the last case a genuine journal and sequence do not vouch for
// the customer's KLMB beside them, and the whole removal is refused.
INSTANTIATE_TEST_SUITE_P(
    Casos, Recusa,
    ::testing::Values(
        TCasoRecusa{"PrefixoCurto", {}, Remover("ab"), "prefixo invalido ('AB'): esperado 3 ou 4 caracteres"},
        TCasoRecusa{"PrefixoLongo", {}, Reparar("abcde"), "prefixo invalido ('ABCDE'): esperado 3 ou 4 caracteres"},
        TCasoRecusa{"PrefixoComHifen", {}, Remover("A-B"), "prefixo invalido ('A-B'): so A-Z e 0-9"},
        TCasoRecusa{"PrefixoComAspa", {}, Reparar("A'B"), "prefixo invalido ('A''B'): so A-Z e 0-9"},
        TCasoRecusa{"PrefixoProprioEmOutraCaixa", {}, Remover(" abc"),
                    "recusado: ABC e o prefixo ATIVO deste agente \u2014 remov\u00ea-lo mata a captura"},
        TCasoRecusa{"NadaDoPrefixoSoUmGatilhoParecido",
                    {"create trigger QQQT_AUDITORIA for PEDIDO after insert as begin end"}, Remover("qqq"),
                    "nao ha nada de QQQ neste banco (nem journal, nem sequence, nem gatilho nosso) \u2014 recusado"},
        TCasoRecusa{"JournalInexistente", {}, Reparar("QQQ"),
                    "nao existe a tabela QQQJ \u2014 isto nao e uma instalacao Veltrane"},
        TCasoRecusa{"TabelaJSemAssinatura", {"create table KLMJ (ID integer, NOME varchar(20))"}, Remover("KLM"),
                    "a tabela KLMJ nao tem a assinatura do journal (falta: TB SID OP TX) \u2014 recusado"},
        TCasoRecusa{"RemoverJournalDoClienteComOsMesmosNomes", {kJournalDoCliente, "create sequence KLMG"},
                    Remover("KLM"),
                    "recusado: a tabela (ou view) KLMJ existe neste banco mas NAO e comprovadamente um objeto do "
                    "Veltrane (prefixo KLM); nada foi alterado"},
        TCasoRecusa{"RepararJournalDoClienteComOsMesmosNomes",
                    {kJournalDoCliente, "create sequence KLMG", "alter sequence KLMG restart with 5"},
                    Reparar("KLM"),
                    "recusado: a tabela (ou view) KLMJ existe neste banco mas NAO e comprovadamente um objeto do "
                    "Veltrane (prefixo KLM); nada foi alterado"},
        TCasoRecusa{"SequenceSemTabelaDeCaptura", {"create sequence KLMG"}, Remover("KLM"),
                    "recusado: a sequence KLMG existe neste banco mas NAO e comprovadamente um objeto do Veltrane "
                    "(prefixo KLM); nada foi alterado"},
        TCasoRecusa{"TabelaBDoClienteAoLadoDoJournal",
                    {SqlSequencia("KLM"), SqlJournal("KLM"), "create table KLMB (ID integer, NOME varchar(20))", "insert into KLMB values (1, 'cliente')"},
                    Remover("KLM"),
                    "recusado: a tabela (ou view) KLMB existe neste banco mas NAO e comprovadamente um objeto do "
                    "Veltrane (prefixo KLM); nada foi alterado"}),
    [](const auto& p) { return std::string(p.param.Nome); });

}  // namespace
}  // namespace veltrane
