/*
 * Gives store tests a simulated app in a temporary home, with log records, companion and menu
 * requests captured for inspection. Tests act through data_store or the session calls on app(),
 * then look at the result with helpers that open the same databases and return rows as text. The
 * log sink, secret store and current language are process-wide, so the fixture sets them up for
 * each test and puts them back afterwards. Two fixtures alive at once would take these from each
 * other.
 */
#pragma once
// A simulated app with an in-memory secret store, captured log records and helpers
// that look straight into the databases.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/secrets.h"
#include "src/data_store.h"
#include "src/language.h"
#include "support/harness.h"

namespace wux::test {

struct LogRecord {
  log::Level level;
  std::string target, message;
};

// The sink holds a pointer to this object, which therefore must stay where it is; the mutex member
// already rules out copying and moving. The lock is there because records may be logged from
// worker threads.
class LogCapture {
 public:
  LogCapture() {
    log::set_sink([this](log::Level l, std::string_view t, std::string_view m) {
      std::lock_guard lock(m_);
      records_.push_back({l, std::string(t), std::string(m)});
    });
  }
  ~LogCapture() { log::set_sink(nullptr); }
  // Returns a copy made under the lock, so the searches below can walk it while new records
  // arrive.
  std::vector<LogRecord> records() const {
    std::lock_guard lock(m_);
    return records_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(r.message);
    return out;
  }
  // The whole message must match; for a part of it use count_containing, which counts matching
  // records and not occurrences within them.
  bool has(std::string_view text) const {
    for (auto& r : records())
      if (r.message == text) return true;
    return false;
  }
  std::size_t count_containing(std::string_view part) const {
    std::size_t n = 0;
    for (auto& r : records())
      if (r.message.find(part) != std::string::npos) ++n;
    return n;
  }
  void clear() {
    std::lock_guard lock(m_);
    records_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<LogRecord> records_;
};

// Counts what the store and the language switch ask of the companion window and the menus.
struct RecordingHooks {
  int closes = 0, prepares = 0, trays = 0, quits = 0;
  std::optional<std::string> prepare_error;
};

class StoreTest : public ::testing::Test {
 protected:
  // Runs after the harness is built, so this store replaces the one the harness put in. The
  // callbacks below hold their own shared_ptr to the counters, so a test must reset them by
  // assigning to *hooks; a new pointer would leave the callbacks counting elsewhere.
  StoreTest() {
    secrets = platform::make_memory_store();
    platform::set_secret_store(secrets);
    hooks = std::make_shared<RecordingHooks>();
    // In place of the parts the shell put on the application.
    *app().shared_state<data_store::CompanionSwitch>() = {
        [r = hooks](platform::App&) { ++r->closes; },
        [r = hooks](platform::App&) -> Status {
          // Counted before the error is returned, so a failed attempt shows up in prepares too.
          ++r->prepares;
          if (r->prepare_error) return Err(*r->prepare_error);
          return Ok();
        }};
    *app().shared_state<language::MenuRefresh>() = {[r = hooks](platform::App&) { ++r->trays; },
                                                    [r = hooks](platform::App&) { ++r->quits; }};
    language::CURRENT.replace(AppLanguage::En);
  }
  ~StoreTest() override {
    platform::set_secret_store(nullptr);
    language::CURRENT.replace(AppLanguage::En);
  }

  platform::App& app() { return h.app(); }
  std::string root() const { return h.home() + "/.wux-agent"; }
  std::string account_path(std::string_view id) const { return root() + "/accounts/" + std::string(id); }

  // An absent key gives nullopt without a failure; a read error also gives nullopt but fails the
  // test.
  std::optional<std::string> dev(std::string_view key) {
    auto v = data_store::device_get_result(app(), key);
    EXPECT_TRUE(v.has_value()) << v.error();
    return v ? *v : std::nullopt;
  }
  void set_dev(std::string_view key, std::string_view value) {
    auto r = data_store::device_set(app(), key, value);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // Opens a new connection on every call. Failure is thrown because the ASSERT macros work only in
  // functions that return void.
  sqlite::Db account(std::string_view id = data_store::kPendingAccount) {
    auto db = data_store::open_account_db(app(), id);
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
  }
  // Rows of a table as "a|b|c" lines, in key order.
  static std::vector<std::string> rows(sqlite::Db& db, const std::string& sql) {
    // Lines keep the order of the query, so a comparison needs an ORDER BY. Three columns a, 0 and
    // 1 become "a|0|1".
    std::vector<std::string> out;
    auto st = db.prepare(sql);
    if (!st) throw std::runtime_error(st.error());
    while (*st->step()) {
      std::string line;
      for (int c = 0; c < st->column_count(); ++c) {
        if (c) line += "|";
        line += st->text(c);
      }
      out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> sessions(std::string_view id = data_store::kPendingAccount) {
    auto db = account(id);
    return rows(db, "SELECT id, seq, msg_count, data FROM sessions ORDER BY seq, id");
  }
  std::vector<std::string> meta(std::string_view id = data_store::kPendingAccount) {
    auto db = account(id);
    return rows(db, "SELECT key, value FROM meta ORDER BY key");
  }
  // Everything the store holds, as one text, to prove that a refused call changed nothing.
  std::string snapshot() {
    std::string out;
    namespace fs = std::filesystem;
    std::error_code ec;
    // Looks for the file first, because opening a database may create it and the snapshot would
    // then change what it records.
    if (fs::exists(root() + "/device.db")) {
      auto db = data_store::open_device_db(app());
      for (auto& r : rows(*db, "SELECT key, value FROM kv ORDER BY key")) out += "device " + r + "\n";
    }
    if (fs::exists(root() + "/accounts", ec)) {
      std::vector<std::string> ids;
      for (auto& e : fs::directory_iterator(root() + "/accounts")) ids.push_back(e.path().filename().string());
      // Directory order is unspecified, and two snapshots of the same state have to be equal as
      // text.
      std::sort(ids.begin(), ids.end());
      for (auto& id : ids) {
        out += "account " + id + "\n";
        if (!fs::exists(account_path(id) + "/data.db")) continue;
        auto db = account(id);
        for (auto& r : rows(db, "SELECT id, seq, msg_count, data, updated_at FROM sessions ORDER BY id"))
          out += " s " + r + "\n";
        for (auto& r : rows(db, "SELECT key, value FROM meta ORDER BY key")) out += " m " + r + "\n";
        for (auto& r : rows(db, "SELECT key, value FROM kv ORDER BY key")) out += " k " + r + "\n";
      }
    }
    return out;
  }

  // The order of these members matters. The log capture is built before the harness and destroyed
  // after it, so it also receives what the app logs while starting and shutting down.
  LogCapture logs;
  Harness h;
  std::shared_ptr<platform::MemorySecretStore> secrets;
  std::shared_ptr<RecordingHooks> hooks;
};

}  // namespace wux::test
