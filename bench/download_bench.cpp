// Streams a 200 MB body from a loopback server through download_with_progress into a file
// and prints the throughput and the CPU time it took (target: at least 500 MB/s, so that the
// disk or the network is always the limit, never this code).
// Usage: download_bench [folder for the file, default the temporary folder] [megabytes]
#include "media/offline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

double cpu_seconds() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Answers every connection with one response of `size` bytes.
void serve(int listener, uint64_t size) {
  std::vector<char> block(1 << 20, 'v');
  for (;;) {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char req[4096];
    ssize_t got = ::read(c, req, sizeof req);
    (void)got;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " + std::to_string(size) +
                       "\r\nConnection: close\r\n\r\n";
    bool ok = ::write(c, head.data(), head.size()) == ssize_t(head.size());
    for (uint64_t sent = 0; ok && sent < size;) {
      size_t n = size_t(std::min<uint64_t>(block.size(), size - sent));
      ssize_t w = ::write(c, block.data(), n);
      if (w <= 0) break;
      sent += uint64_t(w);
    }
    ::close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  uint64_t size = megabytes << 20;

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  std::thread server(serve, listener, size);
  server.detach();
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/episode.mp3";

  fs::path dest = folder / ("vernair-download-bench-" + std::to_string(::getpid()) + ".mp3");
  uint64_t callbacks = 0;
  double cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  uint64_t bytes = vernair::download_with_progress(url, dest, nullptr, [&](uint64_t, std::optional<uint64_t>) { ++callbacks; });
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  std::error_code ec;
  fs::remove(dest, ec);

  // The server thread's own CPU time is included in the process figure.
  std::printf("download_with_progress: %llu MB from loopback into %s\n", (unsigned long long)(bytes >> 20),
              folder.string().c_str());
  std::printf("  wall %.3f s, %.0f MB/s (target >= 500 MB/s)\n", wall, double(bytes) / double(1 << 20) / wall);
  std::printf("  CPU %.3f s for the whole process (server included), %llu progress callbacks\n", cpu,
              (unsigned long long)callbacks);
  ::close(listener);
  return bytes == size ? 0 : 1;
}
