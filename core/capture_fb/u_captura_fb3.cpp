// Statements of the Firebird capture objects and the routines that create
// them. The texts are kept exactly as other tools and earlier versions of the
// agent expect to find them in the database.
#include "capture_fb/u_captura_fb3.h"

#include <map>
#include <string_view>
#include <vector>

#include "capture_fb/u_estrutura.h"
#include "db/u_db.h"
#include "foundation/u_log.h"
#include "foundation/u_texto.h"

namespace veltrane {

namespace {
// Builds the text of every statement behind change capture on Firebird and runs those statements
// against a connection. The shared objects of a prefix come first, then each table is provisioned:
// UUID column, backfill, index, and lastly the triggers that write to the journal. Recognition
// works in the other direction, telling capture tables and triggers apart from customer objects by
// exact name and, for tables, by column shape. The parts depend on each other through text: the
// shapes, the name checks and the search for old trigger bodies must change together with the
// statements they describe.
constexpr int64_t kLoteUuid = 2000;

}  // namespace


// The journal trigger draws its IDs from this sequence by name, so the suffix G has to match the
// one in SqlGatilhoJournal.
std::string SqlSequencia(const std::string& p) { return "CREATE SEQUENCE " + p + "G"; }

// Columns and types are repeated in FormasDeCaptura; a change here alone makes TabelasDeCaptura
// stop recognising new journals. TB is a SMALLINT, so a table id above 32767 does not fit.
std::string SqlJournal(const std::string& p) {
  return "CREATE TABLE " + p +
         "J (ID BIGINT NOT NULL PRIMARY KEY, TB SMALLINT NOT NULL, SID CHAR(36) NOT NULL, OP CHAR(1) NOT NULL, TX "
         "BIGINT NOT NULL, TS TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL)";
}

// Has the journal's columns plus CAMPO, and FormasDeCaptura derives its shape in the same way.
std::string SqlJournalBlob(const std::string& p) {
  return "CREATE TABLE " + p +
         "B (ID BIGINT NOT NULL PRIMARY KEY, TB SMALLINT NOT NULL, CAMPO VARCHAR(63) NOT NULL, SID CHAR(36) NOT NULL, "
         "OP CHAR(1) NOT NULL, TX BIGINT NOT NULL, TS TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL)";
}

// K holds at most 60 characters and is the primary key that the upsert in GravarControleOuFalhar
// matches on.
std::string SqlControle(const std::string& p) {
  return "CREATE TABLE " + p + "C (K VARCHAR(60) NOT NULL PRIMARY KEY, V BLOB SUB_TYPE TEXT)";
}

// The count reaches 5 only when all five names are present; further columns such as TS do not
// disturb it. Names are trimmed because the catalogue pads them with blanks.
std::string SqlListaDeInstalacoes() {
  return "select trim(r.rdb$relation_name) n from rdb$relations r where coalesce(r.rdb$system_flag,0)=0 and "
         "trim(r.rdb$relation_name) like '%J'   and (select count(*) from rdb$relation_fields f         where "
         "f.rdb$relation_name = r.rdb$relation_name           and trim(f.rdb$field_name) in ('ID','TB','SID','OP','TX'))"
         " = 5";
}

// The column is nullable with no default, so existing rows hold NULL until SqlLoteUuid fills them.
std::string SqlColunaUuid(const std::string& tabela) { return "ALTER TABLE " + IdentExato(tabela) + " ADD UUID CHAR(36)"; }

// Firebird accepts repeated NULLs in a unique index, so rows still at NULL do not stop its
// creation, while two equal UUIDs do.
std::string SqlIndiceUuid(const std::string& p, const std::string& tabela, int64_t id) {
  return "CREATE UNIQUE INDEX " + p + "UQ_" + IdDoObjeto(id) + " ON " + IdentExato(tabela) + " (UUID)";
}

// It must be a BEFORE trigger: only there can NEW.UUID be assigned, and the AFTER trigger then
// journals the final value. TRIM is needed because CHAR(36) is blank-padded: 'abc' measures 3 and
// is replaced. Only the length is tested, not the format.
std::string SqlGatilhoUuid(const std::string& p, const std::string& tabela, int64_t id) {
  return "CREATE OR ALTER TRIGGER " + p + "U_" + IdDoObjeto(id) + " FOR " + IdentExato(tabela) +
         " ACTIVE BEFORE INSERT OR UPDATE POSITION 0 AS BEGIN IF (NEW.UUID IS NULL OR CHAR_LENGTH(TRIM(NEW.UUID)) <> "
         "36) THEN NEW.UUID = UUID_TO_CHAR(GEN_UUID()); END";
}

// The suppression flag names what the agent itself writes: "1" for
// everything the connection writes, "{id}:{UUID}" for the one row it writes
// for the cloud. Only that row stays out; what the ERP's own triggers write
// in the same statement is journalled like any change of the ERP.
//
// A row deleted before it ever had a UUID was never mirrored: there is
// nothing to delete upstream, and journalling its NULL would make the ERP's
// own DELETE fail on the journal's NOT NULL column. An update that changes a
// valid UUID journals the delete of the old one beside the row: the mirror
// holds rows by UUID, and the old one would stay there as an orphan.
std::string SqlGatilhoJournal(const std::string& p, const std::string& tabela, int64_t id) {
  const std::string n = std::to_string(id);
  // Shared head of the three journal inserts; each use appends SID, operation and transaction. For
  // prefix ABC and id 7 it reads INSERT INTO ABCJ (ID,TB,SID,OP,TX) VALUES (GEN_ID(ABCG,1),7, and
  // stays open there.
  const std::string insercao = "INSERT INTO " + p + "J (ID,TB,SID,OP,TX) VALUES (GEN_ID(" + p + "G,1)," + n + ",";
  // Without a flag APL is NULL, both comparisons are unknown and the change is journalled. The
  // flag carries the plain id ("7:"), while the trigger name carries the padded one (0007). When a
  // UUID changes, the 'D' is inserted before the 'U' and so draws its sequence number first. The
  // words DECLARE VARIABLE APL must survive any edit, since AtualizarGatilhosJournal recognises
  // the current body by them.
  return "CREATE OR ALTER TRIGGER " + p + "T_" + IdDoObjeto(id) + " FOR " + IdentExato(tabela) +
         " ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 0 AS DECLARE VARIABLE APL VARCHAR(255); BEGIN APL = "
         "RDB$GET_CONTEXT('USER_SESSION', '" + p + "X'); IF (APL = '1' OR APL = '" + n +
         ":' || TRIM(IIF(DELETING, OLD.UUID, NEW.UUID))) THEN EXIT; IF (INSERTING) THEN " + insercao +
         "NEW.UUID,'I',CURRENT_TRANSACTION); ELSE IF (UPDATING) THEN BEGIN IF (CHAR_LENGTH(TRIM(OLD.UUID)) = 36 "
         "AND OLD.UUID IS DISTINCT FROM NEW.UUID) THEN " + insercao + "OLD.UUID,'D',CURRENT_TRANSACTION); " +
         insercao + "NEW.UUID,'U',CURRENT_TRANSACTION); END ELSE IF (OLD.UUID IS NOT NULL) THEN " + insercao +
         "OLD.UUID,'D',CURRENT_TRANSACTION); END";
}

// The limit of 2000 has to equal kLoteUuid, by which the caller decides whether another batch is
// due. Each updated row gets 36 characters and leaves the WHERE clause, so repeating the statement
// makes progress.
std::string SqlLoteUuid(const std::string& tabela) {
  return "UPDATE " + IdentExato(tabela) +
         " SET UUID = UUID_TO_CHAR(GEN_UUID()) WHERE UUID IS NULL OR CHAR_LENGTH(TRIM(UUID)) <> 36 ROWS 2000";
}

// Uses the same condition as SqlLoteUuid, so the result is what the backfill left undone.
std::string SqlContarSemUuid(const std::string& tabela) {
  return "select count(*) from " + IdentExato(tabela) + " where UUID is null or char_length(trim(UUID)) <> 36";
}

bool EhGatilhoDeCaptura(const std::string& nome, const std::string& prefixo, const char* letras) {
  const std::string p = MaiusculasAscii(prefixo);
  const std::string n = MaiusculasAscii(nome);
  // Six is the letter, the underscore and four digits: ABCT_0007 has 9 characters, 3 + 6. Checking
  // this first keeps the indexing below within the string.
  if (n.size() < p.size() + 6 || n.compare(0, p.size(), p) != 0) return false;
  if (std::string_view(letras).find(n[p.size()]) == std::string_view::npos || n[p.size() + 1] != '_') return false;
  const size_t digitos = n.size() - p.size() - 2;
  // With prefix ABC, ABCT_12345 has 9 + 1 - 3 - 2 = 5 digits and passes, since the first is not
  // zero; ABCT_00070 also has five and is refused.
  if (digitos > 4 && n[p.size() + 2] == '0') return false;
  for (size_t i = p.size() + 2; i < n.size(); ++i) {
    if (n[i] < '0' || n[i] > '9') return false;
  }
  return true;
}

// The names come back in upper case, as the server stores unquoted ones; a caller with a name in
// mixed case must convert it before looking it up.
std::set<std::string> TabelasDoPrefixo(const std::string& prefixo) {
  const std::string p = MaiusculasAscii(prefixo);
  return {p + "J", p + "B", p + "C"};
}

namespace {

// One column as the catalogue describes it: name, field type, subtype, scale
// and length in characters, e.g. "SID 14/0/0/36".
std::string Campo(const std::string& nome, int tipo, int sub = 0, int escala = 0, int caracteres = 0) {
  // Shapes are compared as plain text, so the order type, subtype, scale, length must follow the
  // columns selected in TabelasDeCaptura.
  return nome + " " + std::to_string(tipo) + "/" + std::to_string(sub) + "/" + std::to_string(escala) + "/" +
         std::to_string(caracteres);
}

// The shapes of the capture tables, by the letter that ends their names, as
// the statements above create them.
const std::map<char, std::set<std::string>>& FormasDeCaptura() {
  static const std::map<char, std::set<std::string>> formas = [] {
    const std::set<std::string> journal = {Campo("ID", 16), Campo("TB", 7),  Campo("SID", 14, 0, 0, 36),
                                           Campo("OP", 14, 0, 0, 1), Campo("TX", 16), Campo("TS", 35)};
    // Starts from a copy of the journal's shape, so a column added there reaches the blob journal
    // too.
    std::set<std::string> blobs = journal;
    blobs.insert(Campo("CAMPO", 37, 0, 0, 63));
    return std::map<char, std::set<std::string>>{
        {'J', journal}, {'B', blobs}, {'C', {Campo("K", 37, 0, 0, 60), Campo("V", 261, 1)}}};
  }();
  return formas;
}

bool NomeDeTabelaDeCaptura(const std::string& nome) {
  // The length test comes first, so back() is not reached on an empty name. Passing the letter
  // test is also what lets TabelasDeCaptura call at() without throwing.
  if (nome.size() < 4 || nome.size() > 5 || !FormasDeCaptura().count(nome.back())) return false;
  for (size_t i = 0; i + 1 < nome.size(); ++i) {
    const char c = nome[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

std::set<std::string> TabelasDeCaptura(TConexao& conexao) {
  std::map<std::string, std::set<std::string>> campos;
  // Views are left out by their view_blr, and NULL subtype, scale and length become 0, the
  // defaults in Campo. Without the coalesce the texts could not be compared reliably.
  auto cursor = conexao.Consultar(
      "select trim(rf.rdb$relation_name), trim(rf.rdb$field_name), f.rdb$field_type, coalesce(f.rdb$field_sub_type, "
      "0), coalesce(f.rdb$field_scale, 0), coalesce(f.rdb$character_length, 0) from rdb$relation_fields rf join "
      "rdb$fields f on f.rdb$field_name = rf.rdb$field_source join rdb$relations r on r.rdb$relation_name = "
      "rf.rdb$relation_name where r.rdb$view_blr is null and coalesce(r.rdb$system_flag, 0) = 0 and "
      "char_length(trim(rf.rdb$relation_name)) between 4 and 5");
  while (cursor->Proxima()) {
    const std::string tabela = cursor->Valor(size_t{0}).ComoTexto();
    if (!NomeDeTabelaDeCaptura(tabela)) continue;
    campos[tabela].insert(Campo(cursor->Valor(1).ComoTexto(), static_cast<int>(cursor->Valor(2).ComoInteiro()),
                                static_cast<int>(cursor->Valor(3).ComoInteiro()),
                                static_cast<int>(cursor->Valor(4).ComoInteiro()),
                                static_cast<int>(cursor->Valor(5).ComoInteiro())));
  }
  std::set<std::string> tabelas;
  for (const auto& [tabela, forma] : campos) {
    // The whole sets must be equal: one missing, extra or differently typed column makes it a
    // customer table. Column order, keys and NOT NULL play no part.
    if (forma == FormasDeCaptura().at(tabela.back())) tabelas.insert(tabela);
  }
  return tabelas;
}

bool TabelaCapturavel(const std::string& tabela, const std::string& prefixo, const std::set<std::string>& de_captura) {
  return !tabela.empty() && !TabelasDoPrefixo(prefixo).count(tabela) && !de_captura.count(tabela) &&
         !EhTabelaExcluida(tabela);
}

// For statements whose failure is tolerable, typically because the object exists. The caller
// cannot tell that case from any other failure.
void ExecIgnorando(TConexao& conexao, const std::string& sql) {
  try {
    conexao.Executar(sql);
  } catch (const std::exception&) {
  }
}

void CriarObjetosBase(TConexao& conexao, const std::string& prefixo) {
  // Each statement is tried separately, so one that fails because its object exists does not keep
  // the later ones from being created.
  for (const auto& sql : {SqlSequencia(prefixo), SqlJournal(prefixo), SqlJournalBlob(prefixo), SqlControle(prefixo)}) {
    ExecIgnorando(conexao, sql);
  }
}

// The order matters: the column must exist before the backfill, and the journal trigger comes
// last, when the UUID trigger can already supply the value it needs for SID.
void ProvisionarTabela(TConexao& conexao, const std::string& prefixo, const std::string& tabela,
                       std::string* falha, int64_t id) {
  const std::string nome = "\"" + tabela + "\"";
  ExecIgnorando(conexao, SqlColunaUuid(tabela));

  // The triggers do not exist yet, so nothing of this is journalled.
  bool backfill_falhou = false;
  try {
    // Executar returns the number of rows changed, and a batch below the limit is the last one.
    // With 4500 rows the batches are 2000, 2000 and 500; with exactly 4000 a third batch changes 0
    // and ends the loop.
    while (conexao.Executar(SqlLoteUuid(tabela)) >= kLoteUuid) {
    }
  } catch (const std::exception& e) {
    Logar("BACKFILL de UUID FALHOU em " + nome + ": " + e.what(), true);
    backfill_falhou = true;
  }

  // Stays -1 when the count itself fails, which then counts as unknown and gives no warning.
  int64_t sem_uuid = -1;
  try {
    sem_uuid = conexao.ValorUnico(SqlContarSemUuid(tabela)).ComoInteiro();
  } catch (const std::exception&) {
  }
  if (sem_uuid > 0) {
    Logar("ATENCAO: " + nome + " ainda tem " + std::to_string(sem_uuid) +
              " linha(s) sem UUID depois do backfill. Elas NAO sobem para o espelho e travam operacao no cliente ao "
              "serem alteradas. O gatilho abaixo cobre UPDATE, entao elas se curam ao serem tocadas - mas as "
              "intocadas continuam de fora ate a proxima passada.",
          true);
    // Rows left over are always logged, but reach `falha` only if the backfill raised, and only if
    // no earlier message is there.
    if (backfill_falhou && falha && falha->empty()) {
      *falha = "backfill de UUID incompleto em " + nome + " (" + std::to_string(sem_uuid) + " linhas)";
    }
  }

  ExecIgnorando(conexao, SqlIndiceUuid(prefixo, tabela, id));
  // Each trigger has its own try, so the second is attempted even if the first fails, and `falha`
  // keeps the first message. CREATE OR ALTER lets a repeated run replace both.
  for (const auto& sql : {SqlGatilhoUuid(prefixo, tabela, id), SqlGatilhoJournal(prefixo, tabela, id)}) {
    try {
      conexao.Executar(sql);
    } catch (const std::exception& e) {
      if (falha && falha->empty()) *falha = e.what();
    }
  }
}

int AtualizarGatilhosJournal(TConexao& conexao, const std::string& prefixo, int& falhas) {
  const std::string p = MaiusculasAscii(PrefixoConferido(prefixo));
  falhas = 0;
  // Today's body declares the variable that holds the flag; an earlier one
  // only asked whether the flag was set at all.
  std::vector<std::pair<std::string, std::string>> antigos;  // trigger, table
  {
    // The prefix test only narrows the search, since a customer trigger may begin with the same
    // letters; EhGatilhoDeCaptura decides below. The names are collected first, and the cursor is
    // gone before any trigger is altered.
    auto cursor = conexao.Consultar(
        "select trim(t.rdb$trigger_name), trim(t.rdb$relation_name) from rdb$triggers t where "
        "trim(t.rdb$trigger_name) starting with :pre and coalesce(t.rdb$trigger_inactive, 0) = 0 and "
        "t.rdb$relation_name is not null and t.rdb$trigger_source not containing 'DECLARE VARIABLE APL'",
        {{"pre", p}});
    while (cursor->Proxima()) {
      const std::string nome = cursor->Valor(size_t{0}).ComoTexto();
      if (EhGatilhoDeCaptura(nome, p, "T")) antigos.emplace_back(nome, cursor->Valor(1).ComoTexto());
    }
  }
  int reescritos = 0;
  for (const auto& [gatilho, tabela] : antigos) {
    // Skips the prefix, the letter and the underscore: ABCT_0007 gives "0007", thus 7.
    // SqlGatilhoJournal builds the same name again from that id, so the old trigger is replaced in
    // place.
    const int64_t id = std::stoll(gatilho.substr(p.size() + 2));
    try {
      conexao.Executar(SqlGatilhoJournal(p, tabela, id));
      ++reescritos;
    } catch (const std::exception& e) {
      // One failure does not end the loop. The old body remains in place and still lacks the
      // marker, so a later call finds it again.
      ++falhas;
      Logar("gatilho " + gatilho + " de \"" + tabela + "\" nao foi atualizado agora (" + e.what() +
                "); tenta de novo no proximo inicio do agente.",
            true);
    }
  }
  return reescritos;
}

bool RemoverIndiceJournal(TConexao& conexao, const std::string& prefixo) {
  const std::string p = MaiusculasAscii(PrefixoConferido(prefixo));
  // Looking it up first separates "nothing to drop" (false) from a drop that fails, which raises.
  if (!conexao.Consultar("select 1 from rdb$indices where trim(rdb$index_name) = :i and trim(rdb$relation_name) = :j",
                         {{"i", p + "J_TBSID"}, {"j", p + "J"}})
           ->Proxima()) {
    return false;
  }
  conexao.Executar("DROP INDEX " + p + "J_TBSID");
  return true;
}

void GravarControleOuFalhar(TConexao& conexao, const std::string& prefixo, const std::string& chave,
                            const std::string& valor) {
  // MATCHING (K) makes a repeated key overwrite its value. The value is bound as long text because
  // V is a blob.
  conexao.Executar("UPDATE OR INSERT INTO " + PrefixoConferido(prefixo) + "C (K, V) VALUES (?, ?) MATCHING (K)",
                   TParametros::Posicionais({chave, TValor::TextoLongo(valor)}));
}

void GravarControle(TConexao& conexao, const std::string& prefixo, const std::string& chave,
                    const std::string& valor) {
  try {
    GravarControleOuFalhar(conexao, prefixo, chave, valor);
  } catch (const std::exception& e) {
    Logar("nao consegui gravar o controle \"" + chave + "\": " + e.what(), true);
  }
}

}  // namespace veltrane
