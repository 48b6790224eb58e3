// The fetch bridge through the page socket of the real executable (its test build, which
// trusts the test's certificate authority), against HTTPS servers on loopback.
#include <gtest/gtest.h>

#include <set>

#include "base/base64.h"
#include "platform/services/cors_fetch.h"
#include "support/harness.h"
#include "support/https_server.h"
#include "support/process.h"

namespace wux {
namespace {

using test::Answer;
using test::HeadlessWux;
using test::HttpsServer;
using test::Recorded;
using test::test_ca;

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
  // The page's window goes, and its requests with it.
  h.app().destroy_window("main");
  EXPECT_EQ(svc->alive(), 0u);
}

}  // namespace
}  // namespace wux
