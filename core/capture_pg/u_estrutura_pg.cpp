// Descriptors, manifest and signatures of PostgreSQL tables, from
// information_schema and pg_index. The signature is computed from the
// descriptor's pieces by the routine the cloud also uses.
#include "capture_pg/u_estrutura_pg.h"

#include "capture_pg/u_captura_pg.h"
#include "foundation/u_assinatura.h"
#include "foundation/u_texto.h"

namespace veltrane {

namespace {

// The descriptor without "temblob" and "qtdlinhas", and whether any column
// is bytea.
TJson EstruturaPg(TConexao& conexao, const std::string& tabela, bool& temblob) {
  TJson campos = TJson::array();
  // Cleared first, because the loop only ever turns it on and the caller's value would otherwise
  // survive.
  temblob = false;
  {
    // The block ends the cursor before ChavePrimariaPg runs its own query on the same connection.
    auto cursor = ColunasPg(conexao, tabela);
    while (cursor->Proxima()) {
      // The catalogue gives type names in lower case; TamanhoEscalaPg and the BYTEA test below
      // compare in upper case.
      std::string tipo = MaiusculasAscii(Aparar(cursor->Valor(1).ComoTexto()));
      std::string tamanho, escala;
      // The arguments follow the columns of ColunasPg: 2 is the length, 3 the scale, 4 the
      // precision.
      TamanhoEscalaPg(tipo, cursor->Valor(2).ComoInteiro(), cursor->Valor(3).ComoInteiro(),
                      cursor->Valor(4).ComoInteiro(), tamanho, escala);
      TJson campo;
      campo["nome"] = cursor->Valor(size_t{0}).ComoTexto();
      campo["tipo"] = tipo;
      campo["notnull"] = cursor->Valor(5).ComoInteiro() == 1;
      // An empty text means the member is left out, not written as 0. The scale "0" is not empty,
      // so a plain numeric still carries "escala":0.
      if (!tamanho.empty()) campo["tamanho"] = std::stoll(tamanho);
      if (!escala.empty()) campo["escala"] = std::stoll(escala);
      temblob = temblob || tipo == "BYTEA";
      campos.push_back(std::move(campo));
    }
  }
  TJson descritor;
  descritor["nome"] = tabela;
  descritor["campos"] = std::move(campos);
  descritor["chaveprimaria"] = ChavePrimariaPg(conexao, tabela);
  descritor["fks"] = TJson::array();
  return descritor;
}

}  // namespace

// The name is compared as a value, so its case must match exactly, and an unknown table gives no
// rows instead of an error. The nulls of length, scale and precision arrive as 0, which
// TamanhoEscalaPg takes as no limit given.
std::unique_ptr<TCursor> ColunasPg(TConexao& conexao, const std::string& tabela) {
  return conexao.Consultar(
      "select c.column_name nome, c.data_type tipo,        coalesce(c.character_maximum_length, 0) tam,        "
      "coalesce(c.numeric_scale, 0) esc,        coalesce(c.numeric_precision, 0) prec,        case when "
      "c.is_nullable = 'NO' then 1 else 0 end nn   from information_schema.columns c  where c.table_schema = "
      "'public' and c.table_name = :t  order by c.ordinal_position",
      {{"t", tabela}});
}

// quote_ident keeps the case of a name such as "Pedido" when it is turned into a regclass, and
// that cast is what raises on an unknown table. Sorting by the position in indkey gives key order:
// a key (b, a) comes out as b, a even when a is the earlier column.
std::vector<std::string> ChavePrimariaPg(TConexao& conexao, const std::string& tabela) {
  std::vector<std::string> nomes;
  auto cursor = conexao.Consultar(
      "select a.attname nome   from pg_index i join pg_attribute a on a.attrelid = i.indrelid and a.attnum = "
      "any(i.indkey)  where i.indrelid = (quote_ident(:t))::regclass and i.indisprimary  order by "
      "array_position(i.indkey, a.attnum)",
      {{"t", tabela}});
  while (cursor->Proxima()) nomes.push_back(cursor->Valor(size_t{0}).ComoTexto());
  return nomes;
}

void TamanhoEscalaPg(const std::string& tipo, int64_t tamanho, int64_t escala, int64_t precisao,
                     std::string& texto_tamanho, std::string& texto_escala) {
  // Both are cleared before any branch, so strings used again carry nothing over. An integer
  // column comes in with precision 32 and scale 0 from the catalogue and leaves with both empty,
  // because its type matches no branch.
  texto_tamanho.clear();
  texto_escala.clear();
  if (tipo == "NUMERIC" || tipo == "DECIMAL") {
    if (precisao > 0) texto_tamanho = std::to_string(precisao);
    texto_escala = std::to_string(escala);
  } else if (tipo == "CHARACTER VARYING" || tipo == "CHARACTER") {
    if (tamanho > 0) texto_tamanho = std::to_string(tamanho);
  }
}

TJson DescritorTabelaPg(TConexao& conexao, const std::string& tabela) {
  bool temblob = false;
  TJson descritor = EstruturaPg(conexao, tabela, temblob);
  // Added here and not in EstruturaPg, so that neither member ever reaches the signature.
  descritor["temblob"] = temblob;
  descritor["qtdlinhas"] = 0;
  return descritor;
}

std::string AssinaturaTabelaPg(TConexao& conexao, const std::string& tabela, std::string* texto) {
  bool temblob = false;
  // The structure still holds the uuid column the installation adds; the signature routines drop
  // it, which keeps the signature the same before and after. Text and digest come from this one
  // reading, so they cannot disagree.
  TJson estrutura = EstruturaPg(conexao, tabela, temblob);
  if (texto) *texto = TextoDaAssinatura(estrutura, TDialetoAssinatura::Postgres);
  return AssinaturaDoDescritor(estrutura, TDialetoAssinatura::Postgres);
}

// Looks for ordinary tables whose name ends in j and whose shape is that of a journal; the name
// alone would also match a customer's table. With abcj and xyzj present the answer is abc.
std::string DetectarPrefixoPg(TConexao& conexao) {
  auto cursor = conexao.Consultar(
      "select c.relname::text from pg_class c join pg_namespace n on n.oid = c.relnamespace where n.nspname = "
      "'public' and c.relkind = 'r' and c.relname like '%j' and " + CondicaoObjetoDeCapturaPg("c") +
      " order by c.relname");
  if (!cursor->Proxima()) return std::string();
  std::string nome = cursor->Valor(size_t{0}).ComoTexto();
  // Cuts off the final j: abcj gives abc.
  return nome.substr(0, nome.size() - 1);
}

// Partitions are skipped because their parent, of kind p, already stands for them. In the patterns
// the backslash makes the underscore a literal one, since LIKE would otherwise let it match any
// character.
std::string AvisoTabelasForaDoPublicPg(TConexao& conexao) {
  auto cursor = conexao.Consultar(
      "select quote_ident(n.nspname) || '.' || quote_ident(c.relname) from pg_class c join pg_namespace n on n.oid "
      "= c.relnamespace where c.relkind in ('r', 'p') and not c.relispartition and n.nspname not in ('public', "
      "'pg_catalog', 'information_schema') and n.nspname not like 'pg\\_toast%' and n.nspname not like "
      "'pg\\_temp\\_%' and n.nspname not like 'pg\\_toast\\_temp\\_%' order by 1");
  std::string nomes;
  while (cursor->Proxima()) nomes += (nomes.empty() ? "" : ", ") + cursor->Valor(size_t{0}).ComoTexto();
  return nomes.empty() ? nomes : "tabelas fora do schema public NAO sao capturadas: " + nomes;
}

TJson ManifestoPg(TConexao& conexao, const std::string& prefixo) {
  TJson manifesto;
  manifesto["sgbd"] = "postgres";
  manifesto["versaoservidorbd"] = conexao.ValorUnico("select current_setting('server_version') v").ComoTexto();
  // The capture objects of any installation are known by their shape, so an
  // unknown prefix needs no guessing.
  TJson tabelas = TJson::array();
  // The list of names is complete before the first descriptor is read, so the queries of
  // DescritorTabelaPg do not run inside another cursor.
  for (const auto& nome : TabelasCapturaveisPg(conexao, prefixo)) tabelas.push_back(DescritorTabelaPg(conexao, nome));
  manifesto["tabelas"] = std::move(tabelas);
  // The member is absent, not empty, when no table lies outside public.
  if (std::string aviso = AvisoTabelasForaDoPublicPg(conexao); !aviso.empty()) manifesto["diagnostico"] = aviso;
  return manifesto;
}

}  // namespace veltrane
