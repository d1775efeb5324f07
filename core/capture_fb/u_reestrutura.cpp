// The Firebird installation and the legacy removal.
#include "capture_fb/u_reestrutura.h"

#include <set>

#include "capture_fb/u_captura_fb3.h"
#include "capture_fb/u_estrutura.h"
#include "db/u_db.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"

namespace veltrane {

namespace {

// Returns the first column of every row as a list. Names are trimmed because the catalogue pads
// them with blanks. The whole result is read before returning, so callers can drop or alter
// objects while walking the list without a cursor still open on the catalogue.
std::vector<std::string> Nomes(TConexao& conexao, const std::string& sql) {
  std::vector<std::string> nomes;
  auto cursor = conexao.Consultar(sql);
  while (cursor->Proxima()) nomes.emplace_back(Aparar(cursor->Valor(size_t{0}).ComoTexto()));
  return nomes;
}

// LimparAntigo drops these in this order and writes the total, 6, as fixed text in its summary; a
// change to the list must be matched there.
const char* kTabelasAntigas[] = {"SINC", "SINC_BLOB", "SINC_QUARENTENA", "SINCRONIZAR", "REGRAS_FILTRO_SINC",
                                 "PROCESSOS"};
// As with the tables, the total of 5 is fixed text in the summary of LimparAntigo.
const char* kGeradoresAntigos[] = {"GEN_SINC_ID", "GEN_SINC_BLOB_ID", "GEN_SINC_QUARENTENA_ID",
                                   "GEN_REGRAS_FILTRO_SINC_ID", "GEN_PROCESSOS_ID"};

}  // namespace

// The caller gets no sign of a failure, so this suits only statements that may fail harmlessly,
// such as dropping a missing object, or whose result is checked afterwards, as ConferirObjetosBase
// does for the control objects. The log keeps the first 42 characters of the statement.
void ExecAvisando(TConexao& conexao, const std::string& sql) {
  try {
    conexao.Executar(sql);
  } catch (const std::exception& e) {
    Logar("  (ignorado): " + std::string(PrimeirosCaracteres(sql, 42)) + "... [" + e.what() + "]");
  }
}

// The names are compared exactly as the catalogue stores them, so case matters: unquoted
// identifiers are stored in upper case.
bool CampoExiste(TConexao& conexao, const std::string& tabela, const std::string& coluna) {
  auto cursor = conexao.Consultar(
      "select 1 from rdb$relation_fields where rdb$relation_name = :t and rdb$field_name = :c",
      {{"t", tabela}, {"c", coluna}});
  return cursor->Proxima();
}

namespace {

// Stops the installation before anything is touched: the prefix's name is
// taken by an object that is not provably the agent's, and dropping or
// adopting it would destroy or corrupt the customer's data.
[[noreturn]] void Colidir(const std::string& p, const std::string& tipo, const std::string& nome) {
  const std::string texto = "prefixo " + p + " colide com um objeto do cliente: " + tipo + " " + nome +
                            " ja existe nesta base e NAO e um objeto do Veltrane. Nada foi alterado; a instalacao "
                            "parou para nao apagar nem usar dados do cliente. Peca outro prefixo.";
  // Logged as well as raised, so the reason stays in the log whatever the caller does with the
  // exception.
  Logar(texto, true);
  throw EBanco(texto);
}

}  // namespace

TObjetosDoPrefixo LevantarObjetosDoPrefixo(TConexao& conexao, const std::string& prefixo) {
  // The prefix is pasted into SQL text below, so it must pass PrefixoConferido first. Upper-casing
  // makes "abc" and "ABC" mean the same objects.
  const std::string p = MaiusculasAscii(PrefixoConferido(prefixo));
  TObjetosDoPrefixo objetos;
  // Keeps only the first foreign object found; later calls do nothing. Tables are examined before
  // the sequence, so a table is the one reported when both are foreign.
  auto estranho = [&objetos](const std::string& tipo, const std::string& nome) {
    if (!objetos.NomeEstranho.empty()) return;
    objetos.TipoEstranho = tipo;
    objetos.NomeEstranho = nome;
  };

  // A table is the agent's only when its shape is that of the capture table
  // of its name, and the sequence only beside such a table.
  const std::set<std::string> de_captura = TabelasDeCaptura(conexao);
  std::set<std::string> existentes;
  // rdb$relations holds views as well as tables, so a view that occupies one of the names is found
  // too.
  for (const auto& nome : Nomes(conexao, "select trim(rdb$relation_name) from rdb$relations where "
                                         "trim(rdb$relation_name) in ('" + p + "J', '" + p + "B', '" + p + "C', '" +
                                         p + "M')")) {
    existentes.insert(nome);
  }
  // The name alone proves nothing. An ABCJ that exists but is missing from de_captura is reported
  // as foreign, while one with the journal's shape goes into Tabelas.
  for (const auto& tabela : TabelasDoPrefixo(p)) {
    if (!existentes.count(tabela)) continue;
    if (de_captura.count(tabela)) {
      objetos.Tabelas.insert(tabela);
    } else {
      estranho("a tabela (ou view)", tabela);
    }
  }
  objetos.TabelaM = existentes.count(p + "M") > 0;
  objetos.Sequencia =
      conexao.Consultar("select 1 from rdb$generators where trim(rdb$generator_name) = :n", {{"n", p + "G"}})
          ->Proxima();
  // A sequence has no columns to recognise it by, so a capture table beside it is the only
  // evidence. This test must therefore come after the loop that fills Tabelas.
  if (objetos.Sequencia && objetos.Tabelas.empty()) estranho("a sequence", p + "G");

  // "starting with" takes the underscore literally, whereas LIKE would treat it as a wildcard. The
  // query only narrows the list; EhGatilhoDeCaptura decides on the full name.
  for (const auto& nome : Nomes(conexao,
                                "select trim(rdb$trigger_name) from rdb$triggers where coalesce(rdb$system_flag,0)=0 "
                                "and (trim(rdb$trigger_name) starting with '" + p + "T_' or trim(rdb$trigger_name) "
                                "starting with '" + p + "U_')")) {
    if (EhGatilhoDeCaptura(nome, p)) objetos.Gatilhos.push_back(nome);
  }
  return objetos;
}

void RemoverObjetosDoPrefixo(TConexao& conexao, const std::string& prefixo) {
  const std::string p = MaiusculasAscii(PrefixoConferido(prefixo));

  // Everything is checked before anything is dropped.
  const TObjetosDoPrefixo objetos = LevantarObjetosDoPrefixo(conexao, p);
  if (!objetos.NomeEstranho.empty()) Colidir(p, objetos.TipoEstranho, objetos.NomeEstranho);
  // Triggers go first: Firebird refuses to drop a table or sequence that a trigger still uses.
  for (const auto& gatilho : objetos.Gatilhos) ExecAvisando(conexao, "DROP TRIGGER " + IdentExato(gatilho));
  for (const char* objeto : {"DROP TABLE J", "DROP TABLE B", "DROP TABLE M", "DROP TABLE C", "DROP SEQUENCE G"}) {
    std::string sql = objeto;
    // Inserts the prefix before the last letter: with ABC, "DROP TABLE J" becomes "DROP TABLE
    // ABCJ".
    sql.insert(sql.size() - 1, p);
    // Nothing was ever created under this name by the agent, so a table
    // that stands there is not provably ours: it stays.
    if (sql == "DROP TABLE " + p + "M" && objetos.TabelaM) {
      Logar("  (mantido): " + p + "M existe nesta base mas o Veltrane nao cria esse objeto; nao foi removido.");
      continue;
    }
    // An object that does not exist fails here and leaves just an "(ignorado)" line, so a first
    // installation passes through the same path.
    ExecAvisando(conexao, sql);
  }
}

// The create statements run through ExecAvisando, which hides failures; this check is what turns a
// missing object into an error. It looks for names only, not for columns.
void ConferirObjetosBase(TConexao& conexao, const std::string& prefixo) {
  const std::string& p = PrefixoConferido(prefixo);
  const std::string relacao = "select 1 from rdb$relations where trim(rdb$relation_name) = :n";
  struct TObjeto {
    std::string Nome, Consulta, Rotulo;
  } objetos[] = {
      {p + "G", "select 1 from rdb$generators where trim(rdb$generator_name) = :n", p + "G (sequence) "},
      {p + "J", relacao, p + "J (journal) "},
      {p + "B", relacao, p + "B (blobs) "},
      {p + "C", relacao, p + "C (controle) "},
  };
  std::string faltam;
  for (const auto& o : objetos) {
    // Labels pile up instead of stopping at the first gap. With prefix ABC and no blob or control
    // table, faltam becomes "ABCB (blobs) ABCC (controle) ".
    if (!conexao.Consultar(o.Consulta, {{"n", o.Nome}})->Proxima()) faltam += o.Rotulo;
  }
  if (faltam.empty()) {
    Logar("conferido: os 4 objetos de controle existem na base");
    return;
  }
  std::string rotulos(AparaDireita(faltam));
  Logar("ESTRUTURA INCOMPLETA: faltam " + rotulos);
  throw EBanco("Estrutura do Veltrane INCOMPLETA nesta base: faltam " + faltam +
               ". A instalacao NAO esta concluida - confira os direitos do usuario do banco e o espaco em disco, e "
               "instale de novo.");
}

void DetectarInstalacaoAntiga(TConexao& conexao, const std::string& prefixo, std::vector<std::string>& avisos) {
  auto journals = Nomes(conexao, SqlListaDeInstalacoes());
  for (const auto& nome : journals) {
    // The prefix being installed is not an old installation; its own journal is left to
    // RemoverObjetosDoPrefixo.
    if (MaiusculasAscii(nome) == MaiusculasAscii(prefixo + "J")) continue;
    // Cuts the final letter to get the prefix: "XYZJ" gives "XYZ".
    const std::string antigo = nome.substr(0, nome.size() - 1);
    // Stays 0 when the count fails. The warning is still issued, because finding the journal
    // matters more than its size.
    int64_t linhas = 0;
    try {
      linhas = conexao.ValorUnico("select count(*) from " + IdentExato(nome)).ComoInteiro();
    } catch (const std::exception& e) {
      Logar("  (nao consegui contar " + nome + ": " + e.what() + ")");
    }
    avisos.push_back("Instalacao Veltrane ANTIGA encontrada neste banco: prefixo " + antigo + " com " +
                     std::to_string(linhas) +
                     " linhas paradas na fila. Ninguem a esvazia, e um dia ela faz o ERP recusar gravacao (chave "
                     "repetida). Avise a MORAVIK SOLUCOES para remove-la.");
    Logar("AVISO: instalacao antiga " + antigo + " (" + std::to_string(linhas) + " linhas na fila)", true);
  }
}

void CriarEstrutura(const std::string& host, int32_t porta, const std::string& banco, const std::string& usuario,
                    const std::string& senha, const std::string& prefixo, std::vector<std::string>* avisos,
                    const TProgressoEstrutura& progresso) {
  const std::string p = MaiusculasAscii(prefixo);
  // Stricter than LevantarObjetosDoPrefixo, which also takes four characters. Both prefix checks
  // come before the connection, so a bad prefix never reaches the database.
  if (p.size() != 3) throw EBanco("prefixo invalido: " + prefixo);
  try {
    PrefixoConferido(p);
  } catch (const EBanco&) {
    // Replaces the inner message so that either check reports the prefix exactly as the caller
    // typed it.
    throw EBanco("prefixo invalido: " + prefixo);
  }
  auto conexao = ConectarFirebird(host, porta, banco, usuario, senha);

  // Without a list to fill, the search is skipped altogether, including its log lines.
  if (avisos) DetectarInstalacaoAntiga(*conexao, p, *avisos);
  // Must precede the creation: it clears the names the new objects need, and it raises if one
  // belongs to the customer, which ends the installation before any change.
  RemoverObjetosDoPrefixo(*conexao, p);
  for (const auto& sql : {SqlSequencia(p), SqlJournal(p), SqlJournalBlob(p), SqlControle(p)}) {
    ExecAvisando(*conexao, sql);
  }
  Logar("objetos base criados (prefixo " + p + ")");
  ConferirObjetosBase(*conexao, p);

  std::vector<std::string> tabelas;
  // Read after the control objects are created, so the new capture tables are in the set that
  // TabelaCapturavel receives.
  const std::set<std::string> de_captura = TabelasDeCaptura(*conexao);
  // The null view_blr leaves out views and the system flag leaves out the catalogue's own tables.
  // The order by name decides the ids given below.
  for (const auto& nome : Nomes(*conexao, "select trim(rdb$relation_name) nome from rdb$relations where rdb$view_blr "
                                          "is null and coalesce(rdb$system_flag,0)=0 order by rdb$relation_name")) {
    if (TabelaCapturavel(nome, p, de_captura)) tabelas.push_back(nome);
  }
  const int total = static_cast<int>(tabelas.size());
  int colunas_adicionadas = 0;
  // The id i ties a table to its map key and to both triggers. If the list is CLIENTE, PEDIDO,
  // they get T1 and T2.
  for (int i = 1; i <= total; ++i) {
    const std::string& tabela = tabelas[static_cast<size_t>(i - 1)];
    // An existing UUID column is kept as it is, so installing again does not try to add it twice.
    if (!CampoExiste(*conexao, tabela, "UUID")) {
      ExecAvisando(*conexao, SqlColunaUuid(tabela));
      ++colunas_adicionadas;
    }
    GravarControle(*conexao, p, "hist:" + tabela, "1");
    // The map entry is written before the triggers that carry the same id, and a failure raises.
    // The loop thus never creates triggers for an id whose entry could not be stored.
    GravarControleOuFalhar(*conexao, p, "T" + std::to_string(i), tabela);
    ExecAvisando(*conexao, SqlGatilhoUuid(p, tabela, i));
    ExecAvisando(*conexao, SqlGatilhoJournal(p, tabela, i));
    // An empty std::function throws when called, hence the test; callers may pass none.
    if (progresso) progresso(i, total, tabela);
  }
  // Written after the loop, so the total is stored only once every table has its map entry.
  GravarControleOuFalhar(*conexao, p, "qtdtabelas", std::to_string(total));
  Logar("tabelas: " + std::to_string(total) + " | colunas UUID adicionadas: " + std::to_string(colunas_adicionadas) +
        " | triggers: " + std::to_string(total) + " pares");
  Logar("estrutura Veltrane (modelo UUID) criada.");
}

void LimparAntigo(const std::string& host, int32_t porta, const std::string& banco, const std::string& usuario,
                  const std::string& senha, bool remover_colunas_uuid) {
  auto conexao = ConectarFirebird(host, porta, banco, usuario, senha);
  // TRIM is needed for the pattern to match, since trailing blanks would hide the final AIUD. The
  // names are collected before any drop, and an error in this query is not caught, so it ends the
  // cleanup.
  auto gatilhos = Nomes(*conexao,
                        "SELECT TRIM(RDB$TRIGGER_NAME) TRG FROM RDB$TRIGGERS WHERE COALESCE(RDB$SYSTEM_FLAG,0)=0 AND "
                        "TRIM(RDB$TRIGGER_NAME) LIKE 'TR%AIUD'");
  int removidos = 0;
  // Triggers precede the tables because a trigger that uses a table blocks its removal. Each drop
  // has its own try, so one failure does not stop the rest, and the summary shows successes
  // against the number found.
  for (const auto& gatilho : gatilhos) {
    try {
      conexao->Executar("DROP TRIGGER " + IdentExato(gatilho));
      ++removidos;
    } catch (const std::exception& e) {
      Logar("  falhou DROP TRIGGER " + gatilho + ": " + e.what(), true);
    }
  }
  Logar("triggers TR*AIUD removidas: " + std::to_string(removidos) + " de " + std::to_string(gatilhos.size()));

  removidos = 0;
  // These drops do not use ExecAvisando because successes are counted and failures are logged as
  // errors. A table that is already gone also counts as a failure, so a second run reports 0 of 6.
  for (const char* tabela : kTabelasAntigas) {
    try {
      conexao->Executar(std::string("DROP TABLE ") + tabela);
      ++removidos;
      Logar(std::string("  tabela removida: ") + tabela);
    } catch (const std::exception& e) {
      Logar(std::string("  falhou DROP TABLE ") + tabela + ": " + e.what(), true);
    }
  }
  Logar("tabelas de sync removidas: " + std::to_string(removidos) + " de 6");

  removidos = 0;
  // Generators come last, once the triggers and tables that might depend on them have been dealt
  // with.
  for (const char* gerador : kGeradoresAntigos) {
    try {
      conexao->Executar(std::string("DROP GENERATOR ") + gerador);
      ++removidos;
    } catch (const std::exception& e) {
      Logar(std::string("  falhou DROP GENERATOR ") + gerador + ": " + e.what(), true);
    }
  }
  Logar("generators removidos: " + std::to_string(removidos) + " de 5");

  if (remover_colunas_uuid) {
    Logar("remocao de colunas UUID solicitada - NAO implementada neste passo (seguranca)", true);
  } else {
    Logar("colunas UUID PRESERVADAS (nao invasivo; desenho novo usa mapa proprio)");
  }
  Logar("reestruturacao concluida.");
}

}  // namespace veltrane
