// The access layer on the real servers: every kind of value in and out,
// transactions and savepoints, errors with the server's text, and the
// rewriting of parameter marks.
#include "db/u_acesso.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "apoio_teste/u_apoio_teste.h"
#include "apoio_teste/u_bancos_teste.h"
#include "db/u_acesso_interno.h"

namespace veltrane {
namespace {

// Both strings come in by value, so they are lowered in place without touching the caller's
// copies. Each char goes through unsigned char first, because std::tolower is undefined for
// negative values such as the bytes of accented letters. An empty trecho is found in any text.
bool ContemSemCaixa(std::string texto, std::string trecho) {
  for (auto* s : {&texto, &trecho}) {
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return texto.find(trecho) != std::string::npos;
}

// ---- Parameter marks (no server) ---------------------------------------------------

TEST(MarcasDeParametro, RewrittenForEachServerLeavingLiteralsAlone) {
  // The names differ in case from some of the marks below: :b must find "B" and :A must find "a".
  TParametros p{{"a", 1}, {"B", 2}};
  // PostgreSQL numbers follow the first appearance of a name in the SQL, not its place in the
  // parameter set: where :b is the only live mark it becomes $1 although "B" was added second.
  // Firebird has no dollar quoting, so marks between $$ are live there and literal on PostgreSQL.
  // In the last case Firebird ends the string at the second quote, which makes :a live and leaves
  // :b inside a new literal; PostgreSQL reads \' as an escaped quote and finds the opposite.
  struct Caso {
    const char* sql;
    const char* firebird;
    const char* postgres;
    // Counts occurrences rather than names: :a, :b, :A bind three values on Firebird.
    size_t valores_fb;
  } casos[] = {
      {"select :a, :b, :A", "select ?, ?, ?", "select $1, $2, $1", 3},
      {"select ':a', \":a\", x::int from t where y = :a", "select ':a', \":a\", x::int from t where y = ?",
       "select ':a', \":a\", x::int from t where y = $1", 1},
      {"select 'it''s :a' -- :b\n, :b /* :a */", "select 'it''s :a' -- :b\n, ? /* :a */",
       "select 'it''s :a' -- :b\n, $1 /* :a */", 1},
      {"select $$ :a $$, $f$ :b $f$, :a", "select $$ ? $$, $f$ ? $f$, ?", "select $$ :a $$, $f$ :b $f$, $1", 3},
      // Backslash escapes exist only in PostgreSQL's E'' strings.
      {"select E'\\' :a', :b", "select E'\\' ?', :b", "select E'\\' :a', $1", 1},
  };
  for (const auto& c : casos) {
    auto fb = PrepararSql(c.sql, TDriver::Firebird, p);
    auto pg = PrepararSql(c.sql, TDriver::Postgres, p);
    EXPECT_EQ(fb.Texto, c.firebird) << c.sql;
    EXPECT_EQ(pg.Texto, c.postgres) << c.sql;
    EXPECT_EQ(fb.Valores.size(), c.valores_fb) << c.sql;
  }
  // The Firebird rewrite binds each occurrence; PostgreSQL each name once.
  auto fb = PrepararSql("select :a, :b, :a", TDriver::Firebird, p);
  // The third mark is :a again, so its slot holds the same 1 as the first.
  EXPECT_EQ(*fb.Valores[2], TValor(1));
  EXPECT_EQ(PrepararSql("select :a, :b, :a", TDriver::Postgres, p).Valores.size(), 2u);
}

TEST(MarcasDeParametro, PositionalAndUnchangedWithoutParameters) {
  // Positional values leave Firebird's marks as they are, while PostgreSQL gets them numbered from
  // left to right.
  auto p = TParametros::Posicionais({1, "x"});
  EXPECT_EQ(PrepararSql("select ?, ?", TDriver::Postgres, p).Texto, "select $1, $2");
  EXPECT_EQ(PrepararSql("select ?, ?", TDriver::Firebird, p).Texto, "select ?, ?");
  // The :v here is a variable of the trigger body, not a parameter. With an empty parameter set
  // the text must pass through untouched; treating :v as a mark would refuse valid DDL for want of
  // a value.
  const char* psql = "create trigger t for x before insert as begin new.a = :v; end";
  EXPECT_EQ(PrepararSql(psql, TDriver::Firebird, {}).Texto, psql);
}

TEST(MarcasDeParametro, MistakesAreRefused) {
  // A mark whose name has no value is an error, not a NULL.
  EXPECT_THROW(PrepararSql("select :falta", TDriver::Firebird, {{"a", 1}}), EBanco);
  // Positional counts must match exactly: one value for two marks fails, and so do two values for
  // one mark on the next line.
  EXPECT_THROW(PrepararSql("select ?, ?", TDriver::Firebird, TParametros::Posicionais({1})), EBanco);
  EXPECT_THROW(PrepararSql("select ?", TDriver::Firebird, TParametros::Posicionais({1, 2})), EBanco);
  TParametros misto{{"a", 1}};
  // Adding an unnamed value to a set that already has a named one makes it mixed, and a statement
  // using both styles is refused.
  misto.Adicionar(2);
  EXPECT_THROW(PrepararSql("select :a, ?", TDriver::Postgres, misto), EBanco);
}

TEST(Decimais, IntegersScaledToExactText) {
  struct Caso {
    int64_t valor;
    // A power of ten, zero or negative: 12345 with -2 means 12345 / 100, hence "123.45". Small
    // values need zeros filled in after the point, as -5 with -3 gives "-0.005".
    int escala;
    const char* texto;
  } casos[] = {{12345, -2, "123.45"}, {-5, -3, "-0.005"}, {0, -2, "0.00"}, {7, 0, "7"},
               {std::numeric_limits<int64_t>::min(), -4, "-922337203685477.5808"}};
  // The smallest int64_t is among the cases because its magnitude does not fit in int64_t, so
  // simply negating it to get the digits would overflow.
  for (const auto& c : casos) EXPECT_EQ(DecimalDeInteiro(c.valor, c.escala), c.texto);
  // Malformed text is refused when the value is built, with std::invalid_argument; EBanco is kept
  // here for a well-formed decimal that cannot convert.
  EXPECT_THROW(TValor::Decimal("1,5"), std::invalid_argument);
  // A fraction made only of zeros loses nothing, so 12.000 converts to 12. The next line shows
  // that 12.5 is refused rather than rounded or cut.
  EXPECT_EQ(TValor::Decimal("12.000").ComoInteiro(), 12);
  EXPECT_THROW(TValor::Decimal("12.5").ComoInteiro(), EBanco);
}

// ---- Both servers ----------------------------------------------------------------

class AcessoEmAmbos : public ::testing::TestWithParam<TDriver> {
 protected:
  bool Fb() const { return GetParam() == TDriver::Firebird; }
  // What a select without a table needs on this server.
  std::string SemTabela() const { return Fb() ? " from rdb$database" : ""; }

  // Must stay declared before con_: con_ is initialised from it, and members are destroyed in
  // reverse order, so the connection closes before the test database object goes away. GoogleTest
  // builds a new fixture for each test and server.
  teste::TBancoTeste banco_{GetParam()};
  std::unique_ptr<TConexao> con_ = banco_.Conectar();
};

// The name generator puts the driver's name in each test's name, so a failure shows which server
// it came from.
INSTANTIATE_TEST_SUITE_P(Servidores, AcessoEmAmbos, ::testing::Values(TDriver::Firebird, TDriver::Postgres),
                         [](const auto& p) { return teste::NomeDoDriver(p.param); });

TEST_P(AcessoEmAmbos, EveryKindOfValueRoundTrips) {
  // Both tables keep the same column names, since one insert and one select serve both servers.
  // The single-precision column is "float" on Firebird but "real" on PostgreSQL, where plain float
  // means double precision.
  con_->Executar(Fb() ? "create table valores (id integer not null primary key, i16 smallint, i32 integer, "
                        "i64 bigint, n184 numeric(18,4), n152 numeric(15,2), d double precision, f float, "
                        "b boolean, dt date, hr time, ts timestamp, vc varchar(100), tx blob sub_type text, "
                        "bn blob sub_type binary, oc varchar(16) character set octets)"
                      : "create table valores (id integer primary key, i16 smallint, i32 integer, i64 bigint, "
                        "n184 numeric(18,4), n152 numeric(15,2), d double precision, f real, b boolean, "
                        "dt date, hr time, ts timestamp, vc varchar(100), tx text, bn bytea, oc bytea)");
  TDataHora ts;
  ts.Ano = 2024, ts.Mes = 3, ts.Dia = 5, ts.Hora = 14, ts.Minuto = 7, ts.Segundo = 9, ts.Microssegundo = 250000;
  // The explicit length 3 keeps the leading NUL, at which a plain C string would end. Firebird's
  // octets column reads back as Bytes, while PostgreSQL's bytea has only the Binario kind.
  const TValor oc_valor = Fb() ? TValor::Bytes(std::string("\0\x01\xFF", 3)) : TValor::Binario(std::string("\0\x01\xFF", 3));

  // Input and expectation are separate because a column can reshape a value: 1234.5 sent to
  // numeric(15,2) is expected back as 1234.50, and the integer 7 as the decimal 7.00.
  struct Linha {
    const char* nome;
    std::vector<TValor> entrada;   // i16 .. oc
    std::vector<TValor> esperado;  // as read back
  };
  // The values are picked to survive storage exactly. 0.25 and -2.0 have exact single-precision
  // forms, -99999999999999.9999 uses all 18 digits of numeric(18,4), and the 123400 microseconds
  // are a multiple of 100, the finest step of a Firebird time.
  const std::vector<Linha> linhas = {
      {"extremes",
       {-32768, 2147483647, std::numeric_limits<long long>::min(), TValor::Decimal("-99999999999999.9999"),
        TValor::Decimal("1234.5"), 1.5e300, 0.25, true, TValor::Data(2024, 2, 29), TValor::Hora(14, 7, 9, 123400),
        TValor::DataHora(ts), "A\xC3\xA7\xC3\xA3o", TValor::TextoLongo("cora\xC3\xA7\xC3\xA3o\nlinha 2"),
        TValor::Binario(std::string("\0bin\xFF", 5)), oc_valor},
       {-32768, 2147483647, std::numeric_limits<long long>::min(), TValor::Decimal("-99999999999999.9999"),
        TValor::Decimal("1234.50"), 1.5e300, 0.25, true, TValor::Data(2024, 2, 29), TValor::Hora(14, 7, 9, 123400),
        TValor::DataHora(ts), "A\xC3\xA7\xC3\xA3o", TValor::TextoLongo("cora\xC3\xA7\xC3\xA3o\nlinha 2"),
        TValor::Binario(std::string("\0bin\xFF", 5)), oc_valor}},
      {"nulls",
       std::vector<TValor>(15, TValor()),
       std::vector<TValor>(15, TValor())},
      {"small and empty",
       {0, -1, std::numeric_limits<long long>::max(), TValor::Decimal("0.0001"), 7, -0.5, -2.0, false,
        TValor::Data(1, 1, 1), TValor::Hora(0, 0, 0), TValor::DataHora(TDataHora{}), "", TValor::TextoLongo(""),
        TValor::Binario(""), Fb() ? TValor::Bytes("") : TValor::Binario("")},
       {0, -1, std::numeric_limits<long long>::max(), TValor::Decimal("0.0001"), TValor::Decimal("7.00"), -0.5,
        -2.0, false, TValor::Data(1, 1, 1), TValor::Hora(0, 0, 0), TValor::DataHora(TDataHora{}), "",
        TValor::TextoLongo(""), TValor::Binario(""), Fb() ? TValor::Bytes("") : TValor::Binario("")}},
  };
  const char* colunas[] = {"i16", "i32", "i64", "n184", "n152", "d", "f", "b", "dt",
                           "hr",  "ts",  "vc",  "tx",   "bn",   "oc"};
  // The id is the index in linhas, so "order by id" later returns the rows in the same order and
  // the cursor can be walked in step with the vector.
  for (size_t id = 0; id < linhas.size(); ++id) {
    TParametros p{{"id", static_cast<int>(id)}};
    // Parameters carry the column names, so colunas must keep the order of the values in entrada
    // and esperado.
    for (size_t c = 0; c < 15; ++c) p.Definir(colunas[c], linhas[id].entrada[c]);
    EXPECT_EQ(con_->Executar("insert into valores (id, i16, i32, i64, n184, n152, d, f, b, dt, hr, ts, vc, tx, bn, "
                             "oc) values (:id, :i16, :i32, :i64, :n184, :n152, :d, :f, :b, :dt, :hr, :ts, :vc, "
                             ":tx, :bn, :oc)",
                             p),
              1);
  }
  auto cursor = con_->Consultar("select i16, i32, i64, n184, n152, d, f, b, dt, hr, ts, vc, tx, bn, oc from "
                                "valores order by id");
  for (const auto& linha : linhas) {
    ASSERT_TRUE(cursor->Proxima());
    for (size_t c = 0; c < 15; ++c) {
      EXPECT_EQ(cursor->Valor(c), linha.esperado[c])
          << linha.nome << " " << colunas[c] << ": " << NomeDoTipoValor(cursor->Valor(c).Tipo()) << " "
          << (cursor->Valor(c).EhNulo() ? "NULL" : cursor->Valor(c).ComoTexto());
    }
  }
  EXPECT_FALSE(cursor->Proxima());

  // Column kinds come with the result, NULL rows included.
  const TTipoValor tipos[] = {TTipoValor::Inteiro, TTipoValor::Inteiro, TTipoValor::Inteiro, TTipoValor::Decimal,
                              TTipoValor::Decimal, TTipoValor::Real, TTipoValor::Real, TTipoValor::Booleano,
                              TTipoValor::Data, TTipoValor::Hora, TTipoValor::DataHora, TTipoValor::Texto,
                              TTipoValor::TextoLongo, TTipoValor::Binario,
                              Fb() ? TTipoValor::Bytes : TTipoValor::Binario};
  // This runs after the cursor has reached its end, so the column descriptions must stay readable
  // past the last row.
  for (size_t c = 0; c < 15; ++c) EXPECT_EQ(cursor->Colunas()[c].Tipo, tipos[c]) << colunas[c];
  // Unquoted identifiers are folded to upper case by Firebird and to lower case by PostgreSQL, and
  // the name is handed over as the server gives it.
  EXPECT_EQ(cursor->Colunas()[0].Nome, Fb() ? "I16" : "i16");
}

TEST_P(AcessoEmAmbos, LargeBlobsTravelWhole) {
  con_->Executar(Fb() ? "create table grande (id integer not null primary key, bn blob sub_type binary)"
                      : "create table grande (id integer primary key, bn bytea)");
  // The extra 17 bytes make the size odd, so a transfer in even-sized pieces has to handle a
  // partial last one.
  std::string dados(25 * 1024 * 1024 + 17, '\0');
  // Byte 1 is 7919 >> 3 = 989, stored as 989 mod 256 = 221. The pattern repeats every 2048 bytes
  // and holds each byte value, NUL included, so bytes slipping by less than that show up in the
  // comparison, and a lost piece shows up in the size.
  for (size_t i = 0; i < dados.size(); ++i) dados[i] = static_cast<char>((i * 7919) >> 3);
  con_->Executar("insert into grande (id, bn) values (1, :bn)", {{"bn", TValor::Binario(dados)}});
  TValor lido = con_->ValorUnico("select bn from grande where id = 1");
  ASSERT_EQ(lido.Tipo(), TTipoValor::Binario);
  EXPECT_EQ(lido.Conteudo().size(), dados.size());
  // Compared inside EXPECT_TRUE so that a failure does not print 25 MiB of binary data.
  EXPECT_TRUE(lido.Conteudo() == dados);
}

TEST_P(AcessoEmAmbos, RepeatedNamedParameterAndSingleValues) {
  // The casts give the marks a type, which the server could not otherwise infer. One value, named
  // in the other case, fills both marks: 5 + 5 = 10.
  EXPECT_EQ(con_->ValorUnico("select cast(:a as integer) + cast(:a as integer)" + SemTabela(), {{"A", 5}}),
            TValor(10));
  // A select without rows yields a null value instead of an error. Later tests rely on this to
  // show that a row is absent.
  EXPECT_TRUE(con_->ValorUnico("select 1" + SemTabela() + " where 1 = 0").EhNulo());
}

TEST_P(AcessoEmAmbos, StatementsReportTheRowsTheyChanged) {
  con_->Executar("create table t (id integer not null primary key, v integer)");
  for (int i = 1; i <= 5; ++i) con_->Executar("insert into t (id, v) values (?, 0)", TParametros::Posicionais({i}));
  // Ids 1, 2 and 3 match, so the count is 3. A statement that matches nothing reports 0 and is not
  // an error.
  EXPECT_EQ(con_->Executar("update t set v = 1 where id <= :n", {{"n", 3}}), 3);
  EXPECT_EQ(con_->Executar("delete from t where id > 100"), 0);
  EXPECT_EQ(con_->Executar("delete from t"), 5);
}

TEST_P(AcessoEmAmbos, EachStatementCommitsOnItsOwn) {
  con_->Executar("create table t (id integer not null primary key)");
  con_->Executar("insert into t (id) values (1)");
  // A second connection sees only committed rows, so reading through con_ would prove nothing
  // here.
  auto outra = banco_.Conectar();
  EXPECT_EQ(outra->ValorUnico("select count(*) from t"), TValor(1));
}

// A command runs like Executar each time: on its own outside a transaction,
// inside the open one otherwise (undone with it), and a failed run leaves
// it usable.
TEST_P(AcessoEmAmbos, APreparedCommandRunsManyTimesAsExecutarWould) {
  con_->Executar(Fb() ? "create table t (k varchar(20) not null primary key, v blob sub_type text)"
                      : "create table t (k varchar(20) not null primary key, v text)");
  // Each server's own form of "insert or replace by key", so writing "a" again changes the row
  // instead of failing on the primary key. The command is prepared outside any transaction and
  // then used both outside and inside them.
  auto gravar = con_->Preparar(Fb() ? "update or insert into t (k, v) values (:k, :v) matching (k)"
                                    : "insert into t (k, v) values (:k, :v) on conflict (k) do update set v = excluded.v");
  // Checks go through another connection, so they see what was committed and not what con_ has
  // pending.
  auto outra = banco_.Conectar();
  const auto valor = [&](const char* k) { return outra->ValorUnico("select v from t where k = :k", {{"k", k}}); };

  EXPECT_EQ(gravar->Executar({{"k", "a"}, {"v", TValor::TextoLongo("1")}}), 1);
  EXPECT_EQ(valor("a").ComoTexto(), "1") << "committed on its own";
  {
    TTransacao tx(*con_);
    gravar->Executar({{"k", "a"}, {"v", TValor::TextoLongo("2")}});
    // 100000 characters are more than one Firebird blob segment can hold (65535 bytes), so a
    // prepared run must also cope with a long text written in several pieces.
    gravar->Executar({{"k", "b"}, {"v", TValor::TextoLongo(std::string(100000, 'x'))}});
  }
  EXPECT_EQ(valor("a").ComoTexto(), "1") << "undone with the transaction";
  // Null here means that no row "b" exists, since ValorUnico found nothing to return.
  EXPECT_TRUE(valor("b").EhNulo());
  {
    TTransacao tx(*con_);
    gravar->Executar({{"k", "a"}, {"v", TValor::TextoLongo("3")}});
    gravar->Executar({{"k", "b"}, {"v", TValor::TextoLongo(std::string(100000, 'x'))}});
    tx.Confirmar();
  }
  EXPECT_EQ(valor("a").ComoTexto(), "3");
  EXPECT_EQ(valor("b").ComoTexto().size(), 100000u);

  // This run fails on the server, and the next fails because :v has no value. The write of "c"
  // after them shows that neither failure spoils the prepared command.
  EXPECT_THROW(gravar->Executar({{"k", TValor()}, {"v", TValor::TextoLongo("4")}}), EBanco) << "k is not null";
  EXPECT_THROW(gravar->Executar({{"k", "a"}}), EBanco) << "a mark without a value";
  EXPECT_EQ(gravar->Executar({{"k", "c"}, {"v", TValor::TextoLongo("5")}}), 1);
  EXPECT_EQ(valor("c").ComoTexto(), "5");
}

// Statements kept for a transaction give each run its own values, also in
// the next transaction and when the same query is read inside its own
// cursor; a DDL in between leaves them correct.
TEST_P(AcessoEmAmbos, KeptStatementsGiveEveryRunItsOwnValues) {
  con_->Executar("create table t (id integer not null primary key, v varchar(10))");
  for (int i = 1; i <= 3; ++i) {
    con_->Executar("insert into t (id, v) values (:i, :v)", {{"i", i}, {"v", "v" + std::to_string(i)}});
  }
  TComandosGuardados guardados(*con_);
  const std::string ler = "select v from t where id = :i";
  for (int rodada = 0; rodada < 2; ++rodada) {
    TTransacao tx(*con_);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(con_->ValorUnico(ler, {{"i", i}}).ComoTexto(), rodada == 0 ? "v" + std::to_string(i) : "r0");
      con_->Executar("update t set v = :v where id = :i", {{"i", i}, {"v", "r" + std::to_string(rodada)}});
    }
    // The same text again while its cursor is open.
    auto externo = con_->Consultar("select id from t where id >= :i order by id", {{"i", 1}});
    std::vector<std::string> lidos;
    while (externo->Proxima()) {
      auto interno = con_->Consultar("select id from t where id >= :i order by id", {{"i", 3}});
      ASSERT_TRUE(interno->Proxima());
      EXPECT_EQ(interno->Valor(size_t{0}).ComoInteiro(), 3);
      lidos.push_back(con_->ValorUnico(ler, {{"i", externo->Valor(size_t{0}).ComoInteiro()}}).ComoTexto());
    }
    externo.reset();
    EXPECT_EQ(lidos, std::vector<std::string>(3, "r" + std::to_string(rodada)));
    if (rodada == 0) con_->Executar("alter table t add w integer");
    tx.Confirmar();
  }
  EXPECT_EQ(con_->ValorUnico("select count(*) from t where w is null and v = 'r1'"), TValor(3));
}

TEST_P(AcessoEmAmbos, SavepointRollbackKeepsTheRestOfTheTransaction) {
  con_->Executar("create table t (id integer not null primary key)");
  {
    // The guard undoes the transaction when it leaves scope unless Confirmar was called, so the
    // block must end with that call for rows 1 and 3 to stay.
    TTransacao tx(*con_);
    con_->Executar("insert into t (id) values (1)");
    con_->Executar("savepoint s1");
    con_->Executar("insert into t (id) values (2)");
    // Takes back row 2 only; row 1 came before the savepoint and remains pending.
    con_->Executar("rollback to savepoint s1");
    con_->Executar("savepoint s2");
    con_->Executar("insert into t (id) values (3)");
    // Releasing a savepoint drops the marker and keeps its work, so row 3 still belongs to the
    // transaction.
    con_->Executar("release savepoint s2");
    auto outra = banco_.Conectar();
    EXPECT_EQ(outra->ValorUnico("select count(*) from t"), TValor(0)) << "nothing visible before commit";
    tx.Confirmar();
  }
  std::vector<int64_t> ids;
  auto cursor = con_->Consultar("select id from t order by id");
  while (cursor->Proxima()) ids.push_back(cursor->Valor(size_t{0}).ComoInteiro());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3}));
}

TEST_P(AcessoEmAmbos, TransactionNotConfirmedIsUndone) {
  con_->Executar("create table t (id integer not null primary key)");
  {
    TTransacao tx(*con_);
    con_->Executar("insert into t (id) values (1)");
  }
  // The end of the block must also return the connection to its state outside a transaction, or
  // the statements that follow would no longer commit on their own.
  EXPECT_FALSE(con_->EmTransacao());
  EXPECT_EQ(con_->ValorUnico("select count(*) from t"), TValor(0));
}

TEST_P(AcessoEmAmbos, ReadOnlyTransactionRefusesChanges) {
  con_->Executar("create table t (id integer not null primary key)");
  TTransacao tx(*con_, TModoTransacao::LeituraSomenteConfirmada);
  // Reads still work in this mode; only the insert below is refused.
  EXPECT_EQ(con_->ValorUnico("select count(*) from t"), TValor(0));
  try {
    con_->Executar("insert into t (id) values (1)");
    // FAIL() returns from the test instead of throwing, so the handler below sees just the error
    // raised by the insert.
    FAIL() << "read-only transaction accepted an insert";
  } catch (const EBanco& e) {
    EXPECT_TRUE(ContemSemCaixa(e.what(), "read-only")) << e.what();
  }
}

// A snapshot keeps what it first saw, blobs included, while others commit.
TEST_P(AcessoEmAmbos, SnapshotTransactionSeesOneMomentAndRefusesChanges) {
  con_->Executar(GetParam() == TDriver::Firebird ? "create table t (id integer not null primary key, b blob sub_type text)"
                                                 : "create table t (id integer not null primary key, b text)");
  con_->Executar("insert into t (id, b) values (1, 'antes')");
  auto outra = banco_.Conectar();
  TTransacao tx(*con_, TModoTransacao::LeituraInstantanea);
  // This read has to come before the other connection writes: PostgreSQL fixes a repeatable-read
  // snapshot at the first query, not when the transaction begins.
  EXPECT_EQ(con_->ValorUnico("select b from t where id = 1").ComoTexto(), "antes");
  outra->Executar("update t set b = 'depois' where id = 1");
  outra->Executar("insert into t (id, b) values (2, 'nova')");
  EXPECT_EQ(con_->ValorUnico("select b from t where id = 1").ComoTexto(), "antes");
  // Row 2 is already committed by the other connection but came after the snapshot, so the count
  // stays 1.
  EXPECT_EQ(con_->ValorUnico("select count(*) from t"), TValor(1));
  EXPECT_THROW(con_->Executar("insert into t (id) values (3)"), EBanco);
}

TEST_P(AcessoEmAmbos, ErrorsCarryTheServersText) {
  con_->Executar("create table t (id integer not null primary key)");
  con_->Executar("insert into t (id) values (1)");
  try {
    con_->Executar("insert into t (id) values (1)");
    FAIL();
  } catch (const EBanco& e) {
    EXPECT_TRUE(ContemSemCaixa(e.what(), Fb() ? "PRIMARY or UNIQUE" : "duplicate key value")) << e.what();
    // Class 23 is the standard SQLSTATE group for integrity violations. Only these two characters
    // are compared, because the rest of the code differs between servers.
    EXPECT_EQ(e.SqlState().substr(0, 2), "23") << e.SqlState();
  }
  try {
    con_->Executar("select nada from tabela_que_nao_existe");
    FAIL();
  } catch (const EBanco& e) {
    // Firebird reports unquoted names in upper case, which is why the comparison ignores case.
    EXPECT_TRUE(ContemSemCaixa(e.what(), "tabela_que_nao_existe")) << e.what();
  }
}

TEST_P(AcessoEmAmbos, UnknownKindsComeOutOpaque) {
  if (Fb()) {
    con_->Executar("create table arr (id integer, a integer [1:3])");
    // The array is left NULL: the kind is taken from the column description, so no array value is
    // needed.
    con_->Executar("insert into arr (id) values (1)");
    auto cursor = con_->Consultar("select id, a from arr");
    ASSERT_TRUE(cursor->Proxima());
    EXPECT_EQ(cursor->Colunas()[1].Tipo, TTipoValor::Opaco);
  } else {
    auto cursor = con_->Consultar("select interval '1 day' i, '{1,2}'::int[] a, '{\"x\":1}'::jsonb j");
    ASSERT_TRUE(cursor->Proxima());
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(cursor->Valor(c).Tipo(), TTipoValor::Opaco);
    // An opaque value can be read but not sent back as a parameter.
    EXPECT_THROW(con_->Executar("select :v", {{"v", cursor->Valor(size_t{0})}}), EBanco);
  }
}

TEST(AcessoFirebird, RowLockedElsewhereFailsAtOnceInsteadOfWaiting) {
  teste::TBancoTeste banco(TDriver::Firebird);
  auto erp = banco.Conectar();
  auto agente = banco.Conectar();
  erp->Executar("create table t (id integer not null primary key, v integer)");
  erp->Executar("insert into t (id, v) values (1, 0)");
  // Keeps the update below uncommitted, and so row 1 locked, until the test ends.
  TTransacao tx(*erp);
  erp->Executar("update t set v = 1 where id = 1");
  try {
    // Runs in a transaction of its own. If it waited for the lock, the test would hang, because
    // the holder is released only when this same function returns.
    agente->Executar("update t set v = 2 where id = 1");
    FAIL() << "the write waited or passed over a locked row";
  } catch (const EBanco& e) {
    // Firebird 3 reports "deadlock / update conflicts with concurrent update";
    // older servers "lock conflict on no wait transaction".
    EXPECT_TRUE(ContemSemCaixa(e.what(), "concurrent update") || ContemSemCaixa(e.what(), "lock conflict"))
        << e.what();
  }
}

TEST(AcessoPostgres, StatementsRunWhileACursorIsStillStreaming) {
  teste::TBancoTeste banco(TDriver::Postgres);
  auto con = banco.Conectar();
  con->Executar("create table t (id integer)");
  auto cursor = con->Consultar("select g from generate_series(1, 20000) g");
  int64_t soma = 0;
  // The limit is tested before Proxima, so exactly three rows are consumed (1 + 2 + 3 = 6) and no
  // fourth is fetched and dropped. The other 19997 are still to come when the next statements use
  // the same connection.
  for (int i = 0; i < 3 && cursor->Proxima(); ++i) soma += cursor->Valor(size_t{0}).ComoInteiro();
  con->Executar("insert into t (id) values (1)");
  EXPECT_EQ(con->ValorUnico("select count(*) from t"), TValor(1));
  while (cursor->Proxima()) soma += cursor->Valor(size_t{0}).ComoInteiro();
  // The full sum, 200010000, shows that the interleaved statements neither lost nor repeated a
  // row.
  EXPECT_EQ(soma, 20000LL * 20001 / 2);
}

TEST(AcessoPostgres, CursorLeftEarlyFreesTheConnection) {
  teste::TBancoTeste banco(TDriver::Postgres);
  auto con = banco.Conectar();
  {
    // One row of a million is read, and the cursor is then destroyed with the rest unread; the
    // connection must still answer the next query.
    auto cursor = con->Consultar("select g from generate_series(1, 1000000) g");
    ASSERT_TRUE(cursor->Proxima());
  }
  EXPECT_EQ(con->ValorUnico("select 42"), TValor(42));
}

// The agent machine's zone for one test; the C library rereads it on both
// ends.
class TFusoDoAgente {
 public:
  // tz_ is initialised before the body runs, so tzset already finds the new zone in the
  // environment.
  explicit TFusoDoAgente(const std::string& zona) : tz_("TZ", zona) { ::tzset(); }
  ~TFusoDoAgente() { ::tzset(); }

 private:
  teste::TVariavelDeAmbiente tz_;
};

TEST(AcessoPostgres, ValuesReadTheSameWhateverTheDatabasesSettings) {
  TFusoDoAgente fuso("America/Sao_Paulo");  // UTC-3, no daylight saving since 2019
  teste::TBancoTeste banco(TDriver::Postgres);
  // Settings made with "alter database" apply only to sessions started later. They are therefore
  // issued on short-lived connections, and con, the one under test, is opened after both.
  banco.Conectar()->Executar("alter database " + banco.Banco() + " set bytea_output = 'escape'");
  banco.Conectar()->Executar("alter database " + banco.Banco() + " set timezone = 'Asia/Tokyo'");
  auto con = banco.Conectar();
  auto cursor = con->Consultar("select '\\x00ff41'::bytea, timestamptz '2024-01-10 12:00:00.5+00', "
                               "timetz '12:00:00+00', timetz '23:30:00-05:30', timestamp '2024-01-10 12:00:00'");
  ASSERT_TRUE(cursor->Proxima());
  // The literal is split because a hex escape takes every hex digit that follows it, so "\xFFA"
  // would be read as a single escape.
  EXPECT_EQ(cursor->Valor(size_t{0}), TValor::Binario(std::string("\0\xFF" "A", 3)));
  TDataHora local;
  // 12:00:00.5 UTC is 09:00:00.5 at UTC-3. The server's Tokyo setting must have no influence on
  // the result.
  local.Ano = 2024, local.Mes = 1, local.Dia = 10, local.Hora = 9, local.Microssegundo = 500000;
  EXPECT_EQ(cursor->Valor(1), TValor::DataHora(local)) << cursor->Valor(1).ComoTexto();
  EXPECT_EQ(cursor->Valor(2), TValor::Hora(9, 0, 0)) << cursor->Valor(2).ComoTexto();
  // 23:30 at -05:30 is 05:00 UTC, which is 02:00 at UTC-3; a time has no date, so passing midnight
  // just wraps around.
  EXPECT_EQ(cursor->Valor(3), TValor::Hora(2, 0, 0)) << cursor->Valor(3).ComoTexto();
  local.Hora = 12, local.Microssegundo = 0;
  EXPECT_EQ(cursor->Valor(4), TValor::DataHora(local)) << "a timestamp without zone is left as it is";

  // A local time the agent writes means the same moment to the server.
  EXPECT_EQ(con->ValorUnico("select (cast(:t as timestamptz) = timestamptz '2024-01-10 12:00:00+00')::int",
                            {{"t", TValor::DataHora(local)}}),
            TValor(0));
  // 09:00 at UTC-3 is 12:00 UTC, so now both sides are the same moment.
  local.Hora = 9;
  EXPECT_EQ(con->ValorUnico("select (cast(:t as timestamptz) = timestamptz '2024-01-10 12:00:00+00')::int",
                            {{"t", TValor::DataHora(local)}}),
            TValor(1));
}

TEST(AcessoPostgres, MomentsOutsideTheUsualFormKeepTheServersText) {
  teste::TBancoTeste banco(TDriver::Postgres);
  auto con = banco.Conectar();
  struct Caso {
    const char* expressao;
    const char* texto;
  };
  // Years before 1 AD, years of more than four digits and the infinities. They arrive as Opaco
  // carrying the server's text instead of being forced into a date or raising an error.
  const Caso casos[] = {
      {"date '0044-03-15 BC'", "0044-03-15 BC"},
      {"timestamp '0044-03-15 12:30:00 BC'", "0044-03-15 12:30:00 BC"},
      {"date '12345-06-07'", "12345-06-07"},
      {"timestamp '10000-01-01 00:00:00'", "10000-01-01 00:00:00"},
      {"date 'infinity'", "infinity"},
      {"timestamp '-infinity'", "-infinity"},
      {"timestamptz 'infinity'", "infinity"},
  };
  for (const auto& caso : casos) {
    TValor v = con->ValorUnico(std::string("select ") + caso.expressao);
    EXPECT_EQ(v.Tipo(), TTipoValor::Opaco) << caso.expressao;
    EXPECT_EQ(v.ComoTexto(), caso.texto) << caso.expressao;
  }
  // The lower edge of the ordinary range: one step from the BC cases, yet still a real date value.
  EXPECT_EQ(con->ValorUnico("select date '0001-01-01'"), TValor::Data(1, 1, 1)) << "the first year AD still fits";
}

TEST(AcessoConexao, WrongPasswordOrMissingDatabaseRaise) {
  for (TDriver driver : {TDriver::Firebird, TDriver::Postgres}) {
    // The missing database is a file path for Firebird and a plain name for PostgreSQL. The error
    // must come from opening the connection, not from a first statement.
    auto dados = teste::DadosDoServidor(driver, driver == TDriver::Firebird ? "/nao/existe.fdb" : "nao_existe");
    EXPECT_THROW(AbrirConexao(dados), EBanco) << teste::NomeDoDriver(driver);
  }
  teste::TBancoTeste banco(TDriver::Postgres);
  auto dados = banco.Dados();
  // The rest of the data belongs to a database that exists, so the password is the only thing that
  // can be refused here.
  dados.Senha = "errada";
  try {
    AbrirConexao(dados);
    FAIL();
  } catch (const EBanco& e) {
    EXPECT_TRUE(ContemSemCaixa(e.what(), "password")) << e.what();
  }
}

}  // namespace
}  // namespace veltrane
