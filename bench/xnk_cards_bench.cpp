// Notification cards on the real desktop host: 100 cards one after another (each past the
// third evicting the oldest), timed from the kit's call to the new card's first drawn
// frame; a card of 10,000 files to its first frame (the same path again and again, nothing
// there; and 10,000 files that are all there), and one wheel step of its list to the frame
// that shows it. Needs a display; the xnk_cards_bench wrapper provides Xvfb and a
// private bus.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "XNotificationKit/XNotificationKit.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/xnk_host.h"
#include "xnk_card_payload.h"

namespace {

// The desktop host, noting the panel made last so that its first frame can be told apart.
class Watching final : public xnk::Host {
 public:
  explicit Watching(std::shared_ptr<wux::platform::gtk::NotificationHost> real) : real_(std::move(real)) {
    real_->set_on_panel_drawn([this](const xnk::Panel& p) {
      if (&p == newest_) drawn_ = true;
    });
  }
  void post(std::function<void()> fn) override { real_->post(std::move(fn)); }
  xnk::TaskRef post_after(std::uint64_t ns, std::function<void()> fn) override {
    return real_->post_after(ns, std::move(fn));
  }
  std::optional<xnk::Rect> main_screen_visible_frame() override { return real_->main_screen_visible_frame(); }
  xnk::PanelRef make_panel(xnk::Rect frame, xnk::ViewRef content) override {
    auto p = real_->make_panel(frame, std::move(content));
    newest_ = p.get();
    drawn_ = false;
    return p;
  }
  xnk::Size measure_text(std::string_view text, xnk::Font font) override { return real_->measure_text(text, font); }
  bool has_symbol(std::string_view name) override { return real_->has_symbol(name); }
  void set_arrow_cursor() override { real_->set_arrow_cursor(); }
  std::optional<xnk::Point> pointer_location() override { return real_->pointer_location(); }
  void post_mouse_moved(xnk::Point at, xnk::EventTap tap) override { real_->post_mouse_moved(at, tap); }
  void reveal_in_file_manager(const std::string& path) override { real_->reveal_in_file_manager(path); }

  bool newest_drawn() const { return drawn_; }
  // Waits for the newest card's next frame.
  void rearm() { drawn_ = false; }
  void forget() {
    newest_ = nullptr;
    drawn_ = false;
  }

 private:
  std::shared_ptr<wux::platform::gtk::NotificationHost> real_;
  const xnk::Panel* newest_ = nullptr;
  bool drawn_ = false;
};

std::string card_payload(int i) {
  std::string files;
  for (int k = 0; k < 1 + i % 3; ++k) {
    if (k) files += ',';
    files += R"({"id":"f)" + std::to_string(k) + R"(","fileName":"notes-)" + std::to_string(i) + "-" +
             std::to_string(k) + R"(.pdf","filePath":"/tmp/none/notes.pdf","docType":"pdf","extension":"pdf"})";
  }
  return R"({"files":[)" + files + R"(],"subtitle":"Card )" + std::to_string(i) + "\"}";
}

std::shared_ptr<Watching> desktop() {
  int argc = 1;
  char arg0[] = "xnk_cards_bench";
  char* args[] = {arg0, nullptr};
  char** argv = args;
  static const bool display = wux::platform::gtk::init_display(&argc, &argv);
  if (!display) return nullptr;
  static auto host = std::make_shared<Watching>(wux::platform::gtk::NotificationHost::create());
  xnk::install_host(host);
  xnk_init_kit(360, 10, 3, 10);
  return host;
}

void pump(gint64 us) {
  const gint64 until = g_get_monotonic_time() + us;
  while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
}

// Shows a card and waits for its first frame.
void show(Watching& host, const std::string& payload, std::uint8_t persistent) {
  host.forget();
  xnk_show_file_notification(payload.c_str(), persistent);
  while (!host.newest_drawn()) g_main_context_iteration(nullptr, TRUE);
}

void BM_CardToFirstFrame(benchmark::State& state) {
  auto host = desktop();
  if (!host) {
    state.SkipWithError("no display");
    return;
  }
  int i = 0;
  for (auto _ : state) show(*host, card_payload(i++), 0);
  xnk_dismiss_all_notifications();
  // Let the last slide-outs finish before the next run.
  pump(400'000);
}

// Times a card's way to its first frame, again and again.
template <class Payload>
void first_frames(benchmark::State& state, Payload payload_of) {
  auto host = desktop();
  if (!host) {
    state.SkipWithError("no display");
    return;
  }
  const std::string payload = payload_of(static_cast<int>(state.range(0)));
  // The desktop's one-time set-up (icon theme, fonts) comes with the process's first card.
  show(*host, card_payload(0), 1);
  xnk_dismiss_all_notifications();
  pump(400'000);
  for (auto _ : state) {
    show(*host, payload, 1);
    state.PauseTiming();
    xnk_dismiss_all_notifications();
    pump(400'000);
    state.ResumeTiming();
  }
}

void BM_LongCardToFirstFrame(benchmark::State& state) { first_frames(state, long_card); }

// A card of `rows` files that are all there, each its own file in a fresh folder.
std::string long_card_of_files(int rows) {
  static std::string dir = [] {
    gchar* made = g_dir_make_tmp("xnk-cards-bench-XXXXXX", nullptr);
    std::string d = made ? made : "";
    g_free(made);
    return d;
  }();
  std::string files;
  for (int k = 0; k < rows; ++k) {
    const std::string name = "notes-" + std::to_string(k) + ".pdf";
    const std::string path = dir + "/" + name;
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) g_file_set_contents(path.c_str(), "%PDF-1.4\n", -1, nullptr);
    if (k) files += ',';
    files += R"({"id":"f)" + std::to_string(k) + R"(","fileName":")" + name + R"(","filePath":")" + path +
             R"(","docType":"pdf","extension":"pdf"})";
  }
  return R"({"files":[)" + files + R"(],"subtitle":"Long card"})";
}

void BM_LongCardOfFilesToFirstFrame(benchmark::State& state) { first_frames(state, long_card_of_files); }

// The card's window: the visible toplevel titled as the card.
GtkWidget* card_area(const char* title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && g_strcmp0(gtk_window_get_title(w), title) == 0)
      found = gtk_bin_get_child(GTK_BIN(w));
  }
  g_list_free(all);
  return found;
}

void BM_LongCardWheelStep(benchmark::State& state) {
  auto host = desktop();
  if (!host) {
    state.SkipWithError("no display");
    return;
  }
  show(*host, long_card(static_cast<int>(state.range(0))), 1);
  GtkWidget* area = card_area("Long card");
  GdkWindow* gw = area ? gtk_widget_get_window(area) : nullptr;
  if (!gw) {
    state.SkipWithError("the card's window is not there");
    return;
  }
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  pump(100'000);
  for (auto _ : state) {
    // A notch down over the middle of the list (below the header, above the footer).
    GdkEvent* ev = gdk_event_new(GDK_SCROLL);
    ev->scroll.window = GDK_WINDOW(g_object_ref(gw));
    ev->scroll.send_event = TRUE;
    ev->scroll.time = GDK_CURRENT_TIME;
    ev->scroll.direction = GDK_SCROLL_DOWN;
    ev->scroll.x = 120;
    ev->scroll.y = 100;
    if (pointer) gdk_event_set_device(ev, pointer);
    host->rearm();
    gtk_main_do_event(ev);
    gdk_event_free(ev);
    while (!host->newest_drawn()) g_main_context_iteration(nullptr, TRUE);
  }
  xnk_dismiss_all_notifications();
  pump(400'000);
}

}  // namespace

BENCHMARK(BM_CardToFirstFrame)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LongCardToFirstFrame)->Arg(1'000)->Arg(10'000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LongCardOfFilesToFirstFrame)->Arg(10'000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LongCardWheelStep)->Arg(10'000)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
