#pragma once
// Waiting on, sending to and reading from a socket against a deadline, for the loopback
// servers that must not let a slow client hold a connection (the interface server and the
// HLS proxy).
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>

namespace vernair {

using SocketClock = std::chrono::steady_clock;

// A client that sends slowly must not keep a connection: a request head has to arrive within
// kRequestLimit, and each answer (or piece of one) has to leave within kSendLimit.
constexpr auto kRequestLimit = std::chrono::seconds(10);
constexpr auto kSendLimit = std::chrono::seconds(20);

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

// Sends all of data; false when the peer closed, failed or the deadline passed.
inline bool send_all(int fd, const char* data, size_t len, SocketClock::time_point deadline) {
  while (len > 0) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Appends what the peer sends next to buf; false when it closed, failed or ran out of time.
inline bool receive_more(int fd, std::string& buf, SocketClock::time_point deadline) {
  char chunk[8192];
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

}  // namespace vernair
