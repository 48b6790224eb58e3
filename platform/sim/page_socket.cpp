/*
 * Turns lines from socket clients into page requests and sends the application's page messages
 * back. The server's thread passes each line to handle_line(), the message reader parses it, and
 * handle_request() answers a fetch or a new channel directly or posts a command to the main loop.
 * The reply comes back later through a ReplyOnce. In the other direction an observer broadcasts
 * delivered messages to the connected peers. A peer's address serves as its identity for line
 * order, channel ownership and cleanup.
 */
#include "platform/sim/page_socket.h"

#include <fmt/format.h>

#include "base/base64.h"

namespace wux::platform::sim {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Skips one string starting at t[i] == '"'; gives the index after its closing quote.
std::size_t skip_string(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    // The character after a backslash is stepped over, so in "a\"b" the inner quote does not end
    // the string. A backslash at the very end runs past the text and gives npos.
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// Skips one value; gives the index after it.
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One depth serves braces and brackets alike, and strings are skipped whole, so {"a":[1,"]"]}
    // goes 1, 2, 1, 0 and ends at the last brace.
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skip_string(t, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < t.size() && !is_ws(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

// id_text goes in unescaped, so it must already be valid JSON; err is escaped here.
std::string error_line(std::string_view id_text, std::string_view err) {
  return fmt::format("{{\"id\":{},\"err\":{}}}", id_text, dump_compact(json(std::string(err))));
}

}  // namespace

// Walks the members in order and returns a view into t, valid only as long as that text. Keys are
// compared as written, without decoding escapes, and the first match wins.
std::optional<std::string_view> raw_member(std::string_view t, std::string_view key) {
  std::size_t i = 0;
  auto ws = [&] {
    while (i < t.size() && is_ws(t[i])) ++i;
  };
  ws();
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    ws();
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const std::size_t k0 = i + 1;
    i = skip_string(t, i);
    if (i == std::string_view::npos) return std::nullopt;
    // In {"id":7}, k0 is 2 and i is 5, past the closing quote, so the key is 5 - 1 - 2 = 2
    // characters long.
    const std::string_view k = t.substr(k0, i - 1 - k0);
    ws();
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    ++i;
    ws();
    const std::size_t v0 = i;
    i = skip_value(t, i);
    // An empty value, as in {"id":,}, leaves i at v0 and counts as malformed.
    if (i == std::string_view::npos || i == v0) return std::nullopt;
    if (k == key) return t.substr(v0, i - v0);
    ws();
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    ++i;
  }
}

PageSocket::PageSocket(SimApp& app, std::string path) : app_(app) {
  LineServer::Options opt;
  opt.thread_name = "wux-page-client";
  opt.runtime = &app.runtime();
  server_ = std::make_unique<LineServer>(
      std::move(path), opt,
      [this](const std::shared_ptr<LinePeer>& c, std::string line) { handle_line(c, std::move(line)); },
      // A page that goes away takes its channels and requests with it: after the calls it
      // made, which wait for the main thread too.
      [this](const std::shared_ptr<LinePeer>& c) {
        // The task captures the application, not this object, because it may run after the socket
        // is gone.
        SimApp* app = &app_;
        app_.post([app, owner = reinterpret_cast<std::uintptr_t>(c.get())] { app->page_gone({.window = {}, .owner = owner}); });
      });
}

PageSocket::~PageSocket() {
  if (observer_) app_.remove_observer(observer_);
  server_->stop();
}

Status PageSocket::start() {
  // The observer is added only once the server listens, so a failed start leaves nothing to
  // remove.
  if (auto st = server_->start(); !st) return st;
  observer_ = app_.add_observer([this](const PageMessage& m) {
    ordered_json j;
    if (m.kind == PageMessage::Kind::Event) {
      j["event"] = m.event;
      j["window"] = m.window;
      auto payload = parse_ordered_json(m.payload_json);
      // A payload that does not parse is sent as null, so the event itself still arrives.
      j["payload"] = payload ? *payload : ordered_json(nullptr);
    } else {
      j["channel"] = m.channel;
      if (m.binary)
        j["binary_b64"] = base64::encode(m.data);
      else
        j["text"] = m.data;
    }
    server_->broadcast(dump_compact(j));
  });
  return Ok();
}

void PageSocket::handle_line(const std::shared_ptr<LinePeer>& c, std::string line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  // A large line is read off this thread, which serves every page; each page's lines are
  // handed on in the order they came.
  app_.message_reader().read(caller_key({}, reinterpret_cast<std::uintptr_t>(c.get())), std::move(line),
               [this, c](MessageReader::InTurn, std::string text, Result<json> req) {
                 // The captured c keeps the peer's address from being reused while its lines wait;
                 // a peer that closed meanwhile gets no handling.
                 if (c->open()) handle_request(c, text, std::move(req));
               });
}

void PageSocket::handle_request(const std::shared_ptr<LinePeer>& c, std::string_view line, Result<json> req) {
  // The id goes back as it was written: a number JSON reads inexactly must not change.
  const auto raw_id = raw_member(line, "id");
  // A refusal by the reader is reported with its own text. The id is echoed only if it parses by
  // itself, since the line as a whole was not parsed.
  if (!req && MessageReader::refused(req.error())) {
    c->send(error_line(raw_id && parse_json(*raw_id) ? *raw_id : "null", req.error()));
    return;
  }
  if (!req || !req->is_object()) {
    if (raw_id && parse_json(*raw_id)) {
      c->send(error_line(*raw_id, "each line must be one JSON object"));
    } else if (raw_id) {
      c->send(error_line("null", fmt::format("the request id is not a JSON value this socket can read: {}",
                                             parse_json(*raw_id).error())));
    } else {
      c->send(dump_compact(ordered_json{{"error", "each line must be one JSON object"}}));
    }
    return;
  }
  // The whole line parsed as an object by now, so the id text can be spliced into replies
  // unchecked.
  const std::string id = raw_id ? std::string(*raw_id) : std::string("null");
  std::string window = "main";
  if (auto it = req->find("window"); it != req->end() && it->is_string()) window = it->get<std::string>();

  // A request with several kinds of member is served as the first of fetch, new_channel and cmd.
  if (auto f = req->find("fetch"); f != req->end()) {
    ordered_json out;
    const auto& serve = app_.context().serve;
    if (!f->is_string()) {
      out["status"] = 400;
      out["mime"] = "text/plain";
      out["body_b64"] = base64::encode("fetch needs a path");
    } else if (!serve) {
      out["status"] = 404;
      out["mime"] = "text/plain";
      out["body_b64"] = "";
    } else {
      const Response r = serve(f->get<std::string>());
      out["status"] = r.status;
      out["mime"] = r.mime;
      out["body_b64"] = base64::encode(r.body);
    }
    std::string rest = dump_compact(out);
    // Replacing the opening brace with a comma joins the parts: {"id":7 and ,"status":200,...}
    // make one object, without copying the body into another string.
    rest[0] = ',';
    std::vector<std::string> parts;
    parts.push_back("{\"id\":" + id);
    parts.push_back(std::move(rest));
    c->send_parts(std::move(parts));
    return;
  }
  if (auto nc = req->find("new_channel"); nc != req->end()) {
    auto ch = app_.new_channel(window, reinterpret_cast<std::uintptr_t>(c.get()));
    c->send(fmt::format("{{\"id\":{},\"ok\":\"__CHANNEL__:{}\",\"channel\":{}}}", id, ch->id(), ch->id()));
    return;
  }
  auto cmd = req->find("cmd");
  if (cmd == req->end() || !cmd->is_string()) {
    c->send(error_line(id, "a request needs a string `cmd`"));
    return;
  }
  Invocation inv;
  inv.window = window;
  inv.webview = window;
  inv.origin.local = true;
  inv.page = reinterpret_cast<std::uintptr_t>(c.get());
  inv.cmd = cmd->get<std::string>();
  if (auto a = req->find("args"); a != req->end()) inv.args = std::move(*a);
  // A weak reference keeps a slow command from holding a departed peer; its reply is then
  // discarded.
  std::weak_ptr<LinePeer> wc = c;
  inv.reply = std::make_shared<ReplyOnce>([wc, id](bool ok, std::string text) {
    auto cl = wc.lock();
    if (!cl) return;
    // The reply text is queued as it is: a large one is not copied again (a braced list
    // would copy it).
    std::vector<std::string> parts;
    parts.reserve(3);
    parts.push_back("{\"id\":" + id + (ok ? ",\"ok\":" : ",\"err\":"));
    parts.push_back(std::move(text));
    parts.emplace_back("}");
    cl->send_parts(std::move(parts));
  });
  SimApp* app = &app_;
  // std::function copies its target, so the invocation is shared, and moved out when the task
  // runs.
  auto shared = std::make_shared<Invocation>(std::move(inv));
  app_.post([app, shared] { app->page_invoke(std::move(*shared), app->invoke_key()); });
}

}  // namespace wux::platform::sim
