// Transcript records, the one writer, caption clean-up and merging, timed sentences.
#include "library/lib.h"
#include "support/test_support.h"
#include "library/transcript.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vernair;
using vernair::test::TempDir;

namespace {
using Segs = std::vector<Segment>;

// Drops the times and keeps the order, so a whole result can be compared with a plain list of
// strings.
std::vector<std::string> texts(const Segs& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.text);
  return out;
}

// The query sorts by kind, so expected lists below must be written alphabetically, whatever order
// the blobs were stored in.
std::vector<std::string> blob_kinds(Db& db, const std::string& ep) {
  std::vector<std::string> out;
  auto st = db.prepare("SELECT kind FROM blobs WHERE episode_id=?1 ORDER BY kind");
  st.bind(1, ep);
  while (st.step()) out.push_back(st.text(0));
  return out;
}
}  // namespace

// The comparison is exact, so key order and the lack of blanks matter too. The expected text is a
// raw literal: its \n is a backslash and an n, the JSON escape, while the input holds a real line
// break. Whole numbers keep a ".0" and the Chinese text is left unescaped.
TEST(TranscriptJson, ExactFormWithOrderEscapesAndFractions) {
  Transcript t{"ep1", "rss", "en", {{0, 2.5, "He said \"hi\"\\\n中文"}, {2.5, 3, "x"}, {0.1, 1e21, "y"}}};
  EXPECT_EQ(serialize_transcript(t),
            R"({"episodeId":"ep1","source":"rss","language":"en","segments":[)"
            R"({"start":0.0,"end":2.5,"text":"He said \"hi\"\\\n中文"},{"start":2.5,"end":3.0,"text":"x"},)"
            R"({"start":0.1,"end":1e+21,"text":"y"}]})");
  EXPECT_EQ(transcript_to_json(std::nullopt), "null");
  EXPECT_EQ(serialize_segment({1, 2, "a"}), R"({"start":1.0,"end":2.0,"text":"a"})");
}

TEST(SaveTranscript, ReplacesTheRowAndDropsDerivedBlobs) {
  TempDir dir;
  auto db = open_library(dir.path());
  save_transcript(*db, {"ep", "youtube", "en", {{0, 1, "old"}}});
  // Ten kinds go in. The first six depend on the transcript text and must go with it; chat,
  // chat-archive, notes-full and ctx must outlive the replacement.
  for (const char* kind : {"zh", "zh-engine", "track-picked", "summary", "asr-meta", "deep-read", "chat",
                           "chat-archive", "notes-full", "ctx"})
    blob_put(*db, "ep", kind, "v");
  // Uses a kind that is dropped for "ep", which shows that the deletion is limited to the saved
  // episode.
  blob_put(*db, "other", "zh", "kept");
  // The inner scope ends the reading statement before the second save writes to the same table.
  long long before = 0;
  {
    auto st = db->prepare("SELECT created_at FROM transcripts WHERE episode_id='ep'");
    ASSERT_TRUE(st.step());
    before = st.int64(0);
  }
  // Both saves could otherwise carry the same created_at, and the strict comparison at the end
  // would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  save_transcript(*db, {"ep", "whisper", "auto", {{0, 2, "new"}}});
  EXPECT_EQ(blob_kinds(*db, "ep"), (std::vector<std::string>{"chat", "chat-archive", "ctx", "notes-full"}));
  EXPECT_EQ(blob_kinds(*db, "other"), (std::vector<std::string>{"zh"}));
  auto st = db->prepare("SELECT source, language, segments, created_at FROM transcripts WHERE episode_id='ep'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "whisper");
  EXPECT_EQ(st.text(1), "auto");
  EXPECT_EQ(st.text(2), R"([{"start":0.0,"end":2.0,"text":"new"}])");
  EXPECT_GT(st.int64(3), before);
}

TEST(SaveTranscript, AFailingBlobDeleteLeavesTheOldTranscriptAndBlobs) {
  TempDir dir;
  auto db = open_library(dir.path());
  save_transcript(*db, {"ep", "youtube", "en", {{0, 1, "old"}}});
  blob_put(*db, "ep", "zh", "[\"旧\"]");
  // SQLite now aborts a delete on blobs with this message, so the save fails part way. Were the
  // row and the blobs not changed in one transaction, the row could already read "whisper" here.
  db->exec("CREATE TRIGGER no_delete BEFORE DELETE ON blobs BEGIN SELECT RAISE(ABORT, 'blob delete refused'); END;");
  try {
    save_transcript(*db, {"ep", "whisper", "auto", {{0, 2, "new"}}});
    FAIL();
  } catch (const DbError& e) {
    EXPECT_STREQ(e.what(), "blob delete refused");
  }
  auto st = db->prepare("SELECT source, segments FROM transcripts WHERE episode_id='ep'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "youtube");
  EXPECT_EQ(blob_get(*db, "ep", "zh"), "[\"旧\"]");
  // The connection is usable afterwards (no transaction left open).
  EXPECT_NO_THROW(blob_put(*db, "ep", "chat", "x"));
  // SQLite reports autocommit as off while an explicit BEGIN is pending, so a skipped rollback
  // shows here even if the write above succeeded.
  EXPECT_TRUE(sqlite3_get_autocommit(db->raw()));
}

// JSON has no form for NaN or infinity. The bad time sits in the second segment, so a check of the
// first one alone would not pass, and the refusal must leave the existing blob in place.
TEST(SaveTranscript, RefusesTimesThatAreNotNumbers) {
  TempDir dir;
  auto db = open_library(dir.path());
  save_transcript(*db, {"ep", "youtube", "en", {{0, 1, "old"}}});
  blob_put(*db, "ep", "zh", "keep");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(save_transcript(*db, {"ep", "rss", "en", {{0, 1, "a"}, {bad, 2, "b"}}}), Failure);
  }
  EXPECT_EQ(blob_get(*db, "ep", "zh"), "keep");
}

TEST(CleanCaptionLines, DropsCuesCreditsAndRepeats) {
  struct Case {
    const char* name;
    Segs in;
    std::vector<std::string> want;
  };
  // "♪ la la ♪" loses its note signs but keeps the words, while a line that is just a cue goes,
  // with or without brackets. The same thanks line is dropped at 2 s and kept at 5 s, and a longer
  // one is kept at 2 s. Repeats are compared after trimming, so " OK " counts as a repeat of "OK".
  const Case cases[] = {
      {"empty", {}, {}},
      {"cues",
       {{0, 1, "[Music]"}, {1, 2, "(applause)"}, {2, 3, "【掌声】"}, {3, 4, "  Laughter  "}, {4, 5, "♪ la la ♪"},
        {5, 6, "♪♪"}, {6, 7, "（音乐）"}, {7, 8, "\u3000[\u3000MUSIC\u3000]\u3000"}, {8, 9, "[] () words"}},
       {"la la", "words"}},
      {"credits by duration and length",
       {{0, 2, "Thanks for watching!"}, {2, 7, "Thanks for watching!"},
        {7, 9, "Thanks for watching, and see you in the next episode of our show!"}, {9, 10, "字幕由 某某 提供"},
        {10, 11, "SUBTITLES BY someone"}, {11, 12, "Please 订阅"}},
       {"Thanks for watching!", "Thanks for watching, and see you in the next episode of our show!"}},
      {"consecutive repeats only", {{0, 1, "OK"}, {1, 2, " OK "}, {2, 3, "fine"}}, {"OK", "fine"}},
      {"non-consecutive repeats stay", {{0, 1, "OK"}, {1, 2, "fine"}, {2, 3, "OK"}}, {"OK", "fine", "OK"}},
      {"music word inside speech stays", {{0, 5, "the music was loud"}}, {"the music was loud"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(clean_caption_lines(c.in)), c.want) << c.name;

  // Of two equal lines the first stays as it was: its end remains 1 and is not stretched to 2.
  auto kept = clean_caption_lines({{0, 1, "OK"}, {1, 2, "OK"}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], (Segment{0, 1, "OK"}));
}

TEST(MergeCaptionSegments, JoinsPiecesIntoLines) {
  struct Case {
    const char* name;
    Segs in;
    Segs want;
  };
  // A gap of 4 - 2 = 2 s still joins, 4.5 - 2 = 2.5 s does not. A finished sentence closes its
  // line when it lasts more than 1.2 s, so "Hi." of exactly 1.2 s takes in the next piece. A line
  // may reach 12 s, but not 12.5 s. An end that runs past the next line's start is cut back, from
  // 3 to 2.5. The joining space depends on the script on both sides of the seam.
  const Case cases[] = {
      {"empty", {}, {}},
      {"sparse join", {{0, 2, "so what we"}, {2, 4, "found was"}}, {{0, 4, "so what we found was"}}},
      {"sparse gap over 2 s", {{0, 2, "so what we"}, {4.5, 6, "found was"}}, {{0, 2, "so what we"}, {4.5, 6, "found was"}}},
      {"gap of exactly 2 s joins", {{0, 2, "a"}, {4, 5, "b"}}, {{0, 5, "a b"}}},
      {"punctuated sentence closes", {{0, 1.5, "Hello there."}, {1.5, 3, "How are you?"}},
       {{0, 1.5, "Hello there."}, {1.5, 3, "How are you?"}}},
      {"short sentence joins", {{0, 1.0, "Hi."}, {1.0, 2.0, "I'm Ann."}}, {{0, 2.0, "Hi. I'm Ann."}}},
      {"sentence of exactly 1.2 s joins", {{0, 1.2, "Hi."}, {1.2, 2.0, "Yo."}}, {{0, 2.0, "Hi. Yo."}}},
      {"chinese joins without space", {{0, 1, "我们今天"}, {1, 2, "聊一聊"}}, {{0, 2, "我们今天聊一聊"}}},
      {"english after chinese gets a space", {{0, 1, "我们今天"}, {1, 2, "talk"}}, {{0, 2, "我们今天 talk"}}},
      {"kana and full-width punctuation join", {{0, 1, "今日は"}, {1, 2, "いい天気"}, {2, 3, "，好"}},
       {{0, 3, "今日はいい天気，好"}}},
      {"hangul joins with a space", {{0, 1, "안녕하세요"}, {1, 2, "여러분"}}, {{0, 2, "안녕하세요 여러분"}}},
      {"overlap trim", {{0, 3, "Yes, indeed."}, {2.5, 5, "Sure."}}, {{0, 2.5, "Yes, indeed."}, {2.5, 5, "Sure."}}},
      {"sparse time limit", {{0, 6, "a"}, {6, 12, "b"}, {12, 12.5, "c"}}, {{0, 12, "a b"}, {12, 12.5, "c"}}},
      {"end is the largest among pieces", {{0, 5, "a"}, {1, 3, "b"}}, {{0, 5, "a b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_caption_segments(c.in), c.want) << c.name;
}

TEST(MergeCaptionSegments, LinesCloseOnceOverTheLengthLimit) {
  Segs in;
  // The pieces touch and span 40 * 0.25 = 10 s, under the 12 s a line may last, so length is what
  // closes a line here. In one line they would make 40 * 9 + 39 = 399 characters.
  for (int i = 0; i < 40; ++i) in.push_back({i * 0.25, i * 0.25 + 0.25, "abcdefghi"});  // 9 chars, no stops
  auto out = merge_caption_segments(in);
  ASSERT_GE(out.size(), 2u);
  // 18 pieces make 179 characters; the 19th makes 189 > 180, so the line closes after it.
  EXPECT_EQ(char_count(out[0].text), 19u * 9 + 18);
}

TEST(EndsSentence, Table) {
  // A closing quote counts as an end even without a stop before it, as in "go", but a closing
  // bracket does not. Trailing blanks are ignored, and blank text ends nothing.
  const std::pair<const char*, bool> cases[] = {
      {"done.", true}, {"done?  ", true}, {"好。", true}, {"吗？", true}, {"啊！", true}, {"so…", true},
      {"he said \"go\"", true}, {"“好”", true}, {"and", false}, {"", false}, {"   ", false}, {"(a)", false},
  };
  for (auto [t, want] : cases) EXPECT_EQ(ends_sentence(t), want) << t;
}

TEST(SplitTimedSentences, CutsAndSharesTheSpan) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // Titles, initials, "p.m.", "e.g." and decimals hold stops that must not cut. A run such as "?!"
  // is one stop, and a closing quote stays with the sentence it closes. Chinese stops cut without
  // a blank after them.
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"One sentence only", {"One sentence only"}},
      {"Hello there. How are you? Fine!", {"Hello there.", "How are you?", "Fine!"}},
      {"Mr. Smith met Dr. Jones at 3.15 p.m. today.", {"Mr. Smith met Dr. Jones at 3.15 p.m. today."}},
      {"J. K. Rowling wrote it. Then what?", {"J. K. Rowling wrote it.", "Then what?"}},
      {"He said \"stop.\" Then he left.", {"He said \"stop.\"", "Then he left."}},
      {"Wait... what?! Really.", {"Wait...", "what?!", "Really."}},
      {"今天天气很好。我们出去吧！好吗？", {"今天天气很好。", "我们出去吧！", "好吗？"}},
      {"他说：“走吧。”然后走了。", {"他说：“走吧。”", "然后走了。"}},
      {"e.g. this stays", {"e.g. this stays"}},
      {"version 2.0 is out", {"version 2.0 is out"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(split_timed_sentences(c.text, 0, 10)), c.want) << c.text;

  // The time is shared by character count, without the blank between sentences: 3 of 10 characters
  // over 10 s puts the cut at 10 + 3 = 13.
  auto s = split_timed_sentences("Ab. Abcdef.", 10, 20);  // 3 and 7 characters
  ASSERT_EQ(s.size(), 2u);
  EXPECT_DOUBLE_EQ(s[0].start, 10);
  EXPECT_DOUBLE_EQ(s[0].end, 13);
  EXPECT_DOUBLE_EQ(s[1].start, 13);
  EXPECT_DOUBLE_EQ(s[1].end, 20);
  auto cjk = split_timed_sentences("一二三。四。", 0, 4);  // 4 and 2 characters
  ASSERT_EQ(cjk.size(), 2u);
  // 4 of 6 characters over 4 s is 2.666..., which a double cannot hold exactly, hence the
  // tolerance.
  EXPECT_NEAR(cjk[0].end, 4.0 * 4 / 6, 1e-9);
}

TEST(TextHelpers, StrictDecimalsAndCharacters) {
  // Signs and a missing digit group on one side of the point are accepted. C's strtod would also
  // take inf, nan, 0x10, 1e3 and a leading blank, which must be refused here.
  const std::pair<const char*, std::optional<double>> nums[] = {
      {"12", 12}, {"1.5", 1.5}, {"-0.25", -0.25}, {"+3", 3}, {".5", 0.5}, {"5.", 5},
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"0x10", std::nullopt}, {"1e3", std::nullopt},
      {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {".", std::nullopt}, {"-", std::nullopt},
  };
  for (auto [t, want] : nums) EXPECT_EQ(parse_decimal_strict(t), want) << t;
  // Characters are counted, not bytes: these four take eight bytes in UTF-8.
  EXPECT_EQ(char_count("听岸ab"), 4u);
  // This byte cannot occur in valid UTF-8; it still counts as one character.
  EXPECT_EQ(char_count("\xff"), 1u);
  // The dotted capital İ becomes two code points, an i and a combining dot, so lower-casing can
  // lengthen a text.
  EXPECT_EQ(to_lower_unicode("ÀÉ THANKS İ"), "àé thanks i̇");
  // Trimming covers the ideographic and the no-break space as well as ASCII blanks, and leaves
  // inner blanks alone.
  EXPECT_EQ(trim("\u3000 a b\u00a0\n"), "a b");
}
