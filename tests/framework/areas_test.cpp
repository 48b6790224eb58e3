// The framework areas' behaviour on the simulation, read and driven through the control
// verbs that play the desktop: drags, menus shown by pages, trays, images, handles, watches.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "platform/sim/control.h"
#include "platform/services/resources.h"
#include "support/harness.h"

namespace wux {
namespace {

namespace fs = std::filesystem;
using test::Harness;
using test::HarnessOptions;

HarnessOptions plugins() {
  HarnessOptions o;
  o.with_plugins = true;
  return o;
}

// Runs a control verb straight on the app, without going through a page command. `req` must be an
// object, since `op` is written into it. An unknown or failing verb is a non-fatal failure and
// yields null, so the test carries on and its later comparisons run against null.
ordered_json verb(Harness& h, const std::string& op, json req = json::object()) {
  req["op"] = op;
  const auto* v = platform::sim::find_control_verb(op);
  EXPECT_NE(v, nullptr) << op;
  if (!v) return nullptr;
  auto r = (*v)(h.app(), req);
  EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error());
  return r ? *r : ordered_json(nullptr);
}

// Events of `name` the pages got, as (window, payload).
std::vector<std::pair<std::string, json>> events(Harness& h, const std::string& name) {
  // Payloads are parsed, so comparisons do not depend on spacing or key order. Nothing is cleared
  // between calls: a count covers the whole test up to that point.
  std::vector<std::pair<std::string, json>> out;
  for (const auto& m : h.events())
    if (m.kind == platform::sim::PageMessage::Kind::Event && m.event == name)
      out.emplace_back(m.window, json::parse(m.payload_json));
  return out;
}

// A 32-bit number as PNG writes it, big-endian.
std::string be(std::uint32_t v) {
  // Each cast keeps the low eight bits of the shifted value: 258 (0x0102) becomes the bytes 0, 0,
  // 1, 2.
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length counts the data alone, while the checksum covers type and data. The empty IEND chunk
// therefore has length 0 but still a checksum over its four type letters.
std::string chunk(const char* type, const std::string& data) {
  std::string td = std::string(type) + data;
  return be(static_cast<std::uint32_t>(data.size())) + td +
         be(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()))));
}

// An RGBA PNG of w x h whose pixels are `rgba` (rows packed); `claim_w`/`claim_h` replace the
// header's size to make a lying file.
std::string png(std::uint32_t w, std::uint32_t h, const std::string& rgba, std::int64_t claim_w = -1, std::int64_t claim_h = -1) {
  std::string raw;
  // PNG puts a filter byte before each row, and 0 means unfiltered. A 2x1 image packs into 1 + 2 x
  // 4 = 9 bytes before compression.
  for (std::uint32_t y = 0; y < h; ++y) raw += '\0' + rgba.substr(y * w * 4, w * 4);
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  // `compress` took `n` as the room available and left the real size in it; the unused tail must
  // not end up in the chunk.
  z.resize(n);
  // Zero is a valid claim; a negative one falls back to the real size. The checksum is computed
  // over the claimed header, so a lying file is refused for its size and not for a damaged chunk.
  // The explicit length 5 keeps the zero bytes, which would otherwise end the literal.
  const std::string ihdr = be(claim_w >= 0 ? static_cast<std::uint32_t>(claim_w) : w) + be(claim_h >= 0 ? static_cast<std::uint32_t>(claim_h) : h) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

json bytes_json(const std::string& s) {
  json a = json::array();
  // Reading as unsigned matters: with a signed char the byte 0xff would become -1 instead of 255.
  for (unsigned char c : s) a.push_back(c);
  return a;
}

TEST(FrameworkAreas, DragMovesTheWindowByThePointerOffset) {
  Harness h(plugins());
  ASSERT_TRUE(h.call("plugin:window|set_position", {{"value", {{"type", "Physical"}, {"x", 300}, {"y", 200}}}}));
  // Puts the pointer 20 right of and 10 below the window's corner before the drag starts. The drag
  // keeps that offset, so moving the pointer to (420, 260) must put the window at (400, 250).
  verb(h, "pointer.move", {{"x", 320}, {"y", 210}});
  ASSERT_TRUE(h.call("plugin:window|start_dragging"));
  verb(h, "pointer.move", {{"x", 420}, {"y", 260}});
  EXPECT_EQ(h.call("plugin:window|outer_position").value, (ordered_json{{"x", 400}, {"y", 250}}));
  EXPECT_EQ(h.call("plugin:window|cursor_position").value, (ordered_json{{"x", 420}, {"y", 260}}));
  // Once the button is up the window stays where it is.
  verb(h, "pointer.move", {{"release", true}});
  // Were the drag still active, this move would take the window to (-20, -10).
  verb(h, "pointer.move", {{"x", 0}, {"y", 0}});
  EXPECT_EQ(h.call("plugin:window|outer_position").value, (ordered_json{{"x", 400}, {"y", 250}}));
}

TEST(FrameworkAreas, WindowStateOperations) {
  Harness h(plugins());
  ASSERT_TRUE(h.call("plugin:window|minimize"));
  EXPECT_EQ(h.call("plugin:window|is_minimized").value, true);
  // No call restores the window after the minimize above, so this toggle starts from a minimized
  // window and must still report it as maximized.
  ASSERT_TRUE(h.call("plugin:window|toggle_maximize"));
  EXPECT_EQ(h.call("plugin:window|is_maximized").value, true);
  ASSERT_TRUE(h.call("plugin:window|toggle_maximize"));
  EXPECT_EQ(h.call("plugin:window|is_maximized").value, false);
  // The title-bar double click zooms only a window the user may resize.
  ASSERT_TRUE(h.call("plugin:window|set_resizable", {{"value", false}}));
  EXPECT_EQ(h.call("plugin:window|is_resizable").value, false);
  // The call itself succeeds; on a fixed-size window it simply changes nothing, unlike the plain
  // toggle tried above on a resizable one.
  ASSERT_TRUE(h.call("plugin:window|internal_toggle_maximize"));
  EXPECT_EQ(h.call("plugin:window|is_maximized").value, false);
  ASSERT_TRUE(h.call("plugin:window|set_focusable", {{"value", false}}));
  EXPECT_EQ(verb(h, "window.model")["flags"]["focusable"], false);
  EXPECT_EQ(h.call("plugin:window|title").value, "Wux");
  EXPECT_EQ(h.call("plugin:window|theme").value, "light");
  // The theme changes from the desktop's side, and the page's query has to follow it.
  verb(h, "window.theme", {{"theme", "dark"}});
  EXPECT_EQ(h.call("plugin:window|theme").value, "dark");
  ASSERT_TRUE(h.call("plugin:webview|print"));
  ASSERT_TRUE(h.call("plugin:webview|internal_toggle_devtools"));
  const auto st = verb(h, "window.model");
  // `prints` is a counter, so this also shows that one call printed once; `devtools` is a state
  // that the toggle turned on.
  EXPECT_EQ(st["prints"], 1);
  EXPECT_EQ(st["devtools"], true);
  // A string where a boolean belongs is refused, and the message names both the argument and the
  // command.
  EXPECT_EQ(h.call("plugin:window|set_focusable", {{"value", "yes"}}).error,
            "invalid args `value` for command `set_focusable`: invalid type, expected a boolean");
}

TEST(FrameworkAreas, ContextMenuClickReachesThePage) {
  Harness h(plugins());
  // The first item and the nested one give no `kind` and still become ordinary clickable items.
  // The submenu has no id and is found by its position, index 2.
  auto menu = h.call("plugin:menu|new",
                     {{"kind", "Menu"},
                      {"options", {{"items", {{{"id", "open"}, {"text", "Open"}},
                                              {{"kind", "Check"}, {"id", "pin"}, {"text", "Pin"}, {"checked", false}},
                                              {{"kind", "Submenu"}, {"text", "More"}, {"items", {{{"id", "deep"}, {"text", "Deep"}}}}}}}}}});
  ASSERT_TRUE(menu) << menu.error;
  const auto rid = menu.value["rid"];
  ASSERT_TRUE(h.call("plugin:menu|popup", {{"rid", rid}, {"at", {{"type", "Physical"}, {"x", 5}, {"y", 6}}}}));
  auto shown = verb(h, "window.model");
  EXPECT_EQ(shown["popupAt"], (ordered_json{{"x", 5}, {"y", 6}}));
  EXPECT_EQ(shown["popup"][2]["items"][0]["id"], "deep");
  verb(h, "menu.click_shown", {{"target", "popup"}, {"id", "deep"}});
  // The click comes from an item inside the submenu, yet it arrives as one event carrying that
  // item's own id, at the page that built the menu.
  auto clicks = events(h, "menu://click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0], (std::pair<std::string, json>{"main", {{"id", "deep"}}}));
  // Picking an item also closes the popup, so the menu has to be shown again before the next
  // click.
  EXPECT_TRUE(verb(h, "window.model")["popup"].is_null());
  // A check item flips when picked.
  auto pin = h.call("plugin:menu|get", {{"rid", rid}, {"id", "pin"}});
  ASSERT_TRUE(pin);
  ASSERT_TRUE(h.call("plugin:menu|popup", {{"rid", rid}}));
  verb(h, "menu.click_shown", {{"target", "popup"}, {"id", "pin"}});
  EXPECT_EQ(h.call("plugin:menu|is_checked", {{"rid", pin.value["rid"]}}).value, true);
}

TEST(FrameworkAreas, MenusFollowTheirChanges) {
  Harness h(plugins());
  auto menu = h.call("plugin:menu|new", {{"kind", "Menu"}});
  auto item = h.call("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "a"}, {"text", "A"}}}});
  auto sub = h.call("plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"text", "S"}}}});
  ASSERT_TRUE(menu && item && sub);
  // The submenu goes into the menu while it is still empty and gets its item afterwards. The item
  // shows up below only if the menu holds the node itself and not a copy taken at append time.
  ASSERT_TRUE(h.call("plugin:menu|append", {{"rid", menu.value["rid"]}, {"items", {sub.value["rid"]}}}));
  ASSERT_TRUE(h.call("plugin:menu|append", {{"rid", sub.value["rid"]}, {"items", {item.value["rid"]}}}));
  ASSERT_TRUE(h.call("plugin:menu|set_as_window_menu", {{"rid", menu.value["rid"]}}));
  ASSERT_TRUE(h.call("plugin:menu|set_as_app_menu", {{"rid", menu.value["rid"]}}));
  // Both changes come after the menu was installed in two places, and neither is installed again:
  // the shown menus must pick up the new text and state by themselves.
  ASSERT_TRUE(h.call("plugin:menu|set_text", {{"rid", item.value["rid"]}, {"text", "Renamed"}}));
  ASSERT_TRUE(h.call("plugin:menu|set_enabled", {{"rid", item.value["rid"]}, {"enabled", false}}));
  auto shown = verb(h, "menu.shown");
  for (const char* where : {"window", "app"}) {
    EXPECT_EQ(shown[where][0]["items"][0]["text"], "Renamed") << where;
    EXPECT_EQ(shown[where][0]["items"][0]["enabled"], false) << where;
  }
  // A menu cannot hold itself, even through a submenu.
  EXPECT_EQ(h.call("plugin:menu|append", {{"rid", sub.value["rid"]}, {"items", {menu.value["rid"]}}}).error,
            "a menu cannot hold itself");
  // An app-menu item the page built sends its click to the page, not to the shell.
  ASSERT_TRUE(h.call("plugin:menu|set_enabled", {{"rid", item.value["rid"]}, {"enabled", true}}));
  // The item was disabled earlier, which is why it is enabled again before this click.
  verb(h, "menu.click_shown", {{"target", "app"}, {"id", "a"}});
  EXPECT_EQ(events(h, "menu://click").size(), 1u);
  ASSERT_TRUE(h.call("plugin:menu|remove_at", {{"rid", sub.value["rid"]}, {"position", 0}}));
  // The submenu stays in place with an empty list once its last item is removed.
  EXPECT_EQ(verb(h, "menu.shown")["window"][0]["items"], ordered_json::array());
}

TEST(FrameworkAreas, ResourcesBelongToTheirPageAndGoWithIt) {
  Harness h(plugins());
  platform::WindowConfig pet;
  pet.label = "pet";
  ASSERT_TRUE(h.app().create_window(pet));
  // The last argument names the calling page, which becomes the owner of what is created.
  auto menu = h.call("plugin:menu|new", {{"kind", "Menu"}}, "pet");
  ASSERT_TRUE(menu);
  // Another page cannot reach it.
  EXPECT_EQ(h.call("plugin:menu|items", {{"rid", menu.value["rid"]}}, "main").error,
            fmt::format("menu item {} not found", menu.value["rid"].get<int>()));
  auto tray = h.call("plugin:tray|new", {{"options", {{"id", "pet-tray"}}}}, "pet");
  ASSERT_TRUE(tray) << tray.error;
  EXPECT_TRUE(h.app().tray_by_id("pet-tray"));
  auto& table = platform::resources(h.app());
  // The two are the menu and the tray, both made by this page.
  EXPECT_EQ(table.count("pet"), 2u);
  // Destroying the window empties the page's table, and the tray has to leave the desktop with it,
  // not merely lose its handle.
  h.app().destroy_window("pet");
  EXPECT_EQ(table.count("pet"), 0u);
  EXPECT_FALSE(h.app().tray_by_id("pet-tray"));
  // resources|close frees one; a second close finds nothing.
  auto img = h.call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  // An image's value is the rid itself, while menus and trays return an object with a `rid` field.
  ASSERT_TRUE(h.call("plugin:resources|close", {{"rid", img.value}}));
  EXPECT_FALSE(h.call("plugin:resources|close", {{"rid", img.value}}));
  EXPECT_FALSE(h.call("plugin:image|size", {{"rid", img.value}}));
  // A page holds a bounded number.
  for (std::size_t i = 0; i < platform::Resources::kMaxPerPage; ++i)
    ASSERT_TRUE(h.call("plugin:menu|new", {{"kind", "MenuItem"}})) << i;
  EXPECT_EQ(h.call("plugin:menu|new", {{"kind", "MenuItem"}}).error,
            "the page holds 1024 resources already; close some first");
}

TEST(FrameworkAreas, ImagesDecodeWithinTheirLimits) {
  Harness h(plugins());
  // Two pixels, the second with alpha 0x80, so that the round trip also shows the colours come
  // back unchanged beside partial transparency. The explicit length keeps the zero bytes.
  const std::string px("\xff\x00\x00\xff\x00\x00\xff\x80", 8);
  auto img = h.call("plugin:image|from_bytes", {{"bytes", bytes_json(png(2, 1, px))}});
  ASSERT_TRUE(img) << img.error;
  EXPECT_EQ(h.call("plugin:image|size", {{"rid", img.value}}).value, (ordered_json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(h.call("plugin:image|rgba", {{"rid", img.value}}).value, ordered_json(bytes_json(px)));
  struct Bad {
    const char* what;
    std::string bytes;
    const char* error;
  };
  // Each row fails at a different stage. 5000 x 5000 is 25,000,000 pixels, over the limit of
  // 16,777,216, although the file really holds two. The cut at 40 bytes leaves the signature (8)
  // and the whole header chunk (25) plus 7 bytes of the next chunk, so the format is recognised
  // but the pixels are missing.
  const Bad bad[] = {
      {"a header claiming 5000x5000", png(2, 1, px, 5000, 5000), "the image is larger than 16777216 pixels"},
      {"a header claiming 0 pixels", png(2, 1, px, 2, 0), "the image has no pixels"},
      {"not an image", "hello, world, this is text", "the image format is not supported"},
      {"cut short", png(2, 1, px).substr(0, 40), "the image could not be decoded"},
  };
  for (const auto& b : bad) {
    auto r = h.call("plugin:image|from_bytes", {{"bytes", bytes_json(b.bytes)}});
    EXPECT_FALSE(r) << b.what;
    // Compares the beginning of the message, so details after the fixed part are free to vary.
    EXPECT_EQ(r.error.rfind(b.error, 0), 0u) << b.what << ": " << r.error;
  }
  // One RGBA pixel needs 1 x 1 x 4 bytes, and three are given.
  EXPECT_EQ(h.call("plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}).error,
            "the pixels of a 1x1 image are 4 bytes of RGBA");
  // From a path: the fs scope or the embedded assets, nothing else.
  const std::string dl = h.folders().download;
  test::write_file(dl + "/i.png", png(2, 1, px));
  test::write_file(h.home() + "/o.png", png(2, 1, px));
  EXPECT_TRUE(h.call("plugin:image|from_path", {{"path", dl + "/i.png"}}));
  EXPECT_EQ(h.call("plugin:image|from_path", {{"path", h.home() + "/o.png"}}).error, "forbidden path: " + h.home() + "/o.png");
  // The link lies in the allowed folder but leads to a file outside it, so the scope has to judge
  // the target and not just the name.
  ASSERT_EQ(::symlink((h.home() + "/o.png").c_str(), (dl + "/l.png").c_str()), 0);
  EXPECT_FALSE(h.call("plugin:image|from_path", {{"path", dl + "/l.png"}}));
  EXPECT_TRUE(h.call("plugin:image|from_path", {{"path", "/app-icon.png"}}));
}

TEST(FrameworkAreas, PageTrayWithItsMenuAndClicks) {
  Harness h(plugins());
  auto menu = h.call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"id", "t1"}, {"text", "One"}}}}}}});
  auto icon = h.call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  auto tray = h.call("plugin:tray|new",
                     {{"options", {{"id", "page"}, {"tooltip", "Tip"}, {"menu", menu.value["rid"]}, {"icon", icon.value}}}});
  ASSERT_TRUE(tray) << tray.error;
  EXPECT_EQ(tray.value["id"], "page");
  auto st = verb(h, "tray.state", {{"id", "page"}});
  EXPECT_EQ(st["tooltip"], "Tip");
  EXPECT_EQ(st["icon"], (ordered_json{{"width", 1}, {"height", 1}}));
  EXPECT_EQ(st["menu"][0]["id"], "t1");
  ASSERT_TRUE(h.call("plugin:tray|set_title", {{"rid", tray.value["rid"]}, {"title", "T"}}));
  ASSERT_TRUE(h.call("plugin:tray|set_visible", {{"rid", tray.value["rid"]}, {"visible", false}}));
  ASSERT_TRUE(h.call("plugin:tray|set_tooltip", {{"rid", tray.value["rid"]}, {"tooltip", "Tip2"}}));
  // `st` is a snapshot of the earlier state, so it must be read again to see the three changes.
  st = verb(h, "tray.state", {{"id", "page"}});
  EXPECT_EQ(st["title"], "T");
  EXPECT_EQ(st["visible"], false);
  EXPECT_EQ(st["tooltip"], "Tip2");
  // A press with an item counts as a menu click, and one without as a click on the icon. Comparing
  // whole lists shows that neither press also produces the other's event.
  verb(h, "tray.press", {{"id", "page"}, {"item", "t1"}});
  verb(h, "tray.press", {{"id", "page"}});
  EXPECT_EQ(events(h, "menu://click"), (std::vector<std::pair<std::string, json>>{{"main", {{"id", "t1"}}}}));
  EXPECT_EQ(events(h, "tray://click"), (std::vector<std::pair<std::string, json>>{{"main", {{"id", "page"}}}}));
  EXPECT_EQ(h.call("plugin:tray|new", {{"options", {{"id", "page"}}}}).error, "a tray icon with id `page` already exists");
  // Removes by id, not by rid; the app must no longer know the tray afterwards.
  ASSERT_TRUE(h.call("plugin:tray|remove_by_id", {{"id", "page"}}));
  EXPECT_FALSE(h.app().tray_by_id("page"));
  EXPECT_EQ(h.call("plugin:tray|get_by_id", {{"id", "page"}}).value, nullptr);
}

TEST(FrameworkAreas, FileHandlesStayInTheScope) {
  Harness h(plugins());
  const std::string dl = h.folders().download;
  // Mixes both line endings and leaves the last line unterminated: the `\r` must be stripped, and
  // `last` must still be returned as a line.
  test::write_file(dl + "/lines.txt", "first\r\nsecond\nlast");
  test::write_file(h.home() + "/secret.txt", "s");
  ASSERT_EQ(::symlink((h.home() + "/secret.txt").c_str(), (dl + "/link.txt").c_str()), 0);
  auto lines = h.call("plugin:fs|read_text_file_lines", {{"path", dl + "/lines.txt"}});
  ASSERT_TRUE(lines) << lines.error;
  std::vector<ordered_json> got;
  // Three lines take four reads, because the end is reported by an answer of its own, with a null
  // line.
  for (int i = 0; i < 4; ++i) got.push_back(h.call("plugin:fs|read_text_file_lines_next", {{"rid", lines.value}}).value);
  EXPECT_EQ(got[0], (ordered_json{{"line", "first"}, {"done", false}}));
  EXPECT_EQ(got[1], (ordered_json{{"line", "second"}, {"done", false}}));
  EXPECT_EQ(got[2], (ordered_json{{"line", "last"}, {"done", false}}));
  EXPECT_EQ(got[3], (ordered_json{{"line", nullptr}, {"done", true}}));
  // The reader closed with its last answer.
  h.app().pump();
  EXPECT_FALSE(h.call("plugin:fs|read_text_file_lines_next", {{"rid", lines.value}}));

  auto file = h.call("plugin:fs|open", {{"path", dl + "/out.txt"}, {"options", {{"write", true}, {"create", true}}}});
  ASSERT_TRUE(file) << file.error;
  EXPECT_EQ(h.call("plugin:fs|write", {{"rid", file.value}, {"data", {104, 105}}}).value, 2);
  // The handle is still open here, so the written bytes must reach the file without waiting for a
  // close.
  EXPECT_EQ(test::read_file(dl + "/out.txt"), "hi");
  // Three ways out of the scope: the file's own path, a link inside the folder, and a path that
  // climbs with `..`.
  for (const std::string& p : {h.home() + "/secret.txt", dl + "/link.txt", dl + "/../secret.txt"}) {
    EXPECT_FALSE(h.call("plugin:fs|open", {{"path", p}, {"options", {{"read", true}}}})) << p;
    EXPECT_FALSE(h.call("plugin:fs|read_text_file_lines", {{"path", p}})) << p;
  }
  // Writing through the link is refused as well, and the message gives the path as the page asked
  // for it, not where it leads.
  EXPECT_EQ(h.call("plugin:fs|open", {{"path", dl + "/link.txt"}, {"options", {{"write", true}}}}).error,
            "forbidden path: " + dl + "/link.txt");
}

TEST(FrameworkAreas, WatchedFolderReportsAWrittenFile) {
  Harness h(plugins());
  const std::string dl = h.folders().download;
  fs::create_directories(dl + "/watched");
  auto w = h.call("plugin:fs|watch", {{"paths", {dl + "/watched"}}, {"options", {{"recursive", true}}}});
  ASSERT_TRUE(w) << w.error;
  // The file is written after the watch call has returned, so its creation falls within the watch.
  test::write_file(dl + "/watched/new.txt", "x");
  // Looks through the events received so far for one with this watch's id, the kind `create` and
  // exactly this path; others that the same write causes are passed over.
  auto seen = [&] {
    for (auto& [win, p] : events(h, "fs://watch"))
      if (p["id"] == w.value && p["kind"] == "create" && p["paths"] == json::array({dl + "/watched/new.txt"})) return true;
    return false;
  };
  // The watch thread delivers by itself: poll, bounded.
  bool found = false;
  // 500 rounds of up to 20 ms bound the wait at about 10 s, and a round ends early once the event
  // is in.
  for (int i = 0; i < 500 && !(found = seen()); ++i) h.app().pump_until(seen, std::chrono::milliseconds(20));
  EXPECT_TRUE(found);
  ASSERT_TRUE(h.call("plugin:fs|unwatch", {{"rid", w.value}}));
  // The first call released the rid, so a second one has nothing to stop.
  EXPECT_FALSE(h.call("plugin:fs|unwatch", {{"rid", w.value}}));
  // Outside the scope, or through a link out of it: refused.
  ASSERT_EQ(::symlink(h.home().c_str(), (dl + "/up").c_str()), 0);
  // The home folder itself, a link to it, and a climb with `..`; each refusal repeats the path as
  // given.
  for (const std::string& p : {h.home(), dl + "/up", dl + "/.."}) {
    auto r = h.call("plugin:fs|watch", {{"paths", {p}}});
    EXPECT_EQ(r.error, "forbidden path: " + p) << p;
  }
}

}  // namespace
}  // namespace wux
