// Readers of ready-made transcripts over real subtitle files and hand-made edge cases.
#include "feeds/feeds.h"
#include "support/test_support.h"
#include "library/transcript.h"

#include <gtest/gtest.h>

using namespace vernair;
using vernair::test::fixture;
using vernair::test::read_file;

namespace {
using Segs = std::vector<Segment>;
}

// Fields are summed in base 60 from the right, so "1:2:3" is 1*3600 + 2*60 + 3 = 3723. One to
// three fields are accepted, none of them empty, with a comma or a dot before the fraction.
TEST(ParseCueTime, Table) {
  // "0x10", "inf" and "1e2" are forms that strtod would take, so these rows hold the parser to
  // plain decimal digits. The last row rounds half a millisecond up: 0.0005 becomes 0.001.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"00:01:02,500", 62.5}, {"01:02.500", 62.5}, {"62.5", 62.5}, {" 00:00:01.000 ", 1.0},
      {"1:2:3", 3723}, {"00:00:00:01", std::nullopt}, {"aa:01", std::nullopt}, {"", std::nullopt},
      {"00::01", std::nullopt}, {"0x10", std::nullopt}, {"inf", std::nullopt}, {"1e2", std::nullopt},
      // Kept to the millisecond, as written: not 78.09100000000001.
      {"00:01:18,091", 78.091}, {"01:01:01.001", 3661.001}, {"00:00:00.0005", 0.001},
  };
  for (auto [t, want] : cases) EXPECT_EQ(parse_cue_time(t), want) << t;
  // The exact string pins key order, the absence of spaces and the short form of the numbers: 2*60
  // + 3.331 must print as 123.331 with no floating-point tail.
  EXPECT_EQ(serialize_segment({*parse_cue_time("00:01:18,091"), *parse_cue_time("00:02:03,331"), "x"}),
            R"({"start":78.091,"end":123.331,"text":"x"})");
}

// Counts and boundary cues of the real files, by our block rules: a block counts when its
// first "-->" line has two readable times and the end is not before the start.
TEST(ParseVttSrt, RealFiles) {
  struct Case {
    const char* file;
    size_t count;
    Segment first;
    // An empty text here means that the last cue's text is not compared, only its times.
    Segment last;
  };
  const Case cases[] = {
      {"subtitles/vtt-wpt/settings-align.vtt", 13, {0, 1, "text1"}, {0, 1, "text13"}},
      {"subtitles/vtt-wpt/timings-omitted-hours.vtt", 3, {0, 1, "text1"}, {0, 1, "text3"}},
      {"subtitles/vtt-wpt/timings-negative.vtt", 1, {0, 0, "text1"}, {0, 0, "text1"}},
      {"subtitles/vtt-wpt/ids.vtt", 5, {0, 1, "text1"}, {0, 1, "text5"}},
      {"subtitles/srt-pysrt/overlapping-dialogues.srt", 4, {0, 1, "I am the 1st dialogue"}, {2, 3, "I am the 4th dialogue"}},
      {"subtitles/srt-pysrt/invalid.srt", 1, {1, 10, "This subtitle is invalid"}, {1, 10, "This subtitle is invalid"}},
      {"subtitles/srt-pysrt/empty.srt",
       5,
       {6.5, 9, "About 2 months ago I found myself on the comment section of YouTube"},
       {43, 50, ""}},
      {"subtitles/srt-pysrt/utf-8.srt", 1332, {1, 4, "Downloaded From www.AllSubs.org"},
       {5839.634, 5849.634, "Downloaded From www.AllSubs.org"}},
  };
  for (const auto& c : cases) {
    auto segs = parse_vtt_srt(read_file(fixture(c.file)));
    // This has to be an ASSERT: front() and back() below are undefined on an empty vector. A wrong
    // count therefore also ends the test before the remaining files are read.
    ASSERT_EQ(segs.size(), c.count) << c.file;
    EXPECT_EQ(segs.front(), c.first) << c.file;
    // The last cue is compared field by field, so that its text can be left out and times such as
    // 5839.634 may differ by a few units in the last place.
    EXPECT_DOUBLE_EQ(segs.back().start, c.last.start) << c.file;
    EXPECT_DOUBLE_EQ(segs.back().end, c.last.end) << c.file;
    if (!c.last.text.empty()) {
      EXPECT_EQ(segs.back().text, c.last.text) << c.file;
    }
  }
  // Arrows in odd places make every block of this file unreadable.
  EXPECT_TRUE(parse_vtt_srt(read_file(fixture("subtitles/vtt-wpt/arrows.vtt"))).empty());
  // Empty cue texts of an SRT are skipped, their neighbours kept.
  auto empty = parse_vtt_srt(read_file(fixture("subtitles/srt-pysrt/empty.srt")));
  // An empty list would pass this loop too, but the table above has already required five cues
  // from the same file.
  for (const auto& s : empty) EXPECT_FALSE(s.text.empty());
  // Markup and CRLF: the capability file's italics and bold leave plain text.
  auto caps = parse_vtt_srt(read_file(fixture("subtitles/srt-pysrt/capability_tester.srt")));
  for (const auto& s : caps) {
    EXPECT_EQ(s.text.find("<i>"), std::string::npos) << s.text;
    // A carriage return would stay at the end of a text line if the input were split on "\n"
    // alone.
    EXPECT_EQ(s.text.find('\r'), std::string::npos) << s.text;
  }
}

TEST(ParseVttSrt, EdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    Segs want;
  };
  // The byte-order mark is a separate literal because a hex escape takes every hex digit after it:
  // joined to the time, "\xBF" would swallow the "00". The NOTE row has an arrow without readable
  // times, so the block must be dropped without taking the real cue after it along. In the row
  // with a backward time, likewise, only the bad block goes.
  const Case cases[] = {
      {"settings ignored", "WEBVTT\n\n00:00:01.000 --> 00:00:03.500 align:start line:90%\nHello\n", {{1, 3.5, "Hello"}}},
      {"srt counter and two lines", "1\r\n00:00:01,000 --> 00:00:03,500\r\nfirst line\r\nsecond line\r\n",
       {{1, 3.5, "first line second line"}}},
      {"byte-order mark before the first time line", "\xEF\xBB\xBF" "00:00:01,000 --> 00:00:02,000\nHi\n", {{1, 2, "Hi"}}},
      {"end before start dropped", "00:00:05.000 --> 00:00:04.000\nback\n\n00:00:06.000 --> 00:00:07.000\nok\n",
       {{6, 7, "ok"}}},
      {"four colon fields skipped", "00:00:00:01.000 --> 00:00:02.000\nx\n", {}},
      {"note and style blocks skipped", "WEBVTT\n\nNOTE a --> b\n\nSTYLE\n::cue {}\n\n00:01.000 --> 00:02.000\n<v Bob>Hi &amp; <i>bye</i></v>\n",
       {{1, 2, "Hi & bye"}}},
      {"inline time tags removed", "00:01.000 --> 00:03.000\nfirst <00:00:02.000><c>second</c>\n", {{1, 3, "first second"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_vtt_srt(c.text), c.want) << c.name;
}

TEST(ParseJsonTranscript, ExampleAndEdgeCases) {
  auto segs = parse_json_transcript(read_file(fixture("subtitles/json-podcast20/spec-example-transcript.json")));
  // Stops the test before segs[0] and segs[3] would be read out of range.
  ASSERT_EQ(segs.size(), 5u);
  EXPECT_EQ(segs[0], (Segment{0.5, 0.75, "I"}));
  EXPECT_EQ(segs[3], (Segment{2.25, 2.5, "father."}));
  // A piece without endTime gets two seconds, here 12 to 14. The others are dropped one by one
  // without losing their neighbours: a start given as a string, a blank body and an element that
  // is not an object.
  EXPECT_EQ(parse_json_transcript(R"({"segments":[{"startTime":12.0,"body":" hi "},{"startTime":"1","body":"x"},
      {"startTime":3,"body":"  "},7,{"startTime":4,"endTime":5,"body":"ok"}]})"),
            (Segs{{12, 14, "hi"}, {4, 5, "ok"}}));
  // Input that is not JSON, or JSON without a segments list, gives an empty result and no
  // exception.
  EXPECT_TRUE(parse_json_transcript("<html>not json</html>").empty());
  EXPECT_TRUE(parse_json_transcript(R"({"other":[]})").empty());
}

TEST(ParseQuillnestSegments, EachEndsWhereTheNextStarts) {
  // Blank items go before the ends are worked out: "b" ends at 9, where "c" starts, not at 7. A
  // missing start counts as 0, and the last item gets eight seconds, so "d" runs from 0 to 8. The
  // result keeps the order of the input, even where the starts go backwards.
  EXPECT_EQ(parse_quillnest_segments(Json::parse(R"([{"text":"a","start_seconds":0},{"text":"b","start_seconds":5},
      {"text":" ","start_seconds":7},{"text":"c","start_seconds":9},{"text":"d"}])")),
            // "c" would end before it starts, where "d" (no start) begins: it is dropped.
            (Segs{{0, 5, "a"}, {5, 9, "b"}, {0, 8, "d"}}));
}

TEST(TextToTimedSegments, HeadersAndSpans) {
  // Both header lines must vanish without taking any time, which leaves the two sentences to share
  // the whole span. The 30 s passed in is below the minimum, hence the 60 expected below.
  auto segs = text_to_timed_segments("Podcast Transcript\r\n# Episode 12\n\nHello there. Bye now.\n", 30);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].text, "Hello there.");
  EXPECT_DOUBLE_EQ(segs[1].end, 60);  // at least 60 s
  // A single sentence takes the full duration.
  EXPECT_DOUBLE_EQ(text_to_timed_segments("One.", 3600).back().end, 3600);

  // 8 + 192 + 1 = 201 characters: a line this long is kept as speech although it begins like a
  // header.
  std::string long_header = "Podcast " + std::string(192, 'x') + ".";
  auto kept = text_to_timed_segments(long_header + "\nNext.", 100);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].text, long_header);
  // At most three header lines go.
  auto four = text_to_timed_segments("# a\n# b\n# c\n# d\nBody.", 100);
  ASSERT_EQ(four.size(), 1u);
  // A line break does not end a sentence, so the fourth "#" line runs on into the body and both
  // form one segment.
  EXPECT_EQ(four[0].text, "# d Body.");
  EXPECT_TRUE(text_to_timed_segments("\n  \n", 100).empty());
}

// One kana is enough for "ja", even among Han characters, as in the Tokyo row. A lone Han
// character, as in "AI 的", is too little to decide on "zh".
TEST(GuessCjkLanguage, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"人工智能的未来", "zh"}, {"東京のニュース", "ja"}, {"한국어 방송", "ko"}, {"AI 的", std::nullopt},
      {"English title", std::nullopt}, {"カ", "ja"},
  };
  for (auto [t, want] : cases) EXPECT_EQ(guess_cjk_language(t), want) << t;
}

TEST(TimedText, JsonAndXmlForms) {
  // Times are in milliseconds: 1500 + 2000 gives an end of 3.5 s. The pieces of an event are
  // joined as they stand, so the space in "Hello " matters. Without a duration the end equals the
  // start, and 5000.5 ms rounds up to 5.001 s. Events without a start or with only whitespace are
  // dropped.
  EXPECT_EQ(parse_json_timed_text(R"({"events":[{"tStartMs":1500,"dDurationMs":2000,"segs":[{"utf8":"Hello "},{"utf8":"&amp; bye"},3]},
      {"segs":[{"utf8":"no start"}]},{"tStartMs":4000,"segs":[{"utf8":"\n"}]},{"tStartMs":5000.5,"segs":[{"utf8":"x"}]}]})"),
            (Segs{{1.5, 3.5, "Hello & bye"}, {5.001, 5.001, "x"}}));
  EXPECT_TRUE(parse_json_timed_text("{").empty());
  // Both forms must give the same seconds: "p" counts in milliseconds (t, d), "text" in seconds
  // (start, dur). Text of nested elements belongs to the cue, and elements with no start or no
  // text are skipped.
  EXPECT_EQ(parse_xml_timed_text(R"(<?xml version="1.0"?><timedtext><body>
      <p t="1500" d="2000">Hi <s t="10">there</s></p><text start="1.5" dur="2">It&#39;s &amp;amp;</text>
      <text dur="2">no start</text><p t="9000"></p></body></timedtext>)"),
            (Segs{{1.5, 3.5, "Hi there"}, {1.5, 3.5, "It's &"}}));
  // Times that no episode has are not pieces at all.
  EXPECT_EQ(parse_xml_timed_text(R"(<text start="1e308" dur="1">a</text><text start="2" dur="1">b</text>)"),
            (Segs{{2, 3, "b"}}));
  // An end before the start or a negative start drops that piece only.
  EXPECT_EQ(parse_json_transcript(R"({"segments":[{"startTime":5,"endTime":1,"body":"a"},{"startTime":-1,"body":"b"},
      {"startTime":1.1,"endTime":2.2,"body":"c"}]})"),
            (Segs{{1.1, 2.2, "c"}}));
}

// YouTube's XML captions are HTML escaped inside XML: what is stored is what was said.
TEST(TimedText, XmlCaptionTextIsDecodedThenStripped) {
  // "&amp;lt;b&amp;gt;" decodes to "&lt;b&gt;" and then to "<b>", which is removed as a tag.
  // "&amp;lt; b" and "&amp;lt;3" also end up with a "<", but a space or a digit after it opens no
  // tag, so it stays. The last row needs five rounds of decoding to reach "&". A line break tag
  // becomes a space, otherwise the words around it would run together.
  const std::pair<const char*, const char*> cases[] = {
      {"this is &lt;i>not&lt;/i> the original", "this is not the original"},  // the real caption file's shape
      {"It&amp;#39;s &amp;quot;fine&amp;quot;", "It's \"fine\""},
      // Tags are removed where they are tags: a "<" escaped twice may be one, or text said.
      {"if a &amp;lt; b and c &amp;gt; d", "if a < b and c > d"},
      {"&amp;lt;b&amp;gt;bold&amp;lt;/b&amp;gt; &amp;amp; more", "bold & more"},
      {"x &amp;lt;3 y &amp;lt;&amp;lt; z", "x <3 y << z"},
      {"<font color=\"#E5E5E5\">Tom &amp;amp; Jerry</font>", "Tom & Jerry"},
      {"a &lt; b and c", "a < b and c"},  // a lone "<" opens no tag
      {"line one<br/>line two", "line one line two"},
      {"line one&lt;br&gt;line two<BR>three", "line one line two three"},
      {"caf&amp;eacute; &amp;copy; &amp;hellip; &amp;apos;", "caf\u00e9 \u00a9 \u2026 '"},  // every HTML name
      {"&amp;nosuchname; &amp;#xD800; &amp;#65;", "&nosuchname; A"},
      {"  two\n lines  ", "two lines"},
      {"&amp;amp;amp;amp;amp;", "&"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(xml_caption_text(in), want) << in;
}

TEST(HtmlToText, ReferencesInOrder) {
  // Here references are decoded once only, so "&amp;lt;" stops at "&lt;", and tags are left alone.
  // 1114112 is one past the last Unicode code point and 0xD800 is a surrogate: both vanish. A
  // reference without its semicolon stays as written.
  const std::pair<const char*, const char*> cases[] = {
      {"a &#39;b&#x27; &#x4e2d;", "a 'b' 中"}, {"&amp;lt;", "&lt;"}, {"&#xD800;x&#1114112;", "x"},
      {"&quot;&apos;&lt;&gt;&nbsp;", "\"'<> "}, {"<b>keep</b>", "<b>keep</b>"}, {"&#65", "&#65"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(html_to_text(in), want) << in;
  // Unlike html_to_text, this one also removes tags, trims the ends and folds each run of
  // whitespace, the non-breaking space included, into one space.
  EXPECT_EQ(plain_caption_text("  <i>one</i>\n\t two&nbsp;three  "), "one two three");
}

TEST(CaptionTracks, ListAndChoice) {
  using T = CaptionTrack;
  std::vector<T> tracks{{"u1", "en", false}, {"u2", "es", false}, {"u3", "en", true}, {"u4", "fr", true}};
  // Each language is listed once, in order of first appearance, and a written track hides the
  // automatic one: "en" has both and shows as not automatic, while "fr" has only an automatic
  // track.
  EXPECT_EQ(caption_track_list(tracks), Json::parse(R"([{"language":"en","auto":false},{"language":"es","auto":false},
      {"language":"fr","auto":true}])"));

  struct Case {
    const char* name;
    std::vector<T> tracks;
    std::optional<std::string> audio;
    const char* video_title;
    std::optional<std::string> want_url;
  };
  // Without an audio language, a lone automatic track tells what is spoken: in the first row "en"
  // wins over the written "es". Two automatic tracks tell nothing, so the second row goes by its
  // title. Languages match by prefix, "ja" with "ja-JP", and within the language found a written
  // track comes before an automatic one.
  const Case cases[] = {
      {"single automatic track sets the language", {{"es", "es", false}, {"en-auto", "en", true}}, std::nullopt,
       "An English title", "en-auto"},
      {"chinese title picks zh-Hans", {{"en", "en", false}, {"zh", "zh-Hans", false}, {"a1", "en", true}, {"a2", "zh", true}},
       std::nullopt, "人工智能的未来", "zh"},
      {"undetermined language falls back to the first written track", {{"de", "de", false}}, std::nullopt, "Title",
       "de"},
      {"audio language wins", {{"en", "en", false}, {"ja", "ja-JP", false}}, "ja", "Title", "ja"},
      {"english written before automatic", {{"fr", "fr", false}, {"ena", "en", true}, {"en", "en-GB", false}},
       std::nullopt, "Title", "en"},
      {"only automatic tracks", {{"x", "de", true}, {"y", "it", true}}, std::nullopt, "Title", "x"},
      {"no tracks", {}, std::nullopt, "Title", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = choose_caption_track(c.tracks, c.audio, c.video_title, "");
    EXPECT_EQ(t ? std::optional<std::string>(t->base_url) : std::nullopt, c.want_url) << c.name;
  }
  EXPECT_EQ(language_prefix("zh-Hans"), "zh");
  EXPECT_EQ(language_prefix("EN_us"), "en");
  // The prefix ends at the separator, not after two letters, so a three-letter code stays whole.
  EXPECT_EQ(language_prefix("yue"), "yue");
}

TEST(CaptionAlignment, SlotsAndCoverage) {
  Segs lines;
  for (int i = 0; i < 10; ++i) lines.push_back({i * 3.0, i * 3.0 + 3.0, "line"});
  // The lines cover 0 to 30 s in steps of three. Cues that share a line are joined in list order
  // without a space, so the one at -5, moved to the first line, comes last in "甲乙早". The one at
  // 100 is dropped, not moved to the last line, which is why slot 9 stays empty.
  Segs cues{{0, 1, "甲"}, {1, 2, "乙"}, {3.5, 4.5, " 丙 "}, {100, 101, "太晚"}, {-5, -4, "早"}};
  auto slots = align_caption_cues(lines, cues);
  ASSERT_EQ(slots.size(), 10u);
  EXPECT_EQ(slots[0], std::optional<std::string>("甲乙早"));
  EXPECT_EQ(slots[1], std::optional<std::string>("丙"));
  EXPECT_FALSE(slots[9].has_value());

  // Each cue lies inside its own line, so six cues fill six of the ten slots and five fill exactly
  // half. Six are enough for coverage; half is not.
  Segs six, five;
  for (int i = 0; i < 6; ++i) six.push_back({i * 3.0 + 1, i * 3.0 + 2, "中"});
  for (int i = 0; i < 5; ++i) five.push_back({i * 3.0 + 1, i * 3.0 + 2, "中"});
  EXPECT_TRUE(alignment_covers(align_caption_cues(lines, six)));
  EXPECT_FALSE(alignment_covers(align_caption_cues(lines, five)));
}
