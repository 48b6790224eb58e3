#include "src/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/file_kind.h"

namespace wux::sqlite {
namespace {

// The file the guard below refused on this thread, and why. SQLite itself reports such a
// refusal as "unable to open database file" or "disk I/O error", which names no path.
thread_local std::string t_refused_path;
thread_local std::string t_refused_text;

// The seed and the filler of a low descriptor: the devices the VFS opens by name for itself,
// read-only, never made, without O_NOFOLLOW. The name alone tells nothing: SQLite hands over a
// database's path with its links resolved, so a database that became a link to one of them
// arrives by that name; but every open of a database or of a file beside it, the read-only one
// after a refused one too, carries O_NOFOLLOW.
bool vfs_device(const char* path, int flags, mode_t mode) {
  return S_ISCHR(mode) && (flags & (O_ACCMODE | O_CREAT | O_NOFOLLOW)) == O_RDONLY &&
         (std::strcmp(path, "/dev/urandom") == 0 || std::strcmp(path, "/dev/null") == 0);
}

// What the open may be handed: a regular file, a folder (the VFS syncs them, and the system
// refuses one as a database by itself), a socket (whose open the system refuses at once) and
// the VFS's own devices.
bool may_open(const char* path, int flags, mode_t mode) {
  return S_ISREG(mode) || S_ISDIR(mode) || S_ISSOCK(mode) || vfs_device(path, flags, mode);
}

int refuse(const char* path, mode_t mode) {
  t_refused_path = path;
  t_refused_text = not_regular_kind_text(path, mode) + "; left as it is";
  errno = ENXIO;
  return -1;
}

// Every file SQLite's unix VFS opens comes here: the databases, their journals, logs and
// shared memory (which the VFS opens itself, not through xOpen), the folders it syncs, and
// its own two devices. Anything else (a FIFO, a device) is refused on a look, and the open
// itself does not wait, in case something else came meanwhile: that is closed again at once,
// so the VFS neither reads it nor changes its mode.
int guarded_open(const char* path, int flags, int mode) {
  struct stat st {};
  const int looked = (flags & O_NOFOLLOW) ? ::lstat(path, &st) : ::stat(path, &st);
  if (looked == 0 && !may_open(path, flags, st.st_mode)) return refuse(path, st.st_mode);
  const int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY, static_cast<mode_t>(mode));
  if (fd < 0) return fd;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  if (!may_open(path, flags, st.st_mode)) {
    ::close(fd);
    return refuse(path, st.st_mode);
  }
  if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void install_guard() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    if (vfs && vfs->iVersion >= 3 && vfs->xSetSystemCall)
      vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&guarded_open));
  });
}

// The guard's text when it refused one of this connection's files since it was last asked.
std::optional<std::string> take_refusal(sqlite3* db) {
  if (t_refused_path.empty()) return std::nullopt;
  const char* main = sqlite3_db_filename(db, "main");
  const std::string_view m = main ? main : "";
  const std::string_view p = t_refused_path;
  if (m.empty() || !p.starts_with(m)) return std::nullopt;
  const std::string_view side = p.substr(m.size());
  if (!side.empty() && side != "-journal" && side != "-wal" && side != "-shm") return std::nullopt;
  std::string text = std::move(t_refused_text);
  t_refused_path.clear();
  t_refused_text.clear();
  return text;
}

// The text of the connection's last failure: the guard's, else SQLite's own.
std::string failure_text(sqlite3* db) {
  auto refused = take_refusal(db);
  return refused ? std::move(*refused) : std::string(sqlite3_errmsg(db));
}

}  // namespace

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
  return Err(failure_text(db_));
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
  install_guard();
  t_refused_path.clear();
  t_refused_text.clear();
  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    // Refused before it had a name of its own: this open's refusal is this database's.
    if (!t_refused_path.empty()) {
      t_refused_path.clear();
      return Err(std::move(t_refused_text));
    }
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
  auto refused = take_refusal(db_.get());
  std::string msg = refused ? std::move(*refused) : err ? err : sqlite3_errmsg(db_.get());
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

std::string Db::errmsg() const { return failure_text(db_.get()); }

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
