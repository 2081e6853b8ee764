// Fetching shows: feeds, the Chinese podcast platform's pages and Apple's directory search,
// each against a fake server on 127.0.0.1.
#include "feeds/feeds.h"
#include "base/model.h"
#include "support/fake_http.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

using namespace vernair;
using vernair::test::failure_of;
using vernair::test::FakeHttp;
using vernair::test::ScopedService;

namespace {

// Serves fixed bodies by path pattern and records every request target (path and query).
class Recorder {
 public:
  explicit Recorder(FakeHttp& http) : http_(http) {}
  void serve(const std::string& pattern, int status, std::string body, std::string type) {
    // The handler keeps this and runs on a server thread, so the Recorder must stay at its address
    // and outlive the requests.
    http_.server().Get(pattern, [this, status, body = std::move(body), type = std::move(type)](
                                    const httplib::Request& req, httplib::Response& res) {
      {
        // The lock guards the list against targets(), which the test thread calls, and is released
        // before the reply is filled in.
        std::lock_guard g(m_);
        targets_.push_back(req.target);
      }
      res.status = status;
      res.set_content(body, type.c_str());
    });
  }
  // Returns a copy made under the lock, so a caller compares a list that no later request can
  // change.
  std::vector<std::string> targets() const {
    std::lock_guard g(m_);
    return targets_;
  }

 private:
  FakeHttp& http_;
  mutable std::mutex m_;
  std::vector<std::string> targets_;
};

// attrs lands after the id, which lets a test vary what follows it. The second script means a
// reader has to stop at the first closing tag; running on to the last one would take in text that
// is not JSON.
std::string next_data_page(const Json& data, const std::string& attrs = " type=\"application/json\"") {
  return "<!DOCTYPE html><html><head><title>x</title></head><body><div id=\"__next\"></div>"
         "<script id=\"__NEXT_DATA__\"" + attrs + ">" + data.dump() + "</script>"
         "<script>var later = 1;</script></body></html>";
}

// Five episodes, of which the three with a text eid can be kept. The first is complete and carries
// rival values for audio and notes, the second has no eid, and the third has a date without a zone
// and a duration given as text. The fourth has a numeric eid, and the fifth a numeric title with a
// fractional duration.
Json show_page_data() {
  return Json{{"props",
               {{"pageProps",
                 {{"podcast",
                   {{"pid", "pid1"},
                    {"title", "声东击西"},
                    {"author", "主播"},
                    {"image", {{"picUrl", "https://img/pic.jpg"}}},
                    {"description", "一档节目"},
                    {"episodes",
                     Json::array({
                         Json{{"eid", "e1"},
                              {"title", "第一期"},
                              {"pubDate", "2024-05-01T08:00:00.000Z"},
                              {"duration", 0},
                              {"enclosure", {{"url", "https://media/e1.m4a"}}},
                              {"media", {{"source", {{"url", "https://media/other.m4a"}}}}},
                              {"image", {{"picUrl", "https://img/e1.jpg"}}},
                              {"shownotes", "<p>notes</p>"},
                              {"description", "plain"}},
                         Json{{"title", "no id"}},
                         Json{{"eid", "e3"},
                              {"pubDate", "2024-05-01T08:00:00"},
                              {"duration", "300"},
                              {"media", {{"source", {{"url", "https://media/e3.m4a"}}}}},
                              {"description", "plain three"}},
                         Json{{"eid", 4}, {"title", "numeric id"}},
                         Json{{"eid", "e5"}, {"title", 5}, {"duration", 12.5}},
                     })}}}}}}}};
}

std::string small_feed(const std::string& title) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><rss><channel><title>" + title + "</title>"
         "<item><guid>1</guid><enclosure url=\"https://cdn/1.mp3\"/></item></channel></rss>";
}

}  // namespace

TEST(FeedFetch, KindDecidesBetweenFeedAndPlatformPage) {
  FakeHttp http;
  Recorder rec(http);
  // Points the platform's address at the fake server, so page requests and the links built for
  // episodes use http.base().
  ScopedService svc("xiaoyuzhou", http.base());
  // A GBK feed whose only encoding label is its XML declaration.
  rec.serve("/feed.xml", 200,
            "<?xml version=\"1.0\" encoding=\"gb2312\"?><rss><channel><title>\xD6\xD0\xCE\xC4\xB2\xA5\xBF\xCD</title>"
            "<item><guid>1</guid><enclosure url=\"https://cdn/1.mp3\"/></item></channel></rss>",
            "application/rss+xml");
  rec.serve("/podcast/pid1", 200, next_data_page(show_page_data()), "text/html; charset=utf-8");

  const std::string feed_url = http.base() + "/feed.xml";
  // Whatever the kind passed in, the empty one included, these calls read a feed, and the
  // resulting show is marked "podcast" rather than with the caller's kind.
  for (const std::string kind : {"podcast", "youtube", "single", ""}) {
    SCOPED_TRACE(kind);
    ParsedFeed f = fetch_feed(feed_url, kind);
    EXPECT_EQ(f.show.title, "中文播客");
    EXPECT_EQ(f.show.kind, "podcast");
    EXPECT_EQ(f.show.feed_url, feed_url);
    EXPECT_EQ(f.episodes.size(), 1u);
  }
  ParsedFeed p = fetch_feed(http.base() + "/podcast/pid1", kPlatformKind);
  EXPECT_EQ(p.show.kind, "xiaoyuzhou");
  EXPECT_EQ(p.show.title, "声东击西");
  // "xiaoyuzhou" is never read as a feed, even at a feed's address.
  EXPECT_EQ(failure_of([&] { fetch_feed(feed_url, kPlatformKind); }), "小宇宙页面结构变化，读取失败");
  // Exactly one request per call, in order. The last entry shows that the refused call did fetch
  // the address and failed on its content, not on its path.
  EXPECT_EQ(rec.targets(), (std::vector<std::string>{"/feed.xml", "/feed.xml", "/feed.xml", "/feed.xml",
                                                     "/podcast/pid1", "/feed.xml"}));
}

TEST(FeedFetch, FeedFailuresPassThrough) {
  FakeHttp http;
  Recorder rec(http);
  rec.serve("/missing", 404, "no", "text/plain");
  // The title is closed by the wrong tag, so this is malformed XML. The page below is readable but
  // is no feed, and gets a different message.
  rec.serve("/broken", 200, "<rss><channel><title>x</channel></rss>", "application/rss+xml");
  rec.serve("/page", 200, "<html><body>hello</body></html>", "text/html");
  std::string big;
  // The number of items has to stay at or above kFeedItemLimit, or the size check below cannot
  // hold. If the limit is raised past 400, raise this too.
  for (int i = 0; i < 400; ++i) big += "<item><guid>" + std::to_string(i) + "</guid><enclosure url=\"https://c/a.mp3\"/></item>";
  rec.serve("/big", 200, "<rss><channel>" + big + "</channel></rss>", "application/rss+xml");

  EXPECT_EQ(failure_of([&] { fetch_feed(http.base() + "/missing", "podcast"); }),
            "请求失败（404）：" + http.base() + "/missing");
  EXPECT_TRUE(failure_of([&] { fetch_feed(http.base() + "/broken", "podcast"); }).starts_with("订阅源格式错误："));
  EXPECT_EQ(failure_of([&] { fetch_feed(http.base() + "/page", "podcast"); }), "不是 RSS 订阅源");
  EXPECT_EQ(fetch_feed(http.base() + "/big", "podcast").episodes.size(), kFeedItemLimit);
  // A 404 is not retried.
  EXPECT_EQ(http.hits("/missing"), 1);
}

TEST(FeedFetch, FileAddressIsNeverRead) {
  vernair::test::TempDir dir;
  vernair::test::write_file(dir / "local.xml", small_feed("LOCAL-FILE-TITLE"));
  // The file exists and holds a valid feed, so a client that followed file addresses would succeed
  // here. The call must fail, and the message must not carry anything of the file's title either.
  std::string msg = failure_of([&] { fetch_feed("file://" + (dir / "local.xml").string(), "podcast"); });
  EXPECT_FALSE(msg.empty());
  EXPECT_EQ(msg.find("LOCAL-FILE-TITLE"), std::string::npos);
}

TEST(PlatformPages, ShowPage) {
  FakeHttp http;
  Recorder rec(http);
  ScopedService svc("xiaoyuzhou", http.base());
  rec.serve(R"(/podcast/.*)", 200, next_data_page(show_page_data()), "text/html");

  // The expected address has neither the query nor any further path. The show id is a hash of it,
  // so a shared link and a plain one lead to the same show.
  const std::string clean = http.base() + "/podcast/pid1";
  const std::string show_id = short_hash(clean, 16);
  // The 42 passed in comes back unchanged as the last field of the show.
  ParsedFeed f = parse_platform_show_page(http.base() + "/podcast/pid1?utm_source=share", {}, 42);
  FeedShow want{show_id, "xiaoyuzhou", "声东击西", "主播", "https://img/pic.jpg", clean, clean, "一档节目", 42};
  EXPECT_EQ(f.show, want);
  // Two of the five episodes are dropped, the one without an eid and the one whose eid is the
  // number 4. The others keep their order.
  ASSERT_EQ(f.episodes.size(), 3u);

  FeedEpisode e1;
  // The episode id hashes the show id together with the eid, so it stays the same as long as both
  // do.
  e1.id = short_hash(show_id + ":e1", 20);
  e1.show_id = show_id;
  e1.guid = "e1";
  e1.title = "第一期";
  // 2024-05-01T08:00:00Z in milliseconds since 1970: 1714550400 seconds times 1000.
  e1.published = 1714550400000;
  e1.duration = 0.0;  // a zero duration stays
  // The enclosure wins over media.source, which offers other.m4a. The next episode has no
  // enclosure and falls back to that source.
  e1.audio_url = "https://media/e1.m4a";
  e1.link = http.base() + "/episode/e1";
  e1.cover = "https://img/e1.jpg";
  // Show notes win over the description, which serves only when they are missing, as in e3.
  e1.notes = "<p>notes</p>";
  EXPECT_EQ(f.episodes[0], e1);

  const FeedEpisode& e3 = f.episodes[1];
  EXPECT_EQ(e3.guid, "e3");
  EXPECT_EQ(e3.title, "");
  EXPECT_EQ(e3.published, std::nullopt);  // RFC 3339 without a zone
  EXPECT_EQ(e3.duration, std::nullopt);   // a duration given as text
  EXPECT_EQ(e3.audio_url, "https://media/e3.m4a");
  EXPECT_EQ(e3.cover, std::nullopt);
  EXPECT_EQ(e3.notes, "plain three");
  EXPECT_EQ(f.episodes[2].guid, "e5");
  // A title that is a number is treated like a missing one and becomes empty, while the episode
  // itself is kept.
  EXPECT_EQ(f.episodes[2].title, "");
  EXPECT_EQ(f.episodes[2].duration, 12.5);
  EXPECT_EQ(f.episodes[2].audio_url, std::nullopt);

  // Another form of the same show's URL gives the same show.
  ParsedFeed again = parse_platform_show_page(http.base() + "/podcast/pid1/episodes", {}, 42);
  EXPECT_EQ(again.show, want);
  // The addresses are requested as given; the shortening applies to the stored address and not to
  // the request.
  EXPECT_EQ(rec.targets(), (std::vector<std::string>{"/podcast/pid1?utm_source=share", "/podcast/pid1/episodes"}));
}

TEST(PlatformPages, ShowPageFailures) {
  Json no_pid = show_page_data();
  no_pid["props"]["pageProps"]["podcast"].erase("pid");
  Json numeric_pid = show_page_data();
  // A pid of the wrong type must be refused just like a missing one, not turned into the text "7".
  numeric_pid["props"]["pageProps"]["podcast"]["pid"] = 7;
  Json no_episodes = show_page_data();
  no_episodes["props"]["pageProps"]["podcast"]["episodes"] = "none";
  // With both pictures present the middle-sized one is expected, as the cover check at the end of
  // the test confirms.
  no_episodes["props"]["pageProps"]["podcast"]["image"] = {{"middlePicUrl", "https://img/mid.jpg"}, {"picUrl", "https://img/pic.jpg"}};
  no_episodes["props"]["pageProps"]["podcast"].erase("title");

  const std::string data = show_page_data().dump();
  // message is compared as a prefix, because the parse errors continue with details from the JSON
  // library.
  struct Case {
    std::string name;
    std::string page;
    std::string message;  // "" = parses
  };
  // The position in this list becomes the page's address, /podcast/c0 onwards, and c7 is fetched
  // again after the loop. New cases belong at the end, or that last check reads another page.
  const std::vector<Case> cases = {
      {"no embedded data", "<html><body>nothing</body></html>", "小宇宙页面结构变化，读取失败"},
      {"id not the first attribute",
       "<script type=\"application/json\" id=\"__NEXT_DATA__\">" + data + "</script>", "小宇宙页面结构变化，读取失败"},
      {"more attributes after the id", next_data_page(show_page_data(), " type=\"application/json\" crossorigin=\"\""), ""},
      {"embedded text is not JSON", "<script id=\"__NEXT_DATA__\">{\"props\": </script>", "小宇宙页面的数据读不出来（parse error"},
      {"text after the JSON", "<script id=\"__NEXT_DATA__\">" + data + " trailing</script>", "小宇宙页面的数据读不出来（parse error"},
      {"no pid", next_data_page(no_pid), "没有找到小宇宙节目"},
      {"pid not a text", next_data_page(numeric_pid), "没有找到小宇宙节目"},
      {"episodes not an array", next_data_page(no_episodes), ""},
  };
  FakeHttp http;
  ScopedService svc("xiaoyuzhou", http.base());
  for (size_t i = 0; i < cases.size(); ++i) http.route("/podcast/c" + std::to_string(i), 200, cases[i].page, "text/html");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string url = http.base() + "/podcast/c" + std::to_string(i);
    if (cases[i].message.empty()) {
      EXPECT_NO_THROW(parse_platform_show_page(url));
    } else {
      std::string msg = failure_of([&] { parse_platform_show_page(url); });
      EXPECT_TRUE(msg.starts_with(cases[i].message)) << msg;
    }
  }
  // c7 is the page whose episodes value is a text and whose title is missing. Both are tolerated:
  // the list and the title come back empty, and the show is still returned.
  ParsedFeed f = parse_platform_show_page(http.base() + "/podcast/c7");
  EXPECT_TRUE(f.episodes.empty());
  EXPECT_EQ(f.show.title, "");
  EXPECT_EQ(f.show.cover, "https://img/mid.jpg");
}

TEST(PlatformPages, EpisodePage) {
  FakeHttp http;
  Recorder rec(http);
  ScopedService svc("xiaoyuzhou", http.base());
  // The date is in the mail style used by RSS and has to give the same instant as the ISO form on
  // the show page. The item has no picture of its own, only its show has one.
  Json ep = {{"eid", "abc"},
             {"title", "单集"},
             {"pubDate", "Wed, 01 May 2024 08:00:00 GMT"},
             {"enclosure", {{"url", "https://media/abc.m4a"}}},
             {"podcast", {{"title", "节目"}, {"image", {{"middlePicUrl", "https://img/show-mid.jpg"}}}}}};
  rec.serve("/episode/abc", 200, next_data_page({{"props", {{"pageProps", {{"episode", ep}}}}}}), "text/html");
  // Adds a picture to the episode itself, which must then win over the show's.
  Json own = ep;
  own["image"] = {{"picUrl", "https://img/own.jpg"}};
  rec.serve("/episode/own", 200, next_data_page({{"props", {{"pageProps", {{"episode", own}}}}}}), "text/html");
  Json no_eid = ep;
  no_eid.erase("eid");
  rec.serve("/episode/noeid", 200, next_data_page({{"props", {{"pageProps", {{"episode", no_eid}}}}}}), "text/html");
  // Here pageProps is an empty object, so the episode is missing altogether. It gets the same
  // message as an episode without an eid.
  rec.serve("/episode/none", 200, next_data_page({{"props", {{"pageProps", Json::object()}}}}), "text/html");

  // The query goes out with the request, as the recorded target shows, but is left out of the
  // episode's link.
  FeedEpisode e = fetch_platform_episode(http.base() + "/episode/abc?s=1");
  EXPECT_EQ(e.show_id, "single");
  // An episode fetched on its own has no show, so the fixed word "single" takes the place of the
  // show id, also inside the hash for the episode id.
  EXPECT_EQ(e.id, short_hash("single:abc", 20));
  EXPECT_EQ(e.guid, "abc");
  EXPECT_EQ(e.title, "单集");
  EXPECT_EQ(e.published, 1714550400000);
  EXPECT_EQ(e.audio_url, "https://media/abc.m4a");
  EXPECT_EQ(e.link, http.base() + "/episode/abc");
  EXPECT_EQ(e.cover, "https://img/show-mid.jpg");  // the show's picture when the item has none
  EXPECT_EQ(fetch_platform_episode(http.base() + "/episode/own").cover, "https://img/own.jpg");
  EXPECT_EQ(failure_of([&] { fetch_platform_episode(http.base() + "/episode/noeid"); }), "没有找到这集节目");
  EXPECT_EQ(failure_of([&] { fetch_platform_episode(http.base() + "/episode/none"); }), "没有找到这集节目");
  EXPECT_EQ(rec.targets().front(), "/episode/abc?s=1");
}

TEST(DirectorySearch, RequestAndResults) {
  FakeHttp http;
  Recorder rec(http);
  ScopedService svc("itunes", http.base());
  // Six rows, of which three become results. The row without a feed address, the one without a
  // name and the one that is no object are left out without failing the search.
  Json reply = {{"resultCount", 6},
                {"results",
                 Json::array({
                     Json{{"collectionName", "Full"},
                          {"artistName", "Ann"},
                          {"artworkUrl600", "https://a/600.jpg"},
                          {"artworkUrl100", "https://a/100.jpg"},
                          {"feedUrl", "https://f/full.xml"},
                          {"primaryGenreName", "News"},
                          {"trackCount", 120}},
                     Json{{"collectionName", "No feed"}, {"artistName", "Exclusive"}},
                     Json{{"collectionName", "Small art"}, {"artworkUrl100", "https://a/100.jpg"}, {"feedUrl", "https://f/s.xml"},
                          {"trackCount", 1.5}},
                     Json{{"collectionName", "Empty art"}, {"artworkUrl600", ""}, {"artworkUrl100", "https://a/100.jpg"},
                          {"feedUrl", "https://f/e.xml"}, {"trackCount", "12"}},
                     Json{{"feedUrl", "https://f/untitled.xml"}},
                     "not an object",
                 })}};
  rec.serve("/search", 200, reply.dump(), "application/json");

  // The term mixes characters that must be encoded (space, Chinese, + and &) with the marks - . _
  // ~ that may stay. A space has to become %20, not a plus sign.
  auto results = search_directory("this american life 中文-._~+&", "US");
  // The small picture is used only when the large one is missing: an empty artworkUrl600 counts as
  // present and leaves the cover empty. A track count of 1.5 or "12" is no whole number and gives
  // no value, while 120 is kept.
  const std::vector<DirectoryResult> want = {
      {"Full", "Ann", "https://a/600.jpg", "https://f/full.xml", "News", 120},
      {"Small art", "", "https://a/100.jpg", "https://f/s.xml", std::nullopt, std::nullopt},
      {"Empty art", "", "", "https://f/e.xml", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(results, want);
  // The country is encoded too, so it cannot add parameters of its own.
  search_directory("x", "us&limit=200");
  EXPECT_EQ(rec.targets(),
            (std::vector<std::string>{
                "/search?media=podcast&entity=podcast&limit=25&country=US&term="
                "this%20american%20life%20%E4%B8%AD%E6%96%87-._~%2B%26",
                "/search?media=podcast&entity=podcast&limit=25&country=us%26limit%3D200&term=x",
            }));
}

TEST(DirectorySearch, RepliesWithoutResultsAndFailures) {
  FakeHttp http;
  ScopedService svc("itunes", http.base());
  // Counts requests and picks the reply, so the order of the searches below must match the order
  // of the list.
  int n = 0;
  const std::vector<std::pair<int, std::string>> replies = {
      {200, R"({"resultCount":0,"results":[]})"}, {200, R"({"resultCount":0})"}, {200, R"({"results":{"a":1}})"},
      {200, R"([1,2])"},                           {404, "gone"},                 {200, "<html>not json</html>"},
  };
  http.server().Get("/search", [&](const httplib::Request&, httplib::Response& res) {
    auto& [status, body] = replies[static_cast<size_t>(n++)];
    res.status = status;
    res.set_content(body, "application/json");
  });
  // An empty list, a missing one, an object in its place and a reply that is an array at the top
  // level: each means no results, not a failure.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(search_directory("x", "US").empty());
  EXPECT_TRUE(failure_of([] { search_directory("x", "US"); }).starts_with("请求失败（404）："));
  // A reply that is not JSON has to fail, unlike the odd but readable ones above. The wording is
  // left open, so only the presence of a message is checked.
  EXPECT_FALSE(failure_of([] { search_directory("x", "US"); }).empty());
  // Six searches made six requests, so neither the 404 nor the unreadable reply was tried again. A
  // retry would also have run past the end of the list.
  EXPECT_EQ(n, 6);
}

TEST(DirectorySearch, SearchPodcastsCommand) {
  FakeHttp http;
  Recorder rec(http);
  ScopedService svc("itunes", http.base());
  rec.serve("/search", 200,
            R"({"results":[{"collectionName":"T","feedUrl":"https://f/t.xml","trackCount":3},{"collectionName":"No feed"}]})",
            "application/json");
  vernair::test::RecordingApp app;

  auto a = vernair::test::call(app, "search_podcasts", {{"term", "news"}});
  ASSERT_TRUE(a && a->ok) << (a ? a->value.dump() : "unknown");
  // Comparing the dumped text fixes the key names, their order and the nulls for absent values.
  // The row without a feed address is gone here too.
  EXPECT_EQ(a->value.dump(), R"([{"title":"T","author":"","cover":null,"feedUrl":"https://f/t.xml","genre":null,"episodes":3}])");
  a = vernair::test::call(app, "search_podcasts", {{"term", "news"}, {"country", nullptr}});
  ASSERT_TRUE(a && a->ok);
  // An empty country is not the same as none. Missing and null both become US, while the empty
  // text is sent on as "country=".
  a = vernair::test::call(app, "search_podcasts", {{"term", "news"}, {"country", ""}});
  ASSERT_TRUE(a && a->ok);
  a = vernair::test::call(app, "search_podcasts", {{"term", "news"}, {"country", "CN"}});
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(rec.targets(), (std::vector<std::string>{
                               "/search?media=podcast&entity=podcast&limit=25&country=US&term=news",
                               "/search?media=podcast&entity=podcast&limit=25&country=US&term=news",
                               "/search?media=podcast&entity=podcast&limit=25&country=&term=news",
                               "/search?media=podcast&entity=podcast&limit=25&country=CN&term=news",
                           }));
  // The term has no default. The check on a separates a refused call from a command the app does
  // not know.
  a = vernair::test::call(app, "search_podcasts", {{"country", "US"}});
  ASSERT_TRUE(a && !a->ok);
}
