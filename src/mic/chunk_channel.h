#pragma once
// The bounded chunk queue between an audio callback and the capture worker. The callback
// side never blocks and takes no lock: a slot ring with atomic indices, and a futex word
// that wakes the worker. One sending end sends; further sending ends only keep the queue
// connected. The worker's end waits with a time-out and sees when no sender is left.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace wux::mic {

using Chunk = std::vector<std::uint8_t>;

class ChunkChannel {
 public:
  static constexpr std::size_t kCapacity = 8;

  // Gives `chunk` back when the queue is full or its receiver is gone.
  bool try_send(Chunk&& chunk);

  enum class Recv { Chunk, Timeout, Disconnected };
  Recv recv_timeout(Chunk& out, std::chrono::milliseconds timeout);

  void add_sender() { senders_.fetch_add(1); }
  void drop_sender();
  void drop_receiver() { receiver_.store(false); }
  std::size_t queued() const { return tail_.load() - head_.load(); }

 private:
  void wake();
  std::array<Chunk, kCapacity> slots_;
  std::atomic<std::uint64_t> head_{0};  // next to receive
  std::atomic<std::uint64_t> tail_{0};  // next to fill
  std::atomic<std::uint32_t> seq_{0};   // futex word, bumped on every send and sender drop
  std::atomic<int> senders_{0};
  std::atomic<bool> receiver_{true};
};

// One sending end; dropping the last one disconnects the queue.
class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<ChunkChannel> ch) : ch_(std::move(ch)) { ch_->add_sender(); }
  ChunkSender(const ChunkSender& o) : ch_(o.ch_) { ch_->add_sender(); }
  ChunkSender& operator=(const ChunkSender&) = delete;
  ~ChunkSender() {
    if (ch_) ch_->drop_sender();
  }
  bool try_send(Chunk&& c) { return ch_->try_send(std::move(c)); }

 private:
  std::shared_ptr<ChunkChannel> ch_;
};

}  // namespace wux::mic
