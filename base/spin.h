#pragma once
// A brief busy wait before a thread goes to sleep. Waking a sleeping thread costs tens of
// microseconds on a virtual machine; a thread that expects its next piece of work within
// that time keeps polling instead, for a bounded time, and then sleeps as before.
#include <chrono>

namespace wux {

// How long a thread that just finished its work polls for the next one.
inline constexpr std::chrono::microseconds kSpinBudget{50};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls `ready` for up to `budget`; whether it came true.
template <class F>
bool spin_until(F&& ready, std::chrono::nanoseconds budget = kSpinBudget) {
  const auto end = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= end) return ready();
  }
}

}  // namespace wux
