// The interface's files and the loopback server: embedded lookup, folder serving rules,
// port choice and real HTTP answers.
#include "shell/ota.h"

#include "support/test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace vernair {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// The five entries give each lookup rule a target: /index.html for the root and unknown paths,
// /about.html for the added suffix, /docs/index.html for the folder rule. The table is a
// function-local static, so the returned reference stays valid for lookups that run long after
// this call.
const std::vector<EmbeddedFile>& small_table() {
  static const std::vector<EmbeddedFile> t = {
      {"/index.html", "<html>index</html>", ""},
      {"/assets/app-1.js", "console.log(1)", ""},
      {"/about.html", "<html>about</html>", ""},
      {"/docs/index.html", "<html>docs</html>", ""},
      {"/assets/logo.png", "PNG", ""},
  };
  return t;
}

TEST(EmbeddedLookup, PathRulesAndTypes) {
  struct Case {
    const char* path;
    const char* body;
    const char* mime;
  } cases[] = {
      {"/", "<html>index</html>", "text/html"},
      {"", "<html>index</html>", "text/html"},
      {"/index.html", "<html>index</html>", "text/html"},
      {"/assets/app-1.js", "console.log(1)", "text/javascript"},
      {"/assets/app-1.js/", "console.log(1)", "text/javascript"},  // one trailing slash off
      {"/assets/app%2D1.js", "console.log(1)", "text/javascript"}, // percent-decoded
      {"/about", "<html>about</html>", "text/html"},               // + ".html"
      {"/docs", "<html>docs</html>", "text/html"},                 // + "/index.html"
      {"/docs/", "<html>docs</html>", "text/html"},
      {"/no/such/file", "<html>index</html>", "text/html"},        // the page answers unknown paths
      {"/assets/logo.png", "PNG", "image/png"},
  };
  // ASSERT_TRUE ends the whole test at the first path without an answer, because the checks after
  // it dereference the optional.
  for (const auto& c : cases) {
    auto a = lookup_embedded(small_table(), c.path);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->bytes, c.body) << c.path;
    EXPECT_EQ(a->mime, c.mime) << c.path;
    // Only pages carry the script policy.
    EXPECT_EQ(a->csp.has_value(), std::string(c.mime) == "text/html") << c.path;
  }
}

// The match is case-sensitive, so INDEX.HTML gets the default type. Only a dot in the last path
// segment counts: in "a.b/c" the dot belongs to the folder, so the file has no extension.
TEST(BundleContentType, Table) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html"},          {"a/app.js", "text/javascript"},   {"m.mjs", "text/javascript"},
      {"s.css", "text/css"},                {"x.json", "application/json"},   {"site.webmanifest", "application/json"},
      {"i.svg", "image/svg+xml"},           {"i.jpeg", "image/jpeg"},         {"f.woff2", "font/woff2"},
      {"w.wasm", "application/wasm"},       {"a.mp3", "audio/mpeg"},          {"INDEX.HTML", "application/octet-stream"},
      {"LICENSE", "application/octet-stream"}, {"a.b/c", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_content_type(c.path), c.type) << c.path;
}

// Each test gets a fresh bundle folder and a second folder outside it. The two symlinks lie inside
// the bundle but lead to the outside one, so a path can look harmless as text and still leave the
// folder.
class FolderServe : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "index.html", "<html>bundle</html>");
    write_file(dir / "assets/app.js", "js");
    write_file(dir / "assets/mod.mjs", "mjs");
    // Needs a case-sensitive file system. Elsewhere this write would replace index.html, and "/"
    // would answer "upper".
    write_file(dir / "INDEX.HTML", "upper");
    write_file(dir / "LICENSE", "license");
    write_file(dir / "a.b/c", "c");
    // Three dots are an ordinary folder name. The file shows that only a real ".." segment is
    // refused, not every name starting with dots.
    write_file(dir / ".../x", "dots");
    write_file(outside / "secret.txt", "secret");
    fs::create_symlink(outside / "secret.txt", dir / "link.txt");
    fs::create_symlink(outside.path(), dir / "out");
    serve.set(dir.path());
  }
  // Passes no lookup, so every answer must come from the folder and a refused path cannot be
  // covered by an embedded page.
  UiResponse get(const std::string& target) { return serve_ui_request(target, serve, nullptr); }
  // Compares names exactly, case included, and returns the first match. An absent header and an
  // empty one both give "".
  std::string header(const UiResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return "";
  }
  TempDir dir, outside;
  UiServeDir serve;
};

// The query and the fragment are cut before the file is looked up: "/?v=1#top" becomes "/" and
// answers index.html. In "/assets/app.js#x?y" the question mark belongs to the fragment, so the
// cut must fall at whichever mark comes first.
TEST_F(FolderServe, AnswersFilesWithTheirTypes) {
  struct Case {
    const char* target;
    const char* body;
    const char* type;
  } cases[] = {
      {"/", "<html>bundle</html>", "text/html"},
      {"/?v=1#top", "<html>bundle</html>", "text/html"},
      {"//assets/app.js", "js", "text/javascript"},
      {"/assets/app.js?v=2", "js", "text/javascript"},
      {"/assets/app.js#x?y", "js", "text/javascript"},
      {"/assets/mod.mjs", "mjs", "text/javascript"},
      {"/INDEX.HTML", "upper", "application/octet-stream"},
      {"/LICENSE", "license", "application/octet-stream"},
      {"/a.b/c", "c", "application/octet-stream"},
      {"/.../x", "dots", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.target;
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache") << c.target;
  }
  EXPECT_EQ(header(get("/"), "Content-Security-Policy"), kPageCsp);
}

// "/a/../index.html" would land back inside the folder and is still refused, so the rule concerns
// the segment and not just the final place. "/missing.js" gets 404 here, whereas the embedded
// lookup answers unknown paths with the page. Empty headers and body keep a refusal from telling
// why it was refused.
TEST_F(FolderServe, RefusesPathsOutOfTheFolder) {
  for (const char* target : {"/a/../index.html", "/../" , "/assets/..", "/assets\\app.js", "/%2e%2e/x",
                             "/assets/", "/missing.js", "/link.txt", "/out/secret.txt"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_TRUE(r.body.empty()) << target;
    EXPECT_TRUE(r.headers.empty()) << target;
  }
}

// The same cell is used throughout: setting it to nullopt redirects the next request to the
// lookup, with no new server or cell. The query must be cut on this route too, or "/about?x=1"
// would not find /about.html. A lookup that finds nothing gives 404.
TEST_F(FolderServe, EmptyCellFallsBackToTheLookupAtTheNextRequest) {
  AssetLookup lookup = [](const std::string& p) { return lookup_embedded(small_table(), p); };
  EXPECT_EQ(serve_ui_request("/", serve, lookup).body, "<html>bundle</html>");
  serve.set(std::nullopt);
  auto r = serve_ui_request("/about?x=1", serve, lookup);
  EXPECT_EQ(r.body, "<html>about</html>");
  EXPECT_EQ(header(r, "Content-Security-Policy"), kPageCsp);
  AssetLookup miss = [](const std::string&) { return std::optional<UiAsset>(); };
  EXPECT_EQ(serve_ui_request("/", serve, miss).status, 404);
}

// ---- the server on real sockets ----

int hold(bool v6, uint16_t port) {
  // Returns a listening loopback socket that occupies the port until the caller closes it, or -1
  // when the port cannot be taken. Failure closes the descriptor first, since free_range may fail
  // here many times.
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  int rc;
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A run of `n` ports, free on both loopback addresses when chosen, away from the app's range.
uint16_t free_range(int n) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The base lies between 20000 and 49999, so adding the few ports asked for stays well below
    // 65535.
    uint16_t base = static_cast<uint16_t>(20000 + rng() % 30000);
    bool ok = true;
    // Both addresses are tried for each port, and the run stops at the first one taken. Every
    // socket is closed again, so the caller can bind the ports itself. Failure moves on to a new
    // random base, up to 200 times.
    for (int i = 0; i < n && ok; ++i) {
      int a = hold(false, base + i), b = hold(true, base + i);
      ok = a >= 0 && b >= 0;
      if (a >= 0) close(a);
      if (b >= 0) close(b);
    }
    if (ok) return base;
  }
  throw std::runtime_error("no free port range");
}

// The lambda captures nothing and reads the static table, so the server may keep it as long as it
// likes.
AssetLookup table_lookup() {
  return [](const std::string& p) { return lookup_embedded(small_table(), p); };
}

// With base and base + 1 held on IPv4, the third of the four candidates must win. The message
// names the first port wanted and the one chosen, not each port passed over: for base 30000 it
// says 30000 is taken and 30002 is used.
TEST(UiServer, TakesTheNextFreePortAndSaysSo) {
  uint16_t base = free_range(4);
  int h1 = hold(false, base), h2 = hold(false, base + 1);
  ASSERT_GE(h1, 0);
  ASSERT_GE(h2, 0);
  // The capture must surround the start call and end before any check, so that it holds the
  // server's message and nothing else.
  testing::internal::CaptureStderr();
  auto s = start_ui_server(table_lookup(), std::make_shared<UiServeDir>(), base, 4);
  std::string err = testing::internal::GetCapturedStderr();
  close(h1);
  close(h2);
  EXPECT_TRUE(s.bound);
  EXPECT_EQ(s.port, base + 2);
  EXPECT_EQ(err, fmt("Vernair: port {} is taken by another program; using {}\n", base, base + 2));

  // Both loopback addresses answer, with the headers of the page and keep-alive.
  for (const char* host : {"127.0.0.1", "::1"}) {
    httplib::Client c(host, s.port);
    auto r = c.Get("/?v=1");
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "<html>index</html>");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), kPageCsp);
    auto js = c.Get("/assets/app-1.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->body, "console.log(1)");
    auto head = c.Head("/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    auto post = c.Post("/assets/app-1.js", "ignored body", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->body, "console.log(1)");  // every method is answered alike
  }
}

// Both candidates are held, so the search runs out. The port field still reads base in that case,
// which means a caller has to test `bound` and not the port.
TEST(UiServer, NoFreePortLeavesNothingBound) {
  uint16_t base = free_range(2);
  int h1 = hold(false, base), h2 = hold(false, base + 1);
  ASSERT_GE(h1, 0);
  ASSERT_GE(h2, 0);
  testing::internal::CaptureStderr();
  auto s = start_ui_server(table_lookup(), std::make_shared<UiServeDir>(), base, 2);
  std::string err = testing::internal::GetCapturedStderr();
  close(h1);
  close(h2);
  EXPECT_FALSE(s.bound);
  EXPECT_EQ(s.port, base);
  EXPECT_EQ(err, fmt("Vernair: no free port for the interface near {}\n", base));
}

TEST(UiServer, PortTakenOnlyOnIpv6IsSkipped) {
  uint16_t base = free_range(3);
  int h6 = hold(true, base);
  ASSERT_GE(h6, 0);
  testing::internal::CaptureStderr();
  auto s = start_ui_server(table_lookup(), std::make_shared<UiServeDir>(), base, 3);
  testing::internal::GetCapturedStderr();
  close(h6);
  EXPECT_EQ(s.port, base + 1);
  // The IPv4 listener of the skipped port was let go.
  int again = hold(false, base);
  // The server is still running on base + 1 at this point, so taking base again proves that it
  // kept no socket there.
  EXPECT_GE(again, 0);
  if (again >= 0) close(again);
}

TEST(UiServer, FolderModeRefusesTraversalOverHttp) {
  TempDir bundle, outside;
  write_file(bundle / "index.html", "<html>b</html>");
  write_file(outside / "x.txt", "secret");
  uint16_t base = free_range(1);
  auto s = start_ui_server(nullptr, std::make_shared<UiServeDir>(bundle.path()), base, 1);
  ASSERT_TRUE(s.bound);
  httplib::Client c("127.0.0.1", s.port);
  auto ok = c.Get("/");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "<html>b</html>");
  // For an outside folder named d the target is "/../d/x.txt", which climbs out of the bundle and
  // down into a neighbour.
  std::string rel = "/../" + outside.path().filename().string() + "/x.txt";
  auto bad = c.Get(rel);
  // A refusal has to be a proper HTTP answer; a dropped connection would fail here.
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 404);
  EXPECT_TRUE(bad->body.empty());
}

// Returns a connected socket owned by the caller, or -1. The receive buffer is set before connect
// because the TCP window is settled during the handshake; 0 keeps the system default.
int connect_v4(uint16_t port, int receive_buffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// As many local clients as the server takes, each holding its connection: some ask for a
// large file and never read, the others send their request one byte every two seconds.
// The time limits let them go, and a normal client is answered again.
TEST(UiServer, SlowClientsAreCutOffAndServingGoesOn) {
  TempDir bundle;
  write_file(bundle / "index.html", "<html>b</html>");
  // 16 MiB is far more than the socket buffers hold, so the server's write blocks when the client
  // does not read.
  write_file(bundle / "big.bin", std::string(16u << 20, 'x'));
  uint16_t base = free_range(1);
  auto s = start_ui_server(nullptr, std::make_shared<UiServeDir>(bundle.path()), base, 1);
  ASSERT_TRUE(s.bound);

  std::vector<int> never_read, trickle;
  // These four and the sixty below make 64 connections. The 4096-byte receive buffer fills almost
  // at once, which leaves the server stuck in the middle of its answer.
  for (int i = 0; i < 4; ++i) {
    int fd = connect_v4(s.port, 4096);
    ASSERT_GE(fd, 0);
    const std::string req = "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    never_read.push_back(fd);
  }
  for (int i = 0; i < 60; ++i) {
    int fd = connect_v4(s.port);
    ASSERT_GE(fd, 0);
    trickle.push_back(fd);
  }
  std::atomic<bool> stop{false};
  // Nothing between here and the join may return early, so no ASSERT belongs there: destroying a
  // joinable thread ends the process.
  std::thread trickler([&] {
    const std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // The request is 35 bytes, so at two seconds a byte the last one leaves after about 68
    // seconds, past the 40-second wait below. No trickled request can finish and free its
    // connection by itself.
    for (size_t at = 0; !stop && at < req.size(); ++at) {
      // MSG_NOSIGNAL turns a write to a connection the server has closed into an error, which is
      // ignored here; SIGPIPE would end the test process.
      for (int fd : trickle) send(fd, &req[at], 1, MSG_NOSIGNAL);
      // Sleeps the two seconds in 100 ms slices so that the join returns soon after `stop` is set.
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // While they hold every connection nothing else is served; after the limits it is.
  const auto t0 = std::chrono::steady_clock::now();
  bool served = false;
  while (!served && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(40)) {
    // A new client for each try, with one-second limits, so a try that gets stuck cannot use up
    // the 40 seconds.
    httplib::Client c("127.0.0.1", s.port);
    c.set_connection_timeout(1);
    c.set_read_timeout(1);
    auto r = c.Get("/");
    served = r && r->status == 200 && r->body == "<html>b</html>";
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The thread must be stopped and joined before the sockets are closed, since it is still writing
  // to them.
  stop = true;
  trickler.join();
  EXPECT_TRUE(served) << "the slow clients still hold the server";

  // The answers nobody reads were given up: what is left to read ends before the file does.
  std::this_thread::sleep_until(t0 + std::chrono::seconds(25));
  for (int fd : never_read) {
    size_t got = 0;
    bool ended = false;
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Two seconds of silence leave `ended` false and fail the test: the server must have closed
      // the connection, not merely stopped sending.
      if (poll(&p, 1, 2000) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error such as a reset; both mean that the
      // server let go.
      if (n <= 0) {
        ended = true;
        break;
      }
      got += static_cast<size_t>(n);
    }
    EXPECT_TRUE(ended);
    // `got` includes the response headers, so a total below the file size proves that the body was
    // cut short.
    EXPECT_LT(got, size_t{16} << 20);
  }
  for (int fd : never_read) close(fd);
  for (int fd : trickle) close(fd);
}

}  // namespace
}  // namespace vernair
