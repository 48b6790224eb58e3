#pragma once
// Local stream sockets that only this user may reach: created 0600, peers checked by uid.
#include <sys/un.h>

#include <atomic>
#include <string>

#include "base/result.h"

namespace wux::platform {

Result<sockaddr_un> unix_address(const std::string& path);

// Binds `path` with mode 0600 and listens; gives the socket. A socket left by a process
// that is gone is replaced; a live one, or a file of any other kind, is an error.
Result<int> listen_private(const std::string& path, int backlog = 16);

// Waits for the next peer of this user; others are closed unseen. -1 once `stop` is set
// (the caller shuts the listening socket down to wake it).
int accept_same_user(int listen_fd, const std::atomic<bool>& stop);

// Writes all of `n` bytes to a connected socket (never raising SIGPIPE); false when the
// peer is gone.
bool send_all(int fd, const void* buf, std::size_t n);

}  // namespace wux::platform
