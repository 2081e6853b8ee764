// Stored transcripts read back strictly, translation lists, and whitespace splitting.
#include "support/library_fixture.h"
#include "library/library_text.h"

#include <gtest/gtest.h>

using namespace vernair;
using vernair::test::LibraryApp;

namespace {

// Takes the segments as raw text and does not parse them, so malformed JSON reaches the reader
// under test. Replacing the row lets each loop use the same episode id for all its cases.
void store_segments(Db& db, const std::string& episode_id, const std::string& segments) {
  db.prepare("INSERT OR REPLACE INTO transcripts(episode_id,source,language,segments,created_at) VALUES(?1,'asr','en',?2,1)")
      .bind(1, episode_id)
      .bind(2, segments)
      .run();
}

}  // namespace

TEST(StoredTranscript, SegmentShapesThatRead) {
  struct Case {
    const char* segments;
    std::vector<Segment> want;
  };
  // A segment may be an object with its members in any order or an array in the fixed order start,
  // end, text. Numbers may be integers or use an exponent, so 1e1 reads as 10.0, and negative
  // times and empty text are accepted. The last case takes the largest unsigned and the smallest
  // signed 64-bit integer: both must turn into doubles without wrapping, the first rounding up to
  // 2 to the power of 64.
  const Case cases[] = {
      {"[]", {}},
      {R"([{"text":"a","start":1,"end":2.5,"speaker":"x"}])", {{1.0, 2.5, "a"}}},
      {"[[1,2,\"a\"]]", {{1.0, 2.0, "a"}}},
      {" \n\t[ [0.5, 1e1, \"b\"] , {\"end\":3,\"start\":-1,\"text\":\"\"} ]\r\n", {{0.5, 10.0, "b"}, {-1.0, 3.0, ""}}},
      // Other members are skipped whatever they hold, repeated or nested.
      {R"([{"start":1,"end":2,"text":"c","words":[{"start":9,"start":8}],"speaker":1,"speaker":null}])", {{1, 2, "c"}}},
      {R"([{"start":18446744073709551615,"end":-9223372036854775808,"text":"big"}])",
       {{18446744073709551615.0, -9223372036854775808.0, "big"}}},
  };
  LibraryApp lib;
  for (const auto& c : cases) {
    store_segments(lib.db(), "ep", c.segments);
    auto t = load_transcript_row(lib.db(), "ep");
    // Stops the test when no row is found, because the next line reads through the optional.
    ASSERT_TRUE(t) << c.segments;
    EXPECT_EQ(t->segments, c.want) << c.segments;
  }
}

TEST(StoredTranscript, MalformedSegmentsFailWithWhereAndWhy) {
  struct Case {
    const char* segments;
    const char* message;
  };
  // Lines and columns count from one, and the place is where the reader notices the fault. A
  // missing field is reported at the closing brace, here column 20, and a repeated one at the end
  // of its second key. A wrong string or null is reported at its last character, but a wrong array
  // or object at its opening bracket. An array that is too short fails at its closing bracket, one
  // that is too long already at the fourth element.
  const Case cases[] = {
      {R"([{"start":1,"end":2}])", "missing field `text` at line 1, column 20"},
      {R"([{"start":1,"start":2,"end":3,"text":"a"}])", "duplicate field `start` at line 1, column 19"},
      {"[\n{\"text\":\"a\",\n\"text\":\"b\"}]", "duplicate field `text` at line 3, column 6"},
      {"[[1,2]]", "invalid length 2, expected 3 elements at line 1, column 6"},
      {R"([[1,2,"a",4]])", "invalid length 4, expected 3 elements at line 1, column 11"},
      {R"([{"start":"1","end":2,"text":"a"}])", "invalid type: string \"1\", expected a number at line 1, column 13"},
      {R"([{"start":1,"end":2,"text":5}])", "invalid type: integer `5`, expected a string at line 1, column 28"},
      {R"([{"start":1,"end":2,"text":["a"]}])", "invalid type: sequence, expected a string at line 1, column 28"},
      {R"([{"start":null,"end":2,"text":"a"}])", "invalid type: null, expected a number at line 1, column 14"},
      {"[1]", "invalid type: integer `1`, expected a segment at line 1, column 2"},
      {R"({"segments":[]})", "invalid type: map, expected a sequence of segments at line 1, column 1"},
      {"\"[]\"", "invalid type: string \"[]\", expected a sequence of segments at line 1, column 4"},
  };
  LibraryApp lib;
  for (const auto& c : cases) {
    store_segments(lib.db(), "ep", c.segments);
    try {
      load_transcript_row(lib.db(), "ep");
      ADD_FAILURE() << c.segments << " must not read";
    } catch (const JsonError& e) {
      // The whole message is compared, so a change in wording or in the way columns are counted
      // shows up here.
      EXPECT_EQ(std::string(e.what()), c.message) << c.segments;
    }
  }
  // Faults of the JSON text itself carry the reader's own description and place.
  for (const char* bad : {"[] x", "[", "", "[{\"start\":1,}]", "[[1,2,\"a\"],]"}) {
    store_segments(lib.db(), "ep", bad);
    try {
      load_transcript_row(lib.db(), "ep");
      ADD_FAILURE() << bad << " must not read";
    } catch (const JsonError& e) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // What follows the column is the JSON reader's own wording and is left open. The last text
      // has a good segment before its stray comma and still fails as a whole: no partial
      // transcript is returned.
      EXPECT_EQ(std::string(e.what()).rfind("parse error at line 1, column ", 0), 0u) << e.what();
    }
  }
}

TEST(StoredTranscript, LoadTranscriptCommandAnswers) {
  LibraryApp lib;
  // An episode without a transcript is a normal answer of null. The failures below are errors, so
  // the caller can tell a missing transcript from an unreadable one.
  EXPECT_EQ(lib.ok("load_transcript", R"({"episodeId":"none"})"), nullptr);

  // The values follow the table's column order: episode, source, language, segments, created_at.
  // The segments are not passed through as stored but written anew, so the members come out as
  // start, end, text and the integer 0 becomes 0.0.
  lib.db().exec("INSERT INTO transcripts VALUES('ep1','youtube','de','[{\"end\":2.5,\"text\":\"Hallo\",\"start\":0}]',5)");
  EXPECT_EQ(dump_json(lib.ok("load_transcript", R"({"episodeId":"ep1"})")),
            R"({"episodeId":"ep1","source":"youtube","language":"de","segments":[{"start":0.0,"end":2.5,"text":"Hallo"}]})");

  // The reader's message becomes the command's error unchanged, position included.
  store_segments(lib.db(), "ep2", R"([{"start":1,"start":2,"end":3,"text":"a"}])");
  EXPECT_EQ(lib.err("load_transcript", R"({"episodeId":"ep2"})"), "duplicate field `start` at line 1, column 19");

  // SQLite does not convert a blob literal even in a text column, so the reader meets a blob where
  // it expects text. Index 0 is source because the query reads that column first.
  lib.db().exec("INSERT INTO transcripts VALUES('ep3',x'37','en','[]',5)");
  EXPECT_EQ(lib.err("load_transcript", R"({"episodeId":"ep3"})"), "Invalid column type Blob at index: 0, name: source");
}

TEST(TranslationList, StringsAndNullsOnly) {
  using L = std::vector<std::optional<std::string>>;
  // A null keeps its place in the list, so entries still line up by position. It is not the same
  // as an empty string, which the third check reads as a real value.
  EXPECT_EQ(parse_string_list(R"(["一", null])"), (L{"一", std::nullopt}));
  EXPECT_EQ(parse_string_list(" [] \n"), L{});
  EXPECT_EQ(parse_string_list(R"(["", "a\nb"])"), (L{"", "a\nb"}));

  struct Bad {
    const char* text;
    const char* starts;
  };
  // The expected texts are prefixes. For wrong types they spell out the entire message, while for
  // syntax errors they end at the column, before the JSON reader's own words. Nested lists are
  // refused and not flattened, and an empty text is an error, not an empty list.
  const Bad bad[] = {
      {"[1]", "invalid type: integer `1`, expected a string or null at line 1, column 2"},
      {"[] x", "parse error at line 1, column 4"},
      {R"({"a":"b"})", "invalid type: map, expected a sequence at line 1, column 1"},
      {R"([["a"]])", "invalid type: sequence, expected a string or null at line 1, column 2"},
      {R"("a")", "invalid type: string \"a\", expected a sequence at line 1, column 3"},
      {"[true]", "invalid type: boolean `true`, expected a string or null at line 1, column 5"},
      {"", "parse error at line 1, column 1"},
  };
  for (const auto& b : bad) {
    try {
      parse_string_list(b.text);
      ADD_FAILURE() << b.text << " must not read";
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(b.starts, 0), 0u) << b.text << ": " << e.what();
    }
  }
}

TEST(WhitespaceSplit, RunsOfNonWhiteSpace) {
  using W = std::vector<std::string_view>;
  struct Case {
    std::string text;
    W want;
  };
  // Leading, trailing and repeated spaces yield no empty words. In the last case the bytes E2 80
  // begin several of the spaces above, such as the en quad E2 80 80, but here the text ends before
  // the third byte. They must count as part of the word, and the splitter must not read past the
  // end.
  const Case cases[] = {
      {"  hello   world  ", {"hello", "world"}},
      {"", {}},
      {" \t\n\v\f\r ", {}},
      {"one", {"one"}},
      // Unicode White_Space: NEL, no-break space, ogham mark, en quad .. hair space, line and
      // paragraph separators, narrow no-break, medium mathematical space, ideographic space.
      {"a\u0085b\u00a0c\u1680d\u2000e\u200af\u2028g\u2029h\u202fi\u205fj\u3000k",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
      // Not White_Space: zero-width space, Mongolian vowel separator, byte-order mark.
      {"x\u200by\u180ez\ufeffw", {"x\u200by\u180ez\ufeffw"}},
      {"中文　字幕 test", {"中文", "字幕", "test"}},
      // Ill-formed bytes are kept inside their word.
      {"bad\xff byte\xe2\x80", {"bad\xff", "byte\xe2\x80"}},
  };
  // The words are views into c.text, so that string has to live for as long as the result is used.
  for (const auto& c : cases) EXPECT_EQ(split_whitespace(c.text), c.want) << c.text;
}
