// The database access layer: the one road from the agent to the customer's
// Firebird or PostgreSQL database, over the servers' own client libraries.
//
// Statements are text with named parameters (":nome", bound by name without
// regard to letter case; a name may appear several times) or positional ones
// ("?"), never both in one statement. A statement run without parameters is
// sent exactly as written, so DDL with procedural bodies (":variavel" inside
// a trigger) reaches the server untouched.
//
// Unless a transaction is open on the connection (TTransacao), every
// statement commits on its own; on Firebird such statements run in
// read-committed, no-wait transactions, so a row locked by the ERP fails fast
// with "lock conflict" instead of blocking the agent (and the ERP behind it).
//
// Inside the agent all text is UTF-8. Firebird connections use character set
// NONE, so the layer itself decodes every text column by the character set the
// server reports for it and encodes what it writes into the character set of
// the target: columns without a character set are read and written as
// WIN1252 (the code page of the ERPs' own clients) unless TDadosConexao says
// otherwise; OCTETS columns are bytes. A character the target's set cannot
// hold fails the write with EBanco; nothing is ever replaced by "?".
//
// Errors raise EBanco carrying the server's own message (Firebird: the whole
// status vector; PostgreSQL: the primary message and its detail), because
// callers match texts such as "lock conflict" and "duplicate key value".
//
// Objects here are used by one thread at a time. A cursor must be released
// before its connection, and before the transaction it was opened in ends.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane {

// A failure reported by a database server or client library.
class EBanco : public std::runtime_error {
 public:
  explicit EBanco(const std::string& mensagem, std::string sqlstate = {})
      : std::runtime_error(mensagem), sqlstate_(std::move(sqlstate)) {}
  // The five-character SQLSTATE when the server gave one ("23505", "40001").
  const std::string& SqlState() const { return sqlstate_; }

 private:
  std::string sqlstate_;
};

enum class TDriver { Firebird, Postgres };

// The kinds of values and of result columns.
enum class TTipoValor : uint8_t {
  Nulo,        // only for values: SQL NULL
  Inteiro,     // 16, 32 and 64-bit integers
  Real,        // single and double precision floating point
  Decimal,     // NUMERIC/DECIMAL, as exact text ("-1234.50"), never a double
  Booleano,
  Data,
  Hora,
  DataHora,    // timestamp, to the microsecond
  Texto,       // CHAR (trailing blanks removed), VARCHAR
  TextoLongo,  // text blob; PostgreSQL text
  Bytes,       // Firebird OCTETS strings
  Binario,     // binary blob; PostgreSQL bytea
  Uuid,        // PostgreSQL uuid, as its 36-character text
  Opaco,       // a kind the layer does not handle (arrays and the like), or a
               // PostgreSQL moment outside what TDataHora holds (BC, years past
               // 9999, infinity): the server's own text, never written back
};

// The name of a kind, for messages ("Decimal").
const char* NomeDoTipoValor(TTipoValor tipo);

// A date, a time of day or both. A date alone has the time zero; a time
// alone has the date 1899-12-30 (the zero date of the configuration tools).
struct TDataHora {
  int Ano = 1899, Mes = 12, Dia = 30;
  int Hora = 0, Minuto = 0, Segundo = 0, Microssegundo = 0;
  bool operator==(const TDataHora&) const = default;
};

// One value in or out of the database. Copyable; text and bytes are owned.
class TValor {
 public:
  TValor() = default;  // NULL
  TValor(std::nullptr_t) {}
  TValor(int valor) : tipo_(TTipoValor::Inteiro), inteiro_(valor) {}
  TValor(long valor) : tipo_(TTipoValor::Inteiro), inteiro_(valor) {}
  TValor(long long valor) : tipo_(TTipoValor::Inteiro), inteiro_(valor) {}
  TValor(double valor) : tipo_(TTipoValor::Real), real_(valor) {}
  TValor(bool valor) : tipo_(TTipoValor::Booleano), inteiro_(valor ? 1 : 0) {}
  TValor(const char* texto) : tipo_(TTipoValor::Texto), texto_(texto) {}
  TValor(std::string texto) : tipo_(TTipoValor::Texto), texto_(std::move(texto)) {}
  TValor(std::string_view texto) : tipo_(TTipoValor::Texto), texto_(texto) {}

  // Exact decimal text: optional sign, digits, optional "." and digits.
  // Raises std::invalid_argument for anything else.
  static TValor Decimal(std::string_view texto);
  static TValor TextoLongo(std::string texto);
  static TValor Bytes(std::string bytes);
  static TValor Binario(std::string bytes);
  static TValor Uuid(std::string texto);
  static TValor Data(int ano, int mes, int dia);
  static TValor Hora(int hora, int minuto, int segundo, int microssegundo = 0);
  static TValor DataHora(const TDataHora& momento);
  static TValor Opaco(std::string representacao = {});

  TTipoValor Tipo() const { return tipo_; }
  bool EhNulo() const { return tipo_ == TTipoValor::Nulo; }

  // Readers. Each raises EBanco when the value is NULL or of a kind that does
  // not convert (a text that is not a number, a blob as a date, ...).
  int64_t ComoInteiro() const;      // Inteiro, Booleano, Decimal without fraction, numeric text
  double ComoReal() const;          // Inteiro, Real, Decimal, numeric text
  bool ComoBooleano() const;        // Booleano, Inteiro
  TDataHora ComoDataHora() const;   // Data, Hora, DataHora
  // The text of any kind but NULL: numbers in decimal, Booleano "true" or
  // "false", Data "yyyy-mm-dd", Hora "hh:nn:ss[.ffffff]", DataHora both joined
  // by a blank, Bytes/Binario their raw bytes.
  std::string ComoTexto() const;
  // Text, bytes and the textual kinds without a copy. Raises for other kinds.
  const std::string& Conteudo() const;
  // The size in bytes the database stores for the value. It differs from
  // Conteudo()'s for a Firebird text blob whose character set is not UTF-8
  // (its text here is UTF-8); for every other value it is Conteudo()'s size.
  // Raises for the kinds without content.
  int64_t BytesArmazenados() const;
  // A Firebird text blob holding NUL: the bytes exactly as the database
  // stores them (such text is sent as the stored bytes, not as text). Empty
  // for every other value.
  const std::string& Armazenado() const { return armazenado_; }

  bool operator==(const TValor&) const;

 private:
  friend class TMontadorDeValor;
  TTipoValor tipo_ = TTipoValor::Nulo;
  int64_t inteiro_ = 0;
  double real_ = 0;
  TDataHora momento_;
  std::string texto_;
  int64_t armazenados_ = -1;  // stored size, when it differs from texto_'s
  std::string armazenado_;    // stored bytes of a text blob holding NUL
};

// Parameters of one statement: named or positional.
class TParametros {
 public:
  TParametros() = default;
  // Named: {{"id", 5}, {"nome", "Ana"}}.
  TParametros(std::initializer_list<std::pair<std::string_view, TValor>> nomeados);

  // Positional values, in the order of the "?" marks.
  static TParametros Posicionais(std::initializer_list<TValor> valores);

  // Sets (or replaces) a named parameter.
  TParametros& Definir(std::string_view nome, TValor valor);
  // Appends a positional parameter.
  TParametros& Adicionar(TValor valor);

  bool Vazio() const { return nomeados_.empty() && posicionais_.empty(); }
  // The named value, compared without regard to letter case; nullptr if absent.
  const TValor* Procurar(std::string_view nome) const;
  const std::vector<TValor>& Posicionais() const { return posicionais_; }
  bool TemNomeados() const { return !nomeados_.empty(); }

 private:
  std::vector<std::pair<std::string, TValor>> nomeados_;
  std::vector<TValor> posicionais_;
};

// A result column: its name as the server reports it (the alias when there is
// one) and its kind.
struct TColuna {
  std::string Nome;
  TTipoValor Tipo = TTipoValor::Opaco;
};

// A forward-only result set. Proxima() moves to the next row and answers
// false after the last; values are valid until the next call to Proxima().
class TCursor {
 public:
  virtual ~TCursor() = default;
  virtual bool Proxima() = 0;
  virtual const std::vector<TColuna>& Colunas() const = 0;
  // The value of column `indice` (from 0) of the current row.
  virtual const TValor& Valor(size_t indice) const = 0;
  // The value of the named column (without regard to letter case); raises
  // EBanco when there is no such column.
  const TValor& Valor(std::string_view nome) const;
  // The index of the named column, or -1.
  int IndiceDe(std::string_view nome) const;
  // The rest of the rows is not wanted. PostgreSQL sends a whole result
  // unasked: the statement is cancelled (TConexao::Interromper) instead of
  // the cursor's release reading every row off the wire, and the open
  // transaction fails for it (the caller undoes it, ignoring a failure).
  // Firebird makes rows as the client fetches them, a batch at a time: the
  // result set is closed. Proxima() answers false after it.
  virtual void Abandonar() = 0;
};

// A statement without result rows, to be run many times on its connection
// with values of the same kinds each time. It runs as TConexao::Executar
// does: in the connection's open transaction, else in one of its own. Must be
// freed before the connection.
class TComando {
 public:
  virtual ~TComando() = default;
  // Returns the number of rows it inserted, updated or deleted. Raises
  // EBanco.
  virtual int64_t Executar(const TParametros& parametros = {}) = 0;
};

enum class TModoTransacao {
  Escrita,                   // read committed, changes allowed
  LeituraSomenteConfirmada,  // read committed and read-only: the server refuses any change
  // Read-only, one snapshot for the whole transaction. On Firebird this also
  // keeps the blobs of the rows read alive: under read committed, a row
  // updated between its fetch and the read of its blob loses the blob
  // ("BLOB not found").
  LeituraInstantanea
};

// What is needed to open a connection.
struct TDadosConexao {
  TDriver Driver = TDriver::Firebird;
  std::string Host;
  int Porta = 0;
  std::string Banco;    // Firebird: database path or alias; PostgreSQL: database name
  std::string Usuario;
  std::string Senha;
  // Firebird only: settings for this attachment in firebird.conf form
  // ("AuthClient = Srp256, Srp, Legacy_Auth\nWireCrypt = Enabled").
  std::string ConfigFirebird;
  // Firebird only: the character set in which columns without one (NONE) are
  // read and written; any name iconv knows. Empty means WIN1252.
  std::string CharsetNone;
};

// An open connection. Created by AbrirConexao; closed when freed.
class TConexao {
 public:
  virtual ~TConexao() = default;

  virtual TDriver Driver() const = 0;
  // "FB" or "PG".
  std::string DriverId() const { return Driver() == TDriver::Firebird ? "FB" : "PG"; }

  // Runs a statement and returns the number of rows it inserted, updated or
  // deleted (0 for other statements). Raises EBanco.
  virtual int64_t Executar(std::string_view sql, const TParametros& parametros = {}) = 0;

  // Runs a query and returns its rows. The cursor must be freed before the
  // connection. Raises EBanco.
  virtual std::unique_ptr<TCursor> Consultar(std::string_view sql,
                                             const TParametros& parametros = {}) = 0;

  // `sql` as a command to run many times. Firebird parses and plans a
  // statement on every Executar, about half a millisecond of its CPU; a
  // command is parsed and planned once, when first run. PostgreSQL plans
  // such a statement in microseconds and is sent the text each time.
  virtual std::unique_ptr<TComando> Preparar(std::string_view sql);

  // While on, the statements run in an explicit transaction are kept,
  // prepared, for the texts run again in it, until the transaction ends or
  // this is switched off; use TComandosGuardados rather than this. Meant for
  // the rows written one by one (a download batch, a restore page), where
  // Firebird would parse and plan the same few texts again for every row;
  // none is kept past its transaction, so a table the ERP changes meanwhile
  // is met by a statement prepared afresh. PostgreSQL plans in microseconds
  // and keeps nothing.
  virtual void GuardarComandos(bool ligado) { (void)ligado; }

  // The first column of the first row, or NULL when there is no row.
  TValor ValorUnico(std::string_view sql, const TParametros& parametros = {});

  // Asks the server to stop the statement this connection is running (or
  // streaming rows of) now; the interrupted call raises EBanco. The one
  // member that may be called from another thread while the connection is
  // in use. When nothing is running the request may hit the connection's
  // next call instead (Firebird), so a caller that interrupted from another
  // thread closes the connection afterwards. Never raises.
  virtual void Interromper() = 0;

  // Explicit transactions; use TTransacao rather than these.
  virtual void IniciarTransacao(TModoTransacao modo) = 0;
  virtual void ConfirmarTransacao() = 0;
  virtual void DesfazerTransacao() = 0;
  virtual bool EmTransacao() const = 0;
};

// Opens a connection. Raises EBanco with the server's or client library's
// message when it cannot.
std::unique_ptr<TConexao> AbrirConexao(const TDadosConexao& dados);

// Firebird only: the server's own backup of the database `dados.Banco` into
// `arquivo`, a path on the server's machine (the server writes the file),
// through the service manager at the host and port of `dados`. Waits for the
// end; each line of the service's verbose output goes to `linha` when given.
// Raises EBanco with the service's message when the service cannot be
// reached or the backup fails.
void BackupServicoFirebird(const TDadosConexao& dados, const std::string& arquivo,
                           const std::function<void(const std::string&)>& linha);

// Statements kept on a connection (TConexao::GuardarComandos) for the life
// of the object.
class TComandosGuardados {
 public:
  explicit TComandosGuardados(TConexao& conexao) : conexao_(conexao) { conexao_.GuardarComandos(true); }
  ~TComandosGuardados() { conexao_.GuardarComandos(false); }
  TComandosGuardados(const TComandosGuardados&) = delete;
  TComandosGuardados& operator=(const TComandosGuardados&) = delete;

 private:
  TConexao& conexao_;
};

// An explicit transaction on a connection for the life of the object: every
// statement of the connection runs in it, savepoints included (as SQL), until
// Confirmar(). Undone when the object goes without Confirmar().
class TTransacao {
 public:
  explicit TTransacao(TConexao& conexao, TModoTransacao modo = TModoTransacao::Escrita);
  ~TTransacao();
  TTransacao(const TTransacao&) = delete;
  TTransacao& operator=(const TTransacao&) = delete;

  // Commits. Raises EBanco; the transaction is then undone.
  void Confirmar();
  // Rolls back now.
  void Desfazer();

 private:
  TConexao& conexao_;
  bool aberta_ = true;
};

}  // namespace veltrane
