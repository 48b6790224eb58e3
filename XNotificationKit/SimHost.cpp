/*
 * Simulates the host in memory: panels are plain objects, animations are computed from the clock,
 * and cursor, mouse and file manager calls are only logged with their time. Clock and timers come
 * from the functions passed to the constructor, so nothing here waits by itself. An animation
 * stores its start, length and end values, and the presented values are worked out when asked for.
 * Panels hold a reference to the host and use it in most calls, so the host must outlive them.
 */
#include "XNotificationKit/SimHost.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace xnk {

namespace {

class SimTask final : public Cancellable {
 public:
  // Only sets a flag; the timer still fires and then finds that it has nothing to run.
  void cancel() override { cancelled.store(true); }
  std::atomic<bool> cancelled{false};
};

double lerp(double a, double b, double p) { return a + (b - a) * p; }
Rect lerp(const Rect& a, const Rect& b, double p) {
  return {lerp(a.x, b.x, p), lerp(a.y, b.y, p), lerp(a.width, b.width, p), lerp(a.height, b.height, p)};
}

// Rounds up, so 0.25 s is 250 ms and 0.0001 s is 1 ms. Zero, negative and NaN durations give 0.
std::int64_t to_ms(double seconds) {
  if (!(seconds > 0)) return 0;
  return static_cast<std::int64_t>(std::ceil(seconds * 1000));
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Code points of text; ill-formed bytes count one each.
template <class F>
void each_code_point(std::string_view s, F f) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length and the mask below keeps its payload bits. For C3 A9, n is 2
    // and the mask 0x1F: 3 shifted by 6, plus 0x29, is 0xE9.
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps the loop below
    // within the text.
    if (i + n > s.size()) n = 1;
    char32_t cp = n == 1 ? c : static_cast<char32_t>(c & (0x7F >> n));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(cp);
    i += n;
  }
}

bool wide(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
         (cp >= 0x20000 && cp <= 0x3FFFD);
}

// Frames are relative to the parent, so the origin is summed on the way down. A parent is listed
// before its children, and views of other kinds are still searched.
void place(View& v, Point origin, View::Kind kind, std::vector<SimPanel::Placed>& out) {
  const Rect f{origin.x + v.frame.x, origin.y + v.frame.y, v.frame.width, v.frame.height};
  if (v.kind == kind) out.push_back({&v, f});
  for (auto& s : v.subviews) place(*s, {f.x, f.y}, kind, out);
}

bool in_tree(const View& root, const View* v) {
  if (&root == v) return true;
  for (const auto& s : root.subviews)
    if (in_tree(*s, v)) return true;
  return false;
}

}  // namespace

// ---- SimPanel ----

SimPanel::SimPanel(SimHost& host, Rect frame, ViewRef content) : host_(host), content_(std::move(content)) {
  frame_.from = frame_.to = frame;
  alpha_.from = alpha_.to = 1.0;
  if (content_) content_->frame = {0, 0, frame.width, frame.height};
}

template <class T>
T SimPanel::value(const Track<T>& t) const {
  // A zero-length animation is over at once; returning here also keeps the division below from
  // dividing by zero. At 75 of 300 ms the timing curve gets 0.25.
  if (!t.running || t.length <= 0) return t.to;
  const std::int64_t elapsed = host_.now_ms() - t.start;
  if (elapsed >= t.length) return t.to;
  if (elapsed <= 0) return t.from;
  const double p = timing_value(t.timing, static_cast<double>(elapsed) / static_cast<double>(t.length));
  return lerp(t.from, t.to, p);
}

// Reports the end of a running animation, not what is on screen. Cards can thus be stacked against
// one that is still moving.
Rect SimPanel::frame() const { return frame_.to; }
double SimPanel::alpha() const { return alpha_.to; }
Rect SimPanel::presented_frame() const { return value(frame_); }
double SimPanel::presented_alpha() const { return value(alpha_); }

void SimPanel::set_frame(Rect frame, bool) {
  // Replaces the whole track, which stops a running frame animation; that animation's completion
  // still comes at its time.
  frame_ = {};
  frame_.from = frame_.to = frame;
}

void SimPanel::set_alpha(double alpha) {
  alpha_ = {};
  alpha_.from = alpha_.to = alpha;
}

void SimPanel::make_key_and_order_front() {
  if (closed_) return;
  // The list owns the panels on screen, and the check keeps a panel from being entered twice.
  if (!visible_) host_.shown_.push_back(shared_from_this());
  visible_ = true;
  host_.key_ = this;
}

void SimPanel::order_out() {
  if (!visible_) return;
  visible_ = false;
  if (host_.key_ == this) host_.key_ = nullptr;
  auto self = shared_from_this();  // the list may hold the last reference
  std::erase(host_.shown_, self);
}

void SimPanel::close() {
  if (closed_) return;
  order_out();
  closed_ = true;
}

bool SimPanel::is_key() const { return host_.key_ == this; }

// Each given property starts from its presented value, so an animation that interrupts another
// goes on from where the panel is seen instead of jumping. A property left out keeps its running
// track: a reflow without alpha does not disturb a fade-in.
void SimPanel::animate(double duration, Timing timing, std::optional<Rect> frame, std::optional<double> alpha,
                       std::function<void()> completion) {
  const std::int64_t start = host_.now_ms(), length = to_ms(duration);
  if (frame) {
    const Rect from = presented_frame();
    frame_ = {from, *frame, start, length, timing, true};
  }
  if (alpha) {
    const double from = presented_alpha();
    alpha_ = {from, *alpha, start, length, timing, true};
  }
  if (!completion) return;
  // The group ends at its own time, even when a later animation took its properties over.
  auto self = shared_from_this();
  // Even at length 0 the completion goes through the timer function and is not called directly.
  // The captured `self` keeps the panel alive until then.
  host_.post_after_(length, [self, completion = std::move(completion)] { completion(); });
}

std::vector<SimPanel::Placed> SimPanel::find(View::Kind kind) const {
  std::vector<Placed> out;
  if (content_) place(*content_, {0, 0}, kind, out);
  return out;
}

View* SimPanel::find_control(View::Kind kind, std::string_view text) const {
  for (const auto& p : find(kind))
    if (p.view->text == text) return p.view;
  return nullptr;
}

bool SimPanel::click(View& control) {
  if (!visible_ || closed_ || !content_ || !in_tree(*content_, &control) || !control.enabled) return false;
  if (control.kind != View::Kind::Button && control.kind != View::Kind::Checkbox) return false;
  // Flipped before the action runs, since the card's checkbox handler reads the new state from its
  // sender.
  if (control.kind == View::Kind::Checkbox) control.state = control.state == 1 ? 0 : 1;
  // The action may close the card; keep what it runs on.
  auto keep = content_;
  // The action is copied too, so a handler may replace it while it runs.
  if (auto action = control.action) action(control);
  return true;
}

// `at` is measured from the content's own origin, not from the screen's, because `find` starts at
// 0,0.
std::string SimPanel::cursor_at(Point at) const {
  std::vector<Placed> all;
  for (auto kind : {View::Kind::Button, View::Kind::Checkbox}) {
    auto found = find(kind);
    all.insert(all.end(), found.begin(), found.end());
  }
  for (const auto& p : all)
    if (p.frame.contains(at) && p.view->enabled && p.view->pointing_hand) return "pointing-hand";
  return "arrow";
}

// ---- SimHost ----

SimHost::SimHost(PostAfter post_after, NowMs now_ms, Post post)
    : post_after_(std::move(post_after)), now_(std::move(now_ms)), post_(std::move(post)) {}

void SimHost::post(std::function<void()> fn) {
  if (post_)
    post_(std::move(fn));
  else
    post_after_(0, std::move(fn));
}

// Dividing before adding the remainder's millisecond avoids overflow at the longest wait.
// 60,000,000 ns gives 60 ms, 1 ns gives 1 ms.
TaskRef SimHost::post_after(std::uint64_t nanoseconds, std::function<void()> fn) {
  auto task = std::make_shared<SimTask>();
  // Whole milliseconds, rounded up so that a wait never ends early.
  const std::int64_t ms = static_cast<std::int64_t>(nanoseconds / 1'000'000 + (nanoseconds % 1'000'000 ? 1 : 0));
  post_after_(ms, [task, fn = std::move(fn)] {
    if (!task->cancelled.load()) fn();
  });
  return task;
}

PanelRef SimHost::make_panel(Rect frame, ViewRef content) {
  auto p = std::make_shared<SimPanel>(*this, frame, std::move(content));
  // The host only watches its panels through weak references; those of destroyed panels are
  // cleared out whenever a new one is made.
  std::erase_if(made_, [](const std::weak_ptr<SimPanel>& w) { return w.expired(); });
  made_.push_back(p);
  return p;
}

Size SimHost::measure_text(std::string_view text, Font font) {
  double k = 0.55;
  switch (font.weight) {
    case FontWeight::Medium: k = 0.57; break;
    case FontWeight::Semibold: k = 0.6; break;
    case FontWeight::Bold: k = 0.62; break;
    default: break;
  }
  double w = 0;
  // Wide characters count a full font size, others the weight's share: three Latin letters in
  // 13-point semibold measure 3 × 13 × 0.6 = 23.4, at a height of 16.
  each_code_point(text, [&](char32_t cp) { w += wide(cp) ? font.size : font.size * k; });
  return {w, std::ceil(font.size * 1.2)};
}

void SimHost::set_arrow_cursor() { calls_.push_back({now_(), "arrow"}); }

void SimHost::post_mouse_moved(Point at, EventTap tap) {
  calls_.push_back({now_(), "mouse-moved " + num(at.x) + "," + num(at.y) + (tap == EventTap::Hid ? " hid" : " session")});
}

void SimHost::reveal_in_file_manager(const std::string& path) { calls_.push_back({now_(), "reveal " + path}); }

std::vector<std::shared_ptr<SimPanel>> SimHost::panels() const {
  std::vector<std::shared_ptr<SimPanel>> out;
  for (const auto& w : made_)
    if (auto p = w.lock()) out.push_back(p);
  return out;
}

// Follows the order in which the panels were made, not the order in which they were shown.
std::vector<std::shared_ptr<SimPanel>> SimHost::visible_panels() const {
  std::vector<std::shared_ptr<SimPanel>> out;
  for (const auto& p : panels())
    if (p->is_visible()) out.push_back(p);
  return out;
}

}  // namespace xnk
