// Show and episode records: their JSON forms, the list queries and commands, and the merge
// rules that protect what the user already has when a feed is fetched again.
#include "library/library.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vernair;
using vernair::test::LibraryApp;

namespace {

// Only the members given here are set; author, cover, link and description stay empty and read
// back as null. The fixed updated_at lets the tests compare a show's whole JSON text.
Show make_show(const std::string& id, const std::string& title) {
  Show s;
  s.id = id;
  s.kind = "rss";
  s.title = title;
  s.feed_url = "https://feeds.test/" + id;
  s.updated_at = 1700000000000;
  return s;
}

// Guid and title derive from the id, so "bare" gives "guid-bare" and "Episode bare". Without a
// date the episode is undated, which decides its place in the lists. The members not set here keep
// their defaults.
Episode make_episode(const std::string& id, const std::string& show_id, std::optional<long long> published = {}) {
  Episode e;
  e.id = id;
  e.show_id = show_id;
  e.guid = "guid-" + id;
  e.title = "Episode " + id;
  e.published = published;
  return e;
}

// An episode with every optional member set.
Episode full_episode() {
  Episode e = make_episode("ep1", "show1", 1718000000123);
  e.duration = 3725.5;
  e.audio_url = "https://cdn.test/ep1.mp3";
  e.video_id = "dQw4w9WgXcQ";
  e.link = "https://show.test/ep1";
  e.cover = "https://cdn.test/ep1.jpg";
  e.notes = "<p>Notes \"quoted\"</p>";
  e.transcript_url = "https://cdn.test/ep1.vtt";
  e.transcript_type = "text/vtt";
  e.deep = true;
  return e;
}

// Writes the row straight into the table, since the tests here need just its existence. The empty
// segment list is enough to turn hasTranscript true and to protect the episode when its show is
// removed.
void add_transcript(Db& db, const std::string& episode_id) {
  db.prepare("INSERT INTO transcripts(episode_id,source,language,segments,created_at) VALUES(?1,'asr','en','[]',0)")
      .bind(1, episode_id)
      .run();
}

// Keeps the order of the list, so comparing the result with a vector checks the sorting as well as
// the membership.
std::vector<std::string> ids(const Json& list, const char* member = "id") {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e[member].get<std::string>());
  return out;
}

}  // namespace

// The two episodes are the extremes of the record: ep1 has a value for each member, while bare
// holds just what make_episode sets. The comparison is made on the written text, because comparing
// parsed objects could miss a change in member order or number format, such as 0.0 turning into 0.
TEST(EpisodeRecord, JsonCarriesAll17MembersInOrder) {
  LibraryApp lib;
  Show show = make_show("show1", "The Show");
  store_fetched_show(lib.state(), show, {full_episode(), make_episode("bare", "show1")});
  add_transcript(lib.db(), "ep1");
  // Three members of the record come from outside the fetched episode: progress from this command,
  // hasTranscript from the row added above and showTitle from the show's row. 0.1 lies above the
  // 0.01 floor of set_progress, so it reads back unchanged.
  lib.ok("set_progress", R"({"id":"ep1","seconds":0.1})");

  EXPECT_EQ(dump_json(lib.ok("get_episode", R"({"id":"ep1"})")),
            R"({"id":"ep1","showId":"show1","guid":"guid-ep1","title":"Episode ep1","published":1718000000123,)"
            R"("duration":3725.5,"audioUrl":"https://cdn.test/ep1.mp3","videoId":"dQw4w9WgXcQ",)"
            R"("link":"https://show.test/ep1","cover":"https://cdn.test/ep1.jpg","notes":"<p>Notes \"quoted\"</p>",)"
            R"("transcriptUrl":"https://cdn.test/ep1.vtt","transcriptType":"text/vtt","progress":0.1,)"
            R"("hasTranscript":true,"showTitle":"The Show","deep":true})");
  // Absent values are null members, never missing ones.
  EXPECT_EQ(dump_json(lib.ok("get_episode", R"({"id":"bare"})")),
            R"({"id":"bare","showId":"show1","guid":"guid-bare","title":"Episode bare","published":null,)"
            R"("duration":null,"audioUrl":null,"videoId":null,"link":null,"cover":null,"notes":null,)"
            R"("transcriptUrl":null,"transcriptType":null,"progress":0.0,"hasTranscript":false,)"
            R"("showTitle":"The Show","deep":false})");
  // An unknown id is a successful answer of null, not an error. The direct lookup says the same
  // with an empty optional, so callers must test it before reading a member.
  EXPECT_EQ(lib.ok("get_episode", R"({"id":"nope"})"), nullptr);
  EXPECT_EQ(episode_by_id(lib.db(), "nope"), std::nullopt);
  EXPECT_EQ(episode_by_id(lib.db(), "bare")->title, "Episode bare");
}

// Works on records built in memory, without a database, because the JSON writers must cope with
// values that a feed or a calculation can bring in. One bad byte or number must not make the whole
// answer unwritable.
TEST(EpisodeRecord, RecordsWriteInvalidUtf8AndOddNumbersSafely) {
  Episode e = make_episode("x", "s");
  e.title = std::string("bad \xff byte");
  e.duration = std::numeric_limits<double>::infinity();
  e.progress = std::nan("");
  Json j = episode_json(e);
  // JSON has no spelling for infinity or NaN, so both become null. This is the one way progress
  // turns null here; its normal empty value is 0.0.
  EXPECT_EQ(j["duration"], nullptr);
  EXPECT_EQ(j["progress"], nullptr);
  // The lone byte 0xFF is no valid UTF-8. It comes out as the three bytes EF BF BD, the
  // replacement character U+FFFD, and the text around it is kept.
  EXPECT_EQ(dump_json(j["title"]), "\"bad \xEF\xBF\xBD byte\"");

  // A preview is written from memory alone, so nothing is joined or counted. That is why showTitle
  // is null although the show stands beside the episode, and unplayed is 0 although the one
  // episode has no progress.
  ShowPreview p{make_show("s", "T"), {make_episode("x", "s", 5)}, 1234};
  EXPECT_EQ(serialize_show_preview(p),
            R"({"show":{"id":"s","kind":"rss","title":"T","author":null,"cover":null,"feedUrl":"https://feeds.test/s",)"
            R"("link":null,"description":null,"updatedAt":1700000000000,"unplayed":0},"episodes":[{"id":"x","showId":"s",)"
            R"("guid":"guid-x","title":"Episode x","published":5,"duration":null,"audioUrl":null,"videoId":null,"link":null,)"
            R"("cover":null,"notes":null,"transcriptUrl":null,"transcriptType":null,"progress":0.0,"hasTranscript":false,)"
            R"("showTitle":null,"deep":false}],"fetchedAt":1234})");
}

// SQLite types values, not columns, so a row can hold a kind of value the reader does not expect.
// Reads refuse such a value instead of converting it, which would silently turn 1.5 into 1.
TEST(EpisodeRecord, ColumnOfAnotherStorageClassFailsTheRead) {
  LibraryApp lib;
  store_fetched_show(lib.state(), make_show("show1", "S"), {make_episode("a", "show1", 1), make_episode("b", "show1", 2)});
  lib.db().exec("UPDATE episodes SET published=1.5 WHERE id='a'");
  // The index counts from zero: id, showId, guid, title, published puts published at 4. Reordering
  // the selected columns would change this message.
  EXPECT_EQ(lib.err("get_episode", R"({"id":"a"})"), "Invalid column type Real at index: 4, name: published");
  // One bad row fails the whole list.
  EXPECT_EQ(lib.err("list_episodes", R"({"showId":"show1"})"), "Invalid column type Real at index: 4, name: published");
  // The fault belongs to the row of a, so b can still be read by its own id.
  EXPECT_TRUE(lib.ok("get_episode", R"({"id":"b"})").is_object());
}

// The shows are stored as beta, Émile, Alpha, so plain insertion order would give b, e, a and fail
// the check below.
TEST(ShowList, SortedByTitleWithUnplayedCounts) {
  LibraryApp lib;
  Show beta = make_show("b", "beta");
  beta.author = "Ann";
  beta.cover = "https://cdn.test/b.png";
  beta.link = "https://b.test";
  beta.description = "About beta";
  store_fetched_show(lib.state(), beta,
                     {make_episode("b1", "b"), make_episode("b2", "b"), make_episode("b3", "b")});
  store_fetched_show(lib.state(), make_show("e", "Émile"), {});
  store_fetched_show(lib.state(), make_show("a", "Alpha"), {make_episode("a1", "a")});
  lib.ok("set_progress", R"({"id":"b1","seconds":12.5})");
  // Zero seconds still counts as listened, because set_progress raises it to 0.01. Of the three
  // episodes of b only b3 is left untouched, hence the unplayed count of 1 below.
  lib.ok("set_progress", R"({"id":"b2","seconds":0})");

  Json shows = lib.ok("list_shows");
  EXPECT_EQ(ids(shows), (std::vector<std::string>{"a", "b", "e"}));  // the pseudo-show is never listed
  EXPECT_EQ(dump_json(shows[1]),
            R"({"id":"b","kind":"rss","title":"beta","author":"Ann","cover":"https://cdn.test/b.png",)"
            R"("feedUrl":"https://feeds.test/b","link":"https://b.test","description":"About beta",)"
            R"("updatedAt":1700000000000,"unplayed":1})");
  // Alpha has one episode without progress. Émile has no episodes, and its count must be 0 and not
  // null; its unset author, by contrast, is null.
  EXPECT_EQ(shows[0]["unplayed"], 1);
  EXPECT_EQ(shows[2]["unplayed"], 0);
  EXPECT_EQ(shows[2]["author"], nullptr);
}

// There are 305 episodes in all, but the list without a showId covers 303: 301 of big and 2 of
// small. The other two have the latest dates, 9000 and 9500, so they would lead the list at once
// if the filter on shows were lost.
TEST(EpisodeList, LimitsOrderAndWhichShowsCount) {
  LibraryApp lib;
  std::vector<Episode> many;
  for (int i = 0; i < 301; ++i) many.push_back(make_episode("m" + std::to_string(i), "big", 1000 + i));
  store_fetched_show(lib.state(), make_show("big", "Big"), many);
  store_fetched_show(lib.state(), make_show("small", "Small"),
                     {make_episode("undated", "small"), make_episode("newest", "small", 5000)});
  upsert_episodes(lib.db(), {make_episode("single1", kSingleShowId, 9000)});
  // An episode whose show row is gone (kept for its transcript).
  upsert_episodes(lib.db(), {make_episode("orphan", "gone", 9500)});

  struct Case {
    const char* args;
    size_t count;
    std::vector<std::string> first;
  };
  // A missing or null limit means 300. The order is newest (5000), m300 (1300) down to m0 (1000),
  // then undated, so the default cuts off m1, m0 and undated. Zero gives an empty list, and -1
  // lifts the limit as a negative LIMIT does in SQLite. Naming a showId reaches the single and
  // orphaned episodes that the general list leaves out, and an unknown show gives an empty list,
  // not an error.
  const Case cases[] = {
      {"{}", 300, {"newest", "m300", "m299"}},
      {R"({"limit":null,"showId":null})", 300, {"newest", "m300"}},
      {R"({"limit":0})", 0, {}},
      {R"({"limit":2})", 2, {"newest", "m300"}},
      {R"({"limit":-1})", 303, {"newest", "m300"}},
      {R"({"showId":"small"})", 2, {"newest", "undated"}},
      {R"({"showId":"single"})", 1, {"single1"}},
      {R"({"showId":"gone"})", 1, {"orphan"}},
      {R"({"showId":"nobody"})", 0, {}},
  };
  for (const auto& c : cases) {
    Json list = lib.ok("list_episodes", c.args);
    EXPECT_EQ(list.size(), c.count) << c.args;
    auto got = ids(list);
    // Just the head of the list is compared. Taking the smaller size matters: resizing a shorter
    // result up to the expected length would pad it with empty strings and blur the failure
    // message.
    got.resize(std::min(got.size(), c.first.size()));
    EXPECT_EQ(got, c.first) << c.args;
  }
  // Undated episodes come after every dated one.
  EXPECT_EQ(ids(lib.ok("list_episodes", R"({"limit":-1})")).back(), "undated");
  // Arguments are not converted: 2.5 is not rounded and "2" is not parsed. The message names the
  // argument, the command and the expected type, and callers see this exact text.
  EXPECT_EQ(lib.err("list_episodes", R"({"limit":2.5})"),
            "invalid args `limit` for command `list_episodes`: invalid type: floating point `2.5`, expected i64");
  EXPECT_EQ(lib.err("list_episodes", R"({"limit":"2"})"),
            "invalid args `limit` for command `list_episodes`: invalid type: string \"2\", expected i64");
}

TEST(EpisodeList, ListsCarryNoNotes) {
  LibraryApp lib;
  store_fetched_show(lib.state(), make_show("show1", "S"), {full_episode()});
  // Needed for the recent list, which admits an episode by progress, transcript or the single
  // show. Without this report it would be empty, and there would be no first element to read
  // below.
  lib.ok("set_progress", R"({"id":"ep1","seconds":3})");
  Json listed = lib.ok("list_episodes", R"({"showId":"show1"})");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["notes"], nullptr);
  EXPECT_EQ(lib.ok("recent_episodes")[0]["notes"], nullptr);
  EXPECT_EQ(lib.ok("get_episode", R"({"id":"ep1"})")["notes"], "<p>Notes \"quoted\"</p>");
  // Apart from the notes, a listed episode is the full record.
  Json full = lib.ok("get_episode", R"({"id":"ep1"})");
  full["notes"] = nullptr;
  EXPECT_EQ(listed[0], full);
}

// 73 episodes are stored and 72 of them qualify: p0 to p69 by progress, one by its transcript and
// one by belonging to the single show. The answer is capped at 60, so the twelve oldest insertions
// drop out.
TEST(EpisodeList, RecentAreListenedTranscribedOrSingle) {
  LibraryApp lib;
  std::vector<Episode> eps;
  for (int i = 0; i < 70; ++i) eps.push_back(make_episode("p" + std::to_string(i), "show1", i));
  eps.push_back(make_episode("untouched", "show1", 100));
  eps.push_back(make_episode("transcribed", "show1", 101));
  store_fetched_show(lib.state(), make_show("show1", "S"), eps);
  // This one has no date, no progress and no transcript. It is inserted last and must come first,
  // which shows that the list does not follow publication dates.
  upsert_episodes(lib.db(), {make_episode("opened", kSingleShowId)});
  add_transcript(lib.db(), "transcribed");
  for (int i = 0; i < 70; ++i) lib.ok("set_progress", "{\"id\":\"p" + std::to_string(i) + "\",\"seconds\":1}");

  Json recent = lib.ok("recent_episodes");
  ASSERT_EQ(recent.size(), 60u);
  EXPECT_EQ(ids(recent)[0], "opened");
  EXPECT_EQ(ids(recent)[1], "transcribed");
  // In order of insertion, latest first, untouched lies between transcribed and p69. Finding p69
  // here proves that an episode nobody has opened is skipped even though it is newer.
  EXPECT_EQ(ids(recent)[2], "p69");

  // A refetch updates rows in place: their order of insertion, and so their place, stays.
  store_fetched_show(lib.state(), make_show("show1", "S"), {make_episode("p69", "show1", 69), make_episode("new", "show1")});
  // If the refetch deleted and reinserted the row, p69 would become the newest insertion and move
  // ahead of opened. The episode new does have a later place, but it has no progress or transcript
  // and so stays out.
  EXPECT_EQ(ids(lib.ok("recent_episodes"))[2], "p69");
}

// Stored progress of 0 means that no report has come in, and the unplayed count relies on that. A
// report is therefore stored as at least 0.01.
TEST(Progress, AnyReportMarksTheEpisodeListened) {
  LibraryApp lib;
  store_fetched_show(lib.state(), make_show("show1", "S"), {make_episode("e", "show1")});
  struct Case {
    const char* seconds;
    double stored;
  };
  // All cases write to the same episode, so each one also shows that the last report wins: -3
  // after 35.2 stores 0.01 and does not keep the higher position. The seconds are pasted in as raw
  // JSON, so 0 and 7 arrive as integers and are accepted like 35.2.
  for (const Case& c : {Case{"0", 0.01}, Case{"35.2", 35.2}, Case{"-3", 0.01}, Case{"7", 7.0}, Case{"0.001", 0.01}}) {
    EXPECT_EQ(lib.ok("set_progress", std::string(R"({"id":"e","seconds":)") + c.seconds + "}"), nullptr);
    EXPECT_EQ(lib.ok("get_episode", R"({"id":"e"})")["progress"].get<double>(), c.stored) << c.seconds;
  }
  // Progress for an episode that is not stored is answered with null like a normal report, so a
  // caller cannot tell from the answer whether a row was changed. A number sent as a string is an
  // argument error.
  EXPECT_EQ(lib.ok("set_progress", R"({"id":"unknown","seconds":4})"), nullptr);
  EXPECT_NE(lib.err("set_progress", R"({"id":"e","seconds":"4"})").find("expected f64"), std::string::npos);
}

TEST(RemoveShow, KeepsTranscribedEpisodesAndEverythingElse) {
  LibraryApp lib;
  store_fetched_show(lib.state(), make_show("show1", "Doomed"),
                     {make_episode("kept", "show1", 20), make_episode("dropped", "show1", 10)});
  store_fetched_show(lib.state(), make_show("show2", "Other"), {make_episode("o1", "show2", 30)});
  // The transcript is the sole thing that sets kept apart from dropped, and so decides which of
  // the two survives the removal.
  add_transcript(lib.db(), "kept");
  // Blobs filed under the removed episode and under the removed show must both outlast
  // remove_show, as checked at the end. The removal does not clean up by key.
  blob_put(lib.db(), "dropped", "zh", "[]");
  blob_put(lib.db(), "show1", "show-json", "{}");

  EXPECT_EQ(lib.ok("remove_show", R"({"id":"show1"})"), nullptr);
  EXPECT_EQ(ids(lib.ok("list_shows")), (std::vector<std::string>{"show2"}));
  Json kept = lib.ok("get_episode", R"({"id":"kept"})");
  // The title is looked up in the show's row, which is gone, while the showId is part of the
  // episode and stays. Code that shows such an episode must cope with a showId that leads to no
  // show.
  EXPECT_EQ(kept["showTitle"], nullptr);
  EXPECT_EQ(kept["showId"], "show1");
  EXPECT_EQ(kept["hasTranscript"], true);
  EXPECT_EQ(lib.ok("get_episode", R"({"id":"dropped"})"), nullptr);
  // The kept episode stays reachable here by its transcript and in the next check by its old
  // showId, but it leaves the general list, which needs an existing show. The episode o1 is absent
  // here because it was not listened to.
  EXPECT_EQ(ids(lib.ok("recent_episodes")), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(ids(lib.ok("list_episodes", R"({"showId":"show1"})")), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(ids(lib.ok("list_episodes")), (std::vector<std::string>{"o1"}));
  EXPECT_EQ(blob_get(lib.db(), "dropped", "zh"), "[]");
  EXPECT_EQ(blob_get(lib.db(), "show1", "show-json"), "{}");

  // Removing a show that does not exist succeeds, so the command can be repeated without an error.
  EXPECT_EQ(lib.ok("remove_show", R"({"id":"never-was"})"), nullptr);
}

// Every stored column under a second fetch of the same episode. Each case changes one
// member of the refetched record; the stored episode must equal the first one with only
// that member's expected value.
TEST(Store, EpisodeMergeRuleOfEveryColumn) {
  struct Case {
    // Name of the member in the JSON record, which differs from the C++ member that the lambda
    // changes, as with showId and show_id.
    const char* member;
    std::function<void(Episode&)> refetch;
    Json expected;
  };
  // The rules fall into groups. showId, guid and a stored videoId keep the first value. title,
  // published, link, transcriptUrl, transcriptType and deep take what the refetch says, even null
  // or false. duration, audioUrl, cover and notes take a new value but keep the old one when the
  // refetch has none. progress belongs to the listener and survives, while hasTranscript and
  // showTitle are worked out on reading. A new column needs a row here for each way it can change.
  const std::vector<Case> cases = {
      {"showId", [](Episode& e) { e.show_id = "show2"; }, "show1"},
      {"guid", [](Episode& e) { e.guid = "other-guid"; }, "guid-ep1"},
      {"title", [](Episode& e) { e.title = "Renamed"; }, "Renamed"},
      {"published", [](Episode& e) { e.published = 42; }, 42},
      {"published", [](Episode& e) { e.published.reset(); }, nullptr},
      {"duration", [](Episode& e) { e.duration = 60.25; }, 60.25},
      {"duration", [](Episode& e) { e.duration.reset(); }, 3725.5},
      {"audioUrl", [](Episode& e) { e.audio_url = "https://cdn.test/new.mp3"; }, "https://cdn.test/new.mp3"},
      {"audioUrl", [](Episode& e) { e.audio_url.reset(); }, "https://cdn.test/ep1.mp3"},
      {"videoId", [](Episode& e) { e.video_id = "otherVideo1"; }, "dQw4w9WgXcQ"},
      {"videoId", [](Episode& e) { e.video_id.reset(); }, "dQw4w9WgXcQ"},
      {"link", [](Episode& e) { e.link = "https://show.test/new"; }, "https://show.test/new"},
      {"link", [](Episode& e) { e.link.reset(); }, nullptr},
      {"cover", [](Episode& e) { e.cover = "https://cdn.test/new.jpg"; }, "https://cdn.test/new.jpg"},
      {"cover", [](Episode& e) { e.cover.reset(); }, "https://cdn.test/ep1.jpg"},
      {"notes", [](Episode& e) { e.notes = "new notes"; }, "new notes"},
      {"notes", [](Episode& e) { e.notes.reset(); }, "<p>Notes \"quoted\"</p>"},
      {"transcriptUrl", [](Episode& e) { e.transcript_url = "https://cdn.test/new.srt"; }, "https://cdn.test/new.srt"},
      {"transcriptUrl", [](Episode& e) { e.transcript_url.reset(); }, nullptr},
      {"transcriptType", [](Episode& e) { e.transcript_type = "application/srt"; }, "application/srt"},
      {"transcriptType", [](Episode& e) { e.transcript_type.reset(); }, nullptr},
      {"deep", [](Episode& e) { e.deep = false; }, false},
      {"progress", [](Episode& e) { e.progress = 0; }, 42.5},
      {"hasTranscript", [](Episode& e) { e.has_transcript = true; }, false},
      {"showTitle", [](Episode& e) { e.show_title = "Not stored"; }, "The Show"},
  };
  LibraryApp lib;
  store_fetched_show(lib.state(), make_show("show1", "The Show"), {});
  // The second show exists so that a wrongly moved episode would get a different showTitle too,
  // not just a different showId.
  store_fetched_show(lib.state(), make_show("show2", "Second"), {});
  int n = 0;
  for (const auto& c : cases) {
    Episode first = full_episode();
    // A fresh id per case keeps one case from leaving traces in the next. The guid stays guid-ep1
    // throughout, so rows are matched by id and several may share a guid.
    first.id = "case" + std::to_string(n++);
    upsert_episodes(lib.db(), {first});
    // The record first still holds its default progress of 0, so every refetch below carries 0,
    // not just the progress case. Any merge that took it over would lose the 42.5 in all cases.
    lib.ok("set_progress", R"({"id":")" + first.id + R"(","seconds":42.5})");
    const std::string get = R"({"id":")" + first.id + R"("})";
    // The expectation starts from what is stored, and one member is overwritten. Comparing whole
    // records then catches a merge that gets its own column right but disturbs another.
    Json want = lib.ok("get_episode", get);
    want[c.member] = c.expected;

    Episode again = first;
    c.refetch(again);
    upsert_episodes(lib.db(), {again});
    EXPECT_EQ(lib.ok("get_episode", get), want) << c.member << " -> " << dump_json(c.expected);
  }
}

TEST(Store, ShowMergeRuleOfEveryColumn) {
  struct Case {
    const char* member;
    std::function<void(Show&)> refetch;
    Json expected;
  };
  // kind and feedUrl stay as first stored. title, author, link, description and updatedAt follow
  // the refetch, including to null where the member is optional. cover follows it too but survives
  // a missing value. unplayed is counted from the episodes, so the 99 in the record is ignored.
  const std::vector<Case> cases = {
      {"kind", [](Show& s) { s.kind = "youtube"; }, "rss"},
      {"title", [](Show& s) { s.title = "Renamed"; }, "Renamed"},
      {"author", [](Show& s) { s.author = "Bob"; }, "Bob"},
      {"author", [](Show& s) { s.author.reset(); }, nullptr},
      {"cover", [](Show& s) { s.cover = "https://cdn.test/new.png"; }, "https://cdn.test/new.png"},
      {"cover", [](Show& s) { s.cover.reset(); }, "https://cdn.test/c.png"},
      {"feedUrl", [](Show& s) { s.feed_url = "https://elsewhere.test/feed"; }, "https://feeds.test/FEEDID"},
      {"link", [](Show& s) { s.link = "https://new.test"; }, "https://new.test"},
      {"link", [](Show& s) { s.link.reset(); }, nullptr},
      {"description", [](Show& s) { s.description = "New words"; }, "New words"},
      {"description", [](Show& s) { s.description.reset(); }, nullptr},
      {"updatedAt", [](Show& s) { s.updated_at = 1800000000000; }, 1800000000000LL},
      {"unplayed", [](Show& s) { s.unplayed = 99; }, 1},
  };
  LibraryApp lib;
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "show" + std::to_string(n++);
    Show first = make_show(id, "Title " + id);
    first.author = "Ann";
    first.cover = "https://cdn.test/c.png";
    first.link = "https://old.test";
    first.description = "Old words";
    // The single untouched episode makes unplayed 1. The second store passes no episodes, and the
    // count must remain 1: an episode missing from a later fetch is not deleted.
    store_fetched_show(lib.state(), first, {make_episode("ep-" + id, id)});
    // Looks the show up in the full list, which grows by one show per case. An absent show gives
    // null, which cannot equal the expected object.
    auto find = [&]() -> Json {
      for (const auto& s : lib.ok("list_shows"))
        if (s["id"] == id) return s;
      return nullptr;
    };
    Json want = find();
    Json expected = c.expected;
    if (expected.is_string()) {
      auto text = expected.get<std::string>();
      if (auto at = text.find("FEEDID"); at != std::string::npos) expected = text.replace(at, 6, id);
    }
    want[c.member] = expected;

    Show again = first;
    c.refetch(again);
    store_fetched_show(lib.state(), again, {});
    EXPECT_EQ(find(), want) << c.member << " -> " << dump_json(c.expected);
  }
}

TEST(Store, FailingEpisodeLeavesNoneOfTheBatch) {
  LibraryApp lib;
  store_fetched_show(lib.state(), make_show("show1", "S"), {make_episode("old", "show1", 1)});
  // The trigger makes one insert fail in the middle of a batch. ABORT undoes just the failing
  // statement, so the rows written before it can disappear only if the whole batch runs in one
  // transaction that is rolled back.
  lib.db().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON episodes WHEN NEW.id='bad' BEGIN SELECT RAISE(ABORT,'refused'); END;");

  Show renamed = make_show("show1", "Renamed");
  Episode old_again = make_episode("old", "show1", 1);
  old_again.title = "Changed";
  try {
    // The order matters: before the failure stand a new row and a change to an existing one, and
    // both must be undone. The last episode checks that nothing is stored after the failure
    // either.
    store_fetched_show(lib.state(), renamed,
                       {make_episode("first", "show1"), old_again, make_episode("bad", "show1"), make_episode("after", "show1")});
    FAIL() << "the batch must fail";
  } catch (const DbError& e) {
    // The text raised inside SQLite reaches the caller as it is, without a prefix.
    EXPECT_STREQ(e.what(), "refused");
  }
  EXPECT_EQ(ids(lib.ok("list_episodes", R"({"showId":"show1"})")), (std::vector<std::string>{"old"}));
  EXPECT_EQ(lib.ok("get_episode", R"({"id":"old"})")["title"], "Episode old");
  // The show row was written on its own before the batch.
  EXPECT_EQ(lib.ok("list_shows")[0]["title"], "Renamed");

  // The connection is usable again: the next batch is stored.
  EXPECT_TRUE(sqlite3_get_autocommit(lib.db().raw()));
  // A transaction left open by the failure would make this batch fail or remain uncommitted. The
  // new episode is dated 9 and the old one 1, so it is listed first.
  store_fetched_show(lib.state(), renamed, {make_episode("next", "show1", 9)});
  EXPECT_EQ(ids(lib.ok("list_episodes", R"({"showId":"show1"})")), (std::vector<std::string>{"next", "old"}));
  // An empty batch is allowed and must leave no transaction open behind it.
  upsert_episodes(lib.db(), {});
  EXPECT_TRUE(sqlite3_get_autocommit(lib.db().raw()));
}

// The show is written first, and its failure is passed on before any episode is tried. Otherwise
// the episode would be stored under a show that has no row.
TEST(Store, FailingShowStatementTouchesNoEpisode) {
  LibraryApp lib;
  lib.db().exec("CREATE TRIGGER refuse BEFORE INSERT ON shows BEGIN SELECT RAISE(ABORT,'no shows today'); END;");
  EXPECT_THROW(store_fetched_show(lib.state(), make_show("show1", "S"), {make_episode("e1", "show1")}), DbError);
  EXPECT_EQ(lib.ok("get_episode", R"({"id":"e1"})"), nullptr);
}
