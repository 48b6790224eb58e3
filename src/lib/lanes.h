#pragma once
// What dispatch shares out between the pages that call: the long pool's threads, the quick
// threads of each database, the turns of the ordering lanes and the memory of the arguments
// of calls that are not done yet. One set per application (its managed state).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "platform/admission.h"

namespace wux::platform {
class App;
}  // namespace wux::platform

namespace wux {

// How dispatch shares the runtime's pools between the pages that call.
struct DispatchShares {
  // Long-pool threads one page's commands hold at once; all pages together hold at most the
  // pool's bound. A page's further calls wait their turn holding no thread.
  static constexpr unsigned long_per_page = 64;
  // Quick threads the calls on one database hold at once: a call waiting for the database's
  // lock sleeps in its thread, and the calls on another database, or on none, need the rest.
  static constexpr unsigned quick_per_database = 3;
  // Bytes of arguments a page's async calls may hold until they are done (a call arriving
  // past it is refused), and all pages together.
  static constexpr std::uint64_t queued_arguments_per_page = 256ull << 20;
  static constexpr std::uint64_t queued_arguments = 1ull << 30;
};

class Lanes {
 public:
  // The application's set, made on its first call for the application's runtime.
  static Lanes& of(platform::App& app, platform::Runtime& rt);

  // The lane of that name: its steps run one at a time, in the order posted.
  std::shared_ptr<platform::Strand> lane(const std::string& name);
  platform::Admission& long_threads() { return *long_; }
  platform::Admission& database_threads() { return *database_; }
  platform::Admission& arguments() { return *arguments_; }
  // The refusal of a call whose arguments do not fit the bound.
  static std::string arguments_refused();

 private:
  void make(platform::Runtime& rt);
  std::once_flag made_;
  std::mutex m_;
  platform::Runtime* rt_ = nullptr;
  std::map<std::string, std::shared_ptr<platform::Strand>> lanes_;
  std::unique_ptr<platform::Admission> long_, database_, arguments_;
};

// Bytes a call's arguments hold, about: the text of its strings and keys, a word a value.
std::uint64_t argument_bytes(const json& args);

}  // namespace wux
