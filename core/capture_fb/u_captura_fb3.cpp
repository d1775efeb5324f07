// Statements of the Firebird capture objects and the routines that create
// them. The texts are kept exactly as other tools and earlier versions of the
// agent expect to find them in the database.
#include "capture_fb/u_captura_fb3.h"

#include "db/u_db.h"
#include "foundation/u_log.h"

namespace veltrane {

namespace {
constexpr int64_t kLoteUuid = 2000;

}  // namespace


std::string SqlSequencia(const std::string& p) { return "CREATE SEQUENCE " + p + "G"; }

std::string SqlJournal(const std::string& p) {
  return "CREATE TABLE " + p +
         "J (ID BIGINT NOT NULL PRIMARY KEY, TB SMALLINT NOT NULL, SID CHAR(36) NOT NULL, OP CHAR(1) NOT NULL, TX "
         "BIGINT NOT NULL, TS TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL)";
}

std::string SqlJournalBlob(const std::string& p) {
  return "CREATE TABLE " + p +
         "B (ID BIGINT NOT NULL PRIMARY KEY, TB SMALLINT NOT NULL, CAMPO VARCHAR(63) NOT NULL, SID CHAR(36) NOT NULL, "
         "OP CHAR(1) NOT NULL, TX BIGINT NOT NULL, TS TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL)";
}

std::string SqlControle(const std::string& p) {
  return "CREATE TABLE " + p + "C (K VARCHAR(60) NOT NULL PRIMARY KEY, V BLOB SUB_TYPE TEXT)";
}

std::string SqlIndiceJournal(const std::string& p) { return "CREATE INDEX " + p + "J_TBSID ON " + p + "J (TB, SID)"; }

std::string SqlColunaUuid(const std::string& tabela) { return "ALTER TABLE " + IdentExato(tabela) + " ADD UUID CHAR(36)"; }

std::string SqlIndiceUuid(const std::string& p, const std::string& tabela, int64_t id) {
  return "CREATE UNIQUE INDEX " + p + "UQ_" + IdDoObjeto(id) + " ON " + IdentExato(tabela) + " (UUID)";
}

std::string SqlGatilhoUuid(const std::string& p, const std::string& tabela, int64_t id) {
  return "CREATE OR ALTER TRIGGER " + p + "U_" + IdDoObjeto(id) + " FOR " + IdentExato(tabela) +
         " ACTIVE BEFORE INSERT OR UPDATE POSITION 0 AS BEGIN IF (NEW.UUID IS NULL OR CHAR_LENGTH(TRIM(NEW.UUID)) <> "
         "36) THEN NEW.UUID = UUID_TO_CHAR(GEN_UUID()); END";
}

// A row deleted before it ever had a UUID was never mirrored: there is
// nothing to delete upstream, and journalling its NULL would make the ERP's
// own DELETE fail on the journal's NOT NULL column. An update that changes a
// valid UUID journals the delete of the old one beside the row: the mirror
// holds rows by UUID, and the old one would stay there as an orphan.
std::string SqlGatilhoJournal(const std::string& p, const std::string& tabela, int64_t id) {
  const std::string n = std::to_string(id);
  const std::string insercao = "INSERT INTO " + p + "J (ID,TB,SID,OP,TX) VALUES (GEN_ID(" + p + "G,1)," + n + ",";
  return "CREATE OR ALTER TRIGGER " + p + "T_" + IdDoObjeto(id) + " FOR " + IdentExato(tabela) +
         " ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 0 AS BEGIN IF (RDB$GET_CONTEXT('USER_SESSION', '" + p +
         "X') IS NOT NULL) THEN EXIT; IF (INSERTING) THEN " + insercao +
         "NEW.UUID,'I',CURRENT_TRANSACTION); ELSE IF (UPDATING) THEN BEGIN IF (CHAR_LENGTH(TRIM(OLD.UUID)) = 36 "
         "AND OLD.UUID IS DISTINCT FROM NEW.UUID) THEN " + insercao + "OLD.UUID,'D',CURRENT_TRANSACTION); " +
         insercao + "NEW.UUID,'U',CURRENT_TRANSACTION); END ELSE IF (OLD.UUID IS NOT NULL) THEN " + insercao +
         "OLD.UUID,'D',CURRENT_TRANSACTION); END";
}

std::string SqlLoteUuid(const std::string& tabela) {
  return "UPDATE " + IdentExato(tabela) +
         " SET UUID = UUID_TO_CHAR(GEN_UUID()) WHERE UUID IS NULL OR CHAR_LENGTH(TRIM(UUID)) <> 36 ROWS 2000";
}

std::string SqlContarSemUuid(const std::string& tabela) {
  return "select count(*) from " + IdentExato(tabela) + " where UUID is null or char_length(trim(UUID)) <> 36";
}

void ExecIgnorando(TConexao& conexao, const std::string& sql) {
  try {
    conexao.Executar(sql);
  } catch (const std::exception&) {
  }
}

void CriarObjetosBase(TConexao& conexao, const std::string& prefixo) {
  for (const auto& sql : {SqlSequencia(prefixo), SqlJournal(prefixo), SqlJournalBlob(prefixo), SqlControle(prefixo),
                          SqlIndiceJournal(prefixo)}) {
    ExecIgnorando(conexao, sql);
  }
}

void ProvisionarTabela(TConexao& conexao, const std::string& prefixo, const std::string& tabela,
                       std::string* falha, int64_t id) {
  const std::string nome = "\"" + tabela + "\"";
  ExecIgnorando(conexao, SqlColunaUuid(tabela));

  // The triggers do not exist yet, so nothing of this is journalled.
  bool backfill_falhou = false;
  try {
    while (conexao.Executar(SqlLoteUuid(tabela)) >= kLoteUuid) {
    }
  } catch (const std::exception& e) {
    Logar("BACKFILL de UUID FALHOU em " + nome + ": " + e.what(), true);
    backfill_falhou = true;
  }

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
    if (backfill_falhou && falha && falha->empty()) {
      *falha = "backfill de UUID incompleto em " + nome + " (" + std::to_string(sem_uuid) + " linhas)";
    }
  }

  ExecIgnorando(conexao, SqlIndiceUuid(prefixo, tabela, id));
  for (const auto& sql : {SqlGatilhoUuid(prefixo, tabela, id), SqlGatilhoJournal(prefixo, tabela, id)}) {
    try {
      conexao.Executar(sql);
    } catch (const std::exception& e) {
      if (falha && falha->empty()) *falha = e.what();
    }
  }
}

void GravarControleOuFalhar(TConexao& conexao, const std::string& prefixo, const std::string& chave,
                            const std::string& valor) {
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
