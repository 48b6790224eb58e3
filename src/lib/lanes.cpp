#include "src/lib/lanes.h"

#include <fmt/format.h>

#include <vector>

#include "platform/app.h"

namespace wux {
namespace {

// A wait for a thread ends; past this the call is refused with a text that says so.
constexpr platform::Millis kThreadWait{600'000};

}  // namespace

Lanes& Lanes::of(platform::App& app, platform::Runtime& rt) {
  auto lanes = app.shared_state<Lanes>();
  std::call_once(lanes->made_, [&] { lanes->make(rt); });
  return *lanes;  // held by the application's state as long as the application lives
}

void Lanes::make(platform::Runtime& rt) {
  rt_ = &rt;
  // The application's runtime has the default pools.
  const platform::BlockingPool pools{};
  long_ = std::make_unique<platform::Admission>(
      rt, platform::Admission::Options{.what = "long pool threads",
                                       .capacity = pools.max,
                                       .per_caller = DispatchShares::long_per_page,
                                       .wait_limit = kThreadWait});
  // A couple of quick threads stay for the calls on no database.
  const unsigned for_databases = pools.quick > 2 ? pools.quick - 2 : 1;
  database_ = std::make_unique<platform::Admission>(
      rt, platform::Admission::Options{.what = "database threads",
                                       .capacity = for_databases,
                                       .per_group = DispatchShares::quick_per_database,
                                       .wait_limit = kThreadWait});
  arguments_ = std::make_unique<platform::Admission>(
      rt, platform::Admission::Options{.what = "queued arguments",
                                       .capacity = DispatchShares::queued_arguments,
                                       .per_caller = DispatchShares::queued_arguments_per_page});
}

std::shared_ptr<platform::Strand> Lanes::lane(const std::string& name) {
  std::lock_guard l(m_);
  auto& s = lanes_[name];
  // A step only asks for its thread, so it starts where the turn before ended.
  if (!s) s = platform::Strand::make(*rt_, [](std::function<void()> f) { f(); });
  return s;
}

std::string Lanes::arguments_refused() {
  return fmt::format(
      "queued arguments: the calls of a page that are not done may hold at most {} bytes of arguments ({} for all "
      "pages)",
      DispatchShares::queued_arguments_per_page, DispatchShares::queued_arguments);
}

std::uint64_t argument_bytes(const json& args) {
  std::uint64_t n = 0;
  std::vector<const json*> todo{&args};
  while (!todo.empty()) {
    const json* v = todo.back();
    todo.pop_back();
    switch (v->type()) {
      case json::value_t::string:
        n += v->get_ref<const std::string&>().size();
        break;
      case json::value_t::binary:
        n += v->get_binary().size();
        break;
      case json::value_t::object:
        for (auto it = v->begin(); it != v->end(); ++it) {
          n += it.key().size();
          todo.push_back(&*it);
        }
        break;
      case json::value_t::array:
        for (const auto& e : *v) todo.push_back(&e);
        break;
      default:
        n += sizeof(std::uint64_t);
    }
  }
  return n;
}

}  // namespace wux
