// Notification cards on the real desktop host: 100 cards one after another (each past the
// third evicting the oldest), timed from the kit's call to the new card's first drawn
// frame. Needs a display; the xnk_cards_bench wrapper provides Xvfb and a private bus.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "XNotificationKit/XNotificationKit.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/xnk_host.h"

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

void BM_CardToFirstFrame(benchmark::State& state) {
  int argc = 1;
  char arg0[] = "xnk_cards_bench";
  char* args[] = {arg0, nullptr};
  char** argv = args;
  static const bool display = wux::platform::gtk::init_display(&argc, &argv);
  if (!display) {
    state.SkipWithError("no display");
    return;
  }
  static auto host = std::make_shared<Watching>(wux::platform::gtk::NotificationHost::create());
  xnk::install_host(host);
  xnk_init_kit(360, 10, 3, 10);
  int i = 0;
  for (auto _ : state) {
    host->forget();
    const std::string payload = card_payload(i++);
    xnk_show_file_notification(payload.c_str(), 0);
    while (!host->newest_drawn()) g_main_context_iteration(nullptr, TRUE);
  }
  xnk_dismiss_all_notifications();
  // Let the last slide-outs finish before the next run.
  const gint64 until = g_get_monotonic_time() + 400'000;
  while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace

BENCHMARK(BM_CardToFirstFrame)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
