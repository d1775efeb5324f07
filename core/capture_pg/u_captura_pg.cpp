// PostgreSQL capture objects and their installation.
#include "capture_pg/u_captura_pg.h"

#include "db/u_db.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"

namespace veltrane {

namespace {

std::string Minusculas(const std::string& texto) { return MinusculasAscii(texto); }


// The prefix as it goes into SQL: lower case, three or four letters and
// digits (checked, since it is not quoted).
std::string PrefixoPg(const std::string& prefixo) { return Minusculas(PrefixoConferido(prefixo)); }

std::string FuncaoJournal(const std::string& p) {
  return "create or replace function " + p + "f_journal() returns trigger as $$ declare v_sid uuid; begin if "
         "coalesce(current_setting('" + p + ".aplicando', true), '') <> '' then return null; end if; if (tg_op = "
         "'DELETE') then v_sid := old.uuid; else v_sid := new.uuid; end if; if v_sid is null then return null; end "
         "if; insert into " + p + "j (tb, sid, op) values ( tg_argv[0]::int, v_sid, case tg_op when 'INSERT' then "
         "'I' when 'UPDATE' then 'U' else 'D' end); return null; end; $$ language plpgsql";
}

void GravarChave(TConexao& conexao, const std::string& p, const std::string& chave, const std::string& valor) {
  conexao.Executar("insert into " + p + "c (k, v) values (:k, :v) on conflict (k) do update set v = excluded.v",
                   {{"k", chave}, {"v", valor}});
}

}  // namespace

void ExecutarDdlPg(TConexao& conexao, const std::string& sql) {
  try {
    conexao.Executar(sql);
  } catch (const std::exception& e) {
    if (MinusculasAscii(e.what()).find("already exists") != std::string::npos) return;
    Logar("estrutura pg: " + std::string(e.what()) + " | SQL: " + std::string(PrimeirosCaracteres(sql, 160)), true);
  }
}

void ListarTabelas(TConexao& conexao, const std::string& prefixo, std::vector<std::string>& lista, bool so_novas) {
  if (prefixo.empty()) {
    throw EBanco("ListarTabelas: prefixo vazio (a infra do Veltrane nao pode ser criada sem prefixo)");
  }
  const std::string p = PrefixoPg(prefixo);
  std::string novas;
  if (so_novas) {
    novas = " and not exists (select 1 from " + p + "c c where c.k like 'T%'    and c.k <> 'qtdtabelas' and c.v = "
            "t.table_name) ";
  }
  auto cursor = conexao.Consultar(
      "select t.table_name from information_schema.tables t  where t.table_schema = 'public' and t.table_type = "
      "'BASE TABLE'    and t.table_name not like '" + p + "%' " + novas + " order by t.table_name");
  while (cursor->Proxima()) lista.push_back(cursor->Valor(size_t{0}).ComoTexto());
}

void ProvisionarTabelaPg(TConexao& conexao, const std::string& prefixo, const std::string& tabela, int64_t id) {
  const std::string p = PrefixoPg(prefixo);
  const std::string q = IdentExato(tabela);
  const std::string n = IdDoObjeto(id);
  ExecutarDdlPg(conexao, "alter table " + q + " add column if not exists uuid uuid default gen_random_uuid()");
  ExecutarDdlPg(conexao, "update " + q + " set uuid = gen_random_uuid() where uuid is null");
  ExecutarDdlPg(conexao, "create unique index if not exists " + p + "uq_" + n + " on " + q + " (uuid)");
  GravarChave(conexao, p, "T" + std::to_string(id), tabela);
  ExecutarDdlPg(conexao, "drop trigger if exists " + p + "t_" + n + " on " + q);
  ExecutarDdlPg(conexao, "create trigger " + p + "t_" + n + " after insert or update or delete on " + q +
                             " for each row execute function " + p + "f_journal(" + std::to_string(id) + ")");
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
  if (novas.empty()) return 0;
  int64_t id = ProximoIdTabelaPg(conexao, p);
  int64_t ultimo = id - 1;
  for (const auto& tabela : novas) {
    ProvisionarTabelaPg(conexao, p, tabela, id);
    for (const auto& chave : {"cargadone:" + tabela, "cargapos:" + tabela}) {
      conexao.Executar("insert into " + p + "c (k, v) values (:k, '') on conflict (k) do update set v = ''",
                       {{"k", chave}});
    }
    Logar("tabela nova provisionada (pg): \"" + tabela + "\" (id " + std::to_string(id) + ")");
    if (lista) lista->push_back(tabela);
    ultimo = id++;
  }
  GravarChave(conexao, p, "qtdtabelas", std::to_string(ultimo));
  return static_cast<int>(novas.size());
}

void CriarObjetosBasePg(TConexao& conexao, const std::string& prefixo) {
  const std::string p = PrefixoPg(prefixo);
  ExecutarDdlPg(conexao, "create sequence if not exists " + p + "g");
  ExecutarDdlPg(conexao, "create table if not exists " + p + "j ( id bigint primary key default nextval('" + p +
                             "g'), tb integer not null, sid uuid not null, op char(1) not null, tx bigint not null "
                             "default txid_current(), ts timestamptz not null default now())");
  ExecutarDdlPg(conexao, "create index if not exists " + p + "j_tbsid on " + p + "j (tb, sid)");
  ExecutarDdlPg(conexao, "create table if not exists " + p + "c (k varchar(60) primary key, v text)");
  ExecutarDdlPg(conexao, FuncaoJournal(p));
}

void CriarEstruturaPg(TConexao& conexao, const std::string& prefixo,
                      const std::function<void(int, int, const std::string&)>& progresso) {
  const std::string p = Minusculas(prefixo);
  bool valido = p.size() == 3;
  for (char c : p) valido = valido && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  if (!valido) throw EBanco("prefixo invalido: " + prefixo);

  CriarObjetosBasePg(conexao, p);
  Logar("objetos base criados (prefixo " + p + ")");
  std::vector<std::string> tabelas;
  ListarTabelas(conexao, p, tabelas, false);
  const int total = static_cast<int>(tabelas.size());
  for (int i = 1; i <= total; ++i) {
    ProvisionarTabelaPg(conexao, p, tabelas[static_cast<size_t>(i - 1)], i);
    if (progresso) progresso(i, total, tabelas[static_cast<size_t>(i - 1)]);
  }
  GravarChave(conexao, p, "qtdtabelas", std::to_string(total));
  Logar("estrutura Veltrane (Postgres) criada: " + std::to_string(total) + " tabelas.");
}

}  // namespace veltrane
