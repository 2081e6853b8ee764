// The shared-transcript service against a fake service on 127.0.0.1: share keys, the
// request bodies byte for byte, the strict reply readers and the five commands.
#include "library/lib.h"
#include "library/library.h"
#include "support/library_fixture.h"
#include "library/library_text.h"
#include "base/model.h"
#include "transcripts/shared.h"
#include "support/fake_http.h"
#include "library/transcript.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace vernair;
using vernair::test::LibraryApp;

namespace {

// One request as the fake service got it. The target keeps the query string with its
// percent-encoding, so tests can compare the exact address.
struct Seen {
  std::string method, target, body, type;
};

// One reply to give. The delay holds it back: 1500 ms is well past the 400 ms limits the fixture
// sets.
struct Scripted {
  int status = 200;
  std::string body;
  int delay_ms = 0;
};

// The sharing service: every path answers its scripted replies in turn (the last repeats)
// and records what it was asked.
class FakeShare {
 public:
  // GET and POST share one handler and one set of replies, chosen by path alone. Tests check the
  // method through the recorded request.
  FakeShare() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Scripted r;
      {
        std::lock_guard g(m_);
        seen_.push_back({req.method, req.target, req.body, req.get_header_value("Content-Type")});
        // A path with no script gets an empty list here and answers 404. Its request has been
        // recorded by then, so count() includes it.
        auto& list = replies_[req.path];
        if (list.empty()) {
          res.status = 404;
          return;
        }
        // With replies A and B, the first request takes A and removes it, and the second and later
        // ones get B.
        r = list.size() > 1 ? list.front() : list.back();
        if (list.size() > 1) list.erase(list.begin());
      }
      // The sleep comes after the lock is released, so a test can read seen() or script new
      // replies while a slow answer is pending.
      if (r.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
      res.status = r.status;
      res.set_content(r.body, "application/json");
    };
    http_.server().Get(".*", handler);
    http_.server().Post(".*", handler);
  }
  // Replaces whatever is left of the path's earlier script, including a last reply that was still
  // repeating.
  void on(const std::string& path, std::vector<Scripted> replies) {
    std::lock_guard g(m_);
    replies_[path] = std::move(replies);
  }
  std::vector<Seen> seen() const {
    std::lock_guard g(m_);
    return seen_;
  }
  size_t count() const { return seen().size(); }

 private:
  mutable std::mutex m_;
  std::map<std::string, std::vector<Scripted>> replies_;
  std::vector<Seen> seen_;
  // Declared after the mutex, the replies and the records, so it is destroyed before the data its
  // handler uses.
  test::FakeHttp http_;

 public:
  // Needs the base address of http_, so it must be declared after it.
  test::ScopedService service{"maker-share", http_.base()};
};

// An episode with two share keys, one from the guid and one from the audio address. Tests add a
// video_id for a third, or clear both for none. The quotes in the title exercise JSON escaping.
Episode episode(const std::string& id) {
  Episode e;
  e.id = id;
  e.show_id = "show1";
  e.guid = "guid-" + id;
  e.title = "Title \"" + id + "\"";
  e.audio_url = "https://cdn.test/" + id + ".mp3";
  return e;
}

// Each test gets its own library and its own fake service. Commands run through lib, and what
// reached the service is read from share.
class Shared : public ::testing::Test {
 protected:
  void SetUp() override {
    Show show;
    show.id = "show1";
    show.kind = "rss";
    show.title = "The Show";
    show.feed_url = "https://feeds.test/show1";
    // Episodes made by episode() belong to show1, and the upload tests expect its title, "The
    // Show", in the request bodies.
    store_fetched_show(lib.state(), show, {});
  }
  void add(const Episode& e) { upsert_episodes(lib.db(), {e}); }
  // Line i runs from second i to i + 1, so ten lines end at 10. A last_end above 0 moves the end
  // of the final line.
  void transcript(const std::string& id, const std::string& source, size_t lines, double last_end = 0) {
    std::vector<Segment> segs;
    for (size_t i = 0; i < lines; ++i) segs.push_back({double(i), double(i + 1), "line " + std::to_string(i)});
    if (last_end > 0 && !segs.empty()) segs.back().end = last_end;
    save_transcript(lib.db(), {id, source, "en", segs});
  }
  // With three arguments blob stores a value, with two it reads one back.
  void blob(const std::string& id, const std::string& kind, const std::string& data) { blob_put(lib.db(), id, kind, data); }
  std::optional<std::string> blob(const std::string& id, const std::string& kind) { return blob_get(lib.db(), id, kind); }
  void settings(const std::string& text) { settings_put(lib.db(), "app", text); }
  // Builds the stored translation as JSON text: zh_list(3, 2) gives two translated items and a
  // null. The last argument is raw JSON, so an empty text has to be passed with its quotes.
  static std::string zh_list(size_t n, size_t translated, const char* untranslated = "null") {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) {
      if (i) s += ",";
      s += i < translated ? "\"译" + std::to_string(i) + "\"" : untranslated;
    }
    return s + "]";
  }

  LibraryApp lib;
  FakeShare share;
  // Keeps the time-out tests short.
  ScopedShareTimeLimits limits{{std::chrono::milliseconds(400), std::chrono::milliseconds(400), std::chrono::milliseconds(400)}};
};

// A usable reply in the object form, with its members out of the usual order and one unknown
// member, "extra". The reader has to accept both.
const char* kHit =
    R"({"extra":{"a":[1,2]},"language":"en","source":"whisper","segments":[{"text":"Hi","end":2,"start":0.5}],)"
    R"("translation":{"items":["你好"],"lang":"zh-TW"}})";

}  // namespace

// Keys come in a fixed order: video, mv, guid, audio. The guid and the audio address are both
// "abc", so they share one hash and differ only in prefix. The type is compared with its case:
// "morvel" adds the mv key, "Morvel" does not. An empty guid yields neither an mv nor a guid key.
TEST(ShareKeys, FollowTheEpisodesIdentifiers) {
  Episode e;
  e.guid = "abc";
  e.video_id = "vid";
  e.audio_url = "abc";
  const std::string h = "a9993e364706816aba3e25717850c26c9cd0d89d";  // SHA-1 of "abc"
  struct Case {
    std::optional<std::string> type;
    std::string guid;
    bool video, audio;
    std::vector<std::string> keys;
  };
  std::vector<Case> cases = {
      {"morvel", "abc", true, true, {"yt:vid", "mv:abc", "guid:" + h, "audio:" + h}},
      {"quillnest", "abc", false, false, {"mv:abc", "guid:" + h}},
      {"morvel-rss", "", true, true, {"yt:vid", "audio:" + h}},
      {"Morvel", "abc", true, true, {"yt:vid", "guid:" + h, "audio:" + h}},
      {std::nullopt, "abc", true, true, {"yt:vid", "guid:" + h, "audio:" + h}},
      {std::nullopt, "", false, true, {"audio:" + h}},
      {"morvel", "", false, false, {}},
  };
  for (const auto& c : cases) {
    // Starts from the full episode each round, so a field cleared for one case is back for the
    // next.
    Episode x = e;
    x.transcript_type = c.type;
    x.guid = c.guid;
    if (!c.video) x.video_id.reset();
    if (!c.audio) x.audio_url.reset();
    EXPECT_EQ(share_keys(x), c.keys) << c.type.value_or("(none)") << " guid=" << c.guid;
  }
  // The guid is hashed exactly as stored.
  e.guid = " abc";
  // Without a type the keys are video, guid and audio, so index 1 is the guid key. The leading
  // space must change its hash, which shows that no trimming takes place.
  e.transcript_type.reset();
  EXPECT_NE(share_keys(e)[1], "guid:" + h);
  // A space becomes %20, not "+", and é is escaped as its two UTF-8 bytes, while ~ _ . and - stay
  // as they are.
  EXPECT_EQ(share_key_query({"yt:a b", "guid:é~_.-"}), "key=yt%3Aa%20b&key=guid%3A%C3%A9~_.-");
}

// The last case has no standard phrase and gets the placeholder text instead.
TEST(ShareStatus, CarriesTheReasonPhrase) {
  EXPECT_EQ(share_status_text("shared transcripts", 404), "shared transcripts: HTTP 404 Not Found");
  EXPECT_EQ(share_status_text("shared guides", 503), "shared guides: HTTP 503 Service Unavailable");
  EXPECT_EQ(share_status_text("shared guides", 429), "shared guides: HTTP 429 Too Many Requests");
  EXPECT_EQ(share_status_text("shared transcripts", 599), "shared transcripts: HTTP 599 <unknown status code>");
}

// Compares whole strings because the order of members, the spelling of numbers (0 becomes 0.0) and
// unescaped Chinese are part of what is checked. Parsing the body first would hide a change in any
// of them.
TEST(ShareBodies, AreWrittenByteForByte) {
  SharedUpload u;
  u.keys = {"yt:v", "audio:x"};
  u.title = "A \"quoted\" \\ title\n";
  u.show = "";
  u.duration = 12.5;
  u.source = "whisper";
  u.model = "";
  u.language = "en";
  u.segments = {{0, 1, "Hi/你好\t"}, {1, 2.25, "x"}};
  u.install = "id-1";
  EXPECT_EQ(transcript_upload_body(u),
            R"({"keys":["yt:v","audio:x"],"title":"A \"quoted\" \\ title\n","show":"","duration":12.5,)"
            R"("source":"whisper","model":"","language":"en","segments":[{"start":0.0,"end":1.0,"text":"Hi/你好\t"},)"
            R"({"start":1.0,"end":2.25,"text":"x"}],"translation":null,"client":{"app":"vernair","version":"0.2.8","install":"id-1"}})");
  // An empty translation model is left out altogether, unlike the transcript's own model, which is
  // written as "". An untranslated line stays in the list as null, so items still match segments
  // by position.
  u.translation = SharedTranslation{"zh-CN", "llm", "", {"一", std::nullopt}};
  EXPECT_NE(transcript_upload_body(u).find(R"("translation":{"lang":"zh-CN","engine":"llm","items":["一",null]},)"),
            std::string::npos);
  u.translation->model = "gpt";
  EXPECT_NE(transcript_upload_body(u).find(R"({"lang":"zh-CN","engine":"llm","model":"gpt","items":)"), std::string::npos);

  EXPECT_EQ(exists_body({"a", "b"}), R"({"keys":["a","b"]})");
  // The guide body has its members in alphabetical order, unlike the transcript body. The text
  // keeps its leading space and final newline.
  EXPECT_EQ(guide_upload_body({"yt:v"}, "id-1", "", "Show", " guide\n", "T"),
            R"({"client":{"app":"vernair","install":"id-1","version":"0.2.8"},"keys":["yt:v"],"lang":"zh","model":"",)"
            R"("show":"Show","text":" guide\n","title":"T"})");
}

// The result is the larger of the episode's duration and the end of the segments, but never under
// 1: an end at 0.4 gives 1.0, and 30 against 42 gives 42.
TEST(ShareDuration, TakesTheLargerAndAtLeastOneSecond) {
  Episode e;
  EXPECT_EQ(upload_duration(e, {{0, 0.4, "a"}}), 1.0);
  EXPECT_EQ(upload_duration(e, {}), 1.0);
  e.duration = 30;
  EXPECT_EQ(upload_duration(e, {{0, 42, "a"}}), 42);
  EXPECT_EQ(upload_duration(e, {{0, 3, "a"}}), 30);
  // A duration that is not a number must not win or spread into the result, so the segment's end,
  // 3, is used.
  e.duration = std::nan("");
  EXPECT_EQ(upload_duration(e, {{0, 3, "a"}}), 3);
}

// Follows one reply into the database: the source gains the prefix "shared:", the unknown member
// is dropped, and the zh-TW translation is stored beside the transcript.
TEST_F(Shared, LookupStoresAHitWithItsTranslation) {
  Episode e = episode("e1");
  e.video_id = "vid";
  add(e);
  share.on("/api/v1/transcripts", {{200, kHit}});
  Json t = lib.ok("shared_transcript", R"({"episodeId":"e1"})");
  EXPECT_EQ(dump_json(t), R"({"episodeId":"e1","source":"shared:whisper","language":"en","segments":[{"start":0.5,"end":2.0,"text":"Hi"}]})");
  auto seen = share.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The keys are sent in the order share_keys gives them, video first, with each colon escaped as
  // %3A.
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v1/transcripts?key=yt%3Avid&key=guid%3A" + sha1_hex("guid-e1") + "&key=audio%3A" +
                                sha1_hex("https://cdn.test/e1.mp3"));
  auto stored = load_transcript_row(lib.db(), "e1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->source, "shared:whisper");
  EXPECT_EQ(blob("e1", "zh"), R"(["你好"])");
  // The engine is recorded as "shared", which sets a fetched translation apart from one made here.
  EXPECT_EQ(blob("e1", "zh-engine"), "shared");
}

// A translation is kept if its language is Chinese and it has one item per segment; null items are
// allowed. Otherwise the translation alone is dropped and the transcript is still stored.
TEST_F(Shared, LookupKeepsOnlyAUsableChineseTranslation) {
  struct Case {
    const char* reply;
    bool zh;
  };
  // Segments may be given as [start, end, text] lists, and the last case writes the whole reply
  // and its translation as lists too. The third case has one item for two segments and is refused.
  std::vector<Case> cases = {
      {R"({"source":"s","language":"en","segments":[[0,1,"a"],[1,2,"b"]],"translation":{"lang":"zh","items":["甲",null]}})", true},
      {R"({"source":"s","language":"en","segments":[[0,1,"a"],[1,2,"b"]],"translation":{"lang":"en","items":["a","b"]}})", false},
      {R"({"source":"s","language":"en","segments":[[0,1,"a"],[1,2,"b"]],"translation":{"lang":"zh-CN","items":["甲"]}})", false},
      {R"({"source":"s","language":"en","segments":[[0,1,"a"],[1,2,"b"]],"translation":null})", false},
      {R"(["s","en",[{"start":0,"end":1,"text":"a"},{"start":1,"end":2,"text":"b"}],["zh-TW",["甲","乙"]]])", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new episode for each case, since an episode that already has a transcript would answer
    // null.
    std::string id = "t" + std::to_string(n++);
    add(episode(id));
    share.on("/api/v1/transcripts", {{200, c.reply}});
    Json t = lib.ok("shared_transcript", R"({"episodeId":")" + id + R"("})");
    ASSERT_TRUE(t.is_object()) << c.reply;
    EXPECT_EQ(t["source"], "shared:s");
    EXPECT_EQ(t["segments"].size(), 2u);
    EXPECT_EQ(blob(id, "zh").has_value(), c.zh) << c.reply;
    EXPECT_EQ(blob(id, "zh-engine").has_value(), c.zh) << c.reply;
  }
}

// One bad part spoils the whole reply: no segments, a repeated member, text after the JSON, a
// number written as a string, a wrong item type or one element too many. A good body under status
// 404 counts for nothing either.
TEST_F(Shared, UnusableLookupsAnswerNullAndStoreNothing) {
  add(episode("e1"));
  std::vector<Scripted> replies = {
      {200, R"({"source":"s","language":"en","segments":[]})"},
      {200, R"({"source":"s","language":"en"})"},
      {200, R"({"source":"s","source":"t","language":"en","segments":[[0,1,"a"]]})"},
      {200, R"({"source":"s","language":"en","segments":[{"start":0,"start":1,"end":1,"text":"a"}]})"},
      {200, R"({"source":"s","language":"en","segments":[[0,1,"a"]]} x)"},
      {200, R"({"source":"s","language":"en","segments":[{"start":"0","end":1,"text":"a"}]})"},
      {200, R"({"source":"s","language":"en","segments":[[0,1,"a"]],"translation":{"lang":"zh","items":[1]}})"},
      {200, R"(["s","en",[[0,1,"a"]],null,"extra"])"},
      {200, "not json"},
      // Lines held to the times every transcript is: one ending before it starts, one of 1e308 s.
      {200, R"({"source":"s","language":"en","segments":[[0,1,"a"],[5,2,"b"]]})"},
      {200, R"({"source":"s","language":"en","segments":[[0,1e308,"a"]]})"},
      {200, R"({"source":"s","language":"en","segments":[[-3,1,"a"]],"translation":{"lang":"zh","items":["甲"]}})"},
      {404, R"({"source":"s","language":"en","segments":[[0,1,"a"]]})"},
      {500, ""},
  };
  for (size_t i = 0; i < replies.size(); ++i) {
    share.on("/api/v1/transcripts", {replies[i]});
    EXPECT_EQ(lib.ok("shared_transcript", R"({"episodeId":"e1"})"), Json(nullptr)) << replies[i].body;
  }
  EXPECT_FALSE(load_transcript_row(lib.db(), "e1"));
  // As many requests as cases shows that each null came from a reply, not from a lookup that was
  // never sent.
  EXPECT_EQ(share.count(), replies.size());

  // Past its time limit a lookup is nothing found.
  share.on("/api/v1/transcripts", {{200, kHit, 1500}});
  // The reply is held for 1500 ms against a limit of 400 ms. Answering in under 1400 ms shows that
  // the lookup gave up instead of waiting for it.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lib.ok("shared_transcript", R"({"episodeId":"e1"})"), Json(nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
  EXPECT_FALSE(load_transcript_row(lib.db(), "e1"));
}

// The reply here is usable, so the null comes from the stored transcript alone. The user's own
// translation has to stay as well, since it belongs to that transcript's lines.
TEST_F(Shared, LookupNeverReplacesAStoredTranscript) {
  add(episode("e1"));
  transcript("e1", "youtube", 1);
  blob("e1", "zh", R"(["我的译文"])");
  share.on("/api/v1/transcripts", {{200, kHit}});
  EXPECT_EQ(lib.ok("shared_transcript", R"({"episodeId":"e1"})"), Json(nullptr));
  EXPECT_EQ(load_transcript_row(lib.db(), "e1")->source, "youtube");
  EXPECT_EQ(blob("e1", "zh"), R"(["我的译文"])");
  // The function beneath the command keeps the same rule when called directly.
  EXPECT_FALSE(fetch_shared_transcript(lib.state(), *episode_by_id(lib.db(), "e1")));
}

// With no video, guid or audio address there is no key to ask with: the answer is null and no
// request is sent. An unknown episode is an error instead.
TEST_F(Shared, LookupWithoutKeysOrEpisode) {
  Episode e = episode("bare");
  e.guid = "";
  e.audio_url.reset();
  add(e);
  EXPECT_EQ(lib.ok("shared_transcript", R"({"episodeId":"bare"})"), Json(nullptr));
  EXPECT_EQ(lib.ok("shared_guide", R"({"episodeId":"bare"})"), Json(nullptr));
  EXPECT_EQ(share.count(), 0u);
  EXPECT_EQ(lib.err("shared_transcript", R"({"episodeId":"nope"})"), "节目不存在");
  EXPECT_EQ(lib.err("shared_guide", R"({"episodeId":"nope"})"), "节目不存在");
}

// Two limits meet here: only the first 200 ids are looked at, and their keys go out in requests of
// at most 400.
TEST_F(Shared, ExistsMarksEpisodesChunkByChunk) {
  Json ids = Json::array();
  for (int i = 0; i < 250; ++i) {
    std::string id = "x" + std::to_string(i);
    Episode e = episode(id);
    e.video_id = "v" + id;
    add(e);  // three keys each: 600 keys for the first 200 episodes
    ids.push_back(id);
  }
  // After both insertions the list starts x0, missing, x0, x1, so the first 200 ids end at x197.
  // The unknown id uses up a place but brings no keys.
  ids.insert(ids.begin() + 1, "missing");
  ids.insert(ids.begin() + 2, "x0");  // asked twice: answered twice
  std::string k0 = "guid:" + sha1_hex("guid-x0");
  std::string k150 = "audio:" + sha1_hex("https://cdn.test/x150.mp3");
  std::string k210 = "guid:" + sha1_hex("guid-x210");
  // The first reply also names a key that was not asked for and one of an episode past the cut;
  // neither may show up in the answer. The key of x150 is about the 455th, so it belongs to the
  // second request.
  share.on("/api/v1/transcripts/exists", {{200, Json{{"found", {k0, k210, "other"}}}.dump()},
                                          {200, Json{{"found", Json::array({k150})}}.dump()}});
  Json a = lib.ok("shared_exists", Json{{"episodeIds", ids}}.dump());
  auto seen = share.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].type, "application/json");
  Json first = Json::parse(seen[0].body), second = Json::parse(seen[1].body);
  EXPECT_EQ(first["keys"].size(), 400u);
  // 198 distinct episodes among the first 200 ids, plus x0 again: 199 × 3 keys.
  EXPECT_EQ(second["keys"].size(), 199u * 3 - 400);
  // Keys stay grouped by episode, in the order share_keys gives: the video key of x0, then its
  // guid key.
  EXPECT_EQ(first["keys"][0], "yt:vx0");
  EXPECT_EQ(first["keys"][1], k0);
  // The answer follows the order of the ids asked, not the order of the keys found.
  EXPECT_EQ(a, Json::array({"x0", "x0", "x150"}));  // x210 lies beyond the first 200 ids
}

// 200 episodes with three keys each make 600 keys, so requests of 400 and 200. The second reply is
// unreadable, yet x1 from the first is still answered and the command does not fail.
TEST_F(Shared, ExistsStopsAtAFailedChunkAndSkipsKeylessEpisodes) {
  for (int i = 0; i < 200; ++i) {
    Episode e = episode("x" + std::to_string(i));
    e.video_id = "v" + e.id;
    add(e);
  }
  Json ids = Json::array();
  for (int i = 0; i < 200; ++i) ids.push_back("x" + std::to_string(i));
  std::string k1 = "guid:" + sha1_hex("guid-x1");
  share.on("/api/v1/transcripts/exists", {{200, Json{{"found", {k1}}}.dump()}, {200, R"({"found":"x"})"}});
  EXPECT_EQ(lib.ok("shared_exists", Json{{"episodeIds", ids}}.dump()), Json::array({"x1"}));
  EXPECT_EQ(share.count(), 2u);

  Episode bare = episode("bare");
  bare.guid = "";
  bare.audio_url.reset();
  add(bare);
  EXPECT_EQ(lib.ok("shared_exists", R"({"episodeIds":["bare","missing"]})"), Json::array());
  // Still 2: a list that yields no keys sends no request.
  EXPECT_EQ(share.count(), 2u);
}

// Goes from skipped to uploaded by changing the stored translation alone, then checks the body
// against the stored records.
TEST_F(Shared, ShareTranslationUploadsExactlyWhatIsStored) {
  Episode e = episode("e1");
  add(e);
  save_transcript(lib.db(), {"e1", "whisper", "en", {{0, 0.2, "a \"b\""}, {0.2, 0.4, "c"}}});
  blob("e1", "zh", R"(["甲",""])");  // 1 of 2: below 90 %
  // This record overrides the transcript's own source: the upload below says qwen3 with this
  // model, although the transcript was saved as whisper.
  blob("e1", "asr-meta", R"({"source":"qwen3","model":"Qwen3-ASR 0.6B"})");
  settings_put(lib.db(), "install", "inst-1");
  EXPECT_EQ(lib.ok("share_translation", R"({"episodeId":"e1","engine":"llm","model":"m"})"), "skipped");
  EXPECT_EQ(share.count(), 0u);

  // A null counts as untranslated just as the empty text did, so it is again 1 of 2.
  blob("e1", "zh", R"(["甲",null])");
  EXPECT_EQ(lib.ok("share_translation", R"({"episodeId":"e1","engine":"llm","model":"m"})"), "skipped");
  blob("e1", "zh", R"(["甲","乙"])");
  share.on("/api/v1/transcripts", {{200, R"({"ok":true})"}});
  EXPECT_EQ(lib.ok("share_translation", R"({"episodeId":"e1","engine":"llm","model":""})"), "");
  auto seen = share.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/transcripts");
  EXPECT_EQ(seen[0].type, "application/json");
  // The lines end at 0.4 s, so the duration is raised to 1.0. The model passed to the command is
  // empty and therefore missing from the translation, while the top-level model comes from
  // asr-meta.
  EXPECT_EQ(seen[0].body,
            R"({"keys":["guid:)" + sha1_hex("guid-e1") + R"(","audio:)" + sha1_hex("https://cdn.test/e1.mp3") +
                R"("],"title":"Title \"e1\"","show":"The Show","duration":1.0,"source":"qwen3","model":"Qwen3-ASR 0.6B",)"
                R"("language":"en","segments":[{"start":0.0,"end":0.2,"text":"a \"b\""},{"start":0.2,"end":0.4,"text":"c"}],)"
                R"("translation":{"lang":"zh-CN","engine":"llm","items":["甲","乙"]},)"
                R"("client":{"app":"vernair","version":"0.2.8","install":"inst-1"}})");

  // The answer is the reply's action. A missing or null one gives an empty text, and the list form
  // is read by position.
  share.on("/api/v1/transcripts", {{200, R"({"action":"created"})"}, {200, R"({"action":null})"}, {200, R"(["merged"])"}});
  EXPECT_EQ(lib.ok("share_translation", R"({"episodeId":"e1","engine":"google","model":""})"), "created");
  EXPECT_EQ(lib.ok("share_translation", R"({"episodeId":"e1","engine":"google","model":""})"), "");
  EXPECT_EQ(lib.ok("share_translation", R"({"episodeId":"e1","engine":"google","model":""})"), "merged");
}

// Each row changes one record, to show which of them decides. An upload needs sharing switched on,
// the engine google or llm, an accepted source and a translation of at least 90 % that is no
// longer than the transcript.
TEST_F(Shared, ShareTranslationDecidesByTheRecordsItReads) {
  struct Case {
    const char* name;
    std::string source;
    std::optional<std::string> meta;
    std::optional<std::string> zh;
    std::string engine;
    std::optional<std::string> settings;
    std::string answer;         // "skipped" or "" (uploaded)
    std::string sent_source;    // when uploaded
    std::string sent_model;
  };
  // Only a JSON false turns sharing off; the text "false", a missing member or unreadable settings
  // leave it on. A whisper or cloud transcript needs a readable asr-meta record, whose missing
  // source falls back to whisper. A source with the "shared:" prefix needs no record, and repeated
  // prefixes are stripped.
  std::vector<Case> cases = {
      {"sharing off", "whisper", "{}", zh_list(10, 10), "google", R"({"shareTranscripts":false})", "skipped", "", ""},
      {"text false is on", "whisper", "{}", zh_list(10, 10), "google", R"({"shareTranscripts":"false"})", "", "whisper", ""},
      {"member missing", "whisper", "{}", zh_list(10, 10), "google", R"({"other":1})", "", "whisper", ""},
      {"settings not JSON", "whisper", "{}", zh_list(10, 10), "google", "{", "", "whisper", ""},
      {"engine other", "whisper", "{}", zh_list(10, 10), "deepl", std::nullopt, "skipped", "", ""},
      {"youtube", "youtube", "{}", zh_list(10, 10), "google", std::nullopt, "skipped", "", ""},
      {"whisper without meta", "whisper", std::nullopt, zh_list(10, 10), "google", std::nullopt, "skipped", "", ""},
      {"meta not JSON", "cloud", "oops", zh_list(10, 10), "google", std::nullopt, "skipped", "", ""},
      {"empty meta", "cloud", "{}", zh_list(10, 10), "google", std::nullopt, "", "whisper", ""},
      {"meta types", "cloud", R"({"source":1,"model":"m"})", zh_list(10, 10), "google", std::nullopt, "", "whisper", "m"},
      {"meta source", "whisper", R"({"source":"cloud"})", zh_list(10, 10), "google", std::nullopt, "", "cloud", ""},
      {"meta foreign source", "whisper", R"({"source":"other"})", zh_list(10, 10), "google", std::nullopt, "skipped", "", ""},
      {"shared twice", "shared:shared:qwen3", std::nullopt, zh_list(10, 10), "google", std::nullopt, "", "qwen3", ""},
      {"shared youtube", "shared:youtube", "{}", zh_list(10, 10), "google", std::nullopt, "skipped", "", ""},
      {"nine of ten", "shared:cloud", std::nullopt, zh_list(10, 9), "llm", std::nullopt, "", "cloud", ""},
      {"eight of ten", "shared:cloud", std::nullopt, zh_list(10, 8), "llm", std::nullopt, "skipped", "", ""},
      {"empty texts untranslated", "shared:cloud", std::nullopt, zh_list(10, 8, "\"\""), "llm", std::nullopt, "skipped", "", ""},
      {"zh missing", "shared:cloud", std::nullopt, std::nullopt, "llm", std::nullopt, "skipped", "", ""},
      {"zh not a list", "shared:cloud", std::nullopt, R"({"a":1})", "llm", std::nullopt, "skipped", "", ""},
      {"zh too long", "shared:cloud", std::nullopt, zh_list(11, 11), "llm", std::nullopt, "skipped", "", ""},
  };
  // This single reply repeats for all uploads. It has no action, so a successful upload answers
  // with an empty text.
  share.on("/api/v1/transcripts", {{200, "{}"}});
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "c" + std::to_string(n++);
    add(episode(id));
    transcript(id, c.source, 10);
    if (c.meta) blob(id, "asr-meta", *c.meta);
    if (c.zh) blob(id, "zh", *c.zh);
    // Written every round, so that the case with sharing off does not carry over into the next
    // ones.
    settings(c.settings.value_or("{}"));
    size_t before = share.count();
    Json a = lib.ok("share_translation", Json{{"episodeId", id}, {"engine", c.engine}, {"model", ""}}.dump());
    EXPECT_EQ(a, Json(c.answer)) << c.name;
    if (c.answer == "skipped") {
      EXPECT_EQ(share.count(), before) << c.name;
    } else if (share.count() == before + 1) {
      Json body = Json::parse(share.seen().back().body);
      EXPECT_EQ(body["source"], c.sent_source) << c.name;
      EXPECT_EQ(body["model"], c.sent_model) << c.name;
      EXPECT_EQ(body["translation"]["engine"], c.engine) << c.name;
    } else {
      ADD_FAILURE() << c.name << ": no upload";
    }
  }
}

// Takes the failures in order: no episode, no transcript, an error status, an unreadable reply,
// and a reply that comes too late.
TEST_F(Shared, ShareTranslationFailures) {
  EXPECT_EQ(lib.err("share_translation", R"({"episodeId":"nope","engine":"google","model":""})"), "节目不存在");
  add(episode("e1"));
  EXPECT_EQ(lib.err("share_translation", R"({"episodeId":"e1","engine":"google","model":""})"), "没有字幕");
  transcript("e1", "shared:whisper", 2);
  blob("e1", "zh", zh_list(2, 2));
  // One reply for each of the four calls below. An action that is a number is an error here,
  // whereas share_guide answers an empty text for it.
  share.on("/api/v1/transcripts", {{404, "{}"}, {502, "{}"}, {200, R"({"action":"a","action":"b"})"}, {200, R"({"action":5})"}});
  const std::string args = R"({"episodeId":"e1","engine":"google","model":""})";
  EXPECT_EQ(lib.err("share_translation", args), "shared transcripts: HTTP 404 Not Found");
  EXPECT_EQ(lib.err("share_translation", args), "shared transcripts: HTTP 502 Bad Gateway");
  // rfind with position 0 tests for a prefix: the parser's own detail follows and is not pinned
  // down.
  EXPECT_EQ(lib.err("share_translation", args).rfind("共享服务的回复无法读取（duplicate field `action`", 0), 0u);
  EXPECT_EQ(lib.err("share_translation", args).rfind("共享服务的回复无法读取（", 0), 0u);
  // An upload past its time limit fails with the network layer's text.
  share.on("/api/v1/transcripts", {{200, "{}", 1500}});
  EXPECT_FALSE(lib.run("share_translation", args).ok);
  // Nothing is stored by an upload.
  EXPECT_EQ(load_transcript_row(lib.db(), "e1")->source, "shared:whisper");
}

// Storing the user's own guide and sharing it are separate matters: the mark that the guide came
// from the service is cleared even when the upload is skipped.
TEST_F(Shared, ShareGuide) {
  Episode e = episode("g1");
  e.video_id = "v1";
  add(e);
  settings_put(lib.db(), "install", "inst-1");
  blob("g1", "summary-from", "shared");
  settings(R"({"shareTranscripts":false})");
  EXPECT_EQ(lib.ok("share_guide", R"({"episodeId":"g1","text":"导读","model":"m"})"), "skipped");
  // The mark is emptied, not removed: the blob still exists and holds an empty text.
  EXPECT_EQ(blob("g1", "summary-from"), "");
  EXPECT_EQ(share.count(), 0u);

  settings("{}");
  // Five replies for the five calls below, in this order. An action of the wrong type or a reply
  // that is a bare string gives an empty text; the 503 and the broken JSON are errors.
  share.on("/api/v1/guides", {{200, R"({"action":"stored"})"}, {200, R"({"action":3})"}, {200, R"("x")"}, {503, ""}, {200, "nope"}});
  // An empty guide is still uploaded; the text is not checked first.
  EXPECT_EQ(lib.ok("share_guide", R"({"episodeId":"g1","text":"","model":"OpenAI · gpt"})"), "stored");
  auto seen = share.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"client":{"app":"vernair","install":"inst-1","version":"0.2.8"},"keys":["yt:v1","guid:)" +
                              sha1_hex("guid-g1") + R"(","audio:)" + sha1_hex("https://cdn.test/g1.mp3") +
                              R"("],"lang":"zh","model":"OpenAI · gpt","show":"The Show","text":"","title":"Title \"g1\""})");
  EXPECT_EQ(lib.ok("share_guide", R"({"episodeId":"g1","text":"t","model":""})"), "");
  EXPECT_EQ(lib.ok("share_guide", R"({"episodeId":"g1","text":"t","model":""})"), "");
  EXPECT_EQ(lib.err("share_guide", R"({"episodeId":"g1","text":"t","model":""})"), "shared guides: HTTP 503 Service Unavailable");
  EXPECT_EQ(lib.err("share_guide", R"({"episodeId":"g1","text":"t","model":""})").rfind("共享服务的回复无法读取（parse error", 0), 0u);

  EXPECT_EQ(lib.err("share_guide", R"({"episodeId":"nope","text":"t","model":""})"), "节目不存在");
  // The episode is checked before the mark is written, so an unknown id leaves no record behind.
  EXPECT_FALSE(blob("nope", "summary-from"));

  Episode bare = episode("bare");
  bare.guid = "";
  bare.audio_url.reset();
  add(bare);
  size_t before = share.count();
  EXPECT_EQ(lib.ok("share_guide", R"({"episodeId":"bare","text":"t","model":""})"), "skipped");
  // With no keys there is nothing to file the guide under, so the command skips without a request.
  EXPECT_EQ(share.count(), before);
}

// Five unusable replies come first, then a late one, then a good one. Until the good one arrives,
// the user's own guide and the missing mark must stay untouched.
TEST_F(Shared, SharedGuide) {
  add(episode("g1"));
  blob("g1", "summary", "mine");
  // The first text is blank once the ideographic space U+3000 counts as white space. The others
  // fail on a repeated member, a missing text, the status and content after the JSON.
  share.on("/api/v1/guides", {{200, R"({"text":" \n\t\u3000"})"},
                              {200, R"({"text":"a","text":"b"})"},
                              {200, R"({"other":"x"})"},
                              {404, R"({"text":"x"})"},
                              {200, R"({"text":"x"} [])"}});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lib.ok("shared_guide", R"({"episodeId":"g1"})"), Json(nullptr)) << i;
  EXPECT_EQ(blob("g1", "summary"), "mine");
  EXPECT_FALSE(blob("g1", "summary-from"));
  EXPECT_EQ(share.seen()[0].target, "/api/v1/guides?key=guid%3A" + sha1_hex("guid-g1") + "&key=audio%3A" +
                                        sha1_hex("https://cdn.test/g1.mp3"));

  share.on("/api/v1/guides", {{200, R"({"text":"slow"})", 1500}});
  EXPECT_EQ(lib.ok("shared_guide", R"({"episodeId":"g1"})"), Json(nullptr));

  // A usable guide is kept with its outer spaces and newlines, though a purely blank one is
  // refused. Unlike a transcript lookup, it replaces the guide already stored.
  share.on("/api/v1/guides", {{200, R"(["\n 导读 \n"])"}});
  EXPECT_EQ(lib.ok("shared_guide", R"({"episodeId":"g1"})"), "\n 导读 \n");
  EXPECT_EQ(blob("g1", "summary"), "\n 导读 \n");
  EXPECT_EQ(blob("g1", "summary-from"), "shared");
}

// Checks what recognition_upload gathers from the database. The translation is put together from
// cached lines, and goes along only from 60 % upwards.
TEST_F(Shared, RecognitionUploadRunsInTheBackground) {
  Episode e = episode("r1");
  add(e);
  e = *episode_by_id(lib.db(), "r1");
  Transcript t{"r1", "whisper", "en", {{0, 1, "one"}, {1, 2, "two"}, {2, 3, "three"}, {3, 4, "four"}, {4, 5, "five"}}};
  settings_put(lib.db(), "install", "inst-1");
  // Two of five lines cached: below 60 %, no translation goes along.
  tr_cache_put(lib.db(), tr_cache_key("zh-CN", "one"), "一");
  tr_cache_put(lib.db(), tr_cache_key("zh-CN", "two"), "二");
  // The source and model passed in are those of the recogniser. The duration checked below, 5.0,
  // comes from the end of the last line.
  auto u = recognition_upload(lib.db(), e, t, "qwen3", "model-x");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->translation);
  EXPECT_EQ(u->install, "inst-1");
  EXPECT_EQ(u->duration, 5.0);
  // The third cached line of five makes exactly 60 %, which is enough.
  tr_cache_put(lib.db(), tr_cache_key("zh-CN", "four"), "四");
  u = recognition_upload(lib.db(), e, t, "qwen3", "model-x");
  ASSERT_TRUE(u && u->translation);
  EXPECT_EQ(u->translation->engine, "google");
  // Lines missing from the cache stay as empty places, so each item keeps the position of its
  // line.
  EXPECT_EQ(u->translation->items,
            (std::vector<std::optional<std::string>>{"一", "二", std::nullopt, "四", std::nullopt}));

}

// Uses a state of its own because start_shared_upload takes a shared pointer, while the fixture's
// library hands out only a reference.
TEST_F(Shared, BackgroundUploadEmitsItsActionAndDropsFailures) {
  test::TempDir dir;
  auto state = std::make_shared<AppState>();
  state->db = open_library(dir.path());
  Episode e = episode("r1");
  upsert_episodes(*state->db, {e});
  Transcript t{"r1", "whisper", "en", {{0, 1, "one"}}};
  test::RecordingApp app;
  // Waits up to 200 × 10 ms = 2 s for the request to arrive. The service counts it before
  // replying, so the task needs a little longer to read the reply and emit its event.
  auto wait_for = [&](size_t requests) {
    for (int i = 0; i < 200 && share.count() < requests; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the task finish
  };

  // The first upload meets the 500, the second the good reply.
  share.on("/api/v1/transcripts", {{500, ""}, {200, R"({"action":"added"})"}});
  start_shared_upload(app, state, e, t, "whisper", "m");
  wait_for(1);
  EXPECT_TRUE(app.events().empty());  // a failed upload is not reported
  start_shared_upload(app, state, e, t, "whisper", "m");
  wait_for(2);
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].first, "shared-upload");
  EXPECT_EQ(app.events()[0].second, Json("added"));
  EXPECT_EQ(Json::parse(share.seen().back().body)["source"], "whisper");

  // Sharing off: nothing is sent.
  state->with_db([](Db& db) { settings_put(db, "app", R"({"shareTranscripts":false})"); });
  start_shared_upload(app, state, e, t, "whisper", "m");
  // No request is expected, so there is nothing to wait for: a fixed pause gives an unwanted
  // upload time to show up in the counts below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(share.count(), 2u);
  EXPECT_EQ(app.events().size(), 1u);
}
