// SQLite access for the development cloud.
#include "u_sqlite.h"

namespace veltrane::nuvem {

TSqlite::TSqlite(const std::string& arquivo) {
  // The owner serialises every use of the connection behind its own lock, so
  // SQLite's per-call locking and its allocation counters (a mutex taken on
  // every allocation) are pure cost: about a tenth of the time of storing a
  // load's batch. The global setting only takes before SQLite starts, hence
  // once, here.
  static const bool sem_contadores = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)sem_contadores;
  if (sqlite3_open_v2(arquivo.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string erro = db_ ? sqlite3_errmsg(db_) : "sem memoria";
    sqlite3_close(db_);
    throw ESqlite("nao consegui abrir " + arquivo + ": " + erro);
  }
  sqlite3_busy_timeout(db_, 5000);
  // The state must survive a crash of the server as well as a restart. In WAL
  // mode "normal" gives that: a commit is in the log file before it returns,
  // only a crash of the machine itself could lose the last ones, and a load
  // no longer waits for an fsync on every batch. Pages of 16 KiB (for a new
  // file; a file keeps the size it was made with) take a third off the cost
  // of storing a batch, in key order or not: a commit writes each page it
  // touched into the log with a system call or two, so fewer, larger pages
  // mean fewer calls. (A larger page cache was tried: it does not help, as
  // what a batch costs is writing its pages, not finding them.)
  Executar("pragma page_size = 16384; pragma journal_mode = wal; pragma synchronous = normal; pragma foreign_keys = on");
}

TSqlite::~TSqlite() { sqlite3_close(db_); }

void TSqlite::Executar(const std::string& sql) {
  char* erro = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &erro) != SQLITE_OK) {
    std::string texto = erro ? erro : "erro desconhecido";
    sqlite3_free(erro);
    throw ESqlite(texto);
  }
}

TComandoSqlite TSqlite::Preparar(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    throw ESqlite(std::string(sqlite3_errmsg(db_)) + " em: " + sql);
  }
  return TComandoSqlite(db_, stmt);
}

TComandoSqlite& TComandoSqlite::Ligar(int i, int64_t valor) {
  sqlite3_bind_int64(stmt_, i, valor);
  return *this;
}

TComandoSqlite& TComandoSqlite::Ligar(int i, const std::string& valor) {
  sqlite3_bind_text(stmt_, i, valor.data(), static_cast<int>(valor.size()), SQLITE_TRANSIENT);
  return *this;
}

TComandoSqlite& TComandoSqlite::LigarNulo(int i) {
  sqlite3_bind_null(stmt_, i);
  return *this;
}

bool TComandoSqlite::Passo() {
  int r = sqlite3_step(stmt_);
  if (r == SQLITE_ROW) return true;
  if (r == SQLITE_DONE) return false;
  throw ESqlite(sqlite3_errmsg(db_));
}

void TComandoSqlite::Executar() {
  while (Passo()) {
  }
  sqlite3_reset(stmt_);
}

std::string TComandoSqlite::Texto(int coluna) const {
  const auto* texto = sqlite3_column_text(stmt_, coluna);
  if (!texto) return std::string();
  return std::string(reinterpret_cast<const char*>(texto), static_cast<size_t>(sqlite3_column_bytes(stmt_, coluna)));
}

}  // namespace veltrane::nuvem
