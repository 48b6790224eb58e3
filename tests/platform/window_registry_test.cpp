// The window list both backends keep: what a lookup returns once a window is destroyed,
// and which window a label names when it is taken again.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/window_registry.h"

namespace wux::platform {
namespace {

struct FakeWindow {
  explicit FakeWindow(std::string l) : label_(std::move(l)) {}
  const std::string& label() const { return label_; }
  bool destroyed() const { return destroyed_; }
  std::string label_;
  bool destroyed_ = false;
};

using Registry = WindowRegistry<FakeWindow>;

std::shared_ptr<FakeWindow> add(Registry& r, const std::string& label) {
  auto w = r.add(label, [&] { return std::make_shared<FakeWindow>(label); });
  return w ? *w : nullptr;
}

std::string labels(const Registry& r) {
  std::string out;
  for (const auto& w : r.live<std::shared_ptr<FakeWindow>>()) out += w->label() + " ";
  return out;
}

TEST(WindowRegistry, ADestroyedWindowIsNeverFoundAndGivesUpItsLabel) {
  Registry r;
  auto b = add(r, "b");
  auto a = add(r, "a");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(r.find("a"), a);
  EXPECT_EQ(r.find("c"), nullptr);
  EXPECT_EQ(labels(r), "a b ");

  // A live label is taken: the second window is refused and `make` never runs.
  bool made = false;
  auto again = r.add("a", [&] {
    made = true;
    return std::make_shared<FakeWindow>("a");
  });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window with label `a` already exists");
  EXPECT_FALSE(made);

  // Destroyed but still listed: no lookup returns it, and its label is free again.
  a->destroyed_ = true;
  EXPECT_EQ(r.find("a"), nullptr);
  EXPECT_EQ(labels(r), "b ");
  auto a2 = add(r, "a");
  ASSERT_TRUE(a2);
  EXPECT_EQ(r.find("a"), a2);

  // The old window's going does not unlist the one that took its label.
  EXPECT_FALSE(r.remove(a));
  EXPECT_EQ(r.find("a"), a2);
  EXPECT_FALSE(r.remove(a2));
  EXPECT_EQ(r.find("a"), nullptr);
  EXPECT_TRUE(r.remove(b));  // the last one
  EXPECT_EQ(labels(r), "");
}

TEST(WindowRegistry, TakeAllLeavesItEmpty) {
  Registry r;
  auto a = add(r, "a");
  auto all = r.take_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.begin()->second, a);
  EXPECT_EQ(r.find("a"), nullptr);
  EXPECT_EQ(labels(r), "");
}

}  // namespace
}  // namespace wux::platform
