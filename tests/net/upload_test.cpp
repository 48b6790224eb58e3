// The live upload against HTTPS servers of our own on loopback: the request byte for byte,
// the progress events, the answers (in the charset they name) and the refusals, and the
// memory a large error answer takes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "src/live_upload.h"
#include "support/harness.h"
#include "support/https_server.h"
#include "support/process.h"

namespace wux {
namespace {

using test::Answer;
using test::Harness;
using test::HarnessOptions;
using test::HttpsServer;
using test::Recorded;
using test::test_ca;

// Drives the live_upload_material command from the page's side and checks it from the server's.
// The Upload tests call it inside this process, where events and log can be read. The
// UploadBlackBox tests start the executable, talk to it over its socket and can measure its
// memory. In both, a handler turns each request into an Answer and the server records what
// arrived, so a test can compare the request, the reply or error text, and the side effects. The
// recorded requests add up over a test, so checks that nothing arrived must come before the
// uploads that do arrive.
class Upload : public ::testing::Test {
 protected:
  // Runs before gtest builds the first fixture object, so the variable is already set when a
  // Harness is created. It stays set for the rest of this process.
  static void SetUpTestSuite() { setenv("WUX_TEST_CA_FILE", test_ca().ca_file().c_str(), 1); }

  // The tests read the log file back, so logging has to be switched on before the harness is
  // built, which the initializer does in one expression.
  Harness h{[] {
    HarnessOptions o;
    o.with_logging = true;
    return o;
  }()};

  // The pattern starts 3, 10, 17 and, as 7 is odd, takes all 256 byte values before it repeats. A
  // file of 256 bytes or more therefore holds NUL, CR, LF and bytes that are no UTF-8. A second
  // call with the same name uses the same path.
  std::string file_of(std::size_t n, const std::string& name = "notes.pdf") {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
    const std::string p = h.home() + "/" + name;
    test::write_file(p, bytes);
    return p;
  }

  // The session id is fixed, so the expected events and log lines can spell it out. The default
  // grant is the text that the log is later searched for.
  test::CallResult upload(const std::string& path, const std::string& url, const std::string& name = "notes.pdf",
                          const std::string& grant = "g-123") {
    return h.call("live_upload_material",
                  {{"path", path}, {"url", url}, {"grant", grant}, {"name", name}, {"sessionId", "s-1"}});
  }

  // (sent, total) of every progress event, as the `main` window saw them.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress() {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& m : h.events()) {
      // Without the window test, each step would be listed once for every window that got the
      // event.
      if (m.event != "live-upload-progress" || m.window != "main") continue;
      auto j = ordered_json::parse(m.payload_json);
      out.emplace_back(j["sent"].get<std::uint64_t>(), j["total"].get<std::uint64_t>());
    }
    return out;
  }
};

// The reason stays "OK" whatever the status, so an error text such as "403: Forbidden" can't have
// come from the status line.
Answer ok_answer(int status = 200, std::string body = R"({"material_id":"m1","sha256":"ab","bytes":5,"mime":"application/pdf","pages":3,"dedup":true})") {
  Answer a;
  a.status = status;
  a.reason = "OK";
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

// The client picks the boundary, so it has to be read from the request before the expected body
// can be built. An ASSERT can't be used in a function that returns a value; after a failed check,
// a header shorter than the key makes substr throw.
std::string boundary_of(const Recorded& r) {
  const std::string ct = r.header("Content-Type");
  const std::string key = "multipart/form-data; boundary=";
  EXPECT_EQ(ct.rfind(key, 0), 0u) << ct;
  return ct.substr(key.size());
}

TEST_F(Upload, RequestIsByteExactAndProgressFollowsTheBytes) {
  HttpsServer s(test_ca());
  s.handle([](const Recorded&) { return ok_answer(); });
  struct Case {
    std::size_t size;
    std::vector<std::uint64_t> events;
  };
  // An event is due at each full 262,144 bytes and at the end of the file. 600,000 bytes give two
  // steps and the rest, 524,288 end exactly on the second step without a repeat, and files below
  // one step give a single event.
  const Case cases[] = {
      {100'000, {100'000}}, {524'288, {262'144, 524'288}}, {600'000, {262'144, 524'288, 600'000}}, {1, {1}}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Drops the events of the case before, which would otherwise be counted with this one's.
    h.app().clear_delivered();
    const std::string path = file_of(c.size);
    auto r = upload(path, s.url("/v1/materials?x=1"));
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.value.dump(), R"({"material_id":"m1","sha256":"ab","bytes":5,"mime":"application/pdf","pages":3,"dedup":true})");
    std::vector<std::uint64_t> sent;
    for (auto [s_, t] : progress()) {
      sent.push_back(s_);
      EXPECT_EQ(t, c.size);
    }
    EXPECT_EQ(sent, c.events);
    // Every window gets each event, with the payload's members in order.
    for (const auto& m : h.events()) {
      if (m.event != "live-upload-progress") continue;
      // Only the start is compared, as the number after "sent" differs from event to event. The
      // path is pasted in unescaped, so it must hold no quote or backslash.
      EXPECT_EQ(m.payload_json.rfind(R"({"session_id":"s-1","path":")" + path + R"(","sent":)", 0), 0u);
    }

    const auto reqs = s.requests();
    // The server's list grows over all cases, so the count must rise by exactly one: an upload
    // sent twice would fail here. It also makes sure that back() has an element.
    ASSERT_EQ(reqs.size(), ++n);
    const Recorded& q = reqs.back();
    const std::string b = boundary_of(q);
    // The expected body is rebuilt from the file with the boundary the request named: first the
    // name field, then the file, then the closing boundary.
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nnotes.pdf\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.pdf\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       test::read_file(path) + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(q.body, body);
    // Comparing the whole head fixes the order of the headers and rules out extra ones.
    // Content-Length counts the multipart framing too, while the progress totals count only the
    // file's bytes.
    EXPECT_EQ(q.raw_head, "POST /v1/materials?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                              "\r\nAccept: */*\r\nAuthorization: Bearer g-123\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nContent-Type: multipart/form-data; boundary=" + b +
                              "\r\n\r\n");
  }
  const std::string log = test::read_file(h.log_path());
  EXPECT_NE(log.find("[live-upload] start name=notes.pdf bytes=100000 session=s-1"), std::string::npos);
  // The 5 here is the size the answer reports, not the size of the file that was sent.
  EXPECT_NE(log.find("[live-upload] done material=m1 bytes=5 mime=application/pdf dedup=true"), std::string::npos);
  // Neither the credential nor the URL reaches the log.
  EXPECT_EQ(log.find("g-123"), std::string::npos);
  EXPECT_EQ(log.find("/v1/materials"), std::string::npos);
}

// No handler is set, because the call has to end before it connects. It must also end before the
// start line is logged.
TEST_F(Upload, EmptyFileSendsNothing) {
  HttpsServer s(test_ca());
  const std::string path = file_of(0);
  EXPECT_EQ(upload(path, s.url("/u")).error, "file is empty");
  EXPECT_TRUE(s.requests().empty());
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(test::read_file(h.log_path()).find("[live-upload] start"), std::string::npos);
}

// One server and one file serve all cases; only the handler changes. Each row gives a status and a
// body, and the reply or error text that must come out.
TEST_F(Upload, AnswersOfTheService) {
  HttpsServer s(test_ca());
  // Longer than the 200 characters of an answer that an error text keeps, so the cut shows.
  const std::string letters(300, 'q');
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string expect;  // the reply's JSON, or the error text (a prefix when it ends in '*')
  };
  // Successes are written anew: a missing dedup becomes false, while a null pages and unknown
  // members are dropped. 4294967296 is one more than 32 unsigned bits hold. The cut counts
  // characters, not bytes: 199 letters and one two-byte é make 200, and the second é goes. In the
  // nesting rows the object itself is a level, so 255 brackets reach 256 and 256 go past it. The
  // plain text then shows 19 characters before the brackets and 181 of them.
  const Case cases[] = {
      {201, R"({"material_id":"m","sha256":"s","bytes":1,"mime":"text/plain"})", true,
       R"({"material_id":"m","sha256":"s","bytes":1,"mime":"text/plain","dedup":false})"},
      {200, R"({"material_id":"m","sha256":"s","bytes":1,"mime":"t","pages":null,"extra":[1],"dedup":false})", true,
       R"({"material_id":"m","sha256":"s","bytes":1,"mime":"t","dedup":false})"},
      {204, "", false, "bad response: *"},
      {200, R"({"material_id":"m","sha256":"s","bytes":1})", false, "bad response: missing field `mime`"},
      {200, R"({"material_id":"m","sha256":"s","bytes":-1,"mime":"t"})", false, "bad response: invalid type for field `bytes`*"},
      {200, R"({"material_id":"m","sha256":"s","bytes":1,"mime":"t","pages":4294967296})", false, "bad response: invalid type for field `pages`*"},
      {200, R"({"material_id":"m","material_id":"n","sha256":"s","bytes":1,"mime":"t"})", false, "bad response: *"},
      {200, R"({"material_id":"m","sha256":"s","bytes":1,"mime":"t"} x)", false, "bad response: *"},
      {403, R"({"message":"Forbidden","code":"E403"})", false, "403: Forbidden (E403)"},
      {403, R"({"message":"Forbidden"})", false, "403: Forbidden"},
      {403, R"({"message":"Forbidden","code":""})", false, "403: Forbidden"},
      {500, "  {\"code\":\"E1\"}\n", false, "500: {\"code\":\"E1\"}"},
      {500, R"({"message":"x","code":7})", false, R"(500: {"message":"x","code":7})"},
      {502, letters, false, "502: " + letters.substr(0, 200)},
      {502, " \n\n  \n", false, "502: empty response"},
      {413, "\xc2\xa0" + std::string(199, 'a') + "\xc3\xa9\xc3\xa9", false, "413: " + std::string(199, 'a') + "\xc3\xa9"},
      // White space inside the first 200 characters stays when more text follows, and goes
      // when only white space does.
      {500, std::string(199, 'a') + "   \n b", false, "500: " + std::string(199, 'a') + " "},
      {500, std::string(199, 'a') + "   \n\xe3\x80\x80 ", false, "500: " + std::string(199, 'a')},
      // The reader's own rules decide what is an `ErrorBody`: a byte-order mark is passed over,
      // other white space before the object is not JSON, a repeated key anywhere, a value of
      // the wrong type or nesting beyond 256 levels makes it plain text.
      {500, "\xef\xbb\xbf {\"message\":\"m\",\"code\":\"c\"}", false, "500: m (c)"},
      {500, "\xc2\xa0{\"message\":\"m\"}", false, "500: {\"message\":\"m\"}"},
      {500, R"({"message":"m","x":{"a":1,"a":2}})", false, R"(500: {"message":"m","x":{"a":1,"a":2}})"},
      {500, R"({"message":"m","message":"n"})", false, R"(500: {"message":"m","message":"n"})"},
      {500, R"({"message":["m"]})", false, R"(500: {"message":["m"]})"},
      {500, R"({"x":{"message":"inner"},"message":"outer","y":[{"code":1}]})", false, "500: outer"},
      {500, "{\"message\":\"m\",\"x\":" + std::string(256, '[') + std::string(256, ']') + "}", false,
       "500: {\"message\":\"m\",\"x\":" + std::string(181, '[')},
      {500, "{\"message\":\"m\",\"x\":" + std::string(255, '[') + std::string(255, ']') + "}", false, "500: m"},
      {500, R"({"message":"m"} {)", false, R"(500: {"message":"m"} {)"},
  };
  const std::string path = file_of(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The handler refers to c, which works because the upload is over before the loop moves on and
    // the next round replaces the handler.
    s.handle([&](const Recorded&) { return ok_answer(c.status, c.body); });
    auto r = upload(path, s.url("/u"));
    ASSERT_EQ(r.ok, c.ok) << r.error;
    const std::string got = c.ok ? r.value.dump() : r.error;
    // The star marks rows where only the start of the text is fixed; it is cut off and the rest
    // must stand at position 0.
    if (!c.expect.empty() && c.expect.back() == '*')
      EXPECT_EQ(got.rfind(c.expect.substr(0, c.expect.size() - 1), 0), 0u) << got;
    else
      EXPECT_EQ(got, c.expect);
  }
  // The log line carries the same "message (code)" text as the returned error, but has the status
  // in a field of its own.
  EXPECT_NE(test::read_file(h.log_path()).find("[live-upload] failed status=403 name=notes.pdf message=Forbidden (E403)"),
            std::string::npos);
}

TEST_F(Upload, GoesOnlyWhereItMay) {
  HttpsServer s(test_ca());
  s.handle([](const Recorded&) { return ok_answer(); });
  // The same server without TLS, for the one case in which plain http is accepted.
  HttpsServer plain(test_ca(), {.tls = false});
  plain.handle([](const Recorded&) { return ok_answer(); });
  const std::string path = file_of(1000);
  // Plain http only to this computer; other schemes never connect.
  EXPECT_TRUE(upload(path, plain.url("/u")));
  EXPECT_TRUE(upload(path, plain.url("/u", "localhost")));
  // The http address is one reserved for documentation, so it is not this computer. The ftp URL
  // names the port of s, whose request list must still be empty afterwards.
  for (const std::string& url : {std::string("http://192.0.2.1:9/u"), "ftp://127.0.0.1:" + std::to_string(s.port()) + "/u",
                                "file://" + path, std::string("not a url")}) {
    SCOPED_TRACE(url);
    auto r = upload(path, url);
    EXPECT_EQ(r.error.rfind("request failed: ", 0), 0u) << r.error;
  }
  EXPECT_TRUE(s.requests().empty());
  // A redirect is answered as it is: the file and the credential go nowhere else.
  HttpsServer elsewhere(test_ca());
  // A 307 asks the client to repeat the same method and body at the new place, so a client that
  // followed it would send the whole file again.
  s.handle([&](const Recorded&) {
    Answer a;
    a.status = 307;
    a.reason = "Temporary Redirect";
    a.headers = {{"Location", elsewhere.url("/steal")}};
    return a;
  });
  EXPECT_EQ(upload(path, s.url("/u")).error, "307: empty response");
  EXPECT_TRUE(elsewhere.requests().empty());
  // A certificate for another host is refused.
  HttpsServer other(test_ca(), {.dns = {"other.example"}, .ips = {}});
  // The certificate comes from the same CA as the others and names only another host, so the host
  // check is the one thing that can refuse it.
  auto r = upload(path, other.url("/u"));
  EXPECT_EQ(r.error.rfind("request failed: ", 0), 0u) << r.error;
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(Upload, CredentialAndNameCannotAddHeaders) {
  HttpsServer s(test_ca());
  s.handle([](const Recorded&) { return ok_answer(); });
  const std::string path = file_of(10);
  // A line break in the grant would end the Authorization header and begin a new one. The call is
  // refused before anything is sent, rather than having the text escaped.
  auto r = upload(path, s.url("/u"), "n.pdf", "abc\r\nX-Injected: 1");
  EXPECT_EQ(r.error, "request failed: the credential holds a control character");
  EXPECT_TRUE(s.requests().empty());
  // The file name is escaped in its part header.
  ASSERT_TRUE(upload(path, s.url("/u"), "a\"b\r\nContent-Type: text/html\r\n\r\nx.pdf"));
  const Recorded q = s.requests().back();
  const auto at = q.body.find("Content-Disposition: form-data; name=\"file\"");
  ASSERT_NE(at, std::string::npos);
  // Takes the part header from its first line through the blank line that ends it. Quote, CR and
  // LF become %22, %0D and %0A, so the Content-Type in the name stays inside the quoted file name
  // and the part keeps its own.
  EXPECT_EQ(q.body.substr(at, q.body.find("\r\n\r\n", at) + 4 - at),
            "Content-Disposition: form-data; name=\"file\"; filename=\"a%22b%0D%0AContent-Type: text/html%0D%0A%0D%0Ax.pdf\""
            "\r\nContent-Type: application/octet-stream\r\n\r\n");
}

TEST_F(Upload, FaultsOfTheServerAndTheFile) {
  HttpsServer s(test_ca());
  const std::string path = file_of(300'000);
  s.handle([](const Recorded&) {
    Answer a;
    a.close_before_head = true;
    return a;
  });
  // The connection closes before a status line, so this counts as a failed request. In the next
  // step the status has arrived and the body breaks off, which is reported as a failed read
  // instead of as a 500.
  EXPECT_EQ(upload(path, s.url("/u")).error.rfind("request failed: ", 0), 0u);
  s.handle([](const Recorded&) {
    Answer a = ok_answer(500, std::string(1000, 'z'));
    a.close_mid_body = true;
    return a;
  });
  EXPECT_EQ(upload(path, s.url("/u")).error.rfind("read response failed: ", 0), 0u);
  // The service's answer is capped rather than read without limit.
  s.handle([](const Recorded&) {
    Answer a = ok_answer(500, "");
    // 16u << 20 is 16,777,216, the limit named in the message; the one byte more is what crosses
    // it.
    a.huge_body = (16u << 20) + 1;
    return a;
  });
  EXPECT_EQ(upload(path, s.url("/u")).error, "read response failed: the response body is larger than 16777216 bytes");

  // Only regular files; a FIFO does not hold the call.
  s.handle([](const Recorded&) { return ok_answer(); });
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // blocking open would hang the test.
  const std::string fifo = h.home() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(upload(fifo, s.url("/u")).error, "open failed: not a regular file");
  EXPECT_EQ(upload(h.home(), s.url("/u")).error, "open failed: not a regular file");
  EXPECT_EQ(upload("/dev/null", s.url("/u")).error, "open failed: not a regular file");
  EXPECT_EQ(upload(h.home() + "/missing", s.url("/u")).error.rfind("open failed: No such file or directory", 0), 0u);

  // A file that changes size while it streams fails instead of disagreeing with its length.
  struct Case {
    bool grow;
    std::string expect;
  };
  for (const Case& c : {Case{false, "request failed: the file shrank while it was being sent"},
                        Case{true, "request failed: the file grew while it was being sent"}}) {
    // At 600,000 bytes the first event, at 262,144, comes while more than half of the file is
    // still to be sent. There is time to change it under the upload.
    const std::string p = file_of(600'000, "changing.bin");
    // Changes the file from within the progress event. Cutting it to 300,000 leaves it past the
    // first step but short of the announced 600,000, and cutting again on a later event changes
    // nothing.
    const int id = h.app().add_observer([&](const platform::sim::PageMessage& m) {
      if (m.event != "live-upload-progress" || m.window != "main") return;
      if (c.grow) {
        std::ofstream(p, std::ios::app) << "more";
      } else {
        ASSERT_EQ(truncate(p.c_str(), 300'000), 0);
      }
    });
    EXPECT_EQ(upload(p, s.url("/u")).error, c.expect);
    // The observer refers to p and c, which end with this round, so it has to go before they do.
    h.app().remove_observer(id);
  }
}

// The real executable through its page socket.
class UploadBlackBox : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body. The home folder is asked for only once
  // the process has started.
  void SetUp() override {
    ASSERT_TRUE(w_.start());
    path_ = w_.home() + "/notes.pdf";
    test::write_file(path_, "0123456789");
  }
  json upload() {
    return w_.call("live_upload_material",
                   {{"path", path_}, {"url", s_.url("/u")}, {"grant", "g"}, {"name", "notes.pdf"}, {"sessionId", "s"}});
  }
  // Peak resident memory of the process, and its reset to what it holds now.
  std::uint64_t peak() {
    // The kernel gives VmHWM in kB. stoull passes over the blanks after the 6 characters of the
    // label and stops at the unit, and the factor 1024 makes it bytes. A status text without the
    // field gives 0.
    const std::string status = test::read_file("/proc/" + std::to_string(w_.pid()) + "/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
  }
  std::uint64_t reset_peak() {
    // Writing 5 to clear_refs sets the peak back to the present resident size. The temporary
    // stream closes at the end of the statement, so the write has happened before peak() reads.
    std::ofstream("/proc/" + std::to_string(w_.pid()) + "/clear_refs") << "5";
    return peak();
  }

  // The executable is given the CA in its own environment, so that it accepts the certificate of
  // s_.
  test::HeadlessWux w_{{{"WUX_TEST_CA_FILE", test_ca().ca_file()}}};
  HttpsServer s_{test_ca()};
  std::string path_;
};

// Writes each unit low byte first, so U+00E9 becomes e9 00. A character beyond U+FFFF is already
// two units and comes out as four bytes.
std::string utf16le(std::u16string_view units) {
  std::string out;
  for (char16_t u : units) out += {static_cast<char>(u & 0xff), static_cast<char>(u >> 8)};
  return out;
}

// The id goes in as raw bytes, so it may be in any charset whose other characters match ASCII. It
// must hold no quote or backslash.
std::string result_with_id(std::string_view id) {
  return "{\"material_id\":\"" + std::string(id) + "\",\"sha256\":\"s\",\"bytes\":1,\"mime\":\"t\"}";
}

TEST_F(UploadBlackBox, AnswersAreReadInTheCharsetTheyName) {
  struct Case {
    std::string content_type, body;
    int status;
    std::string expect;  // the error text, or the material id of a success
  };
  std::string e_acute, te_sjis, te;
  std::u16string smiles;
  // Each round adds two bytes to e_acute and te_sjis and six to the UTF-16 text. The single "x"
  // put before the first two later moves their characters to odd places, so that cuts at even
  // distances are likely to split one.
  for (int i = 0; i < 100'000; ++i) {
    e_acute += "\xc3\xa9";
    te_sjis += "\x83\x65";
    te += "テ";
    smiles += u"\u00dc\U0001F600";
  }
  std::string smiles_utf8;
  for (int i = 0; i < 100'000; ++i) smiles_utf8 += "Ü😀";
  const std::u16string json_units = u"{\"material_id\":\"" + smiles + u"\",\"sha256\":\"s\",\"bytes\":1,\"mime\":\"t\"}";
  // The label counts in any letter case and with or without quotes. The UTF-16 row has no
  // byte-order mark and must be read low byte first.
  const Case cases[] = {
      {"text/plain; charset=ISO-8859-1", "caf\xe9 ferm\xe9", 500, "500: café fermé"},
      {"text/plain;charset=\"windows-1252\"", "\x93quoted\x94", 400, "400: “quoted”"},
      {"text/plain; Charset=Shift_JIS", "\x83G\x83\x89\x81[", 500, "500: エラー"},
      {"application/json; charset=utf-16le", utf16le(u"{\"message\":\"Überlastet\",\"code\":\"E9\"}"), 503,
       "503: Überlastet (E9)"},
      {"application/json; charset=iso-8859-1", result_with_id("m\xe9"), 200, "mé"},
      // UTF-8 when the charset is missing or unknown, malformed bytes replaced.
      {"text/plain", "caf\xe9", 500, "500: caf\xef\xbf\xbd"},
      {"text/plain; charset=no-such-charset", "caf\xc3\xa9", 500, "500: café"},
      {"", "caf\xc3\xa9 \xff", 500, "500: café \xef\xbf\xbd"},
      // Long answers arrive in pieces; characters cut between them are read whole.
      {"application/json", result_with_id("x" + e_acute), 200, "x" + e_acute},
      {"application/json; charset=shift_jis", result_with_id("x" + te_sjis), 200, "x" + te},
      {"application/json; charset=UTF-16", utf16le(json_units), 200, smiles_utf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.expect.substr(0, 40));
    s_.handle([&](const Recorded&) {
      Answer a;
      a.status = c.status;
      // An empty entry stands for an answer with no Content-Type header at all, not for one with
      // an empty value.
      if (!c.content_type.empty()) a.headers = {{"Content-Type", c.content_type}};
      a.body = c.body;
      return a;
    });
    json r = upload();
    if (c.status == 200)
      EXPECT_EQ(r["ok"]["material_id"], c.expect) << r.dump().substr(0, 300);
    else
      EXPECT_EQ(r["err"], c.expect) << r.dump().substr(0, 300);
  }
}

TEST_F(UploadBlackBox, LargeErrorAnswersCostLittleMemory) {
  std::string letters;
  // The first 200 characters expected of a huge_body answer, which runs through the alphabet again
  // and again.
  for (int i = 0; i < 200; ++i) letters += static_cast<char>('a' + i % 26);
  // 16 MiB that open like an object but are none: the message is the text's start.
  std::string object = R"({"code":"E1","pad":[)";
  while (object.size() + 3 < (16u << 20)) object += "0,";
  // Closes the array but not the object, so only the very end shows that this is no JSON. The
  // opening is 20 bytes and each step adds 2, which brings the text to exactly 16,777,216 bytes,
  // the most that is still read.
  object += "0]";
  struct Case {
    std::string what;
    std::uint64_t huge;
    std::string body, expect;
    std::uint64_t most;  // the growth of the peak allowed
  };
  // 12 MiB is less than the answer itself, so keeping all of it would fail. 48 MiB leaves room for
  // the text and its growing buffer, but not for a document of some 8.4 million numbers, which
  // would take 64 MiB at only 8 bytes each.
  const Case cases[] = {
      // Nothing past the message is kept.
      {"plain text", 16u << 20, "", "500: " + letters, 12u << 20},
      // The text is kept while it may be an ErrorBody, but no document is built of it.
      {"no ErrorBody", 0, object, "500: " + object.substr(0, 200), 48u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s_.handle([&](const Recorded&) {
      Answer a;
      a.status = 500;
      a.reason = "Internal Server Error";
      a.headers = {{"Content-Type", "text/plain"}};
      a.huge_body = c.huge;
      a.body = c.body;
      return a;
    });
    // The peak never falls by itself, so it is reset for each case; otherwise the second would be
    // measured from the height of the first. The server and its large body live in this process
    // and don't count.
    const std::uint64_t before = reset_peak();
    json r = upload();
    EXPECT_EQ(r["err"], c.expect);
    // The whole answer is 16 MiB; its message takes 200 characters.
    EXPECT_LT(peak(), before + c.most) << before << " -> " << peak();
  }
}

}  // namespace
}  // namespace wux
