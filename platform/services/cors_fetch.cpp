#include "platform/services/cors_fetch.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "base/base64.h"
#include "base/huge_pages.h"
#include "platform/admission.h"
#include "platform/http.h"
#include "platform/services/service_table.h"

namespace wux::platform {
namespace {


std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Headers the client writes itself: a page's value would disagree with the framing.
bool is_framing_header(const std::string& lname) {
  static constexpr std::string_view kNames[] = {"content-length", "host", "connection", "transfer-encoding", "expect",
                                                "keep-alive", "te", "trailer", "upgrade"};
  return std::find(std::begin(kNames), std::end(kNames), lname) != std::end(kNames);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string origin_of(const std::string& url) {
  auto p = http::parse_url(url);
  if (!p) return {};
  // The port is part of the origin; the parsed parts leave it out, so compare the prefix.
  const auto start = url.find("//");
  const auto end = url.find_first_of("/?#", start == std::string::npos ? 0 : start + 2);
  return lower(url.substr(0, end));
}

ordered_json head_json(const http::Head& h) {
  ordered_json headers = ordered_json::array();
  for (const auto& x : h.headers) headers.push_back(ordered_json::array({x.name, x.value}));
  return ordered_json{{"status", h.status}, {"statusText", h.status_text}, {"url", h.url}, {"headers", headers}};
}

// A body as the JSON text of its Base64, encoded as the bytes arrive: nothing in it needs
// escaping, and the answer is this text as it stands. Bodies can be hundreds of megabytes, so
// none is held twice: a body of announced length is encoded into its one text; one of unknown
// length goes on, past its first block, in blocks of its own that are never moved (a text
// grown by doubling would hold its old copy beside the new one), joined once at the end, each
// block let go as it is copied.
class Base64Text {
 public:
  Base64Text() : text_(1, '"') {}
  void reserve(std::uint64_t n) { grow_head(static_cast<std::size_t>((n + 2) / 3 * 4 + 2)); }
  void append(std::string_view d) {
    auto* in = reinterpret_cast<const unsigned char*>(d.data());
    std::size_t n = d.size();
    while (carried_ && n && carried_ < 3) {
      carry_[carried_++] = *in++;
      --n;
    }
    if (carried_ == 3) {
      encode(carry_, 3);
      carried_ = 0;
    }
    const std::size_t whole = n / 3 * 3;
    encode(in, whole);
    for (std::size_t i = whole; i < n; ++i) carry_[carried_++] = in[i];
  }
  // The finished text (the padding and the closing quote added); the object is empty after.
  std::string take() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string tail;
    if (carried_) {
      const std::uint32_t v = (carry_[0] << 16) | (carried_ == 2 ? carry_[1] << 8 : 0);
      tail += kAlphabet[(v >> 18) & 63];
      tail += kAlphabet[(v >> 12) & 63];
      tail += carried_ == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      tail += '=';
      carried_ = 0;
    }
    tail += '"';
    std::string out;
    if (blocks_.empty()) {
      out = std::move(text_);
    } else {
      std::size_t total = text_.size() + tail.size();
      for (const auto& b : blocks_) total += b.used;
      out.reserve(total);
      advise_huge_pages(out, std::size_t{32} << 20);
      out += text_;
      std::string().swap(text_);
      for (auto& b : blocks_) {
        out.append(b.data.get(), b.used);
        b.data.reset();
      }
    }
    out += tail;
    clear();
    return out;
  }
  void clear() {
    std::string().swap(text_);
    blocks_.clear();
    carried_ = 0;
  }

 private:
  // A multiple of 4 (whole Base64 groups) and of the page size.
  static constexpr std::size_t kBlock = std::size_t{4} << 20;
  struct Unmap {
    void operator()(char* p) const { ::munmap(p, kBlock); }
  };
  struct Block {
    std::unique_ptr<char, Unmap> data;
    std::size_t used = 0;
  };

  // Two characters for every 12 bits.
  static const std::array<std::uint16_t, 4096>& pairs() {
    static const auto table = [] {
      static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::array<std::uint16_t, 4096> t{};
      for (unsigned i = 0; i < 4096; ++i) {
        const char two[2] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
        std::memcpy(&t[i], two, 2);
      }
      return t;
    }();
    return table;
  }
  static void encode_to(char* o, const unsigned char* in, std::size_t n) {
    const auto& t = pairs();
    for (std::size_t i = 0; i < n; i += 3, o += 4) {
      const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
      std::memcpy(o, &t[v >> 12], 2);
      std::memcpy(o + 2, &t[v & 0xfff], 2);
    }
  }
  void grow_head(std::size_t capacity) {
    text_.reserve(capacity);
    advise_huge_pages(text_, std::size_t{32} << 20);
  }
  // Characters the text can take where it ends now, without moving.
  std::size_t room() const {
    return blocks_.empty() ? text_.capacity() - text_.size() : kBlock - blocks_.back().used;
  }
  // Room for at least one group, `want` characters if the first block can still give them.
  void make_room(std::size_t want) {
    if (blocks_.empty() && text_.capacity() < kBlock) {
      grow_head(std::min(std::max(text_.size() + want, text_.capacity() * 2), kBlock));
      if (room() >= 4) return;
    }
    void* m = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    blocks_.push_back(Block{std::unique_ptr<char, Unmap>(static_cast<char*>(m)), 0});
  }
  void encode(const unsigned char* in, std::size_t n) {
    while (n) {
      if (room() < 4) make_room(n / 3 * 4);
      const std::size_t part = std::min(n, room() / 4 * 3);
      const std::size_t add = part / 3 * 4;
      if (blocks_.empty()) {
        const std::size_t at = text_.size();
        text_.resize_and_overwrite(at + add, [&](char* out, std::size_t size) {
          encode_to(out + at, in, part);
          return size;
        });
      } else {
        Block& b = blocks_.back();
        encode_to(b.data.get() + b.used, in, part);
        b.used += add;
      }
      in += part;
      n -= part;
    }
  }

  std::string text_;
  std::vector<Block> blocks_;
  unsigned char carry_[3] = {};
  int carried_ = 0;
};

std::string budget_text() {
  return fmt::format("the fetch requests of this page would hold more than {} bytes of response bodies",
                     CorsFetchService::kMaxBufferedPerWindow);
}

// The bound is the window's: when other pages of the window hold part of it, the text says so.
std::string shared_budget_text(const std::string& window, std::uint64_t others) {
  return fmt::format(
      "the fetch requests of window `{}` would hold more than {} bytes of response bodies: its pages share that "
      "limit, and its other pages hold {} of them",
      window, CorsFetchService::kMaxBufferedPerWindow, others);
}

// Who takes turns for connections: a window's page. One page connection may play several
// windows (headless); each has its own share.
std::string caller_of(const std::string& window, std::uintptr_t page) {
  return page ? caller_key(window, page) + "/" + window : caller_key(window, 0);
}

}  // namespace

// The body bytes the requests of each window hold, and of each of its pages.
struct CorsFetchService::Ledger {
  using Page = std::pair<std::string, std::uintptr_t>;
  std::mutex m;
  std::map<std::string, std::uint64_t> held;
  std::map<Page, std::uint64_t> by_page;
  // The refusal when `n` more bytes do not fit the window's bound.
  std::optional<std::string> take(const Page& page, std::uint64_t n) {
    std::lock_guard l(m);
    auto& h = held[page.first];
    if (h + n > kMaxBufferedPerWindow) {
      auto it = by_page.find(page);
      const std::uint64_t others = h - (it == by_page.end() ? 0 : it->second);
      if (h == 0) held.erase(page.first);
      return others ? shared_budget_text(page.first, others) : budget_text();
    }
    h += n;
    by_page[page] += n;
    return std::nullopt;
  }
  void give(const Page& page, std::uint64_t n) {
    std::lock_guard l(m);
    const auto less = [n](auto& map, auto it) {
      if (it == map.end()) return;
      it->second -= std::min(it->second, n);
      if (it->second == 0) map.erase(it);
    };
    less(held, held.find(page.first));
    less(by_page, by_page.find(page));
  }
};

namespace {

// One request's share of its page's bytes, given back when the body is answered or dropped.
class Hold {
 public:
  Hold(std::shared_ptr<CorsFetchService::Ledger> ledger, std::string window, std::uintptr_t page)
      : ledger_(std::move(ledger)), page_(std::move(window), page) {}
  ~Hold() { clear(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // The refusal when the request's bodies cannot grow to `n` bytes.
  std::optional<std::string> grow_to(std::uint64_t n) {
    if (n <= bytes_) return std::nullopt;
    if (auto refused = ledger_->take(page_, n - bytes_)) return refused;
    bytes_ = n;
    return std::nullopt;
  }
  void clear() {
    if (bytes_) ledger_->give(page_, bytes_);
    bytes_ = 0;
  }

 private:
  std::shared_ptr<CorsFetchService::Ledger> ledger_;
  CorsFetchService::Ledger::Page page_;
  std::uint64_t bytes_ = 0;
};

}  // namespace

struct CorsFetchService::Pending {
  Pending(std::shared_ptr<Ledger> ledger, std::string w, std::uintptr_t pg)
      : window(std::move(w)), page(pg), hold(std::move(ledger), window, page) {}
  std::string window;
  std::uintptr_t page = 0;  // the page connection that made it (0: the window's own page)
  std::uint64_t rid = 0;
  // The request of the hop to come: redirects change it.
  http::Request req;

  std::mutex m;
  enum class Stage { Made, Sent, Done } stage = Stage::Made;
  bool cancelled = false;
  bool claimed = false;            // the body's one answer is being given
  http::Multi::Id transfer = 0;    // the hop in flight
  Admission::AskId ask = 0;        // the turn asked for, until it comes
  std::int64_t deadline_ms = 0;    // of the whole fetch, on the application's clock
  ReplyRef send_reply, body_reply;
  std::optional<std::string> error;

  // The transfer thread's own until the stage is Done.
  int hops = 0;
  std::optional<std::string> location;  // this hop is a redirect to there
  std::optional<std::string> failure;   // why the bridge ended this hop
  std::uint64_t received = 0;
  Base64Text body;
  Hold hold;
  // The connection's turn, kept from the first hop to the last: every hop is charged to the
  // window and the peer the page asked for.
  Admission::Grant slot;
};

CorsFetchService::CorsFetchService() : ledger_(std::make_shared<Ledger>()) {}

CorsFetchService::~CorsFetchService() {
  std::map<std::uint64_t, std::shared_ptr<Pending>> all;
  {
    std::lock_guard l(m_);
    all.swap(requests_);
  }
  for (auto& [id, p] : all) cancel_transfer(*p);
  // Joins the transfer thread: no callback runs after this.
  multi_.reset();
  slots_.reset();
}

void CorsFetchService::drop_where(const std::function<bool(const Pending&)>& gone) {
  std::vector<std::shared_ptr<Pending>> dropped;
  {
    std::lock_guard l(m_);
    std::erase_if(requests_, [&](const auto& e) {
      if (!gone(*e.second)) return false;
      dropped.push_back(e.second);
      return true;
    });
  }
  for (auto& p : dropped) cancel_transfer(*p);
}

void CorsFetchService::window_closed(CoreApp& app, const std::string& label) {
  // A label that has no window (the notification page's) has no close of its own: its
  // requests go with any window's.
  std::map<std::string, bool> windowless;
  drop_where([&](const Pending& p) {
    if (p.window == label) return true;
    auto it = windowless.find(p.window);
    if (it == windowless.end()) it = windowless.emplace(p.window, app.window(p.window) == nullptr).first;
    return it->second;
  });
}

void CorsFetchService::page_gone(CoreApp&, const GonePage& page) {
  drop_where([&](const Pending& p) { return page.made(p.window, p.page); });
}

std::size_t CorsFetchService::alive() const {
  std::lock_guard l(m_);
  return requests_.size();
}

std::shared_ptr<CorsFetchService::Pending> CorsFetchService::take(std::uint64_t rid, const std::string& window,
                                                                  bool remove) {
  std::lock_guard l(m_);
  auto it = requests_.find(rid);
  // A page reaches only its own requests.
  if (it == requests_.end() || it->second->window != window) return nullptr;
  auto p = it->second;
  if (remove) requests_.erase(it);
  return p;
}

http::Multi& CorsFetchService::transfers(CoreApp& app) {
  std::lock_guard l(m_);
  if (!multi_) {
    app_ = &app;
    // The application's clock outlives its runtime, which goes before the services do.
    clock_ = &app.runtime().clock();
    // The turns: a page that asks for a peer with nothing in flight finds room at once; a
    // stalled transfer leaves its window's share but keeps its peer's.
    slots_ = std::make_unique<Admission>(
        app.runtime(), Admission::Options{.what = "Timeout was reached: the request never started",
                                          .capacity = kMaxTransfers,
                                          .per_caller = kMaxTransfersPerWindow,
                                          .per_group = kMaxTransfersPerHost,
                                          .wait_limit = Millis(kTotalTimeoutMs),
                                          .max_let_off = kMaxStalledLetOff,
                                          .let_off_caller_only = true});
    http::Multi::Options o;
    o.max_active = kMaxTransfers;
    o.stall_ms = kStalledAfterMs;
    o.thread_name = "wux-fetch";
    // The time-outs run on the application's clock (a virtual one in the simulation).
    o.timer = [life = app.runtime().life()](long ms, std::function<void()> fire) -> std::function<void()> {
      auto l = life.lock();
      if (!l) return {};
      std::lock_guard g(l->m);
      if (!l->rt) return {};
      const auto id = l->rt->after(Millis(ms), std::move(fire));
      return [life, id] { Runtime::cancel(life, id); };
    };
    o.now_ms = [clock = clock_] { return clock->mono_ms(); };
    multi_ = std::make_unique<http::Multi>(std::move(o));
  }
  return *multi_;
}

// Ends the request where it stands: its transfer stops, and the answers still owed are given.
void CorsFetchService::cancel_transfer(Pending& p) {
  ReplyRef send, body;
  http::Multi::Id id = 0;
  Admission::AskId ask = 0;
  {
    std::lock_guard l(p.m);
    if (p.cancelled) return;
    p.cancelled = true;
    id = p.stage == Pending::Stage::Sent ? p.transfer : 0;
    ask = p.stage == Pending::Stage::Sent ? p.ask : 0;
    send = std::move(p.send_reply);
    if (!p.claimed) body = std::move(p.body_reply);
    p.claimed = true;
  }
  if (id || ask) {
    std::lock_guard l(m_);
    if (id && multi_) multi_->cancel(id);
    if (ask && slots_) slots_->cancel(ask, "the request was cancelled");
  }
  if (body) body->reject("Request cancelled");
  if (send) send->reject("the request was cancelled");
}

// The request waits for its turn (holding no thread), at most until its total time is up.
void CorsFetchService::admit(const std::shared_ptr<Pending>& p) {
  const std::string caller = caller_of(p->window, p->page);
  const Admission::Key key{caller, caller + " " + http::peer_of(p->req.url)};
  const std::uint64_t rid = p->rid;
  const auto ask = slots_->acquire(
      key, 1,
      [this, p, rid](Result<Admission::Grant> g) {
        if (!g) return on_hop_done(p, rid, g.error());
        {
          std::lock_guard l(p->m);
          if (p->cancelled) return;
          p->slot = std::move(*g);
        }
        // Out of time as the turn came: it never started.
        if (clock_->mono_ms() >= p->deadline_ms)
          return on_hop_done(p, rid,
                             fmt::format("Timeout was reached: the request never started: its turn did not come "
                                         "within {} milliseconds",
                                         kTotalTimeoutMs));
        start_hop(p);
      },
      Millis(kTotalTimeoutMs));
  bool cancelled;
  {
    std::lock_guard l(p->m);
    p->ask = ask;
    cancelled = p->cancelled;
  }
  // A cancel that came while the turn was being asked for found no ask to end.
  if (cancelled) slots_->cancel(ask, "the request was cancelled");
}

void CorsFetchService::start_hop(const std::shared_ptr<Pending>& p) {
  const std::int64_t left = p->deadline_ms - clock_->mono_ms();
  if (left <= 0)
    return on_hop_done(p, p->rid,
                       fmt::format("Timeout was reached: Operation timed out after {} milliseconds with 0 bytes received",
                                   kTotalTimeoutMs));
  http::Request req = p->req;
  req.connect_timeout_ms = kConnectTimeoutMs;
  req.total_timeout_ms = static_cast<long>(left);
  p->location.reset();
  p->failure.reset();
  http::Multi::Callbacks cb;
  cb.on_head = [p](const http::Head& h) {
    if (is_redirect(h.status)) p->location = h.header("location");
    if (p->location) return true;
    // What the head announces is counted at once: a body that cannot be held fails now.
    const bool has_body = p->req.method != "HEAD" && h.status >= 200 && h.status != 204 && h.status != 304;
    if (has_body && h.content_length >= 0) {
      const auto n = static_cast<std::uint64_t>(h.content_length);
      if (n > kMaxBody)
        p->failure = fmt::format("the response body is larger than {} bytes", kMaxBody);
      else if (auto refused = p->hold.grow_to(n))
        p->failure = std::move(refused);
      else
        p->body.reserve(n);
    }
    ReplyRef send;
    {
      std::lock_guard l(p->m);
      send = p->send_reply;
    }
    if (send) send->resolve(head_json(h));
    return !p->failure;
  };
  cb.on_data = [p](std::string_view d) {
    if (p->location) return true;  // the body of a redirect is not the page's
    if (p->failure) return false;
    p->received += d.size();
    if (auto refused = p->hold.grow_to(p->received)) {
      p->failure = std::move(refused);
      return false;
    }
    p->body.append(d);
    return true;
  };
  // Stalled, the transfer leaves its window's share (at most so many at once).
  cb.on_stalled = [p] { p->slot.let_off(); };
  const std::uint64_t rid = p->rid;
  cb.on_done = [this, p, rid](std::expected<http::Head, http::Failure> r) {
    if (p->failure) return on_hop_done(p, rid, *p->failure);
    if (!r) return on_hop_done(p, rid, r.error().text);
    if (!p->location) return finish(p, rid, std::nullopt);
    // A redirect: the next hop, as a browser's fetch makes it.
    auto fail = [&](std::string why) { on_hop_done(p, rid, std::move(why)); };
    if (++p->hops > kMaxRedirects) return fail("too many redirects");
    auto next = http::resolve_url(r->url, *p->location);
    if (!next) return fail(next.error());
    auto from = http::parse_url(r->url);
    auto to = http::parse_url(*next);
    if (!to || (to->scheme != "http" && to->scheme != "https"))
      return fail("redirect to a scheme that the fetch bridge does not support");
    if (from && from->scheme == "https" && to->scheme == "http") return fail("redirect from https to http refused");
    if (to->credentials) return fail("redirect to a URL that includes credentials refused");
    http::Request& q = p->req;
    // As a browser: 303, and 301/302 after a POST, continue as a GET without the body.
    if (r->status == 303 ? q.method != "HEAD" : (r->status == 301 || r->status == 302) && q.method == "POST") {
      q.method = "GET";
      q.body.clear();
      std::erase_if(q.headers, [](const http::Header& h) {
        const std::string n = lower(h.name);
        return n == "content-type" || n == "content-encoding" || n == "content-language" || n == "content-location";
      });
    }
    // Credentials stay with the origin they were meant for.
    if (origin_of(*next) != origin_of(r->url))
      std::erase_if(q.headers, [](const http::Header& h) { return lower(h.name) == "authorization"; });
    q.url = *next;
    start_hop(p);
  };
  auto& multi = transfers(*app_);
  const auto id = multi.start(std::move(req), std::move(cb));
  bool cancelled;
  {
    std::lock_guard l(p->m);
    p->transfer = id;
    cancelled = p->cancelled;
  }
  // A cancel that came while the hop was being started found no transfer to stop.
  if (cancelled) multi.cancel(id);
}

void CorsFetchService::on_hop_done(const std::shared_ptr<Pending>& p, std::uint64_t rid, std::string error) {
  // The request holds no connection any more.
  p->slot.release();
  ReplyRef send;
  {
    std::lock_guard l(p->m);
    send = std::move(p->send_reply);
  }
  if (send) send->reject(error);
  finish(p, rid, std::move(error));
}

void CorsFetchService::finish(const std::shared_ptr<Pending>& p, std::uint64_t rid, std::optional<std::string> error) {
  p->slot.release();
  ReplyRef waiting;
  {
    std::lock_guard l(p->m);
    if (p->cancelled) return;
    p->stage = Pending::Stage::Done;
    p->send_reply.reset();
    if (error) {
      // A failed request holds no body while it waits to be read.
      p->body.clear();
      p->hold.clear();
    }
    p->error = std::move(error);
    if (p->body_reply) {
      waiting = std::move(p->body_reply);
      p->claimed = true;
    }
  }
  if (!waiting) return;
  take(rid, p->window, true);
  if (p->error) {
    waiting->reject(*p->error);
  } else {
    waiting->resolve_text(p->body.take());
    p->hold.clear();
  }
}

namespace {

Status read_method(const json& m, http::Request& req) {
  if (!m.is_string() || !is_token(m.get<std::string>())) return Err("invalid HTTP method");
  req.method = m.get<std::string>();
  std::string up = req.method;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The methods a browser's fetch forbids: a tunnel, and an echo of the request's headers.
  for (const char* forbidden : {"CONNECT", "TRACE", "TRACK"})
    if (up == forbidden) return Err(fmt::format("HTTP method `{}` is not supported by the fetch bridge", up));
  for (const char* known : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH"})
    if (up == known) req.method = up;
  return Ok();
}

Status read_headers(const json& hs, http::Request& req) {
  if (!hs.is_array()) return Err("invalid headers: expected a list of [name, value]");
  for (const auto& h : hs) {
    if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
      return Err("invalid headers: expected a list of [name, value]");
    const std::string n = h[0].get<std::string>(), v = h[1].get<std::string>();
    if (!is_token(n) || v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Err(fmt::format("invalid header `{}`", is_token(n) ? n : "?"));
    if (!is_framing_header(lower(n))) req.headers.push_back({n, v});
  }
  return Ok();
}

Status read_data(const json& d, http::Request& req) {
  if (d.is_binary()) {
    req.body.assign(d.get_binary().begin(), d.get_binary().end());
  } else if (d.is_array()) {
    req.body.reserve(d.size());
    for (const auto& b : d) {
      auto v = json_u64(b);
      if (!v || *v > 255) return Err("invalid body: expected a list of bytes");
      req.body.push_back(static_cast<char>(*v));
    }
  } else if (d.is_string()) {
    req.body = d.get<std::string>();
  } else {
    return Err("invalid body: expected a list of bytes");
  }
  return Ok();
}

// The request a page's `clientConfig` describes, or the refusal.
Status read_client_config(const json& cfg, http::Request& req) {
  const auto field = [&](const char* k) -> const json* {
    auto it = cfg.find(k);
    return it == cfg.end() || it->is_null() ? nullptr : &*it;
  };
  const json* url = field("url");
  if (!url || !url->is_string()) return Err("invalid args for command `fetch`: `url` must be a string");
  req.url = url->get<std::string>();
  // The client reads the URL as a C string: a NUL would cut it short unseen.
  if (req.url.find('\0') != std::string::npos) return Err("invalid URL: the URL holds a NUL character");
  // Only http and https: the scheme is read before the URL is parsed, so that a scheme the
  // parser does not know is refused as such.
  const auto colon = req.url.find(':');
  const std::string scheme = colon == std::string::npos ? "" : lower(req.url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return Err(fmt::format("scheme `{}` not supported by the fetch bridge", scheme));
  WUX_TRY_ASSIGN(auto parts, http::parse_url(req.url));
  // As a browser's fetch: credentials in the URL are refused, never sent as a login.
  if (parts.credentials) return Err("a URL that includes credentials is not supported by the fetch bridge");
  if (const json* m = field("method")) {
    WUX_TRY(read_method(*m, req));
  }
  if (const json* hs = field("headers")) {
    WUX_TRY(read_headers(*hs, req));
  }
  if (const json* d = field("data")) return read_data(*d, req);
  return Ok();
}

}  // namespace

bool CorsFetchService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  return commands().handle(*this, app, command, inv);
}

const ServiceTable<CorsFetchService>& CorsFetchService::commands() {
  static const ServiceTable<CorsFetchService> t = [] {
    ServiceTable<CorsFetchService> t;
    t.add<json>("fetch", {"clientConfig"}, &CorsFetchService::fetch);
    t.add<std::uint64_t>("fetch_send", {"rid"}, &CorsFetchService::send);
    t.add<std::uint64_t>("fetch_read_body", {"rid"}, &CorsFetchService::read_body);
    t.add<std::uint64_t>("fetch_cancel", {"rid"}, &CorsFetchService::cancel);
    t.add<std::uint64_t>("fetch_cancel_body", {"rid"}, &CorsFetchService::cancel);
    return t;
  }();
  return t;
}

Result<ordered_json> CorsFetchService::fetch(ServiceCall& c, json cfg) {
  if (!cfg.is_object()) return Err(args::invalid_type(c.cmd, "clientConfig", "an object"));
  auto p = std::make_shared<Pending>(ledger_, c.inv.window, c.inv.page);
  p->req.max_body = kMaxBody;
  WUX_TRY(read_client_config(cfg, p->req));
  std::lock_guard l(m_);
  const auto mine = std::count_if(requests_.begin(), requests_.end(), [&](auto& e) { return e.second->window == c.inv.window; });
  if (static_cast<std::size_t>(mine) >= kMaxAlivePerWindow) return Err("too many fetch requests in flight");
  const std::uint64_t rid = next_rid_++;
  requests_[rid] = std::move(p);
  return ordered_json(rid);
}

Result<ordered_json> CorsFetchService::cancel(ServiceCall& c, std::uint64_t rid) {
  auto p = take(rid, c.inv.window, true);
  if (!p) return Err(fmt::format("fetch request {} not found", rid));
  cancel_transfer(*p);
  return ordered_json(nullptr);
}

Result<ordered_json> CorsFetchService::read_body(ServiceCall& c, std::uint64_t rid) {
  auto p = take(rid, c.inv.window, false);
  if (!p) return Err(fmt::format("fetch request {} not found", rid));
  std::unique_lock l(p->m);
  // Every read gets its one answer: one that comes before the send has nothing to wait for.
  if (p->stage == Pending::Stage::Made) return Err("the request was not sent yet");
  if (p->claimed || p->cancelled) return Err(fmt::format("fetch request {} not found", rid));
  if (p->body_reply) return Err("the body is already being read");
  if (p->stage != Pending::Stage::Done) {
    p->body_reply = c.later();
    return ordered_json(nullptr);
  }
  p->claimed = true;
  l.unlock();
  take(rid, c.inv.window, true);
  if (p->error) return Err(*p->error);
  c.later()->resolve_text(p->body.take());
  p->hold.clear();
  return ordered_json(nullptr);
}

// The transfer runs on the bridge's transfer thread; the call is answered with the head.
Result<ordered_json> CorsFetchService::send(ServiceCall& c, std::uint64_t rid) {
  auto p = take(rid, c.inv.window, false);
  if (!p) return Err(fmt::format("fetch request {} not found", rid));
  {
    std::lock_guard l(p->m);
    if (p->stage != Pending::Stage::Made || p->cancelled) return Err("the request was already sent");
    p->stage = Pending::Stage::Sent;
    p->rid = rid;
    p->send_reply = c.later();
    p->deadline_ms = c.app.runtime().clock().mono_ms() + kTotalTimeoutMs;
  }
  transfers(c.app);
  admit(p);
  return ordered_json(nullptr);
}

}  // namespace wux::platform
