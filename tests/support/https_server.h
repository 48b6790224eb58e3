#pragma once
// HTTPS (or plain HTTP) servers on loopback for the network tests: raw sockets plus OpenSSL,
// a certificate authority made at test time, the exact bytes of every request kept, and
// answers that misbehave on purpose (slow, closed early, cut in the body, huge, redirects).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wux::test {

// A certificate authority made now; it issues server certificates for the names given.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  const std::string& cert_pem() const { return ca_pem_; }
  // A PEM file with the authority's certificate, for the client to trust.
  const std::string& ca_file() const { return ca_file_; }
  struct Leaf {
    std::string cert_pem, key_pem;
  };
  // A certificate for DNS names and IP addresses, signed by this authority.
  Leaf issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips) const;

 private:
  void* key_ = nullptr;   // EVP_PKEY
  void* cert_ = nullptr;  // X509
  std::string ca_pem_, ca_file_, dir_;
};

// The one authority of the test process, made on first use.
TestCa& test_ca();

// One request as it arrived.
struct Recorded {
  std::string raw_head;  // request line and headers, with the blank line
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;            // as sent (when kept)
  std::uint64_t body_size = 0;  // bytes of body read
  std::string header(const std::string& name) const;  // first of that name, any case; empty when none
};

// How to answer one request.
struct Answer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added (unless chunked)
  std::string body;
  // Misbehaviour.
  bool close_before_head = false;
  bool close_mid_body = false;   // sends the head and half the body, then closes
  std::uint64_t huge_body = 0;   // a generated body of this many bytes instead of `body`
  int slow_chunks = 0;           // sends `body` this many times, one piece per slow_ms
  int slow_ms = 0;
  bool chunked = false;          // no length announced: the body goes in chunks
};

struct ServerOptions {
  bool tls = true;
  std::vector<std::string> dns{"localhost"};
  std::vector<std::string> ips{"127.0.0.1"};
  bool keep_bodies = true;  // false: bodies are counted, not kept (large uploads)
};

class HttpsServer {
 public:
  using Handler = std::function<Answer(const Recorded&)>;
  HttpsServer(const TestCa& ca, ServerOptions o = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  // The answer for every request (by default 404).
  void handle(Handler h);
  int port() const { return port_; }
  // "https://127.0.0.1:<port><path>" (or http, or another host name).
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
  std::vector<Recorded> requests() const;
  std::size_t connections() const { return connections_.load(); }
  // Bytes read from clients so far (a TLS hello sent to a plain server counts too).
  std::uint64_t bytes_received() const { return bytes_.load(); }

 private:
  void accept_loop();
  void serve(int fd);
  ServerOptions opts_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread accept_;
  mutable std::mutex m_;
  Handler handler_;
  std::vector<Recorded> requests_;
  std::vector<std::thread> conns_;
  std::vector<int> conn_fds_;
};

// A loopback listener that never answers. Accepting, it takes every connection and holds it
// open, reading nothing: a server that has stalled. Not accepting, its queue of one fills and
// further connects get no answer at all, as with a black-holed address. `also`: further
// loopback addresses (127.0.0.2, ...) it listens on at the same port, one server under
// several names.
class SilentServer {
 public:
  explicit SilentServer(bool accept = true, const std::vector<std::string>& also = {});
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }
  std::string url(const std::string& scheme, const std::string& path = "/", const std::string& host = "127.0.0.1") const;
  std::size_t connections() const;

 private:
  int listen_fd_ = -1;
  std::vector<int> also_fds_;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::vector<int> held_;  // our own connects that fill the queue, or the accepted ones
  mutable std::mutex m_;
  std::thread accept_;
};

// Sockets of this machine (all processes) in the SYN-SENT state towards a loopback port.
std::size_t connects_pending_to(int port);

}  // namespace wux::test
