#pragma once
// A thin owner of SQLite connections and statements. Values always travel as bound
// parameters; texts of failures are SQLite's own messages.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace wux::sqlite {

class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  ~Stmt();
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), bind_error_(std::move(o.bind_error_)) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;

  // Parameters are numbered from 1. A failed bind is reported by the next step.
  Stmt& bind(int i, std::string_view text);
  Stmt& bind(int i, std::int64_t v);

  // True with a row, false when done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();
  // Clears the bindings' effect so the statement can run again.
  void reset();

  int column_count() const;
  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  std::string text(int col) const;
  // The column's text in the statement's own buffer, valid until the next step or reset.
  std::string_view text_view(int col) const;
  std::int64_t int64(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
  std::optional<std::string> bind_error_;
};

class Db {
 public:
  // Opens (creating) the file read-write with URI names, no mutex and extended codes,
  // a busy time-out of 5000 ms and write-ahead journaling. No file SQLite opens, here or
  // later, waits to open: a FIFO or a device is refused, and the failure's text names it (a
  // folder or a socket the system's open refuses by itself, and the failure is SQLite's).
  static Result<Db> open(const std::string& path);

  Db(Db&&) noexcept = default;
  Db& operator=(Db&&) noexcept = default;
  ~Db();

  // Runs a batch of statements without parameters.
  Status exec(const char* sql);
  Result<Stmt> prepare(std::string_view sql);
  // Rows changed by the last statement.
  int changes() const;
  std::string errmsg() const;
  sqlite3* raw() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit Db(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Close> db_;
};

// Rolls back on destruction unless committed.
class Transaction {
 public:
  // begin_sql: "BEGIN DEFERRED" or "BEGIN IMMEDIATE".
  static Result<Transaction> begin(Db& db, const char* begin_sql);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_;
};

// One integer of the first row of a query without parameters (COUNT(*) and the like).
Result<std::int64_t> query_int(Db& db, std::string_view sql);

}  // namespace wux::sqlite
