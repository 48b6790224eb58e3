#include "src/live_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/app.h"
#include "platform/http.h"
#include "src/lib/command_table.h"

namespace wux::live_upload {
namespace {

// Owns the open file while the request body reads it; emits progress by bytes read.
class ProgressReader {
 public:
  ProgressReader(platform::App& app, int fd, std::string session_id, std::string path, std::uint64_t total)
      : app_(app), fd_(fd), session_id_(std::move(session_id)), path_(std::move(path)), total_(total) {
    buf_.resize(kReadBuffer);
  }
  ~ProgressReader() { ::close(fd_); }
  ProgressReader(const ProgressReader&) = delete;
  ProgressReader& operator=(const ProgressReader&) = delete;

  // The client's pull: whole 64 KiB chunks are read from the file and handed on in pieces.
  Result<std::size_t> read(char* out, std::size_t n) {
    if (pos_ == len_) {
      if (sent_ == total_) return 0;
      auto r = next_chunk();
      if (!r) return Err(r.error());
    }
    const std::size_t k = std::min(n, len_ - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  Status next_chunk() {
    ssize_t got;
    do {
      got = ::read(fd_, buf_.data(), buf_.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Err(last_os_error());
    if (got == 0) return Err("the file shrank while it was being sent");
    std::uint64_t n = static_cast<std::uint64_t>(got);
    // The declared length is the size when the upload began; more would disagree with it.
    if (sent_ + n > total_) return Err("the file grew while it was being sent");
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    sent_ += n;
    if (sent_ - last_emitted_ >= kProgressStep) emit();
    if (sent_ == total_) {
      // The end of the file: one more read must find nothing.
      char probe;
      ssize_t more;
      do {
        more = ::read(fd_, &probe, 1);
      } while (more < 0 && errno == EINTR);
      if (more < 0) return Err(last_os_error());
      if (more > 0) return Err("the file grew while it was being sent");
      if (sent_ != last_emitted_) emit();
    }
    return Ok();
  }

  void emit() {
    last_emitted_ = sent_;
    ordered_json p{{"session_id", session_id_}, {"path", path_}, {"sent", sent_}, {"total", total_}};
    if (auto st = app_.emit_ordered("live-upload-progress", p); !st)
      log::warn(kTarget, "[live-upload] progress emit failed: {}", st.error());
  }

  platform::App& app_;
  int fd_;
  std::string session_id_, path_;
  std::uint64_t total_;
  std::uint64_t sent_ = 0, last_emitted_ = 0;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
};

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The scalar values of well-formed UTF-8 text, with their byte offsets.
std::vector<std::pair<std::size_t, char32_t>> scalars(std::string_view s) {
  std::vector<std::pair<std::size_t, char32_t>> out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    if (i + len > s.size()) len = s.size() - i;
    char32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.emplace_back(i, cp);
    i += len;
  }
  return out;
}

std::optional<std::string> opt_string(const json& obj, const char* key, std::string& err) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (!it->is_string()) {
    err = fmt::format("invalid type for field `{}`: expected a string", key);
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

Result<ordered_json> parse_result(std::string_view body) {
  auto doc = parse_json_strict(body);
  if (!doc) return Err(doc.error());
  const json& j = *doc;
  if (!j.is_object()) return Err("invalid type: expected an UploadResult object");
  std::string err;
  ordered_json out = ordered_json::object();
  for (const char* key : {"material_id", "sha256"}) {
    auto v = opt_string(j, key, err);
    if (!err.empty()) return Err(err);
    if (!v) return Err(fmt::format("missing field `{}`", key));
    out[key] = *v;
  }
  auto bytes = j.find("bytes");
  if (bytes == j.end()) return Err("missing field `bytes`");
  auto b = json_u64(*bytes);
  if (!b) return Err("invalid type for field `bytes`: expected an unsigned 64-bit integer");
  out["bytes"] = *b;
  auto mime = opt_string(j, "mime", err);
  if (!err.empty()) return Err(err);
  if (!mime) return Err("missing field `mime`");
  out["mime"] = *mime;
  if (auto p = j.find("pages"); p != j.end() && !p->is_null()) {
    auto n = json_u64(*p);
    if (!n || *n > 0xFFFFFFFFull) return Err("invalid type for field `pages`: expected an unsigned 32-bit integer or null");
    out["pages"] = *n;
  }
  bool dedup = false;
  if (auto d = j.find("dedup"); d != j.end()) {
    if (!d->is_boolean()) return Err("invalid type for field `dedup`: expected a boolean");
    dedup = d->get<bool>();
  }
  out["dedup"] = dedup;
  return out;
}

std::string error_message(std::string_view body) {
  if (auto doc = parse_json_strict(body); doc && doc->is_object()) {
    std::string err;
    auto message = opt_string(*doc, "message", err);
    auto code = err.empty() ? opt_string(*doc, "code", err) : std::nullopt;
    if (err.empty() && message && !message->empty())
      return code && !code->empty() ? fmt::format("{} ({})", *message, *code) : *message;
  }
  const auto cps = scalars(body);
  std::size_t first = 0, last = cps.size();
  while (first < last && is_space(cps[first].second)) ++first;
  while (last > first && is_space(cps[last - 1].second)) --last;
  if (first == last) return "empty response";
  const std::size_t end_cp = std::min(last, first + kMessageChars);
  const std::size_t from = cps[first].first;
  const std::size_t to = end_cp < cps.size() ? cps[end_cp].first : body.size();
  return std::string(body.substr(from, to - from));
}

Result<ordered_json> upload(platform::App& app, const std::string& path, const std::string& url,
                            const std::string& grant, const std::string& name, const std::string& session_id) {
  // Without blocking: a FIFO or a device must not hold the call before it is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Err(fmt::format("open failed: {}", last_os_error()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const std::string e = last_os_error();
    ::close(fd);
    return Err(fmt::format("metadata failed: {}", e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err("open failed: not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const std::uint64_t total = static_cast<std::uint64_t>(st.st_size);
  if (total == 0) {
    ::close(fd);
    return Err("file is empty");
  }
  log::info(kTarget, "[live-upload] start name={} bytes={} session={}", name, total, session_id);

  auto reader = std::make_shared<ProgressReader>(app, fd, session_id, path, total);
  platform::http::Part text;
  text.name = "name";
  text.value = name;
  platform::http::Part file;
  file.name = "file";
  file.filename = name;
  file.content_type = "application/octet-stream";
  file.length = total;
  file.read = [reader](char* buf, std::size_t n) { return reader->read(buf, n); };

  platform::http::Client client;
  if (!client.valid()) return Err("client build failed: the HTTP client could not be created");

  // Only https, or plain http to this computer; never a redirect, so neither the file nor the
  // credential goes anywhere else. The URL and the credential stay out of every log line.
  auto parts = platform::http::parse_url(url);
  if (!parts) return Err(fmt::format("request failed: {}", parts.error()));
  if (!(parts->scheme == "https" || (parts->scheme == "http" && platform::http::is_loopback_host(parts->host))))
    return Err("request failed: only https URLs are allowed (plain http only to this computer)");
  if (has_control(grant)) return Err("request failed: the credential holds a control character");

  platform::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.push_back({"Authorization", "Bearer " + grant});
  req.form.push_back(std::move(text));
  req.form.push_back(std::move(file));
  req.connect_timeout_ms = kConnectTimeoutMs;
  req.total_timeout_ms = kTotalTimeoutMs;
  req.max_body = kMaxResponse;
  auto resp = client.send(req);
  req.form.clear();
  reader.reset();
  if (!resp) {
    const auto& f = resp.error();
    return Err((f.stage == platform::http::Stage::Send ? "request failed: " : "read response failed: ") + f.text);
  }
  const long status = resp->head.status;
  const std::string text_body = utf8::lossy(resp->body);
  if (status >= 200 && status <= 299) {
    auto r = parse_result(text_body);
    if (!r) return Err(fmt::format("bad response: {}", r.error()));
    log::info(kTarget, "[live-upload] done material={} bytes={} mime={} dedup={}", (*r)["material_id"].get<std::string>(),
              (*r)["bytes"].get<std::uint64_t>(), (*r)["mime"].get<std::string>(), (*r)["dedup"].get<bool>());
    return r;
  }
  const std::string message = error_message(text_body);
  log::warn(kTarget, "[live-upload] failed status={} name={} message={}", status, name, message);
  return Err(fmt::format("{}: {}", status, message));
}

}  // namespace wux::live_upload

namespace wux {

void register_live_upload_commands(CommandTable& t) {
  t.async<std::string, std::string, std::string, std::string, std::string>(
      "live_upload_material", {"path", "url", "grant", "name", "sessionId"},
      [](Call& call, std::string path, std::string url, std::string grant, std::string name,
         std::string session_id) -> Reply { return live_upload::upload(call.app, path, url, grant, name, session_id); });
}

}  // namespace wux
