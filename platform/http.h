#pragma once
// The one HTTP client of the process (libcurl over OpenSSL), shared by the live upload, the
// page's fetch bridge and the updater. Certificate and host-name checks are always on; what a
// request may reach (schemes, loopback, redirects) is its caller's policy.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wux::platform::http {

struct Header {
  std::string name, value;
};

// The parts of a URL the policies look at.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  bool credentials = false;  // a user name or password before the host
};
Result<UrlParts> parse_url(const std::string& url);
// localhost, 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);
// Resolves `ref` against `base` (a Location header).
Result<std::string> resolve_url(const std::string& base, const std::string& ref);

// A multipart part: a text value, or a stream of a declared length.
struct Part {
  std::string name;
  std::string value;     // text part
  std::string filename;  // stream part
  std::string content_type;
  std::uint64_t length = 0;
  // Fills at most n bytes; 0 is the end. An error fails the send with its text.
  std::function<Result<std::size_t>(char* buf, std::size_t n)> read;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  std::vector<Part> form;  // when not empty: a multipart/form-data body of known length
  long connect_timeout_ms = 0;
  long total_timeout_ms = 0;
  // Fewer than `low_speed_bytes` a second for `low_speed_seconds` ends the transfer (0: never).
  long low_speed_bytes = 0;
  long low_speed_seconds = 0;
  // The response body beyond this many bytes fails the read.
  std::uint64_t max_body = UINT64_MAX;
  // Set from another thread to end the transfer.
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The response head as it arrived.
struct Head {
  long status = 0;
  std::string status_text;
  std::string url;  // the URL that answered
  std::vector<Header> headers;
  // The body's length as the head announced it; -1 when it did not.
  std::int64_t content_length = -1;
  std::optional<std::string> header(std::string_view name) const;  // first of that name, any case
};

enum class Stage { Send, Body };
struct Failure {
  Stage stage = Stage::Send;  // Send: no response head; Body: the body could not be read
  std::string text;
};

struct Response {
  Head head;
  std::string body;
};

// Streams a response: on_head once the head is there, on_data for each piece of the body
// (false ends the transfer as cancelled). Redirects are not followed.
struct Sink {
  std::function<void(const Head&)> on_head;
  std::function<bool(std::string_view)> on_data;
};

// One connection's worth of state; a client serves one request at a time.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool valid() const { return curl_ != nullptr; }
  // Gives the head and the whole body, or the failure and where it happened.
  std::expected<Response, Failure> send(const Request& req);
  std::expected<Head, Failure> stream(const Request& req, const Sink& sink);

 private:
  void* curl_;
};

// Many transfers on one thread (libcurl's multi interface): no thread waits per transfer, at
// most `max_active` hold a connection at once and the rest wait their turn, in order of
// arrival. How the connections are shared out between callers is the caller's (an admission
// turn before start()); this bound only caps the whole. A transfer that hears nothing for a
// while is reported stalled, so that its caller may stop counting it. The callbacks run on
// that thread; each transfer's on_done comes exactly once, after which the callbacks are
// dropped.
class Multi {
 public:
  using Id = std::uint64_t;
  struct Callbacks {
    // False ends the transfer as cancelled.
    std::function<bool(const Head&)> on_head;
    // False ends the transfer as cancelled.
    std::function<bool(std::string_view)> on_data;
    std::function<void(std::expected<Head, Failure>)> on_done;
    // Once, when the transfer has received nothing (not a byte of head or body) for
    // `stall_ms` on the timer's clock.
    std::function<void()> on_stalled;
  };
  // Arms `fire` to run once after `ms` and gives what disarms it. With one, the request's
  // time-outs run on its clock; without, libcurl keeps them.
  using Timer = std::function<std::function<void()>(long ms, std::function<void()> fire)>;
  struct Options {
    std::size_t max_active = 64;
    // How long a transfer may hear nothing before it is reported stalled (0: never; it needs
    // the timer).
    long stall_ms = 0;
    // Idle connections kept for reuse.
    long max_idle_connections = 16;
    Timer timer;
    // The timer's clock in milliseconds: with it, a transfer whose total time is up when its
    // turn comes fails without starting, also before its timer is heard.
    std::function<std::int64_t()> now_ms;
    const char* thread_name = "wux-http";
  };
  explicit Multi(Options o);
  // Ends every transfer (on_done: cancelled) and joins the thread.
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  // Queues the request. The total time-out counts from here, the connect time-out from the
  // moment the transfer gets its turn; a transfer whose turn never came fails saying so.
  // Redirects are not followed.
  Id start(Request req, Callbacks cb);
  // Ends the transfer if it has not ended: on_done gets `text` (default: cancelled).
  void cancel(Id id, std::string text = {});
  // Transfers holding a connection, and waiting for their turn.
  std::size_t active() const;
  std::size_t waiting() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The peer a request to `url` connects to, as connections are shared out: scheme, host and
// port. Every loopback address names this machine, so there one port is one peer, whatever
// address or scheme names it.
std::string peer_of(const std::string& url);

// The status line's reason phrase ("OK"), empty when none was sent.
std::string reason_of(std::string_view status_line);

}  // namespace wux::platform::http
