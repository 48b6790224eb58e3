#pragma once
// What every desktop backend keeps of a tray: its configuration under one lock, and the
// parts that are only recorded for the menu and click handlers to read.
#include <mutex>

#include "platform/app.h"

namespace wux::platform {

class RecordedTray : public Tray {
 public:
  explicit RecordedTray(TrayConfig cfg) : cfg_(std::move(cfg)) {}
  const std::string& id() const override { return cfg_.id; }
  std::shared_ptr<Menu> menu() const override {
    std::lock_guard l(m_);
    return cfg_.menu;
  }
  Status set_menu_on_left_click(bool on) override {
    std::lock_guard l(m_);
    cfg_.menu_on_left_click = on;
    return Ok();
  }
  Status set_on_menu(std::function<void(const std::string&)> fn) override {
    std::lock_guard l(m_);
    cfg_.on_menu = std::move(fn);
    return Ok();
  }
  Status set_on_click(std::function<void()> fn) override {
    std::lock_guard l(m_);
    cfg_.on_click = std::move(fn);
    return Ok();
  }

 protected:
  mutable std::mutex m_;
  TrayConfig cfg_;
};

}  // namespace wux::platform
