// Row objects: a customer's row turned into the JSON the cloud keeps, the
// records of values too large to mirror, and the reading of rows by UUID.
#include "upstream/u_linha.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "db/u_db.h"
#include "foundation/u_codificacao.h"
#include "foundation/u_log.h"
#include "foundation/u_parada.h"
#include "foundation/u_texto.h"
#include "upstream/u_controle.h"

namespace veltrane {

namespace {

// Turns the current row of a cursor into JSON text, column by column, with the form chosen by the
// value's type; the functions that return a TJson parse that same text, so both results agree. A
// blob over the limit is written as null, and a record of it waits in a set in memory.
// RegistrarRetidos moves the waiting records to the control table, where EstaRetido looks them up
// and RevisarRetidos measures the values again. The current table name and the waiting set are
// shared by the whole process, so DefinirTabelaAtual has to precede the rows of each table, and
// rows must not be serialised from two threads at once.
constexpr int64_t kMB = 1024 * 1024;

// The name holds until the next DefinirTabelaAtual, so interleaving the rows of two tables without
// setting it again would record a blob under the wrong table.
std::string& TabelaAtual() {
  static std::string tabela;
  return tabela;
}

// "{TABELA}|{COLUNA}|{uuid}|{bytes}", waiting for RegistrarRetidos.
std::set<std::string>& Pendentes() {
  // Being a set, it keeps one record when the same row is serialised twice with the same size.
  static std::set<std::string> pendentes;
  return pendentes;
}

// Letter case is ignored because PostgreSQL reports an unquoted name in lower case and Firebird in
// upper case.
bool EhColunaUuid(const std::string& nome) { return MaiusculasAscii(nome) == "UUID"; }

// The held-back test of a blob value: true (and recorded) over the limit.
bool ValorGrandeDemais(const TCursor& cursor, size_t coluna) {
  // What the database stores, the size the later review measures too.
  const int64_t bytes = cursor.Valor(coluna).BytesArmazenados();
  // The limit itself still passes: 20971520 bytes are mirrored, one byte more is held back.
  if (bytes <= kLimiteArquivoBytes) return false;
  std::string uuid;
  // A result without a UUID column, or with a null in it, still yields a record, whose UUID part
  // is empty.
  if (int i = cursor.IndiceDe("UUID"); i >= 0 && !cursor.Valor(static_cast<size_t>(i)).EhNulo()) {
    uuid = std::string(Aparar(cursor.Valor(static_cast<size_t>(i)).ComoTexto()));
  }
  const std::string& nome = cursor.Colunas()[coluna].Nome;
  // Table and column go in upper case because EstaRetido builds its key and prefix that way.
  Pendentes().insert(MaiusculasAscii(TabelaAtual()) + "|" + MaiusculasAscii(nome) + "|" + uuid + "|" + std::to_string(bytes));
  // The division drops the fraction, so 25000000 bytes are logged as 23 MB.
  Logar(TabelaAtual() + "." + nome + " da linha " + uuid + ": arquivo de " + std::to_string(bytes / kMB) +
            " MB NAO foi espelhado (limite de " + std::to_string(kLimiteArquivoBytes / kMB) +
            " MB por arquivo). O resto da linha subiu normalmente.",
        true);
  return true;
}

// Accepts both line endings. A final line break adds no empty line, but empty lines in between are
// kept, and the callers pass over them.
std::vector<std::string> Linhas(const std::string& texto) {
  std::vector<std::string> linhas;
  size_t inicio = 0;
  while (inicio < texto.size()) {
    size_t fim = texto.find('\n', inicio);
    if (fim == std::string::npos) fim = texto.size();
    std::string linha = texto.substr(inicio, fim - inicio);
    if (!linha.empty() && linha.back() == '\r') linha.pop_back();
    linhas.push_back(linha);
    inicio = fim + 1;
  }
  return linhas;
}

// Empty parts are kept, so the number of parts tells whether a record is well formed: "A||7" gives
// three parts, and an empty text gives one empty part.
std::vector<std::string> Partes(const std::string& texto) {
  std::vector<std::string> partes;
  size_t inicio = 0;
  for (;;) {
    size_t barra = texto.find('|', inicio);
    partes.push_back(texto.substr(inicio, barra == std::string::npos ? std::string::npos : barra - inicio));
    if (barra == std::string::npos) return partes;
    inicio = barra + 1;
  }
}

// A text shorter than the prefix is compared whole and so cannot match.
bool ComecaSemCaixa(const std::string& texto, const std::string& prefixo) {
  return MaiusculasAscii(texto.substr(0, prefixo.size())) == MaiusculasAscii(prefixo);
}

}  // namespace

// ---- Row objects -----------------------------------------------------------------

void DefinirTabelaAtual(const std::string& tabela) { TabelaAtual() = tabela; }

// Null and an empty value give the same object, so a caller that must tell them apart has to test
// for null first.
TJson ObjetoBase64(const TValor& valor) {
  TJson objeto;
  objeto["__b64__"] = valor.EhNulo() ? std::string() : CodificarBase64(valor.Conteudo());
  return objeto;
}

namespace {

// The quotes are written by hand because the base64 alphabet holds no character that JSON needs
// escaped.
void AcrescentarBase64(std::string& destino, const std::string& bytes) {
  destino += "{\"__b64__\":\"";
  destino += CodificarBase64(bytes);
  destino += "\"}";
}

// Shortest form that reads back to the same double. NaN and the infinities
// have no JSON number, and null would read as SQL NULL: they go as the
// strings "NaN", "Infinity" and "-Infinity".
void AcrescentarReal(std::string& destino, double real) {
  if (std::isnan(real)) destino += "\"NaN\"";
  else if (std::isinf(real)) destino += real > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  else destino += EscreverJson(TJson(real));
}

void AcrescentarInteiro(std::string& destino, int64_t numero) {
  // The longest int64_t takes 20 characters with its sign, so the conversion always fits and the
  // error code needs no test.
  char texto[24];
  auto [fim, erro] = std::to_chars(texto, texto + sizeof texto, numero);
  destino.append(texto, static_cast<size_t>(fim - texto));
}

// Writes `valor` as exactly `largura` decimal digits at `p`, moving it on;
// false when it does not fit (negative, or more digits).
bool Digitos(char*& p, int valor, int largura) {
  if (valor < 0) return false;
  // Filling from the right gives the leading zeros: 7 in width 2 becomes "07". With 123 in width
  // 2, "23" is written and the 1 left over makes the result false.
  for (int i = largura - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + valor % 10);
    valor /= 10;
  }
  p += largura;
  return valor == 0;
}

// The common moments of AcrescentarMomento, without a format string to
// parse for every value of every row: false when a field is out of the
// usual widths, which the general form then writes.
bool MomentoComum(char*& p, TTipoValor tipo, const TDataHora& m) {
  *p++ = '"';
  // Only DataHora passes both this test and the one for the time part, so it alone gets the T and
  // the milliseconds.
  if (tipo != TTipoValor::Hora) {
    if (!Digitos(p, m.Ano, 4)) return false;
    *p++ = '-';
    if (!Digitos(p, m.Mes, 2)) return false;
    *p++ = '-';
    if (!Digitos(p, m.Dia, 2)) return false;
    if (tipo == TTipoValor::DataHora) *p++ = 'T';
  }
  if (tipo != TTipoValor::Data) {
    if (!Digitos(p, m.Hora, 2)) return false;
    *p++ = ':';
    if (!Digitos(p, m.Minuto, 2)) return false;
    *p++ = ':';
    if (!Digitos(p, m.Segundo, 2)) return false;
    if (tipo == TTipoValor::DataHora) {
      *p++ = '.';
      // Microseconds are cut, not rounded: 123999 gives .123.
      if (!Digitos(p, m.Microssegundo / 1000, 3)) return false;
    }
  }
  *p++ = '"';
  return true;
}

// "yyyy-mm-dd", "hh:nn:ss" or "yyyy-mm-ddThh:nn:ss.zzz", quotes included.
void AcrescentarMomento(std::string& destino, TTipoValor tipo, const TDataHora& m) {
  // The common form needs at most 25 characters, quotes included.
  char texto[40];
  char* p = texto;
  if (MomentoComum(p, tipo, m)) {
    destino.append(texto, static_cast<size_t>(p - texto));
    return;
  }
  // Starts again at the beginning of the buffer, over whatever the failed attempt left there. The
  // widths in these formats are minimums, so a year such as 12024 is written whole.
  int n = 0;
  if (tipo == TTipoValor::Data) {
    n = std::snprintf(texto, sizeof texto, "\"%04d-%02d-%02d\"", m.Ano, m.Mes, m.Dia);
  } else if (tipo == TTipoValor::Hora) {
    n = std::snprintf(texto, sizeof texto, "\"%02d:%02d:%02d\"", m.Hora, m.Minuto, m.Segundo);
  } else {
    n = std::snprintf(texto, sizeof texto, "\"%04d-%02d-%02dT%02d:%02d:%02d.%03d\"", m.Ano, m.Mes, m.Dia, m.Hora,
                      m.Minuto, m.Segundo, m.Microssegundo / 1000);
  }
  destino.append(texto, static_cast<size_t>(std::max(n, 0)));
}

}  // namespace

void AcrescentarValorJson(std::string& destino, const TCursor& cursor, size_t coluna) {
  const TValor& v = cursor.Valor(coluna);
  switch (v.Tipo()) {
    case TTipoValor::Nulo: destino += "null"; return;
    case TTipoValor::Inteiro: AcrescentarInteiro(destino, v.ComoInteiro()); return;
    case TTipoValor::Real: AcrescentarReal(destino, v.ComoReal()); return;
    case TTipoValor::Booleano: destino += v.ComoBooleano() ? "true" : "false"; return;
    case TTipoValor::Decimal: {
      // Exact, as text: never through a double.
      if (v.Conteudo().find(',') == std::string::npos) {
        AcrescentarTextoJson(destino, v.Conteudo());
        return;
      }
      // Only a value with a comma pays for a copy: "1234,50" travels as "1234.50", the same text a
      // point would have given.
      std::string texto = v.Conteudo();
      std::replace(texto.begin(), texto.end(), ',', '.');
      AcrescentarTextoJson(destino, texto);
      return;
    }
    case TTipoValor::Data:
    case TTipoValor::Hora:
    case TTipoValor::DataHora: AcrescentarMomento(destino, v.Tipo(), v.ComoDataHora()); return;
    // Bytes values skip the size test; only the two blob types below can be held back.
    case TTipoValor::Bytes: AcrescentarBase64(destino, v.Conteudo()); return;
    // The size test also logs and records, so it runs once per value, before any encoding is spent
    // on an oversized blob.
    case TTipoValor::Binario:
      if (ValorGrandeDemais(cursor, coluna)) destino += "null";
      else AcrescentarBase64(destino, v.Conteudo());
      return;
    case TTipoValor::TextoLongo:
      // Text holding NUL is really binary: its bytes go as the database
      // stores them, not as their decoded text.
      if (ValorGrandeDemais(cursor, coluna)) destino += "null";
      else if (v.Conteudo().find('\0') != std::string::npos)
        AcrescentarBase64(destino, v.Armazenado().empty() ? v.Conteudo() : v.Armazenado());
      else AcrescentarTextoJson(destino, v.Conteudo());
      return;
    case TTipoValor::Texto: AcrescentarTextoJson(destino, v.Conteudo()); return;
    // A type without a case of its own travels as the text ComoTexto gives.
    default: AcrescentarTextoJson(destino, v.ComoTexto()); return;
  }
}

TJson ValorParaJson(const TCursor& cursor, size_t coluna) {
  std::string texto;
  AcrescentarValorJson(texto, cursor, coluna);
  return TJson::parse(texto);
}

TEscritorLinhas::TEscritorLinhas(const TCursor& cursor) : cursor_(cursor) {
  bool primeira = true;
  for (const auto& coluna : cursor.Colunas()) {
    std::string chave;
    // The comma depends on the columns already written, not on the position. Columns UUID, ID,
    // NOME give an empty key, then "ID": and then ,"NOME": so a leading UUID leaves no stray
    // comma.
    if (!EhColunaUuid(coluna.Nome)) {
      if (!primeira) chave += ',';
      AcrescentarTextoJson(chave, coluna.Nome);
      chave += ':';
      primeira = false;
    }
    // UUID gets an empty entry instead of none, which keeps the indexes of chaves_ equal to those
    // of the cursor's columns.
    chaves_.push_back(std::move(chave));
  }
}

void TEscritorLinhas::Escrever(std::string& destino) const {
  destino += '{';
  for (size_t i = 0; i < chaves_.size(); ++i) {
    // An empty key marks UUID. A result with no other column becomes {}.
    if (chaves_[i].empty()) continue;
    destino += chaves_[i];
    AcrescentarValorJson(destino, cursor_, i);
  }
  destino += '}';
}

TJson LinhaParaJson(const TCursor& cursor) {
  std::string texto;
  TEscritorLinhas(cursor).Escrever(texto);
  return TJson::parse(texto);
}

std::optional<TJson> LerLinhaPorUuid(TConexao& conexao, const std::string& tabela, const std::string& uuid) {
  // Set before the row is serialised, so that a blob held back in it is recorded under this table.
  DefinirTabelaAtual(tabela);
  auto cursor = conexao.Consultar("select * from " + IdentExato(tabela) + " where UUID = " + ParamUuid(conexao, "sid"),
                                  {{"sid", uuid}});
  if (!cursor->Proxima()) return std::nullopt;
  return LinhaParaJson(*cursor);
}

std::map<std::string, std::string> LerLinhasPorUuid(TConexao& conexao, const std::string& tabela,
                                             const std::vector<std::string>& uuids) {
  std::map<std::string, std::string> linhas;
  DefinirTabelaAtual(tabela);
  constexpr size_t kPorConsulta = 200;
  // With 450 UUIDs this runs three queries, of 200, 200 and 50; an empty list runs none and
  // returns an empty map.
  for (size_t i = 0; i < uuids.size(); i += kPorConsulta) {
    std::string lista;
    TParametros parametros;
    for (size_t j = i; j < std::min(uuids.size(), i + kPorConsulta); ++j) {
      // Names restart at u0 in each query, matching the fresh parameter set.
      const std::string nome = "u" + std::to_string(j - i);
      if (!lista.empty()) lista += ", ";
      lista += ParamUuid(conexao, nome);
      parametros.Definir(nome, uuids[j]);
    }
    auto cursor = conexao.Consultar("select * from " + IdentExato(tabela) + " where UUID in (" + lista + ")", parametros);
    const int indice = cursor->IndiceDe("UUID");
    // Built anew for each query because it holds a reference to that query's cursor.
    const TEscritorLinhas escritor(*cursor);
    while (cursor->Proxima()) {
      std::string uuid = MinusculasAscii(Aparar(cursor->Valor(static_cast<size_t>(indice)).ComoTexto()));
      std::string& linha = linhas[uuid];
      // Escrever only appends, so without this a UUID that comes back twice would hold two objects
      // run together. The last row read wins.
      linha.clear();
      escritor.Escrever(linha);
    }
  }
  return linhas;
}

void RegistrarRetidos(TConexao& conexao, const std::string& prefixo) {
  if (Pendentes().empty()) return;
  try {
    for (const auto& pendente : Pendentes()) {
      auto partes = Partes(pendente);
      // A column name that itself holds a bar gives more than four parts; such a record is passed
      // over and goes with the clearing below.
      if (partes.size() != 4) continue;
      const std::string chave = "retido:" + partes[0];
      const std::string nova = partes[1] + "|" + partes[2] + "|" + partes[3];
      const std::string inicio = partes[1] + "|" + partes[2] + "|";
      std::vector<std::string> linhas = Linhas(LerControle(conexao, prefixo, chave, ""));
      // Going backwards, an erase moves only lines already visited. The test comes before the
      // decrement, so the unsigned index stops at zero.
      for (size_t i = linhas.size(); i-- > 0;) {
        if (Aparar(linhas[i]).empty() || ComecaSemCaixa(linhas[i], inicio)) linhas.erase(linhas.begin() + static_cast<std::ptrdiff_t>(i));
      }
      // One record remains per column and row, with the newest size: FOTO|u1|30000000 takes the
      // place of FOTO|u1|22000000.
      linhas.push_back(nova);
      std::string valor;
      for (const auto& l : linhas) valor += l + "\r\n";
      EscreverControle(conexao, prefixo, chave, valor);
    }
    // Reached only when every record was written. After an exception the whole set waits for the
    // next call, and writing a record twice does no harm because the older one is replaced.
    Pendentes().clear();
    VencerRelatorioEstrutura();
  } catch (const std::exception& e) {
    Logar(std::string("nao consegui registrar os arquivos retidos: ") + e.what(), true);
  }
}

bool EstaRetido(TConexao& conexao, const std::string& prefixo, const std::string& tabela, const std::string& coluna,
                const std::string& uuid) {
  // The closing bar keeps a search from matching a longer name or UUID: FOTO does not find a
  // record of FOTO2.
  const std::string inicio = MaiusculasAscii(coluna) + "|" + std::string(Aparar(uuid)) + "|";
  // Only the control table is consulted, so a record still waiting in memory is not seen until
  // RegistrarRetidos has run.
  for (const auto& linha : Linhas(LerControle(conexao, prefixo, "retido:" + MaiusculasAscii(tabela), ""))) {
    if (ComecaSemCaixa(linha, inicio)) return true;
  }
  return false;
}

std::string RevisarRetidos(TConexao& conexao, const std::string& prefixo) {
  const std::string p = PrefixoConferido(prefixo);
  std::vector<std::string> chaves;
  {
    // The keys are collected first and the block ends the cursor, because the loop below rewrites
    // and deletes rows of the same table.
    auto cursor = conexao.Consultar(EhPostgres(conexao) ? "select K from " + p + "C where K like 'retido:%'"
                                                        : "select K from " + p + "C where K starting with 'retido:'");
    while (cursor->Proxima()) chaves.emplace_back(Aparar(cursor->Valor(size_t{0}).ComoTexto()));
  }
  std::map<std::string, std::pair<int64_t, int64_t>> resumo;  // table.column -> files, largest
  for (const auto& chave : chaves) {
    // Seven is the length of "retido:", so "retido:CLIENTE" gives CLIENTE.
    const std::string tabela = chave.substr(7);
    const std::string guardado = LerControle(conexao, p, chave, "");
    std::string antes, depois;
    for (const auto& linha : Linhas(guardado)) {
      auto partes = Partes(linha);
      if (partes.size() != 3) continue;
      // Rebuilt from the well-formed lines instead of taken from the stored text, so that
      // different line endings alone do not count as a change.
      antes += linha + "\r\n";
      // The recorded size stands when the measuring below raises, so an error alone does not drop
      // a record that is over the limit.
      int64_t bytes = NumeroDoControle(partes[2]);
      try {
        TValor v = conexao.ValorUnico("select octet_length(" + IdentExato(partes[0]) + ") from " + IdentExato(tabela) +
                                          " where UUID = " + ParamUuid(conexao, "u"),
                                      {{"u", partes[1]}});
        // A null becomes -1, which is under the limit, so the record of a value since erased is
        // dropped.
        bytes = v.EhNulo() ? -1 : v.ComoInteiro();
      } catch (const std::exception&) {
      }
      if (bytes <= kLimiteArquivoBytes) continue;
      depois += partes[0] + "|" + partes[1] + "|" + std::to_string(bytes) + "\r\n";
      // The pair counts the files of one column and keeps the size of the largest.
      auto& r = resumo[tabela + "." + partes[0]];
      r.first += 1;
      r.second = std::max(r.second, bytes);
    }
    if (depois != antes) {
      // When no record is left the key itself goes, and the next review has no empty entry to
      // visit.
      if (!depois.empty()) EscreverControle(conexao, p, chave, depois);
      else conexao.Executar("delete from " + p + "C where K = ?", TParametros::Posicionais({chave}));
    }
  }
  std::string texto;
  // The map is sorted by name, so the same records give the same text at each review.
  for (const auto& [nome, r] : resumo) {
    if (!texto.empty()) texto += "; ";
    texto += nome + ": " + std::to_string(r.first) + " arquivo(s), o maior com " + std::to_string(r.second / kMB) + " MB";
  }
  if (texto.empty()) return texto;
  return "arquivo grande demais NAO espelhado (limite " + std::to_string(kLimiteArquivoBytes / kMB) + " MB): " + texto;
}

}  // namespace veltrane
