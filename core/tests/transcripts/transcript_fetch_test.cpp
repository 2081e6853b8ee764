// Caption tracks and official transcripts through the commands, with YouTube's player and
// caption endpoints, feed transcript files, the transcript service and close-reading pages
// all served by fakes on 127.0.0.1.
#include "library/lib.h"
#include "library/library.h"
#include "support/library_fixture.h"
#include "net/net.h"
#include "support/youtube_fake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <tuple>

using namespace vernair;
using vernair::test::fixture;
using vernair::test::FakeHttp;
using vernair::test::FakePlayer;
using vernair::test::FakeProxy;
using vernair::test::LibraryApp;
using vernair::test::player_fixture;
using vernair::test::podcast_show;
using vernair::test::show_episode;
using vernair::test::read_file;
using vernair::test::ScopedProfiles;

namespace {

// One client profile, so that each command asks the player endpoint once.
const std::vector<YouTubeClient> kOneClient = {{"WEB", "2.20250312.04.00", std::nullopt}};

// A caption endpoint beside the fake player: bodies by language, automatic flag and form
// ("json3" or "" for the XML form), every request kept.
class Captions {
 public:
  // The handler captures this object, so it must stay at one address while requests can arrive. It
  // shares the fake player's server, which is how player replies and caption bodies come from one
  // host.
  explicit Captions(FakePlayer& player) {
    player.http().server().Get("/api/timedtext", [this](const httplib::Request& req, httplib::Response& res) {
      // httplib runs handlers on its own worker threads, so the lock keeps the map and the request
      // list consistent with the test thread, which fills the one and reads the other.
      std::lock_guard g(m_);
      // A missing parameter reads as an empty string: no "kind" counts as a written track, and no
      // "fmt" is the key of the XML form.
      Key k{req.get_param_value("lang"), req.get_param_value("kind") == "asr", req.get_param_value("fmt")};
      // Recorded before the lookup, so requests that end in 404 are kept too. The tests that
      // expect "json3" followed by "" depend on this.
      asked_.push_back(k);
      auto it = bodies_.find(k);
      if (it == bodies_.end()) {
        res.status = 404;
        res.set_content("<html>no such track</html>", "text/html");
        return;
      }
      res.set_content(it->second, std::get<2>(k) == "json3" ? "application/json" : "text/xml");
    });
  }
  using Key = std::tuple<std::string, bool, std::string>;
  // Serving the same key again replaces its body. A body must be in place before the command that
  // downloads it, because a key that was not served answers 404.
  void serve(const std::string& lang, bool automatic, const std::string& form, std::string body) {
    std::lock_guard g(m_);
    bodies_[{lang, automatic, form}] = std::move(body);
  }
  // Returns a copy made under the lock, so a caller can walk the list or take its front while the
  // server thread may still append. The order is that of arrival.
  std::vector<Key> asked() const {
    std::lock_guard g(m_);
    return asked_;
  }

 private:
  // Mutable so that the const reader asked() can lock it.
  mutable std::mutex m_;
  std::map<Key, std::string> bodies_;
  std::vector<Key> asked_;
};

// Serves both as a track the fake player lists and as the track a case expects to be taken. The
// flag defaults to written, so {"de"} is a written German track.
struct TrackSpec {
  std::string lang;
  bool automatic = false;
};

// A playable player reply with the given tracks, addressed like YouTube's own.
std::string player_reply(const std::string& title, const std::vector<TrackSpec>& tracks) {
  Json list = Json::array();
  for (const auto& t : tracks) {
    // The address carries "caps=asr" for written tracks too, so only "kind=asr" tells the two
    // sorts apart. It also ends in "fmt=srv3", a form no test serves: the downloader has to
    // replace or drop it, since a request still read as srv3 would match no key and get 404.
    std::string url = "https://www.youtube.com/api/timedtext?v=vid&caps=asr&lang=" + t.lang + (t.automatic ? "&kind=asr" : "") + "&fmt=srv3";
    Json e = {{"baseUrl", url}, {"languageCode", t.lang}};
    // Written tracks have no "kind" at all, rather than an empty one.
    if (t.automatic) e["kind"] = "asr";
    list.push_back(e);
  }
  return Json{{"playabilityStatus", {{"status", "OK"}}},
              {"videoDetails", {{"videoId", "vid"}, {"title", title}}},
              {"captions", {{"playerCaptionsTracklistRenderer", {{"captionTracks", list}}}}}}
      .dump();
}

// JSON timed text of cues {start s, end s, text}.
std::string json3(const std::vector<Segment>& cues) {
  // Events hold a start and a duration in milliseconds, not an end: a cue {1.5, 3.5, text} becomes
  // tStartMs 1500 and dDurationMs 2000. No cues give an empty "events" array.
  Json events = Json::array();
  for (const auto& c : cues)
    events.push_back({{"tStartMs", c.start * 1000}, {"dDurationMs", (c.end - c.start) * 1000}, {"segs", {{{"utf8", c.text}}}}});
  return Json{{"events", events}}.dump();
}

// Ten sentences of two seconds each: they stay ten lines after the merge.
std::vector<Segment> ten_lines() {
  std::vector<Segment> out;
  for (int i = 0; i < 10; ++i) out.push_back({i * 2.0, i * 2.0 + 2, "This is sentence number " + std::to_string(i) + "."});
  return out;
}

// What a test says about an episode; a field left out is absent from the stored episode. The tests
// fill it with designated initializers, which C++20 requires in declaration order, so reordering
// members breaks the callers.
struct EpisodeSpec {
  std::string id = "e1";
  std::string title = "Episode";
  std::optional<std::string> video_id = {};
  std::optional<std::string> transcript_url = {};
  std::optional<std::string> transcript_type = {};
  std::optional<std::string> link = {};
  std::optional<double> duration = {};
};

// Stores the episode under the one show "s1". Tests call it again with the same id to give an
// episode another source, and with a new id to add one beside those already there.
void add_episode(LibraryApp& lib, const EpisodeSpec& spec) {
  Show show = podcast_show("s1", "Show");
  Episode e = show_episode(show, spec.id, spec.title);
  e.video_id = spec.video_id;
  e.transcript_url = spec.transcript_url;
  e.transcript_type = spec.transcript_type;
  e.link = spec.link;
  e.duration = spec.duration;
  store_fetched_show(lib.state(), show, {e});
}

std::string args(const std::string& id) { return Json{{"episodeId", id}}.dump(); }
std::string pick(const std::string& id, const std::string& lang, bool automatic) {
  return Json{{"episodeId", id}, {"language", lang}, {"auto", automatic}}.dump();
}
// Looks at episode "e1" only, whatever id the last command used; the result is empty when nothing
// is stored under that kind.
std::optional<std::string> blob(LibraryApp& lib, const std::string& kind) { return blob_get(lib.db(), "e1", kind); }

// Member order matters: captions takes a reference to player and registers on its server, so
// player has to be constructed first.
struct Video {
  ScopedProfiles profiles{kOneClient};
  FakePlayer player;
  Captions captions{player};
};

}  // namespace

// The real player replies: which tracks are listed and which one is taken by itself.
TEST(CaptionTracks, RealPlayerRepliesListAndChoose) {
  struct Case {
    const char* fixture;
    Json listed;
    std::optional<TrackSpec> chosen;  // none: the video has no usable track
  };
  // A written track in the shape the youtube_tracks command returns it.
  auto w = [](const char* l) { return Json{{"language", l}, {"auto", false}}; };
  const std::vector<Case> cases = {
      // The automatic "en" repeats a written code and is left out; the single automatic
      // track makes the spoken language English, so the written "en" is taken.
      {"youtube", Json{w("zh"), w("cs"), w("en"), w("de"), w("hi"), w("ja"), w("ko"), w("es")}, TrackSpec{"en", false}},
      // The written "en" needs a proof-of-origin token and never appears: the automatic one does.
      {"po_token_required", Json{w("zh"), w("cs"), w("de"), w("hi"), w("ja"), w("ko"), w("es"), {{"language", "en"}, {"auto", true}}},
       TrackSpec{"en", true}},
      {"ww1_nl_en", Json{w("en")}, TrackSpec{"en", false}},
      {"transcripts_disabled", Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets a new library and new fakes, so the request list starts empty and no
    // transcript or marker carries over from the case before.
    SCOPED_TRACE(c.fixture);
    LibraryApp lib;
    Video v;
    v.player.answer_fixture("*", c.fixture);
    add_episode(lib, {.video_id = "GJLlxj_dtq8"});
    // Compares the whole array, so the order of the tracks and the dropping of repeated languages
    // are checked along with the entries.
    EXPECT_EQ(lib.ok("youtube_tracks", args("e1")), c.listed);

    // Every track answers the same cue; the request shows which track was taken.
    for (const auto& t : c.listed) v.captions.serve(t["language"], t["auto"], "json3", json3({{0, 3, "Hello there."}}));
    Json got = lib.ok("fetch_official_transcript", args("e1"));
    // Without a usable track the answer is null rather than an error, and no caption address is
    // asked.
    if (!c.chosen) {
      EXPECT_TRUE(got.is_null());
      EXPECT_TRUE(v.captions.asked().empty());
      continue;
    }
    ASSERT_FALSE(v.captions.asked().empty());
    // The first request shows the choice. The number of requests is left open, because a written
    // Chinese track in the list may be downloaded as well to serve as the translation.
    auto [lang, automatic, form] = v.captions.asked().front();
    EXPECT_EQ(lang, c.chosen->lang);
    EXPECT_EQ(automatic, c.chosen->automatic);
    EXPECT_EQ(got["source"], c.chosen->automatic ? "youtube-auto" : "youtube");
    EXPECT_EQ(got["language"], c.chosen->lang);
    EXPECT_EQ(got["segments"], Json::parse(R"([{"start":0.0,"end":3.0,"text":"Hello there."}])"));
    // The stored transcript must equal the answer, so what the command returns is also what a
    // later load shows.
    EXPECT_EQ(lib.ok("load_transcript", args("e1")), got);
    EXPECT_FALSE(blob(lib, "track-picked"));  // only an explicit pick leaves the marker
  }
}

// The real player replies with the real caption file and one escaped twice, as YouTube
// sends them: the stored lines hold what was said, without markup or references.
TEST(CaptionTracks, RealRepliesStoreWhatWasSaid) {
  const std::string real_file = read_file(fixture("youtube/transcript.xml.static"));
  // Each reference needs two rounds of decoding: "&amp;#39;" turns into "&#39;" and then into an
  // apostrophe. "&amp;lt;i&amp;gt;" becomes "<i>" after the second round and is dropped as markup,
  // while the lone "&amp;gt;" ends as a ">" that belongs to the sentence and has to stay.
  const std::string twice =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><transcript>"
      "<text start=\"0\" dur=\"2.5\">It&amp;#39;s &amp;lt;i&amp;gt;really&amp;lt;/i&amp;gt; here &amp;amp; now.</text>"
      "<text start=\"2.5\" dur=\"1.5\">&amp;quot;Yes,&amp;quot; she said &amp;gt; twice.</text></transcript>";
  struct Case {
    const char* fixture;
    TrackSpec track;
    // Points at one of the two strings above, which outlive the cases. The trace label compares
    // this address to tell which body a case uses.
    const std::string* body;
    std::string text;  // the stored lines joined by spaces
  };
  const std::string real_text =
      "Hey, this is just a test this is not the original transcript just something shorter, I made up for testing";
  const std::string twice_text = "It's really here & now. \"Yes,\" she said > twice.";
  const std::vector<Case> cases = {
      {"youtube", {"en", false}, &real_file, real_text},
      {"youtube", {"en", false}, &twice, twice_text},
      {"po_token_required", {"en", true}, &real_file, real_text},
      {"ww1_nl_en", {"en", false}, &twice, twice_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + (c.body == &real_file ? " real file" : " escaped twice"));
    LibraryApp lib;
    Video v;
    v.player.answer_fixture("*", c.fixture);
    v.captions.serve(c.track.lang, c.track.automatic, "", *c.body);  // the JSON form fails: XML it is
    add_episode(lib, {.video_id = "GJLlxj_dtq8"});
    Json got = lib.ok("use_youtube_track", pick("e1", c.track.lang, c.track.automatic));
    std::string joined;
    // Joining the lines leaves open where the merge breaks them; only the words and their order
    // are checked.
    for (const auto& s : got["segments"]) joined += (joined.empty() ? "" : " ") + s["text"].get<std::string>();
    EXPECT_EQ(joined, c.text);
    EXPECT_EQ(lib.ok("load_transcript", args("e1")), got);
  }
}

TEST(CaptionTracks, AStallingHostEndsWithinTheTimeLimit) {
  FakeHttp host;
  host.stall("/api/timedtext");
  // Built by hand and passed straight to fetch_caption, so neither a library nor a player reply
  // takes part in the timing.
  CaptionTrack track{host.base() + "/api/timedtext?v=vid&lang=en", "en", false};
  auto t0 = std::chrono::steady_clock::now();
  std::string message;
  // If nothing is thrown the message stays empty, and the comparison below fails.
  try {
    fetch_caption(track, std::chrono::milliseconds(400));
  } catch (const Failure& f) {
    message = f.what();
  }
  // Running out of time gives the same message as a download that fails for other reasons.
  EXPECT_EQ(message, "字幕下载失败");
  // Both forms share the one limit: the second is not asked once it is spent.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(host.hits("/api/timedtext"), 1);
  // Pins the shared constant at 30 seconds. The call above passes its own 400 ms, so it would not
  // notice a change to the constant.
  EXPECT_EQ(kCaptionTimeLimit, std::chrono::seconds(30));
}

TEST(CaptionTracks, ChoiceByLanguageOfTheVideo) {
  struct Case {
    const char* name;
    std::string title;
    std::vector<TrackSpec> tracks;
    TrackSpec chosen;
  };
  // In the first case the only automatic track is English, which outranks the written Spanish one.
  // The second has two automatic tracks, so they settle nothing and the Chinese title decides. In
  // the last, three automatic tracks leave the language open and the title is not Chinese: the
  // automatic English track is taken ahead of the written German one, which the third case takes
  // only where no English is listed.
  const std::vector<Case> cases = {
      {"single automatic track sets the language", "An English title", {{"es"}, {"en", true}}, {"en", true}},
      {"Chinese title", "人工智能的未来", {{"en"}, {"zh-Hans"}, {"en", true}, {"fr", true}}, {"zh-Hans"}},
      {"unknown language takes the first written track", "Title", {{"de"}}, {"de"}},
      {"English written before automatic", "Title", {{"fr", true}, {"es", true}, {"de"}, {"en", true}}, {"en", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryApp lib;
    Video v;
    v.player.answer("*", {200, player_reply(c.title, c.tracks)});
    // All tracks can be downloaded, so a wrong choice shows up as a wrong key and not as a failed
    // download.
    for (const auto& t : c.tracks) v.captions.serve(t.lang, t.automatic, "json3", json3({{0, 3, "Hello there."}}));
    add_episode(lib, {.video_id = "vid"});
    Json got = lib.ok("fetch_official_transcript", args("e1"));
    ASSERT_FALSE(v.captions.asked().empty());
    // The key includes the form, so this also checks that the JSON form is asked before the XML
    // one.
    EXPECT_EQ(v.captions.asked().front(), (Captions::Key{c.chosen.lang, c.chosen.automatic, "json3"}));
    EXPECT_EQ(got["language"], c.chosen.lang);
    // A Chinese transcript keeps no Chinese translation beside it.
    EXPECT_FALSE(blob(lib, "zh"));
  }
}

TEST(CaptionTracks, DownloadFormsAndFailures) {
  const std::string xml = read_file(fixture("youtube/transcript.xml.static"));
  // The whole caption file comes out as a single line from 0 to 8.939 s. The three cases that fall
  // back to XML share this result.
  const Json from_xml = Json::parse(
      R"([{"start":0.0,"end":8.939,"text":"Hey, this is just a test this is not the original transcript just something shorter, I made up for testing"}])");
  struct Case {
    const char* name;
    std::optional<std::string> json_body, xml_body;  // none: 404 with an HTML page
    std::vector<std::string> forms;                  // asked, in order
    std::optional<Json> segments;                    // none: "字幕下载失败"
  };
  // The first case serves a good XML body as well; its single expected request shows that a usable
  // JSON answer ends the download. In the fallback cases a reply with status 200 is not enough:
  // broken JSON and an empty event list both lead on to the XML form.
  const std::vector<Case> cases = {
      {"JSON form read", json3({{1.5, 3.5, "Hello there."}}), xml, {"json3"},
       Json::parse(R"([{"start":1.5,"end":3.5,"text":"Hello there."}])")},
      {"unparsable JSON falls back to XML", std::string("{\"events\":[{"), xml, {"json3", ""}, from_xml},
      {"empty JSON events fall back to XML", std::string(R"({"events":[]})"), xml, {"json3", ""}, from_xml},
      {"error page falls back to XML", std::nullopt, xml, {"json3", ""}, from_xml},
      // What a caption address that needs a token answers: an empty page, twice.
      {"empty answers fail", std::string(""), std::string(""), {"json3", ""}, std::nullopt},
      {"error pages fail", std::nullopt, std::nullopt, {"json3", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryApp lib;
    Video v;
    v.player.answer("*", {200, player_reply("Title", {{"en"}})});
    // An absent body is not served and answers 404, while an empty string is served as status 200
    // without content. The cases use both, since each has to count as a failure.
    if (c.json_body) v.captions.serve("en", false, "json3", *c.json_body);
    if (c.xml_body) v.captions.serve("en", false, "", *c.xml_body);
    add_episode(lib, {.video_id = "vid"});
    // Reads the request list anew at each call, so it must be called after the command it checks.
    auto forms = [&] {
      std::vector<std::string> out;
      for (const auto& [lang, automatic, form] : v.captions.asked()) out.push_back(form);
      return out;
    };
    if (c.segments) {
      Json got = lib.ok("use_youtube_track", pick("e1", "en", false));
      EXPECT_EQ(got["segments"], *c.segments);
      // The explicit pick leaves its marker with the value "1".
      EXPECT_EQ(blob(lib, "track-picked"), "1");
      EXPECT_EQ(forms(), c.forms);
    } else {
      EXPECT_EQ(lib.err("use_youtube_track", pick("e1", "en", false)), "字幕下载失败");
      // Checked before the next command, which downloads again and would add its own requests to
      // the list.
      EXPECT_EQ(forms(), c.forms);
      // The video does have a track here, so the automatic path reports the failed download
      // instead of answering null as it does for a video without tracks.
      EXPECT_EQ(lib.err("fetch_official_transcript", args("e1")), "字幕下载失败");
      EXPECT_TRUE(lib.ok("load_transcript", args("e1")).is_null());
      EXPECT_FALSE(blob(lib, "track-picked"));
    }
  }
}

TEST(CaptionTracks, PickingATrack) {
  LibraryApp lib;
  Video v;
  v.player.answer("*", {200, player_reply("Title", {{"en"}, {"de", true}})});
  add_episode(lib, {.video_id = "vid"});
  // Has no video id, which makes it the episode that is not a video.
  add_episode(lib, {.id = "audio"});

  // Listing the tracks of an episode without a video gives an empty list, whereas picking one
  // there is an error.
  EXPECT_EQ(lib.ok("youtube_tracks", args("audio")), Json::array());
  EXPECT_EQ(lib.err("use_youtube_track", pick("audio", "en", false)), "不是视频节目");
  EXPECT_EQ(lib.err("use_youtube_track", pick("missing", "en", false)), "节目不存在");
  EXPECT_EQ(lib.err("youtube_tracks", args("missing")), "节目不存在");
  // A pick must match a listed track in both language and automatic flag. "en" is listed as
  // written only, so asking for the automatic one fails, and the language code is compared with
  // case.
  EXPECT_EQ(lib.err("use_youtube_track", pick("e1", "en", true)), "没有这个语言的字幕");
  EXPECT_EQ(lib.err("use_youtube_track", pick("e1", "EN", false)), "没有这个语言的字幕");
  // A track that only yields blank cues is answered as empty and stores nothing.
  v.captions.serve("de", true, "json3", json3({{0, 2, "[Music]"}}));
  // The download itself worked, so the message differs from that of a failed one. "[Music]" is
  // dropped as a sound cue, which leaves no line to store.
  EXPECT_EQ(lib.err("use_youtube_track", pick("e1", "de", true)), "这条字幕是空的");
  EXPECT_TRUE(lib.ok("load_transcript", args("e1")).is_null());

  // The marker survives beside the new transcript although the save removed the old one.
  v.captions.serve("en", false, "json3", json3({{0, 3, "Hello there."}}));
  // Planted with a value other than "1", so the check below proves that this pick wrote the marker
  // and that it is not left over.
  blob_put(lib.db(), "e1", "track-picked", "auto");
  // Stands for data made from an earlier transcript. Saving a new transcript has to remove it, or
  // it would describe text that is no longer there.
  blob_put(lib.db(), "e1", "summary", "old");
  Json got = lib.ok("use_youtube_track", pick("e1", "en", false));
  EXPECT_EQ(got["source"], "youtube");
  EXPECT_EQ(blob(lib, "track-picked"), "1");
  EXPECT_FALSE(blob(lib, "summary"));

  // The player endpoint failing passes its message through.
  v.player.answer("*", {500, ""});
  // Earlier commands already read this video's tracks with success, so the error also shows that
  // the listing asks the player again rather than answering from a stored reply.
  EXPECT_EQ(lib.err("youtube_tracks", args("e1")), "YouTube 没有返回视频信息");
}

// The written Chinese track becomes the translation only when it reaches 60 % of the lines.
TEST(CaptionTracks, ChineseTrackKeptAtTheCoverageBound) {
  struct Case {
    const char* name;
    std::vector<TrackSpec> tracks;
    int reached;  // lines the served Chinese cues fall into
    std::optional<std::string> zh_from;  // the track aligned; none: no zh blob
  };
  // The bound is inclusive: 6 of 10 lines is exactly 60 % and is kept, 5 of 10 is not. With both
  // Chinese tracks reaching the same lines, zh-Hans wins although zh-TW is listed first, and zh-TW
  // serves when it is alone.
  const std::vector<Case> cases = {
      {"six of ten", {{"en"}, {"zh-TW"}, {"zh-Hans"}}, 6, "zh-Hans"},
      {"five of ten", {{"en"}, {"zh-TW"}, {"zh-Hans"}}, 5, std::nullopt},
      {"only a traditional track", {{"en"}, {"zh-TW"}}, 10, "zh-TW"},
      {"automatic Chinese never used", {{"en"}, {"zh-Hans", true}}, 10, std::nullopt},
      {"Chinese track of its own download failing", {{"en"}, {"zh-CN"}}, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryApp lib;
    Video v;
    v.player.answer("*", {200, player_reply("Title", c.tracks)});
    v.captions.serve("en", false, "json3", json3(ten_lines()));
    for (const auto& t : c.tracks) {
      // A negative count serves no Chinese body at all, so that download gets 404. The pick must
      // still succeed and keep the English transcript without a translation.
      if (t.lang == "en" || c.reached < 0) continue;
      std::vector<Segment> cues;
      for (int i = 0; i < c.reached; ++i) {
        cues.push_back({i * 2.0, i * 2.0 + 1, t.lang + "第" + std::to_string(i) + "句"});
        // Two cues in one line are joined without a space.
        if (i == 0) cues.push_back({1.0, 2.0, "续"});
      }
      v.captions.serve(t.lang, t.automatic, "json3", json3(cues));
    }
    add_episode(lib, {.video_id = "vid"});
    Json got = lib.ok("use_youtube_track", pick("e1", "en", false));
    // The expected translation has one entry per line, so the comparison makes sense only while
    // the transcript keeps its ten lines.
    ASSERT_EQ(got["segments"].size(), 10u);
    if (!c.zh_from) {
      EXPECT_FALSE(blob(lib, "zh"));
      EXPECT_FALSE(blob(lib, "zh-engine"));
      continue;
    }
    // The translation is an array parallel to the lines, with null where no Chinese cue falls. For
    // six of ten it begins "zh-Hans第0句续", "zh-Hans第1句" and ends with four nulls.
    Json want = Json::array();
    for (int i = 0; i < 10; ++i)
      want.push_back(i < c.reached ? Json(*c.zh_from + "第" + std::to_string(i) + "句" + (i == 0 ? "续" : "")) : Json(nullptr));
    EXPECT_EQ(Json::parse(blob(lib, "zh").value_or("null")), want);
    // Records where the translation came from; it is stored and left out together with the "zh"
    // blob.
    EXPECT_EQ(blob(lib, "zh-engine"), "youtube");
    EXPECT_EQ(blob(lib, "track-picked"), "1");
  }
}

TEST(CaptionTracks, ChineseTranscriptKeepsNoTranslation) {
  LibraryApp lib;
  Video v;
  v.player.answer("*", {200, player_reply("Title", {{"en"}, {"zh-CN"}})});
  // Both tracks can be downloaded, so the single request at the end reflects a decision and not a
  // missing body.
  v.captions.serve("zh-CN", false, "json3", json3({{0, 2, "你好。"}}));
  v.captions.serve("en", false, "json3", json3({{0, 2, "Hello."}}));
  add_episode(lib, {.video_id = "vid"});
  EXPECT_EQ(lib.ok("use_youtube_track", pick("e1", "zh-CN", false))["language"], "zh-CN");
  EXPECT_FALSE(blob(lib, "zh"));
  EXPECT_EQ(v.captions.asked().size(), 1u);  // the English track is never fetched
}

namespace {

// Feeds, the transcript service and close-reading pages on one fake server; every request
// that leaves the process would also pass the recording proxy.
struct Official {
  // An empty proxy address is stored on entry and again on exit, so requests go straight to the
  // fake server and a later test finds no proxy set.
  Official() { store_proxy(""); }
  ~Official() { store_proxy(""); }
  FakeHttp http;
  std::string url(const std::string& path) const { return http.base() + path; }
};

}  // namespace

TEST(OfficialTranscript, NoSourceAsksNothing) {
  LibraryApp lib;
  FakeProxy proxy;
  // Set before the first command. A request to any web address would show up in the proxy's list,
  // so an empty list at the end means nothing was asked.
  store_proxy("http://" + proxy.address());
  // None of these episodes has a transcript address, a page link or a video id. A type by itself,
  // even one that names a service, gives nothing to ask.
  for (std::optional<std::string> type : {std::optional<std::string>(), std::optional<std::string>("text/vtt"),
                                          std::optional<std::string>("morvel"), std::optional<std::string>("quillnest")}) {
    add_episode(lib, {.transcript_type = type});
    EXPECT_TRUE(lib.ok("fetch_official_transcript", args("e1")).is_null()) << type.value_or("none");
  }
  // Reset by hand, as no Official object is there to do it.
  store_proxy("");
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_TRUE(lib.ok("load_transcript", args("e1")).is_null());
  EXPECT_EQ(lib.err("fetch_official_transcript", args("missing")), "节目不存在");
}

TEST(OfficialTranscript, OnlyWebAddressesAreRead) {
  LibraryApp lib;
  Official o;
  // The first address is plain http and passes the check, so the rule has to hold for the redirect
  // target as well.
  o.http.redirect("/moved", "file:///etc/passwd");
  for (const std::string& address : {std::string("file:///etc/passwd"), o.url("/moved")}) {
    SCOPED_TRACE(address);
    // Run without a type and with the JSON type, so the address rule is checked for both ways of
    // reading a feed file.
    for (std::optional<std::string> type : {std::optional<std::string>(), std::optional<std::string>("application/json")}) {
      add_episode(lib, {.transcript_url = address, .transcript_type = type});
      std::string message = lib.err("fetch_official_transcript", args("e1"));
      EXPECT_NE(message.find("只支持 http 和 https 地址"), std::string::npos) << message;
      // Entries of that file commonly start with "root:", so finding it would mean file contents
      // had reached the message.
      EXPECT_EQ(message.find("root:"), std::string::npos);
      EXPECT_TRUE(lib.ok("load_transcript", args("e1")).is_null());
    }
  }
}

TEST(OfficialTranscript, FeedFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
    std::string body;
    std::string content_type;
    Json first;  // first stored line, or null for a null answer
    // Left empty, the second line is not looked at.
    std::string second = "";  // text the second line holds
  };
  // The episode's type decides how a body is read, not the reply's content type: the last case is
  // valid JSON sent as application/json, yet gives nothing because the episode names no type. A
  // JSON line without an end that has no successor lasts 2 s, hence 12 to 14.
  const std::vector<Case> cases = {
      {"WebVTT", "text/vtt", read_file(fixture("subtitles/vtt-wpt/timings-omitted-hours.vtt")), "text/vtt",
       Json::parse(R"({"start":0.0,"end":1.0,"text":"text1 text2 text3"})")},
      {"SRT in windows-1252", "application/x-subrip", read_file(fixture("subtitles/srt-pysrt/windows-1252.srt")),
       "text/plain; charset=windows-1252",
       Json::parse(R"({"start":1.0,"end":4.0,"text":"Downloaded From www.AllSubs.org"})"), "DES ÉVÉNEMENTS QUI ONT EXISTÉ."},
      {"JSON by its type", "application/json", read_file(fixture("subtitles/json-podcast20/spec-example-transcript.json")),
       "application/json", Json::parse(R"({"start":0.5,"end":2.5,"text":"I am your father."})")},
      {"JSON line without end", "application/json", R"({"segments":[{"startTime":12.0,"body":"Only line."}]})",
       "application/json", Json::parse(R"({"start":12.0,"end":14.0,"text":"Only line."})")},
      {"HTML page gives nothing", std::nullopt, "<html><body>Sign in</body></html>", "text/html", nullptr},
      {"JSON read as cues when the type says nothing", std::nullopt, R"({"segments":[{"startTime":1,"body":"x"}]})",
       "application/json", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryApp lib;
    Official o;
    o.http.route("/t", 200, c.body, c.content_type);
    add_episode(lib, {.transcript_url = o.url("/t"), .transcript_type = c.type});
    Json got = lib.ok("fetch_official_transcript", args("e1"));
    // An unusable body answered with status 200 gives null and stores nothing; it is not reported
    // as an error.
    if (c.first.is_null()) {
      EXPECT_TRUE(got.is_null());
      EXPECT_TRUE(lib.ok("load_transcript", args("e1")).is_null());
      continue;
    }
    EXPECT_EQ(got["source"], "rss");
    // A feed file's language is not worked out here, so "auto" is stored.
    EXPECT_EQ(got["language"], "auto");
    ASSERT_FALSE(got["segments"].empty());
    EXPECT_EQ(got["segments"][0], c.first);
    if (!c.second.empty()) {
      EXPECT_NE(got["segments"][1]["text"].get<std::string>().find(c.second), std::string::npos) << got["segments"][1];
    }
    EXPECT_EQ(lib.ok("load_transcript", args("e1")), got);
  }
  // An error status is the shared client's failure.
  LibraryApp lib;
  Official o;
  o.http.route("/gone", 404, "no");
  add_episode(lib, {.transcript_url = o.url("/gone")});
  // Unlike an unusable body, a failing status is an error, and its message carries both the status
  // and the address.
  EXPECT_EQ(lib.err("fetch_official_transcript", args("e1")), "请求失败（404）：" + o.url("/gone"));
}

TEST(OfficialTranscript, TranscriptServiceAndCloseReadingPages) {
  const std::string service = R"({"data":{"transcript":{"segments":[
      {"text":"Welcome to the show and thanks for being here with us today","start_seconds":0},
      {"text":"this is the second item","start_seconds":5},{"text":"  ","start_seconds":7},
      {"text":"and a third","start_seconds":9}]}}})";
  // The first two rows are headings that must not reach the transcript. What remains is three
  // sentences, matching the three lines expected below.
  const std::string body_text = "Podcast Transcript\n# Episode 12\nFirst sentence of the page is here. " +
                                std::string(150, 'a') + " ends. Last one here.";
  // The class stands second in the attribute, so the text has to be found by one class among
  // several.
  const std::string page = "<html><body><div class=\"x transcript-text\">" + body_text + "</div></body></html>";

  LibraryApp lib;
  Official o;
  o.http.route("/svc", 200, service, "application/json");
  o.http.route("/page", 200, page, "text/html");
  o.http.route("/feed.vtt", 200, "<html>not a transcript</html>", "text/html");
  o.http.route("/bad-json", 200, "<html>", "text/html");

  // The service's items: each ends where the next starts, the last 8 s after its start;
  // merged in sparse mode, where a line spans at most 12 s.
  add_episode(lib, {.transcript_url = o.url("/svc"), .transcript_type = "quillnest"});
  Json got = lib.ok("fetch_official_transcript", args("e1"));
  EXPECT_EQ(got["source"], "quillnest");
  EXPECT_EQ(got["language"], "en");
  // The blank item at 7 s is dropped before the ends are set, so the second item runs from 5 to 9
  // and the first line covers 0 to 9. Adding the third item, 9 to 17, would make a line of 17 s,
  // over the limit of 12, so it stands alone.
  EXPECT_EQ(got["segments"], Json::parse(R"([{"start":0.0,"end":9.0,"text":"Welcome to the show and thanks for being here with us today this is the second item"},
      {"start":9.0,"end":17.0,"text":"and a third"}])"));

  add_episode(lib, {.transcript_url = o.url("/bad-json"), .transcript_type = "quillnest"});
  // A service reply that is not JSON is an error, while a feed file that cannot be used is passed
  // over.
  EXPECT_NE(lib.err("fetch_official_transcript", args("e1")).find("JSON"), std::string::npos);

  // Close-reading page: headers dropped, the text spread over at least 60 s; a feed file
  // that gives nothing moves on to the page.
  for (auto [id, duration, end] : {std::tuple<std::string, std::optional<double>, double>{"p30", 30.0, 60.0},
                                   {"pnone", std::nullopt, 3600.0}}) {
    add_episode(lib, {.id = id, .transcript_url = o.url("/feed.vtt"), .transcript_type = "morvel", .link = o.url("/page"),
                      .duration = duration});
    got = lib.ok("fetch_official_transcript", args(id));
    EXPECT_EQ(got["source"], "morvel");
    EXPECT_EQ(got["language"], "auto");
    ASSERT_EQ(got["segments"].size(), 3u);
    EXPECT_EQ(got["segments"][0]["text"], "First sentence of the page is here.");
    EXPECT_EQ(got["segments"][0]["start"], 0.0);
    // The last line ends at the assumed length of the episode: a duration of 30 s is raised to 60,
    // and a missing one counts as 3600.
    EXPECT_EQ(got["segments"][2]["end"], end);
  }
  add_episode(lib, {.transcript_type = "morvel", .link = o.url("/feed.vtt")});
  EXPECT_TRUE(lib.ok("fetch_official_transcript", args("e1")).is_null());  // no transcript on the page
  add_episode(lib, {.transcript_type = "morvel", .link = o.url("/missing")});
  // A page that cannot be fetched is an error, in contrast to the page above that loads but holds
  // no transcript.
  EXPECT_EQ(lib.err("fetch_official_transcript", args("e1")), "请求失败（404）：" + o.url("/missing"));
}

TEST(OfficialTranscript, VideoWithoutTracksFallsToItsType) {
  LibraryApp lib;
  Video v;
  Official o;
  // A reply that lists no caption tracks, so the command has to look beyond the player.
  v.player.answer_fixture("*", "transcripts_disabled");
  o.http.route("/svc", 200, R"({"data":{"transcript":{"segments":[{"text":"From the service.","start_seconds":1}]}}})",
               "application/json");
  o.http.route("/feed", 200, "00:01.000 --> 00:02.000\nFrom the feed.\n");
  // A feed file is never read for a video.
  add_episode(lib, {.video_id = "vid", .transcript_url = o.url("/feed")});
  EXPECT_TRUE(lib.ok("fetch_official_transcript", args("e1")).is_null());
  // The null answer alone could also come from a file that was read and found useless; the hit
  // count shows it was not requested.
  EXPECT_EQ(o.http.hits("/feed"), 0);
  // The same episode is stored again with a service type, and that source is used for a video too.
  add_episode(lib, {.video_id = "vid", .transcript_url = o.url("/svc"), .transcript_type = "quillnest"});
  Json got = lib.ok("fetch_official_transcript", args("e1"));
  EXPECT_EQ(got["source"], "quillnest");
  // The only item has no successor, so it ends 8 s after its start: 1 + 8 = 9.
  EXPECT_EQ(got["segments"], Json::parse(R"([{"start":1.0,"end":9.0,"text":"From the service."}])"));
}
