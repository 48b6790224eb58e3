#include "platform/page_messages.h"

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace wux::platform {
namespace {

// A value read takes its node (16 bytes) and, in an array, the room a growing array keeps
// and copies (about twice more); a member of an object its node in the map and its key.
constexpr std::uint64_t kPerValue = 48;
constexpr std::uint64_t kPerMember = 64;
// Past this much read at once, what the allocator kept of it is handed back when done.
constexpr std::uint64_t kTrimAfter = 32ull << 20;

constexpr std::uint64_t mib(std::uint64_t b) { return (b + (1u << 20) - 1) >> 20; }

}  // namespace

std::uint64_t json_read_cost(std::string_view t) {
  std::uint64_t values = 1, members = 0;
  const char* p = t.data();
  const char* end = p + t.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      while (p < end) {
        const char s = *p++;
        if (s == '\\') ++p;
        else if (s == '"') break;
      }
      continue;
    }
    values += (c == ',') | (c == '[') | (c == '{');
    members += c == ':';
  }
  return t.size() + values * kPerValue + members * kPerMember;
}

std::string MessageReader::too_costly_text(std::uint64_t cost, std::uint64_t limit) {
  return fmt::format("the message is too large to read: it would take {} MiB, more than the {} MiB one message may take",
                     mib(cost), mib(limit));
}

bool MessageReader::refused(std::string_view e) {
  return e.starts_with("the message is too large to read") || e.starts_with("the memory for reading page messages");
}

MessageReader::InTurn::~InTurn() {
  if (done_) std::exchange(done_, nullptr)();
}

MessageReader::MessageReader(Runtime& rt, Options o)
    : rt_(rt),
      opt_(o),
      cost_(rt, Admission::Options{.what = "the memory for reading page messages",
                                   .capacity = o.in_all,
                                   .per_caller = o.per_message,
                                   .wait_limit = Millis(300'000)}) {}

void MessageReader::finished(const std::string& caller) {
  std::lock_guard l(m_);
  auto it = callers_.find(caller);
  if (it != callers_.end() && --it->second.outstanding == 0) callers_.erase(it);
}

void MessageReader::read(const std::string& caller, std::string text, Then then) {
  std::shared_ptr<Strand> strand;
  {
    std::lock_guard l(m_);
    // Nothing of this caller's is on its way: a small message is read here and now (the
    // caller's messages come from one thread, so none can overtake it).
    if (callers_.contains(caller) || text.size() > opt_.read_here) {
      auto& c = callers_[caller];
      if (!c.strand) c.strand = Strand::make(rt_);
      ++c.outstanding;
      strand = c.strand;
    }
  }
  if (!strand) {
    auto v = parse_json(text);
    then(InTurn{}, std::move(text), std::move(v));
    return;
  }
  strand->post([this, caller, text = std::move(text), then = std::move(then)](Strand::Turn turn) mutable {
    InTurn in;
    in.turn_ = std::move(turn);
    in.done_ = [this, caller] { finished(caller); };
    const auto cost = json_read_cost(text);
    if (cost > opt_.per_message) {
      then(std::move(in), std::move(text), Err(too_costly_text(cost, opt_.per_message)));
      return;
    }
    auto box = std::make_shared<std::tuple<InTurn, std::string, Then>>(std::move(in), std::move(text), std::move(then));
    cost_.acquire({caller}, cost, [this, box, cost](Result<Admission::Grant> g) mutable {
      if (!g) {
        auto& [in, text, then] = *box;
        then(std::move(in), std::move(text), Err(g.error()));
        return;
      }
      auto grant = std::make_shared<Admission::Grant>(std::move(*g));
      rt_.spawn_blocking([box, grant, cost] {
        auto& [in, text, then] = *box;
        auto v = parse_json(text);
        then(std::move(in), std::move(text), std::move(v));
        grant->release();
#if defined(__GLIBC__)
        if (cost >= kTrimAfter) malloc_trim(0);
#endif
      });
    });
  });
}

}  // namespace wux::platform
