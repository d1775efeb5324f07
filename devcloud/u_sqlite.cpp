// SQLite access for the development cloud.
#include "u_sqlite.h"

#include <algorithm>

namespace veltrane::nuvem {

namespace {

// The log's size from which the thread copies it back into the file: SQLite's
// own default of 1000 pages of 16 KiB. Counted in bytes, since a file keeps
// the page size it was made with.
constexpr int64_t kBytesParaCheckpoint = 16'384'000;
// The log's size from which a commit copies it back itself, should the thread
// lag that far behind: the log never grows without end.
constexpr int64_t kBytesLogMaximo = 10 * kBytesParaCheckpoint;

// A connection of the thread's own. A connection takes the file for one in
// WAL mode only once it has read from it: until then a checkpoint through it
// does nothing and says it succeeded. Null when the file cannot be opened.
sqlite3* AbrirParaCheckpoints(const std::string& arquivo) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(arquivo.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "select count(*) from sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace

TSqlite::TSqlite(const std::string& arquivo) : arquivo_(arquivo) {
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
  // no longer waits for an fsync on every batch. Pages of 64 KiB (for a new
  // file; a file keeps the size it was made with): what a batch costs is
  // mostly writing its pages, into the log on commit and back into the file
  // on checkpoint, with a system call or two per page, so fewer, larger pages
  // mean fewer calls. Against 4 KiB they took a third off the cost of storing
  // a batch, in key order or not, and against 16 KiB nearly a tenth of the
  // server's time in a load. (A larger page cache was tried: it does not
  // help, as what a batch costs is writing its pages, not finding them.)
  Executar("pragma page_size = 65536; pragma journal_mode = wal; pragma synchronous = normal; pragma foreign_keys = on");
  int64_t pagina = 0;
  {
    auto tamanho = Preparar("pragma page_size");
    if (tamanho.Passo()) pagina = tamanho.Inteiro(0);
  }
  pagina = std::max<int64_t>(pagina, 512);
  paginas_para_checkpoint_ = static_cast<int>(kBytesParaCheckpoint / pagina);
  paginas_log_maximo_ = static_cast<int>(kBytesLogMaximo / pagina);
  // SQLite copies the log back into the file on the commit that filled it,
  // and waits there for the disk twice: in a load, about a tenth of the time
  // the server answers batches in. A thread of its own does it instead, as
  // a passive checkpoint that never holds a commit up. This hook replaces
  // SQLite's automatic one.
  sqlite3_wal_hook(db_, &TSqlite::AoConfirmar, this);
  checkpoints_ = std::thread([this] { Checkpoints(); });
}

TSqlite::~TSqlite() {
  {
    std::lock_guard trava(trava_);
    parar_ = true;
  }
  avisar_.notify_all();
  checkpoints_.join();
  guardados_.clear();  // a connection with statements left does not close
  sqlite3_close(db_);  // the last connection: copies back what is left
}

int TSqlite::AoConfirmar(void* eu, sqlite3* db, const char* base, int paginas) {
  auto* sqlite = static_cast<TSqlite*>(eu);
  if (paginas >= sqlite->paginas_log_maximo_) {
    sqlite3_wal_checkpoint_v2(db, base, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (paginas >= sqlite->paginas_para_checkpoint_) {
    {
      std::lock_guard trava(sqlite->trava_);
      sqlite->pedido_ = true;
    }
    sqlite->avisar_.notify_all();
  }
  return SQLITE_OK;
}

void TSqlite::Checkpoints() {
  sqlite3* db = nullptr;
  std::unique_lock trava(trava_);
  while (true) {
    avisar_.wait(trava, [&] { return pedido_ || parar_; });
    if (parar_) break;
    pedido_ = false;
    trava.unlock();
    // A failure here (the file busy, or gone) leaves the log to the next
    // request, or to the commits themselves past kBytesLogMaximo.
    if (!db) db = AbrirParaCheckpoints(arquivo_);
    if (db) sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    trava.lock();
  }
  sqlite3_close(db);
}

void TSqlite::Executar(const std::string& sql) {
  char* erro = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &erro) != SQLITE_OK) {
    std::string texto = erro ? erro : "erro desconhecido";
    sqlite3_free(erro);
    throw ESqlite(texto);
  }
}

struct TSqlite::TGuardado {
  TComandoSqlite Comando;
  bool EmUso = false;
};

TComandoGuardado TSqlite::Guardado(const std::string& sql) {
  auto achado = guardados_.find(sql);
  if (achado == guardados_.end()) {
    achado = guardados_.emplace(sql, std::make_unique<TGuardado>(TGuardado{Preparar(sql)})).first;
  }
  TGuardado& guardado = *achado->second;
  if (guardado.EmUso) return TComandoGuardado(Preparar(sql));
  return TComandoGuardado(guardado.Comando, guardado.EmUso);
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

TComandoSqlite& TComandoSqlite::LigarSemCopia(int i, std::string_view valor) {
  sqlite3_bind_text(stmt_, i, valor.data(), static_cast<int>(valor.size()), SQLITE_STATIC);
  return *this;
}

TComandoSqlite& TComandoSqlite::LigarBytes(int i, std::string_view bytes) {
  sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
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
