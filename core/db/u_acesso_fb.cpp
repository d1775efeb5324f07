// The Firebird driver of the access layer, over the client library's object
// interface (firebird/Interface.h).
//
// Parameters are sent in the kind of the value, not of the target: the input
// message that the server describes is rebuilt field by field (an integer as
// BIGINT, a decimal as its exact text, a date as DATE...), so the server does
// every conversion to the column itself, exactly as it would for a literal.
// Text is the exception: the layer encodes it into the character set of the
// target column, because a connection in NONE would otherwise store UTF-8
// bytes where the ERP expects WIN1252.
#include <firebird/Interface.h>
#include <ibase.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "db/u_acesso.h"
#include "db/u_acesso_interno.h"
#include "db/u_charset.h"

namespace veltrane {

namespace {

using namespace Firebird;

// Root of the client library, fetched once on first use and kept for the life of the process. The
// other interfaces used here are reached through it. It is not reference-counted, so no TRef holds
// it.
IMaster* Mestre() {
  static IMaster* mestre = fb_get_master_interface();
  return mestre;
}

// A single-precision value as the double nearest to its shortest decimal
// form: FLOAT 1.1 is the double 1.1, written "1.1", not 1.100000023841858,
// and it reads back into a FLOAT column as the same float.
double RealDeFloat(float f) {
  // Infinities and NaN have no decimal form to go through, so they are widened as they are.
  if (!std::isfinite(f)) return f;
  char texto[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same float. For
  // 0.1f that is "0.1", and parsing it gives the double 0.1 instead of 0.10000000149011612.
  auto escrito = std::to_chars(texto, texto + sizeof texto, f);
  // Starting from the plain widening leaves a usable value should the parse below not store one.
  double d = f;
  std::from_chars(texto, escrito.ptr, d);
  return d;
}

IUtil* Util() {
  static IUtil* util = Mestre()->getUtilInterface();
  return util;
}

// A status that raises FbException on error, disposed on every path.
class TStatusFb : public ThrowStatusWrapper {
 public:
  // Each operation makes its own status. The wrapper checks it after every call of the library and
  // throws FbException when it holds errors, which is why the calls below test no return code for
  // failure.
  TStatusFb() : ThrowStatusWrapper(Mestre()->getStatus()) {}
  ~TStatusFb() { dispose(); }
  // A copy would dispose the same status a second time.
  TStatusFb(const TStatusFb&) = delete;
  TStatusFb& operator=(const TStatusFb&) = delete;
};

// Owns a reference-counted interface of the client library.
template <class T>
class TRef {
 public:
  TRef() = default;
  // Takes over the reference the library call returned, without adding one. Giving the same
  // pointer to two TRef objects would release it twice unless one of them forgets it.
  explicit TRef(T* p) : p_(p) {}
  ~TRef() { Soltar(); }
  TRef(TRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  TRef& operator=(TRef&& o) noexcept {
    // On self-assignment, Soltar would release the interface and clear the pointer before it could
    // be taken over.
    if (this != &o) {
      Soltar();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Forgets the interface without releasing it (it was closed, committed or
  // detached, which releases it).
  void Esquecer() { p_ = nullptr; }

 private:
  void Soltar() {
    if (p_) p_->release();
    p_ = nullptr;
  }
  T* p_ = nullptr;
};

// Builds the exception from the whole status vector. It must run while that status is still alive,
// since both the message and the SQLSTATE are read from it.
EBanco ErroFb(IStatus* status) {
  std::string texto(16384, '\0');
  unsigned n = Util()->formatStatus(texto.data(), static_cast<unsigned>(texto.size()), status);
  // The length returned is capped at the buffer's size before the string is cut to it, so the
  // resize can shorten the text but never extend it.
  texto.resize(std::min<size_t>(n, texto.size()));
  while (!texto.empty() && (texto.back() == '\n' || texto.back() == '\0')) texto.pop_back();
  // Five characters of SQLSTATE and the closing NUL.
  char estado[6] = {};
  fb_sqlstate(estado, status->getErrors());
  return EBanco(texto, estado);
}

// Runs `f`, turning the client library's exceptions into EBanco.
template <class F>
auto ComFb(F&& f) -> decltype(f()) {
  // An EBanco thrown inside `f` passes through unchanged. The TStatusFb declared inside `f` is
  // already gone when the handler runs, so the message comes from the status that the exception
  // itself carries.
  try {
    return f();
  } catch (const FbException& e) {
    throw ErroFb(e.getStatus());
  }
}

// rec_version lets a reader take the last committed version of a row that another transaction is
// changing, instead of failing on it. nowait turns a lock conflict between writers into an
// immediate error.
const unsigned char kTpbEscrita[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                     isc_tpb_rec_version, isc_tpb_nowait};
const unsigned char kTpbLeitura[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                                     isc_tpb_rec_version, isc_tpb_nowait};
// isc_tpb_concurrency is Firebird's snapshot isolation: the transaction keeps seeing the data as
// it was when it started.
const unsigned char kTpbInstantanea[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_concurrency, isc_tpb_nowait};

// A text longer than this cannot travel as a VARCHAR parameter.
constexpr size_t kMaxVarchar = 32765;
// Size of the pieces in which blobs are read and written. It does not have to match the segments a
// blob was stored with.
constexpr unsigned kSegmento = 32768;

// The time fields keep their zero defaults, as a date alone requires; a caller decoding a
// timestamp fills them afterwards with HoraEm.
TDataHora DataDe(ISC_DATE data) {
  unsigned a, m, d;
  Util()->decodeDate(data, &a, &m, &d);
  TDataHora r;
  r.Ano = static_cast<int>(a), r.Mes = static_cast<int>(m), r.Dia = static_cast<int>(d);
  return r;
}

// Writes the time fields and leaves the date alone. The caller's `r` therefore decides the date:
// the default 1899-12-30 for a TIME column, the decoded day for a TIMESTAMP.
void HoraEm(ISC_TIME hora, TDataHora& r) {
  unsigned h, n, s, f;
  Util()->decodeTime(hora, &h, &n, &s, &f);
  r.Hora = static_cast<int>(h), r.Minuto = static_cast<int>(n), r.Segundo = static_cast<int>(s);
  r.Microssegundo = static_cast<int>(f) * 100;  // the server keeps tenths of milliseconds
}

ISC_DATE CodificarData(const TDataHora& m) {
  return Util()->encodeDate(static_cast<unsigned>(m.Ano), static_cast<unsigned>(m.Mes),
                            static_cast<unsigned>(m.Dia));
}

// Microseconds are cut, not rounded, to the server's unit of 100: 123456 is sent as 1234 and reads
// back as 123400.
ISC_TIME CodificarHora(const TDataHora& m) {
  return Util()->encodeTime(static_cast<unsigned>(m.Hora), static_cast<unsigned>(m.Minuto),
                            static_cast<unsigned>(m.Segundo), static_cast<unsigned>(m.Microssegundo / 100));
}

bool EhTexto(unsigned tipo) { return tipo == SQL_TEXT || tipo == SQL_VARYING; }

// Rolls back a statement's own transaction after a failure; the failure that
// is already on its way up matters more than one from the rollback.
void DesfazerPropria(TRef<ITransaction>& propria) {
  // Empty when the statement runs in the connection's explicit transaction, or when the
  // transaction was already committed or handed to a cursor. An explicit transaction is thus left
  // for its owner to undo.
  if (!propria) return;
  try {
    TStatusFb st;
    propria->rollback(&st);
    propria.Esquecer();
  } catch (const FbException&) {
  }
}

class TConexaoFb;

// What the cursor needs to decode one column.
struct TCampoFb {
  // The SQL_* code with the nullable bit already removed, so it can be compared directly with the
  // constants.
  unsigned Tipo = 0;
  int Sub = 0;
  // Zero or negative for exact numbers: a NUMERIC(9,2) has scale -2.
  int Escala = 0;
  unsigned Charset = 0;
  // Both offsets count from the start of the row message, so they hold for every row fetched into
  // the same buffer.
  unsigned Deslocamento = 0;
  unsigned DeslocamentoNulo = 0;
  unsigned Comprimento = 0;  // bytes of the value in the message
};

// The public kind of a column, fixed once per result. Decodificar branches on the same fields, so
// a type added here needs its case there too, or its values come out as Opaco under a column that
// claims another kind.
TTipoValor TipoDoCampo(const TCampoFb& c) {
  switch (c.Tipo) {
    case SQL_TEXT:
    case SQL_VARYING: return c.Charset == kCharsetOctets ? TTipoValor::Bytes : TTipoValor::Texto;
    case SQL_SHORT:
    case SQL_LONG:
    // NUMERIC and DECIMAL travel as scaled integers; only the scale tells them from real integer
    // columns.
    case SQL_INT64: return c.Escala < 0 ? TTipoValor::Decimal : TTipoValor::Inteiro;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return TTipoValor::Real;
    case SQL_TYPE_DATE: return TTipoValor::Data;
    case SQL_TYPE_TIME: return TTipoValor::Hora;
    case SQL_TIMESTAMP: return TTipoValor::DataHora;
    case SQL_BOOLEAN: return TTipoValor::Booleano;
    // Blob subtype 1 is text; any other subtype is handled as bytes.
    case SQL_BLOB: return c.Sub == 1 ? TTipoValor::TextoLongo : TTipoValor::Binario;
    default: return TTipoValor::Opaco;  // arrays and the kinds of newer servers
  }
}

// A statement kept for reuse (TConexao::GuardarComandos), shared by the
// connection's list and the cursor reading it.
struct TComandoGuardado {
  TRef<IStatement> Stmt;
  bool EmUso = false;  // a cursor of it is open: a second one needs a statement of its own
};

// The kinds of statement worth keeping: those that name tables, whose
// preparation costs the server and the client most. DDL is never kept, and
// meeting one lets go of every kept statement first: one prepared before it
// may no longer fit the tables it changed.
bool Guardavel(unsigned tipo) {
  return tipo == isc_info_sql_stmt_select || tipo == isc_info_sql_stmt_select_for_upd ||
         tipo == isc_info_sql_stmt_insert || tipo == isc_info_sql_stmt_update || tipo == isc_info_sql_stmt_delete ||
         tipo == isc_info_sql_stmt_exec_procedure;
}

class TConexaoFb final : public TConexao {
 public:
  // Takes over the caller's reference to the attachment. The converter is declared before the
  // attachment and so is built first: if building it throws, the reference has not been taken yet
  // and still belongs to the caller.
  TConexaoFb(IAttachment* att, const std::string& charset_none) : conversor_(charset_none), att_(att) {}

  ~TConexaoFb() override {
    guardados_.clear();
    try {
      TStatusFb st;
      if (tra_) {
        tra_->rollback(&st);
        tra_.Esquecer();
      }
      att_->detach(&st);
      att_.Esquecer();
    } catch (const FbException&) {
      // A broken connection: releasing the interfaces is all that is left.
    }
  }

  TDriver Driver() const override { return TDriver::Firebird; }
  int64_t Executar(std::string_view sql, const TParametros& parametros) override;
  std::unique_ptr<TComando> Preparar(std::string_view sql) override;
  std::unique_ptr<TCursor> Consultar(std::string_view sql, const TParametros& parametros) override;

  void IniciarTransacao(TModoTransacao modo) override {
    if (tra_) throw EBanco("ja existe uma transacao aberta nesta conexao");
    ComFb([&] {
      TStatusFb st;
      const unsigned char* tpb = kTpbEscrita;
      unsigned tamanho = sizeof kTpbEscrita;
      if (modo == TModoTransacao::LeituraSomenteConfirmada) tpb = kTpbLeitura, tamanho = sizeof kTpbLeitura;
      if (modo == TModoTransacao::LeituraInstantanea) tpb = kTpbInstantanea, tamanho = sizeof kTpbInstantanea;
      tra_ = TRef<ITransaction>(att_->startTransaction(&st, tamanho, tpb));
    });
  }
  void ConfirmarTransacao() override {
    if (!tra_) throw EBanco("nenhuma transacao aberta");
    ComFb([&] {
      TStatusFb st;
      guardados_.clear();
      tra_->commit(&st);
      tra_.Esquecer();
    });
  }
  void DesfazerTransacao() override {
    if (!tra_) return;
    ComFb([&] {
      TStatusFb st;
      guardados_.clear();
      tra_->rollback(&st);
      tra_.Esquecer();
    });
  }

  void GuardarComandos(bool ligado) override {
    guardar_ = ligado;
    if (!ligado) guardados_.clear();
  }

  // The statement for `texto`: a kept one when commands are kept, an
  // explicit transaction is open and the kept one is free (`guardado` then
  // names it); otherwise one prepared now, in `proprio`, and kept for later
  // when it may be.
  IStatement* Comando(TStatusFb& st, ITransaction* tra, const std::string& texto, TRef<IStatement>& proprio,
                      std::shared_ptr<TComandoGuardado>& guardado) {
    guardado.reset();
    const bool guardando = guardar_ && tra_;
    if (guardando) {
      if (auto achado = guardados_.find(texto); achado != guardados_.end() && !achado->second->EmUso) {
        guardado = achado->second;
        return guardado->Stmt.get();
      }
    }
    proprio = PrepararTexto(st, tra, texto);
    const unsigned tipo = proprio->getType(&st);
    if (!Guardavel(tipo)) {
      if (tipo == isc_info_sql_stmt_ddl) guardados_.clear();
      return proprio.get();
    }
    if (guardando && !guardados_.count(texto) && guardados_.size() < kMaximoGuardados) {
      auto novo = std::make_shared<TComandoGuardado>();
      novo->Stmt = std::move(proprio);
      guardados_.emplace(texto, novo);
      guardado = std::move(novo);
      return guardado->Stmt.get();
    }
    return proprio.get();
  }
  bool EmTransacao() const override { return static_cast<bool>(tra_); }

  // The engine checks for the request between steps of the running
  // statement and fails it with "operation was cancelled".
  void Interromper() override {
    try {
      // Uses a status of its own, because this may run on another thread while the interrupted
      // call is writing to its status.
      TStatusFb st;
      att_->cancelOperation(&st, fb_cancel_raise);
    } catch (const FbException&) {
      // Nothing running, or the connection is gone: nothing to stop.
    }
  }

  IAttachment* Anexo() const { return att_.get(); }
  TConversorTexto& Conversor() { return conversor_; }

  // A read-committed, no-wait transaction of a statement's own, for
  // statements run outside an explicit transaction.
  TRef<ITransaction> TransacaoAutomatica(TStatusFb& st) {
    // The write block serves queries too, since what Consultar receives may change rows, as a
    // procedure or a RETURNING clause does.
    return TRef<ITransaction>(att_->startTransaction(&st, sizeof kTpbEscrita, kTpbEscrita));
  }

  // Reads a whole blob.
  void LerBlob(TStatusFb& st, ITransaction* tra, ISC_QUAD id, std::string& saida) {
    // The id has meaning inside a transaction that sees the row, so `tra` must be the one the row
    // was fetched in.
    TRef<IBlob> blob(att_->openBlob(&st, tra, &id, 0, nullptr));
    // The caller's string may still hold the blob of the previous row.
    saida.clear();
    char bloco[kSegmento];
    for (;;) {
      unsigned lidos = 0;
      int r = blob->getSegment(&st, sizeof bloco, bloco, &lidos);
      // RESULT_SEGMENT means the stored segment is longer than the buffer and its remainder comes
      // with the next call. Both results bring data that belongs to the output; any other ends the
      // blob.
      if (r == IStatus::RESULT_OK || r == IStatus::RESULT_SEGMENT) {
        saida.append(bloco, lidos);
      } else {
        break;
      }
    }
    blob->close(&st);
    blob.Esquecer();
  }

  // Writes the bytes as a new blob and returns its id, which the statement then sends as its
  // parameter. The blob must be created in the transaction that runs the statement. Empty input
  // gives an empty blob, which is not NULL.
  ISC_QUAD CriarBlob(TStatusFb& st, ITransaction* tra, std::string_view bytes) {
    ISC_QUAD id{};
    TRef<IBlob> blob(att_->createBlob(&st, tra, &id, 0, nullptr));
    // A blob of 70000 bytes goes out as segments of 32768, 32768 and 4464 bytes.
    for (size_t pos = 0; pos < bytes.size(); pos += kSegmento) {
      size_t n = std::min<size_t>(kSegmento, bytes.size() - pos);
      blob->putSegment(&st, static_cast<unsigned>(n), bytes.data() + pos);
    }
    blob->close(&st);
    blob.Esquecer();
    return id;
  }

  // Runs `f(tra, propria)` on the open transaction or, outside one, on a
  // transaction of the statement's own in `propria`, which `f` commits or
  // hands on; it is undone when `f` fails.
  template <class F>
  auto NaTransacao(TStatusFb& st, F&& f) -> decltype(f(nullptr, std::declval<TRef<ITransaction>&>())) {
    // Stays empty when an explicit transaction is open, which is how `f` knows whether the commit
    // is its job: it commits exactly when `propria` holds something.
    TRef<ITransaction> propria;
    if (!tra_) propria = TransacaoAutomatica(st);
    ITransaction* tra = tra_ ? tra_.get() : propria.get();
    try {
      return f(tra, propria);
    } catch (...) {
      // Catches everything, not just library errors: an EBanco for a wrong parameter count or an
      // unencodable character must also undo the statement's own transaction.
      DesfazerPropria(propria);
      throw;
    }
  }

  TRef<IStatement> PrepararTexto(TStatusFb& st, ITransaction* tra, const std::string& texto) {
    return TRef<IStatement>(att_->prepare(&st, tra, static_cast<unsigned>(texto.size()), texto.c_str(), 3,
                                          IStatement::PREPARE_PREFETCH_METADATA));
  }

  // The input message for the values, described in their own kinds.
  void MontarEntrada(TStatusFb& st, IStatement* stmt, ITransaction* tra,
                     const std::vector<const TValor*>& valores, TRef<IMessageMetadata>& meta,
                     std::vector<unsigned char>& buffer);

  // The explicit transaction. While it is empty, each statement runs in one of its own.
  TRef<ITransaction> tra_;

 private:
  // The statements of a download batch or a restore page: a handful of
  // texts, each run once a row.
  static constexpr size_t kMaximoGuardados = 64;

  TConversorTexto conversor_;
  TRef<IAttachment> att_;
  bool guardar_ = false;
  std::map<std::string, std::shared_ptr<TComandoGuardado>> guardados_;
};

// ---- Input messages -----------------------------------------------------------

struct TEntradaFb {
  // The first pass of MontarEntrada chooses this type; the last pass reads it to know how to write
  // the value and where to find it.
  unsigned Tipo = 0;
  int Sub = 0;
  int Escala = 0;
  unsigned Charset = 0;
  // For a VARCHAR this counts the content alone, without the two-byte length that precedes it in
  // the message.
  unsigned Tamanho = 0;
  bool Nulo = false;
  std::string Bytes;  // VARCHAR content
  ISC_QUAD Blob{};
};

// Works in three passes: choose a type and length for each value, describe them to the library,
// then write the values at the offsets it answers. The passes cannot be merged, since offsets
// depend on the lengths of all fields. Text is encoded and blobs are created in the first pass, so
// `tra` must be the transaction the statement will run in.
void TConexaoFb::MontarEntrada(TStatusFb& st, IStatement* stmt, ITransaction* tra,
                               const std::vector<const TValor*>& valores, TRef<IMessageMetadata>& meta,
                               std::vector<unsigned char>& buffer) {
  TRef<IMessageMetadata> original(stmt->getInputMetadata(&st));
  unsigned n = original->getCount(&st);
  // Checked before `valores` is indexed, as the loop below runs to the server's count.
  if (n != valores.size()) {
    throw EBanco("o comando espera " + std::to_string(n) + " parametros e recebeu " +
                 std::to_string(valores.size()));
  }
  // Without parameters `meta` stays empty and `buffer` has no bytes, and the callers pass the
  // resulting null metadata on to the library.
  if (n == 0) return;

  std::vector<TEntradaFb> entradas(n);
  for (unsigned i = 0; i < n; ++i) {
    const TValor& v = *valores[i];
    TEntradaFb& e = entradas[i];
    // The low bit of a type code only says that the field is nullable: a nullable VARCHAR arrives
    // as 449 and becomes SQL_VARYING, 448.
    const unsigned alvo = original->getType(&st, i) & ~1u;
    const int alvo_sub = original->getSubType(&st, i);
    const unsigned alvo_charset = original->getCharSet(&st, i);
    // Measures the bytes after encoding, so the limit applies to what is really sent and not to
    // the UTF-8 form.
    auto como_texto = [&](std::string bytes, unsigned charset) {
      if (bytes.size() > kMaxVarchar) {
        throw EBanco("texto de " + std::to_string(bytes.size()) + " bytes nao cabe no parametro " +
                     std::to_string(i + 1) + " (maximo " + std::to_string(kMaxVarchar) + ")");
      }
      e.Tipo = SQL_VARYING;
      e.Charset = charset;
      // An empty text is still described with length 1; its true length, zero, goes in the prefix.
      // The size must be read before `bytes` is moved away on the next line.
      e.Tamanho = static_cast<unsigned>(std::max<size_t>(bytes.size(), 1));
      e.Bytes = std::move(bytes);
    };
    // The content is stored on the server right here; the message later carries nothing but the
    // blob's id.
    auto como_blob = [&](std::string_view bytes) {
      e.Tipo = SQL_BLOB;
      e.Sub = alvo_sub;
      e.Charset = alvo_charset;
      e.Tamanho = sizeof(ISC_QUAD);
      e.Blob = CriarBlob(st, tra, bytes);
    };
    switch (v.Tipo()) {
      case TTipoValor::Nulo:
        // A NULL has no kind of its own, so the field keeps the target's description and only the
        // flag is set.
        e.Tipo = alvo;
        e.Sub = alvo_sub;
        e.Escala = original->getScale(&st, i);
        e.Charset = alvo_charset;
        e.Tamanho = original->getLength(&st, i);
        e.Nulo = true;
        break;
      case TTipoValor::Inteiro:
        e.Tipo = SQL_INT64;
        e.Tamanho = 8;
        break;
      case TTipoValor::Booleano:
        // A target that is not BOOLEAN, such as an integer flag column, receives 1 or 0.
        e.Tipo = alvo == SQL_BOOLEAN ? SQL_BOOLEAN : SQL_INT64;
        e.Tamanho = alvo == SQL_BOOLEAN ? 1 : 8;
        break;
      case TTipoValor::Real:
        e.Tipo = SQL_DOUBLE;
        e.Tamanho = 8;
        break;
      case TTipoValor::Data:
        e.Tipo = SQL_TYPE_DATE;
        e.Tamanho = sizeof(ISC_DATE);
        break;
      case TTipoValor::Hora:
        e.Tipo = SQL_TYPE_TIME;
        e.Tamanho = sizeof(ISC_TIME);
        break;
      case TTipoValor::DataHora:
        e.Tipo = SQL_TIMESTAMP;
        e.Tamanho = sizeof(ISC_TIMESTAMP);
        break;
      case TTipoValor::Decimal:
        // The exact text; the server converts it to the target's scale.
        como_texto(v.Conteudo(), kCharsetNone);
        break;
      case TTipoValor::Texto:
      case TTipoValor::TextoLongo:
      case TTipoValor::Uuid:
        if (alvo == SQL_BLOB) {
          // A text blob gets the text in its own character set; a blob of another subtype gets the
          // UTF-8 bytes unchanged.
          como_blob(alvo_sub == 1 ? conversor_.Codificar(v.Conteudo(), alvo_charset) : v.Conteudo());
        } else if (EhTexto(alvo) && alvo_charset != kCharsetOctets) {
          como_texto(conversor_.Codificar(v.Conteudo(), alvo_charset), alvo_charset);
        } else {
          // A number or date given as text: the server parses it.
          como_texto(v.Conteudo(), alvo_charset == kCharsetOctets ? kCharsetOctets : kCharsetNone);
        }
        break;
      case TTipoValor::Bytes:
      case TTipoValor::Binario:
        // Bytes reach a blob as they are. For any other target they are labelled OCTETS, so that
        // they are not taken for text in some character set.
        if (alvo == SQL_BLOB) como_blob(v.Conteudo());
        else como_texto(v.Conteudo(), kCharsetOctets);
        break;
      case TTipoValor::Opaco:
        throw EBanco("parametro " + std::to_string(i + 1) + ": valor opaco nao pode ser gravado");
    }
  }

  TRef<IMetadataBuilder> construtor(original->getBuilder(&st));
  for (unsigned i = 0; i < n; ++i) {
    const TEntradaFb& e = entradas[i];
    // The low bit marks the field as nullable, which the NULL flag written below depends on.
    construtor->setType(&st, i, e.Tipo | 1);
    construtor->setSubType(&st, i, e.Sub);
    construtor->setLength(&st, i, e.Tamanho);
    construtor->setCharSet(&st, i, e.Charset);
    construtor->setScale(&st, i, e.Escala);
  }
  meta = TRef<IMessageMetadata>(construtor->getMetadata(&st));
  // Length and offsets are known only from the finished metadata. The zero fill also gives NULL
  // fields, whose bytes are skipped below, a defined content.
  buffer.assign(meta->getMessageLength(&st), 0);

  for (unsigned i = 0; i < n; ++i) {
    const TEntradaFb& e = entradas[i];
    unsigned char* campo = buffer.data() + meta->getOffset(&st, i);
    // The flag is a separate short at its own offset: -1 for NULL, 0 for a value.
    auto* nulo = reinterpret_cast<short*>(buffer.data() + meta->getNullOffset(&st, i));
    *nulo = e.Nulo ? -1 : 0;
    if (e.Nulo) continue;
    const TValor& v = *valores[i];
    switch (e.Tipo) {
      case SQL_INT64: {
        // A Decimal never gets here, as it was given a VARCHAR field above; this case sees
        // integers and booleans.
        int64_t x = v.Tipo() == TTipoValor::Booleano ? (v.ComoBooleano() ? 1 : 0) : v.ComoInteiro();
        std::memcpy(campo, &x, 8);
        break;
      }
      case SQL_DOUBLE: {
        double x = v.ComoReal();
        std::memcpy(campo, &x, 8);
        break;
      }
      case SQL_BOOLEAN:
        *campo = v.ComoBooleano() ? FB_TRUE : FB_FALSE;
        break;
      case SQL_TYPE_DATE: {
        ISC_DATE d = CodificarData(v.ComoDataHora());
        std::memcpy(campo, &d, sizeof d);
        break;
      }
      case SQL_TYPE_TIME: {
        ISC_TIME t = CodificarHora(v.ComoDataHora());
        std::memcpy(campo, &t, sizeof t);
        break;
      }
      case SQL_TIMESTAMP: {
        ISC_TIMESTAMP ts{CodificarData(v.ComoDataHora()), CodificarHora(v.ComoDataHora())};
        std::memcpy(campo, &ts, sizeof ts);
        break;
      }
      case SQL_VARYING: {
        // A VARCHAR field is a two-byte length followed by the content: "abc" takes 5 bytes. The
        // cast loses nothing, because como_texto refused anything above kMaxVarchar.
        auto tamanho = static_cast<uint16_t>(e.Bytes.size());
        std::memcpy(campo, &tamanho, 2);
        std::memcpy(campo + 2, e.Bytes.data(), e.Bytes.size());
        break;
      }
      case SQL_BLOB:
        std::memcpy(campo, &e.Blob, sizeof e.Blob);
        break;
    }
  }
}

// ---- Cursor -------------------------------------------------------------------

class TCursorFb final : public TCursor {
 public:
  // Takes the statement, its result set (or a single row already in
  // `buffer`), and the transaction when it is the cursor's own.
  // A kept statement (`guardado`) stays the connection's: the cursor marks
  // it in use until its result set is closed.
  TCursorFb(TConexaoFb& conexao, TStatusFb& st, TRef<ITransaction> propria, ITransaction* tra,
            TRef<IStatement> stmt, std::shared_ptr<TComandoGuardado> guardado, TRef<IResultSet> rs,
            TRef<IMessageMetadata> meta, std::vector<unsigned char> buffer, bool linha_unica)
      : conexao_(conexao),
        propria_(std::move(propria)),
        tra_(tra),
        stmt_(std::move(stmt)),
        guardado_(std::move(guardado)),
        rs_(std::move(rs)),
        meta_(std::move(meta)),
        buffer_(std::move(buffer)),
        linha_unica_(linha_unica) {
    unsigned n = meta_ ? meta_->getCount(&st) : 0;
    campos_.resize(n);
    colunas_.resize(n);
    linha_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      TCampoFb& c = campos_[i];
      c.Tipo = meta_->getType(&st, i) & ~1u;
      c.Sub = meta_->getSubType(&st, i);
      c.Escala = meta_->getScale(&st, i);
      c.Charset = meta_->getCharSet(&st, i);
      c.Deslocamento = meta_->getOffset(&st, i);
      c.DeslocamentoNulo = meta_->getNullOffset(&st, i);
      c.Comprimento = meta_->getLength(&st, i);
      const char* alias = meta_->getAlias(&st, i);
      colunas_[i].Nome = (alias && *alias) ? alias : meta_->getField(&st, i);
      colunas_[i].Tipo = TipoDoCampo(c);
    }
    if (guardado_) guardado_->EmUso = true;
    if (!rs_ && !linha_unica_) Encerrar(st);
  }

  ~TCursorFb() override {
    try {
      TStatusFb st;
      Encerrar(st);
    } catch (const FbException&) {
    } catch (const EBanco&) {
    }
  }

  bool Proxima() override {
    if (fim_) return false;
    return ComFb([&] {
      TStatusFb st;
      if (linha_unica_) {
        // The row is already in the buffer from execute. Clearing the flag first makes the next
        // call skip this branch, find no result set and close the cursor.
        linha_unica_ = false;
        Decodificar(st);
        return true;
      }
      if (rs_ && rs_->fetchNext(&st, buffer_.data()) == IStatus::RESULT_OK) {
        Decodificar(st);
        return true;
      }
      // The cursor's own transaction lasts until this point because the blobs of each row are read
      // through it.
      Encerrar(st);
      return false;
    });
  }

  // Rows are made as the client fetches them (a batch at a time): closing
  // the result set stops the statement at the end of the batch in hand.
  void Abandonar() override {
    // The values of the last row read stay in `linha_`; only further rows are given up.
    if (fim_) return;
    try {
      TStatusFb st;
      Encerrar(st);
    } catch (const FbException&) {
    }
  }

  const std::vector<TColuna>& Colunas() const override { return colunas_; }
  const TValor& Valor(size_t indice) const override {
    if (indice >= linha_.size()) throw EBanco("coluna " + std::to_string(indice) + " fora do resultado");
    return linha_[indice];
  }

 private:
  // Closes the result set and commits the cursor's own transaction: a query
  // that read to its end leaves nothing open on the server.
  void Encerrar(TStatusFb& st) {
    if (fim_) return;
    fim_ = true;
    if (rs_) {
      rs_->close(&st);
      rs_.Esquecer();
    }
    if (guardado_) {
      guardado_->EmUso = false;
      guardado_.reset();
    }
    if (propria_) {
      propria_->commit(&st);
      propria_.Esquecer();
    }
  }

  void Decodificar(TStatusFb& st) {
    const unsigned char* base = buffer_.data();
    for (size_t i = 0; i < campos_.size(); ++i) {
      const TCampoFb& c = campos_[i];
      TValor& v = linha_[i];
      // Any value but zero means NULL. The field's own bytes are then not looked at.
      if (*reinterpret_cast<const short*>(base + c.DeslocamentoNulo)) {
        TMontadorDeValor::Nulo(v);
        continue;
      }
      const unsigned char* p = base + c.Deslocamento;
      switch (c.Tipo) {
        case SQL_TEXT:
        case SQL_VARYING: {
          std::string_view bytes;
          if (c.Tipo == SQL_VARYING) {
            uint16_t n;
            // Fields are copied out with memcpy throughout, which reads them correctly whatever
            // their alignment in the byte buffer.
            std::memcpy(&n, p, 2);
            bytes = std::string_view(reinterpret_cast<const char*>(p + 2), n);
          } else {
            bytes = std::string_view(reinterpret_cast<const char*>(p), c.Comprimento);
          }
          if (c.Charset == kCharsetOctets) {
            TMontadorDeValor::Texto(v, TTipoValor::Bytes).assign(bytes);
            break;
          }
          std::string& texto = TMontadorDeValor::Texto(v, TTipoValor::Texto);
          // Decoding comes before trimming, so the blanks are searched for in UTF-8 text and not
          // in the column's raw bytes.
          conexao_.Conversor().Decodificar(bytes, c.Charset, texto);
          // CHAR comes padded to its size; the value is what was stored.
          if (c.Tipo == SQL_TEXT) {
            // "Ana" read from a CHAR(6) has its last non-blank at index 2 and is cut to 3
            // characters. A column of blanks alone becomes an empty text, not NULL.
            size_t fim = texto.find_last_not_of(' ');
            texto.resize(fim == std::string::npos ? 0 : fim + 1);
          }
          break;
        }
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64: {
          int64_t x;
          // Each width is read into its own signed type first, so that negative values keep their
          // sign when widened.
          if (c.Tipo == SQL_SHORT) {
            int16_t s;
            std::memcpy(&s, p, 2);
            x = s;
          } else if (c.Tipo == SQL_LONG) {
            int32_t l;
            std::memcpy(&l, p, 4);
            x = l;
          } else {
            std::memcpy(&x, p, 8);
          }
          // The integer -123450 with scale -2 is the decimal -1234.50, built from the integer
          // without passing through a double.
          if (c.Escala < 0) TMontadorDeValor::Texto(v, TTipoValor::Decimal) = DecimalDeInteiro(x, c.Escala);
          else TMontadorDeValor::Inteiro(v, x);
          break;
        }
        case SQL_FLOAT: {
          float f;
          std::memcpy(&f, p, 4);
          TMontadorDeValor::Real(v, RealDeFloat(f));
          break;
        }
        case SQL_DOUBLE:
        case SQL_D_FLOAT: {
          double d;
          std::memcpy(&d, p, 8);
          TMontadorDeValor::Real(v, d);
          break;
        }
        case SQL_TYPE_DATE: {
          ISC_DATE d;
          std::memcpy(&d, p, sizeof d);
          TMontadorDeValor::Momento(v, TTipoValor::Data, DataDe(d));
          break;
        }
        case SQL_TYPE_TIME: {
          ISC_TIME t;
          std::memcpy(&t, p, sizeof t);
          TDataHora m;
          HoraEm(t, m);
          TMontadorDeValor::Momento(v, TTipoValor::Hora, m);
          break;
        }
        case SQL_TIMESTAMP: {
          ISC_TIMESTAMP ts;
          std::memcpy(&ts, p, sizeof ts);
          TDataHora m = DataDe(ts.timestamp_date);
          // Overwrites the time part alone; the date decoded on the line before is kept.
          HoraEm(ts.timestamp_time, m);
          TMontadorDeValor::Momento(v, TTipoValor::DataHora, m);
          break;
        }
        case SQL_BOOLEAN:
          TMontadorDeValor::Booleano(v, *p != FB_FALSE);
          break;
        case SQL_BLOB: {
          ISC_QUAD id;
          std::memcpy(&id, p, sizeof id);
          if (c.Sub == 1) {
            std::string bruto;
            // The row holds only the blob's id. Reading the content here costs extra calls for
            // every text blob of every row, wanted by the caller or not, so queries should leave
            // out blobs they do not need.
            conexao_.LerBlob(st, tra_, id, bruto);
            conexao_.Conversor().Decodificar(bruto, c.Charset, TMontadorDeValor::Texto(v, TTipoValor::TextoLongo));
            // Taken before the call below, where `bruto` may be moved away; arguments have no
            // fixed order of evaluation.
            const auto bytes = static_cast<int64_t>(bruto.size());
            // The size is recorded for every text blob, while the raw bytes are kept only when
            // they contain a NUL.
            TMontadorDeValor::Armazenado(v, bytes,
                                         bruto.find('\0') == std::string::npos ? std::string() : std::move(bruto));
          } else {
            conexao_.LerBlob(st, tra_, id, TMontadorDeValor::Texto(v, TTipoValor::Binario));
          }
          break;
        }
        default:
          // The kind alone is reported, with an empty text. MontarEntrada refuses such a value as
          // a parameter.
          TMontadorDeValor::Texto(v, TTipoValor::Opaco).clear();
          break;
      }
    }
  }

  TConexaoFb& conexao_;
  TRef<ITransaction> propria_;
  ITransaction* tra_;
  TRef<IStatement> stmt_;
  std::shared_ptr<TComandoGuardado> guardado_;
  TRef<IResultSet> rs_;
  TRef<IMessageMetadata> meta_;
  // Holds one row message, overwritten by each fetch; the values in `linha_` are decoded copies
  // and do not point into it.
  std::vector<unsigned char> buffer_;
  bool linha_unica_;
  bool fim_ = false;
  std::vector<TCampoFb> campos_;
  std::vector<TColuna> colunas_;
  std::vector<TValor> linha_;
};

// Tells statements that need a cursor from those run with execute, whose row, if any, comes back
// at once.
bool EhSelect(unsigned tipo) {
  return tipo == isc_info_sql_stmt_select || tipo == isc_info_sql_stmt_select_for_upd;
}

// Runs a prepared statement with the values of `preparado` and answers the
// rows it changed; a query is opened and closed unread.
int64_t Rodar(TConexaoFb& conexao, TStatusFb& st, ITransaction* tra, IStatement* stmt,
              const TSqlPreparado& preparado) {
  TRef<IMessageMetadata> entrada;
  std::vector<unsigned char> buffer;
  conexao.MontarEntrada(st, stmt, tra, preparado.Valores, entrada, buffer);
  if (EhSelect(stmt->getType(&st))) {
    // Opening makes the server accept and start the query, so its errors still surface although no
    // row is fetched.
    TRef<IResultSet> rs(stmt->openCursor(&st, tra, entrada.get(), buffer.data(), nullptr, 0));
    rs->close(&st);
    rs.Esquecer();
    return 0;
  }
  TRef<IMessageMetadata> saida(stmt->getOutputMetadata(&st));
  // A RETURNING clause or a procedure yields a row even here, and it needs somewhere to land. The
  // row is then dropped.
  std::vector<unsigned char> saida_buffer(saida->getMessageLength(&st));
  stmt->execute(&st, tra, entrada.get(), buffer.data(), saida.get(), saida_buffer.data());
  return static_cast<int64_t>(stmt->getAffectedRecords(&st));
}

int64_t TConexaoFb::Executar(std::string_view sql, const TParametros& parametros) {
  TSqlPreparado preparado = PrepararSql(sql, TDriver::Firebird, parametros);
  return ComFb([&]() -> int64_t {
    TStatusFb st;
    return NaTransacao(st, [&](ITransaction* tra, TRef<ITransaction>& propria) -> int64_t {
      TRef<IStatement> proprio;
      std::shared_ptr<TComandoGuardado> guardado;
      IStatement* stmt = Comando(st, tra, preparado.Texto, proprio, guardado);
      const int64_t afetadas = Rodar(*this, st, tra, stmt, preparado);
      if (propria) {
        propria->commit(&st);
        propria.Esquecer();
      }
      return afetadas;
    });
  });
}

// Prepared at its first run, when the values give the text its marks; later
// runs must give the same text (their values may differ in kind).
class TComandoFb final : public TComando {
 public:
  TComandoFb(TConexaoFb& conexao, std::string_view sql) : conexao_(conexao), sql_(sql) {}
  int64_t Executar(const TParametros& parametros) override {
    TSqlPreparado preparado = PrepararSql(sql_, TDriver::Firebird, parametros);
    return ComFb([&]() -> int64_t {
      TStatusFb st;
      return conexao_.NaTransacao(st, [&](ITransaction* tra, TRef<ITransaction>& propria) -> int64_t {
        // The statement belongs to the attachment, so it outlives the transaction it was prepared
        // in and can run in a different one each time.
        if (!stmt_) {
          stmt_ = conexao_.PrepararTexto(st, tra, preparado.Texto);
          // Stored after the prepare has succeeded; when it fails, `stmt_` stays empty and the
          // next run prepares again.
          texto_ = preparado.Texto;
        } else if (preparado.Texto != texto_) {
          throw EBanco("comando preparado chamado com outros parametros: " + preparado.Texto);
        }
        // The input message is rebuilt on every run from the values of that run, which is why an
        // integer may follow a NULL for the same mark.
        const int64_t afetadas = Rodar(conexao_, st, tra, stmt_.get(), preparado);
        if (propria) {
          propria->commit(&st);
          propria.Esquecer();
        }
        return afetadas;
      });
    });
  }

 private:
  TConexaoFb& conexao_;
  // An own copy, since the caller's string_view may not live as long as the command.
  const std::string sql_;
  std::string texto_;
  TRef<IStatement> stmt_;
};

std::unique_ptr<TComando> TConexaoFb::Preparar(std::string_view sql) {
  return std::make_unique<TComandoFb>(*this, sql);
}

std::unique_ptr<TCursor> TConexaoFb::Consultar(std::string_view sql, const TParametros& parametros) {
  TSqlPreparado preparado = PrepararSql(sql, TDriver::Firebird, parametros);
  return ComFb([&]() -> std::unique_ptr<TCursor> {
    TStatusFb st;
    return NaTransacao(st, [&](ITransaction* tra, TRef<ITransaction>& propria) -> std::unique_ptr<TCursor> {
      TRef<IMessageMetadata> entrada;
      std::vector<unsigned char> buffer;
      TRef<IStatement> proprio;
      std::shared_ptr<TComandoGuardado> guardado;
      IStatement* comando = Comando(st, tra, preparado.Texto, proprio, guardado);
      MontarEntrada(st, comando, tra, preparado.Valores, entrada, buffer);
      // The cursor holds its statement: its own, or a reference to a kept one.
      TRef<IStatement> stmt;
      if (guardado) {
        comando->addRef();
        stmt = TRef<IStatement>(comando);
      } else {
        stmt = std::move(proprio);
      }
      TRef<IMessageMetadata> saida(stmt->getOutputMetadata(&st));
      std::vector<unsigned char> saida_buffer(saida->getMessageLength(&st));
      TRef<IResultSet> rs;
      bool linha_unica = false;
      if (EhSelect(stmt->getType(&st))) {
        rs = TRef<IResultSet>(stmt->openCursor(&st, tra, entrada.get(), buffer.data(), saida.get(), 0));
      } else {
        // EXECUTE PROCEDURE and RETURNING give at most one row at once.
        stmt->execute(&st, tra, entrada.get(), buffer.data(), saida.get(), saida_buffer.data());
        linha_unica = saida->getCount(&st) > 0;
      }
      return std::make_unique<TCursorFb>(*this, st, std::move(propria), tra, std::move(stmt), std::move(guardado),
                                         std::move(rs), std::move(saida), std::move(saida_buffer), linha_unica);
    });
  });
}

}  // namespace

std::unique_ptr<TConexao> AbrirConexaoFirebird(const TDadosConexao& dados) {
  return ComFb([&]() -> std::unique_ptr<TConexao> {
    TStatusFb st;
    IXpbBuilder* dpb = Util()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
    // The builder is disposed, not reference-counted, so TRef cannot hold it. This guard frees it
    // also when the attach throws.
    struct Descarte {
      IXpbBuilder* p;
      ~Descarte() { p->dispose(); }
    } descarte{dpb};
    dpb->insertString(&st, isc_dpb_user_name, dados.Usuario.c_str());
    dpb->insertString(&st, isc_dpb_password, dados.Senha.c_str());
    dpb->insertString(&st, isc_dpb_lc_ctype, "NONE");
    dpb->insertInt(&st, isc_dpb_sql_dialect, 3);
    // These settings apply to this attachment alone, without touching the client's own
    // firebird.conf.
    if (!dados.ConfigFirebird.empty()) dpb->insertString(&st, isc_dpb_config, dados.ConfigFirebird.c_str());

    std::string destino = dados.Banco;
    if (!dados.Host.empty()) {
      // Host "srv", port 3050 and database "erp" give "srv/3050:erp"; without a port, "srv:erp".
      // With no host, the database name is used alone and the client library decides how to reach
      // it.
      destino = dados.Host + (dados.Porta > 0 ? "/" + std::to_string(dados.Porta) : "") + ":" + dados.Banco;
    }
    TRef<IProvider> provedor(Mestre()->getDispatcher());
    TRef<IAttachment> att(provedor->attachDatabase(&st, destino.c_str(), dpb->getBufferLength(&st),
                                                   dpb->getBuffer(&st)));
    auto conexao = std::make_unique<TConexaoFb>(att.get(), dados.CharsetNone);
    // Runs only after the connection object exists. If its construction throws, for instance over
    // the character set, `att` still holds the reference and releases it.
    att.Esquecer();
    return conexao;
  });
}

void BackupServicoFirebird(const TDadosConexao& dados, const std::string& arquivo,
                           const std::function<void(const std::string&)>& linha) {
  ComFb([&] {
    TStatusFb st;
    struct TXpb {
      IXpbBuilder* p;
      ~TXpb() { p->dispose(); }
    };
    // Attaching to the service manager takes a parameter block of its own, and the credentials go
    // here rather than in the backup request.
    TXpb anexo{Util()->getXpbBuilder(&st, IXpbBuilder::SPB_ATTACH, nullptr, 0)};
    anexo.p->insertString(&st, isc_spb_user_name, dados.Usuario.c_str());
    anexo.p->insertString(&st, isc_spb_password, dados.Senha.c_str());
    std::string servico = "service_mgr";
    if (!dados.Host.empty()) {
      // The same address form as for a database, with the fixed service name in the database's
      // place: "srv/3050:service_mgr".
      servico = dados.Host + (dados.Porta > 0 ? "/" + std::to_string(dados.Porta) : "") + ":service_mgr";
    }
    TRef<IProvider> provedor(Mestre()->getDispatcher());
    TRef<IService> servicos(provedor->attachServiceManager(&st, servico.c_str(), anexo.p->getBufferLength(&st),
                                                          anexo.p->getBuffer(&st)));

    TXpb pedido{Util()->getXpbBuilder(&st, IXpbBuilder::SPB_START, nullptr, 0)};
    pedido.p->insertTag(&st, isc_action_svc_backup);
    pedido.p->insertString(&st, isc_spb_dbname, dados.Banco.c_str());
    pedido.p->insertString(&st, isc_spb_bkp_file, arquivo.c_str());
    // Verbose output is what supplies the lines the loop below waits on and passes to `linha`.
    pedido.p->insertTag(&st, isc_spb_verbose);
    // Returns as soon as the service has accepted the task; the backup itself goes on while the
    // loop reads.
    servicos->start(&st, pedido.p->getBufferLength(&st), pedido.p->getBuffer(&st));

    // The verbose output is read a line at a time until the service says it
    // has no more; a failed backup raises from the query that meets its end.
    const unsigned char pergunta[] = {isc_info_svc_line};
    std::vector<unsigned char> resposta(16384);
    for (;;) {
      // Blocks until the service has a line to give, so the loop needs no pause between queries.
      servicos->query(&st, 0, nullptr, sizeof pergunta, pergunta, static_cast<unsigned>(resposta.size()),
                      resposta.data());
      const unsigned char* p = resposta.data();
      if (*p != isc_info_svc_line) break;
      ++p;
      // The answer is a tag byte, a two-byte length with the low byte first, then the text. Length
      // bytes 5 and 0 mean that five characters follow.
      const auto tamanho = static_cast<size_t>(isc_portable_integer(p, 2));
      p += 2;
      // A line of length zero is the service's sign that the task has ended.
      if (tamanho == 0) break;
      // Called on this thread between two queries, so a slow callback delays the reading. An
      // exception from it leaves the function, and the guards release the service and both
      // builders.
      if (linha) linha(std::string(reinterpret_cast<const char*>(p), tamanho));
    }
    servicos->detach(&st);
    servicos.Esquecer();
  });
}

}  // namespace veltrane
