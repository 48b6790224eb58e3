#pragma once
// Reading the pages' messages. What a message costs to read grows with its values, not only
// its bytes (a text of small numbers takes some fifty bytes a value once read), so the cost
// is told from the text first: a message that would cost more than one may is refused, the
// cost of what is being read is shared out between the pages, and a large message is read on
// the blocking pool, never on the thread that received it. Each page's messages are handed on
// in the order they came.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.h"
#include "base/result.h"
#include "platform/admission.h"
#include "platform/runtime.h"

namespace wux::platform {

// Bytes a JSON text takes once read, told in one pass without reading it.
std::uint64_t json_read_cost(std::string_view text);

class MessageReader {
 public:
  struct Options {
    std::uint64_t per_message = 512ull << 20;  // a message that would take more is refused
    std::uint64_t in_all = 1024ull << 20;      // what the messages being read take together
    std::size_t read_here = 64u << 10;         // smaller ones are read at once, on the caller's thread
  };
  MessageReader(Runtime& rt, Options o);
  MessageReader(Runtime& rt) : MessageReader(rt, Options{}) {}

  // Held while a message is handed on; the same page's next message waits until it goes, so
  // a handler that posts its work elsewhere keeps the order by moving it along.
  class InTurn {
   public:
    InTurn() = default;
    InTurn(InTurn&&) noexcept = default;
    InTurn& operator=(InTurn&&) noexcept = default;
    ~InTurn();

   private:
    friend class MessageReader;
    std::function<void()> done_;
    Strand::Turn turn_;
  };
  using Then = std::function<void(InTurn, std::string text, Result<json> value)>;

  // Reads `text` for `caller`; `then` runs once with the value or the refusal, after the
  // caller's earlier messages were handed on.
  void read(const std::string& caller, std::string text, Then then);

  static std::string too_costly_text(std::uint64_t cost, std::uint64_t limit);
  // Whether a read's error is a refusal of the reader's bounds (not of the text).
  static bool refused(std::string_view error);

 private:
  struct Caller {
    std::shared_ptr<Strand> strand;
    std::size_t outstanding = 0;
  };
  void finished(const std::string& caller);
  Runtime& rt_;
  Options opt_;
  Admission cost_;
  std::mutex m_;
  std::unordered_map<std::string, Caller> callers_;
};

}  // namespace wux::platform
