// Connections from the configuration, the Firebird dialect check, the
// firebird.conf that keeps Firebird 2.5 servers reachable, and the
// dialect-neutral statement builders keyed by the row's UUID.
#include "db/u_db.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "foundation/u_log.h"
#include "foundation/u_texto.h"
#include "platform/u_plataforma.h"

namespace veltrane {

namespace {

std::string CaminhoFirebirdConf() { return PastaDoExecutavel() + "firebird.conf"; }

// The settings lines of the firebird.conf beside the program, handed to each
// Firebird attachment: the client library of this platform reads only its own
// configuration, so the file beside the program takes effect this way.
std::string ConfigFirebirdDoPrograma() {
  // An absent file shows as an empty optional and a failed read as EArquivo; both end in an empty
  // configuration, so the connection is attempted without extra settings instead of being blocked
  // by this file.
  std::optional<std::string> texto;
  try {
    texto = LerArquivo(CaminhoFirebirdConf());
  } catch (const EArquivo&) {
    return std::string();
  }
  if (!texto) return std::string();
  std::string config;
  size_t inicio = 0;
  // A last line without a line end still counts: for "a\nb" the first pass ends at 1 and the
  // second finds no line end, takes 3, the text's size, and moves inicio to 4, which stops the
  // loop.
  while (inicio < texto->size()) {
    size_t fim = texto->find('\n', inicio);
    if (fim == std::string::npos) fim = texto->size();
    std::string_view linha = Aparar(std::string_view(*texto).substr(inicio, fim - inicio));
    // The emptiness test has to come before linha[0]. A line is dropped as a comment when '#' is
    // its first character; a '#' further along stays part of the setting.
    if (!linha.empty() && linha[0] != '#') {
      config += linha;
      config += '\n';
    }
    inicio = fim + 1;
  }
  return config;
}

// Builds an SQL string literal by doubling each single quote, so O'Neil becomes 'O''Neil' and the
// text cannot end the literal early. The session flag statements below use it for their variable
// names and values.
std::string Aspas(const std::string& texto) {
  std::string r = "'";
  for (char c : texto) {
    r += c;
    if (c == '\'') r += '\'';
  }
  return r + "'";
}

}  // namespace

// ---- Connections and server checks ----------------------------------------------

void IniciarBanco() {
  // Comes before any connection because ConfigFirebirdDoPrograma reads this same file when a
  // Firebird connection opens; the AuthClient line has to be there by then.
  AjustarFirebirdConf();
  std::string libpq = LocalizarLibpq();
  if (!libpq.empty()) Logar("PostgreSQL: usando a biblioteca cliente " + libpq);
}

bool SgbdEhPostgres(const std::string& sgbd) { return MinusculasAscii(sgbd) == "postgres"; }

// Compares the driver id reported by an open connection, which is "pg", whereas SgbdEhPostgres
// compares the configuration's word, "postgres". The two texts are not interchangeable.
bool EhPostgres(const TConexao& conexao) { return MinusculasAscii(conexao.DriverId()) == "pg"; }

namespace {

std::unique_ptr<TConexao> ConectarCom(TDadosConexao dados) {
  // The file is read again for each Firebird connection, so an edit to it reaches the next
  // connection without a restart. The parameter is taken by value so that this field can be filled
  // in here.
  if (dados.Driver == TDriver::Firebird) dados.ConfigFirebird = ConfigFirebirdDoPrograma();
  auto conexao = AbrirConexao(dados);
  // The summary is dropped here because ConferirDialeto logs it itself; what matters to this
  // caller is whether it throws.
  if (!EhPostgres(*conexao)) {
    std::string resumo;
    ConferirDialeto(*conexao, resumo);  // a refusal frees the connection on its way up
  }
  return conexao;
}

TDadosConexao Dados(const std::string& sgbd, const std::string& host, int32_t porta, const std::string& banco,
                    const std::string& usuario, const std::string& senha) {
  TDadosConexao dados;
  // Whatever is not "postgres", an empty or misspelt name included, selects Firebird.
  dados.Driver = SgbdEhPostgres(sgbd) ? TDriver::Postgres : TDriver::Firebird;
  dados.Host = host;
  dados.Porta = porta;
  dados.Banco = banco;
  dados.Usuario = usuario;
  dados.Senha = senha;
  return dados;
}

}  // namespace

std::unique_ptr<TConexao> Conectar(const std::string& sgbd, const std::string& host, int32_t porta,
                                   const std::string& banco, const std::string& usuario,
                                   const std::string& senha) {
  return ConectarCom(Dados(sgbd, host, porta, banco, usuario, senha));
}

std::unique_ptr<TConexao> ConectarConfig(const TConfigAgente& config) {
  TDadosConexao dados = Dados(config.Sgbd, config.LocalHost, config.LocalPorta, config.LocalCaminho,
                              config.LocalUsuario, config.LocalSenha);
  // Set here and not in Dados because this choice exists in the configuration alone; connections
  // made through Conectar keep the default of TDadosConexao.
  dados.CharsetNone = config.CharsetNone;
  return ConectarCom(std::move(dados));
}

std::unique_ptr<TConexao> ConectarFirebird(const std::string& host, int32_t porta, const std::string& banco,
                                           const std::string& usuario, const std::string& senha) {
  return Conectar("firebird", host, porta, banco, usuario, senha);
}

// The try block covers the reading alone. The refusal of a low dialect is thrown after it, because
// inside it the handler would catch that EBanco too and turn the refusal into a warning.
void ConferirDialeto(TConexao& conexao, std::string& resumo) {
  int64_t dialeto = 0, major = 0, minor = 0;
  try {
    auto cursor =
        conexao.Consultar("select mon$sql_dialect, mon$ods_major, mon$ods_minor from mon$database");
    // This exception is caught a few lines below, so an empty mon$database is treated like an
    // unreadable one: a warning, and the connection goes on.
    if (!cursor->Proxima()) throw EBanco("mon$database sem linhas");
    dialeto = cursor->Valor(size_t{0}).ComoInteiro();
    major = cursor->Valor(size_t{1}).ComoInteiro();
    minor = cursor->Valor(size_t{2}).ComoInteiro();
  } catch (const EBanco& e) {
    // Servers without monitoring tables are let through unchecked.
    Logar(std::string("AVISO: nao consegui ler mon$database (") + e.what() + ")");
    // On this path resumo keeps whatever the caller had in it.
    return;
  }
  char texto[64];
  std::snprintf(texto, sizeof texto, "dialeto %d, ODS %d.%d", static_cast<int>(dialeto), static_cast<int>(major),
                static_cast<int>(minor));
  resumo = texto;
  // Every step of every cycle connects; the summary is logged when it is new
  // to this process's log of the day, not tens of thousands of times a day.
  static std::mutex trava;
  // One key is remembered, not a set: a process that alternates between databases with different
  // summaries logs a line at each change.
  static std::string ultimo;
  const std::string chave = ArquivoDoDia() + "|" + resumo;
  {
    // The lock spans the comparison, the store and the log call, so two threads arriving with the
    // same new summary produce one line between them.
    std::lock_guard guarda(trava);
    if (ultimo != chave) {
      ultimo = chave;
      Logar("Firebird: " + resumo);
    }
  }
  // Tested after the logging, so the log shows the dialect and ODS of a refused database as well.
  // Dialects 1 and 2 are both turned away.
  if (dialeto < 3) {
    throw EBanco("Este banco esta em DIALETO " + std::to_string(dialeto) +
                 " e o Veltrane precisa de dialeto 3. "
                 "No dialeto 1 nao existe BIGINT e as aspas nao distinguem maiusculas, entao a estrutura "
                 "do sincronizador seria criada pela metade. Converta o banco para dialeto 3 antes de "
                 "instalar. (" + resumo + ")");
  }
}

// Both strings are written on either branch, so leftovers from an earlier use cannot slip into the
// statement. The spaces are part of the fragments: with n = 1, "select " + prefixo + "1 from t" +
// sufixo gives "select first 1 1 from t" on Firebird and "select 1 from t limit 1" on PostgreSQL.
void LimiteLinhas(const TConexao& conexao, int64_t n, std::string& prefixo, std::string& sufixo) {
  if (EhPostgres(conexao)) {
    prefixo.clear();
    sufixo = " limit " + std::to_string(n);
  } else {
    prefixo = "first " + std::to_string(n) + " ";
    sufixo.clear();
  }
}

void AjustarFirebirdConf() { AjustarFirebirdConfEm(PastaDoExecutavel()); }

void AjustarFirebirdConfEm(const std::string& pasta) {
  const std::string caminho = pasta + "firebird.conf";
  std::string texto;
  try {
    if (auto existente = LerArquivo(caminho)) {
      // A mention anywhere counts, even in a commented-out line, and leaves the file untouched.
      // The block written below contains the word itself, so later starts stop here and the block
      // is not added twice.
      if (MinusculasAscii(*existente).find("authclient") != std::string::npos) return;
      // The old text's last line may lack its line end; the empty line that
      // keeps the new block apart must still be one.
      texto = *existente;
      if (!texto.empty() && texto.back() != '\n') texto += "\r\n";
      texto += "\r\n";
    } else {
      texto = "# Gerado pelo Veltrane.\r\n";
    }
    texto +=
        "# Necessario para falar com Firebird 2.5: o cliente 5 nao oferece Legacy_Auth por\r\n"
        "# omissao, e o 2.5 so fala isso. Sem esta linha a ligacao falha dizendo que a senha\r\n"
        "# esta errada - e nao esta.\r\n"
        "AuthClient = Srp256, Srp, Legacy_Auth\r\n";
    // A WireCrypt setting already in the file wins. The search runs over the old text plus the new
    // block, which does not mention the word.
    if (MinusculasAscii(texto).find("wirecrypt") == std::string::npos) texto += "WireCrypt = Enabled\r\n";
    // The file is replaced as a whole, which is why texto was started from the existing content:
    // the administrator's other settings survive only because they are in it.
    SubstituirArquivo(caminho, texto);
    Logar("firebird.conf ajustado para aceitar Firebird 2.5 (Legacy_Auth)");
  } catch (const std::exception& e) {
    // A failure ends in the log and start-up continues. The message carries the line to add by
    // hand because the server's own error would point at the password instead.
    Logar("AVISO: nao consegui escrever " + caminho + " (" + e.what() +
          "). Contra Firebird 2.5 a ligacao vai falhar dizendo que a senha esta errada; nesse caso crie o "
          "arquivo a mao com a linha: AuthClient = Srp256, Srp, Legacy_Auth");
  }
}

std::string LocalizarLibpq() {
  std::string caminho = PastaDoExecutavel() + "libpq.so.5";
  // The error_code overload keeps exists from throwing; a path that cannot be examined counts as
  // having no library there.
  std::error_code erro;
  return std::filesystem::exists(caminho, erro) ? caminho : std::string();
}

// ---- Portable statement helpers ---------------------------------------------------

const std::string& PrefixoConferido(const std::string& prefixo) {
  // Explicit ASCII ranges keep the result independent of the locale and shut out accented letters,
  // quotes and spaces. The argument itself is returned, so the check can be wrapped around a use,
  // but the reference lives no longer than the string passed in.
  bool valido = prefixo.size() == 3 || prefixo.size() == 4;
  for (char c : prefixo) {
    valido = valido && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  }
  if (!valido) throw EBanco("prefixo invalido: " + prefixo);
  return prefixo;
}

std::string IdentExato(const std::string& nome) {
  std::string r = "\"";
  for (char c : nome) {
    r += c;
    if (c == '"') r += '"';
  }
  return r + "\"";
}

void RelatarReparoDeGatilhos(const std::string& tabela, int64_t id, bool reparada, const std::string& falha) {
  const std::string onde = "\"" + tabela + "\" (id " + std::to_string(id) + ")";
  if (reparada) {
    Logar("infra REPARADA: " + onde + " - gatilhos de captura estavam faltando e foram recriados.", true);
    return;
  }
  // An empty falha is replaced by a fixed text so that the line does not end in a blank reason.
  Logar("infra NAO reparada em " + onde + ": os gatilhos continuam faltando. Motivo: " +
            (falha.empty() ? "(o banco nao devolveu erro)" : falha) + ". Tenta de novo no proximo ciclo.",
        true);
}

std::string IdDoObjeto(int64_t id) {
  char texto[24];
  // The precision sets a minimum number of digits and does not cut longer ids. The largest 64-bit
  // value takes 19 digits, a sign and the terminator, 21 characters, so 24 are enough.
  std::snprintf(texto, sizeof texto, "%.4lld", static_cast<long long>(id));
  return texto;
}

// Both servers match a quoted name exactly. Firebird stores names created without quotes in upper
// case, so the "uuid" the builders pass has to become "UUID" there, while PostgreSQL gets it as
// written.
std::string Ident(const TConexao& conexao, const std::string& nome) {
  return IdentExato(EhPostgres(conexao) ? nome : MaiusculasAscii(nome));
}

// The name goes into the statement unescaped, so it must be a constant of the code and not outside
// data. The cast turns the text parameter into a uuid, so that PostgreSQL compares and stores it
// as one.
std::string ParamUuid(const TConexao& conexao, const std::string& nome) {
  return EhPostgres(conexao) ? "cast(:" + nome + " as uuid)" : ":" + nome;
}

// Parameters are numbered by position, so values must be bound in the order of colunas. For table
// t with columns a and b, PostgreSQL gets insert into "t" ("uuid", "a", "b") values (cast(:UUID as
// uuid), :p0, :p1), and Firebird the upper-case names with a plain :UUID.
std::string MontarInsercao(const TConexao& conexao, const std::string& tabela, const std::vector<std::string>& colunas,
                           bool sobrepor_identidade) {
  std::string sql = "insert into " + Ident(conexao, tabela) + " (" + Ident(conexao, "uuid");
  for (const auto& c : colunas) sql += ", " + Ident(conexao, c);
  sql += ")";
  // The grammar wants this clause between the column list and values. On Firebird the flag has no
  // effect.
  if (sobrepor_identidade && EhPostgres(conexao)) sql += " overriding system value";
  sql += " values (" + ParamUuid(conexao, "UUID");
  for (size_t i = 0; i < colunas.size(); ++i) sql += ", :p" + std::to_string(i);
  return sql + ")";
}

std::string MontarUpsert(const TConexao& conexao, const std::string& tabela,
                         const std::vector<std::string>& colunas) {
  const std::string u = Ident(conexao, "uuid");
  const std::string sql = MontarInsercao(conexao, tabela, colunas);
  // The insert text starts with "insert into", so putting "update or " before it and the matching
  // clause after it yields Firebird's own upsert, with the same parameters.
  if (!EhPostgres(conexao)) return "update or " + sql + " matching (" + u + ")";

  std::string atribuicoes;
  for (const auto& c : colunas) {
    if (!atribuicoes.empty()) atribuicoes += ", ";
    // excluded is the row the insert proposed, so the update takes its values from there and each
    // parameter appears once in the statement.
    atribuicoes += Ident(conexao, c) + " = excluded." + Ident(conexao, c);
  }
  // With no columns besides the UUID, "do update set" would have an empty list and be a syntax
  // error; an existing row is left as it is instead.
  if (atribuicoes.empty()) return sql + " on conflict (" + u + ") do nothing";
  return sql + " on conflict (" + u + ") do update set " + atribuicoes;
}

std::string MontarUpdatePorUuid(const TConexao& conexao, const std::string& tabela,
                                const std::vector<std::string>& colunas) {
  std::string sql = "update " + Ident(conexao, tabela) + " set ";
  for (size_t i = 0; i < colunas.size(); ++i) {
    // The numbering matches MontarInsercao, so one set of bound values fits either statement. Only
    // the comma depends on i being above 0.
    sql += (i ? ", " : "") + Ident(conexao, colunas[i]) + " = :p" + std::to_string(i);
  }
  return sql + " where " + Ident(conexao, "uuid") + " = " + ParamUuid(conexao, "UUID");
}

std::string MontarDeletePorUuid(const TConexao& conexao, const std::string& tabela) {
  // The parameter here is :sid, unlike the :UUID of the insert and update builders; callers have
  // to bind that name.
  return "delete from " + Ident(conexao, tabela) + " where " + Ident(conexao, "uuid") + " = " +
         ParamUuid(conexao, "sid");
}

// Selects a constant and stops at one row, so no column data is fetched; whether the first step of
// the cursor finds a row is the answer.
bool ExisteUuid(TConexao& conexao, const std::string& tabela, const std::string& uuid) {
  std::string prefixo, sufixo;
  LimiteLinhas(conexao, 1, prefixo, sufixo);
  auto cursor = conexao.Consultar("select " + prefixo + "1 from " + Ident(conexao, tabela) + " where " +
                                      Ident(conexao, "uuid") + " = " + ParamUuid(conexao, "sid") + sufixo,
                                  {{"sid", uuid}});
  return cursor->Proxima();
}

// The name is compared as given on both servers, with no upper-casing for Firebird, so it must be
// spelled as in the catalogue. An unknown table matches nothing and gives an empty list, the same
// as a table without a key. The columns are sorted by their place in the key, which can differ
// from their place in the table: a key (b, a) comes back as b, a.
std::vector<TColunaDaChave> ChaveAscendenteDe(TConexao& conexao, const std::string& tabela) {
  // Each query gives the key's columns in order, each with 1 when it is an
  // integer column. PostgreSQL: type oids 21, 23 and 20 (int2, int4, int8);
  // a primary key's index is a btree, ascending in every column. Firebird:
  // field types 7, 8 and 16 with scale 0 (smallint, integer, bigint); a
  // descending index cannot serve an ascending walk.
  auto cursor = conexao.Consultar(
      EhPostgres(conexao)
          ? "select a.attname, case when a.atttypid in (20, 21, 23) then 1 else 0 end from pg_index i join "
            "pg_attribute a on a.attrelid = i.indrelid and a.attnum = any(i.indkey) where i.indrelid = "
            "to_regclass(quote_ident(:tab)) and i.indisprimary order by array_position(i.indkey::int2[], a.attnum)"
          : "select trim(s.rdb$field_name), iif(f.rdb$field_type in (7, 8, 16) and coalesce(f.rdb$field_scale, 0) = "
            "0, 1, 0) from rdb$relation_constraints rc join rdb$indices i on i.rdb$index_name = rc.rdb$index_name "
            "join rdb$index_segments s on s.rdb$index_name = rc.rdb$index_name join rdb$relation_fields rf on "
            "rf.rdb$relation_name = rc.rdb$relation_name and rf.rdb$field_name = s.rdb$field_name join rdb$fields f "
            "on f.rdb$field_name = rf.rdb$field_source where rc.rdb$relation_name = :tab and rc.rdb$constraint_type "
            "= 'PRIMARY KEY' and coalesce(i.rdb$index_type, 0) = 0 order by s.rdb$field_position",
      {{"tab", tabela}});
  std::vector<TColunaDaChave> colunas;
  while (cursor->Proxima()) colunas.push_back({cursor->Valor(size_t{0}).ComoTexto(), cursor->Valor(1).ComoInteiro() == 1});
  return colunas;
}

std::vector<std::string> ChaveInteiraDe(TConexao& conexao, const std::string& tabela) {
  std::vector<std::string> nomes;
  for (auto& coluna : ChaveAscendenteDe(conexao, tabela)) {
    // One other column voids the whole answer, names already gathered included, because part of a
    // key does not identify a row. A key of an integer ID and a varchar COD gives an empty list,
    // not ID alone.
    if (!coluna.Inteira) return {};
    nomes.push_back(std::move(coluna.Nome));
  }
  return nomes;
}

void MarcarAplicando(TConexao& conexao, const std::string& prefixo, bool ligado) {
  if (EhPostgres(conexao)) {
    // The last argument, false, gives the setting session scope; with true it would end with the
    // transaction. PostgreSQL requires a dot in the name of a custom setting. Clearing stores an
    // empty text, since set_config has no way to remove the setting.
    conexao.ValorUnico("select set_config(" + Aspas(MinusculasAscii(PrefixoConferido(prefixo)) + ".aplicando") + ", " +
                       Aspas(ligado ? "1" : "") + ", false)");
  } else {
    // The block runs RDB$SET_CONTEXT as a statement without a result to fetch. Setting the
    // variable to NULL removes it from the session.
    std::string nome = Aspas(MaiusculasAscii(PrefixoConferido(prefixo)) + "X");
    conexao.Executar("EXECUTE BLOCK AS BEGIN RDB$SET_CONTEXT('USER_SESSION', " + nome + ", " +
                     (ligado ? "'1'" : "NULL") + "); END");
  }
}

void MarcarAplicandoLinha(TConexao& conexao, const std::string& prefixo, int64_t tabela, const std::string& uuid) {
  // The triggers compare "{table id}:{UUID}" with the row they fire for; the
  // UUID goes as a parameter, never into the statement's text.
  const std::string id = std::to_string(tabela);
  // The table id is a number formatted here, so it can stand in the text. For table 7 the value is
  // "7:" followed by the UUID.
  if (EhPostgres(conexao)) {
    // uuid::text is the form the trigger compares: lower case with hyphens,
    // whatever form the cloud sent.
    conexao.ValorUnico("select set_config(" + Aspas(MinusculasAscii(PrefixoConferido(prefixo)) + ".aplicando") +
                           ", '" + id + ":' || cast(:u as uuid)::text, false)",
                       {{"u", uuid}});
  } else {
    // rdb$database has exactly one row, so the function is called once. Firebird does no
    // normalising here: beyond the trimming, letter case and hyphens must already match what the
    // row holds.
    conexao.ValorUnico("select rdb$set_context('USER_SESSION', " + Aspas(MaiusculasAscii(PrefixoConferido(prefixo)) + "X") +
                           ", :v) from rdb$database",
                       {{"v", id + ":" + std::string(Aparar(uuid))}});
  }
}

void JournalarLinha(TConexao& conexao, const std::string& prefixo, int64_t tabela, const std::string& uuid, char op) {
  // The operation is placed in the statement's text and not bound, so this check must come before
  // either statement is built.
  if (op != 'I' && op != 'U' && op != 'D') throw EBanco(std::string("operacao de journal invalida: ") + op);
  const std::string id = std::to_string(tabela);
  if (EhPostgres(conexao)) {
    const std::string p = MinusculasAscii(PrefixoConferido(prefixo));
    // ID and TX, which the Firebird statement fills in, are not named here, so any further columns
    // of this table take their defaults.
    conexao.Executar("insert into " + p + "j (tb, sid, op) values (" + id + ", cast(:sid as uuid), '" + op + "')",
                     {{"sid", uuid}});
  } else {
    const std::string p = MaiusculasAscii(PrefixoConferido(prefixo));
    // The id comes from the generator named after the prefix with G. Generators stand outside
    // transactions, so a rollback leaves a gap in the ids, while TX records the transaction that
    // wrote the line.
    conexao.Executar("insert into " + p + "J (ID, TB, SID, OP, TX) values (gen_id(" + p + "G, 1), " + id + ", :sid, '" +
                         op + "', current_transaction)",
                     {{"sid", uuid}});
  }
}

// The cache belongs to the process and its key is the table name alone, so the first connection to
// ask settles the answer for later ones. Entries are not erased, and map nodes stay in place as
// others are added, so the returned reference remains valid.
const std::vector<std::string>& ComputadasDe(TConexao& conexao, const std::string& tabela) {
  static std::map<std::string, std::vector<std::string>> cache;
  const std::string chave = MaiusculasAscii(tabela);
  if (auto achado = cache.find(chave); achado != cache.end()) return achado->second;

  std::vector<std::string> colunas;
  try {
    std::unique_ptr<TCursor> cursor;
    if (EhPostgres(conexao)) {
      // is_generated marks columns computed from an expression. Identity columns have their own
      // catalogue field and are not in this list. The name is matched as given here, while the
      // Firebird query uses the upper-case key.
      cursor = conexao.Consultar(
          "select column_name f from information_schema.columns  where table_schema = 'public' and "
          "table_name = :t and is_generated = 'ALWAYS'",
          {{"t", tabela}});
    } else {
      cursor = conexao.Consultar(
          "select trim(rf.rdb$field_name) f from rdb$relation_fields rf join rdb$fields fs on "
          "fs.rdb$field_name = rf.rdb$field_source where rf.rdb$relation_name = :t and "
          "fs.rdb$computed_source is not null",
          {{"t", chave}});
    }
    while (cursor->Proxima()) colunas.push_back(MaiusculasAscii(std::string(Aparar(cursor->Valor(size_t{0}).ComoTexto()))));
  } catch (const EBanco& e) {
    // Execution goes on to the store below, so the incomplete list is kept and the lookup is not
    // tried again in this process.
    Logar("ComputadasDe(" + chave + ") falhou (segue sem exclusao): " + e.what(), true);
  }
  return cache[chave] = std::move(colunas);
}

// Works like ComputadasDe, with its own cache under the same kind of key. Column names are stored
// in upper case on both servers, so a search in the result must use upper case even for
// PostgreSQL.
const std::map<std::string, TColInfo>& TiposDe(TConexao& conexao, const std::string& tabela) {
  static std::map<std::string, std::map<std::string, TColInfo>> cache;
  const std::string chave = MaiusculasAscii(tabela);
  if (auto achado = cache.find(chave); achado != cache.end()) return achado->second;

  std::map<std::string, TColInfo> tipos;
  try {
    if (EhPostgres(conexao)) {
      auto cursor = conexao.Consultar(
          "select column_name f, data_type tp from information_schema.columns  where table_schema = "
          "'public' and table_name = :t",
          {{"t", tabela}});
      while (cursor->Proxima()) {
        TColInfo info;
        // PostgreSQL's type name is turned into the Firebird code for the same kind, so users of
        // the map deal with one set of codes. Types other than dates and times become 0.
        info.Tipo = TipoPgParaCodigo(cursor->Valor(size_t{1}).ComoTexto());
        tipos[MaiusculasAscii(std::string(Aparar(cursor->Valor(size_t{0}).ComoTexto())))] = info;
      }
    } else {
      // In Firebird a column's type sits in rdb$fields, under the domain named by
      // rdb$field_source, hence the join; a column declared without a domain gets an automatic
      // one.
      auto cursor = conexao.Consultar(
          "select trim(rf.rdb$field_name) f, fs.rdb$field_type tp, coalesce(fs.rdb$field_sub_type,0) st from "
          "rdb$relation_fields rf join rdb$fields fs on fs.rdb$field_name = rf.rdb$field_source where "
          "rf.rdb$relation_name = :t",
          {{"t", chave}});
      while (cursor->Proxima()) {
        TColInfo info;
        info.Tipo = static_cast<int32_t>(cursor->Valor(size_t{1}).ComoInteiro());
        info.Sub = static_cast<int32_t>(cursor->Valor(size_t{2}).ComoInteiro());
        tipos[MaiusculasAscii(std::string(Aparar(cursor->Valor(size_t{0}).ComoTexto())))] = info;
      }
    }
  } catch (const EBanco& e) {
    Logar("TiposDe(" + chave + ") falhou - data/hora podem quebrar nesta tabela: " + e.what(), true);
  }
  return cache[chave] = std::move(tipos);
}

int32_t TipoPgParaCodigo(const std::string& tipo) {
  std::string t = MinusculasAscii(Aparar(tipo));
  // Must come before the "time" test, since "timestamp without time zone" also starts with "time"
  // and would be taken for 13. rfind with position 0 is a starts-with test, so the variants with a
  // precision or time zone match too.
  if (t.rfind("timestamp", 0) == 0) return 35;
  if (t.rfind("time", 0) == 0) return 13;
  if (t == "date") return 12;
  return 0;
}

namespace {

// The caller must have checked that pos + n lies within the text, as there is no bounds test here.
// The error quotes the whole text, not just the failing digits.
int Numero(const std::string& texto, size_t pos, size_t n) {
  int valor = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = texto[i];
    if (c < '0' || c > '9') {
      throw EConversao("'" + texto + "' nao e uma data/hora valida");
    }
    valor = valor * 10 + (c - '0');
  }
  return valor;
}

// The fraction of a second after the seconds at `pos` (".250" is 250000
// microseconds; digits past the sixth are dropped); 0 without one. The rows
// travel with milliseconds, and a value written back from the cloud must keep
// them: dropping them would change the customer's data on every round trip.
int Fracao(const std::string& texto, size_t pos) {
  if (pos >= texto.size() || texto[pos] != '.') return 0;
  int micro = 0, escala = 100000;
  for (size_t i = pos + 1; i < texto.size() && texto[i] >= '0' && texto[i] <= '9'; ++i, escala /= 10) {
    // For ".25" this adds 2 * 100000 and 5 * 10000, giving 250000. After the sixth digit the
    // integer division brings escala to 0, so further digits are passed over without effect.
    if (escala > 0) micro += (texto[i] - '0') * escala;
  }
  return micro;
}

// 2024 and 2000 are leap years; 1900 is not, being divisible by 100 but not by 400.
bool AnoBissexto(int ano) { return (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0; }

}  // namespace

TDataHora TextoParaDataHora(const std::string& texto) {
  TDataHora r;  // the zero date-time
  // The separators decide the form, and the length test comes first so that the indexed positions
  // exist. Text of neither form falls through and returns the zero date-time without an error,
  // which is why DataHoraDaColuna checks the shape before calling this.
  if (texto.size() >= 10 && texto[4] == '-' && texto[7] == '-') {
    r.Ano = Numero(texto, 0, 4);
    r.Mes = Numero(texto, 5, 2);
    r.Dia = Numero(texto, 8, 2);
    static const int dias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A month outside 1 to 12 gives 0 as the last day, so the next test refuses it whatever the
    // day is. For February 2024 it is 28 + 1 = 29; for February 2023 it stays 28 and the 29th is
    // refused.
    int ultimo = (r.Mes >= 1 && r.Mes <= 12) ? dias[r.Mes - 1] + (r.Mes == 2 && AnoBissexto(r.Ano) ? 1 : 0) : 0;
    if (r.Ano < 1 || r.Dia < 1 || r.Dia > ultimo) throw EConversao("'" + texto + "' nao e uma data valida");
    // A shorter tail is not an error here: "2024-03-05 10:20" has 16 characters and is read as
    // midnight of that day.
    if (texto.size() >= 19 && (texto[10] == 'T' || texto[10] == ' ')) {
      r.Hora = Numero(texto, 11, 2);
      r.Minuto = Numero(texto, 14, 2);
      r.Segundo = Numero(texto, 17, 2);
      r.Microssegundo = Fracao(texto, 19);
    }
  } else if (texto.size() >= 8 && texto[2] == ':' && texto[5] == ':') {
    r.Hora = Numero(texto, 0, 2);
    r.Minuto = Numero(texto, 3, 2);
    r.Segundo = Numero(texto, 6, 2);
    r.Microssegundo = Fracao(texto, 8);
  }
  // Covers both forms, and the zero date-time passes. A leap second, written as 60, is refused.
  if (r.Hora > 23 || r.Minuto > 59 || r.Segundo > 59) {
    throw EConversao("'" + texto + "' nao e uma hora valida");
  }
  return r;
}

namespace {

bool SoDigitos(const std::string& texto, size_t pos, size_t n) {
  // A range running past the end answers false, so the parsers below can ask about positions that
  // may not exist.
  if (pos + n > texto.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (texto[i] < '0' || texto[i] > '9') return false;
  }
  return true;
}

// Where a time "hh:nn:ss[.fff...]" starting at `pos` ends, or npos when
// none starts there.
size_t FimDaHora(const std::string& texto, size_t pos) {
  // The order matters: the length is proven before the separators are indexed. Shape alone is
  // judged, so "99:99:99" passes here and is refused later by TextoParaDataHora.
  if (!SoDigitos(texto, pos, 2) || pos + 8 > texto.size() || texto[pos + 2] != ':' || !SoDigitos(texto, pos + 3, 2) ||
      texto[pos + 5] != ':' || !SoDigitos(texto, pos + 6, 2)) {
    return std::string::npos;
  }
  pos += 8;
  if (pos < texto.size() && texto[pos] == '.') {
    // A point needs at least one digit after it; "10:20:30." is no time at all, not a time
    // followed by stray text.
    if (!SoDigitos(texto, pos + 1, 1)) return std::string::npos;
    for (++pos; pos < texto.size() && texto[pos] >= '0' && texto[pos] <= '9';) ++pos;
  }
  return pos;
}

// Where a zone suffix ("Z", "+hh", "+hhnn", "+hh:nn", or with "-") starting
// at `pos` ends; `pos` itself when there is none.
size_t FimDoFuso(const std::string& texto, size_t pos) {
  if (pos >= texto.size()) return pos;
  if (texto[pos] == 'Z') return pos + 1;
  if ((texto[pos] != '+' && texto[pos] != '-') || !SoDigitos(texto, pos + 1, 2)) return pos;
  size_t fim = pos + 3;
  // From position 0, "+03:00" ends at 6, "+0300" at 5 and "+03" at 3. A dangling colon, as in
  // "+03:", also stops at 3, and the caller refuses the leftover character.
  if (fim < texto.size() && texto[fim] == ':' && SoDigitos(texto, fim + 1, 2)) return fim + 3;
  if (SoDigitos(texto, fim, 2)) return fim + 2;
  return fim;
}

}  // namespace

bool EhDataHoraPropriaDoPg(const std::string& texto, int32_t tipo) {
  if (tipo != 12 && tipo != 35) return false;
  if (texto == "infinity" || texto == "-infinity") return true;
  std::string t = texto;
  const bool antes_de_cristo = t.size() > 3 && t.compare(t.size() - 3, 3, " BC") == 0;
  // The suffix is removed so that the rest is parsed like any other date: "0044-03-15 BC" becomes
  // ten characters with a four-digit year, which the next test accepts because the era was noted.
  if (antes_de_cristo) t.resize(t.size() - 3);
  size_t ano = 0;
  while (ano < t.size() && t[ano] >= '0' && t[ano] <= '9') ++ano;
  // A four-digit year of our era is the agent's own form, read strictly.
  if (ano < 4 || (ano == 4 && !antes_de_cristo)) return false;
  // After the year come six characters, "-mm-dd". For "12345-06-07" the year has 5 digits and 5 +
  // 6 = 11 is the whole length. Month and day are checked as digits, not as ranges.
  if (t.size() < ano + 6 || t[ano] != '-' || !SoDigitos(t, ano + 1, 2) || t[ano + 3] != '-' ||
      !SoDigitos(t, ano + 4, 2)) {
    return false;
  }
  const size_t pos = ano + 6;
  if (pos == t.size()) return true;
  // The time must reach the very end, so a zone suffix makes this false. When there is no time,
  // FimDaHora gives npos, which cannot equal the size.
  return tipo == 35 && t[pos] == ' ' && FimDaHora(t, pos + 1) == t.size();
}

TValor DataHoraDaColuna(const std::string& texto, int32_t tipo) {
  const std::string citado = "'" + TrechoLimitado(texto, 64) + "'";
  // The shape first: a text the lenient reader would take as the zero date,
  // or read only in part, must not become some other value.
  bool tem_data = false, tem_hora = false;
  size_t pos = 0;
  if (texto.size() >= 10 && texto[4] == '-' && texto[7] == '-') {
    tem_data = true;
    pos = 10;
    // Past a separator pos is 11, and that is what tells the next step to look for a time; a bare
    // date stays at 10.
    if (pos < texto.size() && (texto[pos] == 'T' || texto[pos] == ' ')) ++pos;
  }
  if (!tem_data || pos > 10) {
    const size_t fim = FimDaHora(texto, pos);
    if (fim != std::string::npos) {
      tem_hora = true;
      pos = FimDoFuso(texto, fim);
    }
  }
  // The last condition catches a separator with nothing behind it: in "2024-03-05T" pos is 11,
  // equal to the size, yet no time was found. The first refuses an empty text, the second anything
  // left over after the parts that were read.
  if ((!tem_data && !tem_hora) || pos != texto.size() || (tem_data && texto.size() > 10 && !tem_hora)) {
    throw EConversao(citado + " nao e uma data/hora valida");
  }
  const TDataHora m = TextoParaDataHora(texto);  // digits and ranges
  if (tipo == 12) {
    if (!tem_data) throw EConversao(citado + " e uma hora e nao cabe numa coluna de data");
    // A time of day of exactly zero is let through, since dropping it loses nothing.
    if (m.Hora || m.Minuto || m.Segundo || m.Microssegundo) {
      throw EConversao(citado + " tem hora do dia e nao cabe numa coluna de data");
    }
    return TValor::Data(m.Ano, m.Mes, m.Dia);
  }
  if (tipo == 13) {
    if (tem_data) throw EConversao(citado + " tem data e nao cabe numa coluna de hora");
    return TValor::Hora(m.Hora, m.Minuto, m.Segundo, m.Microssegundo);
  }
  // Any tipo other than 12 and 13 arrives here and is treated as a timestamp. A date alone is
  // accepted and means midnight, as the time fields of m are still zero.
  if (!tem_data) throw EConversao(citado + " e so uma hora e nao cabe numa coluna de data e hora");
  return TValor::DataHora(m);
}

bool ErroDeBloqueio(const std::string& mensagem) {
  const std::string m = MinusculasAscii(mensagem);
  for (const char* marca : {"deadlock", "lock conflict", "concurrent update", "object is in use"}) {
    if (m.find(marca) != std::string::npos) return true;
  }
  return false;
}

bool ErroDeBloqueio(const EBanco& erro) {
  const std::string& estado = erro.SqlState();
  return estado == "40001" || estado == "40P01" || estado == "55P03" || ErroDeBloqueio(std::string(erro.what()));
}

}  // namespace veltrane
