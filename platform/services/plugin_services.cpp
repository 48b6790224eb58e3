/*
 * Answers page commands for opening, dialogs, deep links, files, system facts, process control and
 * launch at login, and checks update configuration and signatures. Each service's handle passes
 * the command to a static ServiceTable, whose entries name the arguments and the function that
 * replies. Opener and fs commands first match their target against the caller's scope; file work
 * then moves to the blocking pool with its own reply reference. Deep links have the most state:
 * lists of URLs move between held_ and sent_ under m_, until a page reports that it heard them.
 */
#include "platform/services/plugin_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/base64.h"
#include "base/debug_text.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/file_write.h"
#include "platform/image.h"
#include "platform/mimeapps.h"
#include "platform/opener.h"
#include "platform/services/framework.h"
#include "platform/services/fs_scope.h"
#include "platform/services/service_table.h"
#include "platform/services/single_instance.h"

namespace wux::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "wux_agent_desktop_lib::platform";

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The scheme of a URL (lower case), or empty when the text has none.
std::string scheme_of(std::string_view url) {
  // "Mailto:x" gives "mailto"; "/a:b" gives nothing, because a slash before the colon cannot
  // belong to a scheme. A leading digit or sign is refused as well.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  return lower(std::string(url.substr(0, colon)));
}

}  // namespace

// ================= opener =================

bool url_pattern_match(std::string_view pattern, std::string_view url) {
  // Iterative wildcard match with backtracking to the last star: linear in practice.
  std::size_t p = 0, u = 0, star = std::string_view::npos, mark = 0;
  // "a*bc" against "abbc": 'a' matches, the star is noted at url position 1, 'b' matches, then 'c'
  // meets 'b'. The match goes back behind the star with url position 2, where "bc" fits to the
  // end. A star also covers slashes and may cover nothing.
  while (u < url.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = u;
    } else if (p < pattern.size() && pattern[p] == url[u]) {
      ++p;
      ++u;
    } else if (star != std::string_view::npos) {
      // Let the last star take one more character and try the rest of the pattern again. Earlier
      // stars need no second try, since the last one can absorb whatever they would.
      p = star + 1;
      u = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The whole URL is used up here; a pattern with text left over has not matched.
  return p == pattern.size();
}

namespace {

// The entries granted to this command for the calling window and origin. Without an access list
// the result is empty, so the loops over it find no match and open_url and open_path refuse.
json opener_scope(ServiceCall& c) {
  return c.app.context().acl ? c.app.context().acl->scopes("opener", c.inv.cmd, c.inv.window, c.inv.origin) : json::array();
}

Reply open_url(ServiceCall& c, std::string url, std::optional<std::string> with) {
  // Naming the program would let the page start any program with any argument.
  if (with) return Err("Not allowed to open url with a named application");
  bool allowed = false;
  for (const auto& e : opener_scope(c))
    if (e.is_object() && e.contains("url") && e["url"].is_string() && url_pattern_match(e["url"].get<std::string>(), url))
      allowed = true;
  // The scheme is asked for separately because a broad pattern such as "*" would also match a
  // plain file path.
  if (!allowed || scheme_of(url).empty()) return Err(fmt::format("Not allowed to open url {}", url));
  return null_or(opener::open(url, std::nullopt));
}

// Paths are compared as exact text, with no wildcard and no canonical form, so "/a/b/" does not
// match an entry "/a/b". The second argument is accepted but not used: the opener gets no program
// name.
Reply open_path(ServiceCall& c, std::string path, std::optional<std::string>) {
  bool allowed = false;
  for (const auto& e : opener_scope(c))
    if (e.is_object() && e.contains("path") && e["path"].is_string() && e["path"].get<std::string>() == path)
      allowed = true;
  if (!allowed) return Err(fmt::format("Not allowed to open path {}", path));
  return null_or(opener::open(path, std::nullopt));
}

// `paths`, else the one `path`.
Reply reveal_item_in_dir(ServiceCall& c, std::optional<json> list) {
  // An array gives its string entries and skips the others. A `paths` of another type falls back
  // to an optional `path`, and without `paths` the single `path` is required.
  std::vector<std::string> paths;
  if (list && list->is_array()) {
    for (const auto& p : *list)
      if (p.is_string()) paths.push_back(p.get<std::string>());
  } else if (list) {
    WUX_TRY_ASSIGN(auto p, c.arg<std::optional<std::string>>("path"));
    if (p) paths.push_back(*p);
  } else {
    WUX_TRY_ASSIGN(auto p, c.arg<std::string>("path"));
    paths.push_back(p);
  }
  if (paths.empty()) return Err(args::missing_key(c.cmd, "paths"));
  // Linux has no common "select in the file manager": open the folders that hold them.
  for (const auto& p : paths) {
    // weakly_canonical also succeeds for a path that does not exist, hence the separate exists
    // test. Links are resolved, so for a link the folder of its target is opened.
    std::error_code ec;
    const fs::path abs = fs::weakly_canonical(fs::path(p), ec);
    if (ec || !fs::path(p).is_absolute() || !fs::exists(abs, ec))
      return Err(fmt::format("Failed to reveal {}: no such file or folder", p));
    // The first failure ends the command; folders opened before it stay open.
    WUX_TRY(opener::open(abs.parent_path().string(), std::nullopt));
  }
  return ordered_json(nullptr);
}

}  // namespace

bool OpenerService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  // Built at the first call and shared by all later ones. Its functions get the service and the
  // call passed in, so the table keeps no state of a single call. The other handle methods here
  // work the same way.
  static const ServiceTable<OpenerService> t = [] {
    ServiceTable<OpenerService> t;
    t.add<std::string, std::optional<std::string>>("open_url", {"url", "with"}, open_url);
    t.add<std::string, std::optional<std::string>>("open_path", {"path", "with"}, open_path);
    t.add<std::optional<json>>("reveal_item_in_dir", {"paths"}, reveal_item_in_dir);
    return t;
  }();
  return t.handle(*this, app, command, inv);
}

// ================= dialog =================

void ScriptedDialogs::push(Result<ordered_json> answer) {
  std::lock_guard l(m_);
  answers_.push_back(std::move(answer));
}

// Notes the question, then hands out the prepared answers in the order they were pushed. With none
// left the answer is null, the same value that stands for a cancelled file dialog. An answer can
// also be an error, which goes back as the reply.
Result<ordered_json> ScriptedDialogs::show(const std::string& kind, const json& args) {
  std::lock_guard l(m_);
  asked_.emplace_back(kind, args);
  if (answers_.empty()) return ordered_json(nullptr);
  auto a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

std::vector<std::pair<std::string, json>> ScriptedDialogs::asked() const {
  std::lock_guard l(m_);
  return asked_;
}

namespace {

// The yes-or-no dialogs get false as their "cancelled", since the page expects a boolean there;
// the others get null.
Reply show_dialog(ServiceCall& c) {
  auto backend = c.app.state<DialogBackend>();
  // No dialogs on this backend: the user's answer is "cancelled".
  if (!backend) return c.cmd == "ask" || c.cmd == "confirm" ? ordered_json(false) : ordered_json(nullptr);
  return backend->show(std::string(c.cmd), c.inv.args);
}

}  // namespace

bool DialogService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  static const ServiceTable<DialogService> t = [] {
    ServiceTable<DialogService> t;
    for (auto kind : {"open", "save"}) t.add<>(kind, {}, show_dialog);
    for (auto kind : {"message", "ask", "confirm"})
      t.add<std::string>(kind, {"message"}, [](ServiceCall& c, std::string) { return show_dialog(c); });
    return t;
  }();
  return t.handle(*this, app, command, inv);
}

// ================= deep-link =================

std::string scheme_handler_entry(const std::string& name, const std::string& exe, const std::vector<std::string>& schemes,
                                 const std::string& icon) {
  std::string mime;
  // Each type ends with a semicolon, the last one too, as lists in desktop entries do: schemes "a"
  // and "b" give "x-scheme-handler/a;x-scheme-handler/b;".
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  // "%u" is added after exec_arg has run, because exec_arg doubles each '%' and the launcher would
  // then pass a literal "%u" instead of the URL.
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nExec=" + autostart::exec_arg(exe) +
         " %u\n" + (icon.empty() ? "" : "Icon=" + icon + "\n") + "Terminal=false\nNoDisplay=true\nStartupWMClass=" + name +
         "\nMimeType=" + mime + "\n";
}

// Size 48 gives "<data_home>/icons/hicolor/48x48/apps/<name>.png"; a size outside the table, such
// as 50, gives an empty path, which the caller takes as "no place for it".
std::string theme_icon_path(const std::string& data_home, const std::string& name, std::uint32_t size) {
  // The fixed sizes of the hicolor theme's application folders: another size is never looked at.
  constexpr std::uint32_t kSizes[] = {16, 22, 24, 32, 36, 48, 64, 72, 96, 128, 192, 256, 512};
  if (std::find(std::begin(kSizes), std::end(kSizes), size) == std::end(kSizes)) return "";
  const std::string dim = std::to_string(size) + "x" + std::to_string(size);
  return data_home + "/icons/hicolor/" + dim + "/apps/" + name + ".png";
}

namespace {

// The application's own icon (the one its pages ship) in the icon theme, under the
// application's identifier; the icon's name, or empty when there is none to install.
std::string install_app_icon(CoreApp& app, const std::string& data_home) {
  const Context& ctx = app.context();
  if (!ctx.serve) return "";
  const Response r = ctx.serve("/app-icon.png");
  if (r.status != 200) return "";
  const std::string& png = r.body;
  // Decoded to check the format and learn the size; the file written below holds the original
  // bytes.
  auto img = decode_png(png);
  if (!img) {
    log::warn(kTarget, "[deep-link] the application icon is no PNG: {}", img.error());
    return "";
  }
  const std::string path =
      img->width == img->height ? theme_icon_path(data_home, app.identifier(), img->width) : std::string();
  if (path.empty()) {
    log::warn(kTarget, "[deep-link] the application icon's size {}x{} has no place in the icon theme", img->width,
              img->height);
    return "";
  }
  // A failed make_dirs leaves its error in st and skips the write, so one test below reports
  // either failure.
  Status st = make_dirs(fs::path(path).parent_path().string(), fs::perms::owner_all);
  if (st) st = replace_file(path, png, 0644);
  if (!st) {
    log::warn(kTarget, "[deep-link] could not install the application icon: {}", st.error());
    return "";
  }
  // The entry's Icon key gets a theme name, not a path; it must equal the file name that
  // theme_icon_path built from the identifier.
  return app.identifier();
}

// Makes the entry the default application of each scheme, unless the user chose another.
void set_default_handler(CoreApp& app, const std::vector<std::string>& schemes) {
  std::vector<std::string> types;
  for (const auto& s : schemes) types.push_back("x-scheme-handler/" + s);
  // The desktop file's name must be the one DeepLinkService::init writes, or the default would
  // point to an entry that does not exist.
  auto r = mimeapps::set_defaults(app.folders().config, types, app.identifier() + ".desktop");
  if (!r) {
    log::warn(kTarget, "[deep-link] could not make the URL scheme's default application: {}", r.error());
    return;
  }
  // Too large to read: what it holds is not known, so no failure is said, only what was done.
  if (!r->unread.empty()) {
    log::warn(kTarget, "[deep-link] {}", r->unread);
    return;
  }
  for (const auto& [type, apps] : r->taken)
    log::info(kTarget, "[deep-link] {} keeps its default application {} (set in {})", type, apps, r->file);
  if (r->written) log::info(kTarget, "[deep-link] default application of the URL scheme set in {}", r->file);
}

}  // namespace

// Wrong configuration is the one failure returned from here, before any state is set; trouble with
// the desktop entry, icon or default application is logged and the start goes on. The order
// matters: schemes_ must be filled before links_in reads it, and the start's links are held before
// the listen callback is registered, so the first page to listen finds them.
Status DeepLinkService::init(CoreApp& app) {
  const json& plugins = app.context().plugins;
  std::vector<std::string> schemes;
  if (auto it = plugins.find("deep-link"); it != plugins.end()) {
    const json& d = *it;
    if (!d.is_object() || !d.contains("desktop") || !d["desktop"].is_object() || !d["desktop"].contains("schemes") ||
        !d["desktop"]["schemes"].is_array())
      return Err("invalid configuration of plugin `deep-link`: `desktop.schemes` must be a list of schemes");
    for (const auto& s : d["desktop"]["schemes"]) {
      // The added colon makes scheme_of judge the whole text: "a:b" becomes "a:b:", whose scheme
      // "a" differs from "a:b", so it is refused. Upper case passes and is stored in lower case.
      if (!s.is_string() || scheme_of(s.get<std::string>() + ":") != lower(s.get<std::string>()))
        return Err("invalid configuration of plugin `deep-link`: a scheme is not a valid URL scheme");
      schemes.push_back(lower(s.get<std::string>()));
    }
  }
  {
    // Held for the whole block because hold changes held_ and expects its caller to have the lock.
    std::lock_guard l(m_);
    schemes_ = schemes;
    auto urls = links_in(app.args());
    if (!urls.empty()) {
      // No page is there yet: the start's own links wait for the pages of its windows.
      for (const auto& w : app.context().windows) hold(w.label, urls);
      log::info(kTarget, "[deep-link] the start opens {}", debug_list(urls));
      current_ = std::move(urls);
    }
  }
  events_ = dynamic_cast<EventAreaService*>(app.service("event"));
  // Without the event service no window counts as listening, and the links stay held.
  if (events_) {
    // After the listen's answer, so that a driver of the page hears that first.
    events_->on_listen(kEvent, [this](CoreApp& a, const std::string& window) {
      a.post([this, &a, window] { send_held(a, window); });
    });
  }
  // Register the scheme the Linux way: a desktop entry naming the MIME type of the scheme.
  if (!schemes.empty() && !app.folders().data.empty()) {
    // The parent of the application's data folder serves as the data home; "applications" and
    // "icons" sit side by side below it.
    const std::string apps = fs::path(app.folders().data).parent_path().string() + "/applications";
    auto exe = autostart::current_exe();
    // From here st carries the first failure along, and each later step runs only while it is
    // good. That is also what makes reading *exe below valid.
    Status st = exe ? make_dirs(apps, fs::perms::owner_all) : Status(Err(exe.error()));
    // The entry names the notifications' sender too: servers that list by application show its icon.
    const std::string icon = st ? install_app_icon(app, fs::path(apps).parent_path().string()) : std::string();
    if (st)
      st = replace_file(apps + "/" + app.identifier() + ".desktop",
                                 scheme_handler_entry(app.name(), *exe, schemes, icon), 0644);
    if (!st) log::warn(kTarget, "[deep-link] could not register the URL scheme: {}", st.error());
    // Openers that ask GIO (browsers, file managers, the shell) find a scheme's handler only
    // as the type's default application; the entry's MimeType alone reaches xdg-open.
    if (st) set_default_handler(app, schemes);
  }
  if (auto* si = dynamic_cast<SingleInstanceService*>(app.service("single-instance"))) {
    // The arguments of the second start arrive here in the running process. Those without a link
    // of a known scheme are ignored.
    si->add_listener([this](CoreApp& a, const std::vector<std::string>& argv, const std::string&) {
      auto urls = links_in(argv);
      if (urls.empty()) return;
      log::info(kTarget, "[deep-link] a second start opens {}", debug_list(urls));
      open_urls(a, std::move(urls));
    });
  }
  return Ok();
}

// Starts at 1 because the first argument is the program itself. The scheme is compared in lower
// case but the URL is kept as given: with scheme "app", "APP:x" is returned as "APP:x".
std::vector<std::string> DeepLinkService::links_in(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string s = scheme_of(args[i]);
    if (!s.empty() && std::find(schemes_.begin(), schemes_.end(), s) != schemes_.end()) out.push_back(args[i]);
  }
  return out;
}

void DeepLinkService::open_urls(CoreApp& app, std::vector<std::string> urls) {
  // Posted instead of called directly, as the held lists are, so both kinds of delivery run as
  // posted tasks. The lambda is mutable so that the list can be moved out of it.
  app.post([this, &app, urls = std::move(urls)]() mutable { deliver(app, std::move(urls)); });
}

// Sorts the windows into two groups under the lock and sends after releasing it, because send and
// send_held take m_ themselves. The set removes the double entry of a window that is both
// configured and open.
void DeepLinkService::deliver(CoreApp& app, std::vector<std::string> urls) {
  std::set<std::string> labels;
  for (const auto& w : app.windows()) labels.insert(w->label());
  // A configured window not made yet (or made again later) has its page still to come.
  for (const auto& w : app.context().windows) labels.insert(w.label);
  std::vector<std::string> now, after_held;
  {
    std::lock_guard l(m_);
    current_ = urls;
    for (const auto& label : labels) {
      const bool listening = listens(label);
      // A direct send needs a listening page with nothing held. If older lists still wait, this
      // one joins them, so that the page hears them in the order they arrived.
      if (listening && held_.find(label) == held_.end()) {
        now.push_back(label);
        continue;
      }
      // A page that has not heard the earlier lists hears this one after them.
      hold(label, urls);
      if (listening) after_held.push_back(label);
    }
  }
  for (const auto& label : now) send(app, label, urls);
  // send_held checks again whether the window listens, since that may have changed after the lock
  // was released.
  for (const auto& label : after_held) send_held(app, label);
}

// Records the list in sent_ before it is emitted, so that settle can find it even if a callback
// comes at once. The callbacks carry the id and not a position, because positions shift as other
// lists are settled or dropped.
void DeepLinkService::send(CoreApp& app, const std::string& window, std::vector<std::string> urls) {
  std::uint64_t id = 0;
  {
    std::lock_guard l(m_);
    id = next_sent_++;
    auto& sent = sent_[window];
    sent.push_back({id, urls});
    // A page that never says it heard keeps no more than a page that does not listen.
    while (sent.size() > kHeldLists) sent.pop_front();
  }
  const json payload = urls;
  auto t = app.emit_tracked(window, kEvent, payload,
                            {.taken = nullptr,
                             // A page whose listener went meanwhile hears it when it listens again.
                             .heard = [this, window, id](std::size_t listeners) {
                               settle(window, id, listeners ? Settled::Heard : Settled::Unheard);
                             },
                             .lost = [this, window, id] { settle(window, id, Settled::PageWent); }});
  // The emit was not accepted, so the list is settled here as for a page that went, which puts it
  // back among the held ones.
  if (!t) settle(window, id, Settled::PageWent);
}

// With ids 4, 5 and 6 sent, Heard for 5 removes 5. Unheard moves 5 back to held_. PageWent moves 5
// and 6 back and leaves 4 to its own report.
void DeepLinkService::settle(const std::string& window, std::uint64_t id, Settled how) {
  std::lock_guard l(m_);
  auto it = sent_.find(window);
  // The window was closed meanwhile, or its last list was already settled; a late report then has
  // nothing to do. The same holds for an id that is gone, as when an earlier PageWent took it
  // along.
  if (it == sent_.end()) return;
  auto& sent = it->second;
  auto s = std::find_if(sent.begin(), sent.end(), [&](const Sent& x) { return x.id == id; });
  if (s == sent.end()) return;
  // What waits again comes before the lists held meanwhile; a page that went took those sent
  // after it along.
  const auto end = how == Settled::PageWent ? sent.end() : std::next(s);
  if (how != Settled::Heard) {
    auto& held = held_[window];
    std::vector<std::vector<std::string>> back;
    for (auto x = s; x != end; ++x) back.push_back(std::move(x->urls));
    // Walking backwards with push_front keeps the order: for 5 and 6, first 6 and then 5 goes to
    // the front, giving 5, 6 and then the lists held before. If there are now too many, the oldest
    // at the front are dropped.
    for (auto x = back.rbegin(); x != back.rend(); ++x) held.push_front(std::move(*x));
    while (held.size() > kHeldLists) held.pop_front();
  }
  // Their URLs have been moved out when they go back to held_, so the entries must go. Erasing an
  // emptied window also ends the use of `sent`, which refers into that map entry.
  sent.erase(s, end);
  if (sent.empty()) sent_.erase(it);
}

// The caller must hold m_. Adds the list, then drops the oldest until both limits are met, though
// the newest list stays.
void DeepLinkService::hold(const std::string& window, const std::vector<std::string>& urls) {
  auto& lists = held_[window];
  lists.push_back(urls);
  std::size_t n = 0;
  for (const auto& l : lists) n += l.size();
  // If kHeldUrls were 10, lists of 6 and 7 URLs would make n 13; the first is dropped and n
  // becomes 7. A single list of 12 is left by this loop and loses its first 2 URLs below.
  while (lists.size() > kHeldLists || (n > kHeldUrls && lists.size() > 1)) {
    n -= lists.front().size();
    lists.pop_front();
  }
  if (auto& last = lists.back(); last.size() > kHeldUrls)
    last.erase(last.begin(), last.end() - static_cast<std::ptrdiff_t>(kHeldUrls));
}

bool DeepLinkService::listens(const std::string& window) const { return events_ && events_->listening(window, kEvent); }

// Takes all lists of the window out in one step under the lock, then sends them without it. A
// second call in between finds nothing, so no list goes out twice. The window may have stopped
// listening since this was posted; then the lists stay held.
void DeepLinkService::send_held(CoreApp& app, const std::string& window) {
  std::deque<std::vector<std::string>> lists;
  {
    std::lock_guard l(m_);
    auto it = held_.find(window);
    if (it == held_.end() || !listens(window)) return;
    lists = std::move(it->second);
    held_.erase(it);
  }
  for (auto& urls : lists) send(app, window, std::move(urls));
}

// Both maps are cleared, so a new window with the same label does not get the old one's links, and
// late reports for the closed page end in settle without effect.
void DeepLinkService::window_closed(CoreApp&, const std::string& label) {
  std::lock_guard l(m_);
  held_.erase(label);
  sent_.erase(label);
}

// A copy, since the list can be replaced as soon as the lock is released. It is the latest list of
// links, heard or not, and empty until there was one.
std::optional<std::vector<std::string>> DeepLinkService::current() const {
  std::lock_guard l(m_);
  return current_;
}

bool DeepLinkService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  static const ServiceTable<DeepLinkService> t = [] {
    ServiceTable<DeepLinkService> t;
    t.add<>("get_current", {}, [](DeepLinkService& s, ServiceCall&) -> Reply {
      auto c = s.current();
      return c ? ordered_json(*c) : ordered_json(nullptr);
    });
    return t;
  }();
  return t.handle(*this, app, command, inv);
}

// ================= fs =================

Result<std::string> fs_scope_check(const std::string& path, const json& scope, const std::string& download) {
  // The same decision as for the fs commands, reduced to the canonical path; the base and relative
  // part needed by the beneath functions are dropped.
  auto r = fs_scope_resolve(path, scope, download);
  WUX_TRY(r);
  return r->canonical;
}

std::string byte_array_text(std::string_view bytes) {
  std::string out;
  // A byte takes at most three digits and a comma, plus the two brackets, so the text does not
  // have to grow while it is built.
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  char num[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    // Through unsigned char, or bytes from 128 up would turn negative where char is signed.
    unsigned v = static_cast<unsigned char>(bytes[i]);
    int n = 0;
    // Digits are written from the left without leading zeros: 7 gives "7"; 105 gives 1, then 10 %
    // 10 = 0, then 5. The bytes 7 and 105 become "[7,105]", and no bytes become "[]".
    if (v >= 100) num[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) num[n++] = static_cast<char>('0' + v / 10 % 10);
    num[n++] = static_cast<char>('0' + v % 10);
    out.append(num, static_cast<std::size_t>(n));
  }
  out.push_back(']');
  return out;
}

namespace {

// The fs options of one call, type-checked before any work starts.
struct FsOptions {
  // These defaults stand for options that are absent or null.
  bool recursive = false, append = false, create = true, create_new = false;
  mode_t mode = 0777;
};

// A null pointer means that no options were given. Unknown keys are ignored, but a known key of
// the wrong type refuses the call.
Result<FsOptions> fs_options(const std::string& cmd, const json* o) {
  FsOptions out;
  if (!o) return out;
  const std::string refusal = args::invalid_type(cmd, "options", "an options object");
  if (!o->is_object()) return Err(refusal);
  // False means a wrong type, not the flag's value; an absent or null key leaves the default in
  // `into`.
  auto flag = [&](const char* key, bool& into) {
    auto it = o->find(key);
    if (it == o->end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    into = it->get<bool>();
    return true;
  };
  if (!flag("recursive", out.recursive) || !flag("append", out.append) || !flag("create", out.create) ||
      !flag("createNew", out.create_new))
    return Err(refusal);
  if (auto m = o->find("mode"); m != o->end() && !m->is_null()) {
    auto v = json_u64(*m);
    // JSON has no octal numbers, so the page sends 493 for 0755. Values above 07777 have bits
    // outside the permission and set-id bits.
    if (!v || *v > 07777) return Err(refusal);
    out.mode = static_cast<mode_t>(*v);
  }
  return out;
}

}  // namespace

namespace {

// The file work runs on the blocking pool; the reply goes back from there.
using FsWork = void (*)(const ReplyRef& reply, const ScopedPath& p, const FsOptions& opt, const std::string& data);

void fs_exists(const ReplyRef& reply, const ScopedPath& p, const FsOptions&, const std::string&) {
  auto parent = open_parent_beneath(p);
  struct stat st {};
  // All failures answer false, a missing parent folder included; the page gets no error from this
  // command. A link as the last component counts by itself, without its target.
  reply->resolve(parent && ::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
}

void fs_mkdir(const ReplyRef& reply, const ScopedPath& p, const FsOptions& opt, const std::string&) {
  if (auto st = mkdir_beneath(p, opt.mode, opt.recursive); !st) return (void)reply->reject(st.error());
  reply->resolve(nullptr);
}

void fs_read_dir(const ReplyRef& reply, const ScopedPath& p, const FsOptions&, const std::string&) {
  auto fd = open_beneath(p, O_RDONLY | O_DIRECTORY);
  if (!fd) return (void)reply->reject(fd.error());
  DIR* dir = ::fdopendir(fd->get());
  if (!dir) return (void)reply->reject(last_os_error());
  // fdopendir has taken the descriptor over, and closedir will close it. Releasing it only now
  // means that UniqueFd still closes it when fdopendir fails.
  const int dfd = fd->release();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // readdir gives no fixed order; sorting by bytes makes the reply repeatable.
  std::sort(names.begin(), names.end());
  ordered_json out = ordered_json::array();
  for (const auto& n : names) {
    struct stat link {}, target {};
    // Two looks at each name: the link itself and what it leads to. A link to a folder is both
    // isSymlink and isDirectory; a link to nothing is isSymlink alone.
    const bool has_link = ::fstatat(dfd, n.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0;
    const bool has_target = ::fstatat(dfd, n.c_str(), &target, 0) == 0;
    // A name that is not valid UTF-8 is altered to fit into JSON, while the lookups above used its
    // real bytes.
    out.push_back(ordered_json{{"name", utf8::lossy(n)},
                               {"isDirectory", has_target && S_ISDIR(target.st_mode)},
                               {"isFile", has_target && S_ISREG(target.st_mode)},
                               {"isSymlink", has_link && S_ISLNK(link.st_mode)}});
  }
  ::closedir(dir);
  reply->resolve(out);
}

void fs_read_file(const ReplyRef& reply, const ScopedPath& p, const FsOptions&, const std::string&) {
  auto bytes = read_regular_beneath(p, kFsMaxRead);
  if (!bytes) return (void)reply->reject(bytes.error());
  std::string text = byte_array_text(*bytes);
  // Gives the raw bytes back before the reply is sent, as the text beside them can be up to four
  // times their size. A clear would keep the memory.
  std::string().swap(*bytes);
  // The text is already a JSON array, so it goes out as it stands instead of through a JSON value
  // per byte.
  reply->resolve_text(std::move(text));
}

void fs_read_text_file(const ReplyRef& reply, const ScopedPath& p, const FsOptions&, const std::string&) {
  auto bytes = read_regular_beneath(p, kFsMaxRead);
  if (!bytes) return (void)reply->reject(bytes.error());
  reply->resolve(utf8::lossy(*bytes));
}

// Writes in place: a failure midway leaves what was written so far, and without append the old
// contents are gone by then. `opt.mode` is not used; a new file gets 0644 less the umask.
void fs_write_file(const ReplyRef& reply, const ScopedPath& p, const FsOptions& opt, const std::string& data) {
  int flags = O_WRONLY;
  if (opt.append) flags |= O_APPEND;
  else flags |= O_TRUNC;
  if (opt.create) flags |= O_CREAT;
  // createNew wins over `create`: false, and O_EXCL makes the open fail if the file exists.
  if (opt.create_new) flags |= O_CREAT | O_EXCL;
  auto fd = open_regular_beneath(p, flags, 0644);
  if (!fd) return (void)reply->reject(fd.error());
  std::size_t off = 0;
  // write may take fewer bytes than asked for, so the rest is offered again from `off`.
  while (off < data.size()) {
    const ssize_t n = ::write(fd->get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return (void)reply->reject(last_os_error());
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the result is checked. The release
  // keeps the destructor from closing the same number a second time.
  if (::close(fd->release()) != 0) return (void)reply->reject(last_os_error());
  reply->resolve(nullptr);
}

// What `write_file` writes: a text, or bytes as the page's IPC writes them.
Result<std::string> fs_data(ServiceCall& c) {
  WUX_TRY_ASSIGN(const json d, c.arg<json>("data"));
  if (d.is_string()) return d.get<std::string>();
  if (auto b = args::Decode<Bytes>::from(c.app, d)) return std::move(b->data);
  // The decoder's own error is replaced by one that names the argument.
  return Err(args::invalid_type(c.cmd, "data", "a sequence of bytes"));
}

// The path is checked against the calling command's fs scope before the work is handed on.
Reply fs_command(ServiceCall& c, const std::string& path, FsWork work, bool writes) {
  // Options, data and scope are all checked here, so a bad call is refused before anything reaches
  // the blocking pool.
  WUX_TRY_ASSIGN(auto o, c.arg<std::optional<json>>("options"));
  WUX_TRY_ASSIGN(auto options, fs_options(std::string(c.cmd), o ? &*o : nullptr));
  std::string data;
  // Only a writing command reads `data`; the others do not ask the page for it.
  if (writes) {
    WUX_TRY_ASSIGN(data, fs_data(c));
  }
  // Without an access list the scope is an empty array, and fs_scope_resolve then refuses the
  // path.
  const json scope = c.app.context().acl ? c.app.context().acl->scopes("fs", c.inv.cmd, c.inv.window, c.inv.origin) : json::array();
  WUX_TRY_ASSIGN(auto checked, fs_scope_resolve(path, scope, c.app.folders().download));
  // The work outlives this call, so everything it uses is captured by value or moved in, the reply
  // reference included. A reference to `c` would be left dangling.
  c.app.runtime().spawn_blocking([reply = c.later(), work, p = std::move(checked), options, data = std::move(data)] {
    work(reply, p, options, data);
  });
  return ordered_json(nullptr);
}

const ServiceTable<FsService>& fs_commands() {
  static const ServiceTable<FsService> t = [] {
    ServiceTable<FsService> t;
    for (auto [name, work] : {std::pair<const char*, FsWork>{"exists", fs_exists},
                              {"mkdir", fs_mkdir},
                              {"read_dir", fs_read_dir},
                              {"read_file", fs_read_file},
                              {"read_text_file", fs_read_text_file},
                              {"write_file", fs_write_file}}) {
      // Carried into the lambda as a flag, so that fs_command knows whether to read `data`.
      const bool writes = std::string_view(name) == "write_file";
      t.add<std::string>(name, {"path"}, [work, writes](ServiceCall& c, std::string path) {
        return fs_command(c, path, work, writes);
      });
    }
    add_fs_handle_commands(t);
    return t;
  }();
  return t;
}

}  // namespace

bool FsService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  return fs_commands().handle(*this, app, command, inv);
}

// ================= os =================

ordered_json os_info() {
  utsname u{};
  std::string version = "0.0.0";
  // This is the kernel's release, not the distribution's version; the zeros remain if uname fails.
  if (::uname(&u) == 0) version = utf8::lossy(u.release);
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#else
  const char* arch = "unknown";
#endif
  return ordered_json{{"os_type", "linux"}, {"platform", "linux"}, {"family", "unix"}, {"version", version},
                      {"arch", arch},       {"exe_extension", ""},  {"eol", "\n"}};
}

// LC_ALL goes before LC_MESSAGES and LANG, as in the C library, and an empty variable counts as
// unset. "de_DE.UTF-8" is cut at the dot and becomes "de-DE"; "C.UTF-8" is cut to "C" and gives no
// locale.
std::optional<std::string> os_locale() {
  const char* v = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* e = std::getenv(name);
    if (e && *e) {
      v = e;
      break;
    }
  }
  if (!v) return std::nullopt;
  std::string s = v;
  s = s.substr(0, s.find_first_of(".@"));
  if (s.empty() || s == "C" || s == "POSIX") return std::nullopt;
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

bool OsService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  static const ServiceTable<OsService> t = [] {
    ServiceTable<OsService> t;
    t.add<>("locale", {}, [](ServiceCall&) -> Reply {
      auto l = os_locale();
      return l ? ordered_json(*l) : ordered_json(nullptr);
    });
    // Every field of os_info but `eol`.
    for (const char* key : {"os_type", "platform", "family", "version", "arch", "exe_extension"})
      t.add<>(key, {}, [key](ServiceCall&) -> Reply { return os_info()[key]; });
    return t;
  }();
  return t.handle(*this, app, command, inv);
}

// ================= updater =================

Result<UpdaterConfig> parse_updater_config(const json& plugins) {
  auto bad = [](std::string_view why) {
    return Err(fmt::format("invalid configuration of plugin `updater`: {}", why));
  };
  auto it = plugins.find("updater");
  if (it == plugins.end() || !it->is_object()) return bad("the `updater` section is missing");
  const json& u = *it;
  UpdaterConfig c;
  auto pk = u.find("pubkey");
  if (pk == u.end() || !pk->is_string() || pk->get<std::string>().empty()) return bad("missing field `pubkey`");
  c.pubkey = pk->get<std::string>();
  // The configured value is the Base64 of a whole minisign key file: a comment line, then a line
  // that is Base64 again and holds the key.
  auto text = base64::decode(c.pubkey);
  if (!text) return bad("`pubkey` is not Base64");
  const auto nl = text->find('\n');
  if (nl == std::string::npos || text->rfind("untrusted comment:", 0) != 0) return bad("`pubkey` is not a minisign public key");
  std::string line = text->substr(nl + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  auto raw = base64::decode(line);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, which the two
  // cuts below rely on.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return bad("`pubkey` is not a minisign Ed25519 public key");
  c.key_id = raw->substr(2, 8);
  c.public_key = raw->substr(10, 32);
  auto ep = u.find("endpoints");
  // An empty list is refused like a missing one, so a parsed configuration has at least one
  // endpoint.
  if (ep == u.end() || !ep->is_array() || ep->empty()) return bad("missing field `endpoints`");
  for (const auto& e : *ep) {
    if (!e.is_string()) return bad("`endpoints` must be a list of URLs");
    const std::string url = e.get<std::string>();
    if (scheme_of(url) != "https" || url.rfind("https://", 0) != 0 || url.size() <= 8)
      return bad(fmt::format("the endpoint `{}` is not an https URL", url));
    c.endpoints.push_back(url);
  }
  return c;
}

Status verify_update_signature(const std::string& pubkey_b64, std::string_view data, std::string_view sig_text) {
  // Reuses the parser to check and split the key. The endpoint is there because the parser insists
  // on one; nothing here connects to it.
  json plugins{{"updater", {{"pubkey", pubkey_b64}, {"endpoints", {"https://localhost/"}}}}};
  auto cfg = parse_updater_config(plugins);
  WUX_TRY(cfg);
  // sodium_init returns 1 when it has run before, so just a negative value is a failure.
  if (sodium_init() < 0) return Err("the signature library could not start");
  // Lines: untrusted comment, signature, trusted comment, global signature.
  std::vector<std::string> lines;
  std::string s(sig_text);
  // The signature may come as plain minisign text or as the Base64 of it; the decoded form is
  // taken when it starts like such a text.
  if (auto d = base64::decode(s); d && d->rfind("untrusted comment:", 0) == 0) s = *d;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  if (lines.size() < 4 || lines[2].rfind("trusted comment: ", 0) != 0) return Err("the update signature is malformed");
  auto sig = base64::decode(lines[1]);
  auto global = base64::decode(lines[3]);
  // 74 bytes are the algorithm (2), the key id (8) and the signature (64). The global signature is
  // a bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return Err("the update signature is malformed");
  const std::string alg = sig->substr(0, 2);
  // A plain comparison that gives a clearer error for a changed key; the proof is the verification
  // below.
  if (sig->substr(2, 8) != cfg->key_id) return Err("the update was signed with another key");
  std::string message;
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself. The verification must
  // be given the same message that was signed.
  if (alg == "ED") {
    unsigned char h[crypto_generichash_BYTES_MAX];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    message.assign(reinterpret_cast<char*>(h), sizeof h);
  } else if (alg == "Ed") {
    message.assign(data);
  } else {
    return Err("the update signature uses an unknown algorithm");
  }
  const auto* pk = reinterpret_cast<const unsigned char*>(cfg->public_key.data());
  // The signature starts at 10, after the algorithm and the key id.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data() + 10),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size(), pk) != 0)
    return Err("the update signature does not verify");
  const std::string trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  // The global signature covers the first signature and the trusted comment together, without the
  // "trusted comment: " prefix. It ties the comment to this signature, so a comment from another
  // one fails.
  const std::string signed_part = sig->substr(10, 64) + trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), pk) != 0)
    return Err("the update signature's trusted comment does not verify");
  return Ok();
}

// ================= process =================

bool ProcessService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  static const ServiceTable<ProcessService> t = [] {
    ServiceTable<ProcessService> t;
    // Answered before the process goes.
    t.add<std::optional<std::int64_t>>("exit", {"code"}, [](ServiceCall& c, std::optional<std::int64_t> code) -> Reply {
      // Checked before the cast below, which would otherwise cut a larger number to some other
      // exit code. No code means 0.
      if (code && (*code < INT32_MIN || *code > INT32_MAX)) return Err(args::invalid_type(c.cmd, "code", "a 32-bit integer"));
      c.later()->resolve(nullptr);
      c.app.exit(static_cast<int>(code.value_or(0)));
      return ordered_json(nullptr);
    });
    t.add<>("restart", {}, [](ServiceCall& c) -> Reply {
      c.later()->resolve(nullptr);
      c.app.restart();
      return ordered_json(nullptr);
    });
    return t;
  }();
  return t.handle(*this, app, command, inv);
}

// ================= autostart =================

namespace autostart {

// Two rounds of escaping, undone in reverse by the launcher. `a$b` is first quoted to `"a\$b"`,
// then its backslash is doubled to give `"a\\$b"`. `50%` needs no quotes and becomes `50%%`. An
// empty argument becomes a pair of quotes, or it would vanish from the command line.
std::string exec_arg(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string inner;
  for (char c : arg) {
    // Inside double quotes just these four characters need a backslash; the other reserved ones
    // are covered by the quotes.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) inner += '\\';
    inner += c;
  }
  if (quote) inner = "\"" + inner + "\"";
  // Then the string-value rules of the entry: a backslash is written twice; '%' is a field code.
  std::string out;
  // Must come after the quoting, so that the backslashes added there are doubled too.
  for (char c : inner) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// /proc/self/exe is a link to the running program, so this works however it was started; argv[0]
// could be relative or a bare name.
Result<std::string> current_exe() {
  std::error_code ec;
  const fs::path p = fs::canonical("/proc/self/exe", ec);
  if (ec) return Err(os_error_text(ec.value()));
  return p.string();
}

// enable, disable and is_enabled all take the path from here, so they act on the same file.
// Without a config folder the usual ".config" below the home folder is used.
std::string entry_path(const App& app) {
  std::string config = app.folders().config;
  if (config.empty()) config = app.folders().home + "/.config";
  return config + "/autostart/" + app.identifier() + ".desktop";
}

// Each argument is escaped by itself and joined with plain spaces, so a space inside an argument
// stays within its quotes. The name is written as it is, which is why enable checks it first.
std::string entry_text(const std::string& name, const std::string& exe, const std::vector<std::string>& args) {
  std::string exec = exec_arg(exe);
  for (const auto& a : args) exec += " " + exec_arg(a);
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nComment=Starts " + name +
         " at login\nExec=" + exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Status enable(const App& app, const std::vector<std::string>& args) {
  auto exe = current_exe();
  WUX_TRY(exe);
  // The entry holds one key per line, so a line break in a value would end it and start a new key.
  auto bad = [](const std::string& s) { return s.find_first_of("\n\r") != std::string::npos; };
  if (bad(*exe) || bad(app.name()) || std::any_of(args.begin(), args.end(), bad))
    return Err("the launch-at-login entry cannot hold a line break");
  const std::string path = entry_path(app);
  // A FIFO, a socket or a folder there is the user's: left as it is, and said each time.
  if (auto target = write_target(path); !target) {
    log::warn(kTarget, "[autostart] {}", target.error());
    return Err(target.error());
  }
  if (auto st = make_dirs(fs::path(path).parent_path().string(), fs::perms::owner_all); !st) return st;
  return replace_file(path, entry_text(app.name(), *exe, args), 0644);
}

Status disable(const App& app) {
  const std::string path = entry_path(app);
  // An entry that is already gone counts as success, so disabling twice is no error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(last_os_error());
  return Ok();
}

// Looks for a regular file at the path, through links, and does not read what the entry says.
bool is_enabled(const App& app) {
  struct stat st {};
  return ::stat(entry_path(app).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace autostart

bool AutostartService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  static const ServiceTable<AutostartService> t = [] {
    ServiceTable<AutostartService> t;
    t.add<>("enable", {}, [](AutostartService& s, ServiceCall& c) { return null_or(autostart::enable(c.app, s.args())); });
    t.add<>("disable", {}, [](ServiceCall& c) { return null_or(autostart::disable(c.app)); });
    t.add<>("is_enabled", {}, [](ServiceCall& c) -> Reply { return ordered_json(autostart::is_enabled(c.app)); });
    return t;
  }();
  return t.handle(*this, app, command, inv);
}

}  // namespace wux::platform
