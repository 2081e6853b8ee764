// Fuller show notes from the episode's YouTube video or its page on the Chinese podcast
// platform, looked up once per episode; both sources are fakes on 127.0.0.1.
#include "feeds/feeds.h"
#include "library/lib.h"
#include "library/library.h"
#include "support/library_fixture.h"
#include "support/youtube_fake.h"

#include <gtest/gtest.h>

using namespace vernair;
using vernair::test::FakeHttp;
using vernair::test::FakePlayer;
using vernair::test::LibraryApp;
using vernair::test::podcast_show;
using vernair::test::show_episode;
using vernair::test::ScopedService;

namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Json::dump does the escaping, so a description with quotes or line breaks still gives a valid
// body. The status is OK even when the description is blank, which makes such a reply an answer
// and not a failure.
std::string player_reply(const std::string& description) {
  return Json{{"playabilityStatus", {{"status", "OK"}}}, {"videoDetails", {{"shortDescription", description}}}}.dump();
}

// With nullopt the shownotes key is left out altogether, not set to null: the page still loads and
// parses but offers no notes.
std::string platform_page(const std::string& eid, const std::optional<std::string>& notes) {
  Json episode = {{"eid", eid}, {"title", "第一期"}};
  if (notes) episode["shownotes"] = *notes;
  Json data = {{"props", {{"pageProps", {{"episode", episode}}}}}};
  return "<html><body><script id=\"__NEXT_DATA__\" type=\"application/json\">" + data.dump() +
         "</script></body></html>";
}

// Member order matters: platform_service is built from platform.base(), so platform must be
// declared before it. Destruction runs in reverse, so the service override ends while the fake
// server still exists.
struct Sources {
  FakePlayer youtube;
  FakeHttp platform;
  ScopedService platform_service{"xiaoyuzhou", platform.base()};
  int platform_hits(const std::string& eid) const { return platform.hits("/episode/" + eid); }
};

// Goes through store_fetched_show, as a feed refresh would, always under show s1 with a single
// episode. Calling it again with the same id therefore stands for the feed delivering a changed
// episode.
void add_episode(LibraryApp& lib, const std::string& id, std::optional<std::string> notes,
                 std::optional<std::string> video_id, std::optional<std::string> link) {
  Show show = podcast_show("s1", "Show");
  Episode e = show_episode(show, id, "Episode " + id);
  e.notes = std::move(notes);
  e.video_id = std::move(video_id);
  e.link = std::move(link);
  store_fetched_show(lib.state(), show, {e});
}

Json full_notes(LibraryApp& lib, const std::string& id) { return lib.ok("full_notes", Json{{"episodeId", id}}.dump()); }
// Keeps two outcomes apart that full_notes both reports as null: nullopt means no row, so nothing
// has been settled, while an empty string means the lookup was made and found nothing better.
std::optional<std::string> stored(LibraryApp& lib, const std::string& id) { return blob_get(lib.db(), id, "notes-full"); }

}  // namespace

TEST(FullNotes, TakesTheFullerSourceAndRemembersTheOutcome) {
  const std::string feed100 = repeat("字", 100);  // 300 bytes: lengths count characters
  struct Case {
    std::string name;
    std::optional<std::string> notes;
    std::optional<std::string> description;     // none: the video request fails
    bool platform_link = false;
    std::optional<std::string> platform_notes;  // none: the page has none
    Json answer;                                // the text, or null
    std::optional<std::string> blob;            // none: no row
  };
  const std::string d140 = repeat("a", 140), d141 = repeat("a", 141), d100 = repeat("d", 100), p100 = repeat("p", 100),
                    p101 = repeat("p", 101);
  // A source must beat the feed notes by more than 40 characters: against 100, 140 fails and 141
  // wins. Measured in bytes the feed notes would be 300 and 141 would lose. Missing feed notes
  // count as 0, hence 41 against 40. Between the sources a tie at 100 keeps the description, and
  // 101 lets the platform win.
  for (const Case& c : std::vector<Case>{
           {"description only 40 longer than the feed notes", feed100, d140, false, {}, nullptr, ""},
           {"description 41 longer than the feed notes", feed100, d141, false, {}, d141, d141},
           {"no feed notes: 41 characters are enough", {}, repeat("b", 41), false, {}, repeat("b", 41), repeat("b", 41)},
           {"no feed notes: 40 are not", {}, repeat("b", 40), false, {}, nullptr, ""},
           {"description stored as it came", {}, "  \n" + d141 + "\n\n", false, {}, "  \n" + d141 + "\n\n",
            "  \n" + d141 + "\n\n"},
           {"white-space description still counts as answered", {}, " \n\t\u3000 ", false, {}, nullptr, ""},
           {"platform notes equal in length: the description stays", {}, d100, true, p100, d100, d100},
           {"platform notes strictly longer win", {}, d100, true, p101, p101, p101},
           {"video fails, platform answers", {}, {}, true, p101, p101, p101},
           {"video fails, platform page without notes", {}, {}, true, {}, nullptr, ""},
       }) {
    SCOPED_TRACE(c.name);
    // A new library and new fakes per case: all cases use ep1, so a kept outcome or hit count
    // would otherwise leak into the next one.
    LibraryApp lib;
    Sources src;
    if (c.description) src.youtube.answer("*", {200, player_reply(*c.description)});
    else src.youtube.answer("*", {500, "{}"});
    // The page is served even when the episode has no link to it, so the zero hits expected below
    // come from the missing link.
    src.platform.route("/episode/ep1", 200, platform_page("ep1", c.platform_notes), "text/html");
    add_episode(lib, "ep1", c.notes, std::string("vid00000001"),
                c.platform_link ? std::optional(platform_episode_url("ep1")) : std::nullopt);

    EXPECT_EQ(full_notes(lib, "ep1"), c.answer);
    // Where the answer is null the expected blob is "", not nullopt; that empty row is what lets
    // the second call skip the sources.
    EXPECT_EQ(stored(lib, "ep1"), c.blob);
    EXPECT_EQ(src.platform_hits("ep1"), c.platform_link ? 1 : 0);
    // The number of requests one lookup takes is left open here; it only serves as the baseline
    // for the second call.
    int asked = src.youtube.requests();
    EXPECT_GT(asked, 0);

    // The outcome is kept: a second call asks nobody.
    EXPECT_EQ(full_notes(lib, "ep1"), c.answer);
    EXPECT_EQ(src.youtube.requests(), asked);
    EXPECT_EQ(src.platform_hits("ep1"), c.platform_link ? 1 : 0);
  }
}

TEST(FullNotes, StoredNotesAnswerWithoutAnyRequest) {
  LibraryApp lib;
  Sources src;
  // 500 characters would beat the 10 of feed notes and the missing ones, so a lookup made by
  // mistake would change the answers as well as the counters.
  src.youtube.answer("*", {200, player_reply(repeat("z", 500))});
  add_episode(lib, "full", repeat("n", 10), std::string("vid00000001"), platform_episode_url("full"));
  add_episode(lib, "empty", std::nullopt, std::string("vid00000002"), platform_episode_url("empty"));
  blob_put(lib.db(), "full", "notes-full", "the fuller notes");
  blob_put(lib.db(), "empty", "notes-full", "");
  // The feed's own notes have since grown past the stored text: the stored text still wins.
  add_episode(lib, "full", repeat("n", 1000), std::string("vid00000001"), platform_episode_url("full"));

  EXPECT_EQ(full_notes(lib, "full"), "the fuller notes");
  EXPECT_EQ(full_notes(lib, "empty"), nullptr);
  EXPECT_EQ(src.youtube.requests(), 0);
  EXPECT_EQ(src.platform_hits("full") + src.platform_hits("empty"), 0);
}

TEST(FullNotes, NothingStoredWhenNoSourceAnswered) {
  LibraryApp lib;
  Sources src;
  src.youtube.answer("*", {500, "{}"});
  src.platform.route("/episode/gone", 404, "not found");
  // Serves a well-formed page with 500 characters of notes, so following the wrong link would show
  // up both as a non-null answer and as a hit.
  FakeHttp elsewhere;
  elsewhere.route("/page", 200, platform_page("gone", repeat("x", 500)), "text/html");
  struct Case {
    std::string name;
    std::optional<std::string> video_id;
    std::optional<std::string> link;
    // Scaled by the round below: a failing video costs 3 requests per call, so the total is 3
    // after the first and 6 after the second.
    int youtube_requests;  // per call
    int platform_hits;     // per call
  };
  for (const Case& c : std::vector<Case>{
           {"ordinary podcast episode", {}, "https://show.example/episodes/1", 0, 0},
           {"failing video, no platform link", "vid00000001", {}, 3, 0},
           {"failing platform page", {}, platform_episode_url("gone"), 0, 1},
           // The link comes from a feed: one that only mentions the platform's address on
           // another host is not fetched.
           {"platform address on another host", {}, elsewhere.base() + "/page?u=" + platform_episode_url("gone"), 0, 0},
       }) {
    SCOPED_TRACE(c.name);
    add_episode(lib, "ep", "short notes", c.video_id, c.link);
    // The fakes are shared by all cases and their counters keep growing, so each case measures
    // from its own starting point.
    int yt = src.youtube.requests(), pf = src.platform_hits("gone");
    for (int round = 1; round <= 2; ++round) {
      EXPECT_EQ(full_notes(lib, "ep"), nullptr);
      EXPECT_EQ(stored(lib, "ep"), std::nullopt);
      // Every call asks again.
      EXPECT_EQ(src.youtube.requests() - yt, round * c.youtube_requests);
      EXPECT_EQ(src.platform_hits("gone") - pf, round * c.platform_hits);
    }
    // The cases reuse the id ep, so the row is removed to keep one case's video id or link from
    // carrying over to the next.
    lib.db().exec("DELETE FROM episodes");
  }
  EXPECT_EQ(elsewhere.hits("/page"), 0);
}

TEST(FullNotes, UnknownEpisodeAndDatabaseFailures) {
  LibraryApp lib;
  EXPECT_EQ(lib.err("full_notes", R"({"episodeId":"nope"})"), "节目不存在");
  // The same unknown id now gives the database error instead of the not-found message, so the
  // stored notes are read before the episode is found missing, and a failed read is reported, not
  // taken for an absent row.
  lib.db().exec("DROP TABLE blobs");
  // rfind with position 0 matches only at the start, making this a prefix check that leaves the
  // rest of the message open.
  EXPECT_EQ(lib.err("full_notes", R"({"episodeId":"nope"})").rfind("no such table: blobs", 0), 0u);
}
