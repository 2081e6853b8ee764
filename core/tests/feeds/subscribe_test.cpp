// Subscribing against one fake host standing in for YouTube, Apple's lookup, the podcast
// platform, the maker's services and arbitrary web pages: the resolver's roads, the four
// commands through the dispatcher, refresh limits, the cached preview and the OPML export.
#include "library/lib.h"
#include "support/library_fixture.h"
#include "base/model.h"
#include "feeds/subscribe.h"
#include "support/fake_http.h"
#include "support/youtube_fake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace vernair;
using vernair::test::FakeHost;
using vernair::test::LibraryApp;
using vernair::test::ScopedEnv;
using vernair::test::ScopedService;
using vernair::test::TempDir;

namespace {

// One canned answer. The defaults describe an ordinary web page, so a route for a feed or for JSON
// names its own type, and delay_ms holds the answer back to imitate a slow host.
struct Reply {
  int status = 200;
  std::string body;
  std::string type = "text/html";
  int delay_ms = 0;
};

const std::string kChannel = "UCabcdefghijklmnopqrstuv";  // "UC" + 22

// Every outside service on one host, each under its own prefix; logs "METHOD target" in
// arrival order and the largest number of GETs in flight.
class Fake : public FakeHost<Reply> {
 public:
  // The base class is built first, so base() already has an address when the services are pointed
  // at it. The maker's RSS service gets no prefix, which is why its routes begin directly with
  // /sources and /api/sources; the site service keeps the {label} placeholder, so label lbl is
  // served from /sites/lbl.
  Fake()
      : FakeHost("GET "),
        youtube_("youtube", base() + "/yt"),
        image_("youtube-image", base() + "/img"),
        itunes_("itunes", base() + "/itunes"),
        platform_("xiaoyuzhou", base() + "/xyz"),
        rss_("morvel-rss", base()),
        site_("morvel-site", base() + "/sites/{label}") {
    // The player endpoint is a POST and is registered on the server directly, past the GET routes.
    // It therefore has to write its own log line, or the cases that expect a POST as their first
    // request would find nothing. The body is read from player_ when a request arrives.
    http().server().Post("/yt/youtubei/v1/player", [this](const httplib::Request& req, httplib::Response& res) {
      note("POST " + req.target);
      res.set_content(player_, "application/json");
    });
  }

  void set_player(std::string body) { player_ = std::move(body); }

 private:
  // As members of the derived class they are destroyed before the host itself, so the redirection
  // does not outlive the server it points to.
  ScopedService youtube_, image_, itunes_, platform_, rss_, site_;
  std::string player_ = vernair::test::player_fixture("youtube");
};

// Builds a minimal RSS feed with one item for each guid. Title and guids are pasted in without
// escaping, so callers must pass text that is already valid XML. Each item has an enclosure, which
// makes it playable, and the same date, so tests cannot rely on an order by date.
std::string rss(const std::string& title, const std::vector<std::string>& guids) {
  std::string xml = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title + "</title>";
  for (const auto& g : guids)
    xml += "<item><title>Episode " + g + "</title><guid>" + g +
           "</guid><pubDate>Mon, 06 Jan 2025 10:00:00 GMT</pubDate><enclosure url=\"https://cdn.example/" + g +
           ".mp3\" type=\"audio/mpeg\" length=\"1\"/></item>";
  return xml + "</channel></rss>";
}

Reply feed(const std::string& title, const std::vector<std::string>& guids) {
  return {200, rss(title, guids), "application/rss+xml"};
}

// Wraps the data the way a Next.js page carries it: a JSON script element whose content has it
// under props.pageProps.
std::string next_data(const Json& page_props) {
  return "<html><script id=\"__NEXT_DATA__\" type=\"application/json\">" +
         Json{{"props", {{"pageProps", page_props}}}}.dump() + "</script></html>";
}

// Turns an outcome into text that can be compared. The fixed string for success makes a case that
// expected an error fail with a readable difference instead of passing unnoticed.
std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// One row of the resolver table. A row fills in one of show_title, episode_title and message; the
// loop looks at message first, then at show_title, and takes what is left as a single episode.
struct Case {
  std::string name;
  std::string input;                      // "{base}" stands for the fake's address
  // May be null when the case needs no GET route; it runs before the input is resolved.
  std::function<void(Fake&)> setup;
  std::string first_request;              // "" = no request at all
  std::string show_title;                 // expected show, or
  std::string episode_title;              // expected single episode, or
  std::string message;                    // expected failure
  bool first_is_any = false;              // concurrent fetches: the request is among them
};

// Each row gets its own fake and its own library, so neither requests nor stored episodes carry
// over from one row to the next. Besides the result, the first request is checked, which shows
// that the input took the intended road.
TEST(Resolver, EveryKindOfInput) {
  // The uploads playlist of a channel is named by putting UULF in place of the leading UC: UCabc…
  // becomes UULFabc…, so two characters are cut from the id.
  const std::string uulf = "/yt/feeds/videos.xml?playlist_id=UULF" + kChannel.substr(2);
  const std::string no_feed = "没有识别出订阅源。支持 YouTube 频道/视频、Apple Podcasts、小宇宙和 RSS 链接";
  // Three kinds of feed share one path and differ in the query: the uploads playlist, the channel
  // feed and an ordinary playlist. Other queries get a 404.
  auto youtube_feed = [](Fake& f, Reply uulf_reply, Reply uc_reply) {
    // Captured by value, because the handler runs after this lambda has returned and its
    // parameters are gone.
    f.on("/yt/feeds/videos.xml", [=](const httplib::Request& r) {
      const std::string pl = r.get_param_value("playlist_id");
      // rfind with position 0 matches at the start alone, so this is a prefix test.
      if (pl.rfind("UULF", 0) == 0) return uulf_reply;
      if (r.get_param_value("channel_id") == kChannel) return uc_reply;
      if (pl == "PLlist1") return feed("Playlist", {"p1", "p2"});
      return Reply{404, "no", "text/plain"};
    });
  };
  // The table is built before any fake exists, which is why addresses are written with {base} and
  // routes are set up in callbacks. The callbacks may refer to youtube_feed by reference since it
  // lives as long as the table.
  const std::vector<Case> cases = {
      {"blank", " \t\n ", nullptr, "", "", "", "请粘贴链接"},
      // Words are not an address: nothing is asked of the network.
      {"plain words", "just some words", nullptr, "", "", "", "这不是链接。想按名字找节目，请用搜索"},
      {"one word", "harbourtalk", nullptr, "", "", "", "这不是链接。想按名字找节目，请用搜索"},
      {"watch link with a list is one video", "https://www.youtube.com/watch?v=GJLlxj_dtq8&list=PLlist1", nullptr,
       "POST /yt/youtubei/v1/player?prettyPrint=false", "", "Surface Go Review - It’s Awesome", ""},
      {"short link", "https://youtu.be/GJLlxj_dtq8", nullptr, "POST /yt/youtubei/v1/player?prettyPrint=false", "",
       "Surface Go Review - It’s Awesome", ""},
      {"handle", "@somechannel",
       [&](Fake& f) {
         // The channel feed answers 404 here, so the title can come only from the uploads feed of
         // the id found in the page.
         f.on("/yt/@somechannel", Reply{200, "<html>\"externalId\":\"" + kChannel + "\"</html>"});
         youtube_feed(f, feed("Uploads", {"u1"}), Reply{404, ""});
       },
       "GET /yt/@somechannel", "Uploads", "", ""},
      {"channel page with canonical link",
       "https://www.youtube.com/c/Named",
       [&](Fake& f) {
         // The page names two channels: the canonical link has the right one and the channelId in
         // the text another. No feed exists for the second, so picking it would fail the case.
         f.on("/yt/c/Named", Reply{200, "<link rel=\"canonical\" href=\"https://www.youtube.com/channel/" + kChannel +
                                            "\"> \"channelId\":\"UCzzzzzzzzzzzzzzzzzzzzzz\""});
         youtube_feed(f, feed("Canonical", {"c1"}), Reply{404, ""});
       },
       "GET /yt/c/Named", "Canonical", "", ""},
      {"channel id whose uploads feed is empty falls back", "https://www.youtube.com/channel/" + kChannel,
       [&](Fake& f) { youtube_feed(f, feed("Empty", {}), feed("Channel feed", {"v1", "v2"})); }, "GET " + uulf,
       "Channel feed", "", ""},
      {"channel whose two feeds both fail answers the first failure", "https://www.youtube.com/channel/" + kChannel,
       [&](Fake& f) { youtube_feed(f, Reply{404, "gone"}, Reply{403, "refused"}); }, "GET " + uulf, "", "",
       "请求失败（404）：{base}" + uulf},
      {"youtube page without a channel", "https://www.youtube.com/results?search_query=x",
       [](Fake& f) { f.on("/yt/results", Reply{200, "<html>nothing</html>"}); },
       "GET /yt/results?search_query=x", "", "", "没有在这个页面找到 YouTube 频道"},
      {"playlist", "https://www.youtube.com/playlist?list=PLlist1",
       [&](Fake& f) { youtube_feed(f, Reply{404, ""}, Reply{404, ""}); }, "GET /yt/feeds/videos.xml?playlist_id=PLlist1",
       "Playlist", "", ""},
      {"apple link", "https://podcasts.apple.com/us/podcast/some-show/id1234567",
       [](Fake& f) {
         // The lookup has to hand out an address on this very fake, which differs from run to run.
         f.on("/itunes/lookup", [&f](const httplib::Request&) {
           return Reply{200, Json{{"results", {{{"feedUrl", f.base() + "/apple-feed.xml"}}}}}.dump(), "text/javascript"};
         });
         f.on("/apple-feed.xml", feed("Apple show", {"a1"}));
       },
       "GET /itunes/lookup?id=1234567&entity=podcast", "Apple show", "", ""},
      {"apple link without an id", "https://podcasts.apple.com/us/podcast/some-show", nullptr, "", "", "",
       "无法识别 Apple Podcasts 链接"},
      {"apple lookup without results", "https://podcasts.apple.com/cn/podcast/x/id42",
       [](Fake& f) { f.on("/itunes/lookup", Reply{200, "{\"resultCount\":0,\"results\":[]}"}); },
       "GET /itunes/lookup?id=42&entity=podcast", "", "", "这档节目没有公开 RSS（可能是 Apple 独家）"},
      {"apple lookup naming a local file is not followed", "https://podcasts.apple.com/cn/podcast/x/id43",
       [](Fake& f) { f.on("/itunes/lookup", Reply{200, "{\"results\":[{\"feedUrl\":\"file:///etc/passwd\"}]}"}); },
       "GET /itunes/lookup?id=43&entity=podcast", "", "", "这档节目没有公开 RSS（可能是 Apple 独家）"},
      {"platform show page", "https://www.xiaoyuzhoufm.com/podcast/pid1?s=share",
       [](Fake& f) {
         // The episode carries an enclosure with a URL and so counts as playable; the next case
         // leaves the episodes out and expects a failure.
         f.on("/xyz/podcast/pid1",
              Reply{200, next_data({{"podcast",
                                     {{"pid", "pid1"},
                                      {"title", "平台节目"},
                                      {"episodes", {{{"eid", "e1"}, {"title", "第一集"},
                                                     {"enclosure", {{"url", "https://cdn.example/e1.m4a"}}}}}}}}})});
       },
       "GET /xyz/podcast/pid1?s=share", "平台节目", "", ""},
      {"platform show page without episodes", "https://www.xiaoyuzhoufm.com/podcast/pid2",
       [](Fake& f) {
         f.on("/xyz/podcast/pid2", Reply{200, next_data({{"podcast", {{"pid", "pid2"}, {"title", "空"}}}})});
       },
       "GET /xyz/podcast/pid2", "", "", "这个订阅源里没有可播放的节目"},
      {"platform episode page", "https://www.xiaoyuzhoufm.com/episode/eid9",
       [](Fake& f) {
         f.on("/xyz/episode/eid9",
              Reply{200, next_data({{"episode", {{"eid", "eid9"}, {"title", "单集"},
                                                 {"enclosure", {{"url", "https://cdn.example/e9.m4a"}}}}}})});
       },
       "GET /xyz/episode/eid9", "", "单集", ""},
      {"page with a relative feed link and character references", "{base}/blog/post",
       [](Fake& f) {
         f.on("/blog/post", Reply{200, "<html><head><link rel=\"alternate\" type=\"application/rss+xml\" "
                                       "href=\"/feeds/main.xml?a=1&amp;b=2\"></head></html>"});
         // Answers only when b arrives as its own parameter. If the character reference in the
         // href were left undecoded, the second parameter would be called amp;b and the request
         // would end in a 404.
         f.on("/feeds/main.xml", [](const httplib::Request& r) {
           return r.get_param_value("b") == "2" ? feed("Linked", {"l1"}) : Reply{404, ""};
         });
       },
       "GET /blog/post", "Linked", "", ""},
      {"feed link with href before type is not found", "{base}/other",
       [](Fake& f) {
         f.on("/other", Reply{200, "<link href=\"/f.xml\" type=\"application/rss+xml\" rel=\"alternate\">"});
         // The feed does exist, so the expected failure comes from the order of attributes in the
         // link and not from a missing target.
         f.on("/f.xml", feed("Never", {"n"}));
       },
       "GET /other", "", "", no_feed},
      {"feed link to another scheme is not followed", "{base}/js",
       [](Fake& f) {
         // The link has the form that is normally accepted; the file scheme alone is the reason to
         // turn it down.
         f.on("/js", Reply{200, "<link rel=\"alternate\" type=\"application/atom+xml\" href=\"file:///etc/passwd\">"});
       },
       "GET /js", "", "", no_feed},
      {"page that is itself a feed, after blank lines", "{base}/raw",
       [](Fake& f) {
         // The XML declaration is cut off, since XML allows one only at the very start of a
         // document and blank lines are put in front here. The type is text/plain, so the feed has
         // to be recognised by its content.
         std::string doc = rss("Raw feed", {"r1", "r2"});
         f.on("/raw", Reply{200, "\n\n   \n" + doc.substr(doc.find("<rss")), "text/plain"});
       },
       "GET /raw", "Raw feed", "", ""},
      // Captures of real feeds often start with a blank line, or a byte-order mark and one.
      {"blank lines before an XML declaration", "{base}/late-decl",
       [](Fake& f) { f.on("/late-decl", Reply{200, "\n\n" + rss("Late", {"x"}), "text/plain"}); },
       "GET /late-decl", "Late", "", ""},
      {"byte-order mark and white space before an XML declaration", "{base}/bom",
       [](Fake& f) { f.on("/bom", Reply{200, "\xEF\xBB\xBF \r\n" + rss("Marked", {"m"}), "text/html"}); },
       "GET /bom", "Marked", "", ""},
      {"empty podcast feed fails", "{base}/empty.xml", [](Fake& f) { f.on("/empty.xml", feed("Nothing", {})); },
       "GET /empty.xml", "", "", "这个订阅源里没有可播放的节目"},
      {"maker source", "{base}/sources/src1/",
       [](Fake& f) {
         // Two requests make up this show: the list of sources gives the name, the entries give
         // the episodes. They may arrive in either order, so the row sets first_is_any.
         f.on("/api/sources", Reply{200, "{\"sources\":[{\"id\":\"src1\",\"name\":\"Maker show\"}]}", "application/json"});
         f.on("/api/sources/src1/entries",
              Reply{200, "{\"entries\":[{\"id\":\"x1\",\"title\":\"Entry\",\"audio\":{\"url\":\"https://cdn.example/x.mp3\"}}]}",
                    "application/json"});
       },
       "GET /api/sources/src1/entries?limit=100", "Maker show", "", "", true},
      {"maker site", "lbl.morvel.ai/ep/whatever",
       [](Fake& f) {
         // The title comes from the page's meta tag and the episodes from a JSON file beside it,
         // again in two requests without a fixed order.
         f.on("/sites/lbl/", Reply{200, "<meta property=\"og:site_name\" content=\"Deep site\">"});
         f.on("/sites/lbl/data/episodes.json",
              Reply{200, "{\"episodes\":[{\"s\":\"one\",\"t\":\"Reading one\"}]}", "application/json"});
       },
       "GET /sites/lbl/data/episodes.json", "Deep site", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the library, so it is destroyed after it and still answers while the library
    // shuts down.
    Fake fake;
    LibraryApp app;
    if (c.setup) c.setup(fake);
    const std::string input = replace_all(c.input, "{base}", fake.base());
    std::optional<ResolvedFeed> got;
    // got stays empty when the resolver throws, and the message then holds the reason.
    std::string message = failure_of([&] { got = resolve_feed_input(app.state(), input); });
    auto log = fake.log();
    if (c.first_request.empty()) {
      // The streamed text is evaluated only on failure, when the log has at least one entry, so
      // front() is not called on an empty log.
      EXPECT_TRUE(log.empty()) << log.front();
    } else if (c.first_is_any) {
      EXPECT_NE(std::find(log.begin(), log.end(), c.first_request), log.end());
    } else {
      // Guards the call of front() on the next line.
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.front(), c.first_request);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(message, replace_all(c.message, "{base}", fake.base()));
      continue;
    }
    ASSERT_TRUE(got) << message;  // the failure, when there was one
    if (!c.show_title.empty()) {
      ASSERT_TRUE(got->show);
      EXPECT_EQ(got->show->show.title, c.show_title);
      EXPECT_FALSE(got->show->episodes.empty());
      // The id of a show is a hash of its feed address, so the same feed gets the same id each
      // time it is resolved.
      EXPECT_EQ(got->show->show.id, short_hash(got->show->show.feed_url, 16));
    } else {
      ASSERT_TRUE(got->episode);
      EXPECT_EQ(got->episode->title, c.episode_title);
      // A single video belongs to no subscribed show; its show id is the fixed word single, and
      // its own id is a hash of single: and the guid.
      EXPECT_EQ(got->episode->show_id, "single");
      EXPECT_EQ(got->episode->id, short_hash("single:" + got->episode->guid, 20));
      // Already in the library.
      EXPECT_TRUE(episode_by_id(app.db(), got->episode->id));
    }
  }
}

TEST(Resolver, FallbackFeedKeepsItsOwnAddress) {
  Fake fake;
  LibraryApp app;
  // Only the request by channel_id is answered, so the uploads feed fails and the fallback must
  // serve.
  fake.on("/yt/feeds/videos.xml", [](const httplib::Request& r) {
    return r.has_param("channel_id") ? feed("Channel", {"v1"}) : Reply{404, ""};
  });
  auto r = resolve_feed_input(app.state(), "https://www.youtube.com/channel/" + kChannel);
  ASSERT_TRUE(r.show);
  // The show has to keep the address that really answered. With the uploads address stored
  // instead, later refreshes would ask a feed that has already failed, and the id, which is
  // derived from the address, would be another one.
  EXPECT_EQ(r.show->show.feed_url, fake.base() + "/yt/feeds/videos.xml?channel_id=" + kChannel);
  EXPECT_EQ(channel_uploads_feed_url(kChannel),
            fake.base() + "/yt/feeds/videos.xml?playlist_id=UULF" + kChannel.substr(2));
}

TEST(Resolver, SingleVideoRecord) {
  Fake fake;
  LibraryApp app;
  auto r = resolve_feed_input(app.state(), "https://www.youtube.com/watch?v=GJLlxj_dtq8");
  ASSERT_TRUE(r.episode);
  const Episode& e = *r.episode;
  EXPECT_EQ(e.guid, "GJLlxj_dtq8");
  EXPECT_EQ(e.video_id, "GJLlxj_dtq8");
  EXPECT_EQ(e.duration, 316.0);
  // Link and cover are built from the configured service addresses, so they show the fake's
  // prefixes and not the public hosts.
  EXPECT_EQ(e.link, fake.base() + "/yt/watch?v=GJLlxj_dtq8");
  EXPECT_EQ(e.cover, fake.base() + "/img/vi/GJLlxj_dtq8/hqdefault.jpg");
  ASSERT_TRUE(e.notes);
  // Notes open with the channel's name and a blank line before the description; the comparison
  // with 0 tests for a prefix.
  EXPECT_EQ(e.notes->rfind("Dave2D\n\n", 0), 0u);
  // The record of a video has no audio address at this stage.
  EXPECT_FALSE(e.audio_url);
}

TEST(Subscribe, CommandsThroughTheDispatcher) {
  Fake fake;
  LibraryApp app;
  fake.on("/feed.xml", feed("My show", {"g1", "g2"}));
  const std::string feed_url = fake.base() + "/feed.xml";
  const Json in = {{"input", feed_url}};

  // Preview: episodes and the two blobs, no show row.
  Json preview = app.ok("preview_show", in.dump());
  EXPECT_EQ(preview["show"]["title"], "My show");
  EXPECT_EQ(preview["episodes"].size(), 2u);
  const std::string id = preview["show"]["id"];
  // The id follows from the pasted address alone, so the later subscription finds the rows the
  // preview has left.
  EXPECT_EQ(id, short_hash(feed_url, 16));
  EXPECT_TRUE(list_shows_query(app.db()).empty());
  // The time is kept as decimal text, and must be the same number the command has answered.
  EXPECT_EQ(blob_get(app.db(), id, "fetched-at"), std::to_string(preview["fetchedAt"].get<long long>()));
  // Parsed before comparing, so that the order of keys or spacing in the stored text does not
  // matter.
  EXPECT_EQ(Json::parse(*blob_get(app.db(), id, "show-json")), preview["show"]);

  // Subscribe: the show and its episodes.
  Json sub = app.ok("add_subscription", in.dump());
  // The answer has two slots, show and episode, and the one that does not apply is null. For a
  // video the roles are swapped, as the second subscription below shows.
  EXPECT_TRUE(sub["episode"].is_null());
  EXPECT_EQ(sub["show"]["id"], id);
  auto shows = list_shows_query(app.db());
  ASSERT_EQ(shows.size(), 1u);
  EXPECT_EQ(list_episodes_query(app.db(), id, -1).size(), 2u);

  // A single video is no channel for a preview, but is stored anyway.
  EXPECT_EQ(app.err("preview_show", R"({"input":"https://youtu.be/GJLlxj_dtq8"})"), "这是单集链接，不是频道");
  // The guid of a video is its id, so the episode's key can be worked out without asking the
  // library.
  const std::string vid_episode = short_hash("single:GJLlxj_dtq8", 20);
  EXPECT_TRUE(episode_by_id(app.db(), vid_episode));

  // The same video twice keeps its progress.
  app.db().prepare("UPDATE episodes SET progress=42.5 WHERE id=?1").bind(1, vid_episode).run();
  Json again = app.ok("add_subscription", R"({"input":"https://www.youtube.com/watch?v=GJLlxj_dtq8"})");
  EXPECT_TRUE(again["show"].is_null());
  EXPECT_EQ(again["episode"]["id"], vid_episode);
  // The answer is read back from the stored row: a freshly resolved record would not know the 42.5
  // written above.
  EXPECT_EQ(again["episode"]["progress"], 42.5);

  // Unknown show: answered without a request.
  fake.clear_log();
  EXPECT_EQ(app.err("refresh_show", R"({"id":"nope"})"), "节目不存在");
  EXPECT_TRUE(fake.log().empty());
}

// A refresh takes title and episodes from the feed, but the id, the kind and the listening
// progress belong to the library and must survive it.
TEST(Subscribe, RefreshKeepsUserDataAndStoredIdentity) {
  Fake fake;
  LibraryApp app;
  fake.on("/feed.xml", feed("Before", {"g1", "g2"}));
  const std::string feed_url = fake.base() + "/feed.xml";
  Json sub = app.ok("add_subscription", Json{{"input", feed_url}}.dump());
  const std::string id = sub["show"]["id"];
  // The guid is hashed together with the show id, so equal guids in two feeds do not collide.
  const std::string g1 = short_hash(id + ":g1", 20);
  ASSERT_TRUE(episode_by_id(app.db(), g1)) << "episode ids are show id + guid";
  app.db().prepare("UPDATE episodes SET progress=120 WHERE id=?1").bind(1, g1).run();
  app.db().prepare("UPDATE shows SET kind='podcast-custom' WHERE id=?1").bind(1, id).run();

  // g2 has gone from the feed, g3 is new.
  fake.on("/feed.xml", feed("After", {"g1", "g3"}));
  app.db().prepare("UPDATE shows SET kind='podcast' WHERE id=?1").bind(1, id).run();
  Json r = app.ok("refresh_show", Json{{"id", id}}.dump());
  EXPECT_EQ(r["title"], "After");
  EXPECT_EQ(r["id"], id);
  EXPECT_EQ(r["kind"], "podcast");
  EXPECT_EQ(episode_by_id(app.db(), g1)->progress, 120);
  EXPECT_TRUE(episode_by_id(app.db(), short_hash(id + ":g2", 20))) << "a vanished episode stays";
  // g1 and g2 from the first feed plus g3 from the second make three, since a refresh adds and
  // does not remove.
  EXPECT_EQ(list_episodes_query(app.db(), id, -1).size(), 3u);

  fake.on("/feed.xml", feed("Later", {"g1", "g3", "g4", "g5"}));
  Json all = app.ok("refresh_all");
  // Of the four guids in this feed, g4 and g5 are not yet stored, hence 2 new episodes; g1 and g3
  // are not counted again.
  EXPECT_EQ(all, (Json{{"shows", 1}, {"newEpisodes", 2}, {"skipped", false}}));
  EXPECT_EQ(episode_by_id(app.db(), g1)->progress, 120);
  EXPECT_EQ(list_shows_query(app.db()).front().title, "Later");
}

// Shows with feeds on the fake, stored directly.
void add_shows(LibraryApp& app, Fake& fake, int n, const std::string& prefix) {
  // Only the rows are made here. The caller must register a reply for each path, otherwise the
  // refresh of that show fails.
  for (int i = 0; i < n; ++i) {
    const std::string path = "/" + prefix + std::to_string(i) + ".xml";
    const std::string url = fake.base() + path;
    // The id is hashed from the address just as the resolver does it, so a refresh updates this
    // row and does not create a second one.
    Show s{short_hash(url, 16), "podcast", prefix + std::to_string(i), {}, {}, url, {}, {}, 0, 0};
    // With no episodes stored, each one that a refresh brings counts as new.
    store_fetched_show(app.state(), s, {});
  }
}

// Covers the number of parallel fetches, the time limit for one fetch, and the flag that turns
// away a second refresh while one is running.
TEST(RefreshAll, LimitsTimeOutsAndTheRunningFlag) {
  Fake fake;
  LibraryApp app;
  EXPECT_EQ(app.ok("refresh_all"), (Json{{"shows", 0}, {"newEpisodes", 0}, {"skipped", false}}));

  add_shows(app, fake, 9, "s");
  // A delay of 150 ms keeps replies open long enough to overlap, so the count of requests in
  // flight means something.
  for (int i = 0; i < 9; ++i) {
    Reply r = feed("s" + std::to_string(i), {"a", "b"});
    r.delay_ms = 150;
    fake.on("/s" + std::to_string(i) + ".xml", r);
  }
  // One held reply, past the shortened limit: aborted, neither stored nor counted.
  fake.on("/s8.xml", Reply{200, rss("slow", {"z"}), "application/rss+xml", 5000});
  // Chosen between the two delays: 150 ms replies pass, while the 5000 ms one is cut off.
  set_refresh_fetch_limit(std::chrono::milliseconds(800));

  Json first;
  const auto started = std::chrono::steady_clock::now();
  // The loop below waits for the first logged request, which proves that this refresh has begun.
  // It then stays busy until the held reply is cut off at 800 ms, so the second call is sure to
  // meet it running.
  std::thread t([&] { first = app.ok("refresh_all"); });
  while (fake.log().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A second call while one runs answers at once.
  EXPECT_EQ(app.ok("refresh_all"), (Json{{"shows", 0}, {"newEpisodes", 0}, {"skipped", true}}));
  // Must come before first is read, since the other thread writes it.
  t.join();
  const auto took = std::chrono::steady_clock::now() - started;
  // Zero brings back the built-in limit. It is reset ahead of the assertions, so that an early
  // return cannot leave the short limit to the tests that follow.
  set_refresh_fetch_limit(std::chrono::milliseconds(0));

  // Eight of the nine shows answered with two episodes each, which makes 16; the slow one is
  // missing from both counts.
  EXPECT_EQ(first, (Json{{"shows", 8}, {"newEpisodes", 16}, {"skipped", false}}));
  EXPECT_LE(fake.max_in_flight(), kRefreshInFlight);
  EXPECT_GE(fake.max_in_flight(), 2) << "fetches run side by side";
  // The held reply would keep the call for 5 s had its fetch not been aborted.
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  auto shows = list_shows_query(app.db());
  ASSERT_EQ(shows.size(), 9u);
  for (const Show& s : shows) {
    const size_t n = list_episodes_query(app.db(), s.id, -1).size();
    // The show that timed out keeps its row but has no episodes, not even the z from the reply
    // that was cut off.
    EXPECT_EQ(n, s.title == "s8" ? 0u : 2u) << s.title;
  }

  // Once answering in time, the show that timed out is stored and its episodes count as new.
  fake.on("/s8.xml", feed("s8", {"a", "b"}));
  // All nine answer now. The episodes of the first eight are already stored, so just the two of s8
  // are new.
  EXPECT_EQ(app.ok("refresh_all"), (Json{{"shows", 9}, {"newEpisodes", 2}, {"skipped", false}}));

  // A failing show list ends the call with its error, and the next call runs again.
  app.db().prepare("ALTER TABLE shows RENAME TO shows_away").run();
  // Renaming the table makes the query for the shows fail. The running flag has to be released on
  // this path too, or each later refresh would answer skipped.
  EXPECT_FALSE(app.err("refresh_all").empty());
  app.db().prepare("ALTER TABLE shows_away RENAME TO shows").run();
  EXPECT_EQ(app.ok("refresh_all")["skipped"], false);
}

// A pasted address with a control character is neither fetched in part nor stored.
TEST(Subscribe, AddressWithControlCharactersIsNotStored) {
  Fake fake;
  LibraryApp app;
  // This route would answer if the address were cut at the control character, so a shortened fetch
  // would succeed and be noticed.
  fake.on("/feed2", feed("cut short", {"a"}));
  // The length 18 is passed because the text contains a NUL, at which the constructor would
  // otherwise stop: 6 characters, the NUL and 11 more. The second address has a line break inside,
  // where trimming the ends cannot remove it.
  for (const std::string& tail : {std::string("/feed2\0@evil.com/x", 18), std::string("/feed2\n/x")}) {
    // dump() writes both characters as JSON escapes, so they reach the command intact.
    const std::string input = Json{{"input", fake.base() + tail}}.dump();
    EXPECT_THAT(app.err("add_subscription", input), ::testing::HasSubstr("控制字符")) << tail;
  }
  EXPECT_TRUE(fake.log().empty()) << fake.log().front();
  EXPECT_EQ(list_shows_query(app.db()).size(), 0u);
}

// Forty fetches that never answer hold no thread that a quick call or the refresh time
// limit needs: the limit here is the real 30 s one.
TEST(RefreshAll, StalledFetchesHoldBackNeitherQuickCallsNorTheTimeLimit) {
  // Held by pointer, so that it can be taken down before the library, in the middle of the test.
  auto fake = std::make_unique<Fake>();
  LibraryApp app;
  // 600000 ms are ten minutes, far past any limit the test waits for.
  const Reply never{200, rss("never", {"n"}), "application/rss+xml", 600000};
  fake->on("/stalled.xml", never);
  add_shows(app, *fake, 3, "r");
  for (int i = 0; i < 3; ++i) fake->on("/r" + std::to_string(i) + ".xml", never);
  const std::string input = Json{{"input", fake->base() + "/stalled.xml"}}.dump();
  // Declared after the library and the input that the tasks use by reference. The futures of
  // std::async wait for their tasks when destroyed, and that happens before those two go.
  std::vector<std::future<vernair::test::Answer>> previews;
  for (int i = 0; i < 40; ++i)
    previews.push_back(std::async(std::launch::async, [&] { return app.run("preview_show", input); }));
  // Wait until the fake has taken in as many fetches as it can hold at once.
  for (int i = 0; i < 500 && fake->log().size() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The log shows only what has arrived at the fake. The extra pause gives the remaining previews
  // time to start and pile up before the quick calls are measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Measures one command from call to answer; ok() is used, so the command also has to succeed.
  auto timed = [&](const char* name, const std::string& args) {
    const auto t0 = std::chrono::steady_clock::now();
    app.ok(name, args);
    return std::chrono::steady_clock::now() - t0;
  };
  EXPECT_LT(timed("get_episode", R"({"id":"no-such-episode"})"), std::chrono::seconds(1));
  EXPECT_LT(timed("list_shows", "{}"), std::chrono::seconds(1));

  // None of the three shows answers, so the call lasts as long as the limit for one fetch. At
  // least 29 s shows that the real limit ended it, and less than 40 s that the three ran side by
  // side, since one after another they would need 90 s.
  const auto t0 = std::chrono::steady_clock::now();
  // Fetches that time out are left out of the counts and do not turn the call into an error.
  EXPECT_EQ(app.ok("refresh_all"), (Json{{"shows", 0}, {"newEpisodes", 0}, {"skipped", false}}));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(40));

  fake.reset();  // the stalled replies end; every preview answers before the library goes
  for (auto& p : previews) EXPECT_FALSE(p.get().ok);
}

TEST(CachedShow, AnswersFromLocalDataOnly) {
  LibraryApp app;
  // Declared outside the block because they are needed once the fake is gone.
  std::string feed_url, id;
  {
    Fake fake;
    fake.on("/feed.xml", feed("Cached", {"g1", "g2"}));
    feed_url = fake.base() + "/feed.xml";
    Json p = app.ok("preview_show", Json{{"input", feed_url}}.dump());
    id = p["show"]["id"];
    // The fake is gone after this block: nothing listens on its port any more.
  }
  // The second input is the same address with white space around it, which must lead to the same
  // cached show.
  for (const std::string& input : {feed_url, "  " + feed_url + "\n"}) {
    Json c = app.ok("cached_show", Json{{"input", input}}.dump());
    ASSERT_TRUE(c.is_object()) << input;
    EXPECT_EQ(c["show"]["title"], "Cached");
    EXPECT_EQ(c["episodes"].size(), 2u);
    EXPECT_EQ(std::to_string(c["fetchedAt"].get<long long>()), *blob_get(app.db(), id, "fetched-at"));
  }
  // An address that was never previewed gives null and not an error, and no fetch is tried.
  EXPECT_TRUE(app.ok("cached_show", R"({"input":"https://never.previewed/feed"})").is_null());

  // The whole text must be one integer that fits, with an optional sign. A leading space, a
  // fraction, trailing letters, an empty text or twenty digits all give 0, so a damaged time does
  // not hide the cached show.
  const std::vector<std::pair<std::string, long long>> fetched_at = {
      {"123", 123}, {"+5", 5}, {"-7", -7}, {" 1", 0}, {"1.5", 0}, {"", 0}, {"99999999999999999999", 0}, {"12a", 0}};
  for (const auto& [text, want] : fetched_at) {
    blob_put(app.db(), id, "fetched-at", text);
    EXPECT_EQ(app.ok("cached_show", Json{{"input", feed_url}}.dump())["fetchedAt"], want) << "'" << text << "'";
  }

  // A show blob that does not read as a show, or no episodes left: nothing cached.
  const std::string good = *blob_get(app.db(), id, "show-json");
  // Not JSON at all, JSON without feedUrl, and an updatedAt that is no whole number: each must
  // count as nothing cached and not as an error.
  for (const std::string& bad : {std::string("not json"), std::string(R"({"id":"x","kind":"podcast","title":"t"})"),
                                 std::string(R"({"id":"x","kind":"podcast","title":"t","feedUrl":"f","updatedAt":1.5})")}) {
    blob_put(app.db(), id, "show-json", bad);
    EXPECT_TRUE(app.ok("cached_show", Json{{"input", feed_url}}.dump()).is_null()) << bad;
  }
  // The good blob goes back first, so that the null after the deletion can only come from the
  // missing episodes.
  blob_put(app.db(), id, "show-json", good);
  app.db().prepare("DELETE FROM episodes WHERE show_id=?1").bind(1, id).run();
  EXPECT_TRUE(app.ok("cached_show", Json{{"input", feed_url}}.dump()).is_null());
}

// The name uses the local date, not UTC, and is worked out anew at each call. Its 21 characters
// and the closing NUL fit in the buffer.
std::string today_file() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "Vernair-%Y%m%d.opml", &tm);
  return buf;
}

// The defaulted comparison lets whole lists of outlines be checked with a single EXPECT_EQ.
struct Outline {
  std::string text, title, url;
  bool operator==(const Outline&) const = default;
};

// Reads the export back through libxml2, so escaping is checked by an independent parser and not
// by the code that wrote it. Only outlines directly under body are collected.
std::vector<Outline> read_outlines(const std::filesystem::path& file) {
  std::vector<Outline> out;
  // XML_PARSE_NONET keeps the parser from going to the network for anything a document refers to.
  xmlDocPtr doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET);
  EXPECT_TRUE(doc) << "not well-formed XML";
  // ASSERT macros need a function that returns void, so the failure is recorded above and the
  // function leaves by hand.
  if (!doc) return out;
  auto attr = [](xmlNodePtr n, const char* name) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    // A missing attribute reads as empty text. xmlGetProp returns a copy that the caller owns, so
    // it is freed once its content is in s.
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
  };
  xmlNodePtr root = xmlDocGetRootElement(doc);
  EXPECT_EQ(attr(root, "version"), "2.0");
  for (xmlNodePtr n = root->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE || std::string(reinterpret_cast<const char*>(n->name)) != "body") continue;
    // White space between elements shows up as text nodes, which the type check below skips.
    for (xmlNodePtr o = n->children; o; o = o->next)
      if (o->type == XML_ELEMENT_NODE) out.push_back({attr(o, "text"), attr(o, "title"), attr(o, "xmlUrl")});
  }
  xmlFreeDoc(doc);
  return out;
}

TEST(ExportOpml, GoldenFileEscapingAndReRead) {
  LibraryApp app;
  TempDir home;
  // Both variables point into a temporary folder, so the export neither reads the settings of the
  // person running the tests nor writes into their folders.
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv config_env("XDG_CONFIG_HOME", (home / "config").string());
  std::filesystem::create_directories(home / "config");

  // Without a user-folder file: the home folder; no shows: head and tail only.
  Json empty_path = app.ok("export_opml");
  EXPECT_EQ(empty_path, (home / today_file()).string());
  // The size pins head and tail to the byte; any outline or change of wording would alter it.
  EXPECT_EQ(vernair::test::read_file(home / today_file()).size(), 125u);

  // Stores a show without a fetch; its address is never requested, so it can be any text.
  auto add = [&](const std::string& title, const std::string& url) {
    Show s{short_hash(url, 16), "podcast", title, {}, {}, url, {}, {}, 0, 0};
    store_fetched_show(app.state(), s, {});
  };
  // Holds each character that needs care in an attribute, in the title as well as in the address.
  add("Zed & <Friends> say \"hi\" it's", "https://example.com/feed?a=1&b=<2>");
  add("Alpha 中文", "http://alpha.example/rss");
  // Its address is neither http nor https, so it must be missing from the export: three shows go
  // in and two outlines come out.
  add("Not a web feed", "feed://elsewhere");

  // From now on the Downloads folder is named in the user-dirs file, with $HOME to be expanded,
  // and it takes the place of the home folder used above.
  vernair::test::write_file(home / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  // A named Downloads folder that does not exist: the write fails with the system's text.
  EXPECT_EQ(app.err("export_opml"), "导出订阅列表失败（No such file or directory (os error 2)）");
  std::filesystem::create_directories(home / "Downloads");
  Json path = app.ok("export_opml");
  const auto file = home / "Downloads" / today_file();
  EXPECT_EQ(path, file.string());
  // The bytes are compared with a stored file, and the next check reads them as XML. The first
  // catches a change of layout, the second a layout that is not valid. Alpha comes first although
  // it was stored after Zed.
  EXPECT_EQ(vernair::test::read_file(file), vernair::test::read_file(vernair::test::fixture("../golden/export.opml")));
  EXPECT_EQ(read_outlines(file),
            (std::vector<Outline>{{"Alpha 中文", "Alpha 中文", "http://alpha.example/rss"},
                                  {"Zed & <Friends> say \"hi\" it's", "Zed & <Friends> say \"hi\" it's",
                                   "https://example.com/feed?a=1&b=<2>"}}));
  // The same day again overwrites the file.
  EXPECT_EQ(app.ok("export_opml"), path);
}

// A link planted under the day's name is replaced, never written through; text XML does
// not allow never reaches the file, which reads back.
TEST(ExportOpml, PlantedLinkAndControlCharacters) {
  LibraryApp app;
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv config_env("XDG_CONFIG_HOME", (home / "config").string());
  std::filesystem::create_directories(home / "config");
  std::filesystem::create_directories(home / "Downloads");
  vernair::test::write_file(home / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  // The target of the link; its content tells at the end whether anything was written through.
  vernair::test::write_file(home / "victim", "keep");
  const auto file = home / "Downloads" / today_file();
  // The link has exactly the name the export will use today.
  std::filesystem::create_symlink(home / "victim", file);

  const std::string url = "https://example.com/feed\x01";
  // Built in pieces because a hex escape takes in any hex digits that follow, so B and E cannot
  // stand directly after one. The NUL is added as a single char, which does not end the string.
  // The last three bytes are U+FFFF, a character XML forbids although its UTF-8 form is well made.
  Show s{short_hash(url, 16), "podcast", std::string("A") + '\x01' + "B" + '\0' + "C\tD" + '\x1b' + "\xef\xbf\xbf" + "E", {}, {}, url, {}, {}, 0, 0};
  store_fetched_show(app.state(), s, {});
  EXPECT_EQ(app.ok("export_opml"), file.string());
  // Unchanged content shows that the link was replaced and not followed.
  EXPECT_EQ(vernair::test::read_file(home / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  // The forbidden characters are dropped without a substitute, from the address too. The tab reads
  // back as a space, which is what XML makes of a literal tab in an attribute.
  EXPECT_EQ(read_outlines(file), (std::vector<Outline>{{"ABC DE", "ABC DE", "https://example.com/feed"}}));
  // Downloads must hold the export and nothing else, so no temporary file may remain.
  for (const auto& e : std::filesystem::directory_iterator(home / "Downloads"))
    EXPECT_EQ(e.path(), file) << "left beside it";
}

TEST(ExportOpml, XmlEscapeOrder) {
  // The ampersand has to be replaced first, or the ones brought in by the other replacements would
  // be escaped again. Text that already looks escaped is escaped once more, so it reads back as
  // typed. The apostrophe stays, since attributes are written in double quotes.
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
}

}  // namespace
