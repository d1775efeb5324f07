// Downstream apply ("descida"): batches of row changes made in the cloud,
// written into the customer's database, and the write of one cloud row that
// the reverse restore shares.
//
// A batch is one transaction and every item has its own savepoint: an item
// the database refuses (a NOT NULL, a value that does not fit its column, a
// table that is not ours) is rolled back to its savepoint and reported in
// "falhas", and the rest of the batch is committed.
//
// The capture-suppression flag names the one row being written, so the
// capture trigger of that row stays quiet while every other change of the
// statement (a stock movement, a price history, an audit row written by the
// ERP's own triggers) is journalled and reaches the mirror. After the write
// the row is read back as the upload would send it: when the database keeps
// it otherwise than the cloud sent it (a renumbered CODIGO, a column filled
// by a trigger, a default or a formula), it is journalled so the mirror
// learns the row as stored. A journal line is written directly rather than by
// touching the row again, which would fire the ERP's triggers a second time.
#include "downstream/u_descida.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "foundation/u_codificacao.h"
#include "foundation/u_http.h"
#include "foundation/u_log.h"
#include "foundation/u_parada.h"
#include "foundation/u_relogio.h"
#include "foundation/u_texto.h"
#include "upstream/u_controle.h"
#include "upstream/u_sync.h"

namespace veltrane {

namespace {

constexpr int kTentativasRenumeracao = 5;
// Names and texts from the cloud in a log line or an error text.
constexpr size_t kTrechoNome = 120;
constexpr size_t kTrechoErro = 2000;

std::string Curto(const std::string& texto) { return TrechoLimitado(texto, kTrechoNome); }

// Raised out of a batch whose item met a row held by another transaction:
// the batch is undone whole and not acknowledged, so the cloud serves it
// again and nothing of it is reported as refused.
class ELoteAdiado : public std::runtime_error {
 public:
  // `chave` names the batch and the row it waits for.
  ELoteAdiado(const std::string& texto, std::string chave) : std::runtime_error(texto), chave_(std::move(chave)) {}
  const std::string& Chave() const { return chave_; }

 private:
  std::string chave_;
};

// An ERP user may keep a row for hours: the same batch put off for the same
// row is said again only every 10 minutes, not at every cycle.
void LogarAdiado(const ELoteAdiado& e) {
  static std::string ultima_chave;
  static TMomento ultima_vez;
  const TMomento agora = Agora();
  if (e.Chave() == ultima_chave && agora - ultima_vez < std::chrono::minutes(10)) return;
  ultima_chave = e.Chave();
  ultima_vez = agora;
  Logar(e.what());
}

bool IgualSemCaixa(const std::string& a, const char* b) { return MaiusculasAscii(a) == b; }

// Tables whose rows get a new CODIGO on a collision even when the row exists
// already: their codes are local sequence numbers the cloud cannot know.
bool RenumeraSempre(const std::string& tabela) {
  return IgualSemCaixa(tabela, "CAIXA") || IgualSemCaixa(tabela, "CONTAS_MOVIMENTO");
}

// The JSON null of a column whose local value was held back from the mirror
// means "not mirrored", not "erase it".
bool NuloDeValorRetido(TConexao& conexao, const std::string& prefixo, const std::string& tabela,
                       const std::string& coluna, const std::string& syncid, const TColInfo& tipo,
                       bool& retidos_lidos, bool& ha_retidos) {
  // Firebird types every column, and only text blobs can be held back and
  // still be written; PostgreSQL types only dates and times, so any column
  // of a table with records is asked.
  if (!EhPostgres(conexao) && !(tipo.Tipo == 261 && tipo.Sub == 1)) return false;
  if (!retidos_lidos) {
    ha_retidos = !LerControle(conexao, prefixo, "retido:" + MaiusculasAscii(tabela), "").empty();
    retidos_lidos = true;
  }
  return ha_retidos && EstaRetido(conexao, prefixo, tabela, coluna, syncid);
}

// What the catalogue says of a table's columns beyond their types.
struct TColunasEspeciais {
  std::set<std::string> Binarias;          // upper-case names
  std::set<std::string> IdentidadeSempre;  // PostgreSQL: generated always as identity
  // The sequence that feeds a column, by upper-case column name: its oid and
  // its name. PostgreSQL: serial or identity; Firebird: identity, whose
  // generator the catalogue names beside the column (the oid is unused).
  std::map<std::string, std::pair<int64_t, std::string>> Sequencias;
};

// Looked up once per table and process, like the column types: a column
// added while the program runs is seen at the next start.
const TColunasEspeciais& ColunasEspeciaisDe(TConexao& conexao, const std::string& tabela) {
  static std::map<std::string, TColunasEspeciais> cache;
  const bool pg = EhPostgres(conexao);
  const std::string chave = pg ? tabela : MaiusculasAscii(tabela);
  if (auto achado = cache.find(chave); achado != cache.end()) return achado->second;

  TColunasEspeciais especiais;
  if (pg) {
    // A column's sequence is the one that depends on it automatically
    // (serial, "owned by") or internally (identity).
    auto cursor = conexao.Consultar(
        "select a.attname::text, a.attidentity::text, a.atttypid = 'bytea'::regtype, q.oid::bigint, q.nome from "
        "pg_attribute a left join lateral (select s.oid, s.oid::regclass::text nome from pg_depend d join pg_class s "
        "on s.oid = d.objid and s.relkind = 'S' where d.refobjid = a.attrelid and d.refobjsubid = a.attnum and "
        "d.classid = 'pg_class'::regclass and d.deptype in ('a', 'i') limit 1) q on true where a.attrelid = (select "
        "c.oid from pg_class c join pg_namespace n on n.oid = c.relnamespace where n.nspname = 'public' and "
        "c.relname = :t) and a.attnum > 0 and not a.attisdropped",
        {{"t", tabela}});
    while (cursor->Proxima()) {
      const std::string nome = MaiusculasAscii(cursor->Valor(size_t{0}).ComoTexto());
      if (cursor->Valor(1).ComoTexto() == "a") especiais.IdentidadeSempre.insert(nome);
      if (cursor->Valor(2).ComoBooleano()) especiais.Binarias.insert(nome);
      if (!cursor->Valor(3).EhNulo()) {
        especiais.Sequencias[nome] = {cursor->Valor(3).ComoInteiro(), cursor->Valor(4).ComoTexto()};
      }
    }
  } else {
    auto cursor = conexao.Consultar(
        "select trim(rf.rdb$field_name) from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = "
        "rf.rdb$field_source where rf.rdb$relation_name = :t and ((f.rdb$field_type = 261 and "
        "coalesce(f.rdb$field_sub_type, 0) <> 1) or (f.rdb$field_type in (14, 37) and f.rdb$character_set_id = 1))",
        {{"t", chave}});
    while (cursor->Proxima()) especiais.Binarias.insert(MaiusculasAscii(cursor->Valor(size_t{0}).ComoTexto()));
    // Identity columns came with Firebird 3; a 2.5 server has no such column
    // in its catalogue, and no identities.
    if (!conexao
             .ValorUnico("select 1 from rdb$relation_fields where rdb$relation_name = 'RDB$RELATION_FIELDS' and "
                         "rdb$field_name = 'RDB$GENERATOR_NAME'")
             .EhNulo()) {
      auto identidades = conexao.Consultar(
          "select trim(rdb$field_name), trim(rdb$generator_name) from rdb$relation_fields where rdb$relation_name = "
          ":t and rdb$generator_name is not null",
          {{"t", chave}});
      while (identidades->Proxima()) {
        especiais.Sequencias[MaiusculasAscii(identidades->Valor(size_t{0}).ComoTexto())] = {
            0, identidades->Valor(1).ComoTexto()};
      }
    }
  }
  return cache[chave] = std::move(especiais);
}

// PostgreSQL: moves the sequence past `valor` when its next value would not
// be above it, so the ERP's next insert does not collide with a row written
// from the cloud. Descending sequences and values past the sequence's end
// are left alone. Never raises; a failure is logged. setval is not undone
// by a rollback: a sequence moved for a row that is then rolled back only
// leaves a gap.
void AvancarSequenciaPg(TConexao& conexao, const std::string& tabela, const std::string& coluna, int64_t oid,
                        const std::string& nome, int64_t valor) {
  try {
    const TValor novo = conexao.ValorUnico(
        "select setval(s.seqrelid, cast(:v as bigint)) from pg_sequence s where s.seqrelid = cast(:s as bigint)::oid "
        "and s.seqincrement > 0 and cast(:v as bigint) <= s.seqmax and cast(:v as bigint) > "
        "coalesce(pg_sequence_last_value(s.seqrelid), s.seqstart - 1)",
        {{"v", valor}, {"s", oid}});
    if (novo.EhNulo()) return;
    Logar("descida: sequencia " + nome + " avancada para " + std::to_string(valor) + " (estava atras de " +
          Curto(coluna) + " gravado em " + Curto(tabela) + ")");
  } catch (const std::exception& e) {
    Logar("descida: nao consegui conferir a sequencia " + nome + ": " + e.what(), true);
  }
}

// The whole number a JSON value holds, when it holds one that fits 64 bits.
std::optional<int64_t> InteiroDoJson(const TJson& valor) {
  if (valor.is_number_integer()) {
    if (valor.is_number_unsigned() &&
        valor.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return valor.get<int64_t>();
  }
  if (valor.is_number_float()) {
    const double v = valor.get<double>();
    if (std::isfinite(v) && std::fabs(v) < 9.2e18) return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

// True when the row as the database holds it (`depois`, as the upload would
// send it) differs from what the mirror holds after the cloud's change: a
// column the cloud sent with another value, or one it did not send that is
// new (`nova`) or changed since before the write (`antes`, read when some
// column was not sent). Names are compared without regard to case, as the
// write matched them.
bool DiferenteDoEnviado(const TJson& depois, const std::optional<TJson>& antes, const TJson& dados, bool nova) {
  std::map<std::string, const TJson*> enviados;
  for (const auto& [nome, valor] : dados.items()) enviados[MaiusculasAscii(nome)] = &valor;
  for (const auto& [nome, valor] : depois.items()) {
    if (auto enviado = enviados.find(MaiusculasAscii(nome)); enviado != enviados.end()) {
      if (*enviado->second != valor) return true;
      continue;
    }
    if (nova || !antes) return true;
    auto anterior = antes->find(nome);
    if (anterior == antes->end() || *anterior != valor) return true;
  }
  return false;
}

// The text a JSON value holds: a string's characters, anything else as
// written.
std::string TextoDoValor(const TJson& valor) {
  return valor.is_string() ? valor.get<std::string>() : EscreverJson(valor);
}

}  // namespace

// The cloud names tables freely; only a table of this installation's control
// map may be written, under the very name the map holds (Firebird names are
// upper-cased by Ident, so they are compared upper-cased).
int64_t ConferirTabelaMapeada(TConexao& conexao, const std::string& prefixo, const std::string& tabela) {
  const std::string nome = EhPostgres(conexao) ? tabela : MaiusculasAscii(tabela);
  auto cursor = conexao.Consultar("select K from " + PrefixoConferido(prefixo) + "C where K like 'T%' and V = :t",
                                  {{"t", nome}});
  while (cursor->Proxima()) {
    if (auto id = InteiroDe(std::string(Aparar(cursor->Valor(size_t{0}).ComoTexto())).substr(1)); id && *id > 0) {
      return *id;
    }
  }
  throw EBanco("tabela \"" + Curto(tabela) + "\" nao esta no mapa de tabelas desta base");
}

// The row's UUID as this database stores it. The cloud sends row
// identifiers as they were uploaded, in lower case, while Firebird generates
// them in upper case into a CHAR column that compares them exactly; written
// as sent, an update of an ERP row would insert a second copy of it.
// PostgreSQL's uuid type ignores case. `existe` tells whether the row is there.
std::string UuidLocal(TConexao& conexao, const std::string& tabela, const std::string& syncid, bool& existe) {
  existe = ExisteUuid(conexao, tabela, syncid);
  if (existe || EhPostgres(conexao)) return syncid;
  for (const std::string& forma : {MaiusculasAscii(syncid), MinusculasAscii(syncid)}) {
    if (forma != syncid && ExisteUuid(conexao, tabela, forma)) {
      existe = true;
      return forma;
    }
  }
  return syncid;
}

bool EhColunaBinaria(TConexao& conexao, const std::string& tabela, const std::string& coluna_maiuscula) {
  return ColunasEspeciaisDe(conexao, tabela).Binarias.contains(coluna_maiuscula);
}

bool EhColisaoDePK(const std::string& mensagem) {
  const std::string m = MaiusculasAscii(mensagem);
  return m.find("PRIMARY OR UNIQUE") != std::string::npos || m.find("DUPLICATE KEY VALUE") != std::string::npos;
}

int64_t ProximoCodigo(TConexao& conexao, const std::string& tabela, const std::string& coluna) {
  TValor prox = conexao.ValorUnico("select coalesce(max(" + Ident(conexao, coluna) + "),0)+1 as prox from " +
                                   Ident(conexao, tabela));
  return prox.ComoInteiro();
}

namespace {

// Firebird: moves generator `nome` up to `valor` when it is below it;
// `origem` ends the log line ("do CODIGO", "de ID") and says which written
// column it was behind. Never raises; a failure is logged.
void AvancarGeneratorFb(TConexao& conexao, const std::string& nome, const std::string& origem,
                        const std::string& tabela_maiuscula, int64_t valor) {
  try {
    const int64_t atual = conexao.ValorUnico("select gen_id(" + IdentExato(nome) + ", 0) from rdb$database").ComoInteiro();
    if (atual >= valor) return;
    const int64_t novo = conexao
                             .ValorUnico("select gen_id(" + IdentExato(nome) + ", " + std::to_string(valor - atual) +
                                         ") from rdb$database")
                             .ComoInteiro();
    Logar("descida: generator " + Curto(nome) + " avancado de " + std::to_string(atual) + " para " +
          std::to_string(novo) + " (estava atras " + origem + " gravado em " + Curto(tabela_maiuscula) + ")");
  } catch (const std::exception& e) {
    Logar("descida: nao consegui conferir o generator " + Curto(nome) + ": " + e.what(), true);
  }
}

}  // namespace

void AvancarGeneratorDescida(TConexao& conexao, const std::string& tabela, int64_t valor) {
  if (valor <= 0 || EhPostgres(conexao)) return;
  const std::string tabela_maiuscula = MaiusculasAscii(Aparar(tabela));
  const std::string nome = "GEN_" + tabela_maiuscula + "_ID";
  try {
    if (conexao.ValorUnico("select 1 from rdb$generators where trim(rdb$generator_name) = :n", {{"n", nome}})
            .EhNulo()) {
      return;
    }
  } catch (const std::exception& e) {
    Logar("descida: nao consegui conferir o generator " + Curto(nome) + ": " + e.what(), true);
    return;
  }
  AvancarGeneratorFb(conexao, nome, "do CODIGO", tabela_maiuscula, valor);
}

void AtribuirValorJson(TParametros& parametros, const std::string& nome, const TJson& valor, const TColInfo& tipo) {
  if (valor.is_null() || valor.is_discarded()) {
    parametros.Definir(nome, TValor());
  } else if (valor.is_string() && (tipo.Tipo == 12 || tipo.Tipo == 13 || tipo.Tipo == 35)) {
    parametros.Definir(nome, DataHoraDaColuna(valor.get<std::string>(), tipo.Tipo));
  } else if (valor.is_string() && tipo.Tipo == 261 && tipo.Sub == 1) {
    parametros.Definir(nome, TValor::TextoLongo(valor.get<std::string>()));
  } else if (valor.is_boolean()) {
    parametros.Definir(nome, TValor(valor.get<bool>()));
  } else if (valor.is_number_integer() &&
             (!valor.is_number_unsigned() ||
              valor.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    // Whole numbers stay exact: through a double a 64-bit key above 2^53
    // would change, and PostgreSQL refuses "1e+05" for an integer column.
    parametros.Definir(nome, TValor(valor.get<int64_t>()));
  } else if (valor.is_number()) {
    parametros.Definir(nome, TValor(valor.get<double>()));
  } else if (valor.is_string()) {
    parametros.Definir(nome, TValor(valor.get<std::string>()));
  } else {
    parametros.Definir(nome, TValor(EscreverJson(valor)));
  }
}

void AtribuirValorRestore(TParametros& parametros, const std::string& nome, const TJson& valor,
                          const TColInfo& tipo) {
  if (valor.is_object()) {
    const TJson* b64 = MembroEm(valor, "__b64__");
    if (!b64 || !b64->is_string()) {
      if (tipo.Tipo == 261) parametros.Definir(nome, TValor());
      else AtribuirValorJson(parametros, nome, valor, tipo);
      return;
    }
    // Bytes travel as Base64, and so does text holding a NUL.
    std::optional<std::string> bytes = DecodificarBase64(b64->get<std::string>());
    if (!bytes) throw EConversao("valor __b64__ nao e Base64 valido");
    if (tipo.Tipo == 261 && tipo.Sub != 1) parametros.Definir(nome, TValor::Binario(std::move(*bytes)));
    else if (tipo.Tipo == 261) parametros.Definir(nome, TValor::TextoLongo(std::move(*bytes)));
    else parametros.Definir(nome, TValor(std::move(*bytes)));
  } else if (tipo.Tipo == 261 && !valor.is_null() && !valor.is_discarded()) {
    if (tipo.Sub == 1) parametros.Definir(nome, TValor::TextoLongo(TextoDoValor(valor)));
    else parametros.Definir(nome, TValor::Binario(TextoDoValor(valor)));
  } else {
    AtribuirValorJson(parametros, nome, valor, tipo);
  }
}

TGravacaoLinha GravarLinhaDaNuvem(TConexao& conexao, const std::string& prefixo, const std::string& tabela,
                                  const std::string& syncid, const TJson& dados, TModoGravacao modo,
                                  const std::string& savepoint) {
  const bool descida = modo == TModoGravacao::Descida;
  if (!dados.is_object()) throw EJson(descida ? "item sem \"dados\" (objeto)" : "linha sem \"dados\" (objeto)");
  const int64_t id = ConferirTabelaMapeada(conexao, prefixo, tabela);
  const bool pg = EhPostgres(conexao);
  bool existe = false;
  const std::string uuid = UuidLocal(conexao, tabela, syncid, existe);

  // Decide, column by column in the cloud's order, what is written.
  const std::vector<std::string>& computadas = ComputadasDe(conexao, tabela);
  const std::map<std::string, TColInfo>& tipos = TiposDe(conexao, tabela);
  const TColunasEspeciais& especiais = ColunasEspeciaisDe(conexao, tabela);
  std::vector<std::string> colunas, faltantes;
  std::vector<const TJson*> valores;
  std::vector<TColInfo> infos;
  std::set<std::string> enviadas;
  bool retidos_lidos = false, ha_retidos = false, sobrepor_identidade = false;
  for (const auto& [nome, valor] : dados.items()) {
    const std::string maiusculo = MaiusculasAscii(nome);
    // The row's UUID is the identifier it is written under; named again as a
    // column it would appear twice in the statement.
    if (maiusculo == "SYNCID" || maiusculo == "UUID") continue;
    enviadas.insert(maiusculo);
    if (descida && (valor.is_object() || valor.is_array())) continue;
    bool computada = false;
    for (const auto& c : computadas) computada = computada || c == maiusculo;
    if (computada) continue;
    auto tipo = tipos.find(maiusculo);
    if (tipo == tipos.end()) {
      faltantes.push_back(nome);
      continue;
    }
    TColInfo info = tipo->second;
    const bool binaria = especiais.Binarias.contains(maiusculo);
    if (descida) {
      // Binary values never come down: the mirror holds them only as
      // uploaded (or not at all, when they were too large).
      if ((info.Tipo == 261 && info.Sub != 1) || (pg && binaria)) continue;
      if (valor.is_null() &&
          NuloDeValorRetido(conexao, prefixo, tabela, nome, syncid, info, retidos_lidos, ha_retidos)) {
        continue;
      }
    } else if (binaria) {
      info = {261, 0};
    }
    if (especiais.IdentidadeSempre.contains(maiusculo)) {
      // PostgreSQL refuses any value but DEFAULT for such a column in an
      // update; an insert keeps the cloud's key, the one the mirror knows.
      if (existe || valor.is_null()) continue;
      sobrepor_identidade = true;
    }
    colunas.push_back(nome);
    valores.push_back(&valor);
    infos.push_back(info);
  }
  if (descida && !faltantes.empty()) {
    std::string nomes;
    for (const auto& f : faltantes) nomes += (nomes.empty() ? "" : ",") + f;
    Logar("descida em \"" + Curto(tabela) + "\": " + std::to_string(faltantes.size()) +
              " coluna(s) da nuvem nao existem nesta base e foram ignoradas (" + TrechoLimitado(nomes, 500) +
              "). O ERP local esta numa versao mais antiga; o resto da linha foi aplicado.",
          true);
  }

  // The row as it was, for the columns the cloud did not send: when the
  // write leaves one of them changed, something in the database changed it.
  bool todas_enviadas = true;
  for (const auto& [coluna, info] : tipos) todas_enviadas = todas_enviadas && (coluna == "UUID" || enviadas.contains(coluna));
  const std::string nome_local = pg ? tabela : MaiusculasAscii(tabela);
  std::optional<TJson> antes;
  if (existe && !todas_enviadas) antes = LerLinhaPorUuid(conexao, nome_local, uuid);

  // An existing row is updated and a new one inserted. PostgreSQL needs it
  // so: an upsert there checks NOT NULL on the row it would insert before it
  // sees the conflict, and a partitioned table has no unique index on the
  // UUID alone for a conflict clause to name. An update there moves a row
  // whose partition key changed to its new partition.
  std::string sql;
  if (!pg) sql = MontarUpsert(conexao, tabela, colunas);
  else if (!existe) sql = MontarInsercao(conexao, tabela, colunas, sobrepor_identidade);
  else if (!colunas.empty()) sql = MontarUpdatePorUuid(conexao, tabela, colunas);
  TParametros parametros;
  parametros.Definir("UUID", uuid);
  int codigo = -1;  // index of the first written CODIGO column
  for (size_t i = 0; i < colunas.size(); ++i) {
    const std::string parametro = "p" + std::to_string(i);
    if (pg && valores[i]->is_string() && EhDataHoraPropriaDoPg(valores[i]->get<std::string>(), infos[i].Tipo)) {
      // The server's own text of a date the agent's forms cannot hold goes
      // back to it as it came, for it to read exactly.
      parametros.Definir(parametro, TValor(valores[i]->get<std::string>()));
    } else if (descida) {
      AtribuirValorJson(parametros, parametro, *valores[i], infos[i]);
    } else {
      AtribuirValorRestore(parametros, parametro, *valores[i], infos[i]);
    }
    if (codigo < 0 && IgualSemCaixa(colunas[i], "CODIGO")) codigo = static_cast<int>(i);
  }
  // An existing row keeps its code (the ERP may refer to it) unless its table
  // numbers rows locally. The mirror written back is never renumbered.
  const bool renumeravel = descida && codigo >= 0 && (RenumeraSempre(tabela) || !existe);

  TGravacaoLinha feito;
  for (int tentativas = 0;;) {
    // Set again at every attempt: on PostgreSQL the rollback to the savepoint
    // undoes it with the failed write.
    MarcarAplicandoLinha(conexao, prefixo, id, uuid);
    try {
      if (!sql.empty()) conexao.Executar(sql, parametros);
      break;
    } catch (const EBanco& e) {
      if (!renumeravel || ++tentativas > kTentativasRenumeracao || !EhColisaoDePK(e.what())) {
        if (descida) throw;
        throw EBanco("[SQL: " + std::string(PrimeirosCaracteres(sql, 220)) + "] " + e.what(), e.SqlState());
      }
      // PostgreSQL refuses every statement of a transaction after an error
      // until it is rolled back; nothing of the row was written before.
      conexao.Executar("ROLLBACK TO SAVEPOINT " + savepoint);
      feito.NovoCodigo = ProximoCodigo(conexao, tabela, colunas[static_cast<size_t>(codigo)]);
      parametros.Definir("p" + std::to_string(codigo), TValor(feito.NovoCodigo));
      Logar("descida: " + Curto(tabela) + ".CODIGO reatribuido -> " + std::to_string(feito.NovoCodigo) +
            " (colisao de PK; tentativa " + std::to_string(tentativas) + ")");
    }
  }

  // The sequences behind the written keys, so the ERP's next insert does not
  // take a key the cloud's row now holds.
  if (codigo >= 0) {
    if (feito.NovoCodigo > 0) {
      AvancarGeneratorDescida(conexao, tabela, feito.NovoCodigo);
    } else if (auto valor = InteiroDoJson(*valores[static_cast<size_t>(codigo)])) {
      AvancarGeneratorDescida(conexao, tabela, *valor);
    }
  }
  for (size_t i = 0; i < colunas.size(); ++i) {
    auto sequencia = especiais.Sequencias.find(MaiusculasAscii(colunas[i]));
    if (sequencia == especiais.Sequencias.end()) continue;
    const std::optional<int64_t> valor = static_cast<int>(i) == codigo && feito.NovoCodigo > 0
                                             ? std::optional<int64_t>(feito.NovoCodigo)
                                             : InteiroDoJson(*valores[i]);
    if (!valor) continue;
    if (pg) {
      AvancarSequenciaPg(conexao, tabela, colunas[i], sequencia->second.first, sequencia->second.second, *valor);
    } else if (*valor > 0) {
      AvancarGeneratorFb(conexao, sequencia->second.second, "de " + Curto(MaiusculasAscii(colunas[i])), nome_local,
                         *valor);
    }
  }

  // The row as stored, compared with what the cloud sent: what differs must
  // reach the mirror.
  feito.Devolvida = feito.NovoCodigo > 0;
  if (!feito.Devolvida) {
    const std::optional<TJson> depois = LerLinhaPorUuid(conexao, nome_local, uuid);
    feito.Devolvida = depois && DiferenteDoEnviado(*depois, antes, dados, !existe);
  }
  if (feito.Devolvida) JournalarLinha(conexao, prefixo, id, uuid, existe ? 'U' : 'I');
  if (feito.NovoCodigo > 0) {
    Logar("descida: " + Curto(tabela) + "/" + Curto(syncid) +
          " marcado p/ subir - o CODIGO novo vai corrigir o espelho");
  }
  return feito;
}

void ApagarLinhaDaNuvem(TConexao& conexao, const std::string& prefixo, const std::string& tabela,
                        const std::string& syncid) {
  const int64_t id = ConferirTabelaMapeada(conexao, prefixo, tabela);
  bool existe = false;
  const std::string uuid = UuidLocal(conexao, tabela, syncid, existe);
  // Deleting a row that is not there is not an error: the cloud may repeat a batch.
  if (!existe) return;
  MarcarAplicandoLinha(conexao, prefixo, id, uuid);
  conexao.Executar(MontarDeletePorUuid(conexao, tabela), {{"sid", uuid}});
}

void AplicarItemDescida(TConexao& conexao, const TJson& item, const std::string& prefixo, int64_t& novo_codigo) {
  novo_codigo = 0;
  const std::string tabela = TextoObrigatorio(item, "tabela");
  const std::string syncid = TextoObrigatorio(item, "syncid");
  const std::string op = TextoObrigatorio(item, "op");
  if (op == "D") {
    ApagarLinhaDaNuvem(conexao, prefixo, tabela, syncid);
    return;
  }
  const TJson* dados = MembroEm(item, "dados");
  if (!dados || !dados->is_object()) {
    ConferirTabelaMapeada(conexao, prefixo, tabela);
    throw EJson("item sem \"dados\" (objeto)");
  }
  novo_codigo = GravarLinhaDaNuvem(conexao, prefixo, tabela, syncid, *dados, TModoGravacao::Descida, "VNDESC").NovoCodigo;
}

void LimitarEsperaPorTrava(TConexao& conexao) {
  // Every row the transaction wrote so far stays locked while it waits,
  // against the ERP's own users. Firebird's write transactions never wait.
  if (EhPostgres(conexao)) conexao.Executar("select set_config('lock_timeout', '3s', true)");
}

int64_t AplicarDescida(const TConfigAgente& config, std::string& erro, bool* adiada) {
  erro.clear();
  if (adiada) *adiada = false;
  int64_t total = 0;
  const std::string prefixo = MaiusculasAscii(config.Prefixo);
  auto conexao = ConectarConfig(config);
  // Each row is written through the same few statements: on Firebird each
  // would otherwise be parsed and planned again for every row.
  TComandosGuardados guardados(*conexao);

  while (!ParadaSolicitada()) {
    const TRespostaHttp resposta = ObterJson(config.Endpoint + "/api/v1/sync/descida", config.Token);
    if (resposta.Status != 200) {
      erro = TextoFalhaHttp(resposta);
      return total;
    }
    const std::optional<TJson> corpo = LerJson(resposta.Texto);
    const TJson* dados = corpo ? MembroEm(*corpo, "data") : nullptr;
    if (!dados || dados->is_null()) return total;
    const TJson* numero = MembroEm(*dados, "lote");
    if (!numero || !numero->is_number_integer()) throw EJson("data.lote ausente ou nao inteiro na resposta da descida");
    const std::string lote = std::to_string(numero->get<int64_t>());
    const TJson* itens = MembroEm(*dados, "itens");
    if (!itens || !itens->is_array() || itens->empty()) return total;

    TJson falhas = TJson::array(), aplicados = TJson::array(), renumerados = TJson::array();
    int64_t pulados = 0;
    // Each item narrows the suppression flag to its own row; it is cleared
    // when the batch ends, whatever way it ends.
    auto desmarcar = [&] {
      try {
        MarcarAplicando(*conexao, prefixo, false);
      } catch (const std::exception&) {
        // The connection is freed below, and the flag with it.
      }
    };
    try {
      TTransacao transacao(*conexao);
      LimitarEsperaPorTrava(*conexao);
      for (const TJson& item : *itens) {
        if (!item.is_object()) throw EJson("item da descida nao e um objeto");
        conexao->Executar("SAVEPOINT VNDESC");
        try {
          int64_t novo = 0;
          AplicarItemDescida(*conexao, item, prefixo, novo);
          conexao->Executar("RELEASE SAVEPOINT VNDESC");
          aplicados.push_back(TextoEm(item, "syncid", ""));
          if (novo > 0) {
            renumerados.push_back(
                {{"tabela", TextoEm(item, "tabela", "")}, {"syncid", TextoEm(item, "syncid", "")}, {"codigo", novo}});
          }
        } catch (const std::exception& e) {
          // A lock-type refusal is of the moment, not of the cloud's change.
          if (const auto* banco = dynamic_cast<const EBanco*>(&e); banco && ErroDeBloqueio(*banco)) {
            const std::string linha = Curto(TextoEm(item, "tabela", "?")) + "/" + Curto(TextoEm(item, "syncid", "?"));
            throw ELoteAdiado("descida: lote " + lote + " adiado: a linha " + linha +
                                  " esta presa por outra transacao (" + TrechoLimitado(e.what(), kTrechoErro) +
                                  "); nada do lote foi gravado, ele volta no proximo ciclo.",
                              lote + " " + linha);
          }
          conexao->Executar("ROLLBACK TO SAVEPOINT VNDESC");
          ++pulados;
          const std::string motivo = TrechoLimitado(e.what(), kTrechoErro);
          falhas.push_back({{"tabela", TextoEm(item, "tabela", "?")},
                            {"syncid", TextoEm(item, "syncid", "?")},
                            {"op", TextoEm(item, "op", "U")},
                            {"erro", motivo}});
          Logar("descida: item PULADO (" + Curto(TextoEm(item, "tabela", "?")) + "/" +
                    Curto(TextoEm(item, "syncid", "?")) + "/" + Curto(TextoEm(item, "op", "?")) + "): " + motivo,
                true);
        }
      }
      transacao.Confirmar();
    } catch (const ELoteAdiado& e) {
      // The ERP's users come first; the batch waits for its row.
      desmarcar();
      LogarAdiado(e);
      if (adiada) *adiada = true;
      return total;
    } catch (const std::exception& e) {
      // The transaction was rolled back on its way out of the block.
      desmarcar();
      erro = std::string("descida (transacao): ") + e.what();
      return total;
    }
    desmarcar();

    const TRespostaHttp ack = PostarJson(config.Endpoint + "/api/v1/sync/descida/ack",
                                         "{\"lote\":" + lote + ",\"renumerados\":" + EscreverJson(renumerados) + "}",
                                         config.Token);
    if (ack.Status != 200) {
      erro = "ACK do lote " + lote + " falhou: " + TrechoDaResposta(ack.Texto);
      return total;
    }
    const int64_t feitos = static_cast<int64_t>(itens->size()) - pulados;
    total += feitos;
    if (pulados == 0) {
      Logar("descida lote " + lote + ": " + std::to_string(feitos) + " itens aplicados");
    } else {
      Logar("descida lote " + lote + ": " + std::to_string(feitos) + " aplicados, " + std::to_string(pulados) +
                " PULADOS (ver erros acima)",
            true);
    }
    if (!falhas.empty() || !aplicados.empty()) {
      // The portal learns here which items were skipped and why; a report
      // that did not arrive must at least be in the log.
      const TRespostaHttp relato =
          PostarJson(config.Endpoint + "/api/v1/sync/descida/falhas",
                     "{\"falhas\":" + EscreverJson(falhas) + ",\"aplicados\":" + EscreverJson(aplicados) + "}",
                     config.Token);
      if (relato.Status != 200) {
        Logar("report de falhas da descida falhou: " + TextoFalhaHttp(relato), true);
      }
    }
  }
  return total;
}

}  // namespace veltrane
