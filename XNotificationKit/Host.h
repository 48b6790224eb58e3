#pragma once
// What the kit needs of the desktop, in one interface: the main queue and delayed
// main-thread tasks, the main screen's visible frame, panels that show a tree of views,
// animation groups with timing curves, text measurement, symbol images, the cursor and a
// synthetic mouse move, and showing a file in the file manager. The shell installs one
// host before the first `xnk_init_kit`; the kit builds its views as the tree below and the
// host draws them and reports clicks.
//
// Coordinates: panel frames and the visible frame are in points with the origin at the
// bottom left of the primary screen and y growing upward. Inside a panel, every view's
// frame is top-down, relative to its parent.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xnk {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double max_x() const { return x + width; }
  double max_y() const { return y + height; }
  bool contains(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
  bool operator==(const Rect&) const = default;
};

// sRGB, each component 0..1.
struct Color {
  double r = 0, g = 0, b = 0, a = 1;
  static constexpr Color srgb(int r, int g, int b, double a = 1.0) { return {r / 255.0, g / 255.0, b / 255.0, a}; }
  static constexpr Color white(double level, double a) { return {level, level, level, a}; }
  constexpr Color with_alpha(double alpha) const { return {r, g, b, alpha}; }
  bool operator==(const Color&) const = default;
};

enum class FontWeight { Regular, Medium, Semibold, Bold };
// The system font at a size in points.
struct Font {
  double size = 13;
  FontWeight weight = FontWeight::Regular;
  bool operator==(const Font&) const = default;
};

// The named timing curves of the animation groups.
enum class Timing { EaseIn, EaseOut, EaseInEaseOut };

// Progress (0..1) of a timing curve at time fraction t (0..1): the cubic Bézier from (0, 0)
// to (1, 1) with the curve's two control points, solved for x = t.
inline double timing_value(Timing timing, double t) {
  if (!(t > 0)) return 0;
  if (t >= 1) return 1;
  double x1, y1, x2, y2;
  switch (timing) {
    case Timing::EaseIn: x1 = 0.42, y1 = 0, x2 = 1, y2 = 1; break;
    case Timing::EaseOut: x1 = 0, y1 = 0, x2 = 0.58, y2 = 1; break;
    case Timing::EaseInEaseOut: x1 = 0.42, y1 = 0, x2 = 0.58, y2 = 1; break;
    default: return t;
  }
  const double cx = 3 * x1, bx = 3 * (x2 - x1) - cx, ax = 1 - cx - bx;
  const double cy = 3 * y1, by = 3 * (y2 - y1) - cy, ay = 1 - cy - by;
  auto curve_x = [&](double s) { return ((ax * s + bx) * s + cx) * s; };
  auto slope_x = [&](double s) { return (3 * ax * s + 2 * bx) * s + cx; };
  // Newton steps, then bisection where the slope is too flat.
  double s = t;
  for (int i = 0; i < 8; ++i) {
    const double err = curve_x(s) - t;
    if (std::fabs(err) < 1e-9) return ((ay * s + by) * s + cy) * s;
    const double d = slope_x(s);
    if (std::fabs(d) < 1e-9) break;
    s -= err / d;
  }
  double lo = 0, hi = 1;
  s = t;
  for (int i = 0; i < 60; ++i) {
    const double x = curve_x(s);
    if (std::fabs(x - t) < 1e-12) break;
    (x < t ? lo : hi) = s;
    s = (lo + hi) / 2;
  }
  return ((ay * s + by) * s + cy) * s;
}

// An image as the kit asks for it; the host resolves and draws it into the view's frame,
// scaled proportionally down.
struct Image {
  enum class Kind {
    None,      // no image
    Empty,     // a blank image of `size`
    FileIcon,  // the desktop's icon for the file or folder at `name`, as it was when the card was made
    Symbol,    // the system symbol `name`, at `point_size` and `weight`, drawn in `tint`
  };
  Kind kind = Kind::None;
  std::string name;
  std::string description;  // accessibility description
  double point_size = 0;
  FontWeight weight = FontWeight::Regular;
  std::optional<Color> tint;
  Size size;
  // FileIcon: a folder was at `name` when the card was made. What was there then decides the
  // icon, so a host draws it even when nothing is there any more.
  bool folder = false;
  bool operator==(const Image&) const = default;
};

enum class TextAlign { Left, Center };

struct Shadow {
  Color color;
  double opacity = 0;
  Size offset;  // as the layer gives it: y up
  double radius = 0;
  double path_corner_radius = 0;  // the shadow's shape: the view's bounds with these corners
};

struct View;

// The rows of a long list, made as they come into view rather than all at once: the list's
// document view holds its row count and fixed row height (its height follows from them), and
// its subviews are the rows made so far, in row order. Row i's frame is (0, i × height, the
// document's width, height). A row once made stays, and so does the state of its controls.
class RowList {
 public:
  virtual ~RowList() = default;
  virtual std::size_t row_count() const = 0;
  virtual double row_height() const = 0;
  // Row i's view, made and added to the document view on first ask; null past the end or
  // once the list is gone.
  virtual View* row(std::size_t i) = 0;
  // Row i's view when it has been made, else null.
  virtual View* made_row(std::size_t i) const = 0;
  // What row i shows while it has no view: the title of its name and its checkbox's state.
  struct Unmade {
    std::string_view title;
    int state = 0;
  };
  virtual Unmade unmade(std::size_t i) const = 0;
};

// One view of a panel's content. The kit owns the tree; the host reads it when it draws and
// is told through `changed()` when a view's look or state changed after the panel was made.
struct View {
  enum class Kind {
    Plain,     // a container, maybe with a background, border and shadow
    Label,     // one line of text
    Button,    // a text or image button: `action` on click while enabled
    Checkbox,  // a checkbox with no title: a click flips `state`, then `action`
    ImageView, // `image`
    Scroll,    // a vertical scroll view whose only subview is its document view
  };
  Kind kind = Kind::Plain;
  Rect frame;

  // Layer look.
  std::optional<Color> background;
  double corner_radius = 0;
  bool clips = false;  // masks its subviews to its rounded bounds
  double border_width = 0;
  Color border_color;
  std::optional<Shadow> shadow;

  // Text of labels and text buttons.
  std::string text;
  Font font;
  Color text_color;
  TextAlign align = TextAlign::Left;
  bool truncate_tail = false;
  std::string tooltip;

  // Image of image views and image buttons; `tint` of a symbol image.
  Image image;

  // Controls.
  bool enabled = true;
  int tag = 0;
  int state = 0;  // a checkbox: 1 on, 0 off
  bool pointing_hand = false;  // the cursor over the control while it is enabled
  std::function<void(View& sender)> action;

  // Scroll views: the vertical scroller hides itself while not scrolling, overlays the
  // content and may bounce.
  bool vertical_scroller = false;

  std::vector<std::shared_ptr<View>> subviews;
  // A long list's document view: where its rows come from (see RowList).
  std::shared_ptr<RowList> rows;

  // The object behind the view, kept as long as the view is (a card lives as long as its
  // panel shows it).
  std::shared_ptr<void> keep_alive;

  // Set by the host for the views it draws.
  std::function<void(View&)> on_changed;
  void changed() {
    if (on_changed) on_changed(*this);
  }
  View& add(std::shared_ptr<View> v) {
    subviews.push_back(std::move(v));
    return *subviews.back();
  }
};
using ViewRef = std::shared_ptr<View>;

// One borderless, non-activating, transparent floating panel: no title bar, no shadow of its
// own, above ordinary windows, on every workspace, visible while the application is in the
// background, not movable by dragging; a click on it does not activate the application.
// Made hidden at its frame; main thread only. The host keeps a panel (and so its content)
// while it is on screen, so a card that nothing else holds any more stays until closed.
class Panel {
 public:
  virtual ~Panel() = default;
  // The frame last set: while an animation runs, the frame it moves to (what is on screen
  // follows the animation).
  virtual Rect frame() const = 0;
  virtual void set_frame(Rect frame, bool display) = 0;
  // The alpha last set, like the frame.
  virtual double alpha() const = 0;
  virtual void set_alpha(double alpha) = 0;
  // Orders the panel onto the screen in front and makes it the key window.
  virtual void make_key_and_order_front() = 0;
  virtual void order_out() = 0;
  virtual bool is_visible() const = 0;
  // Closes the panel for good.
  virtual void close() = 0;
  // One animation group: the frame and/or the alpha move from their present values to the
  // targets over `duration` seconds along `timing`; a later animation of the same property
  // takes over from where it is. `completion` runs on the main thread when the group ends.
  virtual void animate(double duration, Timing timing, std::optional<Rect> frame, std::optional<double> alpha,
                       std::function<void()> completion) = 0;
};
using PanelRef = std::shared_ptr<Panel>;

class Cancellable {
 public:
  virtual ~Cancellable() = default;
  virtual void cancel() = 0;
};
using TaskRef = std::shared_ptr<Cancellable>;

enum class EventTap { Hid, Session };

class Host {
 public:
  virtual ~Host() = default;

  // Runs fn on the main thread later, after the steps posted before it; any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Runs fn on the main thread once `nanoseconds` have passed; cancel() before that keeps
  // it from running. Main thread.
  virtual TaskRef post_after(std::uint64_t nanoseconds, std::function<void()> fn) = 0;

  // The visible frame (without menu bars, docks and panels) of the main screen, or none
  // when there is no screen.
  virtual std::optional<Rect> main_screen_visible_frame() = 0;

  // A hidden panel with this frame showing `content` (the content's frame is the panel's
  // bounds).
  virtual PanelRef make_panel(Rect frame, ViewRef content) = 0;

  // The size a one-line label needs for `text` in `font`.
  virtual Size measure_text(std::string_view text, Font font) = 0;
  // Whether the system has the symbol image `name`.
  virtual bool has_symbol(std::string_view name) = 0;

  // Cursor: the arrow, the pointer's position (none when it cannot be learnt), and a
  // synthetic mouse move at a position, posted to one event tap.
  virtual void set_arrow_cursor() = 0;
  virtual std::optional<Point> pointer_location() = 0;
  virtual void post_mouse_moved(Point at, EventTap tap) = 0;

  // Shows the file (selected in its folder) in the file manager; never opens it.
  virtual void reveal_in_file_manager(const std::string& path) = 0;
};

// Installs the host the kit uses from now on; before the first `xnk_init_kit`.
void install_host(std::shared_ptr<Host> host);
std::shared_ptr<Host> installed_host();

}  // namespace xnk
