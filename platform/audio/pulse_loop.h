#pragma once
// The sound server's threaded main loop as both its clients use it (the audio system and
// the Linux voice-processing unit): waits made with the loop's lock held, woken by state
// callbacks that signal the loop, and the read loop of a recording stream.
#include <pulse/pulseaudio.h>

#include <cstddef>

namespace wux::platform::audio::pulse_loop {

// Until the context is ready (true) or has failed (false).
inline bool wait_ready(pa_threaded_mainloop* loop, pa_context* c) {
  for (;;) {
    const auto st = pa_context_get_state(c);
    if (st == PA_CONTEXT_READY) return true;
    if (!PA_CONTEXT_IS_GOOD(st)) return false;
    pa_threaded_mainloop_wait(loop);
  }
}

// Until the stream is ready (true) or has failed (false).
inline bool wait_ready(pa_threaded_mainloop* loop, pa_stream* s) {
  for (;;) {
    const auto st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) return true;
    if (!PA_STREAM_IS_GOOD(st)) return false;
    pa_threaded_mainloop_wait(loop);
  }
}

// From a read callback: every readable fragment to `take(data, bytes)`; holes are dropped.
template <class F>
void read_fragments(pa_stream* s, F&& take) {
  const void* data;
  std::size_t n;
  while (pa_stream_readable_size(s) > 0) {
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
    if (data) take(data, n);
    pa_stream_drop(s);
  }
}

}  // namespace wux::platform::audio::pulse_loop
