// The fetch bridge through the page socket of the real executable (its test build, which
// trusts the test's certificate authority), against HTTPS servers on loopback.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/base64.h"
#include "platform/services/cors_fetch.h"
#include "support/proc_usage.h"
#include "support/harness.h"
#include "support/https_server.h"
#include "support/process.h"

namespace wux {
namespace {

using test::Answer;
using test::HeadlessWux;
using test::HttpsServer;
using test::Recorded;
using test::SilentServer;
using test::SimControl;
using test::test_ca;
using Svc = platform::CorsFetchService;

using test::Usage;
using test::usage_of;

// Waits (in real time, for something outside the process's clock) until `pred` holds.
template <class P>
bool eventually(P pred, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Headers as the page script sends them: a list of [name, value].
json hdrs(std::vector<std::pair<std::string, std::string>> hs) {
  json out = json::array();
  for (auto& [k, v] : hs) out.push_back(json::array({k, v}));
  return out;
}

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(wux.start()); }

  json start(const std::string& url, const std::string& method = "GET", json headers = json::array(),
             json data = nullptr, const std::string& window = "main") {
    return wux.call("plugin:cors-fetch|fetch",
                    {{"clientConfig", {{"method", method}, {"url", url}, {"headers", headers}, {"data", data}}}}, window);
  }
  // fetch, fetch_send, fetch_read_body: the head with the body added as "body".
  json roundtrip(const std::string& url, const std::string& method = "GET", json headers = json::array(),
                 json data = nullptr) {
    json rid = start(url, method, headers, data);
    if (!rid.contains("ok")) return rid;
    json head = wux.call("plugin:cors-fetch|fetch_send", {{"rid", rid["ok"]}});
    if (!head.contains("ok")) return head;
    json body = wux.call("plugin:cors-fetch|fetch_read_body", {{"rid", rid["ok"]}});
    if (!body.contains("ok")) return body;
    json out = head["ok"];
    out["body"] = *base64::decode(body["ok"].get<std::string>());
    return out;
  }

  HeadlessWux wux{{{"WUX_TEST_CA_FILE", test_ca().ca_file()}}};
};

Answer text(int status, std::string reason, std::string body) {
  Answer a;
  a.status = status;
  a.reason = std::move(reason);
  a.body = std::move(body);
  a.headers = {{"Content-Type", "text/plain"}, {"X-Reply", "yes"}};
  return a;
}

TEST_F(Fetch, RequestsAndAnswersPassBothWays) {
  HttpsServer s(test_ca());
  s.handle([](const Recorded& r) {
    if (r.target == "/missing") return text(404, "Not Found", "no");
    return text(200, "OK", r.method + " " + r.body);
  });
  json got = roundtrip(s.url("/a?q=1"), "GET", hdrs({{"X-Test", "1"}, {"Accept", "text/plain"}}));
  ASSERT_TRUE(got.contains("status")) << got.dump();
  EXPECT_EQ(got["status"], 200);
  EXPECT_EQ(got["statusText"], "OK");
  EXPECT_EQ(got["url"], s.url("/a?q=1"));
  EXPECT_EQ(got["body"], "GET ");
  EXPECT_NE(std::find(got["headers"].begin(), got["headers"].end(), json::array({"X-Reply", "yes"})), got["headers"].end());
  Recorded q = s.requests().back();
  EXPECT_EQ(q.header("X-Test"), "1");
  EXPECT_EQ(q.header("Accept"), "text/plain");

  // A body of bytes; a page's framing headers do not reach the wire.
  json bytes = json::array();
  for (int b : {0, 1, 255, int('h'), int('i')}) bytes.push_back(b);
  got = roundtrip(s.url("/post"), "post", hdrs({{"Content-Type", "application/octet-stream"}, {"Content-Length", "99"}}), bytes);
  EXPECT_EQ(got["body"], std::string("POST \0\1\xffhi", 10));
  q = s.requests().back();
  EXPECT_EQ(q.body, std::string("\0\1\xffhi", 5));
  EXPECT_EQ(q.header("Content-Length"), "5");

  got = roundtrip(s.url("/missing"));
  EXPECT_EQ(got["status"], 404);
  EXPECT_EQ(got["statusText"], "Not Found");
  EXPECT_EQ(got["body"], "no");

  // A request is freed once its body was read.
  json rid = start(s.url("/a"));
  wux.call("plugin:cors-fetch|fetch_send", {{"rid", rid["ok"]}});
  wux.call("plugin:cors-fetch|fetch_read_body", {{"rid", rid["ok"]}});
  EXPECT_EQ(wux.call("plugin:cors-fetch|fetch_read_body", {{"rid", rid["ok"]}})["err"],
            "fetch request " + rid["ok"].dump() + " not found");
}

TEST_F(Fetch, RedirectsAsABrowserFollowsThem) {
  HttpsServer s(test_ca());
  HttpsServer plain(test_ca(), {.tls = false});
  plain.handle([](const Recorded&) { return text(200, "OK", "plain"); });
  s.handle([&](const Recorded& r) {
    Answer a = text(200, "OK", r.method + " " + r.target + " " + r.header("Authorization"));
    if (r.target == "/old") {
      a = text(302, "Found", "moved");
      a.headers.push_back({"Location", "/new"});
    } else if (r.target == "/to-plain") {
      a = text(301, "Moved Permanently", "");
      a.headers.push_back({"Location", plain.url("/x")});
    } else if (r.target == "/loop") {
      a = text(307, "Temporary Redirect", "");
      a.headers.push_back({"Location", "/loop"});
    } else if (r.target == "/other-host") {
      a = text(307, "Temporary Redirect", "");
      a.headers.push_back({"Location", s.url("/new", "localhost")});
    }
    return a;
  });
  json got = roundtrip(s.url("/old"), "POST", hdrs({{"Authorization", "Bearer t"}}), json::array({1}));
  EXPECT_EQ(got["status"], 200);
  EXPECT_EQ(got["url"], s.url("/new"));
  EXPECT_EQ(got["body"], "GET /new Bearer t");
  // Another origin does not get the credential.
  got = roundtrip(s.url("/other-host"), "GET", hdrs({{"Authorization", "Bearer t"}}));
  EXPECT_EQ(got["body"], "GET /new ");
  EXPECT_EQ(got["url"], s.url("/new", "localhost"));
  EXPECT_EQ(roundtrip(s.url("/to-plain"))["err"], "redirect from https to http refused");
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(roundtrip(s.url("/loop"))["err"], "too many redirects");
}

TEST_F(Fetch, RefusalsAndCancels) {
  EXPECT_EQ(start("file:///etc/passwd")["err"], "scheme `file` not supported by the fetch bridge");
  HttpsServer s(test_ca());
  s.handle([](const Recorded&) {
    Answer a = text(200, "OK", std::string(1024, 's'));
    a.slow_chunks = 2000;
    a.slow_ms = 5;
    return a;
  });
  EXPECT_EQ(start(s.url("/"), "GET", json::array(), nullptr, "pet")["err"],
            "Command plugin:cors-fetch|fetch not allowed by ACL");
  EXPECT_EQ(start(s.url("/"), "GET", hdrs({{"X-Bad", "a\r\nX-Injected: 1"}}))["err"], "invalid header `X-Bad`");

  // A slow body is cancelled while it is read.
  json rid = start(s.url("/slow"));
  json head = wux.call("plugin:cors-fetch|fetch_send", {{"rid", rid["ok"]}});
  EXPECT_EQ(head["ok"]["status"], 200);
  const int read_id = 9000;
  wux.page().send({{"id", read_id}, {"cmd", "plugin:cors-fetch|fetch_read_body"}, {"args", {{"rid", rid["ok"]}}}});
  wux.page().send({{"id", read_id + 1}, {"cmd", "plugin:cors-fetch|fetch_cancel"}, {"args", {{"rid", rid["ok"]}}}});
  std::map<int, json> got;
  while (got.size() < 2) {
    json r = wux.page().reply(20);
    if (r.is_null()) break;
    got[r["id"].get<int>()] = r;
  }
  EXPECT_EQ(got[read_id]["err"], "Request cancelled");
  EXPECT_EQ(got[read_id + 1]["ok"], nullptr);
  // Cancelled before it was sent.
  rid = start(s.url("/slow"));
  EXPECT_EQ(wux.call("plugin:cors-fetch|fetch_cancel_body", {{"rid", rid["ok"]}})["ok"], nullptr);
  EXPECT_EQ(wux.call("plugin:cors-fetch|fetch_send", {{"rid", rid["ok"]}})["err"],
            "fetch request " + rid["ok"].dump() + " not found");

  // A certificate for another host is refused.
  HttpsServer other(test_ca(), {.dns = {"other.example"}, .ips = {}});
  rid = start(other.url("/"));
  head = wux.call("plugin:cors-fetch|fetch_send", {{"rid", rid["ok"]}});
  ASSERT_TRUE(head.contains("err"));
  EXPECT_NE(head["err"].get<std::string>().find("SSL"), std::string::npos) << head;
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(Fetch, HundredRequestsAtOnce) {
  HttpsServer s(test_ca());
  s.handle([](const Recorded& r) { return text(200, "OK", r.target); });
  constexpr int kN = 100;
  auto& page = wux.page();
  auto collect = [&](int first, int n) {
    std::map<int, json> out;
    while (static_cast<int>(out.size()) < n) {
      json r = page.reply(30);
      if (r.is_null()) break;
      const int id = r["id"].get<int>();
      if (id >= first && id < first + n) out[id] = r;
    }
    return out;
  };
  for (int i = 0; i < kN; ++i)
    page.send({{"id", 10000 + i},
               {"cmd", "plugin:cors-fetch|fetch"},
               {"args", {{"clientConfig", {{"method", "GET"}, {"url", s.url("/r" + std::to_string(i))}}}}}});
  auto rids = collect(10000, kN);
  ASSERT_EQ(rids.size(), static_cast<std::size_t>(kN));
  std::set<std::uint64_t> distinct;
  for (auto& [id, r] : rids) distinct.insert(r["ok"].get<std::uint64_t>());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kN));
  for (int i = 0; i < kN; ++i)
    page.send({{"id", 20000 + i}, {"cmd", "plugin:cors-fetch|fetch_send"}, {"args", {{"rid", rids[10000 + i]["ok"]}}}});
  auto heads = collect(20000, kN);
  ASSERT_EQ(heads.size(), static_cast<std::size_t>(kN));
  for (int i = 0; i < kN; ++i)
    page.send({{"id", 30000 + i}, {"cmd", "plugin:cors-fetch|fetch_read_body"}, {"args", {{"rid", rids[10000 + i]["ok"]}}}});
  auto bodies = collect(30000, kN);
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kN));
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(heads[20000 + i]["ok"]["status"], 200);
    EXPECT_EQ(*base64::decode(bodies[30000 + i]["ok"].get<std::string>()), "/r" + std::to_string(i));
  }
}

// In process: the bound on requests alive per page, and what frees a request.
TEST(FetchBridge, RequestsAlivePerPageAreBounded) {
  test::HarnessOptions o;
  o.with_plugins = true;
  test::Harness h(o);
  auto* svc = dynamic_cast<platform::CorsFetchService*>(h.app().service("cors-fetch"));
  ASSERT_NE(svc, nullptr);
  const json cfg = {{"clientConfig", {{"method", "GET"}, {"url", "https://127.0.0.1:9/"}}}};
  std::vector<std::uint64_t> rids;
  for (std::size_t i = 0; i < platform::CorsFetchService::kMaxAlivePerWindow; ++i) {
    auto r = h.call("plugin:cors-fetch|fetch", cfg);
    ASSERT_TRUE(r) << r.error;
    rids.push_back(r.value.get<std::uint64_t>());
  }
  EXPECT_EQ(h.call("plugin:cors-fetch|fetch", cfg).error, "too many fetch requests in flight");
  // Another page's requests are its own: it can neither see nor cancel these.
  EXPECT_EQ(h.call("plugin:cors-fetch|fetch_cancel", {{"rid", rids[0]}}, "notification").error,
            "fetch request " + std::to_string(rids[0]) + " not found");
  EXPECT_TRUE(h.call("plugin:cors-fetch|fetch_cancel", {{"rid", rids[0]}}));
  EXPECT_EQ(svc->alive(), platform::CorsFetchService::kMaxAlivePerWindow - 1);
  EXPECT_TRUE(h.call("plugin:cors-fetch|fetch", cfg));
  for (const char* bad : {"ftp://127.0.0.1/", "javascript:alert(1)", "data:text/plain,x"})
    EXPECT_EQ(h.call("plugin:cors-fetch|fetch", {{"clientConfig", {{"url", bad}}}}).error.rfind("scheme `", 0), 0u) << bad;
  // A label without a window is bounded alike.
  for (std::size_t i = 0; i < platform::CorsFetchService::kMaxAlivePerWindow; ++i)
    ASSERT_TRUE(h.call("plugin:cors-fetch|fetch", cfg, "notification"));
  EXPECT_EQ(h.call("plugin:cors-fetch|fetch", cfg, "notification").error, "too many fetch requests in flight");
  // The page's window goes, and its requests with it, and those of the label that has none.
  h.app().destroy_window("main");
  EXPECT_EQ(svc->alive(), 0u);
}

// Sends calls without waiting; collects the answer lines by id (at most one each is kept, the
// rest counted in `extra`).
struct Answers {
  std::map<int, json> by_id;
  int extra = 0;
};
Answers collect(test::Page& page, const std::set<int>& ids, int seconds = 30) {
  Answers a;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (a.by_id.size() < ids.size() && std::chrono::steady_clock::now() < deadline) {
    json r = page.reply(seconds);
    if (r.is_null()) break;
    const int id = r["id"].get<int>();
    if (!ids.count(id)) continue;
    if (a.by_id.count(id)) ++a.extra;
    else a.by_id[id] = r;
  }
  return a;
}

TEST_F(Fetch, EveryWayARequestEndsAnswersItsReadOnceAndFreesIt) {
  HttpsServer s(test_ca());
  s.handle([](const Recorded& r) {
    Answer a = text(200, "OK", "whole body");
    if (r.target == "/cut") {
      a.body = std::string(100000, 'c');
      a.close_mid_body = true;
    } else if (r.target == "/huge" || r.target == "/slow") {
      // The head announces the whole length at once; the body trickles.
      a.body = std::string(1 << 20, 'h');
      a.slow_chunks = r.target == "/huge" ? 300 : 20;
      a.slow_ms = r.target == "/huge" ? 20 : 500;
    }
    return a;
  });
  const std::string refused = "https://127.0.0.1:" + std::to_string([] {
    SilentServer gone;
    return gone.port();
  }()) + "/";
  const std::string too_big = fmt::format("the response body is larger than {} bytes", Svc::kMaxBody);
  struct Case {
    std::string name, url;
    bool cancel;       // the read waits, then the request is cancelled
    std::string want;  // the read's answer: "ok:" and the body, or the error
  };
  const std::vector<Case> cases = {
      {"completed", s.url("/whole"), false, "ok:whole body"},
      {"server closed mid-body", s.url("/cut"), false, "err:Transferred a partial file"},
      {"announced body past the limit", s.url("/huge"), false, "err:" + too_big},
      {"connection refused", refused, false, "err:Couldn't connect to server"},
      {"cancelled while the body comes", s.url("/slow"), true, "err:Request cancelled"},
  };
  auto& page = wux.page();
  int id = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json rid = start(c.url);
    ASSERT_TRUE(rid.contains("ok")) << rid;
    page.send({{"id", ++id}, {"cmd", "plugin:cors-fetch|fetch_send"}, {"args", {{"rid", rid["ok"]}}}});
    const int send_id = id;
    page.send({{"id", ++id}, {"cmd", "plugin:cors-fetch|fetch_read_body"}, {"args", {{"rid", rid["ok"]}}}});
    const int read_id = id;
    std::set<int> ids{send_id, read_id};
    if (c.cancel) {
      ASSERT_EQ(collect(page, {send_id}).by_id[send_id]["ok"]["status"], 200);
      page.send({{"id", ++id}, {"cmd", "plugin:cors-fetch|fetch_cancel"}, {"args", {{"rid", rid["ok"]}}}});
      ids = {read_id, id};
    }
    Answers got = collect(page, ids);
    ASSERT_TRUE(got.by_id.count(read_id)) << "the read got no answer";
    const json& r = got.by_id[read_id];
    if (c.want.rfind("ok:", 0) == 0) {
      ASSERT_TRUE(r.contains("ok")) << r;
      EXPECT_EQ(*base64::decode(r["ok"].get<std::string>()), c.want.substr(3));
    } else {
      ASSERT_TRUE(r.contains("err")) << r;
      EXPECT_EQ(r["err"].get<std::string>().rfind(c.want.substr(4), 0), 0u) << r;
    }
    // Freed: nothing of it is left to read.
    EXPECT_EQ(wux.call("plugin:cors-fetch|fetch_read_body", {{"rid", rid["ok"]}})["err"],
              "fetch request " + rid["ok"].dump() + " not found");
    EXPECT_EQ(got.extra, 0);
  }

  // A read before the send is answered at once, and the request stays to be sent.
  json rid = start(s.url("/whole"));
  EXPECT_EQ(wux.call("plugin:cors-fetch|fetch_read_body", {{"rid", rid["ok"]}}, "main", 10)["err"],
            "the request was not sent yet");
  EXPECT_EQ(wux.call("plugin:cors-fetch|fetch_send", {{"rid", rid["ok"]}})["ok"]["status"], 200);
  EXPECT_EQ(*base64::decode(wux.call("plugin:cors-fetch|fetch_read_body", {{"rid", rid["ok"]}})["ok"].get<std::string>()),
            "whole body");
}

// The body is encoded as its pieces arrive: whatever the pieces' sizes, the answer is the
// Base64 of all of it.
TEST_F(Fetch, BodiesOfEveryLengthArriveWhole) {
  HttpsServer s(test_ca());
  auto piece = [](std::size_t n) {
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 131 + 7 + (i >> 9));
    return b;
  };
  s.handle([&](const Recorded& r) {
    // "/<length>/<pieces>": the body sent as that many copies of a piece, one write each.
    const auto slash = r.target.find('/', 1);
    Answer a = text(200, "OK", piece(std::stoul(r.target.substr(1, slash - 1))));
    a.slow_chunks = std::stoi(r.target.substr(slash + 1));
    a.slow_ms = 1;
    return a;
  });
  for (std::size_t n : {0ul, 1ul, 2ul, 3ul, 4ul, 5ul, 16385ul, 65537ul, (1ul << 20) + 1})
    for (int pieces : {1, 7}) {
      json got = roundtrip(s.url("/" + std::to_string(n) + "/" + std::to_string(pieces)));
      std::string want;
      for (int i = 0; i < pieces; ++i) want += piece(n);
      ASSERT_TRUE(got.contains("body")) << n << " " << pieces << " " << got;
      EXPECT_TRUE(got["body"].get<std::string>() == want) << n << " bytes in " << pieces;
    }
}

TEST_F(Fetch, UrlsAndMethodsABrowserRefusesAreRefused) {
  HttpsServer s(test_ca());
  s.handle([&](const Recorded& r) {
    Answer a = text(200, "OK", r.method + " " + r.target + " " + r.header("Authorization"));
    if (r.target == "/to-login") {
      a = text(302, "Found", "");
      a.headers.push_back({"Location", "https://u:p@127.0.0.1:" + std::to_string(s.port()) + "/in"});
    }
    return a;
  });
  const std::string port = std::to_string(s.port());
  const std::string creds = "a URL that includes credentials is not supported by the fetch bridge";
  struct Case {
    std::string method, url, want;
  };
  const std::vector<Case> cases = {
      {"GET", s.url("/a") + std::string("\0/b", 3), "invalid URL: the URL holds a NUL character"},
      {"GET", std::string("https://127.0.0.1\0.example/", 27), "invalid URL: the URL holds a NUL character"},
      {"GET", "https://user:secret@127.0.0.1:" + port + "/", creds},
      {"GET", "https://user@127.0.0.1:" + port + "/", creds},
      {"GET", "https://:secret@127.0.0.1:" + port + "/", creds},
      {"CONNECT", s.url("/"), "HTTP method `CONNECT` is not supported by the fetch bridge"},
      {"trace", s.url("/"), "HTTP method `TRACE` is not supported by the fetch bridge"},
      {"Track", s.url("/"), "HTTP method `TRACK` is not supported by the fetch bridge"},
  };
  for (const auto& c : cases) EXPECT_EQ(start(c.url, c.method)["err"], c.want) << c.method << " " << json(c.url);
  EXPECT_TRUE(s.requests().empty());
  // Nor does a redirect lead to a login.
  EXPECT_EQ(roundtrip(s.url("/to-login"))["err"], "redirect to a URL that includes credentials refused");
  ASSERT_EQ(s.requests().size(), 1u);
  // Other methods pass as they are.
  EXPECT_EQ(roundtrip(s.url("/m"), "PROPFIND")["body"], "PROPFIND /m ");
}

TEST_F(Fetch, TheBodiesAPageHoldsAreBoundedTogether) {
  HttpsServer s(test_ca());
  s.handle([](const Recorded& r) {
    Answer a = text(200, "OK", std::string(1 << 20, 'b'));
    a.slow_chunks = 200;  // 200 MiB announced, sent slowly
    a.slow_ms = 200;
    if (r.target == "/small") a = text(200, "OK", "small");
    return a;
  });
  auto sent = [&](const std::string& window = "main") {
    json rid = start(s.url("/big"), "GET", json::array(), nullptr, window);
    EXPECT_EQ(wux.call("plugin:cors-fetch|fetch_send", {{"rid", rid["ok"]}}, window)["ok"]["status"], 200);
    return rid["ok"];
  };
  // Two fit (400 MiB), a third does not: its read fails at once.
  json a = sent(), b = sent(), c = sent();
  EXPECT_EQ(wux.call("plugin:cors-fetch|fetch_read_body", {{"rid", c}})["err"],
            fmt::format("the fetch requests of this page would hold more than {} bytes of response bodies",
                        Svc::kMaxBufferedPerWindow));
  // Another page has bounds of its own.
  json n = sent("notification");
  // A small one still fits beside them.
  EXPECT_EQ(roundtrip(s.url("/small"))["body"], "small");
  // Once one is cancelled its share is free again: the next waits for its body.
  EXPECT_EQ(wux.call("plugin:cors-fetch|fetch_cancel", {{"rid", a}})["ok"], nullptr);
  json d = sent();
  auto& page = wux.page();
  page.send({{"id", 7001}, {"cmd", "plugin:cors-fetch|fetch_read_body"}, {"args", {{"rid", d}}}});
  page.send({{"id", 7002}, {"cmd", "plugin:cors-fetch|fetch_cancel"}, {"args", {{"rid", d}}}});
  Answers got = collect(page, {7001, 7002});
  EXPECT_EQ(got.by_id[7001]["err"], "Request cancelled");
  for (const json& rid : {b, n})
    EXPECT_EQ(wux.call("plugin:cors-fetch|fetch_cancel", {{"rid", rid}}, rid == n ? "notification" : "main")["ok"], nullptr);
  // What is announced is counted, not allocated: the process never held the 600 MiB.
  EXPECT_LT(usage_of(wux.pid()).rss_kib, 300u * 1024);
}

// A body whose length is not announced holds about its Base64 text while it arrives and while
// it is answered, never that text twice. The peak of resident memory (VmHWM) is read over each
// body, for lengths spread over an octave: whatever the steps a growing text would take, one
// of these bodies ends just past one.
TEST_F(Fetch, BodiesOfUnannouncedLengthHoldOnlyTheirText) {
  constexpr std::uint64_t kFrom = 24u << 20;  // its Base64 text is 32 MiB
  HttpsServer s(test_ca());
  s.handle([](const Recorded& r) {
    Answer a;
    a.huge_body = std::stoull(r.target.substr(1));
    a.chunked = true;
    return a;
  });
  ASSERT_EQ(roundtrip(s.url("/100000"))["body"].get<std::string>().size(), 100000u);
  const std::string peak_reset = "/proc/" + std::to_string(wux.pid()) + "/clear_refs";
  const std::size_t base = test::rss_kib(wux.pid());
  double worst = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t n = kFrom + kFrom * i / 4;
    SCOPED_TRACE(n);
    // What the body before held is given back; the peak counts from here.
    ASSERT_TRUE(eventually([&] { return test::rss_kib(wux.pid()) < base + 8 * 1024; }));
    std::ofstream(peak_reset) << "5";
    const std::size_t from = test::rss_kib(wux.pid());
    json rid = start(s.url("/" + std::to_string(n)));
    ASSERT_EQ(wux.call("plugin:cors-fetch|fetch_send", {{"rid", rid["ok"]}})["ok"]["status"], 200);
    // The answer line as it comes: its Base64 text is checked by its length only (the test's
    // JSON reader would take long over it; the text itself is checked in the test above).
    wux.page().send({{"id", 99}, {"cmd", "plugin:cors-fetch|fetch_read_body"}, {"args", {{"rid", rid["ok"]}}}});
    const auto line = wux.page().line(60);
    const std::string prefix = R"({"id":99,"ok":")";
    ASSERT_TRUE(line && line->rfind(prefix, 0) == 0);
    ASSERT_EQ(line->size(), prefix.size() + (n + 2) / 3 * 4 + 2);
    const double held = static_cast<double>(test::status_kib(wux.pid(), "VmHWM") - from);
    const double text = static_cast<double>((n + 2) / 3 * 4) / 1024;
    worst = std::max(worst, held / text);
    EXPECT_LT(held, text * 1.25) << "peak " << held / 1024 << " MiB for a text of " << text / 1024 << " MiB";
  }
  RecordProperty("worst_peak_per_text", std::to_string(worst));
}

TEST_F(Fetch, CancelRacesLeaveNothingBehind) {
  HttpsServer s(test_ca());
  s.handle([](const Recorded&) { return text(200, "OK", std::string(256 << 10, 'r')); });
  // Warm: the transfer thread and a connection are there.
  ASSERT_EQ(roundtrip(s.url("/warm"))["status"], 200);
  const Usage before = usage_of(wux.pid());
  auto& page = wux.page();
  constexpr int kRounds = 2000, kBatch = 50;
  int id = 100000;
  for (int done = 0; done < kRounds; done += kBatch) {
    std::set<int> fetches;
    for (int i = 0; i < kBatch; ++i) {
      page.send({{"id", ++id},
                 {"cmd", "plugin:cors-fetch|fetch"},
                 {"args", {{"clientConfig", {{"method", "GET"}, {"url", s.url("/r" + std::to_string(i))}}}}}});
      fetches.insert(id);
    }
    Answers rids = collect(page, fetches);
    ASSERT_EQ(rids.by_id.size(), fetches.size());
    std::set<int> rest;
    int k = 0;
    for (auto& [fid, r] : rids.by_id) {
      page.send({{"id", ++id}, {"cmd", "plugin:cors-fetch|fetch_send"}, {"args", {{"rid", r["ok"]}}}});
      rest.insert(id);
      // Some are cancelled as they are sent, some while their body is read, some after.
      if (k % 3 == 1) {
        page.send({{"id", ++id}, {"cmd", "plugin:cors-fetch|fetch_read_body"}, {"args", {{"rid", r["ok"]}}}});
        rest.insert(id);
      }
      page.send({{"id", ++id}, {"cmd", "plugin:cors-fetch|fetch_cancel"}, {"args", {{"rid", r["ok"]}}}});
      rest.insert(id);
      ++k;
    }
    Answers got = collect(page, rest);
    ASSERT_EQ(got.by_id.size(), rest.size()) << "a call got no answer";
    EXPECT_EQ(got.extra, 0);
  }
  // The transfers are over (a last one goes through), and what they held is given back.
  ASSERT_EQ(roundtrip(s.url("/last"))["status"], 200);
  const Usage after = usage_of(wux.pid());
  EXPECT_LE(after.threads, before.threads + 2) << before.threads << " -> " << after.threads;
  EXPECT_LE(after.fds, before.fds + Svc::kMaxTransfers / 4) << before.fds << " -> " << after.fds;
  EXPECT_LT(after.rss_kib, before.rss_kib + 128 * 1024) << before.rss_kib << " -> " << after.rss_kib;
}

// With the virtual clock: the time-outs, and what stalled transfers hold.
class FetchClock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wux.start());
    ASSERT_TRUE(control.connect_to(control_sock));
  }
  void advance(long ms) { control.ok("clock.advance", {{"ms", ms}}); }
  int send(const std::string& cmd, json args, const std::string& window = "main") {
    wux.page().send({{"id", ++next}, {"window", window}, {"cmd", cmd}, {"args", args}});
    return next;
  }
  json rid_of(const std::string& url) {
    return wux.call("plugin:cors-fetch|fetch", {{"clientConfig", {{"method", "GET"}, {"url", url}}}})["ok"];
  }
  // fetch and fetch_send of `window` on `page`, not waiting for the head; the send's call id.
  int send_to(const std::string& url, const std::string& window, test::Page* page = nullptr) {
    if (!page) page = &wux.page();
    const int fid = ++next;
    page->send({{"id", fid}, {"window", window}, {"cmd", "plugin:cors-fetch|fetch"},
                {"args", {{"clientConfig", {{"url", url}}}}}});
    json rid = collect(*page, {fid}).by_id[fid];
    EXPECT_TRUE(rid.contains("ok")) << rid;
    const int sid = ++next;
    page->send({{"id", sid}, {"window", window}, {"cmd", "plugin:cors-fetch|fetch_send"}, {"args", {{"rid", rid["ok"]}}}});
    return sid;
  }
  // The whole request of `window`: the body, or the error.
  std::string roundtrip(const std::string& url, const std::string& window) {
    const int sid = send_to(url, window);
    json head = collect(wux.page(), {sid}, 20).by_id[sid];
    if (!head.contains("ok")) return "no head: " + head.dump();
    return head["ok"]["url"].get<std::string>() == url ? "ok" : head.dump();
  }

  test::TempDir dir;
  std::string control_sock = dir / "control.sock";
  HeadlessWux wux{{{"WUX_TEST_CA_FILE", test_ca().ca_file()}}, {"--sim-control", control_sock, "--virtual-clock"}};
  SimControl control;
  int next = 50000;
};

TEST_F(FetchClock, AConnectionThatIsNotUpInTimeFailsWithTheClientsError) {
  // An https request to a server that speaks plain HTTP: it waits for a request line that
  // the TLS hello never gives.
  HttpsServer plain(test_ca(), {.tls = false});
  SilentServer hole(false);
  struct Case {
    std::string name, url, want;
    std::function<bool()> connecting;
  };
  const std::vector<Case> cases = {
      {"TLS to a plain server", "https://127.0.0.1:" + std::to_string(plain.port()) + "/",
       "Timeout was reached: SSL connection timeout", [&] { return plain.bytes_received() > 0; }},
      {"black-holed address", hole.url("http"),
       fmt::format("Timeout was reached: Connection timed out after {} milliseconds", Svc::kConnectTimeoutMs),
       [&] { return test::connects_pending_to(hole.port()) > 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json rid = rid_of(c.url);
    const int sid = send("plugin:cors-fetch|fetch_send", {{"rid", rid}});
    ASSERT_TRUE(eventually(c.connecting));
    advance(Svc::kConnectTimeoutMs);
    Answers got = collect(wux.page(), {sid}, 20);
    EXPECT_EQ(got.by_id[sid]["err"], c.want);
    EXPECT_EQ(wux.call("plugin:cors-fetch|fetch_read_body", {{"rid", rid}})["err"], c.want);
  }
}

// Texts of a stalled request's end: it had a connection, or its turn never came.
const std::string kTimedOut = fmt::format(
    "Timeout was reached: Operation timed out after {} milliseconds with 0 bytes received", Svc::kTotalTimeoutMs);
const std::string kNeverStarted = fmt::format(
    "Timeout was reached: the request never started: its turn did not come within {} milliseconds", Svc::kTotalTimeoutMs);

TEST_F(FetchClock, StalledServersHoldNeitherPoolThreadsNorDescriptorsOfTheRest) {
  // The soft limit of many desktops.
  rlimit lim{1024, 1024};
  rlimit old{};
  ASSERT_EQ(prlimit(wux.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  lim.rlim_max = old.rlim_max;
  ASSERT_EQ(prlimit(wux.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
  const std::string file = wux.home() + "/note.txt";
  std::ofstream(file) << "still here";

  // Stalled hosts for both windows to fill all they may hold of them.
  constexpr std::size_t kHosts = Svc::kMaxTransfersPerWindow / Svc::kMaxTransfersPerHost;
  constexpr std::size_t kHeld = 2 * kHosts * Svc::kMaxTransfersPerHost;
  std::vector<std::unique_ptr<SilentServer>> stalled;
  for (std::size_t i = 0; i < 2 * kHosts; ++i) stalled.push_back(std::make_unique<SilentServer>());
  auto connections = [&] {
    std::size_t n = 0;
    for (auto& s : stalled) n += s->connections();
    return n;
  };
  ASSERT_FALSE(wux.call("greet", {{"name", "x"}}).is_null());
  const Usage before = usage_of(wux.pid());
  const std::string threads_before = test::thread_census(wux.pid());
  constexpr int kSends = 600;
  std::set<int> sends;
  for (int i = 0; i < kSends; ++i) {
    const bool main = i % 2 == 0;
    const auto& host = stalled[(i / 2) % kHosts + (main ? 0 : kHosts)];
    sends.insert(send_to(host->url("http", "/" + std::to_string(i)), main ? "main" : "notification"));
  }
  // The transfers that may run have their connections.
  ASSERT_TRUE(eventually([&] { return connections() >= kHeld; }));
  // The rest of the application answers: files, the database, the settings.
  EXPECT_EQ(wux.call("read_file_text", {{"path", file}}, "main", 20)["ok"], "1\tstill here");
  EXPECT_TRUE(wux.call("load_sessions", json::object(), "main", 20).contains("ok"));
  EXPECT_TRUE(wux.call("get_app_settings", json::object(), "main", 20).contains("ok"));
  const Usage during = usage_of(wux.pid());
  EXPECT_EQ(connections(), kHeld);
  EXPECT_LE(during.fds, before.fds + kHeld + 8) << before.fds << " -> " << during.fds;
  // Besides the fetch thread and the waits' thread, a pool may have grown by a thread for each
  // call made meanwhile (when the thread that answered the last one had not yet gone back to
  // it); a stalled request holds none.
  EXPECT_LE(during.threads, before.threads + 2 + 3) << threads_before << "\n-> " << test::thread_census(wux.pid());

  // The total time-out ends them all, the waiting ones too.
  advance(Svc::kTotalTimeoutMs);
  Answers got = collect(wux.page(), sends, 60);
  ASSERT_EQ(got.by_id.size(), sends.size());
  for (auto& [sid, r] : got.by_id) ASSERT_TRUE(r["err"] == kTimedOut || r["err"] == kNeverStarted) << r;
  const Usage after = usage_of(wux.pid());
  EXPECT_LE(after.fds, before.fds + 4) << before.fds << " -> " << after.fds;
}

// Many callers at once: two windows, hosts that never answer and one that does. Neither a
// window nor a stalled host takes every transfer, a healthy host's request starts while the
// others stall, the bound holds across all callers, and what never had its turn says so.
TEST_F(FetchClock, TransfersAreSharedOutBetweenWindowsAndHosts) {
  HttpsServer healthy(test_ca());
  healthy.handle([](const Recorded& r) { return text(200, "OK", r.target); });
  std::vector<std::unique_ptr<SilentServer>> stalled;
  for (int i = 0; i < 7; ++i) stalled.push_back(std::make_unique<SilentServer>());
  auto connections = [&] {
    std::size_t n = 0;
    for (auto& s : stalled) n += s->connections();
    return n;
  };
  std::set<int> stalled_sends;
  auto flood = [&](const std::string& window, int host, int n) {
    for (int i = 0; i < n; ++i)
      stalled_sends.insert(send_to(stalled[host]->url("http", "/" + window + std::to_string(i)), window));
  };
  const std::size_t per_host = Svc::kMaxTransfersPerHost;
  // What the stalled hosts hold in the end: a share of host 0 for each window, of each other
  // host for one.
  const std::size_t held = 8 * per_host;

  // The companion's label asks for more than every transfer of one stalled host.
  flood("notification", 0, 2 * Svc::kMaxTransfers);
  ASSERT_TRUE(eventually([&] { return stalled[0]->connections() >= per_host; }));
  // Another host of the same window, and of the other window, answers at once.
  EXPECT_EQ(roundtrip(healthy.url("/n"), "notification"), "ok");
  EXPECT_EQ(roundtrip(healthy.url("/m"), "main"), "ok");
  // The other window has its own share of the stalled host.
  flood("main", 0, 20);
  ASSERT_TRUE(eventually([&] { return stalled[0]->connections() >= 2 * per_host; }));

  // Both windows stall on hosts of their own until each holds its share of them.
  for (int host : {1, 2, 3}) flood("notification", host, 40);
  for (int host : {4, 5}) flood("main", host, 40);
  ASSERT_TRUE(eventually([&] { return connections() >= held - per_host; }));
  // One host short of its share, main still reaches the healthy host.
  EXPECT_EQ(roundtrip(healthy.url("/m2"), "main"), "ok");
  flood("main", 6, 40);
  ASSERT_TRUE(eventually([&] { return connections() >= held; }));
  // The bound holds across every caller.
  EXPECT_EQ(connections(), held);
  EXPECT_EQ(stalled[0]->connections(), 2 * per_host);
  for (std::size_t i = 1; i < stalled.size(); ++i) EXPECT_EQ(stalled[i]->connections(), per_host) << i;
  // The page's calls are handled in order: once this one is answered, every send above has
  // reached the bridge, and its time counts from before the clock moves.
  ASSERT_FALSE(wux.call("greet", {{"name", "x"}}).is_null());

  // The time-out: the transfers that had a connection timed out, the others never started.
  advance(Svc::kTotalTimeoutMs);
  Answers got = collect(wux.page(), stalled_sends, 60);
  ASSERT_EQ(got.by_id.size(), stalled_sends.size());
  std::map<std::string, std::size_t> texts;
  for (auto& [sid, r] : got.by_id) ++texts[r.value("err", r.dump())];
  EXPECT_EQ(texts[kTimedOut], held);
  EXPECT_EQ(texts[kNeverStarted], stalled_sends.size() - held);
  EXPECT_EQ(texts.size(), 2u);
  EXPECT_EQ(connections(), held);
}

// The URL that answered a send, or the send's answer as it stands.
std::string url_of(const json& head) {
  return head.is_object() && head.contains("ok") ? head["ok"].value("url", std::string()) : head.dump();
}

// A request to a peer that has nothing in flight starts at once, whatever else stalls: each
// case floods its own page with requests that never end, then asks a healthy host from every
// window it flooded. A peer is what the page asked for (a redirect hop stays charged to it),
// and every loopback address names this machine, so one stalled server under four names is
// one peer.
TEST_F(FetchClock, ARequestToAPeerWithNothingInFlightStartsAtOnce) {
  HttpsServer healthy(test_ca());
  healthy.handle([](const Recorded& r) { return text(200, "OK", r.target); });
  const std::size_t per_host = Svc::kMaxTransfersPerHost;
  struct Case {
    std::string name;
    std::vector<std::string> windows;
    int hosts;                      // stalled servers
    std::vector<std::string> also;  // further addresses of each
    bool redirected;                // asked of a peer that redirects to them
    std::size_t connections;        // the stalled servers see, in all
  };
  const std::vector<Case> cases = {
      {"four stalled hosts", {"main"}, 4, {}, false, 4 * per_host},
      {"a peer that redirects to four stalled hosts", {"main"}, 4, {}, true, per_host},
      {"one stalled server under four names", {"main"}, 1, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
       false, per_host},
      {"both windows on four stalled hosts", {"main", "notification"}, 4, {}, false, 2 * 4 * per_host},
  };
  const std::size_t before_fds = usage_of(wux.pid()).fds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<SilentServer>> stalled;
    for (int i = 0; i < c.hosts; ++i) stalled.push_back(std::make_unique<SilentServer>(true, c.also));
    auto connections = [&] {
      std::size_t n = 0;
      for (auto& s : stalled) n += s->connections();
      return n;
    };
    // The names a request may use for a stalled server.
    std::vector<std::string> names{"127.0.0.1"};
    if (!c.also.empty()) names = c.also;
    HttpsServer redirector(test_ca(), {.tls = false});
    redirector.handle([&](const Recorded& r) {
      const int i = std::stoi(r.target.substr(1));
      Answer a = text(302, "Found", "");
      a.headers.push_back({"Location", stalled[i % stalled.size()]->url("http", r.target)});
      return a;
    });
    auto page = std::make_unique<test::Page>();
    ASSERT_TRUE(page->connect_to(wux.socket_path(), 10));
    for (const auto& window : c.windows)
      for (int i = 0; i < 40; ++i) {
        const std::string path = "/" + std::to_string(i);
        const auto& name = names[i % names.size()];
        send_to(c.redirected ? redirector.url(path) : stalled[i % stalled.size()]->url("http", path, name), window,
                page.get());
      }
    ASSERT_TRUE(eventually([&] { return connections() >= c.connections; })) << connections();
    for (const auto& window : c.windows) {
      const int sid = send_to(healthy.url("/" + window), window, page.get());
      json head = collect(*page, {sid}, 20).by_id[sid];
      EXPECT_EQ(url_of(head), healthy.url("/" + window)) << window;
    }
    // Each stalled peer holds its share of each window that asked for it, no more.
    EXPECT_EQ(connections(), c.connections);
    // The page goes, with its requests: the next case starts from nothing but the idle
    // connections kept for reuse (16 at most).
    page.reset();
    ASSERT_TRUE(eventually([&] { return usage_of(wux.pid()).fds <= before_fds + 16; }))
        << before_fds << " -> " << usage_of(wux.pid()).fds;
  }
}

// Transfers that hear nothing for a while stop counting against their window: a window whose
// every turn went to stalled hosts has room again once they are let off, while each stalled
// host keeps no more than its share.
TEST_F(FetchClock, StalledTransfersLeaveTheirWindowRoomButKeepTheirHostsShare) {
  HttpsServer healthy(test_ca());
  healthy.handle([](const Recorded& r) { return text(200, "OK", r.target); });
  const std::size_t per_host = Svc::kMaxTransfersPerHost;
  // Enough stalled hosts to take every turn of the window.
  const std::size_t hosts = Svc::kMaxTransfersPerWindow / per_host + 1;
  std::vector<std::unique_ptr<SilentServer>> stalled;
  for (std::size_t i = 0; i < hosts; ++i) stalled.push_back(std::make_unique<SilentServer>());
  auto connections = [&] {
    std::size_t n = 0;
    for (auto& s : stalled) n += s->connections();
    return n;
  };
  for (std::size_t i = 0; i < hosts * 10; ++i) send_to(stalled[i % hosts]->url("http", "/" + std::to_string(i)), "main");
  ASSERT_TRUE(eventually([&] { return connections() >= Svc::kMaxTransfersPerWindow; }));
  const int sid = send_to(healthy.url("/late"), "main");
  // Every send has reached the bridge; the window is full.
  ASSERT_FALSE(wux.call("greet", {{"name", "x"}}).is_null());
  EXPECT_EQ(connections(), Svc::kMaxTransfersPerWindow);
  // Nothing heard just short of the while: still counted.
  advance(Svc::kStalledAfterMs - 1);
  ASSERT_FALSE(wux.call("greet", {{"name", "x"}}).is_null());
  EXPECT_EQ(healthy.connections(), 0u);
  advance(1);
  json head = collect(wux.page(), {sid}, 20).by_id[sid];
  EXPECT_EQ(url_of(head), healthy.url("/late"));
  // The stalled hosts filled up to their share, and each holds no more.
  ASSERT_TRUE(eventually([&] { return connections() >= hosts * per_host; })) << connections();
  advance(Svc::kStalledAfterMs);
  ASSERT_FALSE(wux.call("greet", {{"name", "x"}}).is_null());
  for (std::size_t i = 0; i < hosts; ++i) EXPECT_EQ(stalled[i]->connections(), per_host) << i;
}

// The bodies a window's pages hold are bounded together; a refusal says whose they are.
TEST_F(FetchClock, TheBodyBoundOfAWindowSaysWhichPagesHoldIt) {
  HttpsServer s(test_ca());
  s.handle([](const Recorded&) {
    Answer a = text(200, "OK", std::string(1 << 20, 'b'));
    a.slow_chunks = 200;  // 200 MiB announced, sent slowly
    a.slow_ms = 200;
    return a;
  });
  test::Page other;
  ASSERT_TRUE(other.connect_to(wux.socket_path(), 10));
  // A request of `page` to the big body: its head comes, and its read fails if the bound
  // refuses the body, else still waits once a later call is answered.
  auto read = [&](test::Page& page, bool refused) {
    const int fid = ++next;
    page.send({{"id", fid}, {"window", "main"}, {"cmd", "plugin:cors-fetch|fetch"},
               {"args", {{"clientConfig", {{"url", s.url("/big")}}}}}});
    const json rid = collect(page, {fid}).by_id[fid]["ok"];
    const int sid = ++next;
    page.send({{"id", sid}, {"window", "main"}, {"cmd", "plugin:cors-fetch|fetch_send"}, {"args", {{"rid", rid}}}});
    EXPECT_EQ(collect(page, {sid}, 20).by_id[sid]["ok"]["status"], 200);
    const int bid = ++next;
    page.send({{"id", bid}, {"window", "main"}, {"cmd", "plugin:cors-fetch|fetch_read_body"}, {"args", {{"rid", rid}}}});
    if (refused) return collect(page, {bid}, 20).by_id[bid].value("err", std::string("no refusal"));
    const int gid = ++next;
    page.send({{"id", gid}, {"window", "main"}, {"cmd", "greet"}, {"args", {{"name", "x"}}}});
    for (json r = page.reply(20); !r.is_null(); r = page.reply(20)) {
      if (r["id"] == bid) return r.dump();
      if (r["id"] == gid) return std::string("waiting");
    }
    return std::string("no answer");
  };
  // Another page of the window holds 400 MiB, and the first request of this one would pass
  // the bound.
  EXPECT_EQ(read(other, false), "waiting");
  EXPECT_EQ(read(other, false), "waiting");
  EXPECT_EQ(read(wux.page(), true), fmt::format("the fetch requests of window `main` would hold more than {} bytes of "
                                          "response bodies: its pages share that limit, and its other pages hold "
                                          "{} of them",
                                          Svc::kMaxBufferedPerWindow, 400u << 20));
  // Where the page holds the rest itself, the text says so.
  EXPECT_EQ(read(other, true), fmt::format("the fetch requests of this page would hold more than {} bytes of response bodies",
                                     Svc::kMaxBufferedPerWindow));
}

// A page that goes (here: its page connection) takes its requests with it, as it takes its
// channels: their transfers let their connections go, and the next page of the same windows
// has the whole of their bounds.
TEST_F(FetchClock, APageThatGoesTakesItsRequestsWithIt) {
  SilentServer stalled;
  auto old_page = std::make_unique<test::Page>();
  ASSERT_TRUE(old_page->connect_to(wux.socket_path(), 10));
  old_page->send({{"id", 1}, {"window", "main"}, {"new_channel", true}});
  const json channel = old_page->reply(10)["channel"];
  ASSERT_TRUE(channel.is_number());
  // The old page holds every request its windows may keep, some of them stalled.
  const std::size_t stalling = Svc::kMaxTransfersPerHost;
  for (const std::string window : {"main", "notification"}) {
    for (std::size_t i = 0; i < stalling; ++i) send_to(stalled.url("http", "/" + window), window, old_page.get());
    std::set<int> ids;
    for (std::size_t i = stalling; i < Svc::kMaxAlivePerWindow; ++i) {
      old_page->send({{"id", ++next}, {"window", window}, {"cmd", "plugin:cors-fetch|fetch"},
                      {"args", {{"clientConfig", {{"url", stalled.url("http")}}}}}});
      ids.insert(next);
    }
    ASSERT_EQ(collect(*old_page, ids).by_id.size(), ids.size());
  }
  ASSERT_TRUE(eventually([&] { return stalled.connections() >= 2 * stalling; }));
  const Usage during = usage_of(wux.pid());
  EXPECT_EQ(wux.call("plugin:cors-fetch|fetch", {{"clientConfig", {{"url", stalled.url("http")}}}})["err"],
            "too many fetch requests in flight");

  // The page goes; once its channel is closed, its requests are gone too.
  old_page.reset();
  ASSERT_TRUE(eventually([&] {
    const json open = control.ok("channel.list");
    return std::find(open.begin(), open.end(), channel) == open.end();
  }));
  // Their connections are let go.
  EXPECT_TRUE(eventually([&] { return usage_of(wux.pid()).fds + 2 * stalling <= during.fds; }))
      << during.fds << " -> " << usage_of(wux.pid()).fds;
  // The next page has every request of both windows, and its transfers to the stalled host
  // get their turn.
  for (const std::string window : {"main", "notification"}) {
    for (std::size_t i = 0; i < stalling; ++i) send_to(stalled.url("http", "/again"), window);
    std::set<int> ids;
    for (std::size_t i = stalling; i < Svc::kMaxAlivePerWindow; ++i) ids.insert(send("plugin:cors-fetch|fetch", {{"clientConfig", {{"url", stalled.url("http")}}}}, window));
    Answers got = collect(wux.page(), ids);
    ASSERT_EQ(got.by_id.size(), ids.size());
    for (auto& [id, r] : got.by_id) ASSERT_TRUE(r.contains("ok")) << window << " " << r;
  }
  EXPECT_TRUE(eventually([&] { return stalled.connections() >= 4 * stalling; })) << stalled.connections();
}

}  // namespace
}  // namespace wux
