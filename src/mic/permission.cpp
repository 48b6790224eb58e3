/*
 * Maps the system's authorisation status to a word and asks for access within a time limit. Both
 * request forms share an `Answer` with the system's callback: a value, or the loss of the last
 * `AnswerSender` reference, ends the wait, through a condition variable in one form and a runtime
 * waiter in the other. Without a value the result is false.
 */
#include "src/mic/permission.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace wux::mic::permission {

std::string status_word(long status) {
  switch (status) {
    case 0: return "prompt";
    case 1: return "restricted";
    case 2: return "denied";
    case 3: return "granted";
    default: return "unknown";
  }
}

namespace {
// An unbounded channel of booleans whose sending end may be dropped unsent.
struct Answer {
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> value;
  bool sender_gone = false;
  // Told once a value came or the sender went (not under the lock).
  std::shared_ptr<platform::Runtime::Awaiting> waiter;
};
struct AnswerSender {
  std::shared_ptr<Answer> a;
  ~AnswerSender() {
    std::shared_ptr<platform::Runtime::Awaiting> w;
    {
      std::lock_guard l(a->m);
      a->sender_gone = true;
      a->cv.notify_all();
      w = a->waiter;
    }
    if (w) w->signal();
  }
};
}  // namespace

bool request(platform::audio::AudioSystem& sys, std::chrono::milliseconds limit) {
  auto answer = std::make_shared<Answer>();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    // Scoped so that only the callback can keep the sender beyond this block. If the system drops
    // the callback unanswered, the sender's destructor ends the wait early; a reference held here
    // would let it run to the deadline.
    auto sender = std::make_shared<AnswerSender>(answer);
    sys.request_authorization([sender](std::uint8_t granted) {
      std::lock_guard l(sender->a->m);
      // The first answer stands, later ones are ignored, and no value but 1 grants access.
      if (!sender->a->value) sender->a->value = granted == 1;
      sender->a->cv.notify_all();
    });
  }
  std::unique_lock l(answer->m);
  answer->cv.wait_until(l, deadline, [&] { return answer->value.has_value() || answer->sender_gone; });
  return answer->value.value_or(false);
}

void request(platform::audio::AudioSystem& sys, platform::Runtime& rt, std::chrono::milliseconds limit,
             std::function<void(bool)> done) {
  auto answer = std::make_shared<Answer>();
  // The deadline counts from here; the answer is read once, when the wait ends either way.
  auto waiter = rt.await_signal(limit, [answer, done = std::move(done)](bool) {
    bool granted;
    {
      std::lock_guard l(answer->m);
      granted = answer->value.value_or(false);
      answer->waiter.reset();
    }
    done(granted);
  });
  {
    std::lock_guard l(answer->m);
    // Stored before the system is asked, so that a callback that comes at once finds the waiter to
    // signal.
    answer->waiter = waiter;
  }
  auto sender = std::make_shared<AnswerSender>(answer);
  sys.request_authorization([sender](std::uint8_t granted) {
    std::shared_ptr<platform::Runtime::Awaiting> w;
    {
      std::lock_guard l(sender->a->m);
      if (!sender->a->value) sender->a->value = granted == 1;
      sender->a->cv.notify_all();
      w = sender->a->waiter;
    }
    if (w) w->signal();
  });
}

}  // namespace wux::mic::permission
