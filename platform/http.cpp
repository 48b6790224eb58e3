#include "platform/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace wux::platform::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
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
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME;

// One streamed part of a multipart body.
struct PartReader {
  const Part* part;
  std::string* error;
};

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
  std::vector<Header> headers;
  std::string status_line;
  bool head_done = false;
  std::uint64_t got = 0;
  bool too_big = false;
  bool stopped = false;
  std::string read_error;
};

size_t on_header(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->status_line = std::string(trim(line));
    t->headers.clear();
    return size * n;
  }
  if (trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return size * n;  // an interim answer; the real head follows
    t->head.status = code;
    t->head.status_text = reason_of(t->status_line);
    t->head.headers = std::move(t->headers);
    t->headers.clear();
    char* url = nullptr;
    curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &url);
    t->head.url = url ? url : t->req->url;
    t->head_done = true;
    if (t->sink && t->sink->on_head) t->sink->on_head(t->head);
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const std::size_t len = size * n;
  t->got += len;
  if (t->got > t->req->max_body) {
    t->too_big = true;
    return 0;
  }
  if (t->sink && t->sink->on_data && !t->sink->on_data(std::string_view(data, len))) {
    t->stopped = true;
    return 0;
  }
  return len;
}

int on_progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(arg);
  return t->req->cancel && t->req->cancel->load() ? 1 : 0;
}

}  // namespace

std::optional<std::string> Head::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& h : headers)
    if (lower(h.name) == want) return h.value;
  return std::nullopt;
}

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
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  if (h == "localhost" || h == "::1") return true;
  in_addr a{};
  if (inet_pton(AF_INET, h.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

Result<std::string> resolve_url(const std::string& base, const std::string& ref) {
  global_init();
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), kUrlFlags) != CURLUE_OK) return Err("invalid URL");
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

std::expected<Response, Failure> Client::send(const Request& req) {
  Response r;
  Sink sink;
  sink.on_data = [&r](std::string_view d) {
    r.body.append(d);
    return true;
  };
  auto head = stream(req, sink);
  if (!head) return std::unexpected(head.error());
  r.head = std::move(*head);
  return r;
}

std::expected<Head, Failure> Client::stream(const Request& req, const Sink& sink) {
  if (!curl_) return std::unexpected(Failure{Stage::Send, "the HTTP client could not be created"});
  CURL* c = static_cast<CURL*>(curl_);
  curl_easy_reset(c);
  Transfer t;
  t.curl = c;
  t.req = &req;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (wux_net_test_overrides)
    if (const auto* o = wux_net_test_overrides(); o && o->ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, o->ca_file);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  if (req.connect_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  if (req.total_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.total_timeout_ms);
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

  curl_slist* headers = nullptr;
  for (const auto& h : req.headers) {
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  curl_mime* mime = nullptr;
  std::vector<PartReader> readers;
  readers.reserve(req.form.size());
  const std::string method = req.method;
  if (!req.form.empty()) {
    mime = curl_mime_init(c);
    for (const auto& p : req.form) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, p.name.c_str());
      if (p.read) {
        readers.push_back(PartReader{&p, &t.read_error});
        curl_mime_data_cb(part, static_cast<curl_off_t>(p.length), read_part, nullptr, nullptr, &readers.back());
        if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
        if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
      } else {
        curl_mime_data(part, p.value.data(), p.value.size());
      }
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (mime) curl_mime_free(mime);
  // The handle keeps no pointer into this call's state.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  if (rc == CURLE_OK && t.head_done) return std::move(t.head);
  std::string text;
  if (t.too_big)
    text = fmt::format("the response body is larger than {} bytes", req.max_body);
  else if (!t.read_error.empty())
    text = t.read_error;
  else if ((req.cancel && req.cancel->load()) || t.stopped)
    text = "the request was cancelled";
  else if (rc == CURLE_OK)
    text = "the server sent no response";
  else
    text = errbuf[0] ? fmt::format("{}: {}", curl_easy_strerror(rc), trim(errbuf)) : curl_easy_strerror(rc);
  return std::unexpected(Failure{t.head_done ? Stage::Body : Stage::Send, std::move(text)});
}

}  // namespace wux::platform::http
