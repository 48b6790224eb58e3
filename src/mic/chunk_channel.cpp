/*
 * Moves chunks through a ring of slots indexed by two growing counters: the sending end writes the
 * tail, the receiving end the head. Each send or sender drop bumps the futex word and wakes the
 * waiter, which checks the ring again before it sleeps again.
 */
#include "src/mic/chunk_channel.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace wux::mic {
namespace {
void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected, std::chrono::nanoseconds timeout) {
  timespec ts{static_cast<time_t>(timeout.count() / 1'000'000'000), static_cast<long>(timeout.count() % 1'000'000'000)};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}
}  // namespace

void ChunkChannel::wake() {
  seq_.fetch_add(1);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&seq_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool ChunkChannel::try_send(Chunk&& chunk) {
  if (!receiver_.load()) return false;
  const auto tail = tail_.load(std::memory_order_relaxed);
  // The counters themselves are not wrapped, so their difference is the fill: tail 11 and head 3
  // mean 8, which is full. With head 4 the chunk would go to slot 11 % 8 = 3.
  if (tail - head_.load(std::memory_order_acquire) >= kCapacity) return false;
  slots_[tail % kCapacity] = std::move(chunk);
  tail_.store(tail + 1, std::memory_order_release);
  wake();
  return true;
}

void ChunkChannel::drop_sender() {
  senders_.fetch_sub(1);
  wake();
}

ChunkChannel::Recv ChunkChannel::recv_timeout(Chunk& out, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Read before the ring is checked: a send after this point changes the word, so the futex wait
    // returns at once instead of sleeping past the wake.
    const std::uint32_t seen = seq_.load();
    const auto head = head_.load(std::memory_order_relaxed);
    if (tail_.load(std::memory_order_acquire) != head) {
      out = std::move(slots_[head % kCapacity]);
      head_.store(head + 1, std::memory_order_release);
      return Recv::Chunk;
    }
    if (senders_.load() <= 0) return Recv::Disconnected;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return Recv::Timeout;
    futex_wait(&seq_, seen, left);
  }
}

}  // namespace wux::mic
