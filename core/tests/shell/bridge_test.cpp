// The page-call checks and asset-URL rules of the window shell, without a window.
#include "shell/bridge.h"

#include "base/services.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace vernair {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(Origin, Table) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://localhost:14327/", "http://localhost:14327"},
      {"http://localhost:14327/index.html?x#y", "http://localhost:14327"},
      {"HTTP://LocalHost:14330", "http://localhost:14330"},
      {"http://localhost:80/a", "http://localhost"},
      {"https://example.com:443/", "https://example.com"},
      {"http://user@localhost:14327/", "http://localhost:14327"},
      {"http://127.0.0.1:14327/", "http://127.0.0.1:14327"},
      {"vernair://localhost/index.html", "vernair://localhost"},
      {"about:blank", "null"},
      {"", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(Capability, NamesTheWholePortRangeOnly) {
  const auto& o = capability_origins();
  ASSERT_EQ(o.size(), 20u);
  EXPECT_EQ(o.front(), "http://localhost:14327");
  EXPECT_EQ(o.back(), "http://localhost:14346");
}

TEST(Capability, RoutesCalls) {
  struct Case {
    const char* cmd;
    const char* origin;
    const char* label;
    std::optional<uint16_t> bound;
    Route route;
  } cases[] = {
      {"get_settings", "http://localhost:14327", "main", 14327, Route::App},
      {"get_settings", "http://localhost:14346", "main", 14346, Route::App},
      // No page is served under a scheme of its own; an error page shown for one gets nothing.
      {"llm_chat", "vernair://localhost", "main", std::nullopt, Route::Refused},
      {"llm_chat", "vernair://localhost", "main", 14327, Route::Refused},
      // Of the range only the port this process bound: another program's page there has none.
      {"get_settings", "http://localhost:14328", "main", 14327, Route::Refused},
      {"get_settings", "http://localhost:14327", "main", std::nullopt, Route::Refused},
      {"get_settings", "http://localhost:14347", "main", 14347, Route::Refused},
      {"get_settings", "http://127.0.0.1:14327", "main", 14327, Route::Refused},
      {"get_settings", "null", "main", 14327, Route::Refused},
      {"get_settings", "http://localhost:14327", "other", 14327, Route::Refused},
      {"plugin:opener|open_url", "http://localhost:14327", "main", 14327, Route::Shell},
      {"plugin:process|restart", "http://localhost:14327", "main", 14327, Route::Shell},
      {"plugin:updater|check", "http://localhost:14327", "main", 14327, Route::Shell},
      {"plugin:opener|open_url", "https://example.com", "main", 14327, Route::Refused},
      {"plugin:process|exit", "http://localhost:14327", "main", 14327, Route::Refused},
      {"plugin:opener|open_path", "http://localhost:14327", "main", 14327, Route::Refused},
      {"no_such_command", "http://localhost:14327", "main", 14327, Route::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route_call(c.cmd, c.origin, c.label, c.bound), c.route) << c.cmd << " from " << c.origin;
}

TEST(PageCall, NeedsTheTokenAndTheFields) {
  const std::string token = "t0k";
  auto ok = parse_page_call(R"({"token":"t0k","page":"p1","id":7,"cmd":"get_blob","args":{"kind":"zh"}})", token);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->page, "p1");
  EXPECT_EQ(ok->id, 7);
  EXPECT_EQ(ok->cmd, "get_blob");
  EXPECT_EQ(ok->args, Json({{"kind", "zh"}}));
  auto no_args = parse_page_call(R"({"token":"t0k","page":"p","id":1,"cmd":"x"})", token);
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args, Json::object());
  for (const char* bad : {R"({"token":"guess","page":"p","id":1,"cmd":"x"})", R"({"page":"p","id":1,"cmd":"x"})",
                          R"({"token":"t0k","id":1,"cmd":"x"})", R"({"token":"t0k","page":"p","id":"1","cmd":"x"})",
                          R"({"token":"t0k","page":"p","id":1})", "not json", "[1]"})
    EXPECT_FALSE(parse_page_call(bad, token)) << bad;
  EXPECT_FALSE(parse_page_call(R"({"token":"","page":"p","id":1,"cmd":"x"})", ""));
}

// The page's JSON writer escapes a lone half of a UTF-16 pair (text cut inside an emoji);
// the call is still answered, with a refusal, instead of being dropped unread.
TEST(PageCall, ALoneHalfOfAPairIsRefusedNotDropped) {
  const std::string token = "t0k";
  auto call = [&](const std::string& text) {
    return parse_page_call(R"({"token":"t0k","page":"p","id":3,"cmd":"set_blob","args":{"data":")" + text + R"("}})",
                           token);
  };
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {R"(\ud83d)", true},                  // '😀x'.slice(0, 1)
      {R"(ab\ud83dx)", true},
      {R"(\ude00 tail)", true},             // the second half alone
      {R"(\ud83d\ud83d\ude00)", true},      // a first half before a whole pair
      {R"(\ud83d\u0041)", true},
      {R"(\ud83d\ude00 ok)", false},        // a whole pair
      {R"(\\ud83d)", false},                // a backslash, then letters
      {R"(\u00e9\n\"\ud83d\ude00\")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = call(c.text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->page, "p");
    EXPECT_EQ(got->id, 3);
    EXPECT_EQ(got->unreadable.has_value(), c.refused);
    if (c.refused) EXPECT_EQ(*got->unreadable, "这次调用带的文字里有残缺的字符（例如被截断的表情），无法读取");
  }
  EXPECT_EQ(call(R"(\ud83d\ude00)")->args["data"], "😀");
  // Without the token nothing is answered, mended or not.
  EXPECT_FALSE(parse_page_call(R"({"token":"guess","page":"p","id":1,"cmd":"x","args":"\ud83d"})", token));
}

TEST(PageScripts, DataIsJsonEncoded) {
  // A token or payload with quotes and script-ending text stays data.
  std::string s = bridge_script("a\"b</script>", "0.2.8", "m\"s", Json{{"youtube-image", "x\");alert(1);//"}});
  EXPECT_NE(s.find(R"(("a\"b</script>","0.2.8","m\"s",{"youtube-image":"x\");alert(1);//"});)"), std::string::npos);
  Json batch = Json::array({Json{{"k", "event"}, {"event", "asr"}, {"payload", "x\");alert(1);//"}}});
  std::string d = deliver_script(batch);
  EXPECT_EQ(d, "window.__vernair&&window.__vernair.__deliver(" + batch.dump() + ");");
}

TEST(PageScripts, ThePageGetsItsOutsideHostsFromTheServicesTable) {
  // Tests point the thumbnail host at loopback; the page must see the same address.
  set_service_base("youtube-image", "http://127.0.0.1:9/youtube-image");
  Json j = page_services();
  set_service_base("youtube-image", "");
  EXPECT_EQ(j["youtube-image"], "http://127.0.0.1:9/youtube-image");
  EXPECT_EQ(j["youtube"], service_base("youtube"));
}

TEST(Opener, OnlyWebMailAndPhoneAddresses) {
  for (const char* u : {"http://a.b/", "https://a.b/x", "HTTPS://A.B", "mailto:a@b.c", "tel:+123"})
    EXPECT_TRUE(opener_url_allowed(u)) << u;
  for (const char* u : {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "asset://localhost/x",
                        "smb://host/share", ""})
    EXPECT_FALSE(opener_url_allowed(u)) << u;
}

TEST(AssetFile, OnlyFilesInsideTheDownloadsFolder) {
  TempDir data;
  write_file(data / "downloads/ep one.mp3", "audio");
  write_file(data / "vernair.db", "db");
  fs::create_symlink(data / "vernair.db", data / "downloads/link.mp3");
  fs::path dl = data / "downloads";
  auto enc = [](const fs::path& p) {
    std::string out = "/";
    for (unsigned char c : p.string()) {
      if (isalnum(c) || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
      else out += fmt("%{}{}", "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]);
    }
    return out;
  };
  auto hit = asset_file(dl, enc(dl / "ep one.mp3"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, fs::canonical(dl / "ep one.mp3"));
  EXPECT_FALSE(asset_file(dl, enc(data / "vernair.db")));
  EXPECT_FALSE(asset_file(dl, enc(dl / ".." / "vernair.db")));
  EXPECT_FALSE(asset_file(dl, enc(dl / "link.mp3")));
  EXPECT_FALSE(asset_file(dl, enc(dl / "missing.mp3")));
  EXPECT_FALSE(asset_file(dl, enc(dl)));                 // a folder
  EXPECT_FALSE(asset_file(dl, "/downloads%2Fep%20one.mp3"));  // relative
  EXPECT_FALSE(asset_file(data / "nowhere", enc(dl / "ep one.mp3")));
}

TEST(ByteRanges, Table) {
  using K = ByteRange::Kind;
  struct Case {
    const char* header;
    uint64_t size;
    K kind;
    uint64_t start, end;
  } cases[] = {
      {"", 1000, K::Whole, 0, 0},
      {"bytes=0-", 1000, K::Part, 0, 999},
      {"bytes=10-19", 1000, K::Part, 10, 19},
      {"bytes=990-5000", 1000, K::Part, 990, 999},
      {"bytes=-100", 1000, K::Part, 900, 999},
      {"bytes=-5000", 1000, K::Part, 0, 999},
      {"bytes=5-9, 20-30", 1000, K::Part, 5, 9},
      {"bytes=1000-", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=20-10", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=abc", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"items=0-5", 1000, K::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == K::Part) {
      EXPECT_EQ(r.start, c.start) << c.header;
      EXPECT_EQ(r.end, c.end) << c.header;
    }
  }
}

}  // namespace
}  // namespace vernair
