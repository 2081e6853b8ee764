// YouTube streams: resolution through a fake yt-dlp, the stream cache in streams.json, and
// the local HLS proxy in front of a fake media server. Nothing here leaves 127.0.0.1.
#include "media/hlsproxy.h"
#include "library/lib.h"
#include "base/model.h"
#include "base/services.h"
#include "media/youtube_stream.h"
#include "media/ytdlp.h"
#include "support/fake_http.h"
#include "support/fake_ytdlp.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <set>

using namespace vernair;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A media server with a master playlist, a media playlist (key, map, relative, absolute
// and byte-range segments), an audio rendition and a redirect.
struct MediaServer {
  test::FakeHttp http;
  std::string all_ts = std::string(100, 'A') + std::string(100, 'B');

  MediaServer() {
    const std::string hls = "application/vnd.apple.mpegurl";
    http.route("/v/master.m3u8", 200,
               "#EXTM3U\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"audio/index.m3u8\"\r\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=1000,AUDIO=\"a\"\n"
               "low/index.m3u8\n",
               hls);
    http.route("/v/low/index.m3u8", 200,
               "#EXTM3U\n#EXT-X-TARGETDURATION:4\n"
               "#EXT-X-KEY:METHOD=AES-128,URI=\"../key.bin\",IV=0x1\n"
               "#EXT-X-MAP:URI=\"init.mp4\"\n"
               "#EXTINF:4.0,\nseg0.ts\n"
               "#EXTINF:4.0,\n/v/low/seg1.ts?n=1\n"
               "#EXT-X-BYTERANGE:100@100\n#EXTINF:4.0,\n" +
                   http.base() + "/v/low/all.ts\n"
                   "#EXTINF:4.0,\n/v/moved.ts\n"
                   "#EXT-X-ENDLIST\n",
               hls);
    // No playlist type, but the path says so.
    http.route("/v/audio/index.m3u8", 200, "#EXTM3U\n#EXTINF:4.0,\nseg-a.ts\n#EXT-X-ENDLIST\n", "text/plain");
    http.route("/v/key.bin", 200, "0123456789abcdef", "application/octet-stream");
    http.route("/v/low/init.mp4", 200, "INIT", "video/mp4");
    http.route("/v/low/seg0.ts", 200, "SEG0", "video/mp2t");
    http.route("/v/low/seg1.ts", 200, "SEG1", "video/mp2t");
    // Left to the server, which answers byte ranges itself.
    http.server().Get("/v/low/all.ts", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(all_ts, "video/mp2t");
    });
    http.route("/v/audio/seg-a.ts", 200, "AUDIO", "video/mp2t");
    http.redirect("/v/moved.ts", "/v/low/seg0.ts");
  }
  std::string url(const std::string& path) const { return http.base() + path; }
};

struct Got {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// A plain client of the proxy that follows nothing by itself.
Got get(const std::string& url, const std::string& range = "", const std::string& method = "GET") {
  auto rest = url.substr(std::string("http://").size());
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  int port = std::stoi(hostport.substr(hostport.find(':') + 1));
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);
  httplib::Headers h;
  if (!range.empty()) h.emplace("Range", range);
  httplib::Result r = method == "POST" ? c.Post(rest.substr(slash).c_str(), h, "x", "text/plain")
                                       : c.Get(rest.substr(slash).c_str(), h);
  Got g;
  if (!r) return g;
  g.status = r->status;
  g.body = r->body;
  for (auto& [k, v] : r->headers) g.headers[to_lower_ascii(k)] = v;
  return g;
}

// Every reference a playlist names: plain lines and URI="..." attributes.
std::vector<std::string> references(const std::string& playlist) {
  std::vector<std::string> out;
  std::istringstream in(playlist);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] != '#') {
      out.push_back(line);
      continue;
    }
    for (size_t at = line.find("URI=\""); at != std::string::npos; at = line.find("URI=\"", at + 1)) {
      size_t end = line.find('"', at + 5);
      out.push_back(line.substr(at + 5, end - at - 5));
    }
  }
  return out;
}

std::string upstream_of(const std::string& proxied) {
  auto at = proxied.find("/p?u=");
  return *hls::hex_decode(proxied.substr(at + 5));
}

// The library app with its recording handle.
struct StreamApp {
  test::TempDir dir;
  test::RecordingApp app;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  StreamApp() {
    state->data_dir = dir.path();
    state->db = open_library(dir.path());
    app.manage(state);
  }
  test::Answer stream(const std::string& id, std::optional<std::string> mode = std::nullopt, bool fresh = false) {
    Json args{{"videoId", id}, {"fresh", fresh}};
    if (mode) args["mode"] = *mode;
    return *test::call(app, "youtube_stream", args);
  }
  std::vector<Json> stream_events() const {
    std::vector<Json> out;
    for (auto& [name, payload] : app.events())
      if (name == "yt-stream") out.push_back(payload);
    return out;
  }
  Json cache_file() const { return Json::parse(test::read_file(dir / "streams.json")); }
};

std::string arg_after(const Json& run, const std::string& name) {
  auto args = run["args"].get<std::vector<std::string>>();
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return "";
}

}  // namespace

TEST(HlsProxy, AClientOfTheRewrittenPlaylistGetsEverySegmentThroughIt) {
  MediaServer media;
  hls::allow_stream_host(media.url("/v/master.m3u8"));
  const std::string base = hls::proxy_base();
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u);

  std::set<std::string> fetched;
  std::function<void(const std::string&)> crawl = [&](const std::string& proxied) {
    ASSERT_EQ(proxied.rfind(base + "/p?u=", 0), 0u) << proxied;
    std::string upstream = upstream_of(proxied);
    SCOPED_TRACE(upstream);
    Got g = get(proxied);
    if (upstream.find("moved.ts") != std::string::npos) {
      // A redirect comes back through the proxy too.
      ASSERT_EQ(g.status, 302);
      ASSERT_EQ(upstream_of(g.headers["location"]), media.url("/v/low/seg0.ts"));
      EXPECT_EQ(g.headers["location"].rfind(base + "/p?u=", 0), 0u);
      fetched.insert(upstream);
      return;
    }
    ASSERT_EQ(g.status, 200);
    EXPECT_EQ(g.headers["access-control-allow-origin"], "*");
    fetched.insert(upstream);
    if (upstream.find(".m3u8") == std::string::npos) return;
    EXPECT_EQ(g.headers["content-type"], "application/vnd.apple.mpegurl");
    for (auto& ref : references(g.body)) crawl(ref);
  };
  crawl(hls::proxy_url(media.url("/v/master.m3u8")));

  EXPECT_EQ(fetched, (std::set<std::string>{
                         media.url("/v/master.m3u8"), media.url("/v/low/index.m3u8"), media.url("/v/audio/index.m3u8"),
                         media.url("/v/key.bin"), media.url("/v/low/init.mp4"), media.url("/v/low/seg0.ts"),
                         media.url("/v/low/seg1.ts?n=1"), media.url("/v/low/all.ts"), media.url("/v/moved.ts"),
                         media.url("/v/audio/seg-a.ts")}));
  for (auto* path : {"/v/key.bin", "/v/low/init.mp4", "/v/low/seg0.ts", "/v/low/seg1.ts", "/v/audio/seg-a.ts"})
    EXPECT_EQ(media.http.hits(path), 1) << path;

  // Segment bodies arrive as they are; byte ranges are passed on both ways.
  EXPECT_EQ(get(hls::proxy_url(media.url("/v/low/seg0.ts"))).body, "SEG0");
  Got part = get(hls::proxy_url(media.url("/v/low/all.ts")), "bytes=100-199");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, std::string(100, 'B'));
  EXPECT_EQ(part.headers["content-range"], "bytes 100-199/200");
  EXPECT_EQ(media.http.last_headers("/v/low/all.ts")["range"], "bytes=100-199");
  // Upstream statuses are passed on.
  EXPECT_EQ(get(hls::proxy_url(media.url("/v/missing.ts"))).status, 404);
}

// As many local clients as the proxy takes, each sending its request one byte every two
// seconds: while they hold it everyone else gets 503; the request time limit lets them go
// and a normal client is answered again.
TEST(HlsProxy, SlowClientsAreCutOffAndServingGoesOn) {
  const std::string base = hls::proxy_base();
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  std::vector<int> trickle;
  for (int i = 0; i < 12; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    trickle.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    const std::string req = "GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (size_t at = 0; !stop && at < req.size(); ++at) {
      for (int fd : trickle) ::send(fd, &req[at], 1, MSG_NOSIGNAL);
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(get(base + "/nothing").status, 503);  // they do hold every connection

  const auto t0 = std::chrono::steady_clock::now();
  int status = 0;
  while (status != 404 && std::chrono::steady_clock::now() - t0 < 40s) {
    status = get(base + "/nothing").status;
    if (status != 404) std::this_thread::sleep_for(500ms);
  }
  stop = true;
  trickler.join();
  for (int fd : trickle) ::close(fd);
  EXPECT_EQ(status, 404) << "the slow clients still hold the proxy";
}

TEST(HlsProxy, RefusesWhatPlaybackDoesNotNeed) {
  MediaServer media;
  hls::allow_stream_host(media.url("/v/master.m3u8"));
  test::FakeHttp other;  // another local service the proxy never resolved a stream from
  other.route("/secret", 200, "secret");
  const std::string base = hls::proxy_base();

  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/p?u=" + hls::hex_encode(other.base() + "/secret"), 403},
      {"/p?u=" + hls::hex_encode("http://localhost:" + std::to_string(media.http.port()) + "/v/low/seg0.ts"), 403},
      {"/p?u=" + hls::hex_encode("http://127.0.0.2:" + std::to_string(media.http.port()) + "/v/low/seg0.ts"), 403},
      {"/p?u=" + hls::hex_encode("file:///etc/passwd"), 403},
      {"/p?u=" + hls::hex_encode("ftp://127.0.0.1:" + std::to_string(media.http.port()) + "/"), 403},
      {"/p?u=zz", 400},
      {"/p?u=abc", 400},
      {"/p?x=1", 400},
      {"/other?u=" + hls::hex_encode(media.url("/v/low/seg0.ts")), 404},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(get(base + c.target).status, c.status);
  }
  EXPECT_EQ(other.hits("/secret"), 0);
  EXPECT_EQ(get(hls::proxy_url(media.url("/v/low/seg0.ts")), "", "POST").status, 405);

  struct Fetch {
    const char* url;
    bool allowed;
  } fetches[] = {
      {"https://rr3---sn-abc.googlevideo.com/videoplayback?id=1", true},
      {"https://manifest.googlevideo.com/api/manifest/hls_playlist/index.m3u8", true},
      {"https://googlevideo.com.example.net/x", false},
      {"https://rr3.googlevideo.com:8443/x", false},
      {"https://evilgooglevideo.com/x", false},
      {"http://192.168.1.1/", false},
      {"http://127.0.0.1:22/", false},
  };
  for (auto& f : fetches) EXPECT_EQ(hls::may_fetch(f.url), f.allowed) << f.url;
}

TEST(HlsProxy, RewritesEveryReferenceAndLeavesTheRestAlone) {
  std::string in =
      "#EXTM3U\r\n"
      "#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI=\"skd://key\"\r\n"
      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"iframe.m3u8\"\r\n"
      "# a comment with URI=\"x\"\r\n"
      "\r\n"
      "  https://cdn.example/a.ts  \r\n"
      "../b.ts";
  std::string out = hls::rewrite_playlist(in, "https://h.example/p/q/list.m3u8?sig=1", "http://127.0.0.1:9");
  auto p = [](const std::string& u) { return "http://127.0.0.1:9/p?u=" + hls::hex_encode(u); };
  EXPECT_EQ(out, "#EXTM3U\n"
                 "#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI=\"skd://key\"\n"
                 "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"" +
                     p("https://h.example/p/q/iframe.m3u8") +
                     "\"\n"
                     "# a comment with URI=\"x\"\n"
                     "\n" +
                     p("https://cdn.example/a.ts") + "\n" + p("https://h.example/p/b.ts"));
  EXPECT_EQ(hls::hex_decode(hls::hex_encode(std::string("\x00\xff/é", 5))), std::string("\x00\xff/é", 5));
}

TEST(YoutubeStream, HlsPlaysThroughTheProxyAndMp4IsTheDirectAddress) {
  MediaServer media;
  StreamApp a;
  test::FakeYtdlpTool tool(a.dir.path());
  test::ScopedEnv url("FAKE_STREAM_URL", media.url("/v/master.m3u8"));

  for (const char* mode : {"proxy-hls", "native-hls"}) {
    SCOPED_TRACE(mode);
    auto ans = a.stream("abc", std::string(mode), true);
    ASSERT_TRUE(ans.ok) << ans.value;
    EXPECT_EQ(ans.value["kind"], "hls");
    std::string proxied = ans.value["url"];
    EXPECT_EQ(proxied, hls::proxy_url(media.url("/v/master.m3u8")));
    Got g = get(proxied);
    ASSERT_EQ(g.status, 200);
    for (auto& ref : references(g.body)) EXPECT_EQ(get(ref).status, 200) << upstream_of(ref);
  }
  auto runs = tool.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(arg_after(runs[0], "-f").find("m3u8"), std::string::npos);
  auto args = runs[0]["args"].get<std::vector<std::string>>();
  EXPECT_EQ(args.back(), service_base("youtube") + "/watch?v=abc");

  auto mp4 = a.stream("abc", std::string("mp4"));
  ASSERT_TRUE(mp4.ok) << mp4.value;
  EXPECT_EQ(mp4.value, (Json{{"url", media.url("/v/master.m3u8")}, {"kind", "mp4"}}));
  EXPECT_NE(arg_after(tool.runs().at(2), "-f").find("ext=mp4"), std::string::npos);

  // While resolving: "resolve" with no progress; the tool was already there.
  auto events = a.stream_events();
  ASSERT_EQ(events.size(), 3u);
  for (auto& e : events) EXPECT_EQ(e, (Json{{"videoId", "abc"}, {"stage", "resolve"}, {"progress", nullptr}}));

  EXPECT_EQ(a.stream("abc/../x").value, "视频 id 无效");
}

TEST(YoutubeStream, CachedAddressesAreReusedUntilCloseToExpiryAndFreshSkipsThem) {
  MediaServer media;
  StreamApp a;
  test::FakeYtdlpTool tool(a.dir.path());
  long long far = (std::time(nullptr) + 6 * 3600) * 1000LL;
  std::string first = media.url("/v/master.m3u8?expire=" + std::to_string(far / 1000));
  test::ScopedEnv url("FAKE_STREAM_URL", first);

  auto one = a.stream("abc");
  ASSERT_TRUE(one.ok) << one.value;
  EXPECT_EQ(a.cache_file()["abc:hls"], (Json{{"url", first}, {"expires", far}}));
  auto two = a.stream("abc");
  EXPECT_EQ(two.value, one.value);
  EXPECT_EQ(tool.runs().size(), 1u);
  a.stream("abc", std::nullopt, true);
  EXPECT_EQ(tool.runs().size(), 2u);
  // Another kind is another entry.
  a.stream("abc", std::string("mp4"));
  EXPECT_EQ(tool.runs().size(), 3u);
  EXPECT_EQ(a.cache_file().size(), 2u);

  struct Case {
    const char* name;
    std::string file;
    bool reused;
  } cases[] = {
      {"valid for hours", Json{{"v1:hls", {{"url", media.url("/cached.m3u8")}, {"expires", far}}}}.dump(), true},
      {"expires in 5 minutes",
       Json{{"v1:hls", {{"url", media.url("/cached.m3u8")}, {"expires", now_millis() + 5 * 60 * 1000}}}}.dump(), false},
      {"expired", Json{{"v1:hls", {{"url", media.url("/cached.m3u8")}, {"expires", 1000}}}}.dump(), false},
      {"not JSON", "{not json", false},
      {"wrong shape", R"({"v1:hls":{"url":5}})", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(a.dir / "streams.json", c.file);
    size_t before = tool.runs().size();
    auto ans = a.stream("v1");
    ASSERT_TRUE(ans.ok) << ans.value;
    EXPECT_EQ(tool.runs().size(), before + (c.reused ? 0 : 1));
    EXPECT_EQ(upstream_of(ans.value["url"]), c.reused ? media.url("/cached.m3u8") : first);
    // A cached HLS address plays through the proxy just the same.
    if (c.reused) {
      EXPECT_TRUE(hls::may_fetch(media.url("/cached.m3u8")));
    } else {
      EXPECT_EQ(a.cache_file()["v1:hls"]["url"], first);
    }
  }
}

TEST(YoutubeStream, ExpiryComesFromTheAddress) {
  long long now = 1'000'000'000'000LL;
  EXPECT_EQ(StreamCache::expiry_of("https://r.googlevideo.com/videoplayback?id=1&expire=1700000000&ei=x", now),
            1700000000000LL);
  EXPECT_EQ(StreamCache::expiry_of("https://r.googlevideo.com/videoplayback?expire=1700000001", now), 1700000001000LL);
  EXPECT_EQ(StreamCache::expiry_of("https://manifest.googlevideo.com/api/manifest/hls_variant/expire/1700000002/ei/x/file/index.m3u8", now),
            1700000002000LL);
  EXPECT_EQ(StreamCache::expiry_of("https://h.example/a.m3u8?noexpire=5", now), now + StreamCache::kDefaultLife);
}

TEST(YoutubeStream, BotCheckAndStallGiveTheirMessages) {
  {
    StreamApp a;
    test::FakeYtdlpTool tool(a.dir.path(), "bot");
    set_cookie_browser("");
    auto ans = a.stream("abc");
    EXPECT_FALSE(ans.ok);
    EXPECT_EQ(ans.value, kBotCheckMessage);
    EXPECT_FALSE(fs::exists(a.dir / "streams.json"));
  }
  {
    StreamApp a;
    test::FakeYtdlpTool tool(a.dir.path(), "sleep");
    auto start = std::chrono::steady_clock::now();
    std::string msg;
    try {
      resolve_youtube_stream(a.app, a.dir.path(), "abc", std::nullopt, false, 400ms);
    } catch (const Failure& f) {
      msg = f.what();
    }
    EXPECT_EQ(msg, "获取视频地址超时，请检查网络或代理");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    pid_t pid = tool.runs().at(0)["pid"].get<pid_t>();
    EXPECT_NE(::kill(pid, 0), 0) << "the run is still there";
  }
}

TEST(YoutubeStream, InstallsTheToolFirstReportingItsProgress) {
  MediaServer media;
  test::FakeHttp release;
  test::ScopedService github("github", release.base());
  const std::string dir = "/yt-dlp/yt-dlp/releases/latest/download/";
  release.route(dir + ytdlp_asset(), 200, test::kFakeYtdlpScript, "application/octet-stream");
  release.route(dir + "SHA2-256SUMS", 200, sha256_hex(test::kFakeYtdlpScript) + "  " + ytdlp_asset() + "\n");
  StreamApp a;
  test::TempDir logs;
  test::ScopedEnv log("FAKE_YTDLP_LOG", (logs / "runs.jsonl").string());
  test::ScopedEnv mode("FAKE_YTDLP_MODE", "ok");
  test::ScopedEnv url("FAKE_STREAM_URL", media.url("/v/master.m3u8"));

  auto ans = a.stream("abc", std::string("mp4"));
  ASSERT_TRUE(ans.ok) << ans.value;
  auto events = a.stream_events();
  ASSERT_GE(events.size(), 2u);
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["stage"], "tool");
    EXPECT_EQ(events[i]["videoId"], "abc");
  }
  EXPECT_EQ(events[events.size() - 2]["progress"], 1.0);
  EXPECT_EQ(events.back(), (Json{{"videoId", "abc"}, {"stage", "resolve"}, {"progress", nullptr}}));
}
