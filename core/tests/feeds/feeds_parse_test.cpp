// Feed parsing: real-world feeds, the RSS and Atom rules, hostile documents, dates, character
// references and YouTube links. Everything here is pure: no network.
#include "feeds/feeds.h"
#include "base/model.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vernair;
using vernair::test::failure_of;
using vernair::test::TempDir;
using vernair::test::fixture;
using vernair::test::read_file;
using vernair::test::write_file;

namespace {

const std::string kUrl = "https://example.org/feed.xml";
constexpr long long kNow = 1700000000000;

ParsedFeed parse(const std::string& text, const std::string& url = kUrl, size_t limit = kNoItemLimit) {
  return parse_feed(text, url, limit, kNow);
}

// The failure text of a call that must fail.
std::string rss(const std::string& channel_body, const std::string& ns = "") {
  return "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
         "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\" "
         "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" xmlns:atom=\"http://www.w3.org/2005/Atom\"" +
         ns + "><channel>" + channel_body + "</channel></rss>";
}

std::string item(const std::string& body) { return "<item>" + body + "</item>"; }
std::string audio_item(const std::string& guid, const std::string& extra = "") {
  return item("<guid>" + guid + "</guid><enclosure url=\"https://cdn.example.org/" + guid + ".mp3\"/>" + extra);
}

std::string atom(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\" "
         "xmlns:yt=\"http://www.youtube.com/xml/schemas/2015\" xmlns:media=\"http://search.yahoo.com/mrss/\">" +
         body + "</feed>";
}

size_t count_chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// --- the real feeds of the fixture folder ------------------------------------------------

struct FixtureEpisode {
  std::string guid;
  std::string title;
  std::optional<std::string> audio;
  std::optional<std::string> link;
  std::optional<std::string> notes;
  std::optional<long long> published;
  std::optional<std::string> cover;
};

struct FixtureCase {
  std::string file;
  size_t limit;
  std::string kind;
  std::string title;
  std::optional<std::string> author;
  std::optional<std::string> link;
  std::optional<std::string> cover;
  std::optional<std::string> description;
  std::vector<FixtureEpisode> episodes;
};

const std::optional<std::string> none;

std::vector<FixtureCase> fixture_cases() {
  const FixtureEpisode robots{"urn:uuid:1225c695-cfb8-4ebb-aaaa-80da344efa6a", "Atom-Powered Robots Run Amok", none,
                              "http://example.org/2003/12/13/atom03", "Some text.", std::nullopt, none};
  FixtureEpisode robots_published = robots;
  robots_published.published = 1071340202000;  // <published>, not <updated>
  const std::string mp3 = "http://example.org/example.mp3";
  return {
      // Atom: the content module is not read in Atom entries; summary gives the notes.
      {"atom_content_encoded.rss", kNoItemLimit, "podcast", "Example Feed", "John Doe", none, none, none, {robots}},
      {"atom_published_updated.rss", kNoItemLimit, "podcast", "Example Feed", "John Doe", none, none, none, {robots_published}},
      {"atom_updated.rss", kNoItemLimit, "podcast", "Example Feed", "John Doe", none, none, none, {robots}},
      {"channel_summary_and_description.rss", kNoItemLimit, "podcast", "Example Feed", none, none, none,
       "A podcast with a description field", {}},
      // Items without an enclosure or a YouTube link are skipped.
      {"duration.rss", kNoItemLimit, "podcast", "", none, none, none, none, {}},
      {"empty.rss", kNoItemLimit, "podcast", "", none, none, none, none, {}},
      // An undeclared podcast: prefix is no Podcast-namespace element; text/plain ranks nothing anyway.
      {"episode_podcast_transcript.rss", kNoItemLimit, "podcast", "Podcast", none, none, none, none,
       {{mp3, "Episode", mp3, none, none, std::nullopt, none}}},
      {"html_in_description_rss_both_different.rss", kNoItemLimit, "podcast", "HTML Podcast with Text Description", none,
       none, none, none,
       {{"http://example.org/example.opus", "Ep 1", "http://example.org/example.opus", none,
         "<h1>This is also a <em>test</em></h1>", std::nullopt, none}}},
      {"image_url_on_newline.rss", kNoItemLimit, "podcast", "", none, none,
       "https://www.nps.gov/common/uploads/podcasts/0C4BEEC8-DDCF-0DBA-20016EC90B82DAEA.jpg", none, {}},
      {"itunes_duration.rss", kNoItemLimit, "podcast", "", none, none, none, none, {}},
      {"itunes_episode_image.rss", kNoItemLimit, "podcast", "", none, none, none, none, {}},
      {"itunes_no_xmlns.rss", kNoItemLimit, "podcast", "", none, none, none, none, {}},
      {"itunes_xmlns.rss", kNoItemLimit, "podcast", "", none, none, none, none, {}},
      {"leading_space_url.rss", kNoItemLimit, "podcast", "", none, none, none, none,
       {{"http://example.com/example.mp3", "Episode", "http://example.com/example.mp3", none, none, std::nullopt, none}}},
      {"max_episodes.rss", 1, "podcast", "Podcast", none, none, none, none,
       {{"http://example.org/example1.mp3", "Episode 1", "http://example.org/example1.mp3", none, none, std::nullopt, none}}},
      {"max_episodes.rss", kFeedItemLimit, "podcast", "Podcast", none, none, none, none,
       {{"http://example.org/example1.mp3", "Episode 1", "http://example.org/example1.mp3", none, none, std::nullopt, none},
        {"http://example.org/example2.mp3", "Episode 2", "http://example.org/example2.mp3", none, none, std::nullopt, none}}},
      // The first episode's thumbnail is the show's cover too.
      {"media_episode_thumbnail_atom_group.rss", kNoItemLimit, "podcast", "", none, none, "http://example.com/episode/1.jpg",
       none, {{"a", "Namespace Test", none, none, none, std::nullopt, "http://example.com/episode/1.jpg"}}},
      // media:content is no enclosure.
      {"mediarss.rss", kNoItemLimit, "podcast", "Podcast", none, none, none, none, {}},
      {"multi_enclosures.rss", kNoItemLimit, "podcast", "Foo", none, "http://www.example.com", none, none,
       {{"http://cdn.example.org/foo.mp3", "Bar", "http://cdn.example.org/foo.mp3", none, "Description", 1303887600000,
         none}}},
      {"no_enclosure.rss", kNoItemLimit, "podcast", "", none, none, none, none,
       {{"test.mp3", "A", "test.mp3", none, none, std::nullopt, none},
        {"test2.ogg", "C", "test2.ogg", none, none, std::nullopt, none}}},
      {"no_guid.rss", kNoItemLimit, "podcast", "", none, none, none, none,
       {{"http://example.com/test.ogg", "", "http://example.com/test.ogg", "http://example.com/episode/1", none,
         std::nullopt, none}}},
      {"no_title.rss", kNoItemLimit, "podcast", "", none, none, none, none,
       {{"http://example.com/test.ogg", "", "http://example.com/test.ogg", none, none, std::nullopt, none}}},
      {"no_url.rss", kNoItemLimit, "podcast", "", none, none, none, none, {}},
      {"relative_cover.rss", kNoItemLimit, "podcast", "", none, none, "cover.jpg", none, {}},
      {"simple.rss", kNoItemLimit, "podcast", "Podcast", none, none, none, none,
       {{mp3, "Episode", mp3, none, none, std::nullopt, none}}},
      // Atom entries take their video id from yt:videoId only, never from the link.
      {"yt-video-link.rss", kNoItemLimit, "podcast", "YouTube", none, none, none, none,
       {{"yt:video:2T9w1rdPMl0", "Foo", none, "http://www.youtube.com/watch?v=2T9w1rdPMl0", none, std::nullopt, none}}},
  };
}

}  // namespace

TEST(FeedParse, RealFeedsFollowOurRules) {
  for (const auto& c : fixture_cases()) {
    SCOPED_TRACE(c.file);
    ParsedFeed f = parse(read_file(fixture("feeds/podcastparser/" + c.file)), kUrl, c.limit);
    FeedShow want_show{short_hash(kUrl, 16), c.kind, c.title, c.author, c.cover, kUrl, c.link, c.description, kNow};
    EXPECT_EQ(f.show, want_show);
    std::vector<FeedEpisode> want;
    for (const auto& e : c.episodes) {
      FeedEpisode ep;
      ep.id = short_hash(want_show.id + ":" + e.guid, 20);
      ep.show_id = want_show.id;
      ep.guid = e.guid;
      ep.title = e.title;
      ep.published = e.published;
      ep.audio_url = e.audio;
      ep.link = e.link;
      ep.cover = e.cover;
      ep.notes = e.notes;
      want.push_back(ep);
    }
    EXPECT_EQ(f.episodes, want);
  }
}

TEST(FeedParse, AllFixtureFeedsParse) {
  // Every real feed of the folder, whatever its oddities, is well-formed enough to read.
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fixture("feeds/podcastparser"))) {
    if (entry.path().extension() != ".rss") continue;
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_NO_THROW(parse(read_file(entry.path())));
    ++n;
  }
  EXPECT_EQ(n, fixture_cases().size() - 1);  // max_episodes appears twice in the table
}

// --- feeds as they are published: small hand-made files, one per shape ------------------

struct PublishedEpisode {
  std::string guid;
  std::string title;
  std::optional<long long> published;
  std::optional<std::string> audio;
  std::optional<std::string> link = std::nullopt;
  std::optional<std::string> notes = std::nullopt;
  std::optional<std::string> video = std::nullopt;
  std::optional<double> duration = std::nullopt;
};

struct PublishedCase {
  std::string file;
  size_t limit;
  std::string title;
  std::vector<PublishedEpisode> episodes;
  std::optional<std::string> show_link = std::nullopt;
  // Read as fetched bytes served with this Content-Type value, else as text.
  std::optional<std::string> content_type = std::nullopt;
};

TEST(FeedParse, FeedsAsTheyArePublished) {
  const std::string cdn = "https://cdn.example.org/";
  const long long apr27 = 1303887600000;  // Wed, 27 Apr 2011 07:00:00 GMT
  const long long mar2 = 1583136000000, mar2_midnight = 1583107200000;  // Mon, 02 Mar 2020 08:00 and 00:00 GMT
  const std::vector<PublishedCase> cases = {
      {"leading_blank_line.rss", kNoItemLimit, "Blank Line Show", {{"b1", "One", apr27, cdn + "b1.mp3"}}},
      {"bom_then_space.rss", kNoItemLimit, "BOM Show", {{"m1", "One", std::nullopt, cdn + "m1.mp3"}}},
      // HTML's names, undeclared: &nbsp; is U+00A0.
      {"html_entities.rss", kNoItemLimit, "Caf\u00e9\u00a0Talk",
       {{"h1", "\u00c9pisode\u00a01 \u2013 caf\u00e9 & cr\u00e8me \u00a92024", std::nullopt, cdn + "h1.mp3?t=1&s=caf\u00e9"}}},
      {"bare_ampersand.rss", kNoItemLimit, "Q&A Hour",
       {{"a1", "Q&A with listeners", std::nullopt, cdn + "a1.mp3?x=1&y=2", "https://example.org/ep?id=1&lang=en"},
        {"a2", "Second", std::nullopt, cdn + "a2.mp3"}}},
      // A name that is neither XML's, HTML's nor declared is text whose "&" lost its escape.
      {"undeclared_entity.rss", kNoItemLimit, "Tips Show", {{"t1", "Tips &tricks; & more", std::nullopt, cdn + "t1.mp3"}}},
      {"control_character.rss", kNoItemLimit, "Control Show", {{"c1", "Bell and tab here", std::nullopt, cdn + "c1.mp3"}}},
      // Notes stay HTML: the open <br> is kept as the feed wrote it.
      {"unescaped_less_than.rss", kNoItemLimit, "Math Show",
       {{"l1", "When 1 < 2", std::nullopt, cdn + "l1.mp3", none, "Because 1 < 2 and 3 <= 4.<br>New line <3"}}},
      // The item whose markup stays broken is skipped; the one after it is read on its own.
      {"still_broken_item.rss", kNoItemLimit, "Still Broken",
       {{"u1", "First", std::nullopt, cdn + "u1.mp3"}, {"u3", "Third", std::nullopt, cdn + "u3.mp3"}}},
      // HTML written unescaped into a text element, its tags unbalanced: the element's text.
      {"unbalanced_title.rss", kNoItemLimit, "Mostly Fine",
       {{"u1", "First", std::nullopt, cdn + "u1.mp3"},
        {"u2", "Broken <b>bold", std::nullopt, cdn + "u2.mp3"},
        {"u3", "Third", std::nullopt, cdn + "u3.mp3"}}},
      // ... even in the newest item of a newest-first feed, which once cost the whole show.
      {"unbalanced_html.rss", 1, "Show", {{"2", "New", std::nullopt, cdn + "2.mp3", none, "<p>one<p>two"}}},
      {"unbalanced_html.rss", kNoItemLimit, "Show",
       {{"2", "New", std::nullopt, cdn + "2.mp3", none, "<p>one<p>two"},
        {"1", "Old", std::nullopt, cdn + "1.mp3"}}},
      // A server's warning before the XML declaration, as plain text or as HTML.
      {"text_before_declaration.rss", kNoItemLimit, "Warned Show", {{"w1", "One", std::nullopt, cdn + "w1.mp3"}}},
      {"html_notice_before_declaration.rss", kNoItemLimit, "Warned Show", {{"w1", "One", std::nullopt, cdn + "w1.mp3"}}},
      // Charsets: UTF-8 served as ISO-8859-1, Latin-1 bytes in a feed declared UTF-8 (as
      // fetched and as text), UTF-16 without a byte-order mark.
      {"utf8_labelled_latin1.rss", kNoItemLimit, "\u00dcber Show", {{"c1", "Caf\u00e9", std::nullopt, cdn + "c1.mp3"}},
       none, "text/xml; charset=ISO-8859-1"},
      {"latin1_declared_utf8.rss", kNoItemLimit, "Caf\u00e9 Cr\u00e8me",
       {{"l1", "\u201cQuoted\u201d \u00e0 la carte", std::nullopt, cdn + "l1.mp3"}}, none, "text/xml; charset=utf-8"},
      {"latin1_declared_utf8.rss", kNoItemLimit, "Caf\u00e9 Cr\u00e8me",
       {{"l1", "\u201cQuoted\u201d \u00e0 la carte", std::nullopt, cdn + "l1.mp3"}}},
      {"utf16le_no_bom.rss", kNoItemLimit, "Sixteen Show", {{"s1", "\u4e2d\u6587 one", std::nullopt, cdn + "s1.mp3"}},
       none, "application/rss+xml"},
      // One broken item dropped no more where it can be read: never closed, a reference to a
      // control character, an unquoted attribute, a repeated attribute; then a clean one.
      {"broken_items.rss", kNoItemLimit, "Broken Items",
       {{"i1", "Never closed", std::nullopt, cdn + "i1.mp3"},
        {"i2", "Bell rings", std::nullopt, cdn + "i2.mp3"},
        {"i3", "Unquoted", std::nullopt, cdn + "i3.mp3"},
        {"i4", "Repeated", std::nullopt, cdn + "i4.mp3"},
        {"i5", "Clean", std::nullopt, cdn + "i5.mp3"}}},
      // An iTunes prefix the feed never declared still carries the durations.
      {"undeclared_itunes.rss", kNoItemLimit, "No Namespace",
       {{"p1", "One", std::nullopt, cdn + "p1.mp3", none, none, none, 3723.0},
        {"p2", "Two", std::nullopt, cdn + "p2.mp3", none, none, none, 95.0}}},
      {"xhtml_entity_sets.rss", kNoItemLimit, "R\u00e9sum\u00e9 \u2014 Weekly",
       {{"x1", "\u00abNa\u00efve\u00bb \u20ac5", std::nullopt, cdn + "x1.mp3"}}},
      {"dates.rss", kNoItemLimit, "Dates",
       {{"d1", "utc", apr27, cdn + "d1.mp3"},
        {"d2", "cest", apr27, cdn + "d2.mp3"},
        {"d3", "no comma", 1285927200000, cdn + "d3.mp3"},
        {"d4", "full month", 1150459200000, cdn + "d4.mp3"},
        {"d5", "two-digit year", 0, cdn + "d5.mp3"},
        {"d6", "undated", std::nullopt, cdn + "d6.mp3"}}},
      // More date forms; a time without a zone and an ambiguous zone name stay undated.
      {"more_dates.rss", kNoItemLimit, "More Dates",
       {{"e1", "one-digit hour", mar2, cdn + "e1.mp3"},
        {"e2", "zone without colon", mar2, cdn + "e2.mp3"},
        {"e3", "zone with colon", mar2, cdn + "e3.mp3"},
        {"e4", "date alone", mar2_midnight, cdn + "e4.mp3"},
        {"e5", "no seconds, spaced zone", mar2, cdn + "e5.mp3"},
        {"e6", "GMT and offset", mar2, cdn + "e6.mp3"},
        {"e7", "no time", mar2_midnight, cdn + "e7.mp3"},
        {"e8", "no zone", std::nullopt, cdn + "e8.mp3"},
        {"e9", "ambiguous zone", std::nullopt, cdn + "e9.mp3"}}},
      // Dated now, they keep their place among the newest.
      {"more_dates.rss", 7, "More Dates",
       {{"e1", "one-digit hour", mar2, cdn + "e1.mp3"},
        {"e2", "zone without colon", mar2, cdn + "e2.mp3"},
        {"e3", "zone with colon", mar2, cdn + "e3.mp3"},
        {"e4", "date alone", mar2_midnight, cdn + "e4.mp3"},
        {"e5", "no seconds, spaced zone", mar2, cdn + "e5.mp3"},
        {"e6", "GMT and offset", mar2, cdn + "e6.mp3"},
        {"e7", "no time", mar2_midnight, cdn + "e7.mp3"}}},
      {"atom03.xml", kNoItemLimit, "Atom Zero Three",
       {{"tag:example.org,2003:1", "Issued", 1071318569000, none, "https://example.org/1"},
        {"tag:example.org,2003:2", "Modified only", 1071426602000, none, "https://example.org/2"}},
       "https://example.org/"},
      // The enclosure link is the audio, never the episode's page.
      {"atom_enclosure.xml", kNoItemLimit, "Atom Podcast",
       {{"urn:uuid:ep-1", "Episode One", 1709287200000, cdn + "ep1.mp3", "https://example.org/podcast/1", "First."},
        {"urn:uuid:ep-2", "Episode Two", 1709892000000, cdn + "ep2.m4a", "https://example.org/podcast/2"}},
       "https://example.org/podcast"},
      // The newest three by date, in document order; the undated one sinks below them all.
      {"oldest_first.rss", 3, "Oldest First",
       {{"o2", "2020", 1577836800000, cdn + "o2.mp3"},
        {"o3", "2021", 1609459200000, cdn + "o3.mp3"},
        {"o4", "2021 again", 1609459200000, cdn + "o4.mp3"}}},
      {"oldest_first.rss", 2, "Oldest First",
       {{"o3", "2021", 1609459200000, cdn + "o3.mp3"}, {"o4", "2021 again", 1609459200000, cdn + "o4.mp3"}}},
      {"rss10.rdf", kNoItemLimit, "RDF Show",
       {{"https://www.youtube.com/watch?v=AAAAAAAAAAA", "Video One", apr27, none,
         "https://www.youtube.com/watch?v=AAAAAAAAAAA", none, "AAAAAAAAAAA"},
        {cdn + "rdf2.mp3", "Audio Two", std::nullopt, cdn + "rdf2.mp3", "https://example.org/2"}},
       "https://example.org/"},
      {"rss20_default_namespace.rss", kNoItemLimit, "Namespaced Show",
       {{"ns1", "Namespaced One", std::nullopt, cdn + "ns1.mp3", "https://example.org/ns/1", "Notes.", none, 600.0}},
       "https://example.org/ns"},
      // One guid three times: each item keeps a key of its own, made from what tells it apart.
      {"duplicate_guid.rss", kNoItemLimit, "One Guid",
       {{"https://example.org/show", "First", std::nullopt, cdn + "g1.mp3"},
        {"https://example.org/show#" + cdn + "g2.mp3", "Second", std::nullopt, cdn + "g2.mp3"},
        {"https://example.org/show#Second again", "Second again", std::nullopt, cdn + "g2.mp3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " limit " + std::to_string(c.limit));
    const std::string bytes = read_file(fixture("feeds/published/" + c.file));
    const std::string text = c.content_type ? decode_feed_body(bytes, *c.content_type) : bytes;
    ParsedFeed f;
    ASSERT_NO_THROW(f = parse(text, kUrl, c.limit));
    EXPECT_EQ(f.show.title, c.title);
    if (c.show_link) {
      EXPECT_EQ(f.show.link, c.show_link);
    }
    ASSERT_EQ(f.episodes.size(), c.episodes.size());
    for (size_t i = 0; i < c.episodes.size(); ++i) {
      const auto& want = c.episodes[i];
      const auto& got = f.episodes[i];
      SCOPED_TRACE(want.guid);
      EXPECT_EQ(got.guid, want.guid);
      EXPECT_EQ(got.id, short_hash(f.show.id + ":" + want.guid, 20));
      EXPECT_EQ(got.title, want.title);
      EXPECT_EQ(got.published, want.published);
      EXPECT_EQ(got.audio_url, want.audio);
      EXPECT_EQ(got.link, want.link);
      EXPECT_EQ(got.notes, want.notes);
      EXPECT_EQ(got.video_id, want.video);
      EXPECT_EQ(got.duration, want.duration);
    }
    // The same text read again gives the same keys: a refresh finds its episodes.
    EXPECT_EQ(parse(text, kUrl, c.limit).episodes, f.episodes);
  }
  // Nothing readable is still a format failure, with the parser's description of the fault.
  std::string msg = failure_of([&] { parse(read_file(fixture("feeds/published/nothing_readable.rss"))); });
  EXPECT_TRUE(msg.starts_with("订阅源格式错误：")) << msg;
  EXPECT_NE(msg.find("mismatch"), std::string::npos) << msg;
  // Unbalanced HTML in the notes of every item is mended item by item: no depth builds up.
  std::string items;
  for (int i = 0; i < 200; ++i)
    items += audio_item("g" + std::to_string(i), "<description><p>one<p>two <b>" + std::to_string(i) + "</description>");
  ParsedFeed many = parse(rss("<title>Many</title>" + items));
  ASSERT_EQ(many.episodes.size(), 200u);
  EXPECT_EQ(many.episodes[199].notes, "<p>one<p>two <b>199");
}

TEST(FeedParse, DamagedFeedsReadOrFailNeverWorse) {
  // Every cut and a few hundred stray characters in two small feeds: each reading gives
  // episodes of the feed or the format message, and a cut after an item's end keeps it.
  const std::string feeds[] = {
      rss("<title>Show</title>" + audio_item("a", "<title>A &amp; B</title><description>x &lt; y</description>") +
          audio_item("b", "<pubDate>Wed, 27 Apr 2011 07:00:00 GMT</pubDate>") + audio_item("c")),
      atom("<title>Atom</title><entry><id>1</id><title>One</title><link rel=\"enclosure\" href=\"https://cdn/1.mp3\"/></entry>"
           "<entry><id>2</id><title>Two</title><link href=\"https://example.org/2\"/></entry>"),
  };
  auto check = [](const std::string& text) {
    try {
      ParsedFeed f = parse(text);
      EXPECT_FALSE(f.episodes.empty());  // a damaged feed with no readable item must fail
    } catch (const Failure& e) {
      std::string msg = e.what();
      EXPECT_TRUE(msg.starts_with("订阅源格式错误：") || msg == "不是 RSS 订阅源") << msg;
    }
  };
  const std::string strays[] = {"<", "&", "</item>", "<item>", "</entry>", "<entry>", "\x01", "<br>", "]]>", "<![CDATA[", "\"", "\xFF"};
  for (const auto& feed : feeds) {
    size_t first_end = feed.find("</item>");
    first_end = first_end == std::string::npos ? feed.find("</entry>") + 8 : first_end + 7;
    for (size_t cut = 0; cut < feed.size(); ++cut) {
      SCOPED_TRACE(cut);
      std::string text = feed.substr(0, cut);
      bool read_some = false;
      try {
        read_some = !parse(text).episodes.empty();
      } catch (const Failure&) {
      }
      check(text);
      // A cut after the first item's end still reads that item.
      if (cut >= first_end) {
        EXPECT_TRUE(read_some) << text;
      }
    }
    uint32_t seed = 12345;
    for (int round = 0; round < 400; ++round) {
      seed = seed * 1103515245u + 12345u;
      size_t at = (seed >> 8) % feed.size();
      std::string text = feed;
      text.insert(at, strays[(seed >> 4) % std::size(strays)]);
      SCOPED_TRACE(text);
      check(text);
    }
  }
}

TEST(FeedParse, AMendedFeedReadsAsItsCleanTwin) {
  // The items before the first fault are taken over from the first reading: the episodes,
  // their keys (a repeated guid among them) and the newest kept are those of the same feed
  // written cleanly, wherever the fault is.
  auto feed = [](int fault_at, bool faulty) {
    std::string items;
    for (int i = 0; i < 40; ++i) {
      std::string n = std::to_string(i);
      std::string title = i == fault_at ? (faulty ? "Q&A" : "Q&amp;A") : "Episode " + n;
      std::string guid = i % 7 == 3 ? "same" : "g" + n;
      items += item("<title>" + title + "</title><guid>" + guid + "</guid><enclosure url=\"https://cdn.example.org/" + n +
                    ".mp3\"/><pubDate>" + std::to_string(1 + i % 28) + " Mar 2020 08:00:00 GMT</pubDate>");
    }
    return rss("<title>Twins</title>" + items);
  };
  for (int fault_at : {0, 5, 24, 39}) {
    for (size_t limit : {size_t{10}, kNoItemLimit}) {
      SCOPED_TRACE(std::to_string(fault_at) + " limit " + std::to_string(limit));
      ParsedFeed mended = parse(feed(fault_at, true), kUrl, limit);
      EXPECT_EQ(mended.episodes, parse(feed(fault_at, false), kUrl, limit).episodes);
    }
  }
}

TEST(FeedParse, MendingNeverReachesOutside) {
  // Mended or not, no entity is loaded: an external one beside a bare "&" is still refused,
  // and an entity set that is not one of HTML's is refused as before.
  TempDir dir;
  write_file(dir / "secret.txt", "TOP-SECRET");
  const std::string file_url = "file://" + (dir / "secret.txt").string();
  for (const std::string& doc : {
           "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [ <!ENTITY xxe SYSTEM \"" + file_url + "\"> ]>"
           "<rss><channel><title>Q&A</title>" + audio_item("a") + item("<title>&xxe;</title><guid>b</guid>") +
               "</channel></rss>",
           "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [ <!ENTITY % set PUBLIC \"-//Example//ENTITIES Mine//EN\" \"" + file_url +
               "\"> %set; ]><rss><channel>" + audio_item("a") + "</channel></rss>",
       }) {
    SCOPED_TRACE(doc);
    std::string msg = failure_of([&] { parse(doc); });
    EXPECT_TRUE(msg.starts_with("订阅源格式错误：")) << msg;
    EXPECT_EQ(msg.find("TOP-SECRET"), std::string::npos);
  }
  // A document's own declaration of an HTML name wins over HTML's meaning.
  ParsedFeed f = parse("<?xml version=\"1.0\"?>\n<!DOCTYPE rss [ <!ENTITY nbsp \"[space]\"> ]><rss><channel><title>a&nbsp;b</title>" +
                       audio_item("a") + "</channel></rss>");
  EXPECT_EQ(f.show.title, "a[space]b");
}

TEST(FeedParse, NamespacesMatchByUriNotPrefix) {
  // The fixture's "it:" prefix is the iTunes namespace; an undeclared "itunes:" prefix is
  // read as the iTunes namespace it always stands for.
  std::string declared = read_file(fixture("feeds/podcastparser/itunes_duration.rss"));
  std::string with_audio = declared;
  with_audio.replace(with_audio.find("<guid>"), 0, "<enclosure url=\"https://x/a.mp3\"/>");
  ParsedFeed f = parse(with_audio);
  ASSERT_EQ(f.episodes.size(), 1u);
  EXPECT_EQ(f.episodes[0].duration, 1200.0);

  std::string undeclared = read_file(fixture("feeds/podcastparser/itunes_no_xmlns.rss"));
  undeclared.replace(undeclared.find("<guid>"), 0, "<enclosure url=\"https://x/a.mp3\"/>");
  f = parse(undeclared);
  ASSERT_EQ(f.episodes.size(), 1u);
  EXPECT_EQ(f.episodes[0].duration, 1200.0);

  std::string default_ns = read_file(fixture("feeds/podcastparser/itunes_xmlns.rss"));
  default_ns.replace(default_ns.find("<guid>"), 0, "<enclosure url=\"https://x/a.mp3\"/>");
  f = parse(default_ns);
  ASSERT_EQ(f.episodes.size(), 1u);
  EXPECT_EQ(f.episodes[0].duration, 1200.0);

  std::string image = read_file(fixture("feeds/podcastparser/itunes_episode_image.rss"));
  image.replace(image.find("<guid>"), 0, "<enclosure url=\"https://x/a.mp3\"/>");
  image.replace(image.find("xmlns:it="), 9, "xmlns:itunes=");
  f = parse(image);
  ASSERT_EQ(f.episodes.size(), 1u);
  EXPECT_EQ(f.episodes[0].cover, "http://example.com/episode/1.jpg");
}

// --- RSS ----------------------------------------------------------------------------------

TEST(FeedParse, ItemLimitKeepsTheNewestReadableItems) {
  std::string undated, oldest_first;
  for (int i = 0; i < 500; ++i) {
    std::string n = std::to_string(i);
    // Seventeen items have nothing playable; they take no place among the kept ones.
    if (i % 30 == 7) {
      undated += item("<guid>skip" + n + "</guid><title>no audio</title>");
      oldest_first += item("<guid>skip" + n + "</guid><title>no audio</title><pubDate>Tue, 01 Jan 2030 00:00:00 GMT</pubDate>");
      continue;
    }
    undated += audio_item("ep" + n);
    // One day apart, oldest first.
    std::string date = "<pubDate>" + std::to_string(1 + i % 28) + " Jan " + std::to_string(2000 + i / 28) + " 07:00:00 GMT</pubDate>";
    oldest_first += audio_item("ep" + n, date);
  }
  // Without dates, document order decides: the first 300 readable items.
  ParsedFeed f = parse(rss(undated), kUrl, kFeedItemLimit);
  ASSERT_EQ(f.episodes.size(), 300u);
  EXPECT_EQ(f.episodes.front().guid, "ep0");
  EXPECT_EQ(f.episodes.back().guid, "ep310");
  EXPECT_EQ(parse(rss(undated)).episodes.size(), 500u - 17u);

  // Oldest first: the 300 newest, still in document order.
  f = parse(rss(oldest_first), kUrl, kFeedItemLimit);
  ASSERT_EQ(f.episodes.size(), 300u);
  EXPECT_EQ(f.episodes.back().guid, "ep499");
  EXPECT_EQ(f.episodes.front().guid, "ep190");  // 483 readable items: the 183 oldest are dropped
  for (size_t k = 1; k < f.episodes.size(); ++k) EXPECT_LT(f.episodes[k - 1].published, f.episodes[k].published);
}

TEST(FeedParse, RssShowFields) {
  std::string long_desc(2500, 'd');
  ParsedFeed f = parse(rss("<atom:link href=\"https://example.org/feed.xml\" rel=\"self\"/>"
                           "<link>https://example.org/</link><title> My Show </title>"
                           "<itunes:author>Ann</itunes:author><description>" + long_desc + "</description>"
                           "<image><url>https://example.org/plain.jpg</url></image>"
                           "<itunes:image href=\"https://example.org/itunes.jpg\"/>"));
  EXPECT_EQ(f.show.kind, "podcast");
  EXPECT_EQ(f.show.title, "My Show");
  EXPECT_EQ(f.show.author, "Ann");
  EXPECT_EQ(f.show.cover, "https://example.org/itunes.jpg");
  // The Atom self link comes first and counts as the plain link, though it has no text.
  EXPECT_EQ(f.show.link, std::nullopt);
  EXPECT_EQ(f.show.description, std::string(2000, 'd'));
  EXPECT_EQ(f.show.updated_at, kNow);

  // The plain image is the fallback for an iTunes image without href.
  f = parse(rss("<link>https://example.org/</link><itunes:image/><image><url> https://example.org/plain.jpg </url></image>"));
  EXPECT_EQ(f.show.cover, "https://example.org/plain.jpg");
  EXPECT_EQ(f.show.link, "https://example.org/");
}

TEST(FeedParse, RssItemFields) {
  ParsedFeed f = parse(rss(item("<title>One</title><guid isPermaLink=\"false\">abc</guid>"
                                "<enclosure url=\"  https://cdn/x.mp3 \" type=\"video/mp4\"/>"
                                "<enclosure url=\"https://cdn/second.mp3\"/>"
                                "<link>https://example.org/one</link>"
                                "<pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate>"
                                "<itunes:duration>1:02:03</itunes:duration>"
                                "<itunes:image href=\"https://cdn/ep.jpg\"/>"
                                "<description><![CDATA[<p>Hello &amp; welcome</p>]]></description>")));
  ASSERT_EQ(f.episodes.size(), 1u);
  const FeedEpisode& e = f.episodes[0];
  EXPECT_EQ(e.guid, "abc");
  EXPECT_EQ(e.id, short_hash(short_hash(kUrl, 16) + ":abc", 20));
  EXPECT_EQ(e.show_id, f.show.id);
  EXPECT_EQ(e.title, "One");
  EXPECT_EQ(e.audio_url, "https://cdn/x.mp3");
  EXPECT_EQ(e.link, "https://example.org/one");
  EXPECT_EQ(e.video_id, std::nullopt);
  EXPECT_EQ(e.published, 1055217600000);
  EXPECT_EQ(e.duration, 3723.0);
  EXPECT_EQ(e.cover, "https://cdn/ep.jpg");
  // Notes stay HTML; CDATA keeps its entity text as written.
  EXPECT_EQ(e.notes, "<p>Hello &amp; welcome</p>");
}

TEST(FeedParse, RssKeys) {
  ParsedFeed f = parse(rss(
      // A guid of white space only: the trimmed enclosure URL is the key.
      item("<guid>   </guid><enclosure url=\" https://cdn/a.mp3 \"/>") +
      // No guid, no enclosure, a YouTube link: kept for its video; the link keys it.
      item("<title>v1</title><link>https://www.youtube.com/watch?v=AAAAAAAAAAA</link>") +
      item("<title>v2</title><link>https://youtu.be/BBBBBBBBBBB</link>") +
      // An empty enclosure URL still counts as audio.
      item("<guid>g</guid><enclosure url=\"\"/>") +
      // An enclosure without url is no audio; a non-YouTube link is no video: skipped.
      item("<guid>x</guid><enclosure type=\"audio/mpeg\"/><link>https://example.org/x</link>")));
  ASSERT_EQ(f.episodes.size(), 4u);
  EXPECT_EQ(f.episodes[0].guid, "https://cdn/a.mp3");
  EXPECT_EQ(f.episodes[1].guid, "https://www.youtube.com/watch?v=AAAAAAAAAAA");
  EXPECT_EQ(f.episodes[1].video_id, "AAAAAAAAAAA");
  EXPECT_EQ(f.episodes[1].audio_url, std::nullopt);
  EXPECT_EQ(f.episodes[2].guid, "https://youtu.be/BBBBBBBBBBB");
  EXPECT_NE(f.episodes[1].id, f.episodes[2].id);
  EXPECT_EQ(f.episodes[3].audio_url, "");
  EXPECT_EQ(f.episodes[3].guid, "g");
}

TEST(FeedParse, RssNotesPrecedenceAndLimit) {
  std::string han;
  for (int i = 0; i < 40010; ++i) han += "汉";
  ParsedFeed f = parse(rss(
      audio_item("a", "<description>desc</description><content:encoded>full</content:encoded><itunes:summary>sum</itunes:summary>") +
      audio_item("b", "<description>  </description><itunes:summary>sum</itunes:summary>") +
      audio_item("c", "<content:encoded>" + han + "</content:encoded>") +
      // content:encoded outside the content module's namespace does not count.
      audio_item("d", "<encoded>plain</encoded><description>desc</description>")));
  ASSERT_EQ(f.episodes.size(), 4u);
  EXPECT_EQ(f.episodes[0].notes, "full");
  EXPECT_EQ(f.episodes[1].notes, "sum");
  EXPECT_EQ(count_chars(*f.episodes[2].notes), 40000u);
  EXPECT_EQ(f.episodes[2].notes->size(), 40000u * 3);
  EXPECT_EQ(f.episodes[3].notes, "desc");
}

TEST(FeedParse, Durations) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"1:02:03", 3723}, {"3723.5", 3723.5}, {" 45 ", 45},   {"02:03", 123},       {"1e2", 100},
      {"1:2:3:4", 223384}, {"01 : 30", 90},  {"0", std::nullopt}, {"00:00:00", std::nullopt},
      {"-5", std::nullopt}, {"abc", std::nullopt}, {"1::3", std::nullopt}, {"inf", std::nullopt},
      {"nan", std::nullopt}, {"", std::nullopt}, {"12 min", std::nullopt},
  };
  std::string body;
  for (size_t i = 0; i < cases.size(); ++i)
    body += audio_item("d" + std::to_string(i), "<itunes:duration>" + cases[i].text + "</itunes:duration>");
  ParsedFeed f = parse(rss(body));
  ASSERT_EQ(f.episodes.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(f.episodes[i].duration, cases[i].want) << "'" << cases[i].text << "'";
}

TEST(FeedParse, TranscriptLinkRanking) {
  auto tr = [](const std::string& type, const std::string& url) {
    return "<podcast:transcript url=\"" + url + "\" type=\"" + type + "\"/>";
  };
  struct Case {
    std::string name;
    std::string elements;
    std::optional<std::string> url;
    std::optional<std::string> type;
  };
  const std::vector<Case> cases = {
      {"vtt beats subrip", tr("application/x-subrip", "s") + tr("text/vtt", "v"), "v", "text/vtt"},
      {"vtt beats later subrip", tr("text/vtt", "v") + tr("application/x-subrip", "s"), "v", "text/vtt"},
      {"last of equal ranks", tr("text/vtt", "v1") + tr("text/VTT", "v2"), "v2", "text/vtt"},
      {"srt beats json", tr("application/json", "j") + tr("application/srt", "s"), "s", "application/srt"},
      {"json alone", tr("Application/JSON", "j"), "j", "application/json"},
      {"unranked type", tr("text/plain", "t"), std::nullopt, std::nullopt},
      {"html does not outrank json", tr("application/json", "j") + tr("text/html", "h"), "j", "application/json"},
      {"no url ignored", "<podcast:transcript type=\"text/vtt\"/>" + tr("application/json", "j"), "j", "application/json"},
      {"no namespace ignored", "<transcript url=\"n\" type=\"text/vtt\"/>", std::nullopt, std::nullopt},
      {"no type ignored", "<podcast:transcript url=\"n\"/>", std::nullopt, std::nullopt},
  };
  std::string body;
  for (size_t i = 0; i < cases.size(); ++i) body += audio_item("t" + std::to_string(i), cases[i].elements);
  ParsedFeed f = parse(rss(body));
  ASSERT_EQ(f.episodes.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(f.episodes[i].transcript_url, cases[i].url);
    EXPECT_EQ(f.episodes[i].transcript_type, cases[i].type);
  }
}

TEST(FeedParse, DoctypeEntitiesAreExpanded) {
  ParsedFeed f = parse("<?xml version=\"1.0\"?>\n<!DOCTYPE rss [ <!ENTITY show \"我的节目\"> <!ENTITY host \"cdn.example.org\"> ]>"
                       "<rss><channel><title>&show; &amp; more</title>" +
                       item("<title>&show; 1</title><enclosure url=\"https://&host;/1.mp3\"/>") + "</channel></rss>");
  EXPECT_EQ(f.show.title, "我的节目 & more");
  ASSERT_EQ(f.episodes.size(), 1u);
  EXPECT_EQ(f.episodes[0].title, "我的节目 1");
  EXPECT_EQ(f.episodes[0].audio_url, "https://cdn.example.org/1.mp3");
}

TEST(FeedParse, ExternalDtdIsNotLoadedAndDoesNotStopTheFeed) {
  // Old RSS 0.91 feeds name the Netscape DTD; it is never fetched, the feed still reads.
  ParsedFeed f = parse("<?xml version=\"1.0\"?>\n<!DOCTYPE rss PUBLIC \"-//Netscape Communications//DTD RSS 0.91//EN\" "
                       "\"http://127.0.0.1:9/rss-0.91.dtd\">\n<rss version=\"0.91\"><channel><title>Old</title>" +
                       audio_item("a") + "</channel></rss>");
  EXPECT_EQ(f.show.title, "Old");
  EXPECT_EQ(f.episodes.size(), 1u);
}

TEST(FeedParse, Rss10ItemsBesideTheChannel) {
  ParsedFeed f = parse(
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\">"
      "<channel rdf:about=\"https://example.org/\"><title>RDF show</title><link>https://example.org/</link></channel>"
      "<item rdf:about=\"https://example.org/1\"><title>One</title><link>https://www.youtube.com/watch?v=AAAAAAAAAAA</link></item>"
      "</rdf:RDF>");
  EXPECT_EQ(f.show.title, "RDF show");
  EXPECT_EQ(f.show.link, "https://example.org/");
  ASSERT_EQ(f.episodes.size(), 1u);
  EXPECT_EQ(f.episodes[0].title, "One");
  EXPECT_EQ(f.episodes[0].video_id, "AAAAAAAAAAA");
}

TEST(FeedParse, FormatFailures) {
  EXPECT_EQ(failure_of([] { parse("<html><body><p>hello</p></body></html>"); }), "不是 RSS 订阅源");
  EXPECT_EQ(failure_of([] { parse("<rss version=\"2.0\"></rss>"); }), "不是 RSS 订阅源");
  for (const std::string& bad : {std::string("<rss><channel><title>x</channel></rss>"), std::string("not xml at all"),
                                std::string(""), std::string("<rss><channel>"), std::string("<rss>&undefined;</rss>"),
                                std::string("<rss><channel></channel></rss><rss/>")}) {
    SCOPED_TRACE(bad);
    std::string msg = failure_of([&] { parse(bad); });
    EXPECT_TRUE(msg.starts_with("订阅源格式错误：")) << msg;
    EXPECT_GT(msg.size(), std::string("订阅源格式错误：").size());
  }
}

// --- Atom ---------------------------------------------------------------------------------

TEST(FeedParse, YoutubeUploadsFeed) {
  std::string text = atom(
      "<title>Uploads from Someone</title><link rel=\"self\" href=\"https://www.youtube.com/feeds/x\"/>"
      "<link rel=\"alternate\" href=\"https://www.youtube.com/channel/UCabc\"/>"
      "<author><name>Channel Name</name><uri>https://www.youtube.com/channel/UCabc</uri></author>"
      "<entry><id>yt:video:AAAAAAAAAAA</id><yt:videoId>AAAAAAAAAAA</yt:videoId><title>First</title>"
      "<link rel=\"alternate\" href=\"https://www.youtube.com/watch?v=AAAAAAAAAAA\"/>"
      "<published>2024-03-01T10:00:00+00:00</published><updated>2024-03-02T10:00:00+00:00</updated>"
      "<media:group><media:title>First</media:title><media:thumbnail url=\"https://i.ytimg.com/vi/A/hq.jpg\"/>"
      "<media:description>About the video</media:description></media:group></entry>"
      "<entry><id>yt:video:BBBBBBBBBBB</id><yt:videoId>BBBBBBBBBBB</yt:videoId><title>Short</title>"
      "<link rel=\"alternate\" href=\"https://www.youtube.com/shorts/BBBBBBBBBBB\"/></entry>"
      "<entry><id>yt:video:CCCCCCCCCCC</id><yt:videoId>CCCCCCCCCCC</yt:videoId><title>Third</title>"
      "<link rel=\"alternate\" href=\"https://www.youtube.com/watch?v=CCCCCCCCCCC\"/>"
      "<link rel=\"related\" href=\"https://www.youtube.com/shorts/CCCCCCCCCCC\"/>"
      "<media:group><media:description></media:description></media:group><summary>from summary</summary></entry>");

  const std::string uploads = "https://www.youtube.com/feeds/videos.xml?playlist_id=UULFabc";
  ParsedFeed f = parse(text, uploads);
  EXPECT_EQ(f.show.kind, "youtube");
  EXPECT_EQ(f.show.title, "Channel Name");
  EXPECT_EQ(f.show.author, "Channel Name");
  EXPECT_EQ(f.show.link, "https://www.youtube.com/channel/UCabc");
  EXPECT_EQ(f.show.description, std::nullopt);
  EXPECT_EQ(f.show.cover, "https://i.ytimg.com/vi/A/hq.jpg");
  EXPECT_EQ(f.show.id, short_hash(uploads, 16));
  ASSERT_EQ(f.episodes.size(), 2u);
  const FeedEpisode& a = f.episodes[0];
  EXPECT_EQ(a.guid, "AAAAAAAAAAA");
  EXPECT_EQ(a.video_id, "AAAAAAAAAAA");
  EXPECT_EQ(a.title, "First");
  EXPECT_EQ(a.published, 1709287200000);
  EXPECT_EQ(a.notes, "About the video");
  EXPECT_EQ(a.audio_url, std::nullopt);
  EXPECT_EQ(a.duration, std::nullopt);
  EXPECT_EQ(a.link, "https://www.youtube.com/watch?v=AAAAAAAAAAA");
  // The shorts page is only the second link here: the entry stays.
  EXPECT_EQ(f.episodes[1].guid, "CCCCCCCCCCC");
  EXPECT_EQ(f.episodes[1].notes, "from summary");
  EXPECT_EQ(f.episodes[1].cover, std::nullopt);

  // A dropped shorts entry takes no place among the kept ones.
  EXPECT_EQ(parse(text, uploads, 2).episodes.size(), 2u);

  // A channel feed (no "playlist_id=UU") keeps its own title.
  f = parse(text, "https://www.youtube.com/feeds/videos.xml?channel_id=UCabc");
  EXPECT_EQ(f.show.kind, "youtube");
  EXPECT_EQ(f.show.title, "Uploads from Someone");

  // The same text outside YouTube's domain is a plain Atom podcast.
  f = parse(text, "https://mirror.example.org/feed?playlist_id=UULFabc");
  EXPECT_EQ(f.show.kind, "podcast");
  EXPECT_EQ(f.show.title, "Uploads from Someone");
}

TEST(FeedParse, AtomShowLinkAndCover) {
  // A link without rel does not count; the first alternate without href gives no link.
  ParsedFeed f = parse(atom("<link href=\"https://a/\"/><link rel=\"alternate\"/><link rel=\"alternate\" href=\"https://b/\"/>"
                            "<entry><id>1</id><link href=\"https://a/1\"/></entry>"
                            "<entry><id>2</id><media:group><media:thumbnail url=\"https://t/2.jpg\"/></media:group></entry>"));
  EXPECT_EQ(f.show.link, std::nullopt);
  EXPECT_EQ(f.show.title, "");
  // Only the first episode is consulted for the show's cover.
  EXPECT_EQ(f.show.cover, std::nullopt);
  ASSERT_EQ(f.episodes.size(), 2u);
  EXPECT_EQ(f.episodes[1].cover, "https://t/2.jpg");

  f = parse(atom("<link rel=\"self\" href=\"https://s/\"/><link rel=\"alternate\" href=\"https://b/\"/>"));
  EXPECT_EQ(f.show.link, "https://b/");
  EXPECT_TRUE(f.episodes.empty());
}

TEST(FeedParse, AtomEntryKeysAndNotesLimit) {
  std::string long_summary;
  for (int i = 0; i < 20005; ++i) long_summary += "é";
  ParsedFeed f = parse(atom("<entry><title>no id 1</title><link href=\"https://a/1\"/></entry>"
                            "<entry><title>no id 2</title><link href=\"https://a/2\"/></entry>"
                            "<entry><id>urn:x</id><summary>" + long_summary + "</summary></entry>"
                            "<entry><title>nothing</title></entry>"));
  ASSERT_EQ(f.episodes.size(), 4u);
  EXPECT_EQ(f.episodes[0].guid, "https://a/1");
  EXPECT_EQ(f.episodes[1].guid, "https://a/2");
  EXPECT_EQ(f.episodes[2].guid, "urn:x");
  EXPECT_EQ(count_chars(*f.episodes[2].notes), 20000u);
  EXPECT_EQ(f.episodes[3].guid, "");
  EXPECT_EQ(f.episodes[3].id, short_hash(f.show.id + ":", 20));
}

// --- hostile documents --------------------------------------------------------------------

TEST(FeedParse, ExternalEntitiesAreNeverRead) {
  TempDir dir;
  const std::string secret = "TOP-SECRET-LOCAL-CONTENT";
  write_file(dir / "secret.txt", secret);
  const std::string file_url = "file://" + (dir / "secret.txt").string();
  const std::vector<std::string> docs = {
      // A general entity in element text.
      "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [ <!ENTITY xxe SYSTEM \"" + file_url + "\"> ]>"
      "<rss><channel><title>&xxe;</title>" + audio_item("a") + "</channel></rss>",
      // Through an internal entity that names it.
      "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [ <!ENTITY xxe SYSTEM \"" + file_url + "\"> <!ENTITY wrap \"[&xxe;]\"> ]>"
      "<rss><channel><title>&wrap;</title></channel></rss>",
      // A parameter entity in the internal subset.
      "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [ <!ENTITY % ext SYSTEM \"" + file_url + "\"> %ext; ]>"
      "<rss><channel><title>t</title></channel></rss>",
      // In an attribute value.
      "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [ <!ENTITY xxe SYSTEM \"" + file_url + "\"> ]>"
      "<rss><channel>" + item("<enclosure url=\"&xxe;\"/>") + "</channel></rss>",
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    std::string msg = failure_of([&] { parse(doc); });
    EXPECT_TRUE(msg.starts_with("订阅源格式错误：")) << msg;
    EXPECT_EQ(msg.find(secret), std::string::npos);
  }
  // An external DTD subset naming the file is not read either, and the feed itself is fine.
  ParsedFeed f = parse("<?xml version=\"1.0\"?>\n<!DOCTYPE rss SYSTEM \"" + file_url + "\">"
                       "<rss><channel><title>t</title>" + audio_item("a") + "</channel></rss>");
  EXPECT_EQ(f.show.title, "t");
  EXPECT_EQ(f.episodes.size(), 1u);
}

TEST(FeedParse, HostileDocumentsFailWithTheFormatMessage) {
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [ <!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    laughs += " <!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += " ]>";
  std::string quadratic = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [ <!ENTITY a \"" + std::string(50000, 'A') + "\"> ]>";
  std::string refs;
  for (int i = 0; i < 20000; ++i) refs += "&a;";
  std::string deep = "<rss><channel>";
  for (int i = 0; i < 100000; ++i) deep += "<x>";
  std::string huge = rss(std::string(kMaxFeedBytes, ' '));

  const std::vector<std::pair<std::string, std::string>> docs = {
      {"billion laughs in text", laughs + "<rss><channel><title>&l9;</title></channel></rss>"},
      {"billion laughs in an attribute", laughs + "<rss><channel><item><enclosure url=\"&l9;\"/></item></channel></rss>"},
      {"quadratic blow-up in text", quadratic + "<rss><channel><title>" + refs + "</title></channel></rss>"},
      {"quadratic blow-up in an attribute", quadratic + "<rss><channel><item><enclosure url=\"" + refs + "\"/></item></channel></rss>"},
      {"deep nesting", deep},
      {"huge input", huge},
  };
  for (const auto& [name, doc] : docs) {
    SCOPED_TRACE(name);
    std::string msg = failure_of([&] { parse(doc); });
    EXPECT_TRUE(msg.starts_with("订阅源格式错误：")) << msg;
  }
}

// --- shared helpers -----------------------------------------------------------------------

TEST(FeedDates, Rfc2822AndRfc3339) {
  const long long t = 1303887600000;  // 2011-04-27 07:00:00 UTC, a Wednesday
  struct Case {
    std::string text;
    std::optional<long long> want;
  };
  const std::vector<Case> cases = {
      {"Wed, 27 Apr 2011 07:00:00 GMT", t},
      {"Mon, 27 Apr 2011 07:00:00 GMT", t},        // wrong weekday
      {"Wednesday, 27 Apr 2011 07:00:00 GMT", t},  // a long weekday
      {"27 Apr 2011 07:00:00 +0000", t},
      {"  Wed, 27 Apr 2011 07:00:00 GMT \n", t},
      {"wed, 27 apr 2011 07:00:00 gmt", t},
      {"Wed, 27 Apr 2011 07:00 GMT", t},  // no seconds
      {"Wed, 27 Apr 2011 07:00:00 UT", t},
      {"Wed, 27 Apr 2011 03:00:00 EDT", t},
      {"Wed, 27 Apr 2011 02:00:00 EST", t},
      {"Wed, 27 Apr 2011 02:00:00 CDT", t},
      {"Wed, 27 Apr 2011 01:00:00 CST", t},
      {"Wed, 27 Apr 2011 01:00:00 MDT", t},
      {"Wed, 27 Apr 2011 00:00:00 MST", t},
      {"Wed, 27 Apr 2011 00:00:00 PDT", t},
      {"Tue, 26 Apr 2011 23:00:00 PST", t},
      {"Wed, 27 Apr 2011 09:30:00 +0230", t},
      {"Wed, 27 Apr 2011 02:00:00 -0500", t},
      {"Wed, 27 Apr 2011 07:00:00 -0000", t},
      {"Wed, 27 Apr 2011 07:00:00 Z", t},  // military zone letter
      {"Wed, 27 Apr 11 07:00:00 GMT", t},  // two-digit year
      {"27 Apr 111 07:00:00 GMT", t},      // three-digit year
      {"Tue, 27 Apr 99 07:00:00 GMT", 925196400000},
      {"Wed, 27 Apr 2011 07:00:00 GMT (Greenwich)", t},
      {"Wed,27 Apr 2011 07:00:00 GMT", t},
      {"7 Apr 2011 07:00:00 GMT", t - 20LL * 86400000},
      {"Wed, 27 Apr 2011 07:00:00 UTC", t},  // zone names beyond RFC 2822's own
      {"Wed, 27 Apr 2011 09:00:00 CEST", t},
      {"Wed, 27 Apr 2011 08:00:00 BST", t},
      {"Wed, 27 Apr 2011 16:00:00 JST", t},
      {"Wed, 27 Apr 2011 17:00:00 AEST", t},
      {"Wed, 27 Apr 2011 07:00:00 IST", std::nullopt},  // India, Ireland or Israel: not guessed
      {"Wed 27 Apr 2011 07:00:00 GMT", t},               // no comma
      {"Mon 27 Apr 2011 07:00:00 GMT", t},               // no comma, wrong weekday
      {"Wednesday 27 April 2011 07:00:00 GMT", t},      // full names
      {"Wed, 27 April 2011 07:00:00 GMT", t},
      {"16 June 2006 12:00:00 +0000", 1150459200000},
      {"16 Sept 2006 12:00:00 +0000", 1158408000000},
      {"Thu, 01 Jan 70 00:00:00 GMT", 0},
      {"Wed, 27 Apri 2011 07:00:00 GMT", std::nullopt},
      {"Wed, 27 Apr 2011 07:00:00 XYZ", std::nullopt},
      {"Wed, 27 Apr 2011 07:00:00", std::nullopt},
      {"Thu,27 Apr 2011 07:00:00 GMT", std::nullopt},  // the weekday cannot be split off here
      {"Wed, 31 Apr 2011 07:00:00 GMT", std::nullopt},
      {"Wed, 27 Apr 2011 24:00:00 GMT", std::nullopt},
      {"Wed, 27 Foo 2011 07:00:00 GMT", std::nullopt},
      {"2011-04-27T07:00:00Z", t},
      {"2011-04-27 07:00:00Z", t},
      {"2011-04-27t07:00:00z", t},
      {"2011-04-27T15:00:00+08:00", t},
      {"2011-04-27T07:00:00.123Z", t + 123},
      {"2011-04-27T07:00:00.5-00:00", t + 500},
      {"2011-04-27T07:00:00.123456789Z", t + 123},
      {"2011-04-27T07:00:00", std::nullopt},
      {"2011-04-27", t - 7 * 3600000LL},  // a date alone: midnight UTC
      {"2011-04-27T07:00Z", t},
      {"2011-04-27T07:00:00+0000", t},  // zone without its colon
      {"2011-04-27T10:00:00+0300", t},
      {"2011-04-27 07:00 +0000", t},
      {"2011-04-27 07:00:00 UTC", t},
      {"2011-04-27 07:00", std::nullopt},  // a time without a zone could be any zone's
      {"2011-04-27T07:00:00+03", std::nullopt},
      {"Wed, 27 Apr 2011 7:00:00 +0000", t},  // one-digit hour
      {"Wed, 27 Apr 2011 07:00:00 +00:00", t},
      {"Wed, 27 Apr 2011 09:30:00 +02:30", t},
      {"Wed, 27 Apr 2011 07:00:00 GMT+0000", t},
      {"Wed, 27 Apr 2011 15:00:00 GMT+08:00", t},
      {"Wed, 27 Apr 2011 07:00:00 EST+0100", std::nullopt},
      {"Wed, 27 Apr 2011", t - 7 * 3600000LL},  // no time: midnight UTC
      {"27 Apr 2011", t - 7 * 3600000LL},
      {"Wed, 27 Apr 2011 07", std::nullopt},
      {"1969-12-31T23:59:59Z", -1000},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc2822_date(c.text), c.want) << "'" << c.text << "'";
}

TEST(FeedText, HtmlToText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"&#65;&#x42;&#x4e2d;&#25991;", "AB中文"},
      {"&#X43;", "&#X43;"},  // upper-case X is no reference
      {"a&#12a;b", "ab"},    // decimal digits mixed with letters
      {"&#xD800;|&#x110000;|&#99999999999;|&#x1F600;", "|||😀"},
      {"&quot;&apos;&lt;&gt;&nbsp;&amp;", "\"'<> &"},
      {"&amp;lt;", "&lt;"},  // decoded once
      {"&#38;lt;", "<"},
      {"&amp;amp;", "&amp;"},
      {"<b>Tom &amp; Jerry</b> &copy; &hellip;", "<b>Tom & Jerry</b> &copy; &hellip;"},
      {"no references", "no references"},
      {"&#;&#x;&", "&#;&#x;&"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(html_to_text(in), want) << in;
}

TEST(FeedText, YoutubeVideoId) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://m.youtube.com/watch?feature=share&t=3&v=dQw4w9WgXcQ&list=PL1", "dQw4w9WgXcQ"},
      {"https://youtu.be/dQw4w9WgXcQ?si=abc", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/shorts/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/live/dQw4w9WgXcQ?feature=shared", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/embed/dQw4w9WgXcQextra", "dQw4w9WgXcQ"},
      {"see https://youtu.be/AAAAAAAAAAA and https://youtu.be/BBBBBBBBBBB", "AAAAAAAAAAA"},
      {"https://www.youtube.com/channel/UCabcdefghijklmnopqrstuv", std::nullopt},
      {"https://www.youtube.com/watch?v=short", std::nullopt},
      {"https://example.com/watch?v=dQw4w9WgXcQ", std::nullopt},
      {"https://youtubeXcom/watch?v=dQw4w9WgXcQ", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(youtube_video_id(in), want) << in;
}

TEST(FeedText, DecodeFeedBody) {
  const std::string gbk_title = "\xD6\xD0\xCE\xC4\xB2\xA5\xBF\xCD";  // 中文播客 in GBK
  const std::string big5_title = "\xA4\xA4\xA4\xE5";                   // 中文 in Big5
  auto doc = [](const std::string& enc, const std::string& title) {
    return "<?xml version=\"1.0\" encoding=\"" + enc + "\"?>\n<rss><channel><title>" + title + "</title></channel></rss>";
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string content_type;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"declared gb2312, no charset", doc("gb2312", gbk_title), "application/rss+xml", "中文播客"},
      {"declared GBK, no header", doc("GBK", gbk_title), "", "中文播客"},
      {"charset header", doc("utf-8", gbk_title), "text/xml; charset=\"gbk\"", "中文播客"},
      {"declared big5", doc("big5", big5_title), "", "中文"},
      {"header wins over the declaration", doc("gb2312", "中文"), "text/xml; charset=UTF-8", "中文"},
      {"no label at all is UTF-8", "<rss><channel><title>中文</title></channel></rss>", "", "中文"},
      // Bytes that are not UTF-8 in a feed without another charset are Windows-1252's.
      {"invalid UTF-8 read as Windows-1252", "<rss><channel><title>a\xFF" "b \x93q\x94</title></channel></rss>", "",
       "a\u00ff" "b \u201cq\u201d"},
      {"valid UTF-8 wins over the charset header", doc("iso-8859-1", "\u00dcber"), "text/xml; charset=ISO-8859-1", "\u00dcber"},
      {"Latin-1 bytes under a Latin-1 header", doc("utf-8", "\xDC" "ber"), "text/xml; charset=ISO-8859-1", "\u00dcber"},
      {"unknown label read as UTF-8", doc("x-no-such-charset", "中文"), "", "中文"},
      {"UTF-8 BOM", "\xEF\xBB\xBF" + doc("utf-8", "中文"), "text/xml; charset=gbk", "中文"},
      {"declared GBK after a blank line", "\n  \n" + doc("GBK", gbk_title), "", "中文播客"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = decode_feed_body(c.bytes, c.content_type);
    EXPECT_EQ(parse(text).show.title, c.title);
  }
  // UTF-16 with a byte-order mark, and without one in either byte order: the first bytes
  // show it, whatever the header says.
  std::string le = "\xFF\xFE", be_no_mark, le_no_mark;
  for (char ch : std::string("<rss><channel><title>x</title></channel></rss>")) {
    le += std::string{ch, '\0'};
    le_no_mark += std::string{ch, '\0'};
    be_no_mark += std::string{'\0', ch};
  }
  EXPECT_EQ(parse(decode_feed_body(le, "")).show.title, "x");
  EXPECT_EQ(parse(decode_feed_body(le_no_mark, "text/xml; charset=utf-8")).show.title, "x");
  EXPECT_EQ(parse(decode_feed_body(be_no_mark, "")).show.title, "x");
}
