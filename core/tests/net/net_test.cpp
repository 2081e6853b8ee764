// The shared HTTP client against real servers on 127.0.0.1: retries, messages, proxies,
// charsets, caps and cancellation.
#include "net/net.h"
#include "support/fake_http.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using namespace vernair;
using vernair::test::failure_of;
using namespace std::chrono_literals;
using vernair::test::closed_port;
using vernair::test::FakeHttp;
using vernair::test::FakeProxy;
using vernair::test::Reply;
using vernair::test::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kRefused =
    "连不上 127.0.0.1：连接被拒绝。如果开着代理软件（如 Clash），请确认它在运行，或在 设置 › 通用 里填写代理地址";
const std::string kTimedOut = "连接 127.0.0.1 超时，请检查网络或代理";

long long millis_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Every test starts without proxies, from the setting or the environment.
class Net : public ::testing::Test {
 protected:
  void SetUp() override { store_proxy(""); }
  void TearDown() override { store_proxy(""); }

  ScopedEnv e1{"http_proxy", std::nullopt}, e2{"https_proxy", std::nullopt}, e3{"HTTPS_PROXY", std::nullopt},
      e4{"all_proxy", std::nullopt}, e5{"ALL_PROXY", std::nullopt}, e6{"no_proxy", std::nullopt},
      e7{"NO_PROXY", std::nullopt}, e8{"HTTP_PROXY", std::nullopt};
  FakeHttp http;
};

}  // namespace

TEST_F(Net, StatusSequencesDecideAttemptsAndMessages) {
  struct Case {
    const char* path;
    std::vector<int> statuses;
    int attempts;
    std::string failure;  // "" = success
  };
  const std::vector<Case> cases = {
      {"/ok-third", {503, 503, 200}, 3, ""},
      {"/not-found", {404}, 1, "请求失败（404）：{url}"},
      {"/too-many", {429, 429, 429, 200}, 3, "请求失败（429）：{url}"},
      {"/down", {503}, 3, "请求失败（503）：{url}"},
      {"/then-403", {500, 403, 200}, 2, "请求失败（403）：{url}"},
      {"/moved-no-location", {304}, 1, "请求失败（304）：{url}"},
  };
  for (const auto& c : cases) {
    std::vector<Reply> replies;
    for (int s : c.statuses) replies.push_back({s, s == 200 ? "body" : "no", "text/plain", {}, 0});
    http.script(c.path, replies);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string url = http.base() + c.path;
    auto t0 = std::chrono::steady_clock::now();
    std::string got = failure_of([&] {
      auto r = get_with_retry(url);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "body");
    });
    auto took = millis_since(t0);
    std::string want = c.failure.empty() ? "<no failure>" : fmt(c.failure.substr(0, c.failure.find("{url}")) + "{}", url);
    EXPECT_EQ(got, want);
    EXPECT_EQ(http.hits(c.path), c.attempts);
    // The pauses before the second and third attempts are 600 ms and 1800 ms.
    if (c.attempts == 3) {
      EXPECT_GE(took, 2400);
    } else if (c.attempts == 2) {
      EXPECT_GE(took, 600);
    }
  }
}

TEST_F(Net, RefusedWithoutProxyMakesOneDirectTry) {
  // The environment's proxy refuses; the direct client ignores it and reaches the server.
  ScopedEnv proxy{"http_proxy", "http://127.0.0.1:" + std::to_string(closed_port())};
  http.route("/feed", 200, "direct");
  http.script("/busy", {{503, "busy", "text/plain", {}, 0}});
  EXPECT_EQ(fetch_with_retry(http.base() + "/feed"), "direct");
  EXPECT_EQ(http.hits("/feed"), 1);

  // A failing extra try is dropped: the refused message stands, and there is only one.
  EXPECT_EQ(failure_of([&] { get_with_retry(http.base() + "/busy"); }), kRefused);
  EXPECT_EQ(http.hits("/busy"), 1);
}

TEST_F(Net, ClosedPortGivesTheRefusedMessageWithItsHost) {
  std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of([&] { fetch_with_retry(url); }), kRefused);
  EXPECT_GE(millis_since(t0), 2400);
}

TEST_F(Net, ConfiguredProxyThatRefusesGetsNoDirectTry) {
  store_proxy("127.0.0.1:" + std::to_string(closed_port()));
  http.route("/feed", 200, "should not be reached");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of([&] { fetch_with_retry(http.base() + "/feed"); }), kRefused);
  EXPECT_GE(millis_since(t0), 2400);
  EXPECT_EQ(http.hits("/feed"), 0);
}

TEST_F(Net, SilentServerTimesOut) {
  http.stall("/silent");
  http.stall_body("/half", "<rss>");
  struct Case {
    const char* name;
    const char* path;
    RequestOptions opts;
    int attempts;
  };
  RequestOptions read_limit;
  read_limit.read_timeout = 300ms;
  RequestOptions total_limit;
  total_limit.total_timeout = 300ms;
  const std::vector<Case> cases = {
      {"no data for the read limit", "/silent", read_limit, 3},
      {"whole-request limit", "/silent", total_limit, 3},
      // Once the status has arrived, a stalled body is not asked for again.
      {"stalled body", "/half", read_limit, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = http.hits(c.path);
    EXPECT_EQ(failure_of([&] { fetch_with_retry(http.base() + c.path, c.opts); }), kTimedOut);
    EXPECT_EQ(http.hits(c.path) - before, c.attempts);
  }
}

TEST_F(Net, BodyTextFollowsTheCharset) {
  struct Case {
    const char* path;
    std::string type;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/gbk", "text/html; charset=GBK", "\xD6\xD0\xCE\xC4\xB2\xA5\xBF\xCD", "中文播客"},
      {"/gb2312", "text/xml;charset=\"gb2312\"", "\xD6\xD0\xCE\xC4", "中文"},
      {"/big5", "text/html; charset=big5", "\xA4\xA4\xA4\xE5", "中文"},
      {"/latin1", "text/plain; charset=ISO-8859-1", "caf\xE9", "café"},
      {"/utf8", "application/rss+xml; charset=utf-8", "中文", "中文"},
      {"/none-invalid", "text/plain", "ok\xFF", "ok\xEF\xBF\xBD"},
      {"/unknown-label", "text/plain; charset=x-made-up", "plain", "plain"},
      {"/bom", "text/plain; charset=GBK", "\xEF\xBB\xBF中文", "中文"},
  };
  for (const auto& c : cases) http.route(c.path, 200, c.bytes, c.type);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fetch_with_retry(http.base() + c.path), c.text);
  }
}

TEST_F(Net, ProxyTextIsReadLikeAnAddress) {
  FakeProxy proxy;
  http.route("/via", 200, "through the proxy");
  store_proxy("  " + proxy.address() + " \t");
  EXPECT_EQ(current_proxy_url(), proxy.address());
  EXPECT_EQ(fetch_with_retry(http.base() + "/via?a=1"), "through the proxy");
  EXPECT_THAT(proxy.requests(), ::testing::ElementsAre(http.base() + "/via?a=1"));

  // Accepted forms keep their trimmed text; unusable ones leave the previous proxy in force.
  struct Case {
    std::string text;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"socks5h://127.0.0.1", true},
      {" socks5://127.0.0.1:1081", true},
      {"socks4a://localhost:9050", true},
      {"https://proxy.example:8443", true},
      {"localhost:7890", true},
      {"ftp://127.0.0.1:21", false},
      {"http://[::1", false},
      {"::::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    store_proxy(proxy.address());
    std::string err = failure_of([&] { store_proxy(c.text); });
    if (c.usable) {
      EXPECT_EQ(err, "<no failure>");
      EXPECT_EQ(current_proxy_url(), trim(c.text));
    } else {
      EXPECT_THAT(err, HasSubstr("代理地址无效"));
      EXPECT_EQ(current_proxy_url(), proxy.address());
    }
  }
  // The old client is still the one in use after a refused text.
  store_proxy(proxy.address());
  EXPECT_NE(failure_of([&] { store_proxy("ftp://x"); }), "<no failure>");
  EXPECT_EQ(fetch_with_retry(http.base() + "/via"), "through the proxy");
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST_F(Net, ProxyPasswordStaysOutOfMessages) {
  FakeProxy proxy;
  http.route("/p", 200, "yes");
  store_proxy("http://alice:s3cret-pw@" + proxy.address());
  EXPECT_EQ(fetch_with_retry(http.base() + "/p"), "yes");
  // The credentials reach the proxy.
  EXPECT_EQ(proxy.last_authorization(), "Basic YWxpY2U6czNjcmV0LXB3");

  store_proxy("http://alice:s3cret-pw@127.0.0.1:" + std::to_string(closed_port()));
  std::string err = failure_of([&] { get_with_retry(http.base() + "/p"); });
  EXPECT_EQ(err, kRefused);
  EXPECT_THAT(failure_of([&] { store_proxy("ftp://alice:s3cret-pw@127.0.0.1"); }), Not(HasSubstr("s3cret")));
}

TEST_F(Net, OnlyHttpAndHttpsAreFetched) {
  http.redirect("/to-file", "file:///etc/passwd");
  http.redirect("/to-ftp", "ftp://127.0.0.1/x");
  http.redirect("/hop", "/landing", 301);
  http.route("/landing", 200, "landed");
  for (const char* path : {"/to-file", "/to-ftp"}) {
    SCOPED_TRACE(path);
    std::string err = failure_of([&] { fetch_with_retry(http.base() + path); });
    EXPECT_EQ(err, "网络请求失败（127.0.0.1）：只支持 http 和 https 地址");
    EXPECT_EQ(http.hits(path), 1);
  }
  EXPECT_EQ(failure_of([] { fetch_with_retry("file:///etc/passwd"); }), "网络请求失败（file:///etc/passwd）：只支持 http 和 https 地址");
  auto r = get_with_retry(http.base() + "/hop");
  EXPECT_EQ(r.body, "landed");
  EXPECT_EQ(r.url, http.base() + "/landing");
}

TEST_F(Net, BodyOverTheCapFails) {
  http.route("/big", 200, std::string(4096, 'x'));
  RequestOptions o;
  o.max_body = 1024;
  EXPECT_EQ(failure_of([&] { fetch_with_retry(http.base() + "/big", o); }),
            "响应内容过大（超过 1 KB）：" + http.base() + "/big");
  EXPECT_EQ(http.hits("/big"), 1);
  o.max_body = 4096;
  EXPECT_EQ(fetch_with_retry(http.base() + "/big", o).size(), 4096u);
}

TEST_F(Net, CancelStopsARequestAndAPause) {
  http.stall("/slow");
  http.script("/flaky", {{503, "", "text/plain", {}, 0}});
  for (const char* path : {"/slow", "/flaky"}) {
    SCOPED_TRACE(path);
    std::atomic<bool> cancel{false};
    RequestOptions o;
    o.cancel = &cancel;
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      cancel = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of([&] { get_with_retry(http.base() + path, o); }), kCancelled);
    stopper.join();
    // Well before the read limit or the second pause would have ended.
    EXPECT_LT(millis_since(t0), 1500);
  }
  EXPECT_EQ(http.hits("/flaky"), 1);
}

TEST_F(Net, EveryRequestCarriesTheClientHeaders) {
  http.route("/h", 200, "");
  get_with_retry(http.base() + "/h");
  auto h = http.last_headers("/h");
  EXPECT_EQ(h["user-agent"],
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Vernair/0.1");
  EXPECT_THAT(h["accept-encoding"], HasSubstr("gzip"));
  EXPECT_THAT(h["accept-encoding"], HasSubstr("br"));
}

// An address is fetched whole or not at all: a control character anywhere refuses it
// before anything is sent; an empty address says so.
TEST_F(Net, AddressesWithControlCharactersAreRefused) {
  http.route("/feed2", 200, "feed");
  for (const std::string& tail : {std::string("/feed2\0@evil.com/x", 18), std::string("/feed2\n"),
                                 std::string("/feed2\r\nX-A: 1"), std::string("/fe\ted2"), std::string("/feed2\x7f"),
                                 std::string("/feed2\x1b[0m")}) {
    SCOPED_TRACE(tail);
    EXPECT_THAT(failure_of([&] { fetch_with_retry(http.base() + tail); }), HasSubstr("地址里有控制字符，不能请求："));
  }
  EXPECT_EQ(http.hits("/feed2"), 0);
  EXPECT_EQ(failure_of([] { fetch_with_retry(""); }), "网络请求失败：地址是空的");
  EXPECT_EQ(fetch_with_retry(http.base() + "/feed2"), "feed");
}

TEST(JsonFromOutside, NestingLimitAndMessages) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  const auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const Case cases[] = {
      {nest(256), ""},
      {nest(257), "嵌套超过 256 层"},
      {"{\"a\":" + nest(255) + "}", ""},
      {"{\"a\":" + nest(256) + "}", "嵌套超过 256 层"},
      {"[\"" + std::string(1000, '[') + "\"]", ""},         // brackets inside a text do not count
      {"[\"\\\"" + std::string(1000, '{') + "\"]", ""},  // nor after an escaped quote
      {"<html>", "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::string got;
    try {
      parse_outside_json(c.text);
    } catch (const JsonTextError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error);
    EXPECT_EQ(parse_outside_json_or_discarded(c.text).is_discarded(), !c.error.empty());
  }
}

// A feed transcript or a model list may be one object of a million members: it reads whole,
// in document order, a repeated member keeping its first place and its last value. (The
// library's own reader looked each member up among all the earlier ones.)
TEST(JsonFromOutside, ObjectsOfVeryManyMembersReadWhole) {
  constexpr size_t kMembers = 1'000'000;
  std::string text = "{";
  for (size_t i = 0; i < kMembers; ++i) text += fmt("\"k{}\":[{}],", i, i);
  text += "\"k5\":\"again\",\"k40\":null}";
  Json v = parse_outside_json(text);
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.size(), kMembers);
  size_t i = 0;
  for (const auto& [name, value] : v.items()) {
    if (name != fmt("k{}", i)) {
      ADD_FAILURE() << "member " << i << " is " << name;
      break;
    }
    ++i;
  }
  EXPECT_EQ(v["k5"], "again");
  EXPECT_EQ(v["k40"], nullptr);
  EXPECT_EQ(v["k999999"], Json::array({999999}));

  // Small documents read exactly as the library's reader reads them.
  for (const char* doc : {R"({"b":1,"a":{"x":[true,null,1.5,-2,"s"],"x":{}},"b":2})", R"([{},[],"",0])",
                          R"( {"k":18446744073709551615} )", "\"t\""}) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(parse_outside_json(doc).dump(), Json::parse(doc).dump());
  }
  EXPECT_TRUE(parse_outside_json_or_discarded(R"({"a":1} x)").is_discarded());
}

TEST_F(Net, JsonBodies) {
  http.route("/j", 200, R"({"a":[1,2]})", "application/json");
  http.route("/not-json", 200, "<html>", "text/html");
  EXPECT_EQ(fetch_http_body(http.base() + "/j"), Json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(failure_of([&] { fetch_http_body(http.base() + "/not-json"); }),
            "响应不是有效的 JSON（parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
            "last read: '<'）");
  EXPECT_EQ(failure_of([&] { fetch_http_body(http.base() + "/missing"); }),
            "请求失败（404）：" + http.base() + "/missing");
}

TEST_F(Net, GeneralRequestsSendMethodHeadersAndBodiesAndStream) {
  http.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    std::string files;
    for (const auto& [name, f] : req.files) files += name + "=" + f.filename + ":" + f.content + ";";
    res.set_content(req.get_header_value("X-Key") + "|" + req.get_header_value("Content-Type").substr(0, 19) + "|" +
                        (req.files.empty() ? req.body : files),
                    "text/plain");
  });
  http.chunked("/stream", {"data: a\n\n", "data: b\n\n", "data: c\n\n"}, 50, "text/event-stream");

  HttpRequest post;
  post.method = "POST";
  post.url = http.base() + "/echo";
  post.headers = {{"X-Key", "k1"}, {"Content-Type", "application/json"}};
  post.body = R"({"q":1})";
  auto r = http_request(post);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"(k1|application/json|{"q":1})");

  HttpRequest form;
  form.method = "POST";
  form.url = http.base() + "/echo";
  form.multipart = {{"file", "RIFF", "", "a.wav", "audio/wav"}, {"model", "base", "", "", ""}};
  EXPECT_EQ(http_request(form).body, "|multipart/form-data|file=a.wav:RIFF;model=:base;");

  HttpRequest stream;
  stream.url = http.base() + "/stream";
  std::vector<std::string> chunks;
  long head_status = 0;
  stream.on_head = [&](const HttpResponse& h) { head_status = h.status; };
  stream.on_chunk = [&](std::string_view c) {
    chunks.emplace_back(c);
    return chunks.size() < 2;  // stop after the second piece
  };
  auto s = http_request(stream);
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(s.status, 200);
  EXPECT_TRUE(s.body.empty());
  EXPECT_EQ(chunks, (std::vector<std::string>{"data: a\n\n", "data: b\n\n"}));

  // A transport failure is a NetFailure that still says what a user needs to know.
  HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  try {
    http_request(refused);
    ADD_FAILURE() << "no failure";
  } catch (const NetFailure& f) {
    EXPECT_EQ(std::string(f.what()), kRefused);
    EXPECT_TRUE(error_is_connection_refused(f.error));
    EXPECT_EQ(f.error.kind, NetError::Kind::Connect);
  }
}

TEST(NetMessages, RefusalIsFoundInAnyCase) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Connection refused (os error 111)", true}, {"CONNECTION REFUSED", true},  {"tcp connect error: os error 61", true},
      {"os error 10061", true},                    {"连接被拒绝", true},           {"Connection reset by peer", false},
      {"os error 110", false},                     {"", false},
  };
  for (const auto& [text, refused] : cases) EXPECT_EQ(is_connection_refused(text), refused) << text;
}

TEST(NetMessages, MessagesByKind) {
  using K = NetError::Kind;
  struct Case {
    NetError e;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{K::Connect, "https://feeds.example.com/a", "Couldn't connect to server", "Connection refused (os error 111)"},
       "连不上 feeds.example.com：连接被拒绝。如果开着代理软件（如 Clash），请确认它在运行，或在 设置 › 通用 里填写代理地址"},
      {{K::Timeout, "https://feeds.example.com/a", "Timeout was reached", "Timeout was reached"},
       "连接 feeds.example.com 超时，请检查网络或代理"},
      {{K::Connect, "https://feeds.example.com/a", "Couldn't resolve host name", "Could not resolve host: feeds.example.com"},
       "连不上 feeds.example.com：Could not resolve host: feeds.example.com。请检查网络或代理设置"},
      {{K::Request, "http://[::1]:8/x", "Failure when receiving data from the peer", "Failure when receiving data from the peer"},
       "网络请求失败（::1）"},
      {{K::Other, "", "Unsupported protocol", "只支持 http 和 https 地址"}, "网络请求失败（）：只支持 http 和 https 地址"},
  };
  for (const auto& c : cases) EXPECT_EQ(net_error_message(c.e), c.message);
}

// A request carrying a key stays with its host.
TEST_F(Net, KeyRequestsDoNotFollowRedirects) {
  FakeHttp other;
  other.route("/steal", 200, "got it");
  http.server().Get("/moved", [&](const httplib::Request&, httplib::Response& r) {
    r.status = 307;
    r.set_header("Location", other.base() + "/steal");
  });
  HttpRequest req;
  req.url = http.base() + "/moved";
  req.headers = {{"x-api-key", "sk-secret"}};
  req.options.follow_redirects = false;
  auto r = http_request(req);
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(other.hits("/steal"), 0);
  auto h = http.last_headers("/moved");
  EXPECT_EQ(h["x-api-key"], "sk-secret");
  // Ordinary requests still follow.
  req.options.follow_redirects = true;
  req.headers.clear();
  EXPECT_EQ(http_request(req).body, "got it");
}
