#include "src/live_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/app.h"
#include "platform/http.h"
#include "src/text_extract/encoding.h"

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
      WUX_TRY(r);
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

// The scalar value at s[i] of well-formed UTF-8 text, and its length.
char32_t scalar_at(std::string_view s, std::size_t i, std::size_t& len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  char32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return cp;
}

// The encoding a charset label of a content type names, by its WHATWG name; empty for UTF-8
// and for labels that name nothing known here (they are read as UTF-8).
std::string encoding_of_label(std::string label) {
  for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Label {
    std::string_view label, encoding;
  };
  static constexpr Label kLabels[] = {
      {"utf-8", ""},           {"utf8", ""},             {"unicode-1-1-utf-8", ""}, {"unicode11utf8", ""},
      {"unicode20utf8", ""},   {"x-unicode20utf8", ""},  {"us-ascii", "windows-1252"}, {"ascii", "windows-1252"},
      {"ansi_x3.4-1968", "windows-1252"}, {"iso-8859-1", "windows-1252"}, {"iso8859-1", "windows-1252"},
      {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
      {"iso-ir-100", "windows-1252"}, {"latin1", "windows-1252"}, {"l1", "windows-1252"}, {"cp819", "windows-1252"},
      {"ibm819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"cp1252", "windows-1252"},
      {"x-cp1252", "windows-1252"}, {"iso-8859-9", "windows-1254"}, {"latin5", "windows-1254"},
      {"iso-8859-11", "windows-874"}, {"tis-620", "windows-874"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
      {"unicode", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"csunicode", "UTF-16LE"}, {"utf-16be", "UTF-16BE"},
      {"shift_jis", "Shift_JIS"}, {"shift-jis", "Shift_JIS"}, {"sjis", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
      {"ms_kanji", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"windows-31j", "Shift_JIS"}, {"csshiftjis", "Shift_JIS"},
      {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"}, {"iso-2022-jp", "ISO-2022-JP"}, {"csiso2022jp", "ISO-2022-JP"},
      {"gbk", "GBK"}, {"gb2312", "GBK"}, {"x-gbk", "GBK"}, {"cp936", "GBK"}, {"ms936", "GBK"}, {"windows-936", "GBK"},
      {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"gb18030", "gb18030"}, {"big5", "Big5"}, {"big5-hkscs", "Big5"},
      {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"euc-kr", "EUC-KR"}, {"cseuckr", "EUC-KR"}, {"korean", "EUC-KR"},
      {"windows-949", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ksc5601", "EUC-KR"}, {"ibm866", "IBM866"},
      {"cp866", "IBM866"}, {"koi8-r", "KOI8-R"}, {"koi8-u", "KOI8-U"}, {"macintosh", "macintosh"},
      {"mac", "macintosh"}, {"x-mac-roman", "macintosh"}, {"x-mac-cyrillic", "x-mac-cyrillic"},
  };
  for (const auto& l : kLabels)
    if (l.label == label) return std::string(l.encoding);
  // windows-125x under its own name and its "cp" and "x-cp" spellings; ISO-8859-x as named.
  for (std::string_view prefix : {"x-cp", "cp", "windows-"})
    if (label.starts_with(prefix) && label.size() == prefix.size() + 4 && label.compare(prefix.size(), 3, "125") == 0 &&
        label.back() >= '0' && label.back() <= '8')
      return "windows-125" + std::string(1, label.back());
  if (label.starts_with("iso-8859-") || label.starts_with("iso8859-")) {
    const std::string n = label.substr(label.find('-', 4) + 1);
    for (std::string_view known : {"2", "3", "4", "5", "6", "7", "8", "10", "13", "14", "15", "16"})
      if (n == known) return "ISO-8859-" + n;
  }
  return "";
}

// The charset parameter of a content type, without quotes; none when it names none.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view param = content_type.substr(pos + 1);
    const std::size_t next = param.find(';');
    if (next != std::string_view::npos) param = param.substr(0, next);
    pos = next == std::string_view::npos ? next : pos + 1 + next;
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    while (!param.empty() && (param.back() == ' ' || param.back() == '\t')) param.remove_suffix(1);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(param.substr(0, eq));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    if (key != "charset") continue;
    std::string_view value = param.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

// The response body as text, decoded piece by piece as it arrives by the charset its content
// type names; UTF-8, with each malformed sequence replaced, when it names none or none known.
class BodyDecoder {
 public:
  explicit BodyDecoder(const std::optional<std::string>& content_type) {
    if (!content_type) return;
    const auto label = charset_of(*content_type);
    if (!label) return;
    const std::string name = encoding_of_label(*label);
    if (!name.empty()) decoder_ = text_extract::encoding::Decoder::open(name);
  }
  // Appends the text of the next piece.
  void add(std::string_view bytes, std::string& out) {
    if (decoder_) {
      decoder_->decode_utf8_piece(bytes, out, false);
      return;
    }
    std::string joined;
    if (!carry_.empty()) {
      joined = carry_ + std::string(bytes);
      bytes = joined;
    }
    // A sequence that the piece's end cuts waits for the rest.
    std::size_t keep = 0;
    for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
      const std::size_t i = bytes.size() - k;
      if ((static_cast<unsigned char>(bytes[i]) & 0xc0) == 0x80) continue;
      std::size_t bad = 0;
      if (utf8::sequence_length(bytes, i, bad) == 0 && i + bad == bytes.size()) keep = k;
      break;
    }
    out += utf8::lossy(bytes.substr(0, bytes.size() - keep));
    carry_ = std::string(bytes.substr(bytes.size() - keep));
  }
  // The end of the body.
  void finish(std::string& out) {
    if (decoder_) {
      decoder_->decode_utf8_piece({}, out, true);
      return;
    }
    out += utf8::lossy(carry_);
    carry_.clear();
  }

 private:
  std::unique_ptr<text_extract::encoding::Decoder> decoder_;
  std::string carry_;
};

// Reads an `ErrorBody` as the strict JSON reader would, without building the document:
// only the top-level `message` and `code` are kept, and a repeated key is found by the
// keys' hashes (a collision counts as a repeat, which only makes the body plain text).
class ErrorBodyReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(number_integer_t) { return value(); }
  bool number_unsigned(number_unsigned_t) { return value(); }
  bool number_float(number_float_t, const string_t&) { return value(); }
  bool binary(binary_t&) { return value(); }
  bool string(string_t& s) {
    if (depth_ == 1 && target_) {
      *target_ = std::move(s);
      target_ = nullptr;
      return true;
    }
    return value();
  }
  bool start_object(std::size_t) {
    if (!value() || ++depth_ > kJsonMaxDepth) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    keys_.back().push_back(std::hash<std::string_view>{}(k));
    if (depth_ == 1) target_ = k == "message" ? &message : k == "code" ? &code : nullptr;
    return true;
  }
  bool end_object() {
    auto& keys = keys_.back();
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return value() && ++depth_ <= kJsonMaxDepth; }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<std::string> message, code;

 private:
  // A member of the top-level object that is not a string where one is wanted.
  bool value() {
    if (depth_ == 1 && target_) return false;
    return true;
  }
  std::size_t depth_ = 0;
  std::optional<std::string>* target_ = nullptr;
  std::vector<std::vector<std::size_t>> keys_;
};

// The message of an `ErrorBody` text whose `message` is not empty.
std::optional<std::string> error_body_message(std::string_view text) {
  ErrorBodyReader r;
  try {
    if (!json::sax_parse(text.begin(), text.end(), &r, nlohmann::json::input_format_t::json, true)) return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!r.message || r.message->empty()) return std::nullopt;
  return r.code && !r.code->empty() ? fmt::format("{} ({})", *r.message, *r.code) : std::move(*r.message);
}

// The message of an unsuccessful answer, composed as its text arrives: the first 200
// characters after leading white space (and whether anything but white space follows them),
// and the whole text only while it may still be an `ErrorBody` (it opens with an object).
class ErrorMessage {
 public:
  void add(std::string_view text) {
    std::size_t from = in_object_ ? 0 : std::string_view::npos;
    for (std::size_t i = 0; i < text.size() && !(more_ && !may_be_object_);) {
      std::size_t len = 0;
      const char32_t c = scalar_at(text, i, len);
      plain(text.substr(i, len), c);
      if (may_be_object_ && opens_object(c)) from = i;
      at_start_ = false;
      i += len;
    }
    if (from != std::string_view::npos) object_text_ += text.substr(from);
  }
  std::string finish() {
    if (in_object_)
      if (auto m = error_body_message(object_text_)) return std::move(*m);
    if (head_chars_ == 0) return "empty response";
    if (!more_) {
      // Nothing but white space after the head: it goes too.
      std::size_t end = 0;
      for (std::size_t i = 0; i < head_.size();) {
        std::size_t len = 0;
        const char32_t c = scalar_at(head_, i, len);
        i += len;
        if (!is_space(c)) end = i;
      }
      head_.resize(end);
    }
    return std::move(head_);
  }

 private:
  void plain(std::string_view bytes, char32_t c) {
    if (more_) return;
    if (head_chars_ == kMessageChars) {
      more_ = !is_space(c);
      return;
    }
    if (head_chars_ == 0 && is_space(c)) return;
    head_ += bytes;
    ++head_chars_;
  }
  // True at the "{" that opens the object after a byte-order mark at the very start and JSON
  // white space; anything else there ends the chance of an `ErrorBody`.
  bool opens_object(char32_t c) {
    if ((at_start_ && c == 0xfeff) || c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
    may_be_object_ = false;
    in_object_ = c == '{';
    return in_object_;
  }

  std::string head_;  // the first characters after leading white space, at most 200
  std::size_t head_chars_ = 0;
  bool more_ = false;  // something other than white space follows them
  bool at_start_ = true, may_be_object_ = true, in_object_ = false;
  std::string object_text_;  // from the opening "{", while the text may be an `ErrorBody`
};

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
  WUX_TRY(doc);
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
  ErrorMessage m;
  m.add(body);
  return m.finish();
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
  // The body is decoded as it arrives. A success is read whole; of any other answer only
  // what its message needs is kept.
  long status = 0;
  std::optional<BodyDecoder> decoder;
  std::string text_body, piece;
  ErrorMessage error;
  const auto success = [&] { return status >= 200 && status <= 299; };
  platform::http::Sink sink;
  sink.on_head = [&](const platform::http::Head& h) {
    status = h.status;
    decoder.emplace(h.header("Content-Type"));
  };
  sink.on_data = [&](std::string_view d) {
    if (!decoder) decoder.emplace(std::nullopt);
    if (success()) {
      decoder->add(d, text_body);
    } else {
      piece.clear();
      decoder->add(d, piece);
      error.add(piece);
    }
    return true;
  };
  auto head = client.stream(req, sink);
  req.form.clear();
  reader.reset();
  if (!head) {
    const auto& f = head.error();
    return Err((f.stage == platform::http::Stage::Send ? "request failed: " : "read response failed: ") + f.text);
  }
  if (!decoder) decoder.emplace(std::nullopt);
  if (success()) {
    decoder->finish(text_body);
    auto r = parse_result(text_body);
    if (!r) return Err(fmt::format("bad response: {}", r.error()));
    log::info(kTarget, "[live-upload] done material={} bytes={} mime={} dedup={}", (*r)["material_id"].get<std::string>(),
              (*r)["bytes"].get<std::uint64_t>(), (*r)["mime"].get<std::string>(), (*r)["dedup"].get<bool>());
    return r;
  }
  piece.clear();
  decoder->finish(piece);
  error.add(piece);
  const std::string message = error.finish();
  log::warn(kTarget, "[live-upload] failed status={} name={} message={}", status, name, message);
  return Err(fmt::format("{}: {}", status, message));
}

}  // namespace wux::live_upload
