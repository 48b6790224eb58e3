#include "platform/services/cors_fetch.h"

#include <algorithm>
#include <condition_variable>
#include <optional>

#include "base/base64.h"
#include "platform/http.h"
#include "platform/services/service_args.h"

namespace wux::platform {
namespace {

using svc::Args;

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

// The body as the JSON text of its Base64: nothing in it needs escaping, so the text is written
// directly rather than through the JSON writer (bodies can be hundreds of megabytes).
std::string body_text(std::string_view body) {
  std::string out;
  out.reserve((body.size() + 2) / 3 * 4 + 2);
  out += '"';
  out += base64::encode(body);
  out += '"';
  return out;
}

}  // namespace

struct CorsFetchService::Pending {
  std::string window;
  http::Request req;
  std::mutex m;
  bool started = false;
  bool done = false;
  std::optional<std::string> error;
  std::string body;
  ReplyRef body_reply;
};

CorsFetchService::CorsFetchService() = default;
CorsFetchService::~CorsFetchService() {
  std::lock_guard l(m_);
  for (auto& [id, p] : requests_) p->req.cancel->store(true);
}

void CorsFetchService::window_closed(CoreApp&, const std::string& label) {
  std::lock_guard l(m_);
  std::erase_if(requests_, [&](const auto& e) {
    if (e.second->window != label) return false;
    e.second->req.cancel->store(true);
    return true;
  });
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

bool CorsFetchService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  const std::string cmd(command);
  Args a(cmd, inv);
  if (command == "fetch") {
    const json* cfg = a.value("clientConfig");
    if (!a.ok()) return true;
    if (!cfg->is_object()) return inv.reply->reject(svc::invalid_type(cmd, "clientConfig", "an object")), true;
    auto p = std::make_shared<Pending>();
    p->window = inv.window;
    p->req.cancel = std::make_shared<std::atomic<bool>>(false);
    p->req.max_body = kMaxBody;
    const auto field = [&](const char* k) -> const json* {
      auto it = cfg->find(k);
      return it == cfg->end() || it->is_null() ? nullptr : &*it;
    };
    const json* url = field("url");
    if (!url || !url->is_string()) return inv.reply->reject("invalid args for command `fetch`: `url` must be a string"), true;
    p->req.url = url->get<std::string>();
    // Only http and https: the scheme is read before the URL is parsed, so that a scheme the
    // parser does not know is refused as such.
    const auto colon = p->req.url.find(':');
    const std::string scheme = colon == std::string::npos ? "" : lower(p->req.url.substr(0, colon));
    if (scheme != "http" && scheme != "https")
      return inv.reply->reject(fmt::format("scheme `{}` not supported by the fetch bridge", scheme)), true;
    if (auto parts = http::parse_url(p->req.url); !parts) return inv.reply->reject(parts.error()), true;
    if (const json* m = field("method")) {
      if (!m->is_string() || !is_token(m->get<std::string>())) return inv.reply->reject("invalid HTTP method"), true;
      p->req.method = m->get<std::string>();
      const std::string up = [&] {
        std::string s = p->req.method;
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
      }();
      for (const char* known : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH"})
        if (up == known) p->req.method = up;
    }
    if (const json* hs = field("headers")) {
      if (!hs->is_array()) return inv.reply->reject("invalid headers: expected a list of [name, value]"), true;
      for (const auto& h : *hs) {
        if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
          return inv.reply->reject("invalid headers: expected a list of [name, value]"), true;
        const std::string n = h[0].get<std::string>(), v = h[1].get<std::string>();
        if (!is_token(n) || v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
          return inv.reply->reject(fmt::format("invalid header `{}`", is_token(n) ? n : "?")), true;
        if (!is_framing_header(lower(n))) p->req.headers.push_back({n, v});
      }
    }
    if (const json* d = field("data")) {
      if (d->is_binary()) {
        p->req.body.assign(d->get_binary().begin(), d->get_binary().end());
      } else if (d->is_array()) {
        p->req.body.reserve(d->size());
        for (const auto& b : *d) {
          auto v = json_u64(b);
          if (!v || *v > 255) return inv.reply->reject("invalid body: expected a list of bytes"), true;
          p->req.body.push_back(static_cast<char>(*v));
        }
      } else if (d->is_string()) {
        p->req.body = d->get<std::string>();
      } else {
        return inv.reply->reject("invalid body: expected a list of bytes"), true;
      }
    }
    std::lock_guard l(m_);
    const auto mine = std::count_if(requests_.begin(), requests_.end(), [&](auto& e) { return e.second->window == inv.window; });
    if (static_cast<std::size_t>(mine) >= kMaxAlivePerWindow)
      return inv.reply->reject("too many fetch requests in flight"), true;
    const std::uint64_t rid = next_rid_++;
    requests_[rid] = std::move(p);
    inv.reply->resolve(rid);
    return true;
  }

  if (command != "fetch_send" && command != "fetch_read_body" && command != "fetch_cancel" &&
      command != "fetch_cancel_body")
    return false;
  auto rid = a.u64("rid");
  if (!a.ok()) return true;
  const bool cancel = command == "fetch_cancel" || command == "fetch_cancel_body";
  auto p = take(*rid, inv.window, cancel);
  if (!p) return inv.reply->reject(fmt::format("fetch request {} not found", *rid)), true;

  if (cancel) {
    p->req.cancel->store(true);
    ReplyRef waiting;
    {
      std::lock_guard l(p->m);
      waiting = std::move(p->body_reply);
    }
    if (waiting) waiting->reject("Request cancelled");
    inv.reply->resolve(nullptr);
    return true;
  }

  if (command == "fetch_read_body") {
    std::unique_lock l(p->m);
    if (p->body_reply) return inv.reply->reject("the body is already being read"), true;
    if (!p->done) {
      p->body_reply = inv.reply;
      return true;
    }
    l.unlock();
    take(*rid, inv.window, true);
    if (p->error) inv.reply->reject(*p->error);
    else inv.reply->resolve_text(body_text(p->body));
    return true;
  }

  // fetch_send: the transfer runs on the blocking pool; the call is answered with the head.
  {
    std::lock_guard l(p->m);
    if (p->started) return inv.reply->reject("the request was already sent"), true;
    p->started = true;
  }
  ReplyRef send_reply = inv.reply;
  const std::string window = inv.window;
  const std::uint64_t id = *rid;
  app.runtime().spawn_blocking([this, p, send_reply, window, id] {
    auto finish = [&](std::optional<std::string> error) {
      ReplyRef waiting;
      {
        std::lock_guard l(p->m);
        p->done = true;
        p->error = std::move(error);
        waiting = std::move(p->body_reply);
      }
      if (!waiting) return;
      take(id, window, true);
      if (p->error) waiting->reject(*p->error);
      else waiting->resolve_text(body_text(p->body));
    };
    http::Client client;
    http::Request req = p->req;
    int hops = 0;
    for (;;) {
      std::optional<std::string> location;
      http::Sink sink;
      sink.on_head = [&](const http::Head& h) {
        if (is_redirect(h.status)) location = h.header("location");
        if (!location) send_reply->resolve(head_json(h));
      };
      sink.on_data = [&](std::string_view d) {
        if (location) return true;  // the body of a redirect is not the page's
        std::lock_guard l(p->m);
        p->body.append(d);
        return true;
      };
      auto r = client.stream(req, sink);
      if (!r) {
        send_reply->reject(r.error().text);
        return finish(r.error().text);
      }
      if (!location) return finish(std::nullopt);
      if (++hops > kMaxRedirects) {
        send_reply->reject("too many redirects");
        return finish("too many redirects");
      }
      auto next = http::resolve_url(r->url, *location);
      if (!next) {
        send_reply->reject(next.error());
        return finish(next.error());
      }
      auto from = http::parse_url(r->url);
      auto to = http::parse_url(*next);
      std::string why;
      if (!to || (to->scheme != "http" && to->scheme != "https"))
        why = "redirect to a scheme that the fetch bridge does not support";
      else if (from && from->scheme == "https" && to->scheme == "http")
        why = "redirect from https to http refused";
      if (!why.empty()) {
        send_reply->reject(why);
        return finish(why);
      }
      // As a browser: 303, and 301/302 after a POST, continue as a GET without the body.
      if (r->status == 303 ? req.method != "HEAD" : (r->status == 301 || r->status == 302) && req.method == "POST") {
        req.method = "GET";
        req.body.clear();
        std::erase_if(req.headers, [](const http::Header& h) {
          const std::string n = lower(h.name);
          return n == "content-type" || n == "content-encoding" || n == "content-language" || n == "content-location";
        });
      }
      // Credentials stay with the origin they were meant for.
      if (origin_of(*next) != origin_of(r->url))
        std::erase_if(req.headers, [](const http::Header& h) { return lower(h.name) == "authorization"; });
      req.url = *next;
    }
  });
  return true;
}

}  // namespace wux::platform
