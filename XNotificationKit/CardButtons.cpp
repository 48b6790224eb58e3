/*
 * Fills in View records for the host to draw; the buttons leave here without a frame or action,
 * which the caller sets. PurpleButton keeps its view and takes its colours from that view's
 * enabled flag. A later change of state goes flag first, then colours, then the notice to the
 * host.
 */
#include "XNotificationKit/CardButtons.h"

#include <cmath>

namespace xnk {

ViewRef FlippedView(Rect frame) {
  auto v = std::make_shared<View>();
  v->frame = frame;
  return v;
}

ViewRef IconButton(Host& host, std::string_view symbolName, double pointSize, FontWeight weight, Color color) {
  auto v = std::make_shared<View>();
  v->kind = View::Kind::Button;
  v->pointing_hand = true;
  if (host.has_symbol(symbolName)) {
    v->image.kind = Image::Kind::Symbol;
    v->image.name = std::string(symbolName);
    v->image.point_size = pointSize;
    v->image.weight = weight;
    v->image.tint = color;
  }
  return v;
}

ViewRef FileNameButton(std::string_view title) {
  auto v = std::make_shared<View>();
  v->kind = View::Kind::Button;
  v->pointing_hand = true;
  v->text = std::string(title);
  v->font = {12, FontWeight::Regular};
  v->text_color = Color::srgb(40, 40, 40);
  v->align = TextAlign::Left;
  v->truncate_tail = true;
  v->tooltip = v->text;
  return v;
}

PurpleButton::PurpleButton(Host& host, std::string title) : host_(host), buttonTitle_(std::move(title)) {
  view_ = std::make_shared<View>();
  view_->kind = View::Kind::Button;
  view_->pointing_hand = true;
  view_->corner_radius = 6;
  // Reads the member because title was already moved from in the initializer list.
  view_->text = buttonTitle_;
  view_->font = {12, FontWeight::Medium};
  view_->align = TextAlign::Center;
  refreshAppearance();
}

void PurpleButton::refreshAppearance() {
  const bool on = view_->enabled;
  view_->background = on ? baseColor : baseColor.with_alpha(0.3);
  view_->text_color = on ? Color::white(1, 1) : Color::white(1, 0.75);
}

void PurpleButton::setEnabled(bool enabled) {
  view_->enabled = enabled;
  // Must come before changed(), whose callback may read the colours at once.
  refreshAppearance();
  view_->changed();
}

Size PurpleButton::intrinsicContentSize() const {
  // The font must match the constructor's, or the width won't fit the drawn title; a measured 61.2
  // gives 62 + 24 = 86.
  const Size text = host_.measure_text(buttonTitle_, {12, FontWeight::Medium});
  return {std::ceil(text.width) + 24, 24};
}

}  // namespace xnk
