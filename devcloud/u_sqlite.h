// A small RAII layer over SQLite for the development cloud's state.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

namespace veltrane::nuvem {

class ESqlite : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TComandoSqlite;
class TComandoGuardado;

// One database file, opened for the life of the object. Not thread-safe: the
// owner lets one thread at a time use it (and the statements it prepared).
// The log of a file is copied back into it (checkpointed) by a thread of the
// object's own, on a connection of its own.
class TSqlite {
 public:
  explicit TSqlite(const std::string& arquivo);
  ~TSqlite();
  TSqlite(const TSqlite&) = delete;
  TSqlite& operator=(const TSqlite&) = delete;

  // Runs statements without results (several, separated by ";").
  void Executar(const std::string& sql);
  TComandoSqlite Preparar(const std::string& sql);
  // The statement of `sql` as the connection keeps it prepared, for those
  // run on every request: preparing them anew was a twentieth of the time a
  // load's batch took. It comes back reset and unbound when the handle goes.
  // Should that statement still be in use, the handle holds one of its own.
  TComandoGuardado Guardado(const std::string& sql);
  int64_t UltimoId() const { return sqlite3_last_insert_rowid(db_); }
  int Alteradas() const { return sqlite3_changes(db_); }
  sqlite3* Bruto() const { return db_; }

 private:
  static int AoConfirmar(void* eu, sqlite3* db, const char* base, int paginas);
  void Checkpoints();

  sqlite3* db_ = nullptr;
  std::string arquivo_;
  std::mutex trava_;
  std::condition_variable avisar_;
  bool pedido_ = false, parar_ = false;
  int paginas_para_checkpoint_ = 0, paginas_log_maximo_ = 0;  // of the file's page size
  struct TGuardado;
  std::unordered_map<std::string, std::unique_ptr<TGuardado>> guardados_;
  std::thread checkpoints_;
};

// A prepared statement; parameters are numbered from 1, columns from 0.
class TComandoSqlite {
 public:
  TComandoSqlite(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~TComandoSqlite() { sqlite3_finalize(stmt_); }
  TComandoSqlite(TComandoSqlite&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  TComandoSqlite(const TComandoSqlite&) = delete;
  TComandoSqlite& operator=(const TComandoSqlite&) = delete;

  TComandoSqlite& Ligar(int i, int64_t valor);
  TComandoSqlite& Ligar(int i, const std::string& valor);
  // Binds the text where it lies instead of a copy: it must stay as it is
  // until the statement is reset (Executar, Reiniciar) or bound again.
  TComandoSqlite& LigarSemCopia(int i, std::string_view valor);
  TComandoSqlite& LigarNulo(int i);
  // Binds the bytes as a blob, copied.
  TComandoSqlite& LigarBytes(int i, std::string_view bytes);
  // Steps once: true while a row is there.
  bool Passo();
  // Runs to the end (for statements without rows) and makes the statement
  // ready to run again with new parameters.
  void Executar();
  // Makes a statement left mid-way ready to run again.
  void Reiniciar() { sqlite3_reset(stmt_); }
  // Reiniciar, and every parameter unbound.
  void Limpar() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t Inteiro(int coluna) const { return sqlite3_column_int64(stmt_, coluna); }
  std::string Texto(int coluna) const;
  bool Nulo(int coluna) const { return sqlite3_column_type(stmt_, coluna) == SQLITE_NULL; }
  // The column's bytes, valid until the next step or reset.
  std::string_view Bytes(int coluna) const {
    const void* bytes = sqlite3_column_blob(stmt_, coluna);
    return bytes ? std::string_view(static_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(stmt_, coluna)))
                 : std::string_view();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// A statement from TSqlite::Guardado, in use while the handle lives.
class TComandoGuardado {
 public:
  TComandoGuardado(TComandoSqlite& guardado, bool& em_uso) : comando_(&guardado), em_uso_(&em_uso) { em_uso = true; }
  explicit TComandoGuardado(TComandoSqlite&& proprio) : proprio_(std::move(proprio)), comando_(&*proprio_) {}
  TComandoGuardado(TComandoGuardado&& o) noexcept
      : proprio_(std::move(o.proprio_)),
        comando_(proprio_ ? &*proprio_ : o.comando_),
        em_uso_(std::exchange(o.em_uso_, nullptr)) {}
  TComandoGuardado(const TComandoGuardado&) = delete;
  TComandoGuardado& operator=(const TComandoGuardado&) = delete;
  ~TComandoGuardado() {
    if (!em_uso_) return;
    comando_->Limpar();
    *em_uso_ = false;
  }

  TComandoSqlite& operator*() const { return *comando_; }
  TComandoSqlite* operator->() const { return comando_; }

 private:
  std::optional<TComandoSqlite> proprio_;
  TComandoSqlite* comando_;
  bool* em_uso_ = nullptr;  // the kept statement's mark, when it is that one
};

// BEGIN IMMEDIATE ... COMMIT, rolled back unless confirmed.
class TTransacaoSqlite {
 public:
  explicit TTransacaoSqlite(TSqlite& db) : db_(db) { db_.Executar("begin immediate"); }
  ~TTransacaoSqlite() {
    if (!feita_) {
      try {
        db_.Executar("rollback");
      } catch (const ESqlite&) {
      }
    }
  }
  void Confirmar() {
    db_.Executar("commit");
    feita_ = true;
  }

 private:
  TSqlite& db_;
  bool feita_ = false;
};

}  // namespace veltrane::nuvem
