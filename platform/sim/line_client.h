#pragma once
// A private Unix socket that speaks one JSON text per line with any number of peers of this
// user. Each peer has one thread that reads its lines and writes its queue: a sender never
// blocks (lines queue per peer, bounded in bytes), a peer whose queue overflows or whose
// line grows past the bound is dropped, and a peer that leaves is closed and joined.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace wux::platform::sim {

class LinePeer {
 public:
  ~LinePeer();
  // Queues one line made of `parts` (a line feed is added); false once the peer is gone.
  // A line that would push a non-empty queue past the bound drops the peer instead.
  bool send(std::string line);
  bool send_parts(std::vector<std::string> parts);
  bool open() const { return open_.load(); }
  // Bytes waiting to be written.
  std::size_t queued() const;

 private:
  friend class LineServer;
  LinePeer(int fd, std::size_t max_queue);
  void drop();
  void wake();

  int fd_;
  int wake_fd_;
  std::size_t max_queue_;
  std::atomic<bool> open_{true};
  mutable std::mutex m_;
  std::deque<std::string> out_;
  std::size_t queued_ = 0;
  std::size_t head_off_ = 0;  // bytes of out_.front() already written
};

class LineServer {
 public:
  struct Options {
    int backlog = 128;
    std::size_t max_line = 256u << 20;   // a longer line drops the peer
    std::size_t max_queue = 512u << 20;  // bytes queued for one peer
    const char* thread_name = "wux-line-peer";
  };
  using OnLine = std::function<void(const std::shared_ptr<LinePeer>&, std::string_view line)>;
  using OnClose = std::function<void(const std::shared_ptr<LinePeer>&)>;

  LineServer(std::string path, Options opt, OnLine on_line, OnClose on_close = {});
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Binds (mode 0600, replacing only a stale socket) and starts accepting.
  Status start();
  // Stops accepting, closes every peer and joins its thread. Called by the destructor.
  void stop();
  // Queues the line for every open peer.
  void broadcast(const std::string& line);
  std::size_t peers() const;

 private:
  struct Slot {
    std::shared_ptr<LinePeer> peer;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void accept_loop();
  void serve(Slot& s);
  void reap(bool all);

  std::string path_;
  Options opt_;
  OnLine on_line_;
  OnClose on_close_;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  mutable std::mutex m_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace wux::platform::sim
