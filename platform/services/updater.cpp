/*
 * Finds, downloads and installs updates for the page's commands. A check asks the configured
 * endpoints for a manifest and, when its version is newer than the running one, keeps it under an
 * id that the page passes to the later commands. A download is stored in the cache folder and
 * counts as present only after its signature has been verified; an install verifies it again,
 * unpacks it in memory and swaps the whole set of files beside the executable, or puts the old set
 * back. Network and disk work runs on the blocking pool, where each entry's busy flag keeps two
 * tasks from working on the same update.
 */
#include "platform/services/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/os_error.h"
#include "platform/builder.h"
#include "platform/http.h"
#include "platform/services/service_table.h"
#include "platform/test_settings.h"

namespace wux::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "wux_agent_desktop_lib::platform::updater";
constexpr std::uint64_t kMaxManifest = 1u << 20;
// Bounds memory as well as disk: the downloaded archive is read whole into a string to be
// verified, and again to be installed.
constexpr std::uint64_t kMaxUpdate = 512ull << 20;
// A download ends when it takes longer than this, or stays below the least speed for the
// stall time: a stalled or trickling server must not keep the update busy.
constexpr long kDownloadTimeoutMs = 60l * 60 * 1000;
constexpr long kLeastSpeedBytes = 1024;
constexpr long kStallSeconds = 60;
// Entries of checks kept at once; older idle ones go.
constexpr std::size_t kMaxUpdates = 8;

// Splits a version into its numbers and its pre-release text, or returns nothing when it is
// malformed. For example `v1.2-beta.1+7` gives {1, 2, 0} with `pre` set to `beta.1`; what follows
// the `+` is dropped. `pre` is left untouched when there is no pre-release, so callers pass an
// empty string.
std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view v, std::string& pre) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  const auto dash = v.find_first_of("-+");
  if (dash != std::string_view::npos) {
    if (v[dash] == '-') pre = std::string(v.substr(dash + 1, v.find('+', dash) - dash - 1));
    v = v.substr(0, dash);
  }
  std::vector<std::uint64_t> out;
  std::size_t pos = 0;
  // The `<=` gives the text after a trailing dot a turn as well, so `1.` and an empty version are
  // refused for their empty part.
  while (pos <= v.size()) {
    const auto dot = std::min(v.find('.', pos), v.size());
    const std::string_view part = v.substr(pos, dot - pos);
    // At most 18 digits always fit in 64 bits, so the `stoull` below cannot throw.
    if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    out.push_back(std::stoull(std::string(part)));
    pos = dot + 1;
  }
  if (out.empty() || out.size() > 4) return std::nullopt;
  while (out.size() < 3) out.push_back(0);
  return out;
}

Result<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(fmt::format("cannot read the downloaded update: {}", last_os_error()));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the file and writes all of it to disk. `O_EXCL` makes an existing path an error,
// symbolic links included, so the caller has to remove leftovers first; the mode lets the new
// executable be run.
Status write_new(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return Err(fmt::format("cannot write {}: {}", path, last_os_error()));
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress counts as a failure, as retrying it could loop for ever; the
    // partial file is removed.
    if (n <= 0) {
      const std::string e = last_os_error();
      ::close(fd);
      ::unlink(path.c_str());
      return Err(fmt::format("cannot write {}: {}", path, e));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string e = last_os_error();
    ::unlink(path.c_str());
    return Err(fmt::format("cannot write {}: {}", path, e));
  }
  return Ok();
}

}  // namespace

// One update offered to the page. The manifest does not change once the entry is stored. `file` is
// written only by the task that set `busy`, and `keep` reads it under the lock only when `busy` is
// off, so the two never touch it at once.
struct UpdaterService::Update {
  UpdateManifest manifest;  // without the notes: the check's answer carried them
  std::string file;         // the verified download, once there
  bool busy = false;
};

// The key looked up under the manifest's `platforms`, made from the machine name the kernel
// reports, such as `linux-x86_64`.
std::string update_target() {
  utsname u{};
  ::uname(&u);
  return std::string("linux-") + u.machine;
}

// Gives -1, 0 or 1 as `a` is older than, equal to or newer than `b`, and nothing when either
// cannot be read. Numbers decide first, so 1.10.0 is newer than 1.9.0; with equal numbers
// 1.3.0-beta is older than 1.3.0.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  std::string pa, pb;
  auto x = version_numbers(a, pa), y = version_numbers(b, pb);
  if (!x || !y) return std::nullopt;
  // Versions may have three or four numbers by now; padding both to four makes 1.2 equal to
  // 1.2.0.0.
  x->resize(4, 0);
  y->resize(4, 0);
  if (*x != *y) return *x < *y ? -1 : 1;
  if (pa == pb) return 0;
  if (pa.empty()) return 1;  // a release comes after its pre-releases
  if (pb.empty()) return -1;
  return pa < pb ? -1 : 1;
}

// Takes the version, notes, date and the download entry for `target` out of a manifest. The first
// missing or mistyped field ends the reading with an error that names it. The URL's scheme is left
// to the download to check.
Result<UpdateManifest> parse_update_manifest(std::string_view text, const std::string& target) {
  auto doc = parse_json_strict(text);
  if (!doc) return Err(fmt::format("the update manifest is not JSON: {}", doc.error()));
  const json& j = *doc;
  // A null counts as absent: an error for a required field, an empty string for an optional one.
  auto str = [&](const json& o, const char* k, bool required) -> Result<std::string> {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) {
      if (required) return Err(fmt::format("the update manifest has no `{}`", k));
      return std::string();
    }
    if (!it->is_string()) return Err(fmt::format("the update manifest's `{}` is not a string", k));
    return it->get<std::string>();
  };
  if (!j.is_object()) return Err("the update manifest is not an object");
  UpdateManifest m;
  auto v = str(j, "version", true);
  WUX_TRY(v);
  std::string pre;
  // Checked here so that a later comparison can fail only on the application's own version.
  if (!version_numbers(*v, pre)) return Err(fmt::format("the update manifest's version `{}` is not a version", *v));
  m.version = *v;
  auto notes = str(j, "notes", false);
  auto date = str(j, "pub_date", false);
  WUX_TRY(notes);
  WUX_TRY(date);
  m.notes = *notes;
  m.pub_date = *date;
  auto p = j.find("platforms");
  if (p == j.end() || !p->is_object()) return Err("the update manifest has no `platforms`");
  auto t = p->find(target);
  if (t == p->end() || !t->is_object()) return Err(fmt::format("the update manifest has no update for {}", target));
  auto url = str(*t, "url", true);
  auto sig = str(*t, "signature", true);
  WUX_TRY(url);
  WUX_TRY(sig);
  m.url = *url;
  m.signature = *sig;
  return m;
}

// Unpacks a tar archive in memory into a map from name to content. It must hold exactly the three
// known files, each once and as a regular file; directories, links and other names are refused, so
// no path from the archive ever reaches the file system.
Result<std::map<std::string, std::string>> read_update_archive(std::string_view tar) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  // Reads a header number: leading blanks and NULs are skipped and the first one after a digit
  // ends it. `00000001750` gives 1000, and a field of blanks alone gives 0.
  auto octal = [](std::string_view f) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    bool any = false;
    for (char c : f) {
      if (c == '\0' || c == ' ') {
        if (any) break;
        continue;
      }
      if (c < '0' || c > '7') return std::nullopt;
      v = v * 8 + static_cast<std::uint64_t>(c - '0');
      any = true;
    }
    return v;
  };
  while (pos + 512 <= tar.size()) {
    const std::string_view h = tar.substr(pos, 512);
    if (h.find_first_not_of('\0') == std::string_view::npos) break;  // the end blocks
    // A name that fills all 100 bytes has no NUL at its end, so the length is bounded by the
    // field.
    std::string name(h.substr(0, 100).data(), strnlen(h.data(), 100));
    if (name.rfind("./", 0) == 0) name.erase(0, 2);
    const char type = h[156];
    auto size = octal(h.substr(124, 12));
    // Twelve octal digits are at most 36 bits, so this sum cannot wrap and a size running past the
    // archive's end is caught before `substr`.
    if (!size || pos + 512 + *size > tar.size()) return Err("the update archive is damaged");
    if (type != '0' && type != '\0') return Err(fmt::format("the update archive holds an unexpected entry `{}`", name));
    if (name != kUpdateExe && name != kUpdateModule && name != kUpdateHelper)
      return Err(fmt::format("the update archive holds an unexpected entry `{}`", name));
    if (!out.emplace(name, std::string(tar.substr(pos + 512, *size))).second)
      return Err(fmt::format("the update archive holds `{}` twice", name));
    // Content is padded to whole 512-byte blocks: a file of 1000 bytes takes 1024, which with its
    // header puts the next header 1536 bytes on.
    pos += 512 + ((*size + 511) / 512) * 512;
  }
  for (const char* n : {kUpdateExe, kUpdateModule, kUpdateHelper})
    if (!out.count(n)) return Err(fmt::format("the update archive lacks `{}`", n));
  return out;
}

// Replaces the files in `dir` as a set, in three steps: write all new files under temporary names,
// swap them in one by one while keeping the old ones, then drop the old ones. Each target is
// swapped by a rename within the folder, so its name always refers to a complete file.
Status install_update_set(const std::string& dir, const std::string& exe_name,
                          const std::map<std::string, std::string>& files) {
  // `had_old` means that `old` is a second name for the previous file; `placed` means that the
  // target is the new file. Rollback relies on both to know how far each item got.
  struct Item {
    std::string target, fresh, old;
    const std::string* bytes;
    bool had_old = false, placed = false;
  };
  std::vector<Item> items;
  for (const auto& [name, bytes] : files) {
    // The archive uses a fixed name for the executable; it is installed under the name the running
    // one has.
    const std::string base = name == kUpdateExe ? exe_name : name;
    items.push_back(Item{dir + "/" + base, dir + "/." + base + ".update", dir + "/." + base + ".old", &bytes});
  }
  auto clean = [&] {
    for (auto& it : items) ::unlink(it.fresh.c_str());
  };
  // 1. Every new file beside its target.
  for (auto& it : items) {
    ::unlink(it.fresh.c_str());
    // Nothing has been replaced yet, so removing the temporary files is enough to undo this step.
    if (auto st = write_new(it.fresh, *it.bytes); !st) {
      clean();
      return st;
    }
  }
  // 2. Keep each old file, then put the new one in its place; on a failure, restore the old set.
  auto rollback = [&] {
    for (auto& it : items) {
      if (!it.placed) continue;
      if (it.had_old)
        ::rename(it.old.c_str(), it.target.c_str());
      else
        ::unlink(it.target.c_str());
    }
    // For an item whose swap did not happen, `old` and the target are still the same file. A
    // rename between two such names does nothing, so the extra name has to be unlinked.
    for (auto& it : items)
      if (!it.placed && it.had_old) ::unlink(it.old.c_str());
    clean();
  };
  for (auto& it : items) {
    ::unlink(it.old.c_str());
    struct stat st {};
    if (::lstat(it.target.c_str(), &st) == 0) {
      // A hard link keeps the old content without taking the target away, so there is no moment
      // without a file there. Anything but a regular file is refused.
      if (!S_ISREG(st.st_mode) || ::link(it.target.c_str(), it.old.c_str()) != 0) {
        const std::string e = S_ISREG(st.st_mode) ? last_os_error() : "not a regular file";
        rollback();
        return Err(fmt::format("cannot replace {}: {}", it.target, e));
      }
      it.had_old = true;
    }
    // The rename also works while the old executable is running: the process keeps the file it
    // started from, where writing into that file would be refused.
    if (::rename(it.fresh.c_str(), it.target.c_str()) != 0) {
      const std::string e = last_os_error();
      rollback();
      return Err(fmt::format("cannot replace {}: {}", it.target, e));
    }
    it.placed = true;
  }
  // 3. The new set is in place: the old one goes.
  for (auto& it : items)
    if (it.had_old) ::unlink(it.old.c_str());
  return Ok();
}

// Reads the updater's settings once; a configuration that cannot be parsed fails the start of the
// service. Test settings can replace the endpoint and the key, but only where an updater section
// exists, and they are applied to a copy of the context's JSON.
Status UpdaterService::init(CoreApp& app) {
  json plugins = app.context().plugins;
  if (const auto t = net_test_settings(); t && plugins.contains("updater")) {
    if (t->updater_endpoint) plugins["updater"]["endpoints"] = json::array({t->updater_endpoint});
    if (t->updater_pubkey) plugins["updater"]["pubkey"] = t->updater_pubkey;
  }
  auto c = parse_updater_config(plugins);
  WUX_TRY(c);
  config_ = std::move(*c);
  return Ok();
}

// The shared pointer keeps the entry alive for a running task even if `keep` drops it from the map
// meanwhile.
std::shared_ptr<UpdaterService::Update> UpdaterService::find(std::uint64_t rid) {
  std::lock_guard l(m_);
  auto it = updates_.find(rid);
  return it == updates_.end() ? nullptr : it->second;
}

// Stores the manifest and returns its id. A repeated check of the same version, URL and signature
// gets the earlier id back, so a finished download is not lost. Afterwards idle entries are
// dropped down to the limit, and their files are deleted once the lock is released.
std::uint64_t UpdaterService::keep(const UpdateManifest& m) {
  std::vector<std::string> gone;
  std::uint64_t rid = 0;
  {
    std::lock_guard l(m_);
    for (const auto& [id, u] : updates_)
      if (u->manifest.version == m.version && u->manifest.url == m.url && u->manifest.signature == m.signature) rid = id;
    if (!rid) {
      auto u = std::make_shared<Update>();
      u->manifest = UpdateManifest{m.version, {}, m.pub_date, m.url, m.signature};
      rid = next_rid_++;
      updates_[rid] = std::move(u);
    }
    for (auto it = updates_.begin(); updates_.size() > kMaxUpdates && it != updates_.end();) {
      // The entry being returned and those in use are spared, so the map may stay above the limit
      // while updates are busy.
      if (it->first == rid || it->second->busy) {
        ++it;
        continue;
      }
      if (!it->second->file.empty()) gone.push_back(it->second->file);
      it = updates_.erase(it);
    }
  }
  std::error_code ec;
  for (const auto& f : gone) fs::remove(f, ec);
  return rid;
}

bool UpdaterService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  return commands().handle(*this, app, command, inv);
}

// Built on the first call and shared from then on. The three commands that take an id all go to
// `start`, which differs only by its download and install flags.
const ServiceTable<UpdaterService>& UpdaterService::commands() {
  static const ServiceTable<UpdaterService> t = [] {
    ServiceTable<UpdaterService> t;
    t.add<>("check", {}, &UpdaterService::check);
    // The pointer to `ev` is good only during this call; `start` turns it into a channel before it
    // hands work to the pool.
    t.add<std::uint64_t, json>("download", {"rid", "onEvent"}, [](UpdaterService& s, ServiceCall& c, std::uint64_t rid, json ev) {
      return s.start(c, rid, &ev, true, false);
    });
    t.add<std::uint64_t>("install", {"rid"},
                         [](UpdaterService& s, ServiceCall& c, std::uint64_t rid) { return s.start(c, rid, nullptr, false, true); });
    t.add<std::uint64_t, json>(
        "download_and_install", {"rid", "onEvent"},
        [](UpdaterService& s, ServiceCall& c, std::uint64_t rid, json ev) { return s.start(c, rid, &ev, true, true); });
    return t;
  }();
  return t;
}

// Tries the endpoints in order. One that cannot be reached or answers with an error status passes
// the turn to the next; the first successful answer settles the check, even when its manifest is
// bad. The page gets null when there is nothing newer.
Result<ordered_json> UpdaterService::check(ServiceCall& c) {
  CoreApp& app = c.app;
  // The task outlives `c`, which exists only while the command is handled, so it takes the reply
  // and the application instead. Taking the reply with `later` also means the null returned below
  // is not sent.
  app.runtime().spawn_blocking([this, &app, reply = c.later()] {
    http::Client client;
    std::string last_error = "no update endpoint";
    for (const auto& endpoint : config_.endpoints) {
      http::Request req;
      req.url = endpoint;
      req.headers.push_back({"Accept", "application/json"});
      req.connect_timeout_ms = 30'000;
      req.total_timeout_ms = 120'000;
      req.max_body = kMaxManifest;
      auto r = client.send(req);
      if (!r) {
        last_error = fmt::format("the update manifest could not be read: {}", r.error().text);
        continue;
      }
      // Status 204 is the endpoint's way to say there is no update.
      if (r->head.status == 204) return (void)reply->resolve(nullptr);
      if (r->head.status < 200 || r->head.status > 299) {
        last_error = fmt::format("the update endpoint answered {}", r->head.status);
        continue;
      }
      auto m = parse_update_manifest(r->body, update_target());
      if (!m) return (void)reply->reject(m.error());
      auto newer = compare_versions(m->version, app.version());
      if (!newer) return (void)reply->reject(fmt::format("cannot compare version {} with {}", m->version, app.version()));
      if (*newer <= 0) return (void)reply->resolve(nullptr);
      const std::uint64_t rid = keep(*m);
      log::info(kTarget, "[update] {} is available (running {})", m->version, app.version());
      reply->resolve(ordered_json{{"rid", rid},
                                  {"currentVersion", app.version()},
                                  {"version", m->version},
                                  {"date", m->pub_date.empty() ? ordered_json(nullptr) : ordered_json(m->pub_date)},
                                  {"body", m->notes},
                                  {"rawJson", parse_ordered_json(r->body).value_or(nullptr)}});
      return;
    }
    reply->reject(last_error);
  });
  return ordered_json(nullptr);
}

// Download, install or both, on the blocking pool; progress goes to the `onEvent` channel.
Result<ordered_json> UpdaterService::start(ServiceCall& c, std::uint64_t rid, const json* on_event, bool download,
                                           bool install) {
  // Stays null for a plain install, which is fine because only a download uses it.
  ChannelRef channel;
  if (on_event) {
    auto id = parse_channel_id(*on_event);
    channel = id ? c.app.channel(*id) : nullptr;
    if (!channel) return Err(args::invalid_type(c.cmd, "onEvent", "an IPC channel"));
  }
  auto u = find(rid);
  if (!u) return Err(fmt::format("update {} not found", rid));
  {
    // Testing and setting the flag under one lock lets just one of two simultaneous calls through.
    // Errors up to here are returned and sent by the command table; later ones go through the
    // reply.
    std::lock_guard l(m_);
    if (u->busy) return Err("the update is already being downloaded or installed");
    u->busy = true;
  }
  const std::string cache = c.app.folders().cache;
  c.app.runtime().spawn_blocking([this, u, reply = c.later(), channel, download, install, cache, rid] {
    Status st = download ? download_update(*u, *channel, cache, rid) : Status(Ok());
    // A failed download skips the install, and its error is the one reported.
    if (st && install) st = install_update(*u);
    {
      // Cleared before the answer goes out, so a page that calls install as soon as its download
      // resolves is not told the update is busy.
      std::lock_guard l(m_);
      u->busy = false;
    }
    if (st) {
      reply->resolve(nullptr);
    } else {
      log::warn(kTarget, "[update] {}", st.error());
      reply->reject(st.error());
    }
  });
  return ordered_json(nullptr);
}

// Streams the archive to the cache, reporting progress on the channel, and verifies it. `u.file`
// is set as the very last step, so a non-empty path means a download that passed verification.
Status UpdaterService::download_update(Update& u, Channel& channel, const std::string& cache, std::uint64_t id) {
  auto parts = http::parse_url(u.manifest.url);
  if (!parts || parts->scheme != "https") return Err("the update's download URL is not an https URL");
  std::error_code ec;
  fs::create_directories(cache + "/updates", ec);
  const std::string file = fmt::format("{}/updates/update-{}.tar", cache, id);
  // The file name depends only on the id, so opening it below truncates an earlier download; the
  // entry must stop pointing to it first.
  u.file.clear();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return Err(fmt::format("cannot store the update: {}", last_os_error()));
  http::Client client;
  http::Request req;
  req.url = u.manifest.url;
  req.connect_timeout_ms = 30'000;
  req.total_timeout_ms = kDownloadTimeoutMs;
  req.low_speed_bytes = kLeastSpeedBytes;
  req.low_speed_seconds = kStallSeconds;
  if (const auto t = net_test_settings()) {
    if (t->updater_download_timeout_ms > 0) req.total_timeout_ms = t->updater_download_timeout_ms;
    if (t->updater_stall_seconds > 0) req.low_speed_seconds = t->updater_stall_seconds;
  }
  req.max_body = kMaxUpdate;
  http::Sink sink;
  long status = 0;
  sink.on_head = [&](const http::Head& h) {
    status = h.status;
    if (status < 200 || status > 299) return;
    ordered_json len = nullptr;
    if (auto cl = h.header("content-length"); cl && !cl->empty() && cl->find_first_not_of("0123456789") == std::string::npos)
      len = std::stoull(*cl);
    (void)channel.send_text(dump_compact(ordered_json{{"event", "Started"}, {"data", {{"contentLength", len}}}}));
  };
  sink.on_data = [&](std::string_view d) {
    // The body of an error answer is swallowed without being stored, so that the status can be
    // reported afterwards.
    if (status < 200 || status > 299) return true;
    out.write(d.data(), static_cast<std::streamsize>(d.size()));
    (void)channel.send_text(dump_compact(ordered_json{{"event", "Progress"}, {"data", {{"chunkLength", d.size()}}}}));
    return static_cast<bool>(out);
  };
  auto r = client.stream(req, sink);
  // Closing flushes the last buffered bytes and can itself fail on a full disk; the stream is
  // therefore tested only after this.
  out.close();
  auto fail = [&](std::string e) {
    fs::remove(file, ec);
    return Err(std::move(e));
  };
  if (!r) return fail(fmt::format("the update could not be downloaded: {}", r.error().text));
  if (status < 200 || status > 299) return fail(fmt::format("the update download answered {}", status));
  if (!out) return fail("cannot store the update");
  // Read back from disk so that the signature is checked against what was really stored.
  auto bytes = read_whole(file);
  if (!bytes) return fail(bytes.error());
  if (auto st = verify_update_signature(config_.pubkey, *bytes, u.manifest.signature); !st) return fail(st.error());
  (void)channel.send_text(dump_compact(ordered_json{{"event", "Finished"}}));
  u.file = file;
  return Ok();
}

// Verifies the stored archive, unpacks it and swaps the files in beside the executable. The
// running process goes on with its old code until it is started again.
Status UpdaterService::install_update(Update& u) {
  if (u.file.empty()) return Err("the update has not been downloaded");
  // Two sets put in place at once would take each other's files away.
  std::unique_lock one(install_m_, std::try_to_lock);
  if (!one.owns_lock()) return Err("another update is being installed; try again when it has finished");
  // A download that cannot be installed is of no further use.
  std::error_code ec;
  // Used when the signature or the archive is bad, which no retry would cure. A read error or a
  // failed swap keeps the file, so the install can be tried again without a new download.
  auto discard = [&](std::string e) {
    fs::remove(u.file, ec);
    u.file.clear();
    return Err(std::move(e));
  };
  // Verified again: the file waited on disk since the download.
  auto bytes = read_whole(u.file);
  WUX_TRY(bytes);
  if (auto st = verify_update_signature(config_.pubkey, *bytes, u.manifest.signature); !st) return discard(st.error());
  // Unpacked from the same bytes that were just verified, not from a second reading of the file.
  auto files = read_update_archive(*bytes);
  if (!files) return discard(files.error());
  const fs::path exe(start_executable());
  if (auto st = install_update_set(exe.parent_path().string(), exe.filename().string(), *files); !st) return st;
  fs::remove(u.file, ec);
  u.file.clear();
  log::info(kTarget, "[update] installed {}", u.manifest.version);
  return Ok();
}

}  // namespace wux::platform
