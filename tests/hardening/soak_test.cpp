// Every storm at once, each from a page of its own, beside idle and quiet pages: large and
// sizeless file reads, output floods and sleeps in the shell, pipelined saves, a message
// too costly to read, many idle connections. Every call gets exactly one answer, the quiet
// page's calls keep answering, and both databases come out intact.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/process.h"

namespace wux {
namespace {

namespace fs = std::filesystem;
using test::HeadlessWux;
using test::Page;
using namespace std::chrono_literals;

// One page connection's calls and the answers they got, counted by id.
struct Storm {
  std::unique_ptr<Page> page = std::make_unique<Page>();
  std::vector<json> calls;
  std::map<long, int> answers;
  std::map<long, json> first;  // each id's first answer
  std::string first_error;

  void add(const std::string& cmd, const json& args, int times = 1) {
    for (int i = 0; i < times; ++i) calls.push_back({{"window", "main"}, {"cmd", cmd}, {"args", args}});
  }
  // Sends every call (ids from `base`) and reads until each has answered or time is up.
  void run(long base, std::chrono::seconds limit) {
    std::thread reader([&] {
      const auto end = std::chrono::steady_clock::now() + limit;
      std::size_t got = 0;
      while (got < calls.size() && std::chrono::steady_clock::now() < end) {
        auto l = page->line(5);
        if (!l) continue;
        auto j = json::parse(*l, nullptr, false);
        if (!j.is_object() || !j.contains("id") || !j["id"].is_number()) continue;
        if (++answers[j["id"].get<long>()] == 1) {
          first[j["id"].get<long>()] = j;
          ++got;
        }
      }
    });
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const long id = base + static_cast<long>(i);
      if (auto raw = calls[i].find("raw"); raw != calls[i].end()) {
        std::string line = raw->get<std::string>();
        line.replace(line.find("@ID@"), 4, std::to_string(id));
        if (!page->send_raw(line)) break;
        continue;
      }
      json c = calls[i];
      c["id"] = id;
      if (!page->send(c)) break;
    }
    reader.join();
  }
  // The answers of the calls of `cmd` whose error does not begin with `prefix`.
  std::string errors_without(long base, const std::string& cmd, const std::string& prefix) const {
    std::string out;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i]["cmd"] != cmd) continue;
      auto it = first.find(base + static_cast<long>(i));
      if (it == first.end()) continue;
      const json& a = it->second;
      if (!a.contains("err") || !a["err"].is_string() || a["err"].get<std::string>().rfind(prefix, 0) != 0)
        out += a.dump().substr(0, 200) + "; ";
    }
    return out;
  }
  // Ids answered other than once.
  std::string not_once(long base) const {
    std::string out;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const long id = base + static_cast<long>(i);
      auto it = answers.find(id);
      const int n = it == answers.end() ? 0 : it->second;
      if (n != 1) out += calls[i]["cmd"].get<std::string>() + " #" + std::to_string(id) + " x" + std::to_string(n) + "; ";
    }
    return out;
  }
};

std::string integrity_of(const fs::path& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return "cannot open";
  }
  std::string out;
  sqlite3_exec(
      h, "PRAGMA integrity_check",
      [](void* o, int, char** v, char**) {
        *static_cast<std::string*>(o) += v[0] ? v[0] : "";
        return 0;
      },
      &out, nullptr);
  sqlite3_close(h);
  return out;
}

TEST(Soak, EveryStormAtOnceStillAnswersEveryCallOnce) {
  HeadlessWux w;
  const fs::path files = fs::path(w.home()) / "Downloads";
  fs::create_directories(files);
  {
    std::ofstream big(files / "big.txt");
    const std::string line(1023, 'x');
    for (int i = 0; i < 24 * 1024; ++i) big << line << '\n';
    std::ofstream(files / "small.txt") << "small";
  }
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.call("get_app_settings").contains("ok"));

  constexpr int kStorms = 5;
  std::vector<Storm> storms(kStorms);
  for (auto& s : storms) ASSERT_TRUE(s.page->connect_to(w.socket_path(), 10));
  std::vector<std::unique_ptr<Page>> idle(100);
  for (auto& p : idle) {
    p = std::make_unique<Page>();
    ASSERT_TRUE(p->connect_to(w.socket_path(), 10));
  }

  // Reads: a 24 MiB file many times over, and a file whose size is not known ahead.
  storms[0].add("read_file_text", {{"path", files / "big.txt"}, {"offset", 0}, {"limit", 2}}, 60);
  storms[0].add("read_file_text", {{"path", "/proc/self/pagemap"}, {"limit", 1}}, 10);
  storms[0].add("pdf_extract_text", {{"path", "/proc/self/pagemap"}, {"start", 1}, {"end", 1}}, 5);
  // The shell: floods and sleeps.
  storms[1].add("run_command", {{"command", "yes | head -c 20000000"}}, 8);
  storms[1].add("run_command", {{"command", "sleep 1"}}, 60);
  storms[1].add("run_command", {{"command", "echo hi"}}, 20);
  // Saves, full and by delta, and the account store.
  for (int i = 1; i <= 60; ++i) {
    json env{{"state", {{"sessions", json::array({{{"id", "s"}, {"messages", json::array({i})}}})}}}, {"version", i}};
    storms[2].add("save_sessions", {{"data", env.dump()}});
    json delta{{"upserts", json::array({{{"id", "s"}, {"messages", json::array({std::string(200000, 'm')})}}})},
               {"deletedIds", json::array()},
               {"order", {"s"}},
               {"meta", {{"activeSessionId", "s"}, {"autoAccept", false}, {"version", 1000 + i}}}};
    storms[2].add("save_sessions_delta", {{"data", delta.dump()}});
    storms[2].add("set_account_kv", {{"key", "soak"}, {"value", std::to_string(i)}});
  }
  // A message too costly to read among ordinary ones.
  storms[3].add("get_app_settings", json::object(), 5);
  {
    std::string costly = R"({"id":@ID@,"cmd":"get_app_settings","args":{"values":[0)";
    while (costly.size() < (40u << 20)) costly += ",0";
    storms[3].calls.push_back({{"cmd", "get_app_settings"}, {"raw", costly + "]}}"}});
  }
  storms[3].add("get_app_settings", json::object(), 5);
  // The quiet page: small calls of every kind.
  for (int i = 0; i < 40; ++i) {
    storms[4].add("read_file_text", {{"path", files / "small.txt"}});
    storms[4].add("file_size", {{"path", files / "small.txt"}});
    storms[4].add("agent_list_dir", {{"path", files.string()}});
    storms[4].add("get_app_settings", json::object());
    storms[4].add("load_sessions", json::object());
    storms[4].add("get_account_kv", {{"key", "soak"}});
    storms[4].add("mic_native_stop", json::object());
  }

  std::vector<std::thread> ts;
  for (int i = 0; i < kStorms; ++i) ts.emplace_back([&, i] { storms[i].run(100000L * (i + 1), 200s); });
  for (auto& t : ts) t.join();
  for (int i = 0; i < kStorms; ++i) EXPECT_EQ(storms[i].not_once(100000L * (i + 1)), "") << "storm " << i;
  // However loaded, a failed read of a PDF keeps its form.
  EXPECT_EQ(storms[0].errors_without(100000L, "pdf_extract_text", "cannot read /proc/self/pagemap: "), "");

  // The process is still whole, and the last save is what it loads.
  ASSERT_TRUE(w.call("get_app_settings").contains("ok"));
  auto loaded = w.call("load_sessions", json::object(), "main", 60);
  ASSERT_TRUE(loaded.contains("ok")) << loaded.dump().substr(0, 300);
  ASSERT_EQ(w.stop(), 0);
  int dbs = 0;
  for (auto& e : fs::recursive_directory_iterator(w.home()))
    if (e.path().extension() == ".db") {
      ++dbs;
      EXPECT_EQ(integrity_of(e.path()), "ok") << e.path();
    }
  EXPECT_GE(dbs, 2);
}

}  // namespace
}  // namespace wux
