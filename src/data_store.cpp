#include "src/data_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/file_kind.h"
#include "base/json_canonical.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/app.h"
#include "platform/file_write.h"
#include "platform/page_messages.h"

namespace fs = std::filesystem;

namespace wux::data_store {
namespace {

constexpr const char* kDeviceSchema = "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)";
constexpr const char* kAccountSchema =
    "CREATE TABLE IF NOT EXISTS sessions (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  seq INTEGER NOT NULL,\n"
    "  msg_count INTEGER NOT NULL,\n"
    "  data TEXT NOT NULL,\n"
    "  updated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
constexpr std::string_view kUpsertKv =
    "INSERT INTO kv (key, value) VALUES (?1, ?2)\n"
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view kUpsertMeta =
    "INSERT INTO meta (key, value) VALUES (?1, ?2)\n"
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view kCountNonEmpty = "SELECT COUNT(*) FROM sessions WHERE msg_count > 0";

std::string fs_error(const std::error_code& ec) { return os_error_text(ec.value()); }

// An account id names one folder under `accounts`; a text that could leave that
// folder (a separator, "..") or end the path early (NUL) is refused.
bool safe_component(std::string_view id) {
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos && id != "..";
}

Status upsert(sqlite::Db& db, std::string_view sql, std::string_view key, std::string_view value) {
  auto st = db.prepare(sql);
  WUX_TRY(st);
  st->bind(1, key).bind(2, value);
  return st->run();
}

std::optional<std::string> meta_get(sqlite::Db& db, std::string_view key) {
  auto st = db.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!st) return std::nullopt;
  st->bind(1, key);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->text(0);
}

std::int64_t message_count(const json& session) {
  if (!session.is_object()) return 0;
  auto it = session.find("messages");
  if (it == session.end() || !it->is_array()) return 0;
  return static_cast<std::int64_t>(it->size());
}

// An optional sign, then digits only, within the signed 64-bit range.
std::int64_t parse_stored_version(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view s = *text;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > (static_cast<unsigned __int128>(1) << 63)) return 0;
  }
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return 0;
  return neg ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
}

// Steps 3 to 6 of a full save, inside the caller's transaction.
Result<EnvelopeCounts> write_rows(sqlite::Db& db, const json& envelope) {
  const json* state = nullptr;
  if (envelope.is_object()) {
    if (auto it = envelope.find("state"); it != envelope.end()) state = &*it;
  }
  static const json kEmpty = json::array();
  const json* list = &kEmpty;
  if (state && state->is_object()) {
    if (auto it = state->find("sessions"); it != state->end() && it->is_array()) list = &*it;
  }

  WUX_TRY(db.exec("DELETE FROM sessions"));
  const std::int64_t ts = now_ts();
  auto ins = db.prepare(
      "INSERT OR REPLACE INTO sessions (id, seq, msg_count, data, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  WUX_TRY(ins);

  EnvelopeCounts counts;
  std::int64_t pos = 0;
  for (const auto& entry : *list) {
    const std::int64_t seq = pos++;
    ++counts.sessions;
    auto id = entry.is_object() ? entry.find("id") : entry.end();
    if (!entry.is_object() || id == entry.end() || !id->is_string()) {
      log::warn(kTarget, "[data-store] skipped a session without id during save");
      continue;
    }
    const std::int64_t n = message_count(entry);
    ins->reset();
    ins->bind(1, id->get_ref<const std::string&>()).bind(2, seq).bind(3, n).bind(4, dump_compact(entry)).bind(5, ts);
    WUX_TRY(ins->run());
    if (n > 0) ++counts.non_empty;
  }

  std::string active;
  bool auto_accept = false;
  if (state && state->is_object()) {
    if (auto it = state->find("activeSessionId"); it != state->end() && it->is_string()) active = it->get<std::string>();
    if (auto it = state->find("autoAccept"); it != state->end() && it->is_boolean()) auto_accept = it->get<bool>();
  }
  std::int64_t version = 0;
  if (envelope.is_object()) {
    if (auto it = envelope.find("version"); it != envelope.end()) version = json_i64(*it).value_or(0);
  }
  WUX_TRY(upsert(db, kUpsertMeta, "activeSessionId", active));
  WUX_TRY(upsert(db, kUpsertMeta, "autoAccept", auto_accept ? "true" : "false"));
  WUX_TRY(upsert(db, kUpsertMeta, "version", std::to_string(version)));
  return counts;
}

// An old file read whole, when it is at most `bound` bytes. One past it counts as unreadable
// and, like a missing or unreadable one, is passed over without a word.
std::optional<std::string> read_text_file(const std::string& path, std::size_t bound) {
  // Opened without waiting: a FIFO among the old files cannot hold the start.
  const Opened o = open_regular(path, O_RDONLY);
  if (o.kind != 0) log::warn(kTarget, "[data-store] {}; left as it is", not_regular_kind_text(path, o.kind));
  if (o.fd < 0) return std::nullopt;
  auto file = read_whole(o.fd, bound);
  ::close(o.fd);
  if (!file || file->too_large || !utf8::valid(file->text)) return std::nullopt;
  return std::move(file->text);
}

// White space in the Unicode sense, at either end of a UTF-8 text.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point that starts at i (the text is valid UTF-8); gives its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  if (i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return c;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 1;
    if (!is_unicode_space(decode_at(s, start, len))) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    std::size_t len = 1;
    if (!is_unicode_space(decode_at(s, b, len))) break;
    end = b;
  }
  return s.substr(start, end - start);
}

}  // namespace

// ---------------------------------------------------------------- data root

Result<std::string> root_dir(platform::App& app) {
  const std::string& home = app.folders().home;
  if (home.empty()) return Err("unknown path");
  const std::string root = (fs::path(home) / ".wux-agent").string();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Err(fs_error(ec));
  (void)::chmod(root.c_str(), 0700);  // a root whose mode cannot be narrowed still serves
  return root;
}

namespace {

// Whether SQLite's own open of the database at `path` fails at once and changes nothing: the
// system opens no folder or socket as a file, and a link whose end's folder is missing (or a
// path that cannot be reached) leaves SQLite nothing to make. A chain of more links than the
// system follows is not among them: SQLite follows more.
bool sqlite_refuses(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode);
  return errno != ELOOP;
}

// What the look at a database found that is not left as it is.
enum class Look {
  usable,           // the database and its side files are regular files or not there
  sqlite_refuses,   // SQLite's open fails at once, changing nothing: its answer is the store's
};

// What SQLite will open for the database at `path`: the database, at the end of the links
// there (SQLite follows them, as a write of the user's files does, and makes a missing end
// when its folder is there), and its journal, log and shared memory beside that end, which
// must be files of their own (SQLite opens no link there). Looked at, never opened.
Result<Look> look_at(const std::string& path) {
  auto db = platform::write_target(path);
  if (!db) {
    if (sqlite_refuses(path)) return Look::sqlite_refuses;
    return Err(db.error());
  }
  for (const char* side : {"-journal", "-wal", "-shm"}) {
    const std::string at = *db + side;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Err(fmt::format("{}: {}", at, last_os_error()));
    }
    if (!S_ISREG(st.st_mode)) return Err(not_regular_kind_text(at, st.st_mode) + "; left as it is");
  }
  return Look::usable;
}

// A refused path is logged once a start; every call that needs its store answers the same text.
void log_refusal_once(const std::string& text) {
  static std::mutex m;
  static std::unordered_set<std::string> said;
  std::lock_guard lock(m);
  if (said.insert(text).second) log::warn(kTarget, "[data-store] {}", text);
}

}  // namespace

Result<sqlite::Db> open_db(const std::string& path) {
  auto looked = look_at(path);
  if (looked) {
    auto db = sqlite::Db::open(path);
    if (db) return db;
    // What came there between the look and SQLite's own open (which refused it) is named
    // as the look names it.
    if (*looked == Look::usable) looked = look_at(path);
    if (looked && *looked == Look::usable) return db;
    if (looked) {
      log_refusal_once(db.error());
      return db;
    }
  }
  log_refusal_once(looked.error());
  return Err(looked.error());
}

Result<sqlite::Db> open_device_db(platform::App& app) {
  auto root = root_dir(app);
  WUX_TRY(root);
  auto db = open_db((fs::path(*root) / "device.db").string());
  WUX_TRY(db);
  WUX_TRY(db->exec(kDeviceSchema));
  return db;
}

namespace {
// The value under `key` in a `kv` table; none when the key is not stored.
Result<std::optional<std::string>> kv_lookup(sqlite::Db& db, std::string_view key) {
  auto st = db.prepare("SELECT value FROM kv WHERE key = ?1");
  WUX_TRY(st);
  st->bind(1, key);
  auto row = st->step();
  WUX_TRY(row);
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>{st->text(0)};
}
}  // namespace

Result<std::optional<std::string>> device_get_result(platform::App& app, std::string_view key) {
  auto db = open_device_db(app);
  WUX_TRY(db);
  return kv_lookup(*db, key);
}

Status device_set(platform::App& app, std::string_view key, std::string_view value) {
  auto db = open_device_db(app);
  WUX_TRY(db);
  return upsert(*db, kUpsertKv, key, value);
}

Status device_delete(platform::App& app, std::string_view key) {
  auto db = open_device_db(app);
  WUX_TRY(db);
  auto st = db->prepare("DELETE FROM kv WHERE key = ?1");
  WUX_TRY(st);
  st->bind(1, key);
  return st->run();
}

Status device_delete_secure(platform::App& app, std::string_view key) {
  auto db = open_device_db(app);
  WUX_TRY(db);
  // Zero the freed bytes, then fold the log into the file and truncate it, so the old
  // value is neither in a free block of the file nor in an old frame of the log.
  WUX_TRY(db->exec("PRAGMA secure_delete = ON"));
  auto st = db->prepare("DELETE FROM kv WHERE key = ?1");
  WUX_TRY(st);
  st->bind(1, key);
  WUX_TRY(st->run());
  if (db->changes() > 0) (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return Ok();
}

Result<std::string> account_dir(platform::App& app, std::string_view account_id) {
  if (!safe_component(account_id)) return Err(fmt::format("invalid account id: {}", account_id));
  auto root = root_dir(app);
  WUX_TRY(root);
  fs::path p = fs::path(*root) / "accounts";
  if (!account_id.empty()) p /= fs::path(std::string(account_id));
  return p.string();
}

Result<sqlite::Db> open_account_db(platform::App& app, std::string_view account_id) {
  auto dir = account_dir(app, account_id);
  WUX_TRY(dir);
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return Err(fs_error(ec));
  auto db = open_db((fs::path(*dir) / "data.db").string());
  WUX_TRY(db);
  WUX_TRY(ensure_account_schema(*db));
  return db;
}

Status ensure_account_schema(sqlite::Db& db) { return db.exec(kAccountSchema); }

std::string active_account_id(platform::App& app) {
  auto v = device_get_result(app, "current_account");
  if (v && *v) return **v;
  return std::string(kPendingAccount);
}

std::int64_t now_ts() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// ---------------------------------------------------------------- full save and load

Result<EnvelopeCounts> write_envelope(sqlite::Db& db, const json& envelope) {
  auto tx = sqlite::Transaction::begin(db, "BEGIN DEFERRED");
  WUX_TRY(tx);
  auto counts = write_rows(db, envelope);
  WUX_TRY(counts);
  WUX_TRY(tx->commit());
  return counts;
}

Result<EnvelopeCounts> write_envelope_guarded(sqlite::Db& db, const json& envelope) {
  // The write lock is taken first, so the count and the write are one decision that
  // no other save can slip between; the count after the write is what would be stored.
  auto tx = sqlite::Transaction::begin(db, "BEGIN IMMEDIATE");
  WUX_TRY(tx);
  auto before = sqlite::query_int(db, kCountNonEmpty);
  WUX_TRY(before);
  auto counts = write_rows(db, envelope);
  WUX_TRY(counts);
  if (*before >= 2) {
    auto after = sqlite::query_int(db, kCountNonEmpty);
    WUX_TRY(after);
    if (*after == 0) {
      log::warn(kTarget,
                "[data-store] rejected empty overwrite: incoming has no non-empty session but database holds {}, "
                "likely a hydration race",
                *before);
      return Err(std::string(kEmptyOverwrite));
    }
  }
  WUX_TRY(tx->commit());
  return counts;
}

Result<std::string> read_sessions_envelope(sqlite::Db& db) {
  // One read snapshot for the rows and the meta values: without it a save that commits
  // between the two would hand back its version with another save's sessions.
  auto snapshot = sqlite::Transaction::begin(db, "BEGIN DEFERRED");
  WUX_TRY(snapshot);
  auto st = db.prepare("SELECT id, data FROM sessions ORDER BY seq");
  WUX_TRY(st);
  // The sessions' texts joined by commas. A stored text that is already what parsing
  // and writing it would give (what every save writes) goes in as it is; any other is
  // parsed and written, or left out when it does not parse.
  std::string list;
  std::size_t n = 0;
  for (;;) {
    auto row = st->step();
    WUX_TRY(row);
    if (!*row) break;
    const std::string_view data = st->text_view(1);
    if (json_is_canonical(data)) {
      if (n++ > 0) list.push_back(',');
      list.append(data);
      continue;
    }
    auto parsed = parse_json(data);
    if (!parsed) {
      log::warn(kTarget, "[data-store] skipped session with invalid JSON: id={}", st->text(0));
      continue;
    }
    if (n++ > 0) list.push_back(',');
    list += dump_compact(*parsed);
  }
  std::optional<std::string> version = meta_get(db, "version");
  if (n == 0 && !version) {
    log::info(kTarget, "[data-store] database has no stored sessions");
    return std::string("[]");
  }
  const std::optional<std::string> active = meta_get(db, "activeSessionId");
  const std::optional<std::string> auto_accept = meta_get(db, "autoAccept");
  // The keys in the order the writer sorts them: state (activeSessionId, autoAccept,
  // sessions), then version.
  const std::string active_text = (active && !active->empty()) ? dump_compact(json(*active)) : std::string("null");
  const std::string_view accept_text = (auto_accept && *auto_accept == "true") ? "true" : "false";
  const std::string version_text = std::to_string(parse_stored_version(version));
  std::string out;
  out.reserve(list.size() + active_text.size() + version_text.size() + 80);
  out += R"({"state":{"activeSessionId":)";
  out += active_text;
  out += R"(,"autoAccept":)";
  out += accept_text;
  out += R"(,"sessions":[)";
  out += list;
  out += R"(]},"version":)";
  out += version_text;
  out += '}';
  log::info(kTarget, "[data-store] loaded {} session(s) from database", n);
  return out;
}

// ---------------------------------------------------------------- delta save

namespace {

std::string inconsistent(std::string_view what) { return fmt::format("delta_inconsistent: {}", what); }

// Views into the parsed delta, which outlives it.
struct Delta {
  const json* upserts = nullptr;
  std::vector<std::string_view> deleted;
  std::vector<std::string_view> order;
  std::unordered_map<std::string_view, std::int64_t> position;  // of each order id
  std::string active;
  bool auto_accept = false;
  std::int64_t version = 0;
};

Result<Delta> validate_delta(const json& d) {
  Delta out;
  auto member = [&](const char* name) -> const json* {
    if (!d.is_object()) return nullptr;
    auto it = d.find(name);
    return it == d.end() ? nullptr : &*it;
  };
  const json* up = member("upserts");
  if (!up || !up->is_array()) return Err(inconsistent("sessions delta upserts must be an array"));
  const json* del = member("deletedIds");
  if (!del || !del->is_array()) return Err(inconsistent("sessions delta deletedIds must be an array"));
  const json* ord = member("order");
  if (!ord || !ord->is_array()) return Err(inconsistent("sessions delta order must be an array"));
  const json* meta = member("meta");
  if (!meta || !meta->is_object()) return Err(inconsistent("sessions delta meta must be an object"));

  if (auto it = meta->find("activeSessionId"); it != meta->end() && !it->is_null()) {
    if (!it->is_string()) return Err(inconsistent("sessions delta meta.activeSessionId must be string or null"));
    out.active = it->get<std::string>();
  }
  auto aa = meta->find("autoAccept");
  if (aa == meta->end() || !aa->is_boolean()) return Err(inconsistent("sessions delta meta.autoAccept must be boolean"));
  out.auto_accept = aa->get<bool>();
  auto ver = meta->find("version");
  std::optional<std::int64_t> v = ver == meta->end() ? std::nullopt : json_i64(*ver);
  if (!v) return Err(inconsistent("sessions delta meta.version must be an integer"));
  out.version = *v;

  std::unordered_set<std::string_view> upsert_ids;
  for (const auto& u : *up) {
    auto id = u.is_object() ? u.find("id") : u.end();
    if (!u.is_object() || id == u.end() || !id->is_string())
      return Err(inconsistent("sessions delta upsert is missing id"));
    const auto& s = id->get_ref<const std::string&>();
    if (!upsert_ids.insert(s).second) return Err(inconsistent("sessions delta contains duplicate upsert id: " + s));
  }
  out.upserts = up;

  std::unordered_set<std::string_view> deleted_ids;
  for (const auto& e : *del) {
    if (!e.is_string()) return Err(inconsistent("sessions delta deleted id must be a string"));
    const auto& s = e.get_ref<const std::string&>();
    if (!deleted_ids.insert(s).second) return Err(inconsistent("sessions delta contains duplicate deleted id: " + s));
    if (upsert_ids.count(s)) return Err(inconsistent("sessions delta both deletes and upserts id: " + s));
    out.deleted.push_back(s);
  }

  out.order.reserve(ord->size());
  out.position.reserve(ord->size());
  for (const auto& e : *ord) {
    if (!e.is_string()) return Err(inconsistent("sessions delta order id must be a string"));
    const auto& s = e.get_ref<const std::string&>();
    out.order.push_back(s);
    if (!out.position.emplace(s, static_cast<std::int64_t>(out.order.size() - 1)).second)
      return Err(inconsistent("sessions delta contains duplicate order id: " + s));
    if (!deleted_ids.empty() && deleted_ids.count(s))
      return Err(inconsistent("sessions delta order contains deleted id: " + s));
  }
  return out;
}

// Non-empty rows among `ids` as stored now.
Result<std::int64_t> count_non_empty_of(sqlite::Db& db, const std::vector<std::string_view>& ids) {
  auto st = db.prepare("SELECT msg_count > 0 FROM sessions WHERE id = ?1");
  WUX_TRY(st);
  std::int64_t n = 0;
  for (const auto id : ids) {
    st->reset();
    st->bind(1, id);
    auto row = st->step();
    WUX_TRY(row);
    if (*row) n += st->int64(0);
  }
  return n;
}

Status apply_delta(sqlite::Db& db, const Delta& d) {
  // The write lock first: a deferred transaction that upgrades later gets "database is
  // locked" at once instead of waiting out another writer.
  auto tx = sqlite::Transaction::begin(db, "BEGIN IMMEDIATE");
  WUX_TRY(tx);

  // The guard without counting every row: an upsert with messages leaves a non-empty
  // session, so the guard cannot trip. Otherwise only the rows the delta touches can
  // change; when none is left non-empty afterwards, the rows it did not touch hold none
  // either, and the count before is that of the touched rows before.
  bool upsert_non_empty = false;
  std::vector<std::int64_t> counts;
  counts.reserve(d.upserts->size());
  for (const auto& u : *d.upserts) {
    counts.push_back(message_count(u));
    if (counts.back() > 0) upsert_non_empty = true;
  }
  std::int64_t before = 0;
  if (!upsert_non_empty) {
    std::vector<std::string_view> touched(d.deleted.begin(), d.deleted.end());
    for (const auto& u : *d.upserts) touched.push_back(u.find("id")->get_ref<const std::string&>());
    auto n = count_non_empty_of(db, touched);
    WUX_TRY(n);
    before = *n;
  }

  if (!d.deleted.empty()) {
    auto st = db.prepare("DELETE FROM sessions WHERE id = ?1");
    WUX_TRY(st);
    for (const auto& id : d.deleted) {
      st->reset();
      st->bind(1, id);
      WUX_TRY(st->run());
    }
  }

  const std::int64_t ts = now_ts();
  if (!d.upserts->empty()) {
    auto st = db.prepare(
        "INSERT INTO sessions (id, seq, msg_count, data, updated_at) VALUES (?1, 0, ?2, ?3, ?4)\n"
        "ON CONFLICT(id) DO UPDATE SET msg_count = excluded.msg_count, data = excluded.data, "
        "updated_at = excluded.updated_at");
    WUX_TRY(st);
    std::size_t i = 0;
    for (const auto& u : *d.upserts) {
      st->reset();
      st->bind(1, u.find("id")->get_ref<const std::string&>()).bind(2, counts[i++]).bind(3, dump_compact(u)).bind(4, ts);
      WUX_TRY(st->run());
    }
  }

  // One read of every row's id and position settles the count, the unknown ids and the
  // rows whose position changes, so one changed session does not rewrite every stored
  // row. A row is in place when the order names it at its stored position; only the
  // others are looked up. Stored ids are distinct, so as many rows as order ids, each
  // found in the order, means every order id is stored.
  std::int64_t total = 0;
  std::vector<char> found(d.order.size(), 0);
  std::size_t found_count = 0;
  std::vector<std::pair<std::int64_t, std::string_view>> moves;
  {
    auto st = db.prepare("SELECT id, seq FROM sessions");
    WUX_TRY(st);
    const auto n = static_cast<std::int64_t>(d.order.size());
    for (;;) {
      auto row = st->step();
      WUX_TRY(row);
      if (!*row) break;
      ++total;
      // An id stored as anything but text equals no order id, as the update by id would find.
      if (st->column_type(0) != SQLITE_TEXT) continue;
      const std::string_view id = st->text_view(0);
      const bool int_seq = st->column_type(1) == SQLITE_INTEGER;
      const std::int64_t seq = int_seq ? st->int64(1) : -1;
      std::int64_t pos = seq;
      if (!(int_seq && seq >= 0 && seq < n && d.order[static_cast<std::size_t>(seq)] == id)) {
        const auto it = d.position.find(id);
        if (it == d.position.end()) continue;
        pos = it->second;
      }
      found[static_cast<std::size_t>(pos)] = 1;
      ++found_count;
      if (!int_seq || seq != pos) moves.emplace_back(pos, d.order[static_cast<std::size_t>(pos)]);
    }
  }
  if (static_cast<std::int64_t>(d.order.size()) != total)
    return Err(fmt::format("delta_inconsistent: sessions delta order length {} does not match stored session count {}",
                           d.order.size(), total));

  if (!upsert_non_empty && before >= 2) {
    auto any = sqlite::query_int(db, "SELECT EXISTS (SELECT 1 FROM sessions WHERE msg_count > 0)");
    WUX_TRY(any);
    if (*any == 0) {
      log::warn(kTarget, "[data-store] rejected empty delta overwrite: database had {} non-empty sessions", before);
      return Err(std::string(kEmptyOverwrite));
    }
  }

  if (found_count != d.order.size()) {
    // The first order id without a row, as the row-by-row pass would name it.
    const auto first = static_cast<std::size_t>(std::find(found.begin(), found.end(), 0) - found.begin());
    return Err(fmt::format("delta_inconsistent: sessions delta order references unknown id: {}",
                           json(std::string(d.order[first])).dump()));
  }
  if (!moves.empty()) {
    std::sort(moves.begin(), moves.end());
    auto upd = db.prepare("UPDATE sessions SET seq = ?1 WHERE id = ?2");
    WUX_TRY(upd);
    for (const auto& [pos, id] : moves) {
      upd->reset();
      upd->bind(1, pos).bind(2, id);
      WUX_TRY(upd->run());
    }
  }

  auto meta = db.prepare(kUpsertMeta);
  WUX_TRY(meta);
  for (const auto& [key, value] : {std::pair<std::string_view, std::string_view>{"activeSessionId", d.active},
                                   {"autoAccept", d.auto_accept ? "true" : "false"}}) {
    meta->reset();
    meta->bind(1, key).bind(2, value);
    if (auto r = meta->run(); !r) return r;
  }
  meta->reset();
  meta->bind(1, std::string_view("version")).bind(2, std::to_string(d.version));
  if (auto r = meta->run(); !r) return r;
  if (auto r = tx->commit(); !r) return r;
  log::debug(kTarget, "[data-store] applied session delta: {} upsert(s), {} delete(s), {} total", d.upserts->size(),
             d.deleted.size(), d.order.size());
  return Ok();
}

}  // namespace

Status apply_sessions_delta(platform::App& app, std::string_view delta_text) {
  const std::string account = active_account_id(app);
  auto db = open_account_db(app, account);
  WUX_TRY(db);
  return apply_sessions_delta(*db, delta_text);
}

Status apply_sessions_delta(sqlite::Db& db, std::string_view delta_text) {
  auto parsed = parse_json(delta_text);
  if (!parsed) return Err("delta_inconsistent: invalid sessions delta payload: " + parsed.error());
  auto delta = validate_delta(*parsed);
  WUX_TRY(delta);
  return apply_delta(db, *delta);
}

// ---------------------------------------------------------------- account switch

std::string account_id_for(std::string_view user_id) {
  const std::string_view trimmed = trim_unicode(user_id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(trimmed.data(), trimmed.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

Status merge_pending_into(platform::App& app, std::string_view account_id) {
  auto pending_dir = account_dir(app, kPendingAccount);
  WUX_TRY(pending_dir);
  struct stat sb{};
  if (::stat((fs::path(*pending_dir) / "data.db").c_str(), &sb) != 0) return Ok();

  std::size_t session_rows = 0;
  {
    auto from = open_account_db(app, kPendingAccount);
    WUX_TRY(from);
    auto to = open_account_db(app, account_id);
    WUX_TRY(to);

    struct SessionRow {
      std::string id, data;
      std::int64_t seq, msg_count, updated_at;
    };
    std::vector<SessionRow> rows;
    {
      auto st = from->prepare("SELECT id, seq, msg_count, data, updated_at FROM sessions");
      WUX_TRY(st);
      for (;;) {
        auto row = st->step();
        if (!row || !*row) break;  // a failing step ends the reading; what was read is copied
        if (st->column_type(0) != 3 /*TEXT*/ || st->column_type(1) != 1 /*INTEGER*/ ||
            st->column_type(2) != 1 || st->column_type(3) != 3 || st->column_type(4) != 1)
          continue;
        rows.push_back({st->text(0), st->text(3), st->int64(1), st->int64(2), st->int64(4)});
      }
    }
    session_rows = rows.size();
    {
      auto ins = to->prepare(
          "INSERT OR IGNORE INTO sessions (id, seq, msg_count, data, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)");
      WUX_TRY(ins);
      for (const auto& r : rows) {
        ins->reset();
        ins->bind(1, r.id).bind(2, r.seq).bind(3, r.msg_count).bind(4, r.data).bind(5, r.updated_at);
        WUX_TRY(ins->run());
      }
    }
    for (const char* table : {"meta", "kv"}) {
      std::vector<std::pair<std::string, std::string>> pairs;
      {
        auto st = from->prepare(fmt::format("SELECT key, value FROM {}", table));
        WUX_TRY(st);
        for (;;) {
          auto row = st->step();
          if (!row || !*row) break;
          if (st->column_type(0) != 3 || st->column_type(1) != 3) continue;
          pairs.emplace_back(st->text(0), st->text(1));
        }
      }
      auto ins = to->prepare(fmt::format("INSERT OR IGNORE INTO {} (key, value) VALUES (?1, ?2)", table));
      WUX_TRY(ins);
      for (const auto& [k, v] : pairs) {
        ins->reset();
        ins->bind(1, k).bind(2, v);
        WUX_TRY(ins->run());
      }
    }
    log::info(kTarget, "[data-store] merged {} pending session(s) into account '{}'", session_rows, account_id);
  }

  std::error_code ec;
  fs::remove_all(*pending_dir, ec);
  if (ec) return Err(fs_error(ec));
  log::info(kTarget, "[data-store] pending migration data merged into account '{}'", account_id);
  return Ok();
}

Result<bool> set_active_account(platform::App& app, std::string_view user_id) {
  const std::string id = account_id_for(user_id);
  std::optional<std::string> previous;
  if (auto p = device_get_result(app, "current_account"); p) previous = *p;
  {
    auto db = open_account_db(app, id);
    WUX_TRY(db);
  }
  WUX_TRY(merge_pending_into(app, id));
  WUX_TRY(device_set(app, "current_account", id));
  if (previous && *previous == id) return false;
  log::info(kTarget, "[data-store] active account switched: {} -> '{}'", previous ? *previous : "(none)", id);
  return true;
}

// ---------------------------------------------------------------- app settings

Result<json> get_app_settings(platform::App& app) {
  json out = json::object();
  for (auto key : APP_SETTING_KEYS) {
    auto v = device_get_result(app, key);
    WUX_TRY(v);
    if (*v) out[std::string(key)] = **v;
  }
  return out;
}

Status set_app_setting(platform::App& app, std::string_view key, std::string_view value) {
  if (std::find(APP_SETTING_KEYS.begin(), APP_SETTING_KEYS.end(), key) == APP_SETTING_KEYS.end())
    return Err(fmt::format("setting key not allowed: {}", key));
  if (auto r = device_set(app, key, value); !r) return r;
  if (key == "desktop_pet_enabled") {
    const auto companion = app.shared_state<CompanionSwitch>();
    if (value == "0") {
      if (companion->close) companion->close(app);
    } else if (companion->prepare) {
      if (auto r = companion->prepare(app); !r)
        log::warn(kTarget, "[pet] failed to prepare enabled companion: {}", r.error());
    }
  }
  log::info(kTarget, "[data-store] app setting saved: {}={}", key, value);
  return Ok();
}

// ---------------------------------------------------------------- account key-value store

namespace {
Status check_kv_key(std::string_view key) {
  if (std::find(ACCOUNT_KV_KEYS.begin(), ACCOUNT_KV_KEYS.end(), key) == ACCOUNT_KV_KEYS.end())
    return Err(fmt::format("account kv key not allowed: {}", key));
  return Ok();
}
}  // namespace

Result<std::optional<std::string>> get_account_kv(platform::App& app, std::string_view key) {
  WUX_TRY(check_kv_key(key));
  auto db = open_account_db(app, active_account_id(app));
  WUX_TRY(db);
  auto v = kv_lookup(*db, key);
  if (v && *v && (*v)->empty()) return std::optional<std::string>{};
  return v;
}

Status set_account_kv(platform::App& app, std::string_view key, std::string_view value) {
  if (auto r = check_kv_key(key); !r) return r;
  const std::string account = active_account_id(app);
  auto db = open_account_db(app, account);
  WUX_TRY(db);
  if (auto r = upsert(*db, kUpsertKv, key, value); !r) return r;
  log::debug(kTarget, "[data-store] account kv saved: {} ({} bytes) to '{}'", key, value.size(), account);
  return Ok();
}

// ---------------------------------------------------------------- legacy import

namespace {

// The window state, the close notice, the sign-in, the language and the install id are a few
// hundred bytes each, a sign-in token a few thousand: a bound far above any of them.
constexpr std::size_t kSmallFileBound = 64 << 10;
// A long chat history, read whole and parsed: with the text and its parse a chat history takes
// about three times its size, so one at the bound costs its one start under a gigabyte.
constexpr std::size_t kSessionsBound = 256 << 20;
// What its parse may take. A chat history's values are long texts, about twice their bytes
// once read; a file of small values would take dozens of times its size.
constexpr std::uint64_t kSessionsReadCost = 1ull << 30;

// A window file: stored unchanged when it parses as any JSON value.
void import_verbatim(platform::App& app, const fs::path& dir, const char* file, const char* key,
                     const char* failed_fmt, const char* done_text) {
  auto text = read_text_file((dir / file).string(), kSmallFileBound);
  if (!text || !parse_json(*text)) return;
  if (auto r = device_set(app, key, *text); !r) {
    log::warn(kTarget, fmt::runtime(failed_fmt), r.error());
  } else {
    log::info(kTarget, "{}", done_text);
  }
}

// A JSON object's non-empty string member.
std::optional<std::string> string_member(const std::optional<std::string>& text, const char* name) {
  if (!text) return std::nullopt;
  auto v = parse_json(*text);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find(name);
  if (it == v->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

void import_sessions(platform::App& app, const fs::path& dir) {
  const std::string path = (dir / "sessions.json").string();
  auto text = read_text_file(path, kSessionsBound);
  // One that would take more than it may once read counts as unreadable as well.
  if (!text || platform::json_read_cost(*text) > kSessionsReadCost) return;
  auto v = parse_json(*text);
  text.reset();
  if (!v) {
    log::warn(kTarget, "[data-store] legacy sessions.json unreadable, skipped: {}", v.error());
    return;
  }
  json envelope;
  if (v->is_array() && !v->empty()) {
    envelope = json::object();
    envelope["state"] = json::object({{"sessions", std::move(*v)}});
    envelope["version"] = 0;
  } else if (v->is_object() && v->contains("state")) {
    envelope = std::move(*v);
  } else {
    log::info(kTarget, "[data-store] legacy sessions.json empty, nothing to migrate");
    return;
  }
  auto db = open_account_db(app, kPendingAccount);
  if (!db) {
    log::warn(kTarget, "[data-store] sessions migration failed: {}", db.error());
    return;
  }
  auto counts = write_envelope(*db, envelope);
  if (!counts) {
    log::warn(kTarget, "[data-store] sessions migration failed: {}", counts.error());
    return;
  }
  log::info(kTarget, "[data-store] migrated {} session(s) ({} non-empty) to pending store", counts->sessions,
            counts->non_empty);
}

}  // namespace

std::optional<std::string> legacy_file_member(const std::string& path, const char* name) {
  return string_member(read_text_file(path, kSmallFileBound), name);
}

void migrate_legacy_files(platform::App& app) {
  auto flag = device_get_result(app, "migrated");
  if (!flag) {
    log::error(kTarget, "[data-store] cannot read migration flag, skip migration this launch: {}", flag.error());
    return;
  }
  const auto token_import = app.shared_state<LegacyTokenImport>();
  if (*flag && **flag == "2") {
    if (token_import->remove_leftovers) token_import->remove_leftovers(app);
    return;
  }
  const std::string stage = *flag ? **flag : "0";
  log::info(kTarget, "[data-store] legacy migration started (stage {} -> {})", stage, "2");

  if (app.folders().data.empty()) {
    log::warn(kTarget, "[data-store] app data dir unavailable, migration skipped");
    return;
  }
  const fs::path dir = app.folders().data;

  import_verbatim(app, dir, "window-state.json", "window_state", "[data-store] window-state.json migration failed: {}",
                  "[data-store] migrated window-state.json");
  import_verbatim(app, dir, "close-notice-state.json", "close_notice",
                  "[data-store] close-notice-state.json migration failed: {}",
                  "[data-store] migrated close-notice-state.json");

  if (!(*flag && **flag == "1")) {
    if (token_import->import) token_import->import(app, dir.string());
    import_verbatim(app, dir, "app-language.json", "language", "[data-store] language migration failed: {}",
                    "[data-store] migrated language preference");
    if (auto id = string_member(read_text_file((dir / "install-id.json").string(), kSmallFileBound), "install_id")) {
      if (auto r = device_set(app, "install_id", *id); !r) {
        log::warn(kTarget, "[data-store] install id migration failed: {}", r.error());
      } else {
        log::info(kTarget, "[data-store] migrated install id");
      }
    }
    import_sessions(app, dir);
  }

  if (auto r = device_set(app, "migrated", "2"); !r) {
    log::warn(kTarget, "[data-store] failed to record migration flag: {}", r.error());
  } else {
    log::info(kTarget, "[data-store] legacy migration completed");
  }
}

}  // namespace wux::data_store
