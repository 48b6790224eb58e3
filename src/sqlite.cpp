#include "src/sqlite.h"

#include <sqlite3.h>

namespace wux::sqlite {

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

Stmt& Stmt::bind(int i, std::string_view text) {
  const int rc = sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errmsg(db_);
  return *this;
}

Stmt& Stmt::bind(int i, std::int64_t v) {
  const int rc = sqlite3_bind_int64(s_, i, v);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errmsg(db_);
  return *this;
}

Result<bool> Stmt::step() {
  if (bind_error_) return Err(*bind_error_);
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(sqlite3_errmsg(db_));
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    WUX_TRY(r);
    if (!*r) return Ok();
  }
}

void Stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  bind_error_.reset();
}

int Stmt::column_count() const { return sqlite3_column_count(s_); }

int Stmt::column_type(int col) const { return sqlite3_column_type(s_, col); }

std::string Stmt::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  const int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::string_view Stmt::text_view(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  const int n = sqlite3_column_bytes(s_, col);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::int64_t Stmt::int64(int col) const { return sqlite3_column_int64(s_, col); }

void Db::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Db::~Db() = default;

Result<Db> Db::open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return Err(msg + ": " + path);
  }
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return Err(db.errmsg());
  // The pragma answers with the journal mode in a row; accept it.
  auto st = db.prepare("PRAGMA journal_mode = WAL");
  WUX_TRY(st);
  WUX_TRY(st->run());
  return db;
}

Status Db::exec(const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return Ok();
  std::string msg = err ? err : sqlite3_errmsg(db_.get());
  sqlite3_free(err);
  return Err(std::move(msg));
}

Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    if (s) sqlite3_finalize(s);
    return Err(errmsg());
  }
  return Stmt(db_.get(), s);
}

int Db::changes() const { return sqlite3_changes(db_.get()); }

std::string Db::errmsg() const { return sqlite3_errmsg(db_.get()); }

Result<Transaction> Transaction::begin(Db& db, const char* begin_sql) {
  WUX_TRY(db.exec(begin_sql));
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ && sqlite3_get_autocommit(db_->raw()) == 0) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  auto r = db_->exec("COMMIT");
  if (r) db_ = nullptr;
  return r;
}

Result<std::int64_t> query_int(Db& db, std::string_view sql) {
  auto st = db.prepare(sql);
  WUX_TRY(st);
  auto row = st->step();
  WUX_TRY(row);
  if (!*row) return std::int64_t{0};
  return st->int64(0);
}

}  // namespace wux::sqlite
