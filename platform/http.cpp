/*
 * Runs HTTP requests through libcurl, either one at a time on the caller's thread (Client) or many
 * at once on a driver thread (Multi), with URL helpers beside them. Both paths share configure,
 * which points an easy handle at a Transfer; the curl callbacks fill that Transfer as bytes
 * arrive, and outcome turns it into a Head or a Failure. Other threads hand Multi its jobs and
 * commands through two queues under a mutex, and the driver alone moves jobs from waiting to
 * active to done. A request and its Transfer must stay at one address until the handle is finished
 * with them.
 */
#include "platform/http.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/thread_name.h"
#include "platform/curl_lib.h"
#include "platform/test_settings.h"

namespace wux::platform::http {
namespace {

// Every entry point that may be the first to use libcurl calls this. The once_flag makes threads
// that race here wait until the one initialisation has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char holds for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const { return get_with(part, 0); }
  // curl_url_get allocates the string, so it is copied and then given back with curl_free. A part
  // the URL lacks comes out as nullopt, not as an empty string.
  std::optional<std::string> get_with(CURLUPart part, unsigned flags) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Lets URLs with a scheme libcurl cannot fetch still parse, so that parse_url can report the
// scheme to its caller. Fetching stays limited to http and https by CURLOPT_PROTOCOLS_STR in
// configure.
constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME;

// One streamed part of a multipart body.
struct PartReader {
  const Part* part;
  std::string* error;
};

// Feeds curl the next piece of a streamed form part; returning 0 ends the part. On an error the
// text is kept in the Transfer's read_error before the abort, because curl itself would report
// only that a callback aborted.
size_t read_part(char* buf, size_t size, size_t nitems, void* arg) {
  auto* r = static_cast<PartReader*>(arg);
  auto got = r->part->read(buf, size * nitems);
  if (!got) {
    *r->error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

struct Transfer {
  CURL* curl = nullptr;
  const Request* req = nullptr;
  const Sink* sink = nullptr;
  Head head;
  // Collects the lines of the head being read. They move into `head` only at the blank line that
  // ends a final answer, so the headers of an interim 1xx answer never reach the caller.
  std::vector<Header> headers;
  std::string status_line;
  bool head_done = false;
  std::uint64_t got = 0;
  // Bytes of head and body so far.
  std::uint64_t heard = 0;
  bool too_big = false;
  bool stopped = false;
  std::string read_error;
  // A callback of ours that threw: its text fails the transfer (nothing unwinds through curl).
  std::string callback_error;
  // The connection is there (and its TLS handshake done): the request is about to go.
  bool connected = false;
  // The socket of the latest connect attempt, -1 before one.
  int socket = -1;
  // What the handle points into while it runs.
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string method;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::vector<PartReader> readers;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { release(); }
  // Detaches the error buffer from the handle and frees the lists the handle was pointing at, so
  // it must not run while a transfer is in progress. The pointers are nulled, which lets the
  // destructor call it again. errbuf itself stays readable afterwards, and outcome relies on that
  // in Client::stream.
  void release() {
    if (curl) curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(header_list);
    header_list = nullptr;
    if (mime) curl_mime_free(mime);
    mime = nullptr;
  }
};

// Runs a callback's work and turns an exception into callback_error, since unwinding through
// libcurl's C frames is not allowed. On false the curl callback returns 0, which makes curl end
// the transfer, and outcome then reports the stored text.
template <class F>
bool guarded(Transfer* t, F&& f) {
  try {
    f();
    return true;
  } catch (const std::bad_alloc&) {
    t->callback_error = "out of memory";
  } catch (const std::exception& e) {
    t->callback_error = e.what();
  } catch (...) {
    t->callback_error = "the transfer failed";
  }
  return false;
}

// Called by curl once per header line. A status line starts a fresh head, a blank line closes it,
// and lines in between are split at the first colon; a line with no colon is ignored. Returning 0
// instead of the line's length makes curl fail the transfer, which is how a refusal from on_head
// takes effect.
size_t on_header(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const std::string_view line(data, size * n);
  t->heard += line.size();
  const bool ok = guarded(t, [&] {
    if (line.rfind("HTTP/", 0) == 0) {
      t->status_line = std::string(trim(line));
      t->headers.clear();
      return;
    }
    if (trim(line).empty()) {
      long code = 0;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) return;  // an interim answer; the real head follows
      t->head.status = code;
      t->head.status_text = reason_of(t->status_line);
      t->head.headers = std::move(t->headers);
      t->headers.clear();
      char* url = nullptr;
      curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &url);
      t->head.url = url ? url : t->req->url;
      // Stays -1 when the server gave no length, as with a chunked body.
      curl_off_t length = -1;
      if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
        t->head.content_length = length;
      t->head_done = true;
      if (t->sink && t->sink->on_head) t->sink->on_head(t->head);
      return;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
      t->headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  });
  return ok && !t->stopped ? size * n : 0;
}

// Counts first and delivers second, so a chunk that crosses the limit is dropped whole. With
// max_body 10 and two chunks of 6 bytes, the sink gets the first; the second brings `got` to 12
// and ends the transfer. Without an on_data the body is counted and discarded. Of the two flags,
// too_big and stopped, outcome picks its text.
size_t on_body(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const std::size_t len = size * n;
  t->got += len;
  t->heard += len;
  if (t->got > t->req->max_body) {
    t->too_big = true;
    return 0;
  }
  bool more = true;
  if (t->sink && t->sink->on_data && !guarded(t, [&] { more = t->sink->on_data(std::string_view(data, len)); }))
    return 0;
  if (!more) {
    t->stopped = true;
    return 0;
  }
  return len;
}

// curl calls this regularly during a transfer, also when no bytes move, so the caller's cancel
// flag is noticed on a silent connection. A non-zero return aborts the transfer.
int on_progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(arg);
  return t->req->cancel && t->req->cancel->load() ? 1 : 0;
}

// curl calls this for a reused connection as well as a new one, so `connected` is set even when
// on_socket never ran and `socket` is still -1.
int on_prereq(void* arg, char*, char*, int, int) {
  static_cast<Transfer*>(arg)->connected = true;
  return CURL_PREREQFUNC_OK;
}

int on_socket(void* arg, curl_socket_t fd, curlsocktype) {
  static_cast<Transfer*>(arg)->socket = fd;
  return CURL_SOCKOPT_OK;
}

// Points the handle at the request, the sink and the transfer's state. `timeouts`: libcurl
// keeps the request's time-outs itself.
void configure(Transfer& t, CURL* c, const Request& req, const Sink* sink, bool timeouts) {
  t.curl = c;
  t.req = &req;
  t.sink = sink;
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is handed back as an ordinary 3xx head. The caller decides whether to follow it,
  // and resolve_url works out the target.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The release binaries always trust the system's authorities; a test build may name its own.
  if (const auto t = net_test_settings(); t && t->ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, t->ca_file);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  if (timeouts && req.connect_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  if (timeouts && req.total_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.total_timeout_ms);
  // Needs both values, and applies whatever `timeouts` says: Multi's own timers replace the
  // connect and total limits but not this one.
  if (req.low_speed_bytes > 0 && req.low_speed_seconds > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, req.low_speed_seconds);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, on_socket);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &t);

  for (const auto& h : req.headers) {
    // For curl "Name:" with nothing after it means "remove this header", while "Name;" sends it
    // with an empty value. So X-Flag with value "" becomes "X-Flag;".
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.header_list);

  // curl is given the address of each element below. Without the reserve, a later push_back could
  // move the vector and leave earlier parts with dangling pointers.
  t.readers.reserve(req.form.size());
  t.method = req.method;
  const std::string& method = t.method;
  // A form wins over a body: when there are parts, req.body is not sent. MIMEPOST implies POST, so
  // another method only replaces the word on the request line.
  if (!req.form.empty()) {
    t.mime = curl_mime_init(c);
    for (const auto& p : req.form) {
      curl_mimepart* part = curl_mime_addpart(t.mime);
      curl_mime_name(part, p.name.c_str());
      if (p.read) {
        t.readers.push_back(PartReader{&p, &t.read_error});
        curl_mime_data_cb(part, static_cast<curl_off_t>(p.length), read_part, nullptr, nullptr, &t.readers.back());
        if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
        if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
      } else {
        curl_mime_data(part, p.value.data(), p.value.size());
      }
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, t.mime);
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // NOBODY, and not just a custom method name, tells curl that no body will follow the head;
    // otherwise it would wait for one. A body set on a HEAD request is not sent.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // A DELETE without a body gets only its method name, while an empty POST, PUT or PATCH still
    // declares a body of length 0. A GET that has a body also lands here. The explicit size lets
    // the body contain zero bytes, and POSTFIELDS does not copy, so req.body must outlive the
    // transfer.
    if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// The outcome of a transfer that ended with `rc`.
std::expected<Head, Failure> outcome(Transfer& t, CURLcode rc) {
  const Request& req = *t.req;
  // A transfer that completed counts as a success even if the cancel flag was raised just after
  // it.
  if (rc == CURLE_OK && t.head_done && t.callback_error.empty()) return std::move(t.head);
  std::string text;
  // Our own reasons come before curl's, because a callback that stops a transfer leaves curl with
  // only a generic write or abort error. The stage tells the caller whether a complete head had
  // arrived: Body if so, Send if not.
  if (t.too_big)
    text = fmt::format("the response body is larger than {} bytes", req.max_body);
  else if (!t.callback_error.empty())
    text = t.callback_error;
  else if (!t.read_error.empty())
    text = t.read_error;
  else if ((req.cancel && req.cancel->load()) || t.stopped)
    text = "the request was cancelled";
  else if (rc == CURLE_OK)
    text = "the server sent no response";
  else
    text = t.errbuf[0] ? fmt::format("{}: {}", curl_easy_strerror(rc), trim(t.errbuf)) : curl_easy_strerror(rc);
  return std::unexpected(Failure{t.head_done ? Stage::Body : Stage::Send, std::move(text)});
}

}  // namespace

std::optional<std::string> Head::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& h : headers)
    if (lower(h.name) == want) return h.value;
  return std::nullopt;
}

// For the example below the spaces are at 8 and 12, so the result starts at 13: "Not Found". A
// line that ends after the code, such as "HTTP/1.1 200", gives an empty string.
std::string reason_of(std::string_view status_line) {
  // "HTTP/1.1 404 Not Found": the text after the code.
  const auto sp = status_line.find(' ');
  if (sp == std::string_view::npos) return {};
  const auto sp2 = status_line.find(' ', sp + 1);
  if (sp2 == std::string_view::npos) return {};
  return std::string(trim(status_line.substr(sp2 + 1)));
}

Result<UrlParts> parse_url(const std::string& url) {
  global_init();
  UrlHandle u;
  if (const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), kUrlFlags); rc != CURLUE_OK)
    return Err(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  UrlParts p;
  p.scheme = lower(u.get(CURLUPART_SCHEME).value_or(""));
  p.host = u.get(CURLUPART_HOST).value_or("");
  // curl returns an IPv6 host in brackets; "[::1]" becomes "::1", the form is_loopback_host
  // compares with.
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  p.credentials = u.get(CURLUPART_USER).has_value() || u.get(CURLUPART_PASSWORD).has_value();
  return p;
}

// Looks only at the text and resolves no names, so another host name that maps to this machine
// gives false. For IPv4 the whole 127 block counts: after ntohl the first octet is in the top 8
// bits, and the shift by 24 leaves it alone.
bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  if (h == "localhost" || h == "::1") return true;
  in_addr a{};
  if (inet_pton(AF_INET, h.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

// Builds a key that is equal for URLs reaching the same server. The scheme's default port is
// filled in, so https with no port equals https with 443. Loopback names fold together and lose
// their scheme: port 8080 on localhost and on ::1 both give "loopback:8080". A URL that does not
// parse is its own key.
std::string peer_of(const std::string& url) {
  global_init();
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), kUrlFlags) != CURLUE_OK) return url;
  const std::string port = u.get_with(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  std::string host = lower(u.get(CURLUPART_HOST).value_or(""));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (is_loopback_host(host)) return "loopback:" + port;
  return lower(u.get(CURLUPART_SCHEME).value_or("")) + "://" + host + ":" + port;
}

Result<std::string> resolve_url(const std::string& base, const std::string& ref) {
  global_init();
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), kUrlFlags) != CURLUE_OK) return Err("invalid URL");
  // Setting a URL on a handle that already holds one resolves it against the first: base path /x/y
  // with "z" gives /x/z, while an absolute `ref` replaces the base altogether.
  if (const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, ref.c_str(), kUrlFlags); rc != CURLUE_OK)
    return Err(fmt::format("invalid redirect location: {}", curl_url_strerror(rc)));
  auto s = u.get(CURLUPART_URL);
  if (!s) return Err("invalid redirect location");
  return *s;
}

Client::Client() {
  global_init();
  curl_ = curl_easy_init();
}

Client::~Client() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// Collects the body through stream's sink. If the transfer fails midway, the part already received
// is dropped and only the Failure is returned.
std::expected<Response, Failure> Client::send(const Request& req) {
  Response r;
  Sink sink;
  sink.on_data = [&r](std::string_view d) {
    r.body.append(d);
    return true;
  };
  auto head = stream(req, sink);
  WUX_TRY(head);
  r.head = std::move(*head);
  return r;
}

std::expected<Head, Failure> Client::stream(const Request& req, const Sink& sink) {
  if (!curl_) return std::unexpected(Failure{Stage::Send, "the HTTP client could not be created"});
  CURL* c = static_cast<CURL*>(curl_);
  // Clears the options of the previous call but keeps the handle's open connections, so successive
  // requests to one server can reuse them. Since the handle is shared by all calls, two of them
  // must not overlap on one Client.
  curl_easy_reset(c);
  Transfer t;
  configure(t, c, req, &sink, true);
  const CURLcode rc = curl_easy_perform(c);
  // The handle keeps no pointer into this call's state.
  t.release();
  return outcome(t, rc);
}

// ---- many transfers on one thread ----

struct Multi::State : std::enable_shared_from_this<State> {
  // Lives behind a unique_ptr from start() to end(), because curl holds pointers into `t` and
  // `req`, and the on_head wrapper holds the job itself. Moving the unique_ptr between queues and
  // maps leaves those addresses unchanged.
  struct Job {
    Id id = 0;
    Request req;
    Callbacks cb;
    // 0 means no deadline.
    std::int64_t deadline_ms = 0;  // on the timer's clock, when it has one
    Sink sink;
    Transfer t;
    CURL* curl = nullptr;
    std::function<void()> disarm_total, disarm_connect, disarm_stall;
    std::uint64_t heard_at_check = 0;
  };
  enum class Kind { Cancel, ConnectExpired, TotalExpired, StallCheck };
  struct Command {
    Kind kind;
    Id id;
    std::string text;
  };

  explicit State(Options o) : opt(std::move(o)) {
    global_init();
    multi = curl_multi_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, opt.max_idle_connections);
  }
  ~State() {
    if (multi) curl_multi_cleanup(multi);
  }

  void post(Command c) {
    {
      std::lock_guard l(m);
      commands.push_back(std::move(c));
    }
    wake();
  }
  // A wake-up sent while the driver is not polling is remembered and ends its next poll at once,
  // so work queued just before the driver goes to sleep is not missed.
  void wake() {
    if (multi) curl_multi_wakeup(multi);
  }
  // The timer's callback only posts a command, so the job is touched by the driver thread alone.
  // It carries the id and a weak pointer, not the job: a timer that fires late finds no such id,
  // or no State, and does nothing. Without opt.timer nothing is armed, and configure leaves the
  // time-outs to libcurl.
  void arm(Job& j, std::function<void()>& disarm, long ms, Kind kind) {
    if (!opt.timer || ms <= 0) return;
    std::weak_ptr<State> w = weak_from_this();
    const Id id = j.id;
    disarm = opt.timer(ms, [w, id, kind] {
      if (auto s = w.lock()) s->post({kind, id, {}});
    });
  }

  // The job is over: it leaves libcurl, its timers go, and on_done hears the outcome.
  void end(std::unique_ptr<Job> j, std::expected<Head, Failure> r) {
    if (j->disarm_total) j->disarm_total();
    if (j->disarm_connect) j->disarm_connect();
    if (j->disarm_stall) j->disarm_stall();
    if (j->curl) {
      // The order matters: the handle leaves the multi first, then the lists it points at are
      // freed, then the handle itself. Nulling t.curl afterwards keeps the Transfer's destructor
      // from using a freed handle.
      curl_multi_remove_handle(multi, j->curl);
      j->t.release();
      curl_easy_cleanup(j->curl);
      j->curl = nullptr;
      j->t.curl = nullptr;
    }
    if (j->cb.on_done) {
      try {
        j->cb.on_done(std::move(r));
      } catch (...) {
        // The caller's answer failed; the transfer is over all the same.
      }
    }
  }
  void fail(std::unique_ptr<Job> j, std::string text) {
    const Stage st = j->t.head_done ? Stage::Body : Stage::Send;
    end(std::move(j), std::unexpected(Failure{st, std::move(text)}));
  }
  // Takes the job out of the waiting or the active transfers.
  std::unique_ptr<Job> take(Id id) {
    if (auto it = waiting.find(id); it != waiting.end()) {
      auto j = std::move(it->second);
      waiting.erase(it);
      n_waiting = waiting.size();
      return j;
    }
    if (auto it = active_ids.find(id); it != active_ids.end()) return take_active(active.find(it->second));
    return nullptr;
  }
  // The one way out of `active`, so both maps and the counter change together, and the freed slot
  // is noted for activate.
  std::unique_ptr<Job> take_active(std::map<CURL*, std::unique_ptr<Job>>::iterator a) {
    auto j = std::move(a->second);
    active.erase(a);
    active_ids.erase(j->id);
    n_active = active.size();
    turn_may_come = true;
    return j;
  }

  void apply(Command& c) {
    // `heard` is compared with its value at the last check; if it grew, the check is armed again.
    // With stall_ms 1000 and a last byte at 100, the check at 1000 sees progress and the one at
    // 2000 reports a stall. Only received bytes count, so a long upload looks silent too. After
    // on_stalled no further check is armed.
    if (c.kind == Kind::StallCheck) {
      auto it = active_ids.find(c.id);
      if (it == active_ids.end()) return;
      Job& j = *active.at(it->second);
      j.disarm_stall = nullptr;
      if (j.t.heard != j.heard_at_check) {
        j.heard_at_check = j.t.heard;
        return arm(j, j.disarm_stall, opt.stall_ms, Kind::StallCheck);
      }
      try {
        j.cb.on_stalled();
      } catch (...) {
        // The caller's bookkeeping failed; the transfer goes on.
      }
      return;
    }
    if (c.kind == Kind::ConnectExpired) {
      auto it = active_ids.find(c.id);
      if (it == active_ids.end()) return;
      Job& j = *active.at(it->second);
      j.disarm_connect = nullptr;
      // The timer may have fired just before the connection came up, leaving its command in the
      // queue; the request is then left to go on.
      if (j.t.connected) return;
      // A socket with a peer: the TCP connection is up, its TLS handshake is not.
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const bool tcp = j.t.socket >= 0 && ::getpeername(j.t.socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
      std::string text = tcp && lower(std::string_view(j.req.url).substr(0, 6)) == "https:"
                             ? "SSL connection timeout"
                             : fmt::format("Connection timed out after {} milliseconds", j.req.connect_timeout_ms);
      fail(take(c.id), fmt::format("{}: {}", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), text));
      return;
    }
    // An id that is in neither map belongs to a transfer that has already ended, so a late cancel
    // or time-out has no effect.
    auto j = take(c.id);
    if (!j) return;
    if (c.kind == Kind::TotalExpired) {
      j->disarm_total = nullptr;
      // A transfer that never had its turn sent nothing and received nothing.
      const auto text =
          j->curl ? fmt::format("{}: Operation timed out after {} milliseconds with {} bytes received",
                                curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), j->req.total_timeout_ms, j->t.got)
                  : never_started(*j);
      return fail(std::move(j), text);
    }
    fail(std::move(j), c.text.empty() ? "the request was cancelled" : std::move(c.text));
  }

  static std::string never_started(const Job& j) {
    return fmt::format("{}: the request never started: its turn did not come within {} milliseconds",
                       curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), j.req.total_timeout_ms);
  }

  // Gives waiting jobs their turn while there is room, oldest first; whether any started.
  bool activate() {
    // Skips the scan unless a job arrived or a slot was freed. With max_active 2 and three jobs,
    // the third stays in `waiting` until take_active sets the flag again.
    if (!turn_may_come) return false;
    turn_may_come = false;
    bool any = false;
    for (auto next = waiting.begin(); active.size() < opt.max_active && next != waiting.end();) {
      auto j = std::move(next->second);
      next = waiting.erase(next);
      n_waiting = waiting.size();
      // The deadline may pass before the timer's command has been handled; this check keeps such a
      // job from being sent. Its on_done may call start() at this point, since new jobs go to
      // `incoming` and leave `next` valid.
      if (j->deadline_ms && opt.now_ms() >= j->deadline_ms) {
        std::string text = never_started(*j);
        fail(std::move(j), std::move(text));
        continue;
      }
      CURL* c = curl_easy_init();
      if (!c) {
        fail(std::move(j), "the HTTP client could not be created");
        continue;
      }
      j->curl = c;
      configure(j->t, c, j->req, &j->sink, !opt.timer);
      arm(*j, j->disarm_connect, j->req.connect_timeout_ms, Kind::ConnectExpired);
      if (curl_multi_add_handle(multi, c) != CURLM_OK) {
        fail(std::move(j), "the HTTP client could not start the request");
        continue;
      }
      active_ids[j->id] = c;
      if (opt.stall_ms > 0 && j->cb.on_stalled) arm(*j, j->disarm_stall, opt.stall_ms, Kind::StallCheck);
      active[c] = std::move(j);
      n_active = active.size();
      any = true;
    }
    return any;
  }

  // Ends the transfers libcurl is done with; whether any ended.
  bool collect() {
    bool any = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      if (it == active.end()) continue;
      // Read now, because removing the handle in end() invalidates `msg`. For the same reason of
      // order, outcome takes the head from the job before end() destroys it.
      const CURLcode rc = msg->data.result;
      auto j = take_active(it);
      auto r = outcome(j->t, rc);
      end(std::move(j), std::move(r));
      any = true;
    }
    return any;
  }

  // Each pass takes the queues, applies commands, starts waiting jobs, lets curl work and collects
  // what finished. Callbacks run here without the mutex held, so they may call start() and
  // cancel(); while one blocks, all the other transfers stand still.
  void run() {
    set_thread_name(opt.thread_name);
    for (;;) {
      std::deque<std::unique_ptr<Job>> arrived;
      std::vector<Command> todo;
      bool stopping;
      {
        std::lock_guard l(m);
        arrived.swap(incoming);
        todo.swap(commands);
        stopping = stop;
      }
      // Jobs are filed before commands are applied, so a cancel sent right after start() finds its
      // job even when both arrive in the same pass.
      for (auto& j : arrived) {
        const Id id = j->id;
        waiting[id] = std::move(j);
        turn_may_come = true;
      }
      n_waiting = waiting.size();
      if (stopping) break;
      for (auto& c : todo) apply(c);
      bool again = activate();
      int running = 0;
      curl_multi_perform(multi, &running);
      // activate() stands on the left so that it always runs; the other way round, a true `again`
      // would skip it. When anything started, the loop goes round without sleeping, because a new
      // handle needs a perform to get going.
      if (collect()) again = activate() || again;
      if (again) continue;
      curl_multi_poll(multi, nullptr, 0, 30000, nullptr);
    }
    while (!waiting.empty()) fail(take(waiting.begin()->first), "the request was cancelled");
    while (!active.empty()) fail(take(active.begin()->second->id), "the request was cancelled");
  }

  Options opt;
  CURLM* multi = nullptr;
  // Guards stop, next_id, incoming and commands. The maps below belong to the driver and are used
  // without it.
  std::mutex m;
  bool stop = false;
  Id next_id = 1;
  std::deque<std::unique_ptr<Job>> incoming;
  std::vector<Command> commands;
  // The driver's own: waiting in order of arrival (ids grow), and those holding a handle.
  std::map<Id, std::unique_ptr<Job>> waiting;
  std::map<CURL*, std::unique_ptr<Job>> active;
  std::map<Id, CURL*> active_ids;
  // A transfer arrived or one let its connection go: a waiting one may have its turn.
  bool turn_may_come = false;
  // Atomic because active() and waiting() read them from other threads while the driver updates
  // them.
  std::atomic<std::size_t> n_active{0}, n_waiting{0};
  std::thread thread;
};

Multi::Multi(Options o) : s_(std::make_shared<State>(std::move(o))) {
  // The raw pointer is enough, as the destructor joins the thread before letting go of the State.
  // If curl gave no multi handle there is no thread, and start() ends each job itself.
  if (s_->multi) s_->thread = std::thread([s = s_.get()] { s->run(); });
}

// Unfinished transfers end as cancelled, and their on_done calls have returned by the time the
// join does. It must not run inside a callback, where the driver thread would be joining itself.
Multi::~Multi() {
  {
    std::lock_guard l(s_->m);
    s_->stop = true;
  }
  s_->wake();
  if (s_->thread.joinable()) s_->thread.join();
}

Multi::Id Multi::start(Request req, Callbacks cb) {
  auto j = std::make_unique<State::Job>();
  j->req = std::move(req);
  j->cb = std::move(cb);
  if (j->cb.on_head)
    j->sink.on_head = [job = j.get()](const Head& h) {
      if (!job->cb.on_head(h)) job->t.stopped = true;
    };
  j->sink.on_data = j->cb.on_data;
  Id id;
  {
    std::lock_guard l(s_->m);
    // The id is given even to a job that is then refused, so that on_done and the return value
    // work the same for the caller.
    id = j->id = s_->next_id++;
    if (s_->multi && !s_->stop) {
      // Armed before the caller goes on, so that the clock may move as soon as it has.
      State::Job& job = *j;
      // The total limit counts from here, waiting included: with 5000 ms and a turn that comes
      // after 4000, 1000 remain for the transfer. With no timer, libcurl's limit begins only when
      // the transfer does.
      if (s_->opt.timer && s_->opt.now_ms && job.req.total_timeout_ms > 0)
        job.deadline_ms = s_->opt.now_ms() + job.req.total_timeout_ms;
      // The driver cannot take the job before the lock is released, so `job` stays valid for the
      // next line and disarm_total is set before the driver sees it.
      s_->incoming.push_back(std::move(j));
      s_->arm(job, job.disarm_total, job.req.total_timeout_ms, State::Kind::TotalExpired);
    }
  }
  // Still set only if the job was not queued. on_done then runs on the caller's thread, before
  // start() returns.
  if (j) {
    // No driver takes it: it ends here, as any transfer would.
    if (j->cb.on_done) j->cb.on_done(std::unexpected(Failure{Stage::Send, "the HTTP client could not be created"}));
    return id;
  }
  s_->wake();
  return id;
}

// Only queues the command: on_done follows later on the driver thread, with `text` as the error or
// a default if it is empty. A transfer that finishes first keeps its own outcome.
void Multi::cancel(Id id, std::string text) { s_->post({State::Kind::Cancel, id, std::move(text)}); }

std::size_t Multi::active() const { return s_->n_active.load(); }
// A snapshot; a job just started is counted only once the driver has picked it up.
std::size_t Multi::waiting() const { return s_->n_waiting.load(); }

}  // namespace wux::platform::http
