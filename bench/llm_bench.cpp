// Streams 100,000 small deltas from a loopback event-stream server through llm_chat into a
// counting sink and prints deltas per second and the chat thread's CPU time per delta.
#include "base/commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

namespace {

// Stands in for the application window: it tallies "llm" events and the bytes of their text, and
// ignores other events and requests. The counters are atomic, so the totals hold whichever thread
// emit is called on.
class CountingSink : public vernair::AppHandle {
 public:
  void emit(const std::string& event, const vernair::Json& payload) override {
    if (event != "llm") return;
    ++deltas;
    // get_ref reads the string in place, so the sink adds no copy of each delta to the measured
    // time.
    bytes += payload["delta"].get_ref<const std::string&>().size();
  }
  void open_with_default(const std::string&) override {}
  void reveal_in_file_manager(const std::filesystem::path&) override {}
  std::atomic<long> deltas{0};
  std::atomic<long> bytes{0};
};

// Counts the calling thread only, so both readings must be taken on the chat's thread. The server
// thread's work stays out of the difference.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Answers one request on the listening socket with the whole event stream, then closes.
void serve_once(int listener, const std::string& stream) {
  int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::string req;
  char buf[8192];
  size_t head_end = std::string::npos;
  size_t want = 0;
  // Reads the whole request before answering, because closing a socket with unread input can reset
  // the connection and lose the answer.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
    // Searches everything received so far, since the blank line may be split between two reads.
    if (head_end == std::string::npos && (head_end = req.find("\r\n\r\n")) != std::string::npos) {
      auto cl = req.find("Content-Length: ");
      if (cl == std::string::npos) cl = req.find("content-length: ");
      // Both header spellings are 16 characters long with the colon and space. A header ending at
      // offset 200 with a 50-byte body gives 254.
      want = head_end + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16)));
    }
    if (head_end != std::string::npos && req.size() >= want) break;
  }
  // No Content-Length is sent, so closing the connection marks the end of the body.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
  (void)!write(fd, head.data(), head.size());
  for (size_t off = 0; off < stream.size();) {
    ssize_t n = write(fd, stream.data() + off, std::min<size_t>(16384, stream.size() - off));
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace

int main() {
  using namespace vernair;
  const int kDeltas = 100000;
  std::string stream;
  for (int i = 0; i < kDeltas; ++i)
    stream += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"w" + std::to_string(i % 10) + " \"}}]}\n\n";
  stream += "data: [DONE]\n\n";

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  // Binding to port 0 let the system pick a free port; this reads back which one.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  // cref avoids copying the stream. The string must outlive the thread, so both ways out after
  // this join it first.
  std::thread server(serve_once, listener, std::cref(stream));

  CountingSink sink;
  AppState state;
  Provider provider{"vernair-bench-no-key", "openai", "http://127.0.0.1:" + std::to_string(port) + "/v1", "bench"};
  std::vector<Message> messages = {{"user", "Count."}};

  auto t0 = std::chrono::steady_clock::now();
  double c0 = thread_cpu_seconds();
  std::string answer;
  try {
    answer = cmd::llm_chat(sink, state, "llm-bench-1", provider, "", messages, std::nullopt, std::nullopt).get<std::string>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "chat failed: %s\n", e.what());
    // Destroying a thread that is still joinable would terminate the program.
    server.join();
    return 1;
  }
  double cpu = thread_cpu_seconds() - c0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  server.join();
  close(listener);

  std::printf("llm_chat streamed %ld deltas (%ld bytes, answer %zu bytes) in %.3f s\n", sink.deltas.load(),
              sink.bytes.load(), answer.size(), wall);
  std::printf("  %.0f deltas per second\n", static_cast<double>(sink.deltas.load()) / wall);
  std::printf("  %.2f us CPU per delta on the chat thread\n", cpu * 1e6 / static_cast<double>(sink.deltas.load()));
  // Fails unless every delta arrived as its own event; merged or lost ones change the count.
  return sink.deltas.load() == kDeltas ? 0 : 1;
}
