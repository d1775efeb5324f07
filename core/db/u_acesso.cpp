// The server-independent half of the access layer: values, parameters, the
// rewriting of parameter marks, and the helpers every driver shares.
#include "db/u_acesso.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "db/u_acesso_interno.h"

namespace veltrane {

namespace {

// Folds ASCII letters only and ignores the locale, so accented letters must match byte for byte.
// Parameter names and column names are both compared with it.
bool IgualSemCaixa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Accepts an optional sign, digits and at most one point, with at least one digit: "-12.50", ".5"
// and "5." pass; "", "-", ".", "1e5", "1,5" and "1.2.3" do not.
bool DecimalValido(std::string_view t) {
  size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  size_t digitos = 0;
  bool ponto = false;
  for (; i < t.size(); ++i) {
    if (t[i] >= '0' && t[i] <= '9') ++digitos;
    else if (t[i] == '.' && !ponto) ponto = true;
    else return false;
  }
  return digitos > 0;
}

std::string FormatarData(const TDataHora& m) {
  char texto[16];
  std::snprintf(texto, sizeof texto, "%04d-%02d-%02d", m.Ano, m.Mes, m.Dia);
  return texto;
}

// The fraction appears only when it is not zero, and then with six digits: 250 microseconds give
// "08:05:09.000250", none give "08:05:09".
std::string FormatarHora(const TDataHora& m) {
  char texto[24];
  if (m.Microssegundo) {
    std::snprintf(texto, sizeof texto, "%02d:%02d:%02d.%06d", m.Hora, m.Minuto, m.Segundo, m.Microssegundo);
  } else {
    std::snprintf(texto, sizeof texto, "%02d:%02d:%02d", m.Hora, m.Minuto, m.Segundo);
  }
  return texto;
}

// Marked as not returning, so the conversions can end with this call and need no value to return
// after it.
[[noreturn]] void NaoConverte(TTipoValor de, const char* para) {
  throw EBanco(std::string("valor do tipo ") + NomeDoTipoValor(de) + " nao converte para " + para);
}

}  // namespace

// The names go into error messages. A number outside the enumeration leaves the switch and gives
// "?".
const char* NomeDoTipoValor(TTipoValor tipo) {
  switch (tipo) {
    case TTipoValor::Nulo: return "Nulo";
    case TTipoValor::Inteiro: return "Inteiro";
    case TTipoValor::Real: return "Real";
    case TTipoValor::Decimal: return "Decimal";
    case TTipoValor::Booleano: return "Booleano";
    case TTipoValor::Data: return "Data";
    case TTipoValor::Hora: return "Hora";
    case TTipoValor::DataHora: return "DataHora";
    case TTipoValor::Texto: return "Texto";
    case TTipoValor::TextoLongo: return "TextoLongo";
    case TTipoValor::Bytes: return "Bytes";
    case TTipoValor::Binario: return "Binario";
    case TTipoValor::Uuid: return "Uuid";
    case TTipoValor::Opaco: return "Opaco";
  }
  return "?";
}

// ---- TValor ------------------------------------------------------------------

TValor TValor::Decimal(std::string_view texto) {
  // Checked before anything is built, and reported as std::invalid_argument instead of the EBanco
  // of failed conversions. The text is kept as written, so "12.50" keeps its last zero.
  if (!DecimalValido(texto)) {
    throw std::invalid_argument("decimal invalido: \"" + std::string(texto) + "\"");
  }
  TValor v;
  // TMontadorDeValor receives the type and hands back the text to fill, so a value's type and its
  // contents are set in one step. The factories below work the same way.
  TMontadorDeValor::Texto(v, TTipoValor::Decimal) = texto;
  return v;
}

TValor TValor::TextoLongo(std::string texto) {
  TValor v;
  TMontadorDeValor::Texto(v, TTipoValor::TextoLongo) = std::move(texto);
  return v;
}

TValor TValor::Bytes(std::string bytes) {
  TValor v;
  TMontadorDeValor::Texto(v, TTipoValor::Bytes) = std::move(bytes);
  return v;
}

// Stored just like Bytes; only the type differs, which is enough for operator== to tell the two
// apart.
TValor TValor::Binario(std::string bytes) {
  TValor v;
  TMontadorDeValor::Texto(v, TTipoValor::Binario) = std::move(bytes);
  return v;
}

// Unlike Decimal, this looks at neither length nor digits; the text goes in as the caller gives
// it.
TValor TValor::Uuid(std::string texto) {
  TValor v;
  TMontadorDeValor::Texto(v, TTipoValor::Uuid) = std::move(texto);
  return v;
}

// Fills only the date fields; the time fields keep the defaults of TDataHora. Hora does the
// reverse.
TValor TValor::Data(int ano, int mes, int dia) {
  TValor v;
  TDataHora m;
  m.Ano = ano, m.Mes = mes, m.Dia = dia;
  TMontadorDeValor::Momento(v, TTipoValor::Data, m);
  return v;
}

TValor TValor::Hora(int hora, int minuto, int segundo, int microssegundo) {
  TValor v;
  TDataHora m;
  m.Hora = hora, m.Minuto = minuto, m.Segundo = segundo, m.Microssegundo = microssegundo;
  TMontadorDeValor::Momento(v, TTipoValor::Hora, m);
  return v;
}

TValor TValor::DataHora(const TDataHora& momento) {
  TValor v;
  TMontadorDeValor::Momento(v, TTipoValor::DataHora, momento);
  return v;
}

TValor TValor::Opaco(std::string representacao) {
  TValor v;
  TMontadorDeValor::Texto(v, TTipoValor::Opaco) = std::move(representacao);
  return v;
}

// Converts only without loss and raises EBanco otherwise. Integers and booleans share one field;
// decimals and texts are parsed; the other types, Real included, are refused.
int64_t TValor::ComoInteiro() const {
  switch (tipo_) {
    case TTipoValor::Inteiro:
    case TTipoValor::Booleano:
      return inteiro_;
    case TTipoValor::Decimal:
    case TTipoValor::Texto: {
      std::string_view t = texto_;
      if (tipo_ == TTipoValor::Decimal) {
        // "12.000" is an integer; "12.5" is not.
        auto ponto = t.find('.');
        // For "12.000" the point is at 2 and only zeros follow, so "12" is parsed; "12.5" leaves
        // the switch and raises. Only a Decimal is trimmed: the text "12.000" stops at the point
        // and is refused.
        if (ponto != std::string_view::npos) {
          if (t.find_first_not_of('0', ponto + 1) != std::string_view::npos) break;
          t = t.substr(0, ponto);
        }
      }
      // std::from_chars accepts a minus sign but no plus.
      if (!t.empty() && t[0] == '+') t.remove_prefix(1);
      int64_t valor = 0;
      auto [fim, erro] = std::from_chars(t.data(), t.data() + t.size(), valor);
      // The whole text must have been used, so "12abc" is refused. A number beyond 64 bits comes
      // back as an error from from_chars and raises too, instead of wrapping around.
      if (erro == std::errc() && fim == t.data() + t.size() && !t.empty()) return valor;
      break;
    }
    default:
      break;
  }
  NaoConverte(tipo_, "inteiro");
}

double TValor::ComoReal() const {
  switch (tipo_) {
    case TTipoValor::Real: return real_;
    // Beyond 2^53 a double cannot hold each integer, so 9007199254740993 comes out as
    // 9007199254740992.
    case TTipoValor::Inteiro: return static_cast<double>(inteiro_);
    case TTipoValor::Decimal:
    case TTipoValor::Texto: {
      // Whatever the process's locale says the decimal mark is.
      double valor = 0;
      auto [fim, erro] = std::from_chars(texto_.data(), texto_.data() + texto_.size(), valor);
      // "1,5" stops at the comma with text left over and is refused instead of becoming 1.
      if (!texto_.empty() && erro == std::errc() && fim == texto_.data() + texto_.size()) return valor;
      break;
    }
    default:
      break;
  }
  NaoConverte(tipo_, "real");
}

// An integer counts as true when it is not zero; texts such as "true" are not interpreted and
// raise.
bool TValor::ComoBooleano() const {
  if (tipo_ == TTipoValor::Booleano || tipo_ == TTipoValor::Inteiro) return inteiro_ != 0;
  NaoConverte(tipo_, "booleano");
}

TDataHora TValor::ComoDataHora() const {
  if (tipo_ == TTipoValor::Data || tipo_ == TTipoValor::Hora || tipo_ == TTipoValor::DataHora) {
    return momento_;
  }
  NaoConverte(tipo_, "data/hora");
}

// Gives each type but Nulo a text. Null raises instead of becoming an empty text, so a caller has
// to test for it first.
std::string TValor::ComoTexto() const {
  switch (tipo_) {
    case TTipoValor::Nulo: NaoConverte(tipo_, "texto");
    case TTipoValor::Inteiro: return std::to_string(inteiro_);
    case TTipoValor::Real: {
      char texto[32];
      // Writes the shortest digits that read back as the same double, so 0.1 gives "0.1"; 32
      // characters hold the longest. to_chars adds no terminator, hence the string built from the
      // two ends.
      auto [fim, erro] = std::to_chars(texto, texto + sizeof texto, real_);
      return std::string(texto, fim);
    }
    case TTipoValor::Booleano: return inteiro_ ? "true" : "false";
    case TTipoValor::Data: return FormatarData(momento_);
    case TTipoValor::Hora: return FormatarHora(momento_);
    case TTipoValor::DataHora: return FormatarData(momento_) + " " + FormatarHora(momento_);
    default: return texto_;
  }
}

// Returns the stored text itself without a copy, so the reference lasts only as long as the value.
// Types kept in other fields raise here, even those ComoTexto can format.
const std::string& TValor::Conteudo() const {
  switch (tipo_) {
    case TTipoValor::Decimal:
    case TTipoValor::Texto:
    case TTipoValor::TextoLongo:
    case TTipoValor::Bytes:
    case TTipoValor::Binario:
    case TTipoValor::Uuid:
    case TTipoValor::Opaco:
      return texto_;
    default:
      NaoConverte(tipo_, "texto");
  }
}

int64_t TValor::BytesArmazenados() const {
  // Called first, so a type without text contents raises even if a stored size was set. A negative
  // `armazenados_` means that no separate size is known, and the length of the contents is used.
  const std::string& conteudo = Conteudo();
  return armazenados_ >= 0 ? armazenados_ : static_cast<int64_t>(conteudo.size());
}

// Types are compared before contents, so the integer 1 equals neither true nor the decimal "1".
// Two nulls are equal here, unlike in SQL. Decimals compare as text, so "1.0" and "1.00" differ,
// and the stored size plays no part.
bool TValor::operator==(const TValor& outro) const {
  if (tipo_ != outro.tipo_) return false;
  switch (tipo_) {
    case TTipoValor::Nulo: return true;
    case TTipoValor::Inteiro:
    case TTipoValor::Booleano: return inteiro_ == outro.inteiro_;
    case TTipoValor::Real: return real_ == outro.real_;
    case TTipoValor::Data:
    case TTipoValor::Hora:
    case TTipoValor::DataHora: return momento_ == outro.momento_;
    default: return texto_ == outro.texto_;
  }
}

// ---- TParametros -------------------------------------------------------------

TParametros::TParametros(std::initializer_list<std::pair<std::string_view, TValor>> nomeados) {
  // Goes through Definir, so a name given twice keeps the last value: {"id", 1}, {"ID", 2} leaves
  // one entry "id" with 2.
  for (const auto& [nome, valor] : nomeados) Definir(nome, valor);
}

TParametros TParametros::Posicionais(std::initializer_list<TValor> valores) {
  TParametros p;
  for (const auto& v : valores) p.Adicionar(v);
  return p;
}

// Replaces the value of a name already present, whatever its case, and otherwise adds it.
// Returning the object allows calls to be chained.
TParametros& TParametros::Definir(std::string_view nome, TValor valor) {
  for (auto& [n, v] : nomeados_) {
    if (IgualSemCaixa(n, nome)) {
      v = std::move(valor);
      return *this;
    }
  }
  nomeados_.emplace_back(std::string(nome), std::move(valor));
  return *this;
}

TParametros& TParametros::Adicionar(TValor valor) {
  posicionais_.push_back(std::move(valor));
  return *this;
}

// The pointer leads into this object, so it is good only while the set lives and is not changed.
// Null means the name was not given, which differs from a name given with a null value.
const TValor* TParametros::Procurar(std::string_view nome) const {
  for (const auto& [n, v] : nomeados_) {
    if (IgualSemCaixa(n, nome)) return &v;
  }
  return nullptr;
}

// ---- Parameter marks ---------------------------------------------------------

namespace {

bool InicioDeNome(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// Digits and "$" may continue a name but not start one, so ":1" is not a parameter.
bool ParteDeNome(char c) { return InicioDeNome(c) || (c >= '0' && c <= '9') || c == '$'; }

// The end of a dollar-quoted body that starts at `i` ("$$" or "$tag$"), or
// npos when `i` does not start one ("$1" is a parameter, not a body).
size_t FimDeCifrao(std::string_view sql, size_t i) {
  // Leaves out the "$" that ParteDeNome allows, because in a tag it is the closing sign and has to
  // stop the scan.
  auto parte_da_marca = [](char c) { return InicioDeNome(c) || (c >= '0' && c <= '9'); };
  size_t j = i + 1;
  if (j < sql.size() && sql[j] != '$') {
    if (!InicioDeNome(sql[j])) return std::string_view::npos;
    while (j < sql.size() && parte_da_marca(sql[j])) ++j;
  }
  if (j >= sql.size() || sql[j] != '$') return std::string_view::npos;
  // In "$f$ ? $f$" the mark is "$f$"; the search from 3 finds it again at 6 and the result is 9,
  // so the "?" inside stays text. A body that is not closed runs to the end of the command.
  std::string_view marca = sql.substr(i, j - i + 1);
  size_t fim = sql.find(marca, j + 1);
  return fim == std::string_view::npos ? sql.size() : fim + marca.size();
}

}  // namespace

// Walks the command once, copying literals, comments and quoted bodies whole and turning the marks
// outside them into the driver's form: "$n" for PostgreSQL, "?" otherwise. `Valores` receives
// pointers into `parametros` in the order the driver binds them, so the parameters must outlive
// the result.
TSqlPreparado PrepararSql(std::string_view sql, TDriver driver, const TParametros& parametros) {
  TSqlPreparado saida;
  // Without parameters the text passes through unread, so a "?" or ":name" in it reaches the
  // server as it is and raises nothing here.
  if (parametros.Vazio()) {
    saida.Texto = sql;
    return saida;
  }
  const bool pg = driver == TDriver::Postgres;
  std::vector<std::string> nomes_numerados;  // PostgreSQL: the name behind each $n
  size_t posicionais = 0;
  bool usou_nome = false;
  saida.Texto.reserve(sql.size() + 16);

  size_t i = 0;
  // Copies from the current position up to `fim` and moves there, so each branch that uses it has
  // also advanced the loop.
  auto copiar_ate = [&](size_t fim) {
    saida.Texto.append(sql.substr(i, fim - i));
    i = fim;
  };
  // The order of the branches matters: quotes and comments come first so that marks inside them
  // are not seen, and "::" is tried before ":name".
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // A literal or quoted identifier; a doubled quote stays inside it.
      // PostgreSQL E'...' strings also escape with a backslash.
      bool barra = pg && c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e');
      size_t j = i + 1;
      while (j < sql.size()) {
        if (barra && sql[j] == '\\') {
          j += 2;
          continue;
        }
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // A literal left open, or a backslash as last character, takes `j` to the end or past it, so
      // the end is capped at the command's length.
      copiar_ate(std::min(j + 1, sql.size()));
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      // The line break is not copied here but on the next turn as an ordinary character; a comment
      // on the last line runs to the end.
      size_t fim = sql.find('\n', i);
      copiar_ate(fim == std::string_view::npos ? sql.size() : fim);
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t fim = sql.find("*/", i + 2);
      copiar_ate(fim == std::string_view::npos ? sql.size() : fim + 2);
    } else if (pg && c == '$' && FimDeCifrao(sql, i) != std::string_view::npos) {
      copiar_ate(FimDeCifrao(sql, i));
    } else if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      // PostgreSQL's cast: taking both colons at once keeps the type in "x::int" from being read
      // as a parameter called "int".
      copiar_ate(i + 2);
    } else if (c == ':' && i + 1 < sql.size() && InicioDeNome(sql[i + 1]) &&
               (i == 0 || !ParteDeNome(sql[i - 1]))) {
      // Reached only when the colon does not follow a name or digit, so "a:b" and the slice
      // "[1:n]" are copied as they stand.
      size_t j = i + 1;
      while (j < sql.size() && ParteDeNome(sql[j])) ++j;
      std::string_view nome = sql.substr(i + 1, j - i - 1);
      const TValor* valor = parametros.Procurar(nome);
      // A missing value is an error, not a null sent silently.
      if (!valor) throw EBanco("parametro :" + std::string(nome) + " sem valor");
      usou_nome = true;
      if (pg) {
        // A repeated name reuses its number: "a = :x or b = :X" becomes "a = $1 or b = $1" with
        // one value. For the other driver it becomes two "?" and the same value is listed twice.
        size_t numero = 0;
        while (numero < nomes_numerados.size() && !IgualSemCaixa(nomes_numerados[numero], nome)) ++numero;
        if (numero == nomes_numerados.size()) {
          nomes_numerados.emplace_back(nome);
          saida.Valores.push_back(valor);
        }
        saida.Texto += "$" + std::to_string(numero + 1);
      } else {
        saida.Texto += '?';
        saida.Valores.push_back(valor);
      }
      i = j;
    } else if (c == '?') {
      if (posicionais >= parametros.Posicionais().size()) {
        throw EBanco("o comando tem mais marcas ? que valores (" +
                     std::to_string(parametros.Posicionais().size()) + ")");
      }
      saida.Valores.push_back(&parametros.Posicionais()[posicionais++]);
      // The value was just added, so the size of the list is its number: the first mark is $1.
      saida.Texto += pg ? "$" + std::to_string(saida.Valores.size()) : "?";
      ++i;
    } else {
      saida.Texto += c;
      ++i;
    }
  }
  // Checked after the walk, when both kinds have been counted; mixed marks would leave the order
  // of the values unclear.
  if (usou_nome && posicionais > 0) {
    throw EBanco("o comando mistura parametros :nome e ?");
  }
  // Values left over are an error as well: two marks with three values raise. Named values that
  // the command does not use are not reported.
  if (posicionais != parametros.Posicionais().size()) {
    throw EBanco("o comando tem " + std::to_string(posicionais) + " marcas ? e recebeu " +
                 std::to_string(parametros.Posicionais().size()) + " valores");
  }
  return saida;
}

// Turns a scaled integer into decimal text, where a negative `escala` counts the places after the
// point: (12345, -2) gives "123.45", (5, -3) gives "0.005", (-7, -1) gives "-0.7" and (0, -2)
// gives "0.00". A scale of zero or more adds no places.
std::string DecimalDeInteiro(int64_t valor, int escala) {
  const bool negativo = valor < 0;
  // Through unsigned, so the most negative value has a magnitude too.
  const uint64_t magnitude = negativo ? 0 - static_cast<uint64_t>(valor) : static_cast<uint64_t>(valor);
  char digitos[24];
  const auto n = static_cast<size_t>(std::to_chars(digitos, digitos + sizeof digitos, magnitude).ptr - digitos);
  const size_t casas = escala < 0 ? static_cast<size_t>(-escala) : 0;
  // Built once, in place: a value of every decimal column of every row.
  std::string texto;
  // The three extra characters are room for the minus sign and "0.".
  texto.reserve(n + casas + 3);
  if (negativo) texto += '-';
  if (casas == 0) {
    texto.append(digitos, n);
  } else if (n <= casas) {
    // No more digits than places: zeros fill the gap, so 5 with three places gets two of them
    // before the 5.
    texto += "0.";
    texto.append(casas - n, '0');
    texto.append(digitos, n);
  } else {
    texto.append(digitos, n - casas);
    texto += '.';
    texto.append(digitos + n - casas, casas);
  }
  return texto;
}

// ---- Cursor, connection and transaction helpers ------------------------------

int TCursor::IndiceDe(std::string_view nome) const {
  // Compares without regard to case and takes the first match, so of two columns with the same
  // name only the first is reachable by name.
  const auto& colunas = Colunas();
  for (size_t i = 0; i < colunas.size(); ++i) {
    if (IgualSemCaixa(colunas[i].Nome, nome)) return static_cast<int>(i);
  }
  return -1;
}

// Raises for an unknown column, where IndiceDe answers -1; use IndiceDe to ask whether a column is
// there.
const TValor& TCursor::Valor(std::string_view nome) const {
  int indice = IndiceDe(nome);
  if (indice < 0) throw EBanco("coluna " + std::string(nome) + " nao existe no resultado");
  return Valor(static_cast<size_t>(indice));
}

namespace {

// A command sent as text on every run.
class TComandoTexto final : public TComando {
 public:
  // Keeps a reference to the connection, which must outlive the command, but its own copy of the
  // SQL, so the caller's text may go away.
  TComandoTexto(TConexao& conexao, std::string_view sql) : conexao_(conexao), sql_(sql) {}
  int64_t Executar(const TParametros& parametros) override { return conexao_.Executar(sql_, parametros); }

 private:
  TConexao& conexao_;
  const std::string sql_;
};

}  // namespace

// Prepares nothing on the server: each run passes the stored text to the connection's Executar.
std::unique_ptr<TComando> TConexao::Preparar(std::string_view sql) {
  return std::make_unique<TComandoTexto>(*this, sql);
}

TValor TConexao::ValorUnico(std::string_view sql, const TParametros& parametros) {
  auto cursor = Consultar(sql, parametros);
  // No row gives a null value, which the caller cannot tell from a row that holds null. Rows after
  // the first are not read.
  if (!cursor->Proxima() || cursor->Colunas().empty()) return TValor();
  return cursor->Valor(size_t{0});
}

std::unique_ptr<TConexao> AbrirConexao(const TDadosConexao& dados) {
  // Whatever is not PostgreSQL goes to Firebird, so another driver needs its own branch here.
  return dados.Driver == TDriver::Postgres ? AbrirConexaoPostgres(dados) : AbrirConexaoFirebird(dados);
}

TTransacao::TTransacao(TConexao& conexao, TModoTransacao modo) : conexao_(conexao) {
  // If this raises, the object was never built and its destructor does not run, so no undo is
  // attempted for a transaction that did not start.
  conexao_.IniciarTransacao(modo);
}

TTransacao::~TTransacao() {
  // A scope left without Confirmar or Desfazer, by an exception for instance, undoes its work
  // here. The error of the undo is swallowed because an exception leaving a destructor ends the
  // process.
  if (!aberta_) return;
  try {
    conexao_.DesfazerTransacao();
  } catch (const std::exception&) {
    // The connection is gone or broken; the server undoes the transaction.
  }
}

void TTransacao::Confirmar() {
  // Cleared before the attempt, so the destructor does not undo a second time after a commit that
  // failed and was undone below.
  aberta_ = false;
  try {
    conexao_.ConfirmarTransacao();
  } catch (...) {
    // A failed commit is undone at once so the connection is not left inside the transaction. An
    // error of the undo is dropped, and the caller receives the commit's own error.
    try {
      conexao_.DesfazerTransacao();
    } catch (const std::exception&) {
    }
    throw;
  }
}

void TTransacao::Desfazer() {
  // Harmless after Confirmar or a first Desfazer. Unlike the destructor, it lets an error of the
  // undo reach the caller.
  if (!aberta_) return;
  aberta_ = false;
  conexao_.DesfazerTransacao();
}

}  // namespace veltrane
