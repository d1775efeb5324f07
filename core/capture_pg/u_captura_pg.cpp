// PostgreSQL capture objects and their installation.
#include "capture_pg/u_captura_pg.h"

#include <set>

#include "capture_pg/u_estrutura_pg.h"
#include "db/u_db.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"

namespace veltrane {

namespace {

std::string Minusculas(const std::string& texto) { return MinusculasAscii(texto); }

// The prefix as it goes into SQL: lower case, three or four letters and
// digits (checked, since it is not quoted).
std::string PrefixoPg(const std::string& prefixo) { return Minusculas(PrefixoConferido(prefixo)); }

// Tables refused by the provisioning of new tables in this process: told
// once, not at every cycle.
std::set<std::string>& Recusadas() {
  static std::set<std::string> recusadas;
  return recusadas;
}

// Beside the row's own journal line, an update that changes the row's UUID
// journals the delete of the old one: the mirror holds rows by UUID, and the
// old one would stay there as an orphan.
//
// The suppression setting names what the agent itself writes: "1" for
// everything the session writes, "{id}:{uuid}" for the one row it writes for
// the cloud. Only that row stays out; what the ERP's own triggers write in
// the same statement is journalled like any change of the ERP.
std::string FuncaoJournal(const std::string& p) {
  return "create or replace function " + p + "f_journal() returns trigger as $$ declare v_sid uuid; v_apl text := "
         "coalesce(current_setting('" + p + ".aplicando', true), ''); begin if v_apl = '1' then return null; end if; "
         "if (tg_op = 'DELETE') then v_sid := old.uuid; else v_sid := new.uuid; end if; if v_apl <> '' and v_apl = "
         "tg_argv[0] || ':' || v_sid::text then return null; end if; if (tg_op = "
         "'UPDATE') and old.uuid is not null and old.uuid is distinct from new.uuid then insert into " + p +
         "j (tb, sid, op) values (tg_argv[0]::int, old.uuid, 'D'); end if; if (tg_op = "
         "'DELETE') then v_sid := old.uuid; else v_sid := new.uuid; end if; if v_sid is null then return null; end "
         "if; insert into " + p + "j (tb, sid, op) values ( tg_argv[0]::int, v_sid, case tg_op when 'INSERT' then "
         "'I' when 'UPDATE' then 'U' else 'D' end); return null; end; $$ language plpgsql";
}

// Row triggers do not fire on TRUNCATE: before the table is emptied, every
// row still there is journalled as a delete.
std::string FuncaoEsvaziar(const std::string& p) {
  return "create or replace function " + p + "f_esvaziar() returns trigger as $$ begin if "
         "coalesce(current_setting('" + p + ".aplicando', true), '') = '1' then return null; end if; execute "
         "format('insert into " + p + "j (tb, sid, op) select %s, uuid, ''D'' from %s where uuid is not null', "
         "tg_argv[0]::int, tg_relid::regclass); return null; end; $$ language plpgsql";
}

// The body of a "create function ... $$ body $$ ..." statement, as pg_proc
// keeps it (prosrc).
std::string CorpoDaFuncao(const std::string& sql) {
  const size_t inicio = sql.find("$$") + 2;
  return sql.substr(inicio, sql.find("$$", inicio) - inicio);
}

// Installs a trigger function unless the one installed has this body
// already: a repair that runs every cycle rewrites nothing that is whole,
// and an installation made by an older agent takes this version's body.
void InstalarFuncaoPg(TConexao& conexao, const std::string& nome, const std::string& sql) {
  const std::string corpo = CorpoDaFuncao(sql);
  const TValor instalado = conexao.ValorUnico(
      "select f.prosrc from pg_proc f join pg_namespace n on n.oid = f.pronamespace where n.nspname = 'public' and "
      "f.proname = :n",
      {{"n", nome}});
  if (!instalado.EhNulo() && instalado.ComoTexto() == corpo) return;
  ExecutarDdlPg(conexao, sql);
}

// True when the sequence, journal and control map exist and both trigger
// functions have this version's body.
bool BaseIntegraPg(TConexao& conexao, const std::string& p) {
  return conexao
             .ValorUnico(
                 "select (select count(*) from pg_class c join pg_namespace n on n.oid = c.relnamespace where "
                 "n.nspname = 'public' and (c.relname, c.relkind::text) in ((:g, 'S'), (:j, 'r'), (:c, 'r'))) = 3 and (select count(*) from pg_proc f join pg_namespace n on n.oid = f.pronamespace where "
                 "n.nspname = 'public' and ((f.proname = :fj and f.prosrc = :cj) or (f.proname = :fe and f.prosrc = "
                 ":ce))) = 2",
                 {{"g", p + "g"},
                  {"j", p + "j"},
                  {"c", p + "c"},
                  {"fj", p + "f_journal"},
                  {"cj", CorpoDaFuncao(FuncaoJournal(p))},
                  {"fe", p + "f_esvaziar"},
                  {"ce", CorpoDaFuncao(FuncaoEsvaziar(p))}})
      .ComoBooleano();
}

// The mapped tables (id order) whose capture is not whole: the row trigger
// missing or disabled, or the TRUNCATE trigger missing or disabled on the
// table or on any of its partitions (one attached after the installation
// has none). A map entry of a table that no longer exists is skipped.
std::vector<std::pair<int64_t, std::string>> CapturaQuebradaPg(TConexao& conexao, const std::string& p) {
  const auto gatilho = [&p](const std::string& letra, const std::string& relacao) {
    return "exists (select 1 from pg_trigger t where t.tgrelid = " + relacao + " and t.tgenabled <> 'D' and "
           "t.tgname = '" + p + letra + "_' || m.sufixo)";
  };
  std::vector<std::pair<int64_t, std::string>> quebradas;
  auto cursor = conexao.Consultar(
      "select m.id, m.nome from (select substring(k from 2)::bigint id, v nome, case when length(substring(k from "
      "2)) < 4 then lpad(substring(k from 2), 4, '0') else substring(k from 2) end sufixo from " + p +
      "c where k ~ '^T[0-9]+$') m join pg_class c on c.relname = m.nome and c.relkind in ('r', 'p') join "
      "pg_namespace n on n.oid = c.relnamespace and n.nspname = 'public' where not " + gatilho("t", "c.oid") +
      " or not " + gatilho("e", "c.oid") + " or exists (select 1 from pg_partition_tree(c.oid) a where a.relid <> "
      "c.oid and not " + gatilho("e", "a.relid") + ") order by m.id");
  while (cursor->Proxima()) {
    quebradas.emplace_back(cursor->Valor(size_t{0}).ComoInteiro(), cursor->Valor(1).ComoTexto());
  }
  return quebradas;
}

void GravarChave(TConexao& conexao, const std::string& p, const std::string& chave, const std::string& valor) {
  conexao.Executar("insert into " + p + "c (k, v) values (:k, :v) on conflict (k) do update set v = excluded.v",
                   {{"k", chave}, {"v", valor}});
}

// The columns of the relation `oid` (an SQL expression) as "name type,..."
// in column order: the shape that tells a capture object from a customer's.
std::string FormaDaRelacaoSql(const std::string& oid) {
  return "(select string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod), ',' order by a.attnum) "
         "from pg_attribute a where a.attrelid = " + oid + " and a.attnum > 0 and not a.attisdropped)";
}

// The oid of the relation named by the parameter :t in schema public.
const std::string kRelacaoDoPublic =
    "(select c.oid from pg_class c join pg_namespace n on n.oid = c.relnamespace where n.nspname = 'public' and "
    "c.relname = :t)";

const std::string kFormaJournal =
    "id bigint,tb integer,sid uuid,op character(1),tx bigint,ts timestamp with time zone";
const std::string kFormaControle = "k character varying(60),v text";

// Tables of schema public the capture can take, in name order: base and
// partitioned tables, not partitions (their rows come through the parent),
// not the prefix's own objects, not a capture object of any installation.
std::string SqlTabelasCapturaveis(const std::string& p, const std::string& condicao_extra) {
  std::string proprios = p.empty() ? std::string() : " and c.relname not in ('" + p + "j', '" + p + "c')";
  return "select c.relname::text from pg_class c join pg_namespace n on n.oid = c.relnamespace where n.nspname = "
         "'public' and c.relkind in ('r', 'p') and not c.relispartition" + proprios + " and not " +
         CondicaoObjetoDeCapturaPg("c") + condicao_extra + " order by c.relname";
}

// The existing column of the table named uuid in any case, when it cannot be
// taken as the capture's: another case of the name ("UUID" would sit beside
// ours and neither would reach the mirror) or another type. Empty when the
// table has none or one of type uuid, which the capture adopts.
std::string ColunaUuidDoCliente(TConexao& conexao, const std::string& tabela) {
  auto cursor = conexao.Consultar(
      "select a.attname::text, format_type(a.atttypid, a.atttypmod) from pg_attribute a where a.attrelid = " +
          kRelacaoDoPublic + " and a.attnum > 0 and not a.attisdropped and lower(a.attname) = 'uuid' order by a.attnum",
      {{"t", tabela}});
  while (cursor->Proxima()) {
    const std::string nome = cursor->Valor(size_t{0}).ComoTexto();
    const std::string tipo = cursor->Valor(1).ComoTexto();
    if (nome != "uuid" || tipo != "uuid") return "\"" + nome + "\" (" + tipo + ")";
  }
  return std::string();
}

// The columns of a partitioned table's key, quoted and joined; empty when
// the key holds an expression, which a unique index cannot carry.
std::string ChaveDaParticaoPg(TConexao& conexao, const std::string& tabela) {
  auto cursor = conexao.Consultar(
      "select k.attnum, a.attname::text from pg_partitioned_table pt cross join unnest(pt.partattrs::int2[]) with "
      "ordinality k(attnum, ordem) left join pg_attribute a on a.attrelid = pt.partrelid and a.attnum = k.attnum "
      "where pt.partrelid = " + kRelacaoDoPublic + " order by k.ordem",
      {{"t", tabela}});
  std::string colunas;
  while (cursor->Proxima()) {
    if (cursor->Valor(size_t{0}).ComoInteiro() == 0) return std::string();
    colunas += ", " + IdentExato(cursor->Valor(1).ComoTexto());
  }
  return colunas;
}

// The kind of the relation of that name in schema public (pg_class.relkind:
// "r" table, "p" partitioned table, "S" sequence, "i" index, "v" view...),
// empty when there is none.
std::string TipoDaRelacao(TConexao& conexao, const std::string& nome) {
  auto cursor = conexao.Consultar("select c.relkind::text from pg_class c where c.oid = " + kRelacaoDoPublic,
                                  {{"t", nome}});
  return cursor->Proxima() ? cursor->Valor(size_t{0}).ComoTexto() : std::string();
}

// One capture object name and what an object of that name must be to be
// ours: a relation of kind `tipo` with the shape `forma`, or an index of the
// table `dona`; a function whose body writes the prefix's journal.
struct TObjetoDoPrefixo {
  std::string nome;
  char tipo;  // pg_class.relkind, or 'f' for a function
  std::string forma;
  std::string dona;
};

// Why an existing object of that name is not ours, or empty when it is ours
// or absent.
std::string ConflitoDoObjeto(TConexao& conexao, const std::string& p, const TObjetoDoPrefixo& objeto) {
  if (objeto.tipo == 'f') {
    auto cursor = conexao.Consultar(
        "select f.prorettype = 'trigger'::regtype and position(:marca in f.prosrc) > 0 from pg_proc f join "
        "pg_namespace n on n.oid = f.pronamespace where n.nspname = 'public' and f.proname = :n",
        {{"n", objeto.nome}, {"marca", "into " + p + "j (tb, sid, op)"}});
    while (cursor->Proxima()) {
      if (!cursor->Valor(size_t{0}).ComoBooleano()) return "a funcao " + objeto.nome;
    }
    return std::string();
  }
  auto cursor = conexao.Consultar(
      "select c.relkind::text, coalesce((select d.relname::text from pg_index i join pg_class d on d.oid = "
      "i.indrelid where i.indexrelid = c.oid), ''), coalesce(" + FormaDaRelacaoSql("c.oid") + ", '') from "
      "pg_class c where c.oid = " + kRelacaoDoPublic,
      {{"t", objeto.nome}});
  if (!cursor->Proxima()) return std::string();
  const bool nosso = cursor->Valor(size_t{0}).ComoTexto() == std::string(1, objeto.tipo) &&
                     (objeto.forma.empty() || cursor->Valor(2).ComoTexto() == objeto.forma) &&
                     (objeto.dona.empty() || cursor->Valor(1).ComoTexto() == objeto.dona);
  return nosso ? std::string() : "o objeto " + objeto.nome;
}

// Raises (after its error line) when a name the prefix's objects take is held
// by an object that is not provably ours: "create ... if not exists" would
// take the customer's object for ours and write into it. The sequence counts
// as ours only beside a journal that is ours.
void ConferirNomesDoPrefixoPg(TConexao& conexao, const std::string& p) {
  const std::vector<TObjetoDoPrefixo> objetos = {
      {p + "j", 'r', kFormaJournal, ""},    {p + "c", 'r', kFormaControle, ""},
      {p + "j_pkey", 'i', "", p + "j"},     {p + "c_pkey", 'i', "", p + "c"},
      {p + "f_journal", 'f', "", ""},       {p + "f_esvaziar", 'f', "", ""},
  };
  std::string conflito;
  for (const auto& objeto : objetos) {
    if (conflito.empty()) conflito = ConflitoDoObjeto(conexao, p, objeto);
  }
  const std::string sequencia = TipoDaRelacao(conexao, p + "g");
  if (conflito.empty() && !sequencia.empty() && (sequencia != "S" || TipoDaRelacao(conexao, p + "j").empty())) {
    conflito = "o objeto " + p + "g";
  }
  if (conflito.empty()) return;
  const std::string mensagem = "o prefixo " + p + " colide com um objeto do cliente: " + conflito +
                               " ja existe e nao e do Veltrane; a instalacao parou sem tocar em nada";
  Logar(mensagem, true);
  throw EBanco(mensagem);
}

}  // namespace

std::string ExecutarDdlPg(TConexao& conexao, const std::string& sql) {
  try {
    conexao.Executar(sql);
  } catch (const std::exception& e) {
    if (MinusculasAscii(e.what()).find("already exists") != std::string::npos) return std::string();
    Logar("estrutura pg: " + std::string(e.what()) + " | SQL: " + std::string(PrimeirosCaracteres(sql, 160)), true);
    return e.what();
  }
  return std::string();
}

std::string CondicaoObjetoDeCapturaPg(const std::string& classe) {
  const std::string forma = FormaDaRelacaoSql(classe + ".oid");
  return "((" + classe + ".relname ~ '^[a-z0-9]+j$' and " + forma + " = '" + kFormaJournal + "') or (" + classe +
         ".relname ~ '^[a-z0-9]+c$' and " + forma + " = '" + kFormaControle + "'))";
}

std::vector<std::string> TabelasCapturaveisPg(TConexao& conexao, const std::string& prefixo) {
  std::vector<std::string> lista;
  auto cursor = conexao.Consultar(SqlTabelasCapturaveis(prefixo.empty() ? prefixo : PrefixoPg(prefixo), ""));
  while (cursor->Proxima()) lista.push_back(cursor->Valor(size_t{0}).ComoTexto());
  return lista;
}

void ListarTabelas(TConexao& conexao, const std::string& prefixo, std::vector<std::string>& lista, bool so_novas) {
  if (prefixo.empty()) {
    throw EBanco("ListarTabelas: prefixo vazio (a infra do Veltrane nao pode ser criada sem prefixo)");
  }
  const std::string p = PrefixoPg(prefixo);
  std::string novas;
  if (so_novas) {
    novas = " and not exists (select 1 from " + p + "c m where m.k like 'T%' and m.k <> 'qtdtabelas' and m.v = "
            "c.relname::text)";
  }
  auto cursor = conexao.Consultar(SqlTabelasCapturaveis(p, novas));
  while (cursor->Proxima()) lista.push_back(cursor->Valor(size_t{0}).ComoTexto());
}

bool ProvisionarTabelaPg(TConexao& conexao, const std::string& prefixo, const std::string& tabela, int64_t id,
                         std::string* falha) {
  const std::string p = PrefixoPg(prefixo);
  // Every statement below goes through here: the first failure is kept.
  const auto ddl = [&](const std::string& sql) {
    std::string erro = ExecutarDdlPg(conexao, sql);
    if (falha && falha->empty()) *falha = std::move(erro);
  };
  const std::string q = IdentExato(tabela);
  const std::string n = IdDoObjeto(id);
  if (const std::string coluna = ColunaUuidDoCliente(conexao, tabela); !coluna.empty()) {
    Logar("tabela \"" + tabela + "\" NAO capturada: a coluna " + coluna +
              " e do cliente e colide com a coluna uuid do Veltrane (que tem de ser do tipo uuid)",
          true);
    return false;
  }
  ddl("alter table " + q + " add column if not exists uuid uuid default gen_random_uuid()");
  ddl("update " + q + " set uuid = gen_random_uuid() where uuid is null");
  // A partitioned table takes a unique index only with its partition key in
  // it; created on the parent it reaches every partition, later ones too.
  const bool particionada = TipoDaRelacao(conexao, tabela) == "p";
  std::string chave;
  bool unico = true;
  if (particionada) {
    chave = ChaveDaParticaoPg(conexao, tabela);
    unico = !chave.empty();
    if (!unico) {
      Logar("tabela \"" + tabela + "\": a chave de particao tem expressao; o indice de uuid fica sem unicidade", true);
    }
  }
  ddl(std::string("create ") + (unico ? "unique " : "") + "index if not exists " + p + "uq_" + n + " on " + q +
      " (uuid" + chave + ")");
  GravarChave(conexao, p, "T" + std::to_string(id), tabela);
  ddl("drop trigger if exists " + p + "t_" + n + " on " + q);
  ddl("create trigger " + p + "t_" + n + " after insert or update or delete on " + q +
      " for each row execute function " + p + "f_journal(" + std::to_string(id) + ")");
  // TRUNCATE of a partition on its own (old periods are often emptied that
  // way) fires the partition's statement triggers, not the parent's: each
  // partition takes its own, and one attached later is given it by the
  // structure watch's repair (RepararInfraPg).
  std::vector<std::string> alvos = {q};
  if (particionada) {
    auto cursor = conexao.Consultar("select relid::regclass::text from pg_partition_tree(" + kRelacaoDoPublic +
                                        ") where relid <> " + kRelacaoDoPublic,
                                    {{"t", tabela}});
    while (cursor->Proxima()) alvos.push_back(cursor->Valor(size_t{0}).ComoTexto());
  }
  for (const auto& alvo : alvos) {
    ddl("drop trigger if exists " + p + "e_" + n + " on " + alvo);
    ddl("create trigger " + p + "e_" + n + " before truncate on " + alvo + " for each statement execute function " +
        p + "f_esvaziar(" + std::to_string(id) + ")");
  }
  return true;
}

bool HaTabelasNovasPg(TConexao& conexao, const std::string& prefixo) {
  std::vector<std::string> lista;
  ListarTabelas(conexao, Minusculas(prefixo), lista, true);
  return !lista.empty();
}

int64_t ProximoIdTabelaPg(TConexao& conexao, const std::string& prefixo) {
  const std::string p = PrefixoPg(prefixo);
  return conexao
      .ValorUnico("select coalesce(max(substring(k from 2)::int), 0) + 1 from " + p +
                  "c  where k like 'T%' and k <> 'qtdtabelas' and substring(k from 2) ~ '^[0-9]+$'")
      .ComoInteiro();
}

int ProvisionarTabelasNovasPg(TConexao& conexao, const std::string& prefixo, std::vector<std::string>* lista) {
  const std::string p = PrefixoPg(prefixo);
  std::vector<std::string> novas;
  ListarTabelas(conexao, p, novas, true);
  // A table refused once in this process is not refused again every cycle.
  std::erase_if(novas, [](const std::string& tabela) { return Recusadas().contains(tabela); });
  if (novas.empty()) return 0;
  int64_t id = ProximoIdTabelaPg(conexao, p);
  int64_t ultimo = 0;
  int quantas = 0;
  for (const auto& tabela : novas) {
    if (!ProvisionarTabelaPg(conexao, p, tabela, id)) {
      Recusadas().insert(tabela);
      continue;
    }
    for (const auto& chave : {"cargadone:" + tabela, "cargapos:" + tabela}) {
      conexao.Executar("insert into " + p + "c (k, v) values (:k, '') on conflict (k) do update set v = ''",
                       {{"k", chave}});
    }
    Logar("tabela nova provisionada (pg): \"" + tabela + "\" (id " + std::to_string(id) + ")");
    if (lista) lista->push_back(tabela);
    ultimo = id++;
    ++quantas;
  }
  if (quantas > 0) GravarChave(conexao, p, "qtdtabelas", std::to_string(ultimo));
  return quantas;
}

void CriarObjetosBasePg(TConexao& conexao, const std::string& prefixo) {
  const std::string p = PrefixoPg(prefixo);
  ConferirNomesDoPrefixoPg(conexao, p);
  ExecutarDdlPg(conexao, "create sequence if not exists " + p + "g");
  ExecutarDdlPg(conexao, "create table if not exists " + p + "j ( id bigint primary key default nextval('" + p +
                             "g'), tb integer not null, sid uuid not null, op char(1) not null, tx bigint not null "
                             "default txid_current(), ts timestamptz not null default now())");
  ExecutarDdlPg(conexao, "create table if not exists " + p + "c (k varchar(60) primary key, v text)");
  InstalarFuncaoPg(conexao, p + "f_journal", FuncaoJournal(p));
  InstalarFuncaoPg(conexao, p + "f_esvaziar", FuncaoEsvaziar(p));
}

bool RemoverIndiceJournalPg(TConexao& conexao, const std::string& prefixo) {
  const std::string p = PrefixoPg(prefixo);
  if (!conexao
           .Consultar("select 1 from pg_index x join pg_class i on i.oid = x.indexrelid join pg_class t on t.oid = "
                      "x.indrelid join pg_namespace n on n.oid = i.relnamespace where n.nspname = 'public' and "
                      "i.relname = :i and t.relname = :j",
                      {{"i", p + "j_tbsid"}, {"j", p + "j"}})
           ->Proxima()) {
    return false;
  }
  // A concurrent drop waits for the transactions that may use the index
  // without keeping the ERP's triggers from the journal meanwhile.
  conexao.Executar("set lock_timeout = '3s'");
  try {
    conexao.Executar("drop index concurrently if exists public." + p + "j_tbsid");
  } catch (const std::exception&) {
    conexao.Executar("reset lock_timeout");
    throw;
  }
  conexao.Executar("reset lock_timeout");
  return true;
}

int RepararInfraPg(TConexao& conexao, const std::string& prefixo, std::vector<std::string>* lista) {
  const std::string p = PrefixoPg(prefixo);
  // Run every cycle: a whole installation is only looked at. Creating (even
  // "if not exists") the journal's index would lock the journal against the
  // ERP's inserts while it waits.
  if (!BaseIntegraPg(conexao, p)) CriarObjetosBasePg(conexao, p);
  const auto quebradas = CapturaQuebradaPg(conexao, p);
  if (quebradas.empty()) return 0;
  // The ERP's table is altered: a lock that does not come soon is given up
  // (and the repair tried again next cycle) rather than queueing the ERP's
  // own statements behind the wait.
  conexao.Executar("set lock_timeout = '3s'");
  int reparadas = 0;
  for (const auto& [id, tabela] : quebradas) {
    std::string falha;
    ProvisionarTabelaPg(conexao, p, tabela, id, &falha);
    bool quebrada = false;
    for (const auto& ainda : CapturaQuebradaPg(conexao, p)) quebrada |= ainda.first == id;
    RelatarReparoDeGatilhos(tabela, id, !quebrada, falha);
    if (quebrada) continue;
    if (lista) lista->push_back(tabela);
    ++reparadas;
  }
  conexao.Executar("reset lock_timeout");
  return reparadas;
}

bool AtualizarFuncoesJournalPg(TConexao& conexao, const std::string& prefixo) {
  const std::string p = PrefixoPg(prefixo);
  // Today's journal function keeps the flag in v_apl; an earlier one only
  // asked whether the flag was set at all. Only a function that writes the
  // prefix's journal is ours to rewrite.
  auto cursor = conexao.Consultar(
      "select 1 from pg_proc f join pg_namespace n on n.oid = f.pronamespace where n.nspname = 'public' and "
      "f.proname = :n and position(:marca in f.prosrc) > 0 and position('v_apl' in f.prosrc) = 0",
      {{"n", p + "f_journal"}, {"marca", "into " + p + "j (tb, sid, op)"}});
  if (!cursor->Proxima()) return false;
  ExecutarDdlPg(conexao, FuncaoJournal(p));
  ExecutarDdlPg(conexao, FuncaoEsvaziar(p));
  return true;
}

void CriarEstruturaPg(TConexao& conexao, const std::string& prefixo,
                      const std::function<void(int, int, const std::string&)>& progresso) {
  const std::string p = Minusculas(prefixo);
  bool valido = p.size() == 3;
  for (char c : p) valido = valido && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  if (!valido) throw EBanco("prefixo invalido: " + prefixo);

  CriarObjetosBasePg(conexao, p);
  Logar("objetos base criados (prefixo " + p + ")");
  if (const std::string fora = AvisoTabelasForaDoPublicPg(conexao); !fora.empty()) Logar(fora, true);
  std::vector<std::string> tabelas;
  ListarTabelas(conexao, p, tabelas, false);
  // Ids go to the tables the capture takes, in name order, without gaps.
  const int total = static_cast<int>(tabelas.size());
  int id = 0;
  for (int i = 1; i <= total; ++i) {
    const std::string& tabela = tabelas[static_cast<size_t>(i - 1)];
    if (ProvisionarTabelaPg(conexao, p, tabela, id + 1)) ++id;
    if (progresso) progresso(i, total, tabela);
  }
  GravarChave(conexao, p, "qtdtabelas", std::to_string(id));
  Logar("estrutura Veltrane (Postgres) criada: " + std::to_string(id) + " tabelas.");
}

}  // namespace veltrane
