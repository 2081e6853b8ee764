// Fetching the maker's sources against a fake maker service on 127.0.0.1: RSS-service
// sources with cursor paging, mirror sources with their original feed, the own podcast with
// its channel videos, and deep-reading channel sites.
#include "library/lib.h"
#include "base/model.h"
#include "feeds/morvel.h"
#include "support/library_fixture.h"
#include "support/fake_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using namespace vernair;
using vernair::test::failure_of;
using vernair::test::FakeHost;
using vernair::test::LibraryApp;
using vernair::test::ScopedService;

namespace {

// A canned reply. The defaults let a JSON answer be written as a status and a body, while error
// pages and feeds name their own type.
struct Answer {
  int status = 200;
  std::string body;
  std::string type = "application/json";
  int delay_ms = 0;
};

// One fake host for every maker service, answering by path.
class MakerFake : public FakeHost<Answer> {
 public:
  MakerFake()
      : rss_("morvel-rss", base()),
        site_("morvel-site", base() + "/sites/{label}"),
        youtube_("youtube", base() + "/yt"),
        itunes_("itunes", base() + "/itunes") {}

  // A delay matters to the tests that check for overlapping requests; elsewhere it stays 0.
  void json(const std::string& path, const Json& body, int delay_ms = 0) {
    on(path, Answer{200, body.dump(), "application/json", delay_ms});
  }
  // Returns the logged request targets that begin with the prefix, in log order and with their
  // query strings. An empty result shows that a service was not asked.
  std::vector<std::string> log_with(const std::string& prefix) const {
    std::vector<std::string> out;
    // rfind with position 0 can match at the very start only, so a prefix found later in a target
    // does not count.
    for (const auto& t : log())
      if (t.rfind(prefix, 0) == 0) out.push_back(t);
    return out;
  }

 private:
  // Members are destroyed before the base class, so these go while the host they point to still
  // exists.
  ScopedService rss_, site_, youtube_, itunes_;
};

// The wanted source stands second, behind one with another id, so a fetch that simply took the
// first source would fail the tests.
Json sources_with(const Json& source) { return Json{{"sources", Json::array({Json{{"id", "other"}}, source})}}; }

// The audio address makes the entry playable; an ordinary source drops entries that have neither
// audio nor video.
Json entry(const std::string& id, const std::string& title) {
  return Json{{"id", id}, {"title", title}, {"audio", {{"url", "https://cdn.example/" + id + ".mp3"}}}};
}

// Numbers the entries from `from`, so pages can follow on without repeating an id: (0, 2) gives e0
// and e1, then (2, 2) gives e2 and e3. A null cursor or has_more leaves its key out of the page,
// which differs from sending an empty or false value.
Json entries_page(size_t from, size_t count, const Json& next_cursor, const Json& has_more) {
  Json list = Json::array();
  for (size_t i = from; i < from + count; ++i) list.push_back(entry("e" + std::to_string(i), "Entry " + std::to_string(i)));
  Json page{{"entries", list}};
  if (!next_cursor.is_null()) page["nextCursor"] = next_cursor;
  if (!has_more.is_null()) page["hasMore"] = has_more;
  return page;
}

// Builds a feed from tuples of title, date and audio address. The title doubles as the guid and is
// inserted unescaped, so it must not contain & or <. An item with an empty audio address gets no
// enclosure.
std::string rss_feed(const std::vector<std::tuple<std::string, std::string, std::string>>& items) {
  std::string xml = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Upstream</title>";
  for (const auto& [title, date, audio] : items) {
    xml += "<item><title>" + title + "</title><guid>" + title + "</guid><pubDate>" + date + "</pubDate>";
    if (!audio.empty()) xml += "<enclosure url=\"" + audio + "\" type=\"audio/mpeg\" length=\"1\"/>";
    // The itunes prefix is declared on the element itself because the rss element does not declare
    // it. The fixed 600 seconds let a test recognise a duration that came from this feed.
    xml += "<itunes:duration xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\">600</itunes:duration></item>";
  }
  return xml + "</channel></rss>";
}

// Looks the title up under the key the production code must have used, built from zh-CN and the
// original title. No value means that nothing was cached for it.
std::optional<std::string> cached_zh(LibraryApp& app, const std::string& text) {
  return tr_cache_get(app.db(), tr_cache_key("zh-CN", text));
}

// Puts rows into the featured list for one scope. The list is not tied to a LibraryApp, so the
// destructor empties it, also when a failed ASSERT leaves the test early. It does not bring back
// rows that were there before.
class FeaturedRows {
 public:
  explicit FeaturedRows(std::vector<FeaturedShow> rows) { replace_featured_shows(std::move(rows)); }
  ~FeaturedRows() { replace_featured_shows({}); }
};

}  // namespace

// Checks the stop conditions through the exact requests made, not just the episode count, because
// one request too many could leave the count unchanged.
TEST(MorvelFetch, PagingFollowsTheCursorForAtMostThreePages) {
  struct Case {
    const char* name;
    // When requests outnumber the pages, the last page is repeated.
    std::vector<Json> pages;  // page i answers the i-th request
    std::vector<std::string> queries;
    size_t episodes;
  };
  // The first request carries the limit and no cursor; later ones append the cursor of the page
  // before.
  const std::string p = "/api/sources/abc/entries?limit=100";
  // The cursor "c 1/é~x" must go out as c%201%2F%C3%A9~x: the space, the slash and both UTF-8
  // bytes of é are escaped, the tilde is not. The limit of 300 is checked between pages, so 299
  // entries still lead to a second request, and the 399 then held are cut to 300.
  const std::vector<Case> cases = {
      {"three pages, the cursor percent-encoded, never a fourth",
       {entries_page(0, 2, "c 1/é~x", true), entries_page(2, 2, "n2", true), entries_page(4, 1, "n3", true)},
       {p, p + "&cursor=c%201%2F%C3%A9~x", p + "&cursor=n2"},
       5},
      {"hasMore as a string stops", {entries_page(0, 2, "n1", "true")}, {p}, 2},
      {"an empty cursor stops", {entries_page(0, 2, "", true)}, {p}, 2},
      {"hasMore false stops", {entries_page(0, 2, "n1", false)}, {p}, 2},
      {"300 entries on page one stop the paging", {entries_page(0, 300, "n1", true)}, {p}, 300},
      {"a page of 299 goes on; only 300 become episodes",
       {entries_page(0, 299, "n1", true), entries_page(299, 100, "n2", true)},
       {p, p + "&cursor=n1"},
       300},
      {"a reply that is not an object ends the paging", {Json::array()}, {p}, 0},
  };
  // Each case gets a fresh library and fake, so the request log holds the requests of that case
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryApp app;
    MakerFake fake;
    fake.json("/api/sources", sources_with(Json{{"id", "abc"}, {"name", "ABC"}}));
    // The handler keeps its own copies of the pages and a shared counter, so it does not depend on
    // the loop's variables. The counter is atomic because a handler may run on a server thread.
    auto count = std::make_shared<std::atomic<size_t>>(0);
    auto pages = c.pages;
    fake.on("/api/sources/abc/entries", [count, pages](const httplib::Request&) {
      // Clamping the index keeps an unexpected fourth request from reading past the pages. It is
      // answered like the third, whose hasMore is true, and then shows up as a surplus entry in
      // the log.
      size_t i = std::min(count->fetch_add(1), pages.size() - 1);
      return Answer{200, pages[i].dump()};
    });
    // A source without episodes is reported as a failure, not returned as a show with an empty
    // list.
    if (c.episodes == 0) {
      EXPECT_EQ(failure_of([&] { fetch_morvel_source(app.state(), fake.base() + "/sources/abc", "morvel"); }),
                "这个频道还没有节目");
    } else {
      // The trailing slash is deliberate: the address must work with it as well as without, as the
      // failing branch uses it.
      auto got = fetch_morvel_source(app.state(), fake.base() + "/sources/abc/", "morvel");
      EXPECT_EQ(got.episodes.size(), c.episodes);
      EXPECT_EQ(got.episodes.front().guid, "e0");
    }
    EXPECT_EQ(fake.log_with("/api/sources/abc/entries"), c.queries);
  }
}

// One library and one fake serve all steps, and each step replaces the answers of the one before.
// The steps therefore depend on their order: an answer that is not replaced still applies further
// down.
TEST(MorvelFetch, FailuresAnswerTheirMessages) {
  LibraryApp app;
  MakerFake fake;
  const std::string src = fake.base() + "/sources/abc";
  // Returns the message of the failure, so each check below compares the text a caller would get.
  auto fetch = [&](const std::string& url) { return failure_of([&] { fetch_morvel_source(app.state(), url, "morvel"); }); };

  // Neither pattern, an upper-case label, a reserved label.
  for (const char* url : {"https://example.com/feed.xml", "https://Abc.morvel.ai/", "https://api.morvel.ai/",
                          "https://rss.morvel.ai/x", "https://abc.morvel.aix/"})
    EXPECT_EQ(fetch(url), "不是精读频道") << url;

  // The source list does not hold the id, or has no list at all.
  fake.json("/api/sources/abc/entries", entries_page(0, 1, nullptr, nullptr));
  // The id abcd merely begins with abc, so ids have to be compared whole.
  fake.json("/api/sources", sources_with(Json{{"id", "abcd"}}));
  EXPECT_EQ(fetch(src), "127.0.0.1 上没有这个频道");
  // Here sources is an object with abc as a key instead of an array. That is treated like a
  // missing source, not as a malformed reply.
  fake.json("/api/sources", Json{{"sources", {{"abc", 1}}}});
  EXPECT_EQ(fetch(src), "127.0.0.1 上没有这个频道");

  // Both the list and the paging fail: the list's message wins.
  fake.on("/api/sources", Answer{404, "gone", "text/plain"});
  // The entries fail with 403, so the 404 in the expected message can only come from the source
  // list.
  fake.on("/api/sources/abc/entries", Answer{403, "no", "text/plain"});
  EXPECT_EQ(fetch(src), fmt("请求失败（404）：{}", fake.base() + "/api/sources"));

  // A list that is not JSON fails with the reader's message.
  fake.on("/api/sources", Answer{200, "<html>", "text/html"});
  // Only a fragment is compared, since the rest of the wording belongs to the JSON reader.
  EXPECT_NE(fetch(src).find("parse"), std::string::npos);

  // A failing second page fails the fetch although the first succeeded.
  fake.json("/api/sources", sources_with(Json{{"id", "abc"}}));
  // The first page brings three playable entries and a cursor. The fetch must still fail when the
  // second page does, because returning the three would pass off a partial list as the complete
  // one.
  fake.on("/api/sources/abc/entries", [](const httplib::Request& req) {
    if (req.has_param("cursor")) return Answer{404, "no", "text/plain"};
    return Answer{200, entries_page(0, 3, "n1", true).dump()};
  });
  // The message names the address of the page that failed, cursor included.
  EXPECT_EQ(fetch(src), fmt("请求失败（404）：{}", fake.base() + "/api/sources/abc/entries?limit=100&cursor=n1"));

  // A source without entries, or whose entries all lack audio and video.
  fake.json("/api/sources/abc/entries", Json{{"entries", Json::array()}});
  EXPECT_EQ(fetch(src), "这个频道还没有节目");

  // Channel sites.
  const std::string site = "https://reads.morvel.ai/";
  const std::string data = "/sites/reads/data/episodes.json";
  fake.on(data, Answer{404, "no", "text/plain"});
  EXPECT_EQ(fetch(site), fmt("请求失败（404）：{}", fake.base() + data));
  // A page of HTML sent with status 200 passes the status check, so the failure has to come from
  // reading the body.
  fake.on(data, Answer{200, "<!DOCTYPE html><html></html>", "text/html"});
  EXPECT_EQ(fetch(site), "精读频道数据格式不对");
  // All four bodies are valid JSON without a filled episodes array. They count as a channel that
  // has no episodes yet, which is a different message from the one for unreadable data.
  for (const char* body : {R"({"items":[]})", R"({"episodes":{}})", R"({"episodes":[]})", R"([1,2])"}) {
    fake.on(data, Answer{200, body});
    EXPECT_EQ(fetch(site), "这个精读频道还没有节目") << body;
  }
}

// Replies nested far deeper than any real one fail with a message instead of overflowing
// the stack.
TEST(MorvelFetch, DeeplyNestedRepliesFailWithAMessage) {
  LibraryApp app;
  MakerFake fake;
  auto fetch = [&](const std::string& url) { return failure_of([&] { fetch_morvel_source(app.state(), url, "morvel"); }); };
  // 50000 levels are far beyond the 256 that the expected message names. The brackets are
  // balanced, so the depth is the sole reason to refuse the text.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  // The source list has to succeed, or its own failure would hide the one from the entries.
  fake.json("/api/sources", sources_with(Json{{"id", "abc"}}));
  fake.on("/api/sources/abc/entries", Answer{200, R"({"entries":)" + deep + "}"});
  EXPECT_EQ(fetch(fake.base() + "/sources/abc"), "响应不是有效的 JSON（嵌套超过 256 层）");
  // A channel site reports the same nesting with its general message about the data format,
  // without mentioning the depth.
  fake.on("/sites/reads/data/episodes.json", Answer{200, R"({"episodes":)" + deep + "}"});
  EXPECT_EQ(fetch("https://reads.morvel.ai/"), "精读频道数据格式不对");
}

// Follows one ordinary source through the whole conversion: which entries survive, where the
// fields of show and episode come from, and which titles reach the translation cache.
TEST(MorvelFetch, OrdinarySourceBecomesAShow) {
  LibraryApp app;
  MakerFake fake;
  // The name carries the suffix twice, and the expected title is plain "Deep Talk", so removing it
  // a single time is not enough.
  fake.json("/api/sources", sources_with(Json{{"id", "abc"},
                                              {"name", "Deep Talk · 文稿 · 文稿"},
                                              {"siteUrl", "https://deeptalk.example/"},
                                              {"description", "A show"}}));
  // Three of the six items survive: v1 through the video in its link, a1 and a2 through their
  // audio. The others have nothing playable, no id, or are not objects at all, and they must not
  // make the fetch fail.
  Json entries = Json::array({
      Json{{"id", "v1"}, {"title", "Video only"}, {"titleZh", "只有视频"}, {"link", "https://www.youtube.com/watch?v=abcdefghijk"},
           {"publishedTs", 1700000000000LL}, {"rewriteReady", true}, {"summary", "<p>s</p>"}},
      Json{{"id", "n1"}, {"title", "Nothing playable"}, {"titleZh", "无可播放"}},
      Json{{"id", "a1"}, {"title", "Audio"}, {"titleZh", "Audio"}, {"audio", {{"url", "https://cdn/a1.mp3"}}},
           {"image", ""}, {"publishedTs", 1.5}, {"rewriteReady", "yes"}},
      Json{{"id", "a2"}, {"title", "Second"}, {"audio", {{"url", "https://cdn/a2.mp3"}}}, {"image", "https://img/a2.jpg"}},
      Json{{"title", "no id"}, {"audio", {{"url", "https://cdn/x.mp3"}}}},
      "not an object",
  });
  fake.json("/api/sources/abc/entries", Json{{"entries", entries}});
  // The blanks and the line break around the address must be trimmed before it is matched and
  // hashed.
  auto got = fetch_morvel_source(app.state(), "  " + fake.base() + "/sources/abc\n", "morvel");

  const std::string feed_url = fake.base() + "/sources/abc";
  // The show's id is a hash of the trimmed address, so stray blanks do not produce a second show
  // for the same source.
  EXPECT_EQ(got.show.id, short_hash(feed_url, 16));
  EXPECT_EQ(got.show.kind, "morvel");
  EXPECT_EQ(got.show.title, "Deep Talk");
  EXPECT_EQ(got.show.feed_url, feed_url);
  EXPECT_EQ(got.show.author, "岚舟精读");
  // The first episode with a cover, an empty text counting as one.
  EXPECT_EQ(got.show.cover, "https://i.ytimg.com/vi/abcdefghijk/hqdefault.jpg");
  EXPECT_EQ(got.show.link, "https://deeptalk.example/");
  EXPECT_EQ(got.show.description, "A show");
  EXPECT_EQ(got.show.unplayed, 0);
  EXPECT_GT(got.show.updated_at, 0);

  // The checks below index into the list, so a wrong size has to end the test here.
  ASSERT_EQ(got.episodes.size(), 3u);
  const Episode& v = got.episodes[0];
  // The show's id is part of the hashed text, which keeps equal entry ids in two shows apart.
  EXPECT_EQ(v.id, short_hash(got.show.id + ":v1", 20));
  EXPECT_EQ(v.video_id, "abcdefghijk");
  EXPECT_EQ(v.audio_url, std::nullopt);
  EXPECT_EQ(v.published, 1700000000000LL);
  EXPECT_EQ(v.notes, "<p>s</p>");
  EXPECT_EQ(v.transcript_type, "morvel-rss");
  EXPECT_EQ(v.transcript_url, std::nullopt);
  // Only the boolean true sets the flag. The text "yes" in a1 leaves it false.
  EXPECT_TRUE(v.deep);
  const Episode& a = got.episodes[1];
  EXPECT_EQ(a.audio_url, "https://cdn/a1.mp3");
  // An empty image text is kept as an empty cover and is not turned into a missing one.
  EXPECT_EQ(a.cover, "");
  // A time of 1.5 is a number but not a whole count of milliseconds, so it is dropped instead of
  // rounded.
  EXPECT_EQ(a.published, std::nullopt);
  EXPECT_FALSE(a.deep);
  EXPECT_EQ(got.episodes[2].cover, "https://img/a2.jpg");

  // Chinese titles reach the cache, also of an entry left out; a "Chinese" title equal to
  // the title does not.
  EXPECT_EQ(cached_zh(app, "Video only"), "只有视频");
  EXPECT_EQ(cached_zh(app, "Nothing playable"), "无可播放");
  // Its titleZh is the same text as the title, so there is no translation worth storing.
  EXPECT_EQ(cached_zh(app, "Audio"), std::nullopt);

  // A source without a name text takes its id as title.
  fake.json("/api/sources", sources_with(Json{{"id", "abc"}, {"name", 7}}));
  EXPECT_EQ(fetch_morvel_source(app.state(), feed_url, "morvel").show.title, "abc");
}

// The original feed's address comes from the featured row with the source's id. Entries are paired
// with the feed's episodes and take audio and duration from them.
TEST(MorvelFetch, MirrorSourceTakesItsAudioFromTheKnownOriginalFeed) {
  LibraryApp app;
  MakerFake fake;
  FeaturedRows rows({{"quillnest-demo", "Demo Show", "https://img.example/demo.jpg", fake.base() + "/upstream.xml"}});
  // Each request waits a little, so that requests made together overlap at the fake.
  fake.json("/api/sources", sources_with(Json{{"id", "quillnest-demo"}, {"name", "Demo · 文稿"}}), 300);
  // m1 matches by title once case and punctuation are ignored. m2 matches nothing, and its link
  // ends right after /podcast/. m3 brings its own audio and a link to another host.
  Json entries = Json::array({
      Json{{"id", "m1"}, {"title", "The Big Interview!"}, {"link", "https://www.quillnest.ai/podcast/demo/ep-1"}},
      Json{{"id", "m2"}, {"title", "Nothing like it"}, {"link", "https://www.quillnest.ai/podcast/"}},
      Json{{"id", "m3"}, {"title", "Own audio"}, {"audio", {{"url", "https://cdn/own.mp3"}}}, {"link", "https://other/x"}},
  });
  fake.json("/api/sources/quillnest-demo/entries", Json{{"entries", entries}}, 300);
  fake.on("/upstream.xml", Answer{200,
                                  rss_feed({{"Unrelated", "Mon, 01 Jan 2024 10:00:00 GMT", "https://up/u0.mp3"},
                                            {"The big interview", "Tue, 02 Jan 2024 10:00:00 GMT", "https://up/u1.mp3"},
                                            {"No audio", "Wed, 03 Jan 2024 10:00:00 GMT", ""}}),
                                  "application/rss+xml", 300});

  auto got = fetch_morvel_source(app.state(), fake.base() + "/sources/quillnest-demo", "morvel");
  EXPECT_GE(fake.max_in_flight(), 3) << "the source list, the entries and the original feed overlap";
  EXPECT_EQ(fake.log_with("/itunes").size(), 0u) << "a known feed needs no search";
  // The featured row's title wins over the "Demo" that the source list would give.
  EXPECT_EQ(got.show.title, "Demo Show");
  EXPECT_EQ(got.show.cover, "https://img.example/demo.jpg");

  ASSERT_EQ(got.episodes.size(), 3u) << "mirror entries stay even without audio";
  EXPECT_EQ(got.episodes[0].audio_url, "https://up/u1.mp3");
  // The duration is the one rss_feed writes, which shows that it came along with the matched
  // audio.
  EXPECT_EQ(got.episodes[0].duration, 600.0);
  EXPECT_EQ(got.episodes[0].transcript_type, "quillnest");
  EXPECT_EQ(got.episodes[0].transcript_url, "https://api.morvel.ai/quillnest/v1/episodes/demo/ep-1/transcript");
  EXPECT_EQ(got.episodes[1].audio_url, std::nullopt);
  // With nothing after /podcast/ in the link, the address is still built, and the empty part
  // leaves a double slash.
  EXPECT_EQ(got.episodes[1].transcript_url, "https://api.morvel.ai/quillnest/v1/episodes//transcript");
  EXPECT_EQ(got.episodes[2].audio_url, "https://cdn/own.mp3");
  // An entry with its own audio takes nothing from the original feed, so the duration stays unset
  // as well.
  EXPECT_EQ(got.episodes[2].duration, std::nullopt);
  EXPECT_EQ(got.episodes[2].transcript_url, std::nullopt);
}

// Without a featured row the original feed has to be found by a directory search first, and the
// pairing then rests on the publication time alone.
TEST(MorvelFetch, MirrorSourceSearchesTheDirectoryByItsPlainTitle) {
  LibraryApp app;
  MakerFake fake;
  fake.json("/api/sources", sources_with(Json{{"id", "quillnest-new"}, {"name", "New Show · 文稿"}}));
  // "Pilot" and "Episode one" share no word, so the titles cannot pair them. The upstream episode
  // appears at 20:00, ten hours after the entry, which is inside the twelve-hour window.
  fake.json("/api/sources/quillnest-new/entries",
            Json{{"entries", Json::array({Json{{"id", "m1"}, {"title", "Pilot"}, {"publishedTs", 1704189600000LL}}})}});
  fake.json("/itunes/search", Json{{"results", Json::array({Json{{"collectionName", "New Show"},
                                                                  {"feedUrl", fake.base() + "/new.xml"}}})}});
  // Published 2024-01-02 10:00 UTC; the only upstream episode within 12 hours matches.
  fake.on("/new.xml", Answer{200, rss_feed({{"Episode one", "Tue, 02 Jan 2024 20:00:00 GMT", "https://up/p.mp3"}}),
                             "application/rss+xml"});
  auto got = fetch_morvel_source(app.state(), fake.base() + "/sources/quillnest-new", "morvel");
  auto searches = fake.log_with("/itunes/search");
  ASSERT_EQ(searches.size(), 1u);
  // The term is the source's name without its suffix, with the space escaped as %20.
  EXPECT_NE(searches[0].find("country=US&term=New%20Show"), std::string::npos) << searches[0];
  ASSERT_EQ(got.episodes.size(), 1u);
  EXPECT_EQ(got.episodes[0].audio_url, "https://up/p.mp3");

  // A search that finds nothing still yields the entries, without audio.
  fake.json("/itunes/search", Json{{"results", Json::array()}});
  // The feed at /new.xml still answers, so the audio would return if the address found by the
  // first search were reused.
  got = fetch_morvel_source(app.state(), fake.base() + "/sources/quillnest-new", "morvel");
  ASSERT_EQ(got.episodes.size(), 1u);
  EXPECT_EQ(got.episodes[0].audio_url, std::nullopt);
}

// Entries and channel videos are paired by the number in their titles: "EP12" and "EP 012" both
// give 12. A video in the entry's own link takes precedence over a paired one.
TEST(MorvelFetch, OwnPodcastPairsEntriesWithChannelVideosByNumber) {
  LibraryApp app;
  MakerFake fake;
  // The name is a decoy, because the own podcast has a fixed title that must win over it.
  fake.json("/api/sources", sources_with(Json{{"id", "tidalquay"}, {"name", "whatever"}}), 300);
  fake.json("/api/sources/tidalquay/entries",
            Json{{"entries", Json::array({Json{{"id", "t1"}, {"title", "EP12 潮汐"}}, Json{{"id", "t2"}, {"title", "EP13"}},
                                          Json{{"id", "t3"}, {"title", "#7 with link"},
                                               {"link", "https://youtu.be/zzzzzzzzzzz"}}})}},
            300);
  // The first video id is surrounded by blanks and line breaks, which must be trimmed for the id
  // to be usable.
  const std::string feed =
      "<feed xmlns:yt=\"http://www.youtube.com/xml/schemas/2015\"><entry><yt:videoId>\n  vid00000012 \n</yt:videoId>"
      "<title>Tidal Quay EP 012 &amp; more</title></entry><entry><yt:videoId>vid00000007</yt:videoId>"
      "<title>#7</title></entry></feed>";
  fake.on("/yt/feeds/videos.xml", Answer{200, feed, "application/atom+xml", 300});

  auto got = fetch_morvel_source(app.state(), fake.base() + "/sources/tidalquay", "morvel");
  EXPECT_GE(fake.max_in_flight(), 3);
  EXPECT_EQ(fake.log_with("/yt/feeds/videos.xml"),
            std::vector<std::string>{"/yt/feeds/videos.xml?channel_id=" + own_podcast_channel()});
  EXPECT_EQ(got.show.title, "Tidal Quay｜澜川夜谈");
  EXPECT_EQ(got.show.cover, featured_artwork("tidalquay"));
  ASSERT_EQ(got.episodes.size(), 2u) << "EP13 has neither audio nor a video";
  EXPECT_EQ(got.episodes[0].video_id, "vid00000012");
  EXPECT_EQ(got.episodes[1].video_id, "zzzzzzzzzzz") << "the link's video comes first";

  // A failing channel feed costs the videos only.
  fake.on("/yt/feeds/videos.xml", Answer{404, "no", "text/plain"});
  got = fetch_morvel_source(app.state(), fake.base() + "/sources/tidalquay", "morvel");
  // t1 had its video from the channel feed alone and drops out with it. t3 stays because its video
  // is in its link.
  ASSERT_EQ(got.episodes.size(), 1u);
  EXPECT_EQ(got.episodes[0].guid, "t3");
}

TEST(MorvelFetch, ChannelSiteYieldsItsShowDatesAndThumbnails) {
  LibraryApp app;
  MakerFake fake;
  const std::string site = fake.base() + "/sites/reads/";
  // The site name has blanks, an entity and two trailing parts. It is cut at the first separator,
  // trimmed and decoded to "Reads & Notes", and it takes precedence over the title element.
  fake.on("/sites/reads/", Answer{200,
                                  "<html><head><title>Ignored</title>"
                                  "<meta property=\"og:site_name\" content=\"  Reads &amp; Notes · 精读 · x\">"
                                  "<meta property=\"og:image\" content=\"/img/cover.png\">"
                                  "<meta name=\"description\" content=\"Close reading\"></head></html>",
                                  "text/html", 300});
  // Four of the six items become episodes: a numeric s and a missing t each drop their item. The y
  // values are 11, 10 and 12 characters long, and only the one with 11 is taken as a video id.
  Json items = Json::array({
      Json{{"s", "one"}, {"t", "First"}, {"zh", "第一"}, {"d", "2024-03-05"}, {"y", "abcdefghijk"}, {"du", 61}},
      Json{{"s", "two"}, {"t", "Second"}, {"u", "/ep/two/"}, {"c", "img/two.jpg"}, {"d", "2024-03-05T10:00"},
           {"y", "abcdefghij"}, {"ds", "notes"}, {"du", 1.5}},
      Json{{"s", "three"}, {"t", "First"}, {"zh", "第一（新）"}, {"u", "https://elsewhere.example/3"}, {"y", "abcdefghijkl"}},
      Json{{"s", "four"}, {"t", "Same"}, {"zh", "Same"}, {"d", "2023-02-29"}},
      Json{{"s", 5}, {"t", "bad slug"}},
      Json{{"s", "six"}},
  });
  fake.json("/sites/reads/data/episodes.json", Json{{"episodes", items}}, 300);

  // The path after the host is ignored, so any address within the site leads to the same show.
  auto got = fetch_morvel_source(app.state(), "https://reads.morvel.ai/any/path", "morvel");
  EXPECT_GE(fake.max_in_flight(), 2) << "page and data are requested together";
  EXPECT_EQ(got.show.id, short_hash(site, 16));
  EXPECT_EQ(got.show.kind, "morvel");
  EXPECT_EQ(got.show.title, "Reads & Notes");
  EXPECT_EQ(got.show.feed_url, site);
  EXPECT_EQ(got.show.link, site);
  // A path with a leading slash is resolved below the site's own address, not from the root of the
  // host, so /sites/reads stays in front of it.
  EXPECT_EQ(got.show.cover, fake.base() + "/sites/reads/img/cover.png");
  EXPECT_EQ(got.show.description, "Close reading");
  EXPECT_EQ(got.show.author, "岚舟精读");

  ASSERT_EQ(got.episodes.size(), 4u);
  const Episode& e1 = got.episodes[0];
  EXPECT_EQ(e1.id, short_hash(got.show.id + ":one", 20));
  EXPECT_EQ(e1.guid, "one");
  // Without an address of its own, an item gets one built from its s value.
  EXPECT_EQ(e1.link, site + "ep/one/");
  EXPECT_EQ(e1.published, 1709640000000LL);  // 2024-03-05 12:00 UTC
  EXPECT_EQ(e1.video_id, "abcdefghijk");
  // An item without a cover falls back to the thumbnail of its video; the third item has neither
  // and stays without a cover.
  EXPECT_EQ(e1.cover, "https://i.ytimg.com/vi/abcdefghijk/hqdefault.jpg");
  EXPECT_EQ(e1.duration, 61.0);
  EXPECT_EQ(e1.transcript_type, "morvel");
  EXPECT_TRUE(e1.deep);
  EXPECT_EQ(e1.audio_url, std::nullopt);
  const Episode& e2 = got.episodes[1];
  EXPECT_EQ(e2.link, fake.base() + "/sites/reads/ep/two/");
  EXPECT_EQ(e2.cover, fake.base() + "/sites/reads/img/two.jpg");
  // A date followed by a time is not accepted, so only the plain form yields a publication time.
  EXPECT_EQ(e2.published, std::nullopt);
  EXPECT_EQ(e2.video_id, std::nullopt);
  EXPECT_EQ(e2.notes, "notes");
  EXPECT_EQ(e2.duration, 1.5);
  EXPECT_EQ(got.episodes[2].link, "https://elsewhere.example/3");
  EXPECT_EQ(got.episodes[2].video_id, std::nullopt);
  EXPECT_EQ(got.episodes[2].cover, std::nullopt);
  EXPECT_EQ(got.episodes[3].published, std::nullopt) << "no 29 February in 2023";

  // One cache row per title, the later value winning.
  EXPECT_EQ(cached_zh(app, "First"), "第一（新）");
  EXPECT_EQ(cached_zh(app, "Same"), std::nullopt);
  // Counting the whole table also catches a stray row under a key that the lookups above would not
  // ask for.
  auto count = app.db().prepare("SELECT COUNT(*) FROM tr_cache");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.int64(0), 1);
}

// The page is optional, unlike the episode data: when it fails, the show is still built. The title
// is taken from og:site_name, then og:title, then the title element, and finally the host name.
TEST(MorvelFetch, ChannelSiteNameFallsBackWhenThePageFails) {
  LibraryApp app;
  MakerFake fake;
  fake.json("/sites/reads/data/episodes.json", Json{{"episodes", Json::array({Json{{"s", "a"}, {"t", "A"}}})}});
  struct Case {
    const char* name;
    std::optional<std::string> page;  // none: the page request fails
    std::string title;
    std::optional<std::string> description;
  };
  const std::vector<Case> cases = {
      {"page fails", std::nullopt, "reads.morvel.ai", std::nullopt},
      {"no meta, no title", "<html></html>", "reads.morvel.ai", std::nullopt},
      {"og:title", "<meta property=\"og:title\" content=\"T · x\"><meta property=\"og:description\" content=\"D\">", "T", "D"},
      {"title element", "<title>Plain &amp; Simple</title>", "Plain & Simple", std::nullopt},
      {"an empty og:site_name counts as none", "<meta property=\"og:site_name\" content=\"\"><title>X</title>", "X",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.page) fake.on("/sites/reads/", Answer{200, *c.page, "text/html"});
    else fake.on("/sites/reads/", Answer{404, "no", "text/plain"});
    // The address has no trailing slash here, a form the pattern must accept too.
    auto got = fetch_morvel_source(app.state(), "https://reads.morvel.ai", "morvel");
    EXPECT_EQ(got.show.title, c.title);
    EXPECT_EQ(got.show.description, c.description);
    EXPECT_EQ(got.show.cover, std::nullopt);
  }
  // A featured label keeps its own title and artwork.
  FeaturedRows rows({{"reads", "Featured Reads", "https://img.example/r.jpg", std::nullopt}});
  // The fake still serves the page of the last case, titled X, so the featured title has to
  // override a title that was really found.
  auto got = fetch_morvel_source(app.state(), "https://reads.morvel.ai/", "morvel");
  EXPECT_EQ(got.show.title, "Featured Reads");
  EXPECT_EQ(got.show.cover, "https://img.example/r.jpg");
}

// For a kind other than morvel the call must give the same result as fetch_feed, whatever the
// address looks like.
TEST(MorvelFetch, OtherKindsAreFetchedAsFeeds) {
  LibraryApp app;
  MakerFake fake;
  fake.on("/feed.xml", Answer{200, rss_feed({{"Only", "Mon, 01 Jan 2024 10:00:00 GMT", "https://up/o.mp3"}}),
                              "application/rss+xml"});
  const std::string url = fake.base() + "/feed.xml";
  auto got = fetch_morvel_source(app.state(), url, "podcast");
  // Fetching the same feed directly supplies the expected ids, so the test does not repeat how
  // they are made.
  auto direct = fetch_feed(url, "podcast");
  EXPECT_EQ(got.show.id, direct.show.id);
  EXPECT_EQ(got.show.title, "Upstream");
  EXPECT_EQ(got.show.kind, direct.show.kind);
  ASSERT_EQ(got.episodes.size(), 1u);
  EXPECT_EQ(got.episodes[0].id, direct.episodes[0].id);
  EXPECT_EQ(got.episodes[0].audio_url, "https://up/o.mp3");
  EXPECT_FALSE(got.episodes[0].deep);
  // A maker URL under another kind is a feed like any other.
  fake.on("/sources/abc", Answer{404, "no", "text/plain"});
  EXPECT_EQ(failure_of([&] { fetch_morvel_source(app.state(), fake.base() + "/sources/abc", "podcast"); }),
            fmt("请求失败（404）：{}", fake.base() + "/sources/abc"));
}

TEST(MorvelFetch, TranslationsAreWrittenInOneTransaction) {
  LibraryApp app;
  // A put that fails is skipped; the others still reach the cache.
  app.db().exec("CREATE TRIGGER refuse BEFORE INSERT ON tr_cache WHEN NEW.value='坏' BEGIN SELECT RAISE(ABORT,'no'); END;");
  // The refused row stands in the middle: "a" before it must survive and "b" after it must still
  // be written. RAISE(ABORT) undoes just the failing statement and leaves the transaction open,
  // which is what makes skipping possible. The second "a" replaces the first.
  store_title_translations(app.state(), {{"a", "甲"}, {"bad", "坏"}, {"b", "乙"}, {"a", "甲二"}});
  EXPECT_EQ(cached_zh(app, "a"), "甲二");
  EXPECT_EQ(cached_zh(app, "b"), "乙");
  EXPECT_EQ(cached_zh(app, "bad"), std::nullopt);
  // SQLite reports autocommit as on only while no transaction is open, so a missing commit after
  // the failed put would show here.
  EXPECT_TRUE(sqlite3_get_autocommit(app.db().raw())) << "the transaction is closed";
}
