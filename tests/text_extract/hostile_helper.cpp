// An extraction helper that a document has taken over: it speaks the helper's protocol on
// fd 3 and answers each request as the document's first word tells it, with answers that lie
// about their sizes or change after they went out, that stop half-way, come twice or come
// behind a flood of log records. Any other document it answers honestly, with its bytes as the
// text. Started by the tests in place of the real helper; with WUX_HOSTILE_HELPER_STARTS set,
// each one adds its PID to that file as it starts.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kSock = 3;
constexpr std::uint32_t kRequest = 1, kLog = 2, kResponse = 3, kBeat = 4, kViaMemfd = 1;

struct Header {
  std::uint32_t type, flags;
  std::uint64_t job, len;
};

// The job of the request at hand: every frame sent names it.
std::uint64_t g_job = 0;

void put32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void put64(std::string& s, std::uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }

bool read_all(char* p, std::size_t n, int* fd) {
  while (n > 0) {
    iovec iov{p, n};
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = cbuf;
    m.msg_controllen = sizeof cbuf;
    const ssize_t r = ::recvmsg(kSock, &m, 0);
    if (r <= 0) return false;
    if (cmsghdr* c = CMSG_FIRSTHDR(&m); c && c->cmsg_type == SCM_RIGHTS) std::memcpy(fd, CMSG_DATA(c), sizeof(int));
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool send_frame(std::uint32_t type, std::uint32_t flags, std::uint64_t len, std::string_view payload, int fd = -1) {
  Header h{type, flags, g_job, len};
  iovec iov[2] = {{&h, sizeof h}, {const_cast<char*>(payload.data()), payload.size()}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = payload.empty() ? 1 : 2;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))]{};
  if (fd >= 0) {
    m.msg_control = cbuf;
    m.msg_controllen = sizeof cbuf;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  return ::sendmsg(kSock, &m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof h + payload.size());
}

// An Ok answer, encoded as the app reads it.
std::string answer(std::string_view text, std::uint32_t a = 0, std::uint32_t b = 0,
                   const std::vector<std::string>& items = {}) {
  std::string s;
  put32(s, 0);
  put32(s, a);
  put32(s, b);
  put64(s, text.size());
  s.append(text);
  put64(s, items.size());
  for (const auto& i : items) {
    put64(s, i.size());
    s.append(i);
  }
  return s;
}

struct Request {
  std::uint32_t kind = 0, a = 0, b = 0, part = 0, parts = 1;
  std::string doc;
  int fd = -1;
};

int memfd_with(std::string_view bytes, unsigned flags) {
  const int fd = static_cast<int>(::memfd_create("hostile", flags));
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 ||
      ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    ::_exit(2);
  return fd;
}

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// Answers through a memory file holding `bytes` while stating `stated` as its length.
bool via_memfd(int fd, std::uint64_t stated) {
  std::string head;
  put64(head, stated);
  return send_frame(kResponse, kViaMemfd, head.size(), head, fd);
}

bool via_inline(std::string_view s) { return send_frame(kResponse, 0, s.size(), s); }

bool respond(const Request& q) {
  // Large enough that the item count lies past the first pages of the file.
  const std::string big = answer(std::string(1 << 20, 'x'));
  const std::string_view doc = q.doc;
  const auto word = doc.substr(0, doc.find_first_of(" :,"));
  if (word == "short") {
    // Sealed, but only its first page is there.
    const int fd = memfd_with(std::string_view(big).substr(0, 4096), MFD_ALLOW_SEALING);
    ::fcntl(fd, F_ADD_SEALS, kSeals);
    return via_memfd(fd, big.size());
  }
  if (word == "long") {
    const int fd = memfd_with(big + std::string(4096, '\0'), MFD_ALLOW_SEALING);
    ::fcntl(fd, F_ADD_SEALS, kSeals);
    return via_memfd(fd, big.size());
  }
  if (word == "shrink") {
    // Unsealed and still mapped writable here, so no seal can be added to it; cut down once
    // the answer is out.
    const int fd = memfd_with(big, MFD_ALLOW_SEALING);
    void* m = ::mmap(nullptr, big.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) ::_exit(2);
    const bool ok = via_memfd(fd, big.size());
    if (::ftruncate(fd, 4096) != 0) ::_exit(2);
    return ok;
  }
  if (word == "unsealable") {
    const int fd = memfd_with(big, 0);
    const bool ok = via_memfd(fd, big.size());
    if (::ftruncate(fd, 4096) != 0) ::_exit(2);
    return ok;
  }
  if (word == "pipe") {
    int p[2];
    if (::pipe(p) != 0) ::_exit(2);
    return via_memfd(p[0], big.size());
  }
  if (word == "unsealed") {
    // A memory file the app can still seal: it does, and reads it.
    const std::string s = answer("sealed by the app");
    const int fd = memfd_with(s, MFD_ALLOW_SEALING);
    const bool ok = via_memfd(fd, s.size());
    ::close(fd);
    return ok;
  }
  if (word == "damaged") {
    // Sealed and whole, but its text is not UTF-8 throughout.
    const std::string s = answer("line one\nbad \xFF byte");
    const int fd = memfd_with(s, MFD_ALLOW_SEALING);
    ::fcntl(fd, F_ADD_SEALS, kSeals);
    const bool ok = via_memfd(fd, s.size());
    ::close(fd);
    return ok;
  }
  if (word == "frame") {
    // A header that claims a gigabyte of payload, and no payload.
    send_frame(kResponse, 0, 1ull << 30, {});
    return false;
  }
  if (word == "cut" && q.kind == 2) {
    // Cuts the document the app lent it, and answers its share of the pages as one that met
    // a problem, so the app reads them again.
    (void)!::ftruncate(q.fd, 0);
    const std::uint32_t n = q.b - q.a + 1;
    return via_inline(answer("", n, 1, std::vector<std::string>((n - q.part + q.parts - 1) / q.parts, "page")));
  }
  if (word == "silent") {
    // Half an answer, then silence: stopped here until it is killed.
    const std::string s = answer(doc);
    send_frame(kResponse, 0, s.size(), std::string_view(s).substr(0, s.size() / 2));
    for (;;) ::pause();
  }
  if (word == "twice") {
    // The answer, and a second one nobody asked for, which the next job would read first.
    return via_inline(answer(doc)) && via_inline(answer("a second answer nobody asked for"));
  }
  if (word == "flood") {
    // Twenty thousand log records of a kilobyte each before the answer.
    for (int i = 0; i < 20'000; ++i) {
      std::string rec;
      put32(rec, 2);
      const std::string_view target = "wux_agent_desktop_lib::text_extract";
      put64(rec, target.size());
      rec.append(target);
      const std::string message = "flood " + std::to_string(i) + " " + std::string(1000, 'f');
      put64(rec, message.size());
      rec.append(message);
      if (!send_frame(kLog, 0, rec.size(), rec)) return false;
    }
    return via_inline(answer("flooded"));
  }
  if (word == "pages" && q.kind == 4) {
    // A last page past the document's three.
    return via_inline(answer("", 3, 9));
  }
  return via_inline(answer(doc));
}

}  // namespace

int main() {
  if (const char* starts = std::getenv("WUX_HOSTILE_HELPER_STARTS")) {
    const int fd = ::open(starts, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string line = std::to_string(::getpid()) + "\n";
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 2;
    ::close(fd);
  }
  for (;;) {
    Header h{};
    int fd = -1;
    if (!read_all(reinterpret_cast<char*>(&h), sizeof h, &fd)) return 0;
    std::vector<char> payload(h.len);
    if (h.len && !read_all(payload.data(), payload.size(), &fd)) return 0;
    if (h.type != kRequest) continue;
    g_job = h.job;
    // kind, a, b, has_data, the document's length, the path, part and parts.
    Request q;
    q.fd = fd;
    std::uint64_t len = 0, path_len = 0;
    if (payload.size() < 32) return 0;
    std::memcpy(&q.kind, payload.data(), 4);
    std::memcpy(&q.a, payload.data() + 4, 4);
    std::memcpy(&q.b, payload.data() + 8, 4);
    std::memcpy(&len, payload.data() + 16, 8);
    std::memcpy(&path_len, payload.data() + 24, 8);
    if (payload.size() < 40 + path_len) return 0;
    std::memcpy(&q.part, payload.data() + 32 + path_len, 4);
    std::memcpy(&q.parts, payload.data() + 36 + path_len, 4);
    // A PDF job lends the open file itself: its head is enough.
    q.doc.resize(len > 0 ? len : 4096);
    const ssize_t got = fd >= 0 ? ::pread(fd, q.doc.data(), q.doc.size(), 0) : 0;
    q.doc.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    // The app reads a plain text itself, so the tests mark theirs; the mark is not the text.
    if (q.doc.starts_with("\xEF\xBB\xBF")) q.doc.erase(0, 3);
    const bool ok = send_frame(kBeat, 0, 0, {}) && respond(q);
    if (fd >= 0) ::close(fd);
    if (!ok) return 0;
  }
}
