#pragma once
// Waiting on a socket against a deadline, for the loopback servers that must not let a
// slow client hold a connection (the interface server and the HLS proxy).
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace vernair {

using SocketClock = std::chrono::steady_clock;

// Milliseconds left until the deadline, at least 0 (and at most a minute per wait).
inline int ms_left(SocketClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SocketClock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 60'000)) : 0;
}

// Waits until the socket is ready for `events` or the deadline passes.
inline bool wait_ready(int fd, short events, SocketClock::time_point deadline) {
  for (;;) {
    int left = ms_left(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n > 0) return true;
  }
}

}  // namespace vernair
