// The PostgreSQL driver of the access layer, over libpq.
//
// Values travel as text in both directions (bytea as binary), so NUMERIC
// stays exact and the server parses parameters in the context of the
// statement, as it would a quoted literal. Results stream row by row
// (single-row mode); when another statement is run on the connection while a
// cursor is still streaming, the cursor first takes the rest of its rows into
// memory, so the two never trip over each other.
#include <libpq-fe.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>

#include "db/u_acesso.h"
#include "db/u_acesso_interno.h"
#include "platform/u_plataforma.h"

namespace veltrane {

namespace {

// Type OIDs of the built-in types the layer reads.
enum : Oid {
  kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
  kOid = 26, kFloat4 = 700, kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kDate = 1082,
  kTime = 1083, kTimestamp = 1114, kTimestamptz = 1184, kTimetz = 1266, kNumeric = 1700, kUuid = 2950,
};

// Rows read out of an abandoned cursor before the rest is cancelled instead.
constexpr int kLinhasAntesDeCancelar = 1000;

struct LiberaResultado {
  void operator()(PGresult* r) const { PQclear(r); }
};
using TResultado = std::unique_ptr<PGresult, LiberaResultado>;

std::string Aparar(std::string texto) {
  while (!texto.empty() && (texto.back() == '\n' || texto.back() == ' ')) texto.pop_back();
  return texto;
}

EBanco ErroDoResultado(const PGresult* r, PGconn* conexao) {
  const char* primaria = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (!primaria) return EBanco(Aparar(PQerrorMessage(conexao)));
  std::string texto = primaria;
  if (const char* detalhe = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) texto += "\n" + std::string(detalhe);
  const char* estado = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return EBanco(texto, estado ? estado : "");
}

TTipoValor TipoDoOid(Oid oid) {
  switch (oid) {
    case kBool: return TTipoValor::Booleano;
    case kInt2: case kInt4: case kInt8: case kOid: return TTipoValor::Inteiro;
    case kFloat4: case kFloat8: return TTipoValor::Real;
    case kNumeric: return TTipoValor::Decimal;
    case kDate: return TTipoValor::Data;
    case kTime: case kTimetz: return TTipoValor::Hora;
    case kTimestamp: case kTimestamptz: return TTipoValor::DataHora;
    case kChar: case kName: case kBpchar: case kVarchar: return TTipoValor::Texto;
    case kText: return TTipoValor::TextoLongo;
    case kBytea: return TTipoValor::Binario;
    case kUuid: return TTipoValor::Uuid;
    default: return TTipoValor::Opaco;
  }
}

bool Digitos(std::string_view t, size_t pos, size_t n, int& valor) {
  if (pos + n > t.size()) return false;
  auto [fim, erro] = std::from_chars(t.data() + pos, t.data() + pos + n, valor);
  return erro == std::errc() && fim == t.data() + pos + n;
}

// "hh:mm:ss[.ffffff]" at `pos`; returns the position after it, or 0 when the
// text is not a time.
size_t LerHora(std::string_view t, size_t pos, TDataHora& m) {
  if (pos + 8 > t.size() || t[pos + 2] != ':' || t[pos + 5] != ':' || !Digitos(t, pos, 2, m.Hora) ||
      !Digitos(t, pos + 3, 2, m.Minuto) || !Digitos(t, pos + 6, 2, m.Segundo)) {
    return 0;
  }
  m.Microssegundo = 0;
  size_t i = pos + 8;
  if (i < t.size() && t[i] == '.') {
    int escala = 100000;
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, escala /= 10) {
      m.Microssegundo += (t[i] - '0') * escala;
    }
  }
  return i;
}

// A zone offset "+hh[:mm[:ss]]" from `pos` to the end of the text, in
// seconds east of UTC.
bool LerDeslocamento(std::string_view t, size_t pos, long& segundos) {
  if (pos >= t.size() || (t[pos] != '+' && t[pos] != '-')) return false;
  int partes[3] = {0, 0, 0};
  size_t i = pos + 1;
  for (int k = 0; k < 3 && i < t.size(); ++k) {
    if (k > 0 && t[i++] != ':') return false;
    if (!Digitos(t, i, 2, partes[k])) return false;
    i += 2;
  }
  if (i != t.size()) return false;
  segundos = (t[pos] == '-' ? -1L : 1L) * (partes[0] * 3600L + partes[1] * 60L + partes[2]);
  return true;
}

// "yyyy-mm-dd" at the start.
bool LerData(std::string_view t, TDataHora& m) {
  return t.size() >= 10 && t[4] == '-' && t[7] == '-' && Digitos(t, 0, 4, m.Ano) && Digitos(t, 5, 2, m.Mes) &&
         Digitos(t, 8, 2, m.Dia);
}

// A time of day with its own offset, brought to the machine's clock. The
// offset of today is the one that applies, as the server does for timetz.
void HoraParaLocal(TDataHora& m, long deslocamento) {
  constexpr long kDia = 86400;
  const long local = DeslocamentoLocal(std::chrono::system_clock::now());
  long segundos = ((m.Hora * 3600L + m.Minuto * 60L + m.Segundo - deslocamento + local) % kDia + kDia) % kDia;
  m.Hora = static_cast<int>(segundos / 3600);
  m.Minuto = static_cast<int>(segundos / 60 % 60);
  m.Segundo = static_cast<int>(segundos % 60);
}

// Reads a date, time or timestamp in the usual form. Years past 9999, dates
// before Christ ("... BC") and infinity do not fit it and answer false: the
// value then keeps the server's own text.
bool LerMomento(std::string_view t, Oid oid, TDataHora& m) {
  switch (oid) {
    case kDate: return t.size() == 10 && LerData(t, m);
    case kTime: return LerHora(t, 0, m) == t.size();
    case kTimetz: {
      // The session's zone does not move a timetz: its own offset does.
      long deslocamento = 0;
      size_t fim = LerHora(t, 0, m);
      if (fim == 0 || !LerDeslocamento(t, fim, deslocamento)) return false;
      HoraParaLocal(m, deslocamento);
      return true;
    }
    case kTimestamp: return t.size() > 10 && LerData(t, m) && t[10] == ' ' && LerHora(t, 11, m) == t.size();
    case kTimestamptz: {
      // Written in the session's zone, which is the machine's: the offset
      // says nothing more.
      long deslocamento = 0;
      size_t fim = t.size() > 10 && LerData(t, m) && t[10] == ' ' ? LerHora(t, 11, m) : 0;
      return fim != 0 && LerDeslocamento(t, fim, deslocamento);
    }
    default: return false;
  }
}

int ValorHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void DecodificarValor(std::string_view t, Oid oid, TValor& v) {
  switch (oid) {
    case kBool:
      TMontadorDeValor::Booleano(v, t == "t");
      return;
    case kInt2: case kInt4: case kInt8: case kOid: {
      int64_t x = 0;
      std::from_chars(t.data(), t.data() + t.size(), x);
      TMontadorDeValor::Inteiro(v, x);
      return;
    }
    case kFloat4: case kFloat8: {
      // from_chars, not strtod: the reading must not depend on the process's
      // locale (a program with a user interface sets the user's, where the
      // decimal mark may be a comma). It reads "NaN" and "Infinity" too.
      double real = 0;
      std::from_chars(t.data(), t.data() + t.size(), real);
      TMontadorDeValor::Real(v, real);
      return;
    }
    case kDate: case kTime: case kTimetz: case kTimestamp: case kTimestamptz: {
      TDataHora m;
      if (LerMomento(t, oid, m)) return TMontadorDeValor::Momento(v, TipoDoOid(oid), m);
      // Outside what the usual form holds: the server's own text, era and
      // all, as an opaque value.
      TMontadorDeValor::Texto(v, TTipoValor::Opaco).assign(t);
      return;
    }
    case kBytea: {
      std::string& bytes = TMontadorDeValor::Texto(v, TTipoValor::Binario);
      bytes.clear();
      if (t.size() >= 2 && t[0] == '\\' && t[1] == 'x') {
        bytes.reserve((t.size() - 2) / 2);
        for (size_t i = 2; i + 1 < t.size(); i += 2) {
          bytes += static_cast<char>(ValorHex(t[i]) * 16 + ValorHex(t[i + 1]));
        }
      }
      return;
    }
    case kBpchar: {
      std::string& texto = TMontadorDeValor::Texto(v, TTipoValor::Texto);
      size_t fim = t.find_last_not_of(' ');
      texto.assign(t.substr(0, fim == std::string_view::npos ? 0 : fim + 1));
      return;
    }
    default: {
      TTipoValor tipo = TipoDoOid(oid);
      TMontadorDeValor::Texto(v, tipo).assign(t);
      return;
    }
  }
}

class TCursorPg;

class TConexaoPg final : public TConexao {
 public:
  explicit TConexaoPg(PGconn* conexao) : conexao_(conexao), cancelador_(PQgetCancel(conexao)) {}
  ~TConexaoPg() override;

  // A cancel request goes over a connection of its own, through an object
  // made beforehand: PQcancel is safe from any thread.
  void Interromper() override {
    if (!cancelador_) return;
    char erro[256];
    PQcancel(cancelador_, erro, sizeof erro);
  }

  TDriver Driver() const override { return TDriver::Postgres; }
  int64_t Executar(std::string_view sql, const TParametros& parametros) override;
  std::unique_ptr<TCursor> Consultar(std::string_view sql, const TParametros& parametros) override;

  void IniciarTransacao(TModoTransacao modo) override {
    if (em_transacao_) throw EBanco("ja existe uma transacao aberta nesta conexao");
    Executar(modo == TModoTransacao::Escrita                    ? "begin isolation level read committed"
             : modo == TModoTransacao::LeituraSomenteConfirmada ? "begin transaction isolation level read committed read only"
                                                                : "begin transaction isolation level repeatable read read only",
             {});
    em_transacao_ = true;
  }
  void ConfirmarTransacao() override {
    if (!em_transacao_) throw EBanco("nenhuma transacao aberta");
    em_transacao_ = false;
    // COMMIT of a failed transaction answers ROLLBACK without an error.
    TResultado r(PQexec(Livre(), "commit"));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) throw ErroDoResultado(r.get(), conexao_);
    if (std::strcmp(PQcmdStatus(r.get()), "ROLLBACK") == 0) {
      throw EBanco("a transacao foi desfeita pelo servidor: um comando dela falhou");
    }
  }
  void DesfazerTransacao() override {
    if (!em_transacao_) return;
    em_transacao_ = false;
    Executar("rollback", {});
  }
  bool EmTransacao() const override { return em_transacao_; }

  // The connection, ready for a new statement: a cursor still streaming
  // takes the rest of its rows first.
  PGconn* Livre();
  void Soltar(TCursorPg* cursor) {
    if (ativo_ == cursor) ativo_ = nullptr;
  }
  PGconn* Bruta() const { return conexao_; }

  // Sends a statement; with `por_linha` the rows come one by one.
  void Enviar(const TSqlPreparado& preparado, bool por_linha);

 private:
  PGconn* conexao_;
  PGcancel* cancelador_;
  bool em_transacao_ = false;
  TCursorPg* ativo_ = nullptr;
  friend class TCursorPg;
};

class TCursorPg final : public TCursor {
 public:
  // A cursor over the statement just sent in single-row mode.
  TCursorPg(TConexaoPg& conexao) : conexao_(&conexao) {
    conexao.ativo_ = this;
    atual_ = Proximo();
    if (!atual_) {
      fim_ = true;
      return;
    }
    Descrever(atual_.get());
    if (PQresultStatus(atual_.get()) != PGRES_SINGLE_TUPLE) {
      // No rows: the result is the final one; check it and finish.
      ConferirFinal(std::move(atual_));
    }
  }

  ~TCursorPg() override {
    if (!conexao_) return;
    // A cursor left after its first rows (a single-value query, an existence
    // test) usually has little or nothing left: reading it out is far cheaper
    // than a cancel request, which opens a connection of its own. Only a large
    // remainder is cancelled, and never inside a transaction, which a
    // cancelled statement would abort.
    PGconn* bruta = conexao_->Bruta();
    int restantes = 0;
    while (recebendo_ && restantes < kLinhasAntesDeCancelar) {
      PGresult* r = PQgetResult(bruta);
      if (!r) {
        recebendo_ = false;
        break;
      }
      PQclear(r);
      ++restantes;
    }
    if (recebendo_ && !conexao_->EmTransacao()) {
      if (PGcancel* c = PQgetCancel(bruta)) {
        char erro[256];
        PQcancel(c, erro, sizeof erro);
        PQfreeCancel(c);
      }
    }
    while (PGresult* r = PQgetResult(bruta)) PQclear(r);
    conexao_->Soltar(this);
  }

  bool Proxima() override {
    if (fim_) return false;
    TResultado r;
    if (primeira_) {
      primeira_ = false;
      r = std::move(atual_);
    } else {
      r = Proximo();
    }
    if (!r) {
      Encerrar();
      return false;
    }
    if (PQresultStatus(r.get()) != PGRES_SINGLE_TUPLE) {
      ConferirFinal(std::move(r));
      return false;
    }
    for (size_t i = 0; i < linha_.size(); ++i) {
      int c = static_cast<int>(i);
      if (PQgetisnull(r.get(), 0, c)) {
        TMontadorDeValor::Nulo(linha_[i]);
      } else {
        DecodificarValor(std::string_view(PQgetvalue(r.get(), 0, c), static_cast<size_t>(PQgetlength(r.get(), 0, c))),
                         oids_[i], linha_[i]);
      }
    }
    return true;
  }

  void Abandonar() override {
    if (fim_ || !conexao_) return;
    if (recebendo_) conexao_->Interromper();
    // The rows already on their way and the cancelled statement's error are
    // read and dropped.
    Encerrar();
  }

  const std::vector<TColuna>& Colunas() const override { return colunas_; }
  const TValor& Valor(size_t indice) const override {
    if (indice >= linha_.size()) throw EBanco("coluna " + std::to_string(indice) + " fora do resultado");
    return linha_[indice];
  }

  // Reads the rest of the rows into memory, freeing the connection.
  void Guardar() {
    if (fim_ || !conexao_) return;
    while (PGresult* r = PQgetResult(conexao_->Bruta())) guardados_.emplace_back(r);
    conexao_->Soltar(this);
    recebendo_ = false;
  }

 private:
  TResultado Proximo() {
    if (!guardados_.empty()) {
      TResultado r = std::move(guardados_.front());
      guardados_.pop_front();
      return r;
    }
    if (!recebendo_) return nullptr;
    return TResultado(PQgetResult(conexao_->Bruta()));
  }

  void Descrever(const PGresult* r) {
    int n = PQnfields(r);
    colunas_.resize(static_cast<size_t>(n));
    oids_.resize(static_cast<size_t>(n));
    linha_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      colunas_[i].Nome = PQfname(r, i);
      oids_[i] = PQftype(r, i);
      colunas_[i].Tipo = TipoDoOid(oids_[i]);
    }
  }

  // The result after the last row: an error raises, anything else ends.
  void ConferirFinal(TResultado r) {
    ExecStatusType estado = PQresultStatus(r.get());
    if (estado != PGRES_TUPLES_OK && estado != PGRES_COMMAND_OK) {
      EBanco erro = ErroDoResultado(r.get(), conexao_->Bruta());
      Encerrar();
      throw erro;
    }
    Encerrar();
  }

  void Encerrar() {
    fim_ = true;
    if (recebendo_) {
      while (PGresult* r = PQgetResult(conexao_->Bruta())) PQclear(r);
    }
    recebendo_ = false;
    guardados_.clear();
    conexao_->Soltar(this);
  }

  TConexaoPg* conexao_;
  TResultado atual_;
  bool primeira_ = true;
  bool fim_ = false;
  bool recebendo_ = true;
  std::deque<TResultado> guardados_;
  std::vector<TColuna> colunas_;
  std::vector<Oid> oids_;
  std::vector<TValor> linha_;
};

TConexaoPg::~TConexaoPg() {
  if (ativo_) ativo_->Guardar();
  if (cancelador_) PQfreeCancel(cancelador_);
  PQfinish(conexao_);
}

PGconn* TConexaoPg::Livre() {
  if (ativo_) ativo_->Guardar();
  return conexao_;
}

void TConexaoPg::Enviar(const TSqlPreparado& preparado, bool por_linha) {
  const int n = static_cast<int>(preparado.Valores.size());
  std::vector<std::string> textos(preparado.Valores.size());
  std::vector<const char*> valores(preparado.Valores.size());
  std::vector<int> tamanhos(preparado.Valores.size());
  std::vector<int> formatos(preparado.Valores.size());
  std::vector<Oid> tipos(preparado.Valores.size());
  for (size_t i = 0; i < preparado.Valores.size(); ++i) {
    const TValor& v = *preparado.Valores[i];
    switch (v.Tipo()) {
      case TTipoValor::Nulo:
        valores[i] = nullptr;
        continue;
      case TTipoValor::Bytes:
      case TTipoValor::Binario:
        valores[i] = v.Conteudo().data();
        tamanhos[i] = static_cast<int>(v.Conteudo().size());
        formatos[i] = 1;
        tipos[i] = kBytea;
        continue;
      case TTipoValor::Opaco:
        throw EBanco("parametro " + std::to_string(i + 1) + ": valor opaco nao pode ser gravado");
      case TTipoValor::Texto:
      case TTipoValor::TextoLongo:
      case TTipoValor::Uuid:
      case TTipoValor::Decimal:
        // Text with a NUL cannot travel as a text parameter; the server
        // would cut it there. PostgreSQL text cannot hold NUL either.
        if (v.Conteudo().find('\0') != std::string::npos) {
          throw EBanco("parametro " + std::to_string(i + 1) + ": texto com o caractere NUL");
        }
        valores[i] = v.Conteudo().c_str();
        continue;
      default:
        textos[i] = v.ComoTexto();
        valores[i] = textos[i].c_str();
    }
  }
  PGconn* conexao = Livre();
  int ok = n == 0 && !por_linha
               ? PQsendQuery(conexao, preparado.Texto.c_str())
               : PQsendQueryParams(conexao, preparado.Texto.c_str(), n, tipos.data(), valores.data(),
                                   tamanhos.data(), formatos.data(), 0);
  if (!ok) throw EBanco(Aparar(PQerrorMessage(conexao)));
  if (por_linha) PQsetSingleRowMode(conexao);
}

int64_t TConexaoPg::Executar(std::string_view sql, const TParametros& parametros) {
  TSqlPreparado preparado = PrepararSql(sql, TDriver::Postgres, parametros);
  Enviar(preparado, false);
  // A text without parameters may hold several statements; the count is
  // the last one's, and the first error wins.
  int64_t afetadas = 0;
  std::optional<EBanco> erro;
  while (PGresult* bruto = PQgetResult(conexao_)) {
    TResultado r(bruto);
    ExecStatusType estado = PQresultStatus(r.get());
    if (estado == PGRES_COMMAND_OK || estado == PGRES_TUPLES_OK) {
      const char* n = PQcmdTuples(r.get());
      afetadas = (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
    } else if (estado != PGRES_EMPTY_QUERY && !erro) {
      erro = ErroDoResultado(r.get(), conexao_);
    }
  }
  if (erro) throw *erro;
  return afetadas;
}

std::unique_ptr<TCursor> TConexaoPg::Consultar(std::string_view sql, const TParametros& parametros) {
  TSqlPreparado preparado = PrepararSql(sql, TDriver::Postgres, parametros);
  Enviar(preparado, true);
  return std::make_unique<TCursorPg>(*this);
}

// Rows carry the machine's local time without a zone, and local times the
// agent writes must mean the same: the session's TimeZone is the machine's.
// A zone the server does not know falls back to the machine's offset of now,
// written as a POSIX rule ("LOC+03:00:00" is three hours west of UTC).
void AjustarFusoDaSessao(TConexao& conexao) {
  const std::string nome = FusoHorarioLocal();
  if (!nome.empty()) {
    try {
      conexao.Executar("select set_config('TimeZone', :z, false)", {{"z", nome}});
      return;
    } catch (const EBanco&) {
      // Unknown to this server: the offset below.
    }
  }
  const long leste = DeslocamentoLocal(std::chrono::system_clock::now());
  const long oeste = leste < 0 ? -leste : leste;
  char regra[32];
  std::snprintf(regra, sizeof regra, "LOC%c%02ld:%02ld:%02ld", leste > 0 ? '-' : '+', oeste / 3600, oeste / 60 % 60,
                oeste % 60);
  conexao.Executar("select set_config('TimeZone', :z, false)", {{"z", std::string(regra)}});
}

}  // namespace

std::unique_ptr<TConexao> AbrirConexaoPostgres(const TDadosConexao& dados) {
  const std::string porta = std::to_string(dados.Porta);
  // Dates in ISO form, text in UTF-8 and bytea in hex, the forms the decoder
  // reads, whatever the server's, the database's or the role's defaults
  // (a client's options outrank all three).
  const char* chaves[] = {"host", "port", "dbname", "user", "password", "client_encoding", "options", nullptr};
  const char* valores[] = {dados.Host.c_str(), porta.c_str(), dados.Banco.c_str(), dados.Usuario.c_str(),
                           dados.Senha.c_str(), "UTF8",
                           "-c DateStyle=ISO,YMD -c IntervalStyle=iso_8601 -c bytea_output=hex", nullptr};
  PGconn* conexao = PQconnectdbParams(chaves, valores, 0);
  if (!conexao) throw EBanco("sem memoria para abrir a conexao PostgreSQL");
  if (PQstatus(conexao) != CONNECTION_OK) {
    std::string erro = Aparar(PQerrorMessage(conexao));
    PQfinish(conexao);
    throw EBanco(erro);
  }
  // Server notices ("... does not exist, skipping") are not errors and must
  // not reach the console or the service's output.
  PQsetNoticeProcessor(conexao, [](void*, const char*) {}, nullptr);
  auto resultado = std::make_unique<TConexaoPg>(conexao);
  AjustarFusoDaSessao(*resultado);
  return resultado;
}

}  // namespace veltrane
