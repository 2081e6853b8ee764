// The page that hosts YouTube's player: only on the loopback address, filled from the
// interface's template, under a policy of its own that only the interface may frame.
#include "shell/embed_page.h"

#include "support/fake_http.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace vernair {
namespace {

// Built once and handed out by reference, because each lookup reads it. The page entry holds both
// placeholders, so a test can compare the whole filled body.
const std::vector<EmbeddedFile>& table() {
  static const std::vector<EmbeddedFile> t = {
      {"/index.html", "<html>index</html>", ""},
      {"/yt-embed.html", "<script src=\"/yt-embed.js\" data-parent=\"%PARENT_ORIGIN%\" data-api=\"%PLAYER_API%\">", ""},
  };
  return t;
}

// Matches the name exactly, case included, and takes the first hit. A missing header gives an
// empty string, which then fails the checks that look for a directive.
std::string header(const UiResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

// Asks the request function directly, with no socket, so the host is whatever text the test
// passes. The UiServeDir is given no folder, which leaves the answers to the embedded table.
UiResponse get(const std::string& target, const std::string& host) {
  static UiServeDir embedded;
  AssetLookup lookup = [](const std::string& p) { return lookup_embedded(table(), p); };
  return serve_ui_request(target, embedded, lookup, host);
}

TEST(EmbedPage, AnsweredOnlyOnTheLoopbackAddress) {
  struct Case {
    std::string target, host;
    int status;
  } cases[] = {
      {"/yt-embed.html", "127.0.0.1:14327", 200},
      {"/yt-embed", "127.0.0.1:14327", 200},           // the lookup's ".html" rule
      {"/yt%2Dembed.html?x=1", "127.0.0.1:9", 200},    // and its decoding
      {"/yt-embed.html", "localhost:14327", 404},      // the interface's own origin
      {"/yt-embed.html", "127.0.0.1", 404},
      {"/yt-embed.html", "127.0.0.1:14327.evil.example", 404},
      {"/yt-embed.html", "127.0.0.1:0", 404},
      {"/yt-embed.html", "127.0.0.1:70000", 404},
      {"/yt-embed.html", "", 404},
      {"/", "127.0.0.1:14327", 200},
  };
  for (const auto& c : cases) {
    auto r = get(c.target, c.host);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.host;
    // A refusal must not carry a part of the page. The "/" row shows that the same address still
    // gets the index.
    if (c.status == 404) EXPECT_TRUE(r.body.empty()) << c.host;
  }
  EXPECT_EQ(get("/", "127.0.0.1:14327").body, "<html>index</html>");
}

TEST(EmbedPage, FilledAndUnderItsOwnPolicy) {
  test::ScopedService yt("youtube", "http://127.0.0.1:4555/yt");
  auto r = get("/yt-embed.html", "127.0.0.1:14400");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "<script src=\"/yt-embed.js\" data-parent=\"http://localhost:14400\" "
            "data-api=\"http://127.0.0.1:4555/yt/iframe_api\">");
  std::string csp = header(r, "Content-Security-Policy");
  EXPECT_NE(csp.find("script-src 'self' http://127.0.0.1:4555;"), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-src http://127.0.0.1:4555;"), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-ancestors http://localhost:14400;"), std::string::npos) << csp;
  EXPECT_NE(csp, kPageCsp);
  EXPECT_EQ(header(r, "Content-Type"), "text/html");
}

TEST(EmbedPage, ABaseThatCouldBendThePolicyIsLeftOut) {
  // The semicolon would end a directive and the quote would end the attribute. The page is still
  // answered, with 'none' in place of the script origin.
  test::ScopedService yt("youtube", "https://x.example; script-src *\"><b>");
  auto r = get("/yt-embed.html", "127.0.0.1:14400");
  ASSERT_EQ(r.status, 200);
  std::string csp = header(r, "Content-Security-Policy");
  // Needed beside the next check, which an absent header would also pass.
  EXPECT_NE(csp.find("script-src 'self' 'none';"), std::string::npos) << csp;
  EXPECT_EQ(csp.find('*'), std::string::npos) << csp;
  EXPECT_EQ(r.body.find("\"><b>"), std::string::npos) << r.body;
}

TEST(EmbedPage, OverHttpTheHostHeaderDecides) {
  uint16_t base = 0;
  UiServerStart s;
  AssetLookup lookup = [](const std::string& p) { return lookup_embedded(table(), p); };
  // Steps through 23400, 23407 and so on until a port binds, so one busy port does not fail the
  // test.
  for (uint16_t p = 23400; p < 23500 && !s.bound; p += 7) {
    s = start_ui_server(lookup, std::make_shared<UiServeDir>(), p, 1);
    base = p;
  }
  ASSERT_TRUE(s.bound) << base;
  httplib::Client c("127.0.0.1", s.port);
  auto ok = c.Get("/yt-embed.html");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_NE(ok->get_header_value("Content-Security-Policy").find("frame-ancestors http://localhost:" +
                                                                  std::to_string(s.port)),
            std::string::npos);
  // Same connection address as before; only the Host differs, so the 404 can come from nothing
  // else.
  auto named = c.Get("/yt-embed.html", {{"Host", "localhost:" + std::to_string(s.port)}});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->status, 404);
}

}  // namespace
}  // namespace vernair
