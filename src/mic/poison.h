#pragma once
// A mutex that remembers a holder that left by an exception: the lock is then poisoned
// for good, and every later holder is told so.
#include <exception>
#include <mutex>

namespace wux::mic {

class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : m_(m), lock_(m.m_), uncaught_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > uncaught_) m_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool poisoned() const { return m_.poisoned_; }
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    PoisonMutex& m_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };
  Guard lock() { return Guard(*this); }
  // For tests and crash paths: marks the lock as left by a failed holder.
  void poison() {
    std::lock_guard l(m_);
    poisoned_ = true;
  }

 private:
  std::mutex m_;
  bool poisoned_ = false;  // guarded by m_
};

}  // namespace wux::mic
