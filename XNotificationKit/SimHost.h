#pragma once
// The kit's desktop as a model, for the headless application and the tests: panels whose
// frames and alpha move along the timing curves at the caller's clock, a call log of
// cursor moves and reveals, and cards whose controls can be listed and clicked.
//
// It runs on the caller's main thread and clock through two functions: "run this on the
// main thread after a delay" and "now". Text is measured by a fixed model: each code point
// is 0.55 × the size wide (medium 0.57, semibold 0.6, bold 0.62; wide East Asian and emoji
// code points 1.0 × the size), and a line is ceil(1.2 × the size) high.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "XNotificationKit/Host.h"

namespace xnk {

class SimHost;

class SimPanel final : public Panel, public std::enable_shared_from_this<SimPanel> {
 public:
  SimPanel(SimHost& host, Rect frame, ViewRef content);

  // Panel
  Rect frame() const override;
  void set_frame(Rect frame, bool display) override;
  double alpha() const override;
  void set_alpha(double alpha) override;
  void make_key_and_order_front() override;
  void order_out() override;
  bool is_visible() const override { return visible_; }
  void close() override;
  void animate(double duration, Timing timing, std::optional<Rect> frame, std::optional<double> alpha,
               std::function<void()> completion) override;

  // What is on screen now: the frame and alpha at this moment of their animations.
  Rect presented_frame() const;
  double presented_alpha() const;
  bool closed() const { return closed_; }
  bool is_key() const;
  const ViewRef& content() const { return content_; }

  // A view and its frame in the panel's top-down coordinates.
  struct Placed {
    View* view;
    Rect frame;
  };
  // Every view of `kind` in drawing order (of a long list, the rows made so far).
  std::vector<Placed> find(View::Kind kind) const;
  // The first control of `kind` showing `text` (a button's title), or null.
  View* find_control(View::Kind kind, std::string_view text) const;
  // Clicks a control as the user would: nothing while the panel is off screen or the control
  // is disabled; a checkbox flips its state first. Gives whether the click was taken.
  bool click(View& control);
  // "pointing-hand" over an enabled control that shows it, else "arrow".
  std::string cursor_at(Point in_panel) const;

 private:
  template <class T>
  struct Track {
    T from{}, to{};
    std::int64_t start = 0, length = 0;  // ms
    Timing timing = Timing::EaseOut;
    bool running = false;
  };
  template <class T>
  T value(const Track<T>& t) const;

  SimHost& host_;
  ViewRef content_;
  Track<Rect> frame_;
  Track<double> alpha_;
  bool visible_ = false;
  bool closed_ = false;
};

class SimHost final : public Host, public std::enable_shared_from_this<SimHost> {
 public:
  using PostAfter = std::function<void(std::int64_t delay_ms, std::function<void()> fn)>;
  using NowMs = std::function<std::int64_t()>;
  using Post = std::function<void(std::function<void()> fn)>;
  // Steps posted without a delay go through `post` when given, else through `post_after`
  // with 0 (whose tasks due at one time must then run in the order they were posted).
  SimHost(PostAfter post_after, NowMs now_ms, Post post = nullptr);

  // Host
  void post(std::function<void()> fn) override;
  TaskRef post_after(std::uint64_t nanoseconds, std::function<void()> fn) override;
  std::optional<Rect> main_screen_visible_frame() override { return visible_frame_; }
  PanelRef make_panel(Rect frame, ViewRef content) override;
  Size measure_text(std::string_view text, Font font) override;
  bool has_symbol(std::string_view name) override { return symbols_.contains(std::string(name)); }
  void set_arrow_cursor() override;
  std::optional<Point> pointer_location() override { return pointer_; }
  void post_mouse_moved(Point at, EventTap tap) override;
  void reveal_in_file_manager(const std::string& path) override;

  // The simulated desktop. The main screen's visible frame is (0, 0, 1440, 875) at first:
  // a 1440 × 900 screen under a 25-point menu bar.
  void set_main_screen(std::optional<Rect> visible_frame) { visible_frame_ = visible_frame; }
  void set_pointer(std::optional<Point> at) { pointer_ = at; }
  void remove_symbol(const std::string& name) { symbols_.erase(name); }
  std::int64_t now_ms() const { return now_(); }

  // Calls of the cursor and the file manager: "arrow", "mouse-moved X,Y hid" (or
  // "session"), "reveal PATH".
  struct Call {
    std::int64_t at_ms;
    std::string what;
  };
  const std::vector<Call>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }

  // Every panel made that still exists, oldest first (closed ones too), and those on screen.
  std::vector<std::shared_ptr<SimPanel>> panels() const;
  std::vector<std::shared_ptr<SimPanel>> visible_panels() const;

 private:
  friend class SimPanel;
  PostAfter post_after_;
  NowMs now_;
  Post post_;
  std::optional<Rect> visible_frame_ = Rect{0, 0, 1440, 875};
  std::optional<Point> pointer_;
  std::set<std::string> symbols_{"xmark", "doc.text.fill"};
  std::vector<Call> calls_;
  std::vector<std::weak_ptr<SimPanel>> made_;
  // On screen: kept by the desktop, as a window server keeps its windows.
  std::vector<std::shared_ptr<SimPanel>> shown_;
  const SimPanel* key_ = nullptr;
};

}  // namespace xnk
