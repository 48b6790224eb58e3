#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>

#include <fmt/format.h>

#include "base/file_kind.h"
#include "src/sqlite.h"
#include "store/store_fixture.h"

namespace wux::test {
namespace {

namespace fs = std::filesystem;
using DataRoot = StoreTest;

TEST_F(DataRoot, DeviceKeysReadBackExactlyAndReplace) {
  EXPECT_EQ(dev("never"), std::nullopt);
  set_dev("k", "");
  EXPECT_EQ(dev("k"), std::optional<std::string>(""));
  set_dev("k", "v1");
  set_dev("k", "v2 \"quoted\"\nline é");
  EXPECT_EQ(dev("k"), std::optional<std::string>("v2 \"quoted\"\nline é"));
  auto db = data_store::open_device_db(app());
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM kv WHERE key = 'k'"), std::vector<std::string>{"1"});
  EXPECT_TRUE(data_store::device_delete(app(), "k"));
  EXPECT_TRUE(data_store::device_delete(app(), "k"));  // absent: still done
  EXPECT_EQ(dev("k"), std::nullopt);
}

TEST_F(DataRoot, ModeIsNarrowedOnEveryUse) {
  set_dev("a", "1");
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  (void)dev("a");
  struct stat sb{};
  ASSERT_EQ(::stat(root().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
}

TEST_F(DataRoot, ActiveAccountChoosesTheFolder) {
  EXPECT_EQ(data_store::active_account_id(app()), "_pending");
  set_dev("current_account", "0f1e");
  EXPECT_EQ(data_store::active_account_id(app()), "0f1e");
  (void)account("0f1e");
  EXPECT_TRUE(fs::exists(account_path("0f1e") + "/data.db"));
  // The empty text is used unchanged: the store lies directly in `accounts`.
  set_dev("current_account", "");
  EXPECT_EQ(data_store::active_account_id(app()), "");
  (void)account("");
  EXPECT_TRUE(fs::exists(root() + "/accounts/data.db"));
}

TEST_F(DataRoot, ReopeningAnAccountKeepsItsRows) {
  {
    auto db = account("acc");
    ASSERT_TRUE(db.exec("INSERT INTO kv (key, value) VALUES ('x', 'y')"));
  }
  auto db = account("acc");
  EXPECT_EQ(rows(db, "SELECT key, value FROM kv"), std::vector<std::string>{"x|y"});
  EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"kv", "meta", "sessions"}));
}

TEST_F(DataRoot, BrokenDeviceDbFailsWithSqliteTextAndFallsBackToPending) {
  fs::create_directories(root());
  write_file(root() + "/device.db", std::string(4096, 'x'));
  auto v = data_store::device_get_result(app(), "current_account");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "file is not a database");
  EXPECT_FALSE(data_store::device_set(app(), "a", "b").has_value());
  EXPECT_EQ(data_store::active_account_id(app()), "_pending");
}

TEST_F(DataRoot, UncreatableRootGivesTheSystemText) {
  write_file(root(), "a file where the folder should be");
  auto r = data_store::device_set(app(), "a", "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
}

// Safety: an account id read from the device store names one folder under
// `accounts` and can never reach outside it.
TEST_F(DataRoot, AccountIdsThatWouldLeaveTheAccountsFolderAreRefused) {
  for (const std::string& id : std::vector<std::string>{"..", "../escape", "a/b", std::string("a\0b", 3)}) {
    set_dev("current_account", id);
    auto db = data_store::open_account_db(app(), data_store::active_account_id(app()));
    ASSERT_FALSE(db.has_value()) << id;
    EXPECT_TRUE(db.error().starts_with("invalid account id: ")) << db.error();
  }
  EXPECT_FALSE(fs::exists(root() + "/data.db"));
  EXPECT_FALSE(fs::exists(root() + "/escape"));
}

// A FIFO that comes between the store's look and SQLite's own open: SQLite is handed none of
// its files but regular ones, so neither its open nor a later read waits on it, its mode stays,
// and the failure names it.
TEST(SqliteFiles, AFifoThatComesAfterTheLookHoldsNoOpen) {
  for (const char* at : {"-journal", "-wal", "-shm"}) {
    TempDir dir;
    const std::string db = dir / "x.db";
    {
      auto made = sqlite::Db::open(db);
      ASSERT_TRUE(made) << made.error();
      ASSERT_TRUE(made->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
    }
    const std::string fifo = db + at;
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << at;
    auto reading = std::async(std::launch::async, [&]() -> std::string {
      auto opened = sqlite::Db::open(db);
      if (!opened) return opened.error();
      auto n = sqlite::query_int(*opened, "SELECT COUNT(*) FROM t");
      return n ? "read " + std::to_string(*n) : n.error();
    });
    if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << at << ": the open waits on the FIFO";
      // Its other end lets the open go on.
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    EXPECT_EQ(reading.get(), fifo + " is a FIFO, not a regular file; left as it is") << at;
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0) << at;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << at;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << at;
  }
}

// Puts the link `link` in place of `at` (one rename) when SQLite's own look at `at` comes: the
// VFS's look at each part of a database's path as it resolves the links there, after the
// store's look. The moment a swapper in another process hits only by chance.
class SwapAtSqlitesLook {
 public:
  SwapAtSqlitesLook(std::string at, std::string link) {
    at_ = std::move(at);
    link_ = std::move(link);
    swapped_ = false;
    vfs()->xSetSystemCall(vfs(), "lstat", reinterpret_cast<sqlite3_syscall_ptr>(&look));
  }
  ~SwapAtSqlitesLook() { vfs()->xSetSystemCall(vfs(), "lstat", nullptr); }
  SwapAtSqlitesLook(const SwapAtSqlitesLook&) = delete;
  SwapAtSqlitesLook& operator=(const SwapAtSqlitesLook&) = delete;
  static bool swapped() { return swapped_; }

 private:
  static sqlite3_vfs* vfs() { return sqlite3_vfs_find("unix"); }
  static int look(const char* path, struct stat* st) {
    if (!swapped_ && at_ == path) swapped_ = std::rename(link_.c_str(), at_.c_str()) == 0;
    return ::lstat(path, st);
  }
  static inline std::string at_, link_;
  static inline bool swapped_ = false;
};

// What is at `path` (links not followed), its size and permissions: "a regular file 0 666".
std::string look_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  return fmt::format("{} {} {:o}", kind_text(st.st_mode), st.st_size, st.st_mode & 07777);
}

// A store's database that becomes a link to one of the devices SQLite opens by name for itself,
// after the store's look and before SQLite resolved the path, is refused as any device is:
// SQLite opens it as no database and makes nothing beside it in /dev.
TEST_F(DataRoot, ADeviceThatComesAfterTheLookIsNoDatabase) {
  struct Case {
    const char* what;
    std::string device;
    bool account;  // an account's store, else the device's
  };
  const Case cases[] = {
      {"the device store, /dev/null", "/dev/null", false},
      {"the device store, /dev/urandom", "/dev/urandom", false},
      {"an account's store, /dev/null", "/dev/null", true},
  };
  for (const auto& c : cases) {
    const std::string db = c.account ? account_path("acc") + "/data.db" : root() + "/device.db";
    if (c.account) {
      (void)account("acc");
    } else {
      set_dev("a", "1");
    }
    ASSERT_EQ(look_at(db).rfind("a regular file", 0), 0u) << c.what;
    std::map<std::string, std::string> beside;
    for (const char* side : {"", "-journal", "-wal", "-shm"}) beside[c.device + side] = look_at(c.device + side);
    const std::string link = root() + "/swap";
    fs::create_symlink(c.device, link);

    std::string answer;
    {
      SwapAtSqlitesLook swap(db, link);
      auto opened = c.account ? data_store::open_account_db(app(), "acc") : data_store::open_device_db(app());
      answer = opened ? "opened" : opened.error();
      ASSERT_TRUE(swap.swapped()) << c.what << ": SQLite did not look at " << db;
    }
    EXPECT_EQ(answer, db + " is a link to " + c.device + ", which is a character device, not a regular file; left as it is")
        << c.what;
    for (const auto& [path, before] : beside) {
      EXPECT_EQ(look_at(path), before) << c.what << ": " << path;
      // Made by this process when it fails: not left behind.
      if (before == "nothing" && look_at(path) != "nothing") fs::remove(path);
    }
    fs::remove(db);
  }
}

TEST(DataStoreTime, NowIsWholeSecondsSinceEpoch) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_NEAR(static_cast<double>(data_store::now_ts()), static_cast<double>(now), 2.0);
}

}  // namespace
}  // namespace wux::test
