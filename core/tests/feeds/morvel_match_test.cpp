// Pairing mirrored entries with the original feed's episodes: title keys, word sets,
// similarity, time windows and episode numbers.
#include "feeds/morvel.h"

#include <gtest/gtest.h>

using namespace vernair;

namespace {

// Times in these tests are milliseconds since the epoch, and the windows are measured from this
// moment.
constexpr long long kT0 = 1704189600000LL;  // 2024-01-02 10:00 UTC
constexpr long long kHour = 3600000LL;

// Makes an upstream episode without a duration and, by default, without a date. Undated episodes
// can be matched through their title but never through a time window.
UpstreamEpisode up(const std::string& title, std::optional<long long> published = std::nullopt) {
  return UpstreamEpisode{published, std::nullopt, title, "https://up/" + title + ".mp3"};
}

}  // namespace

TEST(MorvelMatch, TitleKeysAndWordSets) {
  struct Case {
    std::string title, key;
    std::set<std::string> words;
  };
  // A key keeps letters and digits in lower case and drops the rest, so "A.I." adds "ai" to it. A
  // word set splits at those dropped characters instead and keeps words of three characters or
  // more, so "ab", "A" and "I" vanish while "第12期" with its four stays.
  const std::vector<Case> cases = {
      {"Hello, World! ab", "helloworldab", {"hello", "world"}},
      {"第12期：你好，世界", "第12期你好世界", {"第12期"}},
      {"The A.I. — Revolution", "theairevolution", {"the", "revolution"}},
      {"ÉCOLE Ünïcode", "écoleünïcode", {"école", "ünïcode"}},
      {"Ⅻ½ ３ｒｄ", "ⅻ½３ｒｄ", {"３ｒｄ"}},
      {"!!! — ???", "", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title_key(c.title), c.key) << c.title;
    EXPECT_EQ(title_word_set(c.title), c.words) << c.title;
  }
  // Words count characters, not bytes: two CJK characters are too short.
  EXPECT_TRUE(title_word_set("你好 ok").empty());
}

TEST(MorvelMatch, SimilarityIsSharedWordsOverTheSmallerSet) {
  // The sets are {alpha, beta, zeta} and {alpha, beta, gamma}: two shared words over a size of
  // three.
  EXPECT_DOUBLE_EQ(title_similarity("alpha beta zeta", up("Alpha, Beta & Gamma")), 2.0 / 3.0);
  // Dividing by the smaller set gives 2 / 2, so a short title contained in a longer one scores
  // full marks.
  EXPECT_DOUBLE_EQ(title_similarity("alpha beta", up("alpha beta gamma delta")), 1.0);
  EXPECT_DOUBLE_EQ(title_similarity("ab cd ef", up("ab cd ef")), 0.0) << "words under three characters";
  // An empty word set yields 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(title_similarity("alpha", up("")), 0.0);
}

TEST(MorvelMatch, WindowIncludesItsBound) {
  // The window reaches 36 hours to both sides. "a" and "d" lie exactly on its ends and stay, "c"
  // is one millisecond beyond, and "b" has no date to compare.
  std::vector<UpstreamEpisode> u = {up("a", kT0 - 36 * kHour), up("b"), up("c", kT0 + 36 * kHour + 1),
                                    up("d", kT0 + 36 * kHour), up("e", kT0)};
  std::vector<std::string> titles;
  for (const auto& e : episodes_within_hours(u, kT0, 36)) titles.push_back(e.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"a", "d", "e"}));
  EXPECT_EQ(episodes_within_hours(u, kT0, 0).size(), 1u);
}

// The cases follow the order of the rules: an equal title key at any time, the best score within
// 36 hours, a lone episode within 12 hours, and last a score of at least 0.8 at any time.
TEST(MorvelMatch, OriginalEpisodeMatching) {
  struct Case {
    const char* name;
    std::vector<UpstreamEpisode> upstream;
    std::string title;
    std::optional<long long> published;
    std::optional<std::string> match;  // the matched title
  };
  // Within 36 hours a weak score is enough: "alpha zeta omega" and "alpha gamma delta" share one
  // word of three. Without a usable date 3 / 4 = 0.75 fails, as does 2 / 3. Titles without letters
  // have empty keys, which are equal to each other, so the first such episode matches.
  const std::vector<Case> cases = {
      {"same key despite case, spaces and punctuation, far from the date",
       {up("Other", kT0), up("Hello — World", kT0 + 900 * kHour)}, "hello-world!", kT0, "Hello — World"},
      {"same key without a date", {up("Other"), up("Hello – World")}, "HELLO WORLD", std::nullopt, "Hello – World"},
      {"Chinese key with other punctuation", {up("第12期 你好世界")}, "第12期：你好，世界！", std::nullopt, "第12期 你好世界"},
      {"equal best scores within 36 hours: the later one",
       {up("alpha beta gamma", kT0 + kHour), up("alpha beta delta", kT0 + 2 * kHour)}, "alpha beta zeta", kT0,
       "alpha beta delta"},
      {"higher score wins over order",
       {up("alpha beta gamma", kT0 + kHour), up("alpha xxx yyy", kT0 + 2 * kHour)}, "alpha beta zeta", kT0,
       "alpha beta gamma"},
      {"exactly 36 hours away counts", {up("alpha gamma delta", kT0 + 129600000LL)}, "alpha zeta omega", kT0,
       "alpha gamma delta"},
      {"one millisecond past 36 hours does not", {up("alpha gamma delta", kT0 - 129600001LL)}, "alpha zeta omega", kT0,
       std::nullopt},
      {"the only episode within 12 hours, score 0", {up("xyz", kT0 + 12 * kHour), up("far", kT0 + 30 * kHour)},
       "qqq", kT0, "xyz"},
      {"two within 12 hours and low scores: no window match",
       {up("foo bar baz", kT0 + kHour), up("qux quux corge", kT0 + 2 * kHour)}, "nothing here", kT0, std::nullopt},
      {"two within 12 hours, then a very similar title at any time",
       {up("one two three", kT0 + kHour), up("tiny tim", kT0 + 2 * kHour), up("alpha beta gamma delta", kT0 + 2400 * kHour)},
       "alpha beta gamma delta extra", kT0, "alpha beta gamma delta"},
      {"a score just under 0.8 at any time", {up("alpha beta gamma delta")}, "alpha beta gamma epsilon", std::nullopt,
       std::nullopt},
      {"without a date only 0.8 counts", {up("alpha beta gamma", kT0)}, "alpha beta zeta", std::nullopt, std::nullopt},
      {"a title without letters matches the first without letters either",
       {up("Real title"), up("—"), up("…")}, "!!! ???", std::nullopt, "—"},
      {"nothing to match", {}, "anything", kT0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = match_original_episode(c.upstream, c.title, c.published);
    // Titles differ within each case, so comparing the title is enough to tell which episode was
    // chosen.
    EXPECT_EQ(m ? std::optional<std::string>(m->title) : std::nullopt, c.match) << c.name;
  }
}

TEST(MorvelMatch, EpisodeNumbers) {
  struct Case {
    std::string title;
    std::optional<uint32_t> number;
  };
  // The number is one to four digits after EP or #, with blanks allowed between. Five digits are
  // refused whole, not cut to four, and a letter directly before EP or after the digits rules the
  // match out. Full-width digits do count as a match but give no number, so the later #7 is not
  // reached.
  const std::vector<Case> cases = {
      {"EP12", 12}, {"ep 012", 12}, {"#12", 12}, {"Talk #  007 today", 7}, {"Ep0", 0}, {"EP 000", 0},
      {"EP9999", 9999}, {"EP12345", std::nullopt}, {"REP 5", std::nullopt}, {"#5a", std::nullopt},
      {"Episode 5", std::nullopt}, {"EP.5", std::nullopt}, {"EP_12", std::nullopt},
      // Beside Chinese characters: they are word characters, so no boundary.
      {"第EP12期", std::nullopt}, {"EP12期", std::nullopt}, {"节目#12期", std::nullopt},
      {"潮汐 EP12", 12}, {"EP12 潮汐", 12}, {"#12，下期见", 12}, {"【EP3】", 3},
      // The first match counts: a later one is not consulted.
      {"EP1 and #2", 1}, {"EP12345 then #7", 7}, {"EP１２ then #7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(episode_number(c.title), c.number) << c.title;
}

TEST(MorvelMatch, MirrorEntries) {
  std::vector<TitleTranslation> tr;
  // a and b differ only in their time, which is fractional in a and whole in b. The time of c is
  // 2^63, one more than a signed 64-bit value can hold. The audio address of d is a number instead
  // of text.
  Json entries = Json::array({
      Json{{"id", "a"}, {"title", "Alpha beta gamma"}, {"publishedTs", 1.5e12}},
      Json{{"id", "b"}, {"title", "Alpha beta gamma"}, {"publishedTs", kT0}},
      Json{{"id", "c"}, {"title", "Big"}, {"publishedTs", Json(uint64_t{1} << 63)}},
      Json{{"id", "d"}, {"title", "D"}, {"audio", {{"url", 5}}}, {"link", ""}},
  });
  // Near in time but a weak title: only the dated entry takes it (lone 12-hour match).
  std::vector<UpstreamEpisode> u = {UpstreamEpisode{kT0 + kHour, 42.0, "Something else", "https://up/x.mp3"}};
  // "Something else" shares no word with the entries, so b is paired only because the episode is
  // one hour away and alone in its window. The others have no usable time and stay without audio.
  auto eps = mirror_episodes(entries, true, u, {}, "show", tr);
  ASSERT_EQ(eps.size(), 4u);
  EXPECT_EQ(eps[0].published, std::nullopt) << "a fractional time is none";
  EXPECT_EQ(eps[0].audio_url, std::nullopt);
  EXPECT_EQ(eps[1].audio_url, "https://up/x.mp3");
  EXPECT_EQ(eps[1].duration, 42.0);
  EXPECT_EQ(eps[2].published, std::nullopt) << "past the signed 64-bit range";
  EXPECT_EQ(eps[3].link, "");
  EXPECT_EQ(eps[3].audio_url, std::nullopt) << "an audio object without a text url";
  EXPECT_EQ(eps[3].transcript_url, std::nullopt);
  for (const auto& e : eps) {
    // The type follows from the source being a mirror, even where no transcript address could be
    // built.
    EXPECT_EQ(e.transcript_type, "quillnest");
    EXPECT_FALSE(e.has_transcript);
    EXPECT_EQ(e.progress, 0);
  }
  // The same entries of an ordinary source keep only the playable one.
  eps = mirror_episodes(entries, false, u, {}, "show", tr);
  // Pairing also takes place for an ordinary source: b counts as playable through the audio it
  // took from upstream, and the three without audio are dropped.
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0].guid, "b");
  EXPECT_EQ(eps[0].transcript_type, "morvel-rss");
  // A reply without an entries list gives no episodes and does not fail at this level.
  EXPECT_TRUE(mirror_episodes(Json::object(), true, u, {}, "show", tr).empty());
}
