// The wire's frames, the outcome's encoding and the memory files both sides map
// (helper_wire.h).
#include "src/text_extract/helper_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "src/text_extract/encoding.h"

namespace wux::text_extract::pool {

// The byte at `max` is the first one cut off; while it is a continuation byte the cut moves back,
// so a character across the limit is dropped whole. "a\xC3\xA9" with max 2 finds 0xA9 at 2, steps
// back to 0xC3 at 1 and gives "a".
std::string_view cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// Integers go out in the machine's own byte order, so both ends must share it.
void put32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void put64(std::string& s, std::uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }
void put_str(std::string& s, std::string_view v) {
  put64(s, v.size());
  s.append(v);
}

// One frame may take several sendmsg calls, so callers that share a socket must hold a lock around
// this. `fd` is duplicated to the receiver; the caller's own stays open and is still the caller's
// to close.
bool send_frame(int sock, std::uint32_t type, std::uint32_t flags, std::uint64_t job, std::string_view payload,
                int fd) {
  Header h{type, flags, job, payload.size()};
  iovec iov[2] = {{&h, sizeof h}, {const_cast<char*>(payload.data()), payload.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = payload.empty() ? 1 : 2;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    std::memset(cbuf, 0, sizeof cbuf);
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  std::size_t total = sizeof h + payload.size(), sent = 0;
  while (sent < total) {
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
    // The descriptor went with the first bytes; left in place, the control data would pass it
    // again with each further send.
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    // Advance the iovecs past what went out.
    std::size_t skip = static_cast<std::size_t>(n);
    // With a payload of 100 bytes, a send that took the header and 40 bytes drops the header's
    // entry with skip at 40, and the payload's entry becomes its last 60 bytes.
    while (msg.msg_iovlen > 0 && skip >= msg.msg_iov[0].iov_len) {
      skip -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + skip;
      msg.msg_iov[0].iov_len -= skip;
    }
  }
  return true;
}

namespace {
// Waits until the socket is readable, or until `w` gives up; false then.
bool wait_readable(int sock, Waiter* w) {
  if (w) return w->wait(sock);
  for (;;) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, -1) >= 0 || errno != EINTR) return true;  // an error: let the read report it
  }
}

// Reads exactly n bytes; a descriptor that arrives is kept in *fd.
Recv recv_exact(int sock, char* buf, std::size_t n, int* fd, Waiter* w) {
  std::size_t got = 0;
  while (got < n) {
    if (!wait_readable(sock, w)) return Recv::TimedOut;
    iovec iov{buf + got, n - got};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for more descriptors than the one kept, so that extra ones are seen below and closed
    // instead of piling up in this process.
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 4)];
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    ssize_t r = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Recv::Closed;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // cmsg_len counts its own header too: two descriptors leave 8 bytes after the subtraction,
      // so a count of 2.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int f;
        std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (fd && *fd < 0)
          *fd = f;
        else
          ::close(f);
      }
    }
    if (r == 0) return Recv::Closed;
    got += static_cast<std::size_t>(r);
    if (w) w->heard();
  }
  return Recv::Ok;
}
}  // namespace

// A descriptor may come with the header or the payload; the first is kept in f.fd, even when a
// later read fails. After a failure partway through a frame the socket no longer stands at a
// frame's start, so nothing further can be read from it sensibly.
Recv recv_frame(int sock, Frame& f, Waiter* w, std::uint64_t max_len) {
  f.fd = -1;
  Recv r = recv_exact(sock, reinterpret_cast<char*>(&f.h), sizeof f.h, &f.fd, w);
  if (r != Recv::Ok) return r;
  // Tested before the resize, so that a wild length asks for no memory.
  if (f.h.len > max_len) return Recv::Closed;
  f.payload.resize(f.h.len);
  if (f.h.len) r = recv_exact(sock, f.payload.data(), f.h.len, &f.fd, w);
  return r;
}

// Without MFD_ALLOW_SEALING the file would refuse every later seal.
int new_memfd() { return static_cast<int>(::memfd_create("wux-doc", MFD_CLOEXEC | MFD_ALLOW_SEALING)); }

bool answer_file_fixed(int fd, std::uint64_t len) {
  if (fd < 0 || len == 0) return false;
  int seals = ::fcntl(fd, F_GET_SEALS);
  // Seals the sender left out are added here, then read back, so the decision rests on what the
  // kernel reports.
  if (seals >= 0 && (seals & kFixedSeals) != kFixedSeals && ::fcntl(fd, F_ADD_SEALS, kFixedSeals | F_SEAL_SEAL) == 0)
    seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & kFixedSeals) != kFixedSeals) return false;
  // The size is read only once the seals are known to be there; read earlier, it could still
  // change.
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == len;
}

// F_SEAL_FUTURE_WRITE leaves writable mappings that already exist working, where F_SEAL_WRITE
// would be refused because of them.
void seal_lent(int fd) { (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE); }

// The text is not copied: e.text views o.text, so `o` must outlive the result unchanged. The head
// is 4 + 4 + 4 + 8 = 20 bytes, which is kOutcomeHead.
EncodedOutcome encode_outcome(const Outcome& o) {
  EncodedOutcome e;
  put32(e.head, static_cast<std::uint32_t>(o.status));
  put32(e.head, o.a);
  put32(e.head, o.b);
  put64(e.head, o.text.size());
  e.text = o.text;
  // The count's 8 bytes, then 8 and the content for each item: "ab" and "cde" make 8 + 10 + 11 =
  // 29.
  std::size_t total = 8;
  for (auto& i : o.items) total += 8 + i.size();
  encoding::reserve_text(e.tail, total, total);
  put64(e.tail, o.items.size());
  for (auto& i : o.items) put_str(e.tail, i);
  return e;
}

namespace {
// The fields an outcome's encoding has before its text.
constexpr std::size_t kOutcomeHead = 20;

// The outcome's items, from the encoding's tail.
bool decode_items(Reader& r, Outcome& o) {
  // Each item takes at least its 8-byte length.
  std::uint64_t n = r.u64();
  // Refuses an impossible count before reserve would ask for its memory.
  if (!r.ok || n > r.s.size() / 8) return false;
  o.items.reserve(n);
  for (std::uint64_t i = 0; i < n && r.ok; ++i) o.items.emplace_back(r.str());
  return r.ok;
}

// The outcome's fields before its text.
bool decode_head(Reader& r, Outcome& o) {
  const std::uint32_t st = r.u32();
  if (st > 2) return false;
  o.status = static_cast<Verdict>(st);
  o.a = r.u32();
  o.b = r.u32();
  return r.ok;
}
}  // namespace

std::optional<Outcome> decode_outcome(std::string_view payload) {
  Reader r{payload};
  Outcome o;
  if (!decode_head(r, o)) return std::nullopt;
  const auto v = r.str();
  encoding::reserve_text(o.text, v.size(), v.size());
  o.text.assign(v);
  if (!decode_items(r, o)) return std::nullopt;
  return o;
}

namespace {
// Bytes [at, at + n) of the file `fd` into `dst`; false when they cannot all be read.
bool pread_all(int fd, std::uint64_t at, char* dst, std::size_t n) {
  // pread leaves the file's offset alone, so readers of one descriptor don't disturb each other. A
  // zero return means the file ended too soon.
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::pread(fd, dst + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}
}  // namespace

std::optional<std::string> pread_string(int fd, std::uint64_t at, std::size_t n) {
  std::string out;
  bool ok = true;
  // The operation is told the room made, which may be more than was asked for.
  out.resize_and_overwrite(n, [&](char* d, std::size_t) {
    // The callback can only return a length, so a failed read is carried out through `ok`.
    ok = pread_all(fd, at, d, n);
    return n;
  });
  if (!ok) return std::nullopt;
  return out;
}

// Takes over `fd`, on failure too. Only the head and the items are read; the text stays in the
// file, reachable through in_file. With n = 1000 and a text of 900 bytes, the items are the 80
// bytes from 920 on.
std::optional<Outcome> decode_outcome_in_file(int fd, std::uint64_t n) {
  OwnedFd owned{fd};
  char head[kOutcomeHead];
  if (n < kOutcomeHead || !pread_all(fd, 0, head, kOutcomeHead)) return std::nullopt;
  Reader r{std::string_view(head, kOutcomeHead)};
  Outcome o;
  if (!decode_head(r, o)) return std::nullopt;
  const std::uint64_t len = r.u64();
  // n is at least kOutcomeHead here, so the subtraction cannot wrap, as adding to an unchecked len
  // could.
  if (len > n - kOutcomeHead) return std::nullopt;
  const auto tail = pread_string(fd, kOutcomeHead + len, static_cast<std::size_t>(n - kOutcomeHead - len));
  if (!tail) return std::nullopt;
  Reader t{*tail};
  if (!decode_items(t, o)) return std::nullopt;
  // The exchange leaves -1 behind, so that the TextInFile alone closes the descriptor.
  if (len > 0) o.in_file = std::make_shared<TextInFile>(std::exchange(owned.fd, -1), kOutcomeHead, len);
  return o;
}

// ---- TextInFile ----

TextInFile::~TextInFile() {
  if (fd_ >= 0) ::close(fd_);
}

// `at` is tested first so that size_ - at cannot wrap. Of 100 bytes, 10 can be read from 90, but
// 11 are refused rather than running into the items.
bool TextInFile::read(std::uint64_t at, char* dst, std::size_t n) const {
  return at <= size_ && n <= size_ - at && pread_all(fd_, offset_ + at, dst, n);
}

std::optional<std::string> TextInFile::whole() const {
  return pread_string(fd_, offset_, static_cast<std::size_t>(size_));
}

}  // namespace wux::text_extract::pool
