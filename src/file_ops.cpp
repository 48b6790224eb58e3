#include "src/file_ops.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/file_kind.h"
#include "base/json.h"
#include "base/log.h"
#include "base/os_error.h"
#include "platform/runtime.h"
#include "platform/spawn.h"
#include "base/path.h"
#include "base/utf8.h"
#include "src/agent_tools.h"
#include "src/text_extract/encoding.h"
#include "src/text_extract/pool.h"
#include "src/text_extract/shared_bytes.h"
#include "src/text_extract/text_extract.h"

namespace wux::file_ops {

// ---- numbered text reading ----
namespace {
constexpr std::string_view kFileOpsTarget = "wux_agent_desktop_lib::file_ops";
}

namespace {
// Line feeds in `s`; sixteen bytes at a time where the machine has the instructions (the
// library's count goes byte by byte).
std::uint64_t count_feeds(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::uint64_t feeds = 0;
#if defined(__SSE2__)
  // Sixteen byte-wide counters, summed before any can pass 255.
  const __m128i lf = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
  while (i + 16 <= n) {
    __m128i counts = zero;
    for (int k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(x, lf));
    }
    const __m128i sums = _mm_sad_epu8(counts, zero);
    feeds += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < n; ++i) feeds += p[i] == '\n';
  return feeds;
}


// About how many lines a text that runs on for `rest` bytes holds, as far as sizing an
// answer needs it: counted in `sample`, the text from the window's first line on as far as it
// is at hand, and for a large text in its first stretch, scaled to the whole with room to
// spare. Counting them all would read the text once more before it is written, which for
// megabytes costs about what writing them does; a text whose lines come denser later only
// grows its answer once, and the answer is the same.
constexpr std::size_t kStretch = std::size_t{256} << 10;
std::uint64_t lines_to_size(std::string_view sample, std::uint64_t rest) {
  if (rest <= std::min<std::uint64_t>(sample.size(), kStretch)) return count_feeds(sample.substr(0, rest)) + 1;
  sample = sample.substr(0, kStretch);
  const std::uint64_t counted = count_feeds(sample);
  const std::uint64_t scaled = (counted + 1) * (rest / std::max<std::size_t>(sample.size(), 1) + 1);
  return std::min<std::uint64_t>(scaled + scaled / 8, rest + 1);
}

// What a window's answer needs room for: the bytes of its lines (about) and their count.
struct WindowSize {
  std::uint64_t bytes, lines;
};

void append_number(std::string& out, std::uint64_t n) {
  char num[24];
  const auto r = std::to_chars(num, num + sizeof num, n);
  out.append(num, static_cast<std::size_t>(r.ptr - num));
}

// The window of at most `limit` lines from line `offset` (0-based) of a text that comes in
// pieces, each ending at a line feed but the last. Lines end only at line feeds; one
// carriage return before the feed belongs to the break. `start(rest, size)` is called once
// the window holds a line, with about how many bytes the text has from that line on and what
// the window takes of them (WindowSize), then `put(k, line)` for each line; a `put` that
// refuses ends the walk, and feed answers false.
template <class Start, class Put>
class LineWindow {
 public:
  LineWindow(std::uint64_t offset, std::uint64_t limit, Start start, Put put)
      : offset_(offset), limit_(limit), start_(std::move(start)), put_(std::move(put)) {}

  // `piece`, the next piece; `rest`, about how many bytes the text has from its start on.
  bool feed(std::string_view piece, std::uint64_t rest) {
    const char* const base = piece.data();
    const std::size_t size = piece.size();
    std::size_t pos = 0;
    for (; pos < size && line_ < offset_; ++line_) {
      const void* nl = std::memchr(base + pos, '\n', size - pos);
      if (!nl) return true;  // the last piece ends before the window
      pos = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
    }
    if (pos >= size || shown_ >= limit_) return true;
    if (!started_) {
      started_ = true;
      const std::uint64_t from_here = std::max<std::uint64_t>(rest, size) - pos;
      // A window that starts near the end of a piece sizes itself by the whole piece's lines.
      std::string_view sample = piece.substr(pos);
      if (sample.size() < from_here && sample.size() < kStretch / 8) sample = piece;
      const std::uint64_t lines = lines_to_size(sample, from_here);
      const std::uint64_t shown = std::min(limit_, lines);
      start_(from_here, WindowSize{shown < lines ? from_here / lines * shown : from_here, shown});
    }
    for (; pos < size && shown_ < limit_; ++shown_, ++line_) {
      const void* nl = std::memchr(base + pos, '\n', size - pos);
      const std::size_t stop = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : size;
      std::size_t end = stop;
      if (nl && end > pos && base[end - 1] == '\r') --end;
      if (!put_(shown_, std::string_view(base + pos, end - pos))) return false;
      pos = stop + 1;
    }
    return true;
  }
  // Every line of the window is written: the rest of the text changes nothing of it.
  bool full() const { return shown_ >= limit_; }

 private:
  std::uint64_t offset_, limit_, line_ = 0, shown_ = 0;
  bool started_ = false;
  Start start_;
  Put put_;
};

// The numbered lines of a window, written as the pieces of its text come: as they are
// (Json false), or as the JSON text of that string, each line escaped as it is written.
template <bool Json>
class Numbered {
 public:
  Numbered(std::uint64_t offset, std::uint64_t limit) : window_(offset, limit, Start{this, offset}, Put{this, offset}) {}
  Numbered(const Numbered&) = delete;
  Numbered& operator=(const Numbered&) = delete;
  // False when a line of the window is not UTF-8 (in JSON only).
  bool feed(std::string_view piece, std::uint64_t rest) { return window_.feed(piece, rest); }
  bool full() const { return window_.full(); }
  std::string take() {
    if constexpr (Json) {
      if (out_.empty()) return std::string("\"\"");
      out_ += '"';
    }
    return std::move(out_);
  }

 private:
  struct Start {
    Numbered* n;
    std::uint64_t offset;
    void operator()(std::uint64_t rest, WindowSize w) const {
      // Room for the text and a number and a tab for each of its lines, in one allocation;
      // in JSON for the escaped tabs and feeds too, and a few escapes more (a text with many
      // grows as they come). What the window's lines are sure to take is written, so it is
      // faulted in at once.
      const std::size_t digits = fmt::formatted_size("{}", offset + w.lines);
      const auto lines = static_cast<std::size_t>(w.lines);
      if constexpr (Json) {
        const std::size_t numbers = lines * (digits + 4) + 2;
        text_extract::encoding::reserve_text(n->out_, rest + rest / 32 + numbers, w.bytes + numbers);
        n->out_ += '"';
      } else {
        const std::size_t numbers = lines * (digits + 1);
        text_extract::encoding::reserve_text(n->out_, rest + numbers, w.bytes + numbers);
      }
    }
  };
  struct Put {
    Numbered* n;
    std::uint64_t offset;
    bool operator()(std::uint64_t k, std::string_view line) const {
      std::string& out = n->out_;
      if (k != 0) out += Json ? "\\n" : "\n";
      append_number(out, offset + k + 1);
      out += Json ? "\\t" : "\t";
      if constexpr (Json) {
        return append_json_escaped(out, line);
      } else {
        out.append(line);
        return true;
      }
    }
  };
  std::string out_;
  LineWindow<Start, Put> window_;
};
using NumberedText = Numbered<false>;
using NumberedJson = Numbered<true>;

}  // namespace

std::string number_lines(std::string_view text, std::uint64_t offset, std::uint64_t limit) {
  NumberedText n(offset, limit);
  n.feed(text, text.size());
  return n.take();
}

std::optional<std::string> number_lines_json(std::string_view text, std::uint64_t offset, std::uint64_t limit) {
  NumberedJson j(offset, limit);
  if (!j.feed(text, text.size())) return std::nullopt;
  return j.take();
}

namespace {

// The file's extracted text, refusals as read_file_text gives them. The outcome may hold the
// text in the helper's memory file (Outcome::in_file). The copy of the file is kept
// until the text is rendered, so the text counts in the copy's turn (pool::SharedBytes).
struct Extracted {
  text_extract::pool::SharedBytes bytes;
  text_extract::pool::Outcome o;
};

std::string too_large(std::uint64_t s) {
  return fmt::format(
      "File is too large to read as text ({} MB). Inspect or split it with local commands via Bash instead.",
      s / 1048576);
}

// The size the file has before it is read, or the refusal.
Result<std::uint64_t> size_to_read(std::string_view path) {
  const std::string p(path);
  if (p.find('\0') != std::string::npos) return Err(std::string(platform::kNulByteText));
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return Err(last_os_error());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kTextReadLimit) return Err(too_large(size));
  return size;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Length of the UTF-8 prefix of `b` that ends at a character boundary: an incomplete
// sequence at the very end (at most three bytes) is left for the next chunk.
std::size_t complete_prefix(std::string_view b) {
  std::size_t k = b.size(), back = 0;
  while (k > 0 && back < 3 && (static_cast<unsigned char>(b[k - 1]) & 0xC0) == 0x80) --k, ++back;
  if (k == 0) return b.size();
  const auto lead = static_cast<unsigned char>(b[k - 1]);
  const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return b.size() - (k - 1) < len ? k - 1 : b.size();
}

// Reads a text from `read(dst, n)` (the bytes read, 0 at its end, -1 when the read failed)
// a stretch at a time into memory the process has at hand, and gives it to `take(piece,
// done)` in pieces that end at line feeds, the last as it ends: no line is cut, so no
// character is either. `done` counts the bytes of the pieces before. The bytes read and not
// yet taken lie in order right before `dst`. False when a read failed or `take` refused.
template <class Read, class Take>
bool read_lines(Read&& read, Take&& take) {
  // Below the allocator's mapping threshold, so the pieces land in memory it keeps and
  // reuses; a line longer than that grows it.
  constexpr std::size_t kPiece = std::size_t{128} << 10;
  std::string buf;
  auto grow = [&](std::size_t n) { buf.resize_and_overwrite(n, [](char*, std::size_t k) { return k; }); };
  grow(kPiece);
  std::uint64_t done = 0;
  std::size_t have = 0;  // bytes in buf not yet taken
  for (bool end = false; !end;) {
    if (have == buf.size()) grow(2 * buf.size());
    const std::size_t before = have;  // holds no line feed: it followed the last one taken
    const std::int64_t n = read(buf.data() + have, buf.size() - have);
    if (n < 0) return false;
    end = n == 0;
    have += static_cast<std::size_t>(n);
    std::size_t whole = have;
    if (!end) {
      const void* nl = ::memrchr(buf.data() + before, '\n', have - before);
      if (!nl) continue;
      whole = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
    }
    if (!take(std::string_view(buf.data(), whole), done)) return false;
    std::memmove(buf.data(), buf.data() + whole, have - whole);
    have -= whole;
    done += whole;
  }
  return true;
}

// The reader of a text the helper left in its memory file.
auto in_file_reader(const text_extract::pool::TextInFile& f) {
  return [&f, at = std::uint64_t{0}](char* dst, std::size_t n) mutable -> std::int64_t {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, f.size() - at));
    if (!f.read(at, dst, n)) return -1;
    at += n;
    return static_cast<std::int64_t>(n);
  };
}

// The extracted text whole, wherever it is; none when the helper's file cannot be read.
std::optional<std::string> whole_text(const text_extract::pool::Outcome& o) {
  if (o.in_file) return o.in_file->whole();
  return o.text;
}

// The text is blank: white space (Unicode's) or nothing. Read only until its first other
// character.
bool blank_text(const text_extract::pool::Outcome& o) {
  if (!o.in_file) return text_extract::trim_ws(o.text).empty();
  bool visible = false;
  read_lines(in_file_reader(*o.in_file), [&](std::string_view piece, std::uint64_t) {
    visible = !text_extract::trim_ws_start(piece).empty();
    return !visible;
  });
  return !visible;
}

// The refusal of a file that is not empty and whose text is blank, after its warning.
std::string no_text(std::string_view path) {
  log::warn(kFileOpsTarget, "[file-ops] read_file_text extracted no text: {}", path);
  return fmt::format(
      "No text could be extracted from {}. The document may contain only images (e.g. scanned pages); ask the user "
      "for a PDF export so it can be viewed directly.",
      path);
}

// The text of the file's copy. Its size was checked before it was read: a copy of a file
// that grew since is whole, and only one cut at its bound (a file of the system's that tells
// no size and holds more than the limit) is too large.
Result<Extracted> extract_copy(std::string_view path, std::uint64_t size, Result<text_extract::pool::SharedBytes> bytes) {
  namespace pool = text_extract::pool;
  WUX_TRY(bytes);
  if (bytes->cut()) return Err(too_large(bytes->size()));
  pool::Job job{pool::JobKind::ExtractDocument, path, 0, 0, &*bytes, -1};
  job.text_in_place = true;
  pool::Outcome o = pool::run(job);
  if (o.stopped_at_time_limit())
    return Err(fmt::format("The text of {} could not be extracted within its time limit of {}. Inspect or split it "
                           "with local commands via Bash instead.",
                           path, pool::time_limit_text(o.time_limit)));
  if (o.status == pool::Verdict::Fault) return Err(std::string(pool::kTaskFailed));
  if (o.status == pool::Verdict::Refused) {
    auto refusal = whole_text(o);
    return Err(refusal ? std::move(*refusal) : std::string(pool::kTaskFailed));
  }
  if (size > 0 && blank_text(o)) return Err(no_text(path));
  return Extracted{std::move(*bytes), std::move(o)};
}

// One byte past the limit is enough to know a file that tells no size is too large. A file
// that grew after its size was checked is read whole, within what one copy may ever hold.
constexpr std::size_t kReadAtMost = kTextReadLimit + 1;
constexpr std::size_t kGrownReadAtMost = std::size_t{1} << 30;

Result<Extracted> extracted_text(std::string_view path) {
  WUX_TRY_ASSIGN(const auto size, size_to_read(path));
  return extract_copy(path, size, text_extract::pool::SharedBytes::read_file(path, {kReadAtMost, kGrownReadAtMost}));
}

// A regular file that is its own text (text_extract::own_text_start) is read a stretch at a
// time and its window numbered as the pieces come: no copy of the file, no helper, no
// mapping. None when the file is not such a text, cannot be read so, or grew past the
// limit: it then goes the way of every document, which answers what this does not.
// `size`: what the file held when it was checked.
std::optional<Result<std::string>> own_text_json(std::string_view path, std::uint64_t size,
                                                 std::optional<std::uint64_t> offset,
                                                 std::optional<std::uint64_t> limit) {
  auto opened = open_regular_for_reading(std::string(path));
  if (!opened) return std::nullopt;
  const Fd f{*opened};
  NumberedJson j(offset.value_or(0), limit.value_or(2000));
  std::uint64_t read_so_far = 0;
  std::size_t cut = 0;  // bytes of a character the last read ended inside, right before dst
  bool visible = false;
  const bool own = read_lines(
      [&](char* dst, std::size_t n) -> std::int64_t {
        ssize_t r;
        do r = ::read(f.fd, dst, n);
        while (r < 0 && errno == EINTR);
        if (r < 0) return -1;
        read_so_far += static_cast<std::uint64_t>(r);
        if (read_so_far > kTextReadLimit) return -1;
        // Checked as they come, so that a file that is no plain text is left at its first
        // stretch, not read on to its first line feed.
        const std::string_view fresh(dst - cut, cut + static_cast<std::size_t>(r));
        const std::size_t upto = r > 0 ? complete_prefix(fresh) : fresh.size();
        if (!text_extract::own_text_piece(fresh.substr(0, upto))) return -1;
        cut = fresh.size() - upto;
        return r;
      },
      [&](std::string_view piece, std::uint64_t done) {
        // The signatures are asked of the first piece: it holds the first line whole, or the
        // whole file when it has no line feed.
        if (done == 0 && !text_extract::own_text_start(piece)) return false;
        visible = visible || !text_extract::trim_ws_start(piece).empty();
        return j.full() || j.feed(piece, std::max(size, read_so_far) - done);
      });
  if (!own) return std::nullopt;
  if (size > 0 && !visible) return Result<std::string>(Err(no_text(path)));
  return Result<std::string>(j.take());
}

// Numbers the window of a text the helper left in its memory file as its pieces are read.
// False when the file could not be read or a piece was refused.
template <bool Json>
bool number_in_file(Numbered<Json>& n, const text_extract::pool::TextInFile& f) {
  return read_lines(in_file_reader(f),
                    [&](std::string_view piece, std::uint64_t done) { return n.full() || n.feed(piece, f.size() - done); });
}

Result<std::string> numbered_json(const Extracted& e, std::optional<std::uint64_t> offset,
                                  std::optional<std::uint64_t> limit) {
  const std::uint64_t from = offset.value_or(0), lines = limit.value_or(2000);
  if (const auto& f = e.o.in_file) {
    NumberedJson j(from, lines);
    if (number_in_file(j, *f)) return j.take();
  } else if (auto j = number_lines_json(e.o.text, from, lines)) {
    return std::move(*j);
  }
  // Malformed UTF-8 in the window: the library's dump replaces it.
  auto text = whole_text(e.o);
  if (!text) return Err(std::string(text_extract::pool::kTaskFailed));
  return dump_compact(ordered_json(number_lines(*text, from, lines)));
}

}  // namespace

Result<std::string> read_file_text(std::string_view path, std::optional<std::uint64_t> offset,
                                   std::optional<std::uint64_t> limit) {
  WUX_TRY_ASSIGN(const auto e, extracted_text(path));
  const std::uint64_t from = offset.value_or(0), lines = limit.value_or(2000);
  if (!e.o.in_file) return number_lines(e.o.text, from, lines);
  NumberedText n(from, lines);
  if (!number_in_file(n, *e.o.in_file)) return Err(std::string(text_extract::pool::kTaskFailed));
  return n.take();
}

Result<std::string> read_file_text_json(std::string_view path, std::optional<std::uint64_t> offset,
                                        std::optional<std::uint64_t> limit) {
  WUX_TRY_ASSIGN(const auto size, size_to_read(path));
  if (auto own = own_text_json(path, size, offset, limit)) return std::move(*own);
  WUX_TRY_ASSIGN(const auto e, extracted_text(path));
  return numbered_json(e, offset, limit);
}

std::optional<Result<std::string>> read_file_text_json(const std::shared_ptr<text_extract::pool::CopyBudget>& budget,
                                                       std::string_view caller, std::string_view path,
                                                       std::optional<std::uint64_t> offset,
                                                       std::optional<std::uint64_t> limit,
                                                       const std::function<TextAnswer()>& later) {
  namespace pool = text_extract::pool;
  auto size = size_to_read(path);
  if (!size) return Result<std::string>(Err(std::move(size.error())));
  if (auto own = own_text_json(path, *size, offset, limit)) return own;
  pool::ReadNow now =
      pool::SharedBytes::read_file_now(budget, caller, path, {kReadAtMost, kGrownReadAtMost}, *size);
  if (now.done) {
    auto e = extract_copy(path, *size, std::move(*now.done));
    if (!e) return Result<std::string>(Err(std::move(e.error())));
    return numbered_json(*e, offset, limit);
  }
  pool::SharedBytes::read_later(
      std::move(now.later),
      [path = std::string(path), size = *size, offset, limit, done = later()](Result<pool::SharedBytes> bytes) {
        auto e = extract_copy(path, size, std::move(bytes));
        if (!e) return done(Err(std::move(e.error())));
        done(numbered_json(*e, offset, limit));
      });
  return std::nullopt;
}

// ---- end of numbered text reading ----

// ---- writing, exact-string editing, raw access, pre-warming, diagnostics ----

namespace {
namespace rw {

constexpr const char* kNulText = "nul byte found in provided data";

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The whole file. A folder opens but fails to read ("Is a directory"). With
// `utf8_ok`, the bytes are also checked for UTF-8 one chunk at a time while they are
// still in the cache.
// Bytes a whole-file read takes at most: a file that is, or grows, larger is refused.
constexpr std::size_t kWholeReadLimit = 104'857'600;

std::string too_large_to_read(const std::string& path) {
  return fmt::format("{} is larger than {} bytes and is not read whole", path, kWholeReadLimit);
}

Result<std::string> read_all(const std::string& path, bool* utf8_ok = nullptr) {
  if (has_nul(path)) return Err(kNulText);
  Fd f;
  auto opened = open_regular_for_reading(path);
  WUX_TRY(opened);
  f.fd = *opened;
  struct stat st{};
  std::size_t hint = 0;
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) hint = static_cast<std::size_t>(st.st_size);
  if (hint > kWholeReadLimit) return Err(too_large_to_read(path));
  std::string bytes;
  try {
    // Grown without zero-filling: the read fills what is kept.
    auto grow = [&](std::size_t n) { bytes.resize_and_overwrite(n, [](char*, std::size_t k) { return k; }); };
    grow(hint + 1);
    constexpr std::size_t kChunk = 1 << 20;
    std::size_t have = 0, checked = 0;
    if (utf8_ok) *utf8_ok = true;
    for (;;) {
      if (have == bytes.size()) grow(bytes.size() * 2 + 65536);
      const ssize_t r = ::read(f.fd, bytes.data() + have, std::min(kChunk, bytes.size() - have));
      if (r > 0) {
        have += static_cast<std::size_t>(r);
        if (have > kWholeReadLimit) return Err(too_large_to_read(path));
        if (utf8_ok && *utf8_ok) {
          const std::string_view fresh(bytes.data() + checked, have - checked);
          const std::size_t upto = complete_prefix(fresh);
          *utf8_ok = utf8::valid(fresh.substr(0, upto));
          checked += upto;
        }
        continue;
      }
      if (r == 0) break;
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    if (utf8_ok && *utf8_ok) *utf8_ok = utf8::valid(std::string_view(bytes.data() + checked, have - checked));
    bytes.resize(have);
  } catch (const std::bad_alloc&) {
    return Err(os_error_text(ENOMEM));
  }
  return bytes;
}

// The file a write goes to, created or truncated. A FIFO without a reader fails at once
// rather than holding the thread. A regular file is written with blocking writes; anything
// else (a FIFO, a terminal) stays non-blocking, so that a reader that takes nothing never
// holds a thread: its writes wait for room, within kWriteStallLimit.
class Target {
 public:
  static Result<Target> open(const std::string& path) {
    Target t;
    t.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (t.fd_ < 0) return Err(last_os_error());
    struct stat st{};
    t.regular_ = ::fstat(t.fd_, &st) == 0 && S_ISREG(st.st_mode);
    if (t.regular_) {
      const int fl = ::fcntl(t.fd_, F_GETFL);
      if (fl >= 0) ::fcntl(t.fd_, F_SETFL, fl & ~O_NONBLOCK);
    }
    return t;
  }
  Target() = default;
  Target(Target&& o) noexcept : fd_(std::exchange(o.fd_, -1)), regular_(o.regular_) {}
  Target& operator=(Target&&) = delete;
  ~Target() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  bool regular() const { return regular_; }
  // The last step of a write that went well: a failing close fails it.
  Status close() {
    if (::close(std::exchange(fd_, -1)) != 0) return Err(last_os_error());
    return Ok();
  }

 private:
  int fd_ = -1;
  bool regular_ = true;
};

// The whole content, with blocking writes.
Status write_blocking(Target& t, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t w = ::write(t.fd(), content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    done += static_cast<std::size_t>(w);
  }
  return t.close();
}

enum class Step { Done, Wait, Failed };

// Writes what a non-blocking descriptor takes now of `rest`, dropping it from `rest`. Wait:
// it takes no more for now; Failed: `error` says why.
Step write_some(int fd, std::string_view& rest, std::string& error) {
  while (!rest.empty()) {
    const ssize_t w = ::write(fd, rest.data(), rest.size());
    if (w > 0) {
      rest.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return Step::Wait;
    error = last_os_error();
    return Step::Failed;
  }
  return Step::Done;
}

// The whole content to a target that may take it slowly, waiting in this thread for room.
Status write_waiting_here(Target& t, std::string_view rest) {
  using clock = std::chrono::steady_clock;
  auto last = clock::now();
  for (;;) {
    const std::size_t before = rest.size();
    std::string error;
    switch (write_some(t.fd(), rest, error)) {
      case Step::Done: return t.close();
      case Step::Failed: return Err(std::move(error));
      case Step::Wait: break;
    }
    const auto now = clock::now();
    if (rest.size() != before) last = now;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(kWriteStallLimit - (now - last));
    if (left.count() <= 0) return Err(std::string(kWriteStalledText));
    pollfd p{t.fd(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return Err(last_os_error());
  }
}

// A write to a target that takes its content slowly, waiting for room without a thread: the
// reactor says when the target takes bytes again, and a timer on the runtime's clock ends
// the write once nothing was written for kWriteStallLimit.
class WaitingWrite : public std::enable_shared_from_this<WaitingWrite> {
 public:
  // `last`: when the bytes written so far were.
  WaitingWrite(platform::Runtime& rt, Target t, std::string content, std::size_t written, std::int64_t last,
               std::function<void(Status)> done)
      : rt_(rt), t_(std::move(t)), content_(std::move(content)), done_(std::move(done)), last_(last) {
    rest_ = std::string_view(content_).substr(written);
  }

  void begin() {
    std::unique_lock l(m_);
    if (!arm_watch()) return finish(l, Err(std::move(error_)));
    check(l);
  }

 private:
  // Ends the write when nothing was written for the limit, else looks again when it would be.
  void check(std::unique_lock<std::mutex>& l) {
    const std::int64_t idle = rt_.clock().mono_ms() - last_;
    if (idle >= kWriteStallLimit.count()) return finish(l, Err(std::string(kWriteStalledText)));
    timer_ = rt_.after(std::chrono::milliseconds(kWriteStallLimit.count() - idle), [self = shared_from_this()] {
      std::unique_lock l(self->m_);
      if (self->finished_) return;
      self->timer_ = 0;
      self->check(l);
    });
  }
  bool arm_watch() {
    auto id = rt_.when_writable(t_.fd(), [self = shared_from_this()] { self->writable(); });
    if (!id) {
      error_ = std::move(id.error());
      return false;
    }
    watch_ = *id;
    return true;
  }
  // The write runs under the lock, stamped with the time read before it: a check never
  // misses bytes that were written, nor counts them later than a reader could see them.
  void writable() {
    std::unique_lock l(m_);
    if (finished_) return;
    watch_ = 0;
    const std::int64_t now = rt_.clock().mono_ms();
    const std::size_t before = rest_.size();
    std::string error;
    const Step s = write_some(t_.fd(), rest_, error);
    if (rest_.size() != before) last_ = now;
    switch (s) {
      case Step::Done: return finish(l, t_.close());
      case Step::Failed: return finish(l, Err(std::move(error)));
      case Step::Wait:
        if (!arm_watch()) finish(l, Err(std::move(error_)));
        return;
    }
  }
  void finish(std::unique_lock<std::mutex>& l, Status s) {
    finished_ = true;
    // The watch goes before the descriptor does.
    if (watch_) rt_.unwatch(watch_);
    if (timer_) rt_.cancel(timer_);
    watch_ = timer_ = 0;
    Target gone = std::move(t_);
    auto done = std::move(done_);
    l.unlock();
    done(std::move(s));
  }

  platform::Runtime& rt_;
  std::mutex m_;
  Target t_;
  const std::string content_;
  std::string_view rest_;
  std::function<void(Status)> done_;
  std::int64_t last_;
  platform::Runtime::WatchId watch_ = 0;
  platform::Runtime::TimerId timer_ = 0;
  std::string error_;
  bool finished_ = false;
};

// The whole content to a target that may take it slowly: what it takes now is written at
// once, the rest as it drains. `done` runs once.
void write_waiting(platform::Runtime& rt, Target t, std::string content, std::function<void(Status)> done) {
  const std::int64_t start = rt.clock().mono_ms();
  std::string_view rest = content;
  std::string error;
  switch (write_some(t.fd(), rest, error)) {
    case Step::Done: return done(t.close());
    case Step::Failed: return done(Err(std::move(error)));
    case Step::Wait: break;
  }
  const std::size_t written = content.size() - rest.size();
  std::make_shared<WaitingWrite>(rt, std::move(t), std::move(content), written, start, std::move(done))->begin();
}

// Writes a file in place from many pieces (created or truncated), batching them.
class PieceWriter {
 public:
  explicit PieceWriter(Target t) : t_(std::move(t)) {}
  Status add(std::string_view piece) {
    if (piece.empty()) return Ok();
    iov_.push_back({const_cast<char*>(piece.data()), piece.size()});
    if (iov_.size() >= kBatch) return flush();
    return Ok();
  }
  Status finish() {
    if (auto s = flush(); !s) return s;
    return t_.close();
  }

 private:
  static constexpr std::size_t kBatch = 512;
  Status flush() {
    std::size_t i = 0;
    while (i < iov_.size()) {
      const ssize_t w = ::writev(t_.fd(), iov_.data() + i, static_cast<int>(iov_.size() - i));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Err(last_os_error());
      }
      auto left = static_cast<std::size_t>(w);
      while (i < iov_.size() && left >= iov_[i].iov_len) left -= iov_[i++].iov_len;
      if (left) {
        iov_[i].iov_base = static_cast<char*>(iov_[i].iov_base) + left;
        iov_[i].iov_len -= left;
      }
    }
    iov_.clear();
    return Ok();
  }
  Target t_;
  std::vector<iovec> iov_;
};

bool is_dir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path without its last component; absent for "" and the root. A bare name has
// the empty parent. Trailing separators and "." components do not count.
std::optional<std::string> parent_of(std::string_view p) {
  p = path::trim_trailing(p);
  if (p.empty() || p == "/") return std::nullopt;
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

// mkdir -p: folders that exist already are no error.
Status create_dir_all(const std::string& path) {
  if (path.empty()) return Ok();
  std::vector<std::string> todo{path};
  while (!todo.empty()) {
    const std::string p = todo.back();
    if (::mkdir(p.c_str(), 0777) == 0) {
      todo.pop_back();
      continue;
    }
    const int e = errno;
    if (e == ENOENT) {
      auto parent = parent_of(p);
      if (parent && !parent->empty() && todo.size() < 4096) {
        todo.push_back(std::move(*parent));
        continue;
      }
    }
    if (is_dir(p)) {
      todo.pop_back();
      continue;
    }
    return Err(os_error_text(e));
  }
  return Ok();
}

timespec now_realtime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace rw
}  // namespace

namespace {

// The file opened for writing, once the folders above it are there.
Result<rw::Target> open_to_write(const std::string& path) {
  if (rw::has_nul(path)) return Err(rw::kNulText);
  if (auto parent = rw::parent_of(path); parent && !parent->empty()) {
    if (auto s = rw::create_dir_all(*parent); !s) return Err(std::move(s.error()));
  }
  return rw::Target::open(path);
}

}  // namespace

Status write_file(const std::string& path, std::string_view content) {
  WUX_TRY_ASSIGN(auto target, open_to_write(path));
  if (!target.regular()) return rw::write_waiting_here(target, content);
  return rw::write_blocking(target, content);
}

void write_file(platform::Runtime& rt, std::string path, std::string content, std::function<void(Status)> done) {
  auto target = open_to_write(path);
  if (!target) return done(Err(std::move(target.error())));
  if (!target->regular()) return rw::write_waiting(rt, std::move(*target), std::move(content), std::move(done));
  done(rw::write_blocking(*target, content));
}

std::string replace_text(std::string_view text, std::string_view old_s, std::string_view new_s, bool all) {
  std::string out;
  if (old_s.empty()) {
    if (!all) {
      out.reserve(text.size() + new_s.size());
      out.append(new_s);
      out.append(text);
      return out;
    }
    // Before every character and once at the end.
    out.reserve(text.size() + new_s.size() * (text.size() + 1));
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.append(new_s);
      out += text[i];
    }
    out.append(new_s);
    return out;
  }
  std::size_t pos = 0;
  out.reserve(text.size());
  for (;;) {
    const void* hit = ::memmem(text.data() + pos, text.size() - pos, old_s.data(), old_s.size());
    if (!hit) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    out.append(text.substr(pos, at - pos));
    out.append(new_s);
    pos = at + old_s.size();
    if (!all) break;
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

constexpr const char* kNotUtf8Text =
    "Edit only supports UTF-8 text files; this file uses another encoding (or is not a text file). Use Write to save "
    "a UTF-8 version instead.";

// An edit up to its write-back. A regular file is written from the text read, piece by
// piece; a file that is not one by now (a FIFO in its place) takes the whole edited text
// through `slow(target, text)`, which may finish after the return.
template <class Slow>
Result<std::string> edit_with(const std::string& path, std::string_view old_s, std::string_view new_s,
                              bool replace_all, Slow&& slow) {
  bool utf8_ok = false;
  auto bytes = rw::read_all(path, &utf8_ok);
  WUX_TRY(bytes);
  if (!utf8_ok) return Err(kNotUtf8Text);
  const std::string_view text = *bytes;
  auto whole = [&]() -> Result<std::string> {
    try {
      return replace_text(text, old_s, new_s, replace_all);
    } catch (const std::bad_alloc&) {
      return Err(os_error_text(ENOMEM));
    }
  };
  if (old_s.empty()) {
    WUX_TRY_ASSIGN(std::string edited, whole());
    if (edited == text) return Err("old_string not found in file");
    WUX_TRY_ASSIGN(auto target, rw::Target::open(path));
    if (!target.regular()) {
      WUX_TRY(slow(std::move(target), std::move(edited)));
    } else {
      WUX_TRY(rw::write_blocking(target, edited));
    }
    return std::string("OK");
  }
  // With a first occurrence and a different replacement the text always changes. The
  // edited text is written piece by piece from the original, never built whole.
  auto find = [&](std::size_t from) -> std::size_t {
    const void* hit = ::memmem(text.data() + from, text.size() - from, old_s.data(), old_s.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
  };
  std::size_t at = find(0);
  if (at == std::string_view::npos || old_s == new_s) return Err("old_string not found in file");
  WUX_TRY_ASSIGN(auto target, rw::Target::open(path));
  if (!target.regular()) {
    WUX_TRY_ASSIGN(std::string edited, whole());
    WUX_TRY(slow(std::move(target), std::move(edited)));
    return std::string("OK");
  }
  rw::PieceWriter w(std::move(target));
  std::size_t pos = 0;
  for (;;) {
    WUX_TRY(w.add(text.substr(pos, at - pos)));
    WUX_TRY(w.add(new_s));
    pos = at + old_s.size();
    if (!replace_all) break;
    at = find(pos);
    if (at == std::string_view::npos) break;
  }
  WUX_TRY(w.add(text.substr(pos)));
  WUX_TRY(w.finish());
  return std::string("OK");
}

}  // namespace

Result<std::string> edit_file(const std::string& path, std::string_view old_s, std::string_view new_s,
                              bool replace_all) {
  return edit_with(path, old_s, new_s, replace_all,
                   [](rw::Target target, std::string edited) { return rw::write_waiting_here(target, edited); });
}

void edit_file(platform::Runtime& rt, std::string path, std::string old_string, std::string new_string,
               bool replace_all, std::function<void(Result<std::string>)> done) {
  bool handed_on = false;
  auto r = edit_with(path, old_string, new_string, replace_all, [&](rw::Target target, std::string edited) -> Status {
    handed_on = true;
    rw::write_waiting(rt, std::move(target), std::move(edited), [done](Status s) {
      if (!s) return done(Err(std::move(s.error())));
      done(std::string("OK"));
    });
    return Ok();
  });
  if (!handed_on) done(std::move(r));
}

Result<std::string> read_file_base64(const std::string& path) {
  auto bytes = rw::read_all(path);
  WUX_TRY(bytes);
  if (!bytes->empty()) return base64::encode(*bytes);
  const std::string diag = attachment_diagnostics(path);
  log::warn(kLogTarget, "[file-ops] read_file_base64 got empty file: {} ({})", path, diag);
  return Err(fmt::format("file is empty: {}", path));
}

Result<std::uint64_t> file_size(const std::string& path) {
  if (rw::has_nul(path)) return Err(rw::kNulText);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Err(last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> detect_local_path_kind(const std::string& path) {
  if (rw::has_nul(path)) return Err(rw::kNulText);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Err(last_os_error());
  if (S_ISDIR(st.st_mode)) return std::string("folder");
  if (S_ISREG(st.st_mode)) return std::string("file");
  return std::string("unknown");
}

std::string age_text(const std::optional<timespec>& stamp, const timespec& now) {
  if (!stamp || stamp->tv_nsec < 0 || stamp->tv_nsec >= 1000000000) return "unknown";
  if (stamp->tv_sec > now.tv_sec || (stamp->tv_sec == now.tv_sec && stamp->tv_nsec > now.tv_nsec))
    return "in-future";
  std::int64_t sec = static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(stamp->tv_sec);
  long nsec = now.tv_nsec - stamp->tv_nsec;
  if (nsec < 0) {
    sec -= 1;
    nsec += 1000000000;
  }
  const double secs = static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
  // printf rounds the exact binary value to the nearest tenth, ties to even.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1fs", secs);
  return buf;
}

std::string describe_facts(const FileFacts& f, const timespec& now) {
  std::string names;
  for (auto [bit, name] : {std::pair{kUfCompressed, "UF_COMPRESSED"}, std::pair{kUfHidden, "UF_HIDDEN"},
                           std::pair{kSfDataless, "SF_DATALESS"}}) {
    if (!(f.flags & bit)) continue;
    if (!names.empty()) names += '|';
    names += name;
  }
  const std::string created = age_text(f.created, now);
  const std::string modified = age_text(f.modified, now);
  return fmt::format("size={}B created_age={} modified_age={} st_flags={:#x}[{}]", f.size, created, modified, f.flags,
                     names);
}

std::string attachment_diagnostics(const std::string& path) {
  if (rw::has_nul(path)) return fmt::format("metadata unavailable: {}", rw::kNulText);
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return fmt::format("metadata unavailable: {}", last_os_error());
  FileFacts f;
  f.size = sx.stx_size;
  if (sx.stx_mask & STATX_BTIME) f.created = timespec{static_cast<time_t>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec};
  f.modified = timespec{static_cast<time_t>(sx.stx_mtime.tv_sec), sx.stx_mtime.tv_nsec};
  // Linux keeps no hidden or dataless flag (a leading dot is a name, not a flag); a
  // compressed file maps to UF_COMPRESSED.
  if ((sx.stx_attributes_mask & STATX_ATTR_COMPRESSED) && (sx.stx_attributes & STATX_ATTR_COMPRESSED))
    f.flags |= kUfCompressed;
  return describe_facts(f, rw::now_realtime());
}

Result<std::uint64_t> prewarm_file(const std::string& path, std::uint64_t max_bytes,
                                   const std::function<void(std::chrono::milliseconds)>& wait) {
  if (rw::has_nul(path)) return Err(rw::kNulText);
  constexpr int kLastAttempt = 5;
  std::uint64_t size = 0;
  for (int attempt = 0; attempt <= kLastAttempt; ++attempt) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return Err(last_os_error());
    size = static_cast<std::uint64_t>(st.st_size);
    if (size > 0) {
      if (attempt >= 1)
        log::info(kLogTarget, "[file-ops] prewarm: file became non-empty after {} retry(ies): {}", attempt, path);
      break;
    }
    if (attempt < kLastAttempt) wait(std::chrono::milliseconds(400));
  }
  if (size == 0) {
    const std::string diag = attachment_diagnostics(path);
    log::warn(kLogTarget, "[file-ops] prewarm: file still empty after retries: {} ({})", path, diag);
    return Err(fmt::format("file is empty: {}", path));
  }
  if (size <= max_bytes) {
    // Reading is what makes the system fetch the content; the bytes are not kept.
    auto fail = [&](std::string err) -> Result<std::uint64_t> {
      const std::string diag = attachment_diagnostics(path);
      log::warn(kLogTarget, "[file-ops] prewarm: read failed (cloud file unavailable?): {} ({}): {}", path, diag, err);
      return Err(std::move(err));
    };
    Fd f;
    auto opened = open_regular_for_reading(path);
    if (!opened) return fail(std::move(opened.error()));
    f.fd = *opened;
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t r = ::read(f.fd, buf.data(), buf.size());
      if (r > 0) continue;
      if (r == 0) break;
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
  }
  return size;
}

void log_attachment_diagnostics(const std::string& path, const std::string& context) {
  const std::string diag = attachment_diagnostics(path);
  log::warn(kLogTarget, "[file-ops] attachment diagnostics ({}): {} ({})", context, path, diag);
}

// ---- end of writing, editing, raw access, pre-warming, diagnostics ----

}  // namespace wux::file_ops
