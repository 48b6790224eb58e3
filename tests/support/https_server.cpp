/*
 * Gives network tests loopback peers: an HTTP or HTTPS server that records requests and answers as
 * told, and a listener that takes connections or lets them hang. A test authority signs a new
 * certificate for each TLS server, and clients trust it through a PEM file on disk. The accept
 * thread starts one thread per connection, which reads a request, records it, asks the current
 * handler for an answer and writes that out, then goes on to the next request. One mutex guards
 * the handler, the recorded requests and the lists of connections and threads, while the stop flag
 * and the counters are atomic. Destructors stop and join their threads before closing the
 * descriptors those threads use.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wux::test {
namespace {

EVP_PKEY* new_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("key generation failed");
  return k;
}

std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  // The pointer leads into the BIO's own buffer, so the bytes must be copied before BIO_free.
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, so the server can load it without
  // a password callback.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

// Adds one extension, its value written in OpenSSL's configuration syntax. The certificate must
// already hold its public key, because the value "hash" is computed from it, and must not be
// signed yet, because the signature covers the extensions. X509_add_ext stores a copy, so the
// local one is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (!e) throw std::runtime_error("bad certificate extension " + value);
  X509_add_ext(cert, e, -1);
  X509_EXTENSION_free(e);
}

// Returns an unsigned certificate that the caller owns. The caller still has to set the issuer,
// add the extensions and sign last. The key stays the caller's too, since the certificate takes
// its own reference.
X509* new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* c = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Validity begins an hour in the past, so a small clock difference does not make the certificate
  // "not yet valid". It ends 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400L * 30);
  X509_set_pubkey(c, key);
  X509_NAME* n = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

// Sends all n bytes or returns false. One call may take only a part, hence the loop; TLS writes
// are capped at 1 MiB so that the length fits an int. With n of 0 nothing is written and the
// result is true, which is how an empty body passes.
bool write_all(SSL* ssl, int fd, const char* p, std::size_t n) {
  while (n) {
    const int w = ssl ? SSL_write(ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)))
                      : static_cast<int>(::send(fd, p, n, MSG_NOSIGNAL));
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a plain char above 0x7F can
  // have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TestCa::TestCa() {
  EVP_PKEY* k = new_key();
  X509* c = new_cert(k, "Wux Test Authority", 1);
  // Issuer equals subject and the certificate is signed with its own key, which makes it a
  // self-signed root.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(c, c, NID_subject_key_identifier, "hash");
  X509_sign(c, k, EVP_sha256());
  key_ = k;
  cert_ = c;
  ca_pem_ = pem_of(c);
  // mkdtemp overwrites the X's in place, so the template must be a writable array.
  char tmpl[] = "/tmp/wux-ca-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ca_file_ = dir_ + "/ca.pem";
  std::ofstream(ca_file_) << ca_pem_;
}

TestCa::~TestCa() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

TestCa& test_ca() {
  static TestCa c;
  return c;
}

TestCa::Leaf TestCa::issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips) const {
  // Serial numbers start at 100, clear of the authority's own 1, and the atomic keeps them
  // distinct when several threads issue at once.
  static std::atomic<long> serial{100};
  EVP_PKEY* k = new_key();
  X509* c = new_cert(k, dns.empty() ? "server" : dns.front(), serial++);
  X509_set_issuer_name(c, X509_get_subject_name(static_cast<X509*>(cert_)));
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + ("IP:" + i);
  if (!san.empty()) add_ext(c, static_cast<X509*>(cert_), NID_subject_alt_name, san);
  add_ext(c, static_cast<X509*>(cert_), NID_basic_constraints, "CA:FALSE");
  add_ext(c, static_cast<X509*>(cert_), NID_ext_key_usage, "serverAuth");
  X509_sign(c, static_cast<EVP_PKEY*>(key_), EVP_sha256());
  Leaf l{pem_of(c), pem_of(k)};
  X509_free(c);
  EVP_PKEY_free(k);
  return l;
}

std::string Recorded::header(const std::string& name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return {};
}

HttpsServer::HttpsServer(const TestCa& ca, ServerOptions o) : opts_(std::move(o)) {
  // A client that goes away mid-answer must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  handler_ = [](const Recorded&) {
    Answer a;
    a.status = 404;
    a.reason = "Not Found";
    return a;
  };
  if (opts_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    const auto leaf = ca.issue(opts_.dns, opts_.ips);
    BIO* cb = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
      throw std::runtime_error("server certificate not usable");
    // The context holds its own references to certificate and key, so the local ones can go.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 256) != 0)
    throw std::runtime_error("cannot listen on loopback");
  // The port was left 0 at bind, so the kernel picked a free one; getsockname tells which.
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because the thread uses the listening socket and the TLS context.
  accept_ = std::thread([this] { accept_loop(); });
}

// The order matters. Once the accept thread is joined, no connection can be added. Shutting the
// sockets down then wakes threads blocked in a read, and they are joined without the lock, since
// serve() takes it too. Descriptors are closed only after that, so that no number is reused while
// a thread still holds it.
HttpsServer::~HttpsServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_.join();
  {
    std::lock_guard l(m_);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conns_) t.join();
  for (int fd : conn_fds_) ::close(fd);
  ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// Takes effect for requests recorded from now on; an answer already being made keeps the handler
// copied for it.
void HttpsServer::handle(Handler h) {
  std::lock_guard l(m_);
  handler_ = std::move(h);
}

std::string HttpsServer::url(const std::string& path, const std::string& host) const {
  return std::string(opts_.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
}

std::vector<Recorded> HttpsServer::requests() const {
  std::lock_guard l(m_);
  return requests_;
}

void HttpsServer::accept_loop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout has stop_ looked at again at least every 200 ms, even if nothing wakes the poll.
    if (::poll(&p, 1, 200) < 0 || stop_) return;
    if (!(p.revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    const int one = 1;
    // Without this, small writes could be held back and merged, and the pieces of a slow answer
    // would not leave one by one.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    std::lock_guard l(m_);
    conn_fds_.push_back(fd);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

// Serves one connection until the client closes, a write fails, the answer asks for a cut or the
// server stops. It only shuts the socket down; the destructor closes the descriptor.
void HttpsServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    // A client that rejects the certificate ends here: it counts in connections() but leaves no
    // recorded request.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
  auto rd = [&](char* b, std::size_t n) -> long {
    const long got = ssl ? SSL_read(ssl, b, static_cast<int>(n)) : ::read(fd, b, n);
    if (got > 0) bytes_ += static_cast<std::uint64_t>(got);
    return got;
  };
  // Holds bytes read but not yet used. Whatever arrives beyond a head belongs to its body, and
  // whatever arrives beyond the body starts the next request.
  std::string buf;
  std::vector<char> chunk(1 << 18);
  bool open = true;
  while (open && !stop_) {
    // The head.
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      const long n = rd(chunk.data(), chunk.size());
      if (n <= 0) {
        open = false;
        break;
      }
      buf.append(chunk.data(), static_cast<std::size_t>(n));
    }
    if (!open) break;
    Recorded r;
    r.raw_head = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    {
      const auto le = r.raw_head.find("\r\n");
      const std::string line = r.raw_head.substr(0, le);
      // The target lies between the first and last space: in "GET /a HTTP/1.1" they are at 3 and
      // 6, so it starts at 4 and is 6 - 3 - 1 = 2 characters long.
      const auto s1 = line.find(' '), s2 = line.rfind(' ');
      r.method = line.substr(0, s1);
      r.target = line.substr(s1 + 1, s2 - s1 - 1);
      std::size_t pos = le + 2;
      // Stops before the final two bytes, which are the blank line.
      while (pos < r.raw_head.size() - 2) {
        const auto e = r.raw_head.find("\r\n", pos);
        const std::string h = r.raw_head.substr(pos, e - pos);
        const auto c = h.find(':');
        if (c != std::string::npos) {
          std::string v = h.substr(c + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          r.headers.emplace_back(h.substr(0, c), v);
        }
        pos = e + 2;
      }
    }
    // The body: by Content-Length only (the client under test never sends chunks).
    std::uint64_t want = 0;
    if (auto cl = r.header("Content-Length"); !cl.empty()) want = std::stoull(cl);
    while (r.body_size < want) {
      if (buf.empty()) {
        const long n = rd(chunk.data(), chunk.size());
        if (n <= 0) {
          open = false;
          break;
        }
        buf.append(chunk.data(), static_cast<std::size_t>(n));
      }
      // If 4 body bytes are wanted and 10 are buffered, 4 are taken and 6 stay for the next
      // request.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(want - r.body_size, buf.size()));
      if (opts_.keep_bodies) r.body.append(buf, 0, take);
      buf.erase(0, take);
      r.body_size += take;
    }
    if (!open) break;
    Handler h;
    {
      // Recorded before the answer goes out, so a test that has its answer also finds the request
      // in requests(). The handler is copied and then run outside the lock, so it may call
      // requests() itself and a slow one does not hold up other connections.
      std::lock_guard l(m_);
      requests_.push_back(r);
      h = handler_;
    }
    const Answer a = h(r);
    if (a.close_before_head) break;
    // A body of 5 bytes with slow_chunks 3 announces 15; max() makes 0 count as one sending. An
    // answer cut in the body still announces the full length, which is how the client can tell
    // that bytes are missing.
    std::uint64_t length = a.huge_body ? a.huge_body : a.body.size() * std::max(1, a.slow_chunks);
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
    for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
    head += a.chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                      : "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    if (!write_all(ssl, fd, head.data(), head.size())) break;
    if (r.method == "HEAD") continue;
    // One piece of the body, framed as a chunk when the length is not announced.
    auto piece = [&](const char* data, std::size_t n) {
      if (!a.chunked) return write_all(ssl, fd, data, n);
      // A chunk of size zero would end the body, so an empty piece writes nothing. A piece of 26
      // bytes is framed with the size line "1a".
      if (n == 0) return true;
      char size[32];
      const int k = std::snprintf(size, sizeof size, "%zx\r\n", n);
      return write_all(ssl, fd, size, static_cast<std::size_t>(k)) && write_all(ssl, fd, data, n) &&
             write_all(ssl, fd, "\r\n", 2);
    };
    if (a.close_mid_body) {
      piece(a.body.data(), a.body.size() / 2);
      break;
    }
    if (a.huge_body) {
      std::string block(1 << 20, 'x');
      // The alphabet starts over with every block of 1 MiB, so the byte at offset i of the body is
      // 'a' + (i % 1048576) % 26.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
      std::uint64_t left = a.huge_body;
      bool ok = true;
      while (left && ok) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        ok = piece(block.data(), n);
        left -= n;
      }
      if (!ok) break;
    } else if (a.slow_chunks > 0) {
      bool ok = true;
      // stop_ is checked before each piece, so the destructor waits for about one pause, not for
      // the whole answer.
      for (int i = 0; i < a.slow_chunks && ok && !stop_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(a.slow_ms));
        ok = piece(a.body.data(), a.body.size());
      }
      if (!ok) break;
    } else if (!piece(a.body.data(), a.body.size())) {
      break;
    }
    // The zero-size chunk marks a complete body; the cut answers above leave the loop without it.
    if (a.chunked && !write_all(ssl, fd, "0\r\n\r\n", 5)) break;
    if (lower(r.header("Connection")) == "close") break;
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::shutdown(fd, SHUT_RDWR);
}

SilentServer::SilentServer(bool accept, const std::vector<std::string>& also) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, accept ? 1024 : 0) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  for (const auto& addr : also) {
    // Copies the address after the port is known, so each further address listens on the same
    // port.
    sockaddr_in b = a;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    also_fds_.push_back(fd);
    if (inet_pton(AF_INET, addr.c_str(), &b.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 || ::listen(fd, 1024) != 0)
      throw std::runtime_error("cannot listen on " + addr);
  }
  if (!accept) {
    // Fill the queue of one ourselves: the kernel then drops every further SYN unanswered.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The connect succeeds though no one accepts: the kernel completes the handshake and queues
    // the connection.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot connect");
    held_.push_back(fd);
    return;
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  accept_ = std::thread([this] {
    // Entry 0 is the wake pipe and the rest are listeners. The poll has no timeout, so a byte in
    // the pipe is what ends this thread.
    std::vector<pollfd> p{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (int fd : also_fds_) p.push_back({fd, POLLIN, 0});
    for (;;) {
      if (::poll(p.data(), p.size(), -1) < 0) continue;
      if (p[0].revents) return;
      for (std::size_t i = 1; i < p.size(); ++i) {
        if (!p[i].revents) continue;
        const int fd = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard l(m_);
        held_.push_back(fd);
      }
    }
  });
}

SilentServer::~SilentServer() {
  // Without accepting there is no thread and no pipe, and wake_ keeps its -1 values.
  if (accept_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    accept_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  for (int fd : held_) ::close(fd);
  for (int fd : also_fds_) ::close(fd);
  ::close(listen_fd_);
}

std::string SilentServer::url(const std::string& scheme, const std::string& path, const std::string& host) const {
  return scheme + "://" + host + ":" + std::to_string(port_) + path;
}

std::size_t SilentServer::connections() const {
  std::lock_guard l(m_);
  // When not accepting, held_ contains our own filling connect, which is not a client, so the
  // count is 0.
  return accept_.joinable() ? held_.size() : 0;
}

std::size_t connects_pending_to(int port) {
  // Each line: "sl local rem st ...", addresses as HEX_IP:HEX_PORT, state 02 is SYN-SENT.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::size_t n = 0;
  char want[8];
  // The file shows ports as four upper-case hex digits: 8080 becomes ":1F90", compared with the
  // last five characters of the remote address. Only the port is compared, not the IP.
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, rem, st;
    f >> sl >> local >> rem >> st;
    if (st == "02" && rem.size() > 5 && rem.compare(rem.size() - 5, 5, want) == 0) ++n;
  }
  return n;
}

}  // namespace wux::test
