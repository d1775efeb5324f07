// Descriptors, manifest and signatures of Firebird tables, from the system
// tables. The signature is computed from the descriptor's pieces by the same
// routine the cloud uses on the descriptors it receives.
#include "capture_fb/u_estrutura.h"

#include <set>

#include "capture_fb/u_captura_fb3.h"
#include "db/u_db.h"
#include "foundation/u_assinatura.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"

namespace veltrane {

namespace {

// Reads the Firebird system tables and turns each user table into a JSON descriptor of columns,
// primary key and foreign keys. The same descriptor feeds two outputs: the manifest, which adds
// row counts and leaves out capture and excluded tables, and the signature, which is computed from
// the structure without the count. Small readers turn catalogue rows into JSON, and EstruturaDe
// joins them, so a change in any reader alters both manifest and signature. A separate diagnostic
// routine only logs what it finds in a database.
std::string Texto(const TCursor& cursor, size_t coluna) {
  const TValor& v = cursor.Valor(coluna);
  return v.EhNulo() ? std::string() : std::string(Aparar(v.ComoTexto()));
}

// A NULL becomes 0, so callers cannot tell the two apart and treat 0 as "not given".
int64_t Inteiro(const TCursor& cursor, size_t coluna) {
  const TValor& v = cursor.Valor(coluna);
  return v.EhNulo() ? 0 : v.ComoInteiro();
}

// CamposDe reads these columns by position, 0 to 7, so the select list cannot be reordered alone.
// The character set is a left join because numeric and date columns have none and would otherwise
// vanish. The order by field position fixes the order of the descriptor.
const char* kSqlCampos =
    "select trim(rf.rdb$field_name) nome, f.rdb$field_type ft,   coalesce(f.rdb$field_sub_type,0) sub, "
    "coalesce(f.rdb$field_scale,0) scale,   coalesce(f.rdb$field_precision,0) prec, "
    "coalesce(f.rdb$character_length,0) charlen,   coalesce(rf.rdb$null_flag,0) notnull, "
    "trim(cs.rdb$character_set_name) charset from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = "
    "rf.rdb$field_source left join rdb$character_sets cs on cs.rdb$character_set_id = f.rdb$character_set_id where "
    "rf.rdb$relation_name = :tab order by rf.rdb$field_position";

// The segment position keeps a composite key in its declared order.
const char* kSqlChavePrimaria =
    "select trim(s.rdb$field_name) campo from rdb$relation_constraints rc join rdb$index_segments s on "
    "s.rdb$index_name = rc.rdb$index_name where rc.rdb$relation_name = :tab and rc.rdb$constraint_type = 'PRIMARY "
    "KEY' order by s.rdb$field_position";

// Gives one row per column of each key, paired with the referenced column at the same index
// position. FksDe groups consecutive rows, so the order by constraint name is required, not
// cosmetic.
const char* kSqlFks =
    "select trim(rc.rdb$constraint_name) constr, trim(si.rdb$field_name) campo,        trim(rc2.rdb$relation_name) "
    "tabref, trim(sr.rdb$field_name) camporef from rdb$relation_constraints rc join rdb$ref_constraints ref on "
    "ref.rdb$constraint_name = rc.rdb$constraint_name join rdb$relation_constraints rc2 on rc2.rdb$constraint_name = "
    "ref.rdb$const_name_uq join rdb$index_segments si on si.rdb$index_name = rc.rdb$index_name left join "
    "rdb$index_segments sr on sr.rdb$index_name = rc2.rdb$index_name      and sr.rdb$field_position = "
    "si.rdb$field_position where rc.rdb$relation_name = :tab and rc.rdb$constraint_type = 'FOREIGN KEY' order by "
    "rc.rdb$constraint_name, si.rdb$field_position";

// The five column names must all be present, so an ordinary table whose name merely ends in J is
// passed over. Views are left out.
const char* kSqlPrefixoPeloJournal =
    "select trim(r.rdb$relation_name) n from rdb$relations r where coalesce(r.rdb$system_flag,0)=0 and r.rdb$view_blr "
    "is null and trim(r.rdb$relation_name) like '%J' and (select count(*) from rdb$relation_fields f where "
    "f.rdb$relation_name = r.rdb$relation_name      and trim(f.rdb$field_name) in ('ID','TB','SID','OP','TX')) = 5";

// Entries must be in upper case, because EhTabelaExcluida converts the name before comparing.
const char* kExcluidas[] = {"SINC", "SINC_BLOB", "SINC_QUARENTENA", "SINCRONIZAR", "REGRAS_FILTRO_SINC", "PROCESSOS",
                            "RIVAVE_REPLICACAO"};


// The descriptor without the row count: what the signature is made of.
TJson EstruturaDe(TConexao& conexao, const std::string& tabela) {
  // The row count stays out because the signature must not change whenever rows are added or
  // deleted.
  TJson descritor;
  descritor["nome"] = tabela;
  descritor["campos"] = CamposDe(conexao, tabela);
  descritor["chaveprimaria"] = ChavePrimariaDe(conexao, tabela);
  descritor["fks"] = FksDe(conexao, tabela);
  return descritor;
}

}  // namespace

bool EhTabelaExcluida(const std::string& tabela) {
  const std::string nome = MaiusculasAscii(tabela);
  for (const char* excluida : kExcluidas) {
    if (nome == excluida) return true;
  }
  return false;
}

// The integer types with a negative scale are fixed-point numbers: type 8 with scale -2 is
// NUMERIC, with scale 0 INTEGER. The subtype matters only for blobs. CamposDe compares these exact
// texts, so renaming one here changes which attributes a column gets.
std::string NomeTipoFb(int32_t tipo, int32_t sub, int32_t escala) {
  switch (tipo) {
    case 7: return escala < 0 ? "NUMERIC" : "SMALLINT";
    case 8: return escala < 0 ? "NUMERIC" : "INTEGER";
    case 16: return escala < 0 ? "NUMERIC" : "BIGINT";
    case 10: return "FLOAT";
    case 27: return "DOUBLE PRECISION";
    case 12: return "DATE";
    case 13: return "TIME";
    case 35: return "TIMESTAMP";
    case 14: return "CHAR";
    case 37: return "VARCHAR";
    case 23: return "BOOLEAN";
    case 261: return sub == 1 ? "BLOB SUB_TYPE TEXT" : "BLOB SUB_TYPE BINARY";
    default: return "UNKNOWN";
  }
}

// Looks at a single non-null value and takes a zero byte as the sign of binary content. An empty
// table or a failed query leaves the column as text; the failure is logged but does not stop the
// descriptor.
bool BlobTemBinario(TConexao& conexao, const std::string& tabela, const std::string& coluna) {
  try {
    auto cursor = conexao.Consultar("select first 1 " + IdentExato(coluna) + " as v from " + IdentExato(tabela) + " where " +
                                    IdentExato(coluna) + " is not null");
    if (!cursor->Proxima()) return false;
    const TValor& v = cursor->Valor(size_t{0});
    return !v.EhNulo() && v.Conteudo().find('\0') != std::string::npos;
  } catch (const std::exception& e) {
    Logar("aviso: nao consegui amostrar o blob " + tabela + "." + coluna + " (" + e.what() + ")");
    return false;
  }
}

TJson CamposDe(TConexao& conexao, const std::string& tabela) {
  // The rows are read first: the blob sample runs its own query.
  struct TLinha {
    std::string Nome, Charset;
    int64_t Tipo, Sub, Escala, Precisao, Tamanho, NotNull;
  };
  std::vector<TLinha> linhas;
  {
    auto cursor = conexao.Consultar(kSqlCampos, {{"tab", tabela}});
    while (cursor->Proxima()) {
      // The values follow the struct's order, not the query's: Charset is the second member but
      // column 7 of the select, so the integers start again at column 1.
      linhas.push_back({Texto(*cursor, 0), Texto(*cursor, 7), Inteiro(*cursor, 1), Inteiro(*cursor, 2),
                        Inteiro(*cursor, 3), Inteiro(*cursor, 4), Inteiro(*cursor, 5), Inteiro(*cursor, 6)});
    }
  }
  TJson campos = TJson::array();
  for (const auto& l : linhas) {
    std::string tipo = NomeTipoFb(static_cast<int32_t>(l.Tipo), static_cast<int32_t>(l.Sub), static_cast<int32_t>(l.Escala));
    // Only columns declared as text are sampled. The sampled result becomes the column's type in
    // the descriptor, and through EstruturaDe part of what is signed.
    if (tipo == "BLOB SUB_TYPE TEXT" && BlobTemBinario(conexao, tabela, l.Nome)) tipo = "BLOB SUB_TYPE BINARY";
    TJson campo;
    campo["nome"] = l.Nome;
    campo["tipo"] = tipo;
    campo["notnull"] = l.NotNull == 1;
    // The catalogue stores the scale as a negative number, so -2 is written as 2. A precision of 0
    // means none was recorded, and the size is then left out instead of being sent as 0.
    if (tipo == "NUMERIC") {
      if (l.Precisao > 0) campo["tamanho"] = l.Precisao;
      campo["escala"] = -l.Escala;
    } else if (tipo == "CHAR" || tipo == "VARCHAR") {
      // The length is in characters, not bytes, whatever the character set.
      if (l.Tamanho > 0) campo["tamanho"] = l.Tamanho;
      if (!l.Charset.empty()) campo["charset"] = l.Charset;
    }
    campos.push_back(std::move(campo));
  }
  return campos;
}

// A table without a primary key gives an empty array, not a null.
TJson ChavePrimariaDe(TConexao& conexao, const std::string& tabela) {
  TJson chave = TJson::array();
  auto cursor = conexao.Consultar(kSqlChavePrimaria, {{"tab", tabela}});
  while (cursor->Proxima()) chave.push_back(Texto(*cursor, 0));
  return chave;
}

TJson FksDe(TConexao& conexao, const std::string& tabela) {
  TJson fks = TJson::array();
  std::string atual;
  auto cursor = conexao.Consultar(kSqlFks, {{"tab", tabela}});
  while (cursor->Proxima()) {
    std::string restricao = Texto(*cursor, 0);
    // A new constraint name opens a new entry, while further rows of the same name add columns to
    // the last one. A two-column key gives two rows but one object with two items in each list.
    if (fks.empty() || restricao != atual) {
      atual = restricao;
      TJson fk;
      fk["campos"] = TJson::array();
      fk["tabelaref"] = Texto(*cursor, 2);
      fk["camposref"] = TJson::array();
      fks.push_back(std::move(fk));
    }
    fks.back()["campos"].push_back(Texto(*cursor, 1));
    // The left join gives NULL when the referenced index has no segment at that position; nothing
    // is added then, and camposref may be shorter than campos.
    if (!cursor->Valor(size_t{3}).EhNulo()) fks.back()["camposref"].push_back(Texto(*cursor, 3));
  }
  return fks;
}

// A failed count also gives 0, so that one unreadable table does not stop the manifest. A 0
// therefore does not prove that the table is empty.
int64_t ContarLinhas(TConexao& conexao, const std::string& tabela) {
  try {
    return conexao.ValorUnico("select count(*) from " + IdentExato(tabela)).ComoInteiro();
  } catch (const std::exception&) {
    return 0;
  }
}

TJson DescritorTabelaFb(TConexao& conexao, const std::string& tabela) {
  TJson descritor = EstruturaDe(conexao, tabela);
  descritor["qtdlinhas"] = ContarLinhas(conexao, tabela);
  return descritor;
}

bool TabelaForaDoManifesto(const std::string& tabela, const std::string& prefixo) {
  // The name is converted because TabelasDoPrefixo returns upper case. With an empty prefix the
  // check is skipped, since it would otherwise match tables named just J, B or C.
  if (!prefixo.empty() && TabelasDoPrefixo(prefixo).count(MaiusculasAscii(tabela))) return true;
  return EhTabelaExcluida(tabela);
}

std::string PrefixoPeloJournal(TConexao& conexao) {
  auto cursor = conexao.Consultar(kSqlPrefixoPeloJournal);
  // Takes the first journal the query yields, and the query sets no order; with several
  // installations in one database the caller should pass the prefix.
  if (!cursor->Proxima()) return std::string();
  std::string nome = Texto(*cursor, 0);
  // Drops the final J: ABCJ gives ABC. The test for an empty name keeps size() - 1 from wrapping
  // around.
  return nome.empty() ? nome : nome.substr(0, nome.size() - 1);
}

std::string MontarManifesto(const std::string& host, int32_t porta, const std::string& banco,
                            const std::string& usuario, const std::string& senha, const std::string& prefixo,
                            const std::string& codigo) {
  auto conexao = ConectarFirebird(host, porta, banco, usuario, senha);
  std::string p = prefixo.empty() ? PrefixoPeloJournal(*conexao) : prefixo;

  // All names are read before the descriptors are built, so this cursor is closed by the time each
  // table runs its own queries.
  std::vector<std::string> nomes;
  {
    auto cursor = conexao->Consultar(
        "select trim(rdb$relation_name) nome from rdb$relations where rdb$view_blr is null and "
        "coalesce(rdb$system_flag,0)=0 order by rdb$relation_name");
    while (cursor->Proxima()) nomes.push_back(Texto(*cursor, 0));
  }
  TJson tabelas = TJson::array();
  const std::set<std::string> de_captura = TabelasDeCaptura(*conexao);
  for (const auto& nome : nomes) {
    // The two filters complement each other: the first goes by the name under this prefix and by
    // the excluded list, the second by shape and so also catches the capture tables of other
    // installations.
    if (!TabelaForaDoManifesto(nome, p) && !de_captura.count(nome)) tabelas.push_back(DescritorTabelaFb(*conexao, nome));
  }
  TJson documento;
  documento["codigo"] = codigo;
  documento["manifesto"]["sgbd"] = "firebird3";
  documento["manifesto"]["tabelas"] = tabelas;
  documento["maquina"]["nome"] = "DEV-AGENTE";
  documento["maquina"]["so"] = "Windows";
  Logar("manifesto montado: " + std::to_string(tabelas.size()) + " tabelas");
  return EscreverJson(documento);
}

std::string AssinaturaFks(TConexao& conexao, const std::string& tabela) {
  TJson estrutura;
  estrutura["nome"] = "";
  estrutura["campos"] = TJson::array();
  estrutura["chaveprimaria"] = TJson::array();
  // Only the foreign keys are filled in; the other members are present but empty so that
  // TextoDaAssinatura receives a complete descriptor.
  estrutura["fks"] = FksDe(conexao, tabela);
  std::string texto = TextoDaAssinatura(estrutura, TDialetoAssinatura::Firebird);
  auto fk = texto.find("|FK:");
  // Cuts the text from the first foreign key marker to the end. A table without foreign keys has
  // no marker and gives an empty string.
  return fk == std::string::npos ? std::string() : texto.substr(fk);
}

// Signs the same structure that the manifest sends, so both sides work from equal pieces.
std::string AssinaturaTabelaFb(TConexao& conexao, const std::string& tabela) {
  return AssinaturaDoDescritor(EstruturaDe(conexao, tabela), TDialetoAssinatura::Firebird);
}

void DiagnosticoFirebird(const std::string& host, int32_t porta, const std::string& banco,
                         const std::string& usuario, const std::string& senha) {
  Logar("conectando ao Firebird " + host + ":" + std::to_string(porta) + " " + banco);
  auto conexao = ConectarFirebird(host, porta, banco, usuario, senha);
  Logar("conectado.");
  auto contar = [&](const std::string& sql) { return conexao->ValorUnico(sql).ComoInteiro(); };
  Logar("tabelas de usuario: " +
        std::to_string(contar("select count(*) n from rdb$relations where rdb$view_blr is null and "
                              "coalesce(rdb$system_flag,0)=0")));
  Logar("primeiras tabelas:");
  {
    auto cursor = conexao->Consultar(
        "select rdb$relation_name from rdb$relations where rdb$view_blr is null and coalesce(rdb$system_flag,0)=0 "
        "order by rdb$relation_name");
    // The counter is tested before the cursor advances, so no thirteenth row is fetched.
    for (int i = 0; i < 12 && cursor->Proxima(); ++i) Logar("  " + Texto(*cursor, 0));
  }
  Logar(std::string("tabela SINC (antigo) existe: ") +
        (contar("select count(*) n from rdb$relations where rdb$relation_name = 'SINC'") > 0 ? "True" : "False"));
  Logar("triggers TR_*_AIUD (antigo): " +
        std::to_string(contar("select count(*) n from rdb$triggers where trim(rdb$trigger_name) like 'TR_%_AIUD'")));
  // There is one catalogue row per table and column name, so this counts tables. Those that
  // received their UUID from SqlColunaUuid are included.
  Logar("colunas UUID (antigo) em N tabelas: " +
        std::to_string(contar("select count(*) n from rdb$relation_fields where rdb$field_name = 'UUID'")));
}

}  // namespace veltrane
