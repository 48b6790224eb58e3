// What lies at a database's path and beside it (its journal, log and shared memory) is
// outside input: through the real executable's page socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "base/file_kind.h"
#include "src/sqlite.h"
#include "support/process.h"

namespace wux {
namespace {

namespace fs = std::filesystem;

// The folder of the one account that signed in.
std::string signed_in_folder(const std::string& home) {
  for (const auto& e : fs::directory_iterator(home + "/.wux-agent/accounts"))
    if (e.path().filename() != "_pending") return e.path().string();
  return {};
}

// A call's error text; "" for an answer that is no error, "(no answer)" when none came.
std::string error_of(const json& r) { return r.is_object() ? r.value("err", "") : "(no answer)"; }

// What is at `path` (links not followed) and its permissions: "a FIFO 600", or "nothing".
std::string look(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  return fmt::format("{} {:o}", kind_text(st.st_mode), st.st_mode & 07777);
}

TEST(StoreFiles, WhatLiesBesideADatabaseHoldsNoPartOfTheStart) {
  struct Placed {
    std::string path;  // what must stay as it is
    std::string text;  // the sentence the store's calls answer
  };
  struct Case {
    const char* what;
    bool account;  // the signed-in account's store, else the device's
    std::function<Placed(const std::string& home, const std::string& db)> place;
  };
  const std::string left = ", not a regular file; left as it is";
  // What SQLite's own open answers at once, changing nothing, for a database it cannot open.
  const auto sqlite_refuses = [](const std::string& db) { return "unable to open database file: " + db; };
  const auto fifo_at = [&](const char* side) {
    return [&, side](const std::string&, const std::string& db) {
      const std::string at = db + side;
      EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
      return Placed{at, at + " is a FIFO" + left};
    };
  };
  const Case cases[] = {
      {"a FIFO at the journal", false, fifo_at("-journal")},
      {"a FIFO at the log", false, fifo_at("-wal")},
      {"a FIFO at the shared memory", false, fifo_at("-shm")},
      {"a folder at the database", false,
       [&](const std::string&, const std::string& db) {
         fs::remove(db);
         EXPECT_EQ(::mkdir(db.c_str(), 0700), 0);
         return Placed{db, sqlite_refuses(db)};
       }},
      {"a socket at the database", false,
       [&](const std::string&, const std::string& db) {
         fs::remove(db);
         test::make_socket_file(db);
         return Placed{db, sqlite_refuses(db)};
       }},
      {"a link at the database to a folder", false,
       [&](const std::string& home, const std::string& db) {
         fs::remove(db);
         fs::create_directories(home + "/elsewhere");
         fs::create_symlink(home + "/elsewhere", db);
         return Placed{home + "/elsewhere", sqlite_refuses(db)};
       }},
      {"a FIFO at the database", false,
       [&](const std::string&, const std::string& db) {
         fs::remove(db);
         EXPECT_EQ(::mkfifo(db.c_str(), 0600), 0);
         return Placed{db, db + " is a FIFO" + left};
       }},
      {"a link at the database to a device", false,
       [&](const std::string&, const std::string& db) {
         fs::remove(db);
         fs::create_symlink("/dev/zero", db);
         return Placed{db, db + " is a link to /dev/zero, which is a character device" + left};
       }},
      {"a folder at the log", false,
       [&](const std::string&, const std::string& db) {
         EXPECT_EQ(::mkdir((db + "-wal").c_str(), 0700), 0);
         return Placed{db + "-wal", db + "-wal is a folder" + left};
       }},
      {"a socket at the log", false,
       [&](const std::string&, const std::string& db) {
         test::make_socket_file(db + "-wal");
         return Placed{db + "-wal", db + "-wal is a socket" + left};
       }},
      {"a link to a FIFO at the journal", false,
       [&](const std::string& home, const std::string& db) {
         EXPECT_EQ(::mkfifo((home + "/fifo").c_str(), 0600), 0);
         fs::create_symlink(home + "/fifo", db + "-journal");
         return Placed{db + "-journal", db + "-journal is a symbolic link" + left};
       }},
      // The database is a link: its side files are those beside the link's end.
      {"a FIFO beside the end of a link at the database", false,
       [&](const std::string& home, const std::string& db) {
         fs::create_directories(home + "/elsewhere");
         const std::string end = fs::canonical(home + "/elsewhere").string() + "/real.db";
         fs::rename(db, end);
         fs::create_symlink(end, db);
         EXPECT_EQ(::mkfifo((end + "-journal").c_str(), 0600), 0);
         return Placed{end + "-journal", end + "-journal is a FIFO" + left};
       }},
      {"a link at the database whose folder is missing", false,
       [&](const std::string& home, const std::string& db) {
         fs::remove(db);
         fs::create_symlink(home + "/gone/device.db", db);
         return Placed{db, sqlite_refuses(db)};
       }},
      {"a FIFO at the journal of an account's store", true, fifo_at("-journal")},
  };
  for (const auto& c : cases) {
    test::HeadlessWux w;
    ASSERT_TRUE(w.start()) << c.what;
    if (c.account) {
      ASSERT_EQ(w.call("set_active_account", {{"userId", "someone@example.com"}})["ok"], true) << c.what;
    }
    ASSERT_TRUE(w.call("get_app_settings")["ok"].is_object()) << c.what;
    ASSERT_EQ(w.stop(), 0) << c.what;
    const std::string db =
        c.account ? signed_in_folder(w.home()) + "/data.db" : w.home() + "/.wux-agent/device.db";
    const Placed placed = c.place(w.home(), db);
    const std::string before = look(placed.path);
    ASSERT_NE(before, "nothing") << c.what;

    // Each case on its own: one held start does not hide how the others fare.
    if (!w.start()) {
      ADD_FAILURE() << c.what << ": the page socket did not come up";
      continue;
    }
    EXPECT_TRUE(w.call("greet", {{"name", "x"}}, "main", 20)["ok"].is_string()) << c.what;
    // A read and a write of the refused store, and a command outside it.
    const char* get = c.account ? "get_account_kv" : "get_app_settings";
    const char* set = c.account ? "set_account_kv" : "set_app_setting";
    const char* other = c.account ? "get_app_settings" : "plugin:app|version";
    const json get_args = c.account ? json{{"key", "test-prep-ui"}} : json::object();
    const json set_args = c.account ? json{{"key", "test-prep-ui"}, {"value", "1"}} : json{{"key", "tutor_voice"}, {"value", "a"}};
    EXPECT_EQ(error_of(w.call(get, get_args, "main", 20)), placed.text) << c.what;
    EXPECT_EQ(error_of(w.call(set, set_args, "main", 20)), placed.text) << c.what;
    EXPECT_TRUE(w.call(other, json::object(), "main", 20).contains("ok")) << c.what;
    EXPECT_EQ(look(placed.path), before) << c.what;
    EXPECT_EQ(w.stop(), 0) << c.what;
    EXPECT_EQ(look(placed.path), before) << c.what;
    const std::string log = test::read_file(w.log_file());
    EXPECT_EQ(test::occurrences(log, "[data-store] " + placed.text), 1u) << c.what << "\n" << log;
  }
}

// A journal left by a write that never committed is SQLite's to roll back, as it always was.
TEST(StoreFiles, AHotJournalIsStillRolledBack) {
  test::HeadlessWux w;
  const std::string scratch = w.home() + "/scratch", root = w.home() + "/.wux-agent";
  fs::create_directories(scratch);
  fs::create_directories(root);
  fs::permissions(root, fs::perms::owner_all);
  {
    auto db = sqlite::Db::open(scratch + "/device.db");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("PRAGMA journal_mode = DELETE; PRAGMA cache_size = 10;"
                         "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                         "INSERT INTO kv VALUES ('tutor_voice', 'before');"));
    // More than the cache holds, so the changed pages reach the file before any commit.
    ASSERT_TRUE(db->exec("BEGIN; UPDATE kv SET value = 'after'; CREATE TABLE filler (x);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
                         " INSERT INTO filler SELECT randomblob(2000) FROM n;"));
    fs::copy_file(scratch + "/device.db", root + "/device.db");
    fs::copy_file(scratch + "/device.db-journal", root + "/device.db-journal");
    fs::copy_file(scratch + "/device.db", scratch + "/alone.db");
  }
  {
    // Without its journal the file holds the change that never committed.
    auto alone = sqlite::Db::open(scratch + "/alone.db");
    ASSERT_TRUE(alone) << alone.error();
    auto st = alone->prepare("SELECT value FROM kv");
    ASSERT_TRUE(st) << st.error();
    ASSERT_EQ(st->step(), true);
    ASSERT_EQ(st->text(0), "after");
  }
  ASSERT_GT(fs::file_size(root + "/device.db-journal"), 0u);
  ASSERT_TRUE(w.start());
  EXPECT_EQ(w.call("get_app_settings")["ok"], json({{"tutor_voice", "before"}}));
  EXPECT_EQ(look(root + "/device.db-journal"), "nothing");
  EXPECT_EQ(w.stop(), 0);
}

}  // namespace
}  // namespace wux
