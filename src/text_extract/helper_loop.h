#pragma once
// The helper process's own side of the pool: its loop over the socket, the beats that tell
// the app it still runs, the log sink that sends its records to the app, and the bounds of
// each job. It speaks the wire of helper_wire.h and does each job with a job switch of
// pool.h (handle, or a test build's).
#include "src/text_extract/pool.h"

namespace wux::text_extract::pool {

// The helper process's loop over the socket `fd`, each job done by `handler`; returns the
// exit status.
int helper_main(int fd, JobHandler handler = handle);

}  // namespace wux::text_extract::pool
