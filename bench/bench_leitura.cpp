// How much the access layer costs when reading: 1,000,000 rows of a
// mixed-type table fetched through the layer (every value decoded) and
// through the client library's bare fetch loop, on both servers. Prints rows
// per second of each and their ratio. Needs the servers of scripts/servidores.
//
//   bench_leitura [linhas]
#include <firebird/Interface.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "apoio_teste/u_bancos_teste.h"
#include "db/u_acesso.h"

using namespace veltrane;

namespace {

using Relogio = std::chrono::steady_clock;

// Reads the steady clock, so a change of the system time during a round cannot distort the result.
double Segundos(Relogio::time_point inicio) {
  return std::chrono::duration<double>(Relogio::now() - inicio).count();
}

// Both readers run this same text, so the two times cover the same columns and rows.
const char* kConsulta = "select id, codigo, valor, nome, criado, ativo, obs from mistura";

void Preparar(TConexao& con, bool fb, long linhas) {
  if (fb) {
    con.Executar("create table mistura (id bigint not null primary key, codigo integer, valor numeric(15,2), "
                 "nome varchar(60), criado timestamp, ativo smallint, obs varchar(200))");
    // The loop runs inside the server as one statement, so filling the table takes no round trip
    // per row.
    con.Executar("execute block as declare i integer = 0; begin while (i < " + std::to_string(linhas) +
                 ") do begin insert into mistura values (:i, mod(:i, 1000), :i * 1.25, "
                 "'Cliente ' || :i || ' Ac\xE3o', dateadd(:i second to timestamp '2024-01-01 00:00:00'), mod(:i, 2), "
                 "iif(mod(:i, 3) = 0, null, 'observacao da linha ' || :i)); i = i + 1; end end");
  } else {
    con.Executar("create table mistura (id bigint primary key, codigo integer, valor numeric(15,2), "
                 "nome varchar(60), criado timestamp, ativo boolean, obs varchar(200))");
    // generate_series includes both ends, hence linhas - 1: 1000000 gives ids 0 to 999999.
    con.Executar("insert into mistura select i, i % 1000, i * 1.25, 'Cliente ' || i || ' A\xC3\xA7\xC3\xA3o', "
                 "timestamp '2024-01-01' + i * interval '1 second', i % 2 = 0, "
                 "case when i % 3 = 0 then null else 'observacao da linha ' || i end "
                 "from generate_series(0, " + std::to_string(linhas - 1) + ") i");
  }
}

// Every value read through the layer, as a caller would.
long PelaCamada(TConexao& con) {
  long linhas = 0;
  size_t soma = 0;
  auto cursor = con.Consultar(kConsulta);
  while (cursor->Proxima()) {
    for (size_t c = 0; c < cursor->Colunas().size(); ++c) {
      const TValor& v = cursor->Valor(c);
      // Adding up the lengths gives the values read a use, so the compiler cannot drop the work
      // being timed.
      if (!v.EhNulo() && (v.Tipo() == TTipoValor::Texto || v.Tipo() == TTipoValor::Decimal)) soma += v.Conteudo().size();
    }
    ++linhas;
  }
  if (soma == 0) std::printf("(nada lido)\n");
  return linhas;
}

// The client libraries alone, on a connection opened beforehand, as the
// layer's is: fetch every row, look at every field, convert nothing.
class TBaseFirebird {
 public:
  // st_ is a throwing wrapper: a call that fails raises an exception, which is why no status is
  // tested after the calls.
  explicit TBaseFirebird(const TDadosConexao& d) : st_(mestre_->getStatus()) {
    using namespace Firebird;
    IXpbBuilder* dpb = mestre_->getUtilInterface()->getXpbBuilder(&st_, IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&st_, isc_dpb_user_name, d.Usuario.c_str());
    dpb->insertString(&st_, isc_dpb_password, d.Senha.c_str());
    // With NONE the server sends text as the stored bytes, without converting the character set.
    dpb->insertString(&st_, isc_dpb_lc_ctype, "NONE");
    IProvider* prov = mestre_->getDispatcher();
    // Builds the host/port:database form that Firebird takes for a remote attachment.
    std::string destino = d.Host + "/" + std::to_string(d.Porta) + ":" + d.Banco;
    att_ = prov->attachDatabase(&st_, destino.c_str(), dpb->getBufferLength(&st_), dpb->getBuffer(&st_));
    prov->release();
    dpb->dispose();
  }
  ~TBaseFirebird() {
    att_->detach(&st_);
    st_.dispose();
  }
  long Ler() {
    using namespace Firebird;
    ITransaction* tra = att_->startTransaction(&st_, 0, nullptr);
    // Length 0 means the text ends at its null, and 3 is the SQL dialect. The prefetch flag brings
    // the column metadata along with the prepare.
    IStatement* stmt = att_->prepare(&st_, tra, 0, kConsulta, 3, IStatement::PREPARE_PREFETCH_METADATA);
    IMessageMetadata* meta = stmt->getOutputMetadata(&st_);
    // One buffer of the message's size serves the whole read, and the next fetch overwrites it.
    std::string buffer(meta->getMessageLength(&st_), '\0');
    // The query has no parameters, so the input side is null. Passing meta makes the rows arrive
    // in the layout the buffer was sized for.
    IResultSet* rs = stmt->openCursor(&st_, tra, nullptr, nullptr, meta, 0);
    long linhas = 0;
    while (rs->fetchNext(&st_, buffer.data()) == IStatus::RESULT_OK) ++linhas;
    rs->close(&st_);
    meta->release();
    stmt->free(&st_);
    tra->commit(&st_);
    return linhas;
  }

 private:
  // Must stay declared before st_: members are initialized in declaration order, and st_ gets its
  // status from this pointer.
  Firebird::IMaster* mestre_ = Firebird::fb_get_master_interface();
  Firebird::ThrowStatusWrapper st_;
  Firebird::IAttachment* att_ = nullptr;
};

class TBasePostgres {
 public:
  explicit TBasePostgres(const TDadosConexao& d) {
    std::string porta = std::to_string(d.Porta);
    const char* chaves[] = {"host", "port", "dbname", "user", "password", nullptr};
    // Runs parallel to chaves, and both end in null. porta is a named variable so that its text
    // outlives the connect call.
    const char* valores[] = {d.Host.c_str(), porta.c_str(), d.Banco.c_str(), d.Usuario.c_str(), d.Senha.c_str(),
                             nullptr};
    con_ = PQconnectdbParams(chaves, valores, 0);
  }
  ~TBasePostgres() { PQfinish(con_); }
  long Ler() {
    PQsendQuery(con_, kConsulta);
    // Has to come right after the send and before the first PQgetResult; otherwise libpq gathers
    // the whole result in memory before handing it over.
    PQsetSingleRowMode(con_);
    long linhas = 0;
    size_t soma = 0;
    // Reads until null, which leaves the connection free for the next round's query. The closing
    // result carries no row and has another status, so it is not counted.
    while (PGresult* r = PQgetResult(con_)) {
      if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
        for (int c = 0; c < PQnfields(r); ++c) soma += static_cast<size_t>(PQgetlength(r, 0, c));
        ++linhas;
      }
      PQclear(r);
    }
    if (soma == 0) std::printf("(nada lido)\n");
    return linhas;
  }

 private:
  PGconn* con_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  long linhas = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::printf("leitura de %ld linhas (bigint, integer, numeric(15,2), varchar, timestamp, booleano, varchar nulo)\n",
              linhas);
  for (TDriver driver : {TDriver::Firebird, TDriver::Postgres}) {
    teste::TBancoTeste banco(driver);
    auto con = banco.Conectar();
    Preparar(*con, driver == TDriver::Firebird, linhas);

    // One warm-up of each, then the best of three.
    TBaseFirebird* base_fb = nullptr;
    TBasePostgres* base_pg = nullptr;
    // Declared after banco, so the bare connection closes before banco is destroyed at the end of
    // the pass.
    std::unique_ptr<TBaseFirebird> dono_fb;
    std::unique_ptr<TBasePostgres> dono_pg;
    if (driver == TDriver::Firebird) base_fb = (dono_fb = std::make_unique<TBaseFirebird>(banco.Dados())).get();
    else base_pg = (dono_pg = std::make_unique<TBasePostgres>(banco.Dados())).get();
    // Starting values far above a real round, so the first timed round replaces them.
    double camada = 1e9, base = 1e9;
    for (int rodada = 0; rodada < 4; ++rodada) {
      auto inicio = Relogio::now();
      // The timed span includes running the query and opening the cursor, as it does for the bare
      // client below.
      long lidas = PelaCamada(*con);
      if (rodada > 0) camada = std::min(camada, Segundos(inicio));
      inicio = Relogio::now();
      long lidas_base = base_fb ? base_fb->Ler() : base_pg->Ler();
      if (rodada > 0) base = std::min(base, Segundos(inicio));
      // A short read would look fast, so a wrong count on either side ends the program before a
      // ratio is printed.
      if (lidas != linhas || lidas_base != linhas) {
        std::printf("ERRO: leu %ld / %ld linhas\n", lidas, lidas_base);
        return 1;
      }
    }
    // With 1000000 rows, 2.0 s through the layer and 1.6 s bare print 500000 and 625000 rows per
    // second and a cost of 1.25x.
    std::printf("%-9s camada %10.0f linhas/s   cliente puro %10.0f linhas/s   custo da camada %.2fx\n",
                teste::NomeDoDriver(driver), static_cast<double>(linhas) / camada,
                static_cast<double>(linhas) / base, camada / base);
  }
  return 0;
}
