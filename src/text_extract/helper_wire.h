#pragma once
// The wire the app and its extraction helpers speak, both sides of it: the answer a job
// gives (Outcome) and its encoding, the frames, and the memory files they map. The pool
// (pool.cpp) and the helper's loop (helper_loop.cpp) send and read frames through it, and a
// document's shared bytes (shared_bytes.cpp) take their memory files from it; it relies on
// none of them.
//
// Protocol over a socketpair: frames of a 24-byte header (type, flags, job number, payload
// length) and a payload; file descriptors ride on the header as SCM_RIGHTS. Each request
// has a number of its own, and every frame a helper sends while it works on it carries that
// number: a frame of any other job ends the helper. Document bytes live in a memfd that both
// sides map, so they are never copied between the processes. A helper forwards its log
// records as frames while it works; the parent writes them to its logger, within a budget
// per helper.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wux::text_extract::pool {

enum class Verdict : std::uint32_t { Ok = 0, Refused = 1, Fault = 2 };

// A large text where the helper left it, in its memory file, which is sealed so that it
// stays as it is. It is read out a stretch at a time: a mapping of megabytes read once costs
// more in first touches of its pages than copying them out, where page faults are dear (a
// virtual machine's shadowed page tables).
class TextInFile {
 public:
  // Takes `fd`; the text is the file's bytes [offset, offset + size).
  TextInFile(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), size_(size) {}
  ~TextInFile();
  TextInFile(const TextInFile&) = delete;
  TextInFile& operator=(const TextInFile&) = delete;
  std::uint64_t size() const { return size_; }
  // The text's bytes [at, at + n) into `dst`; false when they cannot all be read.
  bool read(std::uint64_t at, char* dst, std::size_t n) const;
  // The whole text, for a reader that needs it at once; none when it cannot be read.
  std::optional<std::string> whole() const;

 private:
  int fd_;
  std::uint64_t offset_, size_;
};

struct Outcome {
  Verdict status = Verdict::Fault;  // Fault: the helper died, overran or its parser threw
  std::string text;                 // the answer's text, or the refusal
  std::uint32_t a = 0, b = 0;
  std::vector<std::string> items;
  // For a job with `text_in_place`, a large text left where the helper wrote it (`text` is
  // then empty).
  std::shared_ptr<const TextInFile> in_file;
  // A Fault of a job stopped at its time limit, which this holds, rather than one its reader
  // or its helper raised; 0 otherwise.
  std::chrono::milliseconds time_limit{0};
  bool stopped_at_time_limit() const { return time_limit.count() > 0; }
};

inline constexpr std::uint32_t kFrameRequest = 1, kFrameLog = 2, kFrameResponse = 3, kFrameBeat = 4;
// Payloads above this size travel in a memory file.
inline constexpr std::size_t kInlineMax = 256 * 1024;
// No frame of a helper is longer than an inline answer: its log records are cut well below.
inline constexpr std::size_t kHelperFrameMax = kInlineMax;
inline constexpr std::size_t kLogMessageMax = 64 * 1024;
inline constexpr std::size_t kLogTargetMax = 256;
inline constexpr std::uint32_t kViaMemfd = 1;

struct Header {
  std::uint32_t type;
  std::uint32_t flags;
  // The job the frame is of: the app numbers each request, and a helper's beats, log records
  // and answer carry the number of the job it works on.
  std::uint64_t job;
  std::uint64_t len;
};
static_assert(sizeof(Header) == 24);

// At most `max` bytes of `s`, cut before a UTF-8 sequence rather than inside it.
std::string_view cut_utf8(std::string_view s, std::size_t max);

// ---- byte packing ----
void put32(std::string& s, std::uint32_t v);
void put64(std::string& s, std::uint64_t v);
void put_str(std::string& s, std::string_view v);
struct Reader {
  std::string_view s;
  bool ok = true;
  std::uint32_t u32() {
    std::uint32_t v = 0;
    if (s.size() < 4) return ok = false, 0;
    std::memcpy(&v, s.data(), 4);
    s.remove_prefix(4);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    if (s.size() < 8) return ok = false, 0;
    std::memcpy(&v, s.data(), 8);
    s.remove_prefix(8);
    return v;
  }
  std::string_view str() {
    std::uint64_t n = u64();
    if (!ok || n > s.size()) return ok = false, std::string_view();
    auto r = s.substr(0, n);
    s.remove_prefix(n);
    return r;
  }
};

// ---- frames ----
bool send_frame(int sock, std::uint32_t type, std::uint32_t flags, std::uint64_t job, std::string_view payload,
                int fd);

// What a read of frames waits on: the socket, until the one waiting gives up (a null one
// waits for ever). It hears of the bytes as they come.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // True once the socket is readable; false when the wait is given up.
  virtual bool wait(int sock) = 0;
  virtual void heard() = 0;
};

enum class Recv { Ok, Closed, TimedOut };

struct Frame {
  Header h{};
  std::string payload;
  int fd = -1;
};

// A payload longer than `max_len` ends the exchange as a broken one.
Recv recv_frame(int sock, Frame& f, Waiter* w, std::uint64_t max_len = 1ull << 32);

// A read-only view of a memory file received from the other side.
struct Mapped {
  const char* p = nullptr;
  std::size_t n = 0;
  Mapped(int fd, std::size_t len) : n(len) {
    if (fd >= 0 && len > 0) {
      void* m = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (m != MAP_FAILED) p = static_cast<const char*>(m);
    }
  }
  ~Mapped() {
    if (p) ::munmap(const_cast<char*>(p), n);
  }
  bool ok() const { return n == 0 || p; }
  std::string_view view() const { return p ? std::string_view(p, n) : std::string_view(); }
};

int new_memfd();

inline constexpr int kFixedSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// A helper's answer in a memory file is mapped only once the file can change no more and is
// exactly as long as the helper says: a file cut under the mapping would end the app with
// SIGBUS. The helper seals it; a file it left open to sealing is sealed here, which fails
// while the helper still maps it writable. Any other file is a broken answer.
bool answer_file_fixed(int fd, std::uint64_t len);

// A document's memory file is sealed before a helper gets it: one that cut it would end the
// app at its next read of the bytes (another share, the job run here), one that wrote to it
// would change what the others read. The app's own mapping stays writable.
void seal_lent(int fd);

// An outcome's encoding in three pieces, the text between the fields before it and those
// after it, so a large text goes out from where it is without being copied into a payload.
struct EncodedOutcome {
  std::string head, tail;
  std::string_view text;
  std::size_t size() const { return head.size() + text.size() + tail.size(); }
  std::string joined() const {
    std::string s;
    s.reserve(size());
    s.append(head).append(text).append(tail);
    return s;
  }
};

EncodedOutcome encode_outcome(const Outcome& o);

std::optional<Outcome> decode_outcome(std::string_view payload);

// Bytes [at, at + n) of the file `fd`, read into memory of this process; none when they
// cannot all be read.
std::optional<std::string> pread_string(int fd, std::uint64_t at, std::size_t n);

// A descriptor closed with its owner, unless taken from it.
struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// An outcome whose text stays in the answer's memory file `fd` (taken) of `n` bytes: its
// other fields are read out, the text is left where it is.
std::optional<Outcome> decode_outcome_in_file(int fd, std::uint64_t n);

}  // namespace wux::text_extract::pool
