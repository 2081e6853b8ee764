// Reading the maker's pages: URL patterns, meta tags, class blocks, the rewrite's Markdown,
// episode pages, and the morvel_detail command against a fake maker service.
#include "library/library.h"
#include "library/lib.h"
#include "feeds/morvel.h"
#include "support/library_fixture.h"
#include "support/fake_http.h"

#include <gtest/gtest.h>

using namespace vernair;
using vernair::test::FakeHttp;
using vernair::test::LibraryApp;
using vernair::test::ScopedService;

// Both matchers are run over tables: a URL maps to the id it carries or to nullopt. The source
// pattern trims white space around the text, the full-width space U+3000 included, and takes http
// or https plus one optional closing slash. The site pattern refuses a leading space but lets a
// path follow the host.
TEST(MorvelPage, SourceAndSitePatterns) {
  // The rows below are written for the published address, so the service is pinned to it for this
  // test.
  ScopedService rss("morvel-rss", "https://rss.morvel.ai");
  const std::vector<std::pair<std::string, std::optional<std::string>>> sources = {
      {"https://rss.morvel.ai/sources/abc/", "abc"},
      {"http://rss.morvel.ai/sources/a_b-C9", "a_b-C9"},
      {"  https://rss.morvel.ai/sources/abc \n", "abc"},
      {"\u3000https://rss.morvel.ai/sources/abc", "abc"},
      {"https://rss.morvel.ai/sources/abc?x=1", std::nullopt},
      {"https://rss.morvel.ai/sources/abc#f", std::nullopt},
      {"https://rss.morvel.ai/sources/abc/more", std::nullopt},
      {"https://rss.morvel.ai/sources/a.b", std::nullopt},
      {"https://rss.morvel.ai/sources/", std::nullopt},
      {"HTTPS://rss.morvel.ai/sources/abc", std::nullopt},
      {"https://RSS.morvel.ai/sources/abc", std::nullopt},
      {"https://rssXmorvel.ai/sources/abc", std::nullopt},
      {"ftp://rss.morvel.ai/sources/abc", std::nullopt},
  };
  // Underscore and hyphen may appear in an id, so a_b-C9 passes, but a dot may not. Scheme and
  // host compare by exact case, and the dots of the host are literal: rssXmorvel.ai must fail.
  for (const auto& [url, id] : sources) EXPECT_EQ(match_morvel_source(url), id) << url;

  // A label is a single host part in lower case: a-1 passes, Abc and a.b fail. The host has to end
  // right after .morvel.ai, which keeps out morvel.aix and a longer host that merely begins with
  // the name.
  const std::vector<std::pair<std::string, std::optional<std::string>>> sites = {
      {"https://abc.morvel.ai", "abc"},
      {"http://a-1.morvel.ai/x/y", "a-1"},
      {"https://Abc.morvel.ai/", std::nullopt},
      {"https://abc.morvel.aix", std::nullopt},
      {"https://abc.morvel.ai.evil.example/", std::nullopt},
      {"https://abcXmorvel.ai/", std::nullopt},
      {"https://a.b.morvel.ai/", std::nullopt},
      {" https://abc.morvel.ai/", std::nullopt},
  };
  for (const auto& [url, label] : sites) EXPECT_EQ(match_morvel_site(url), label) << url;
  // The count is pinned so that the loop below cannot pass on an empty list, and so that a change
  // to the reserved labels has to be repeated here.
  ASSERT_EQ(reserved_site_labels().size(), 6u);
  // A reserved label has the shape of a site address, yet must not be taken for one.
  for (const auto& r : reserved_site_labels()) EXPECT_EQ(match_morvel_site("https://" + r + ".morvel.ai/"), std::nullopt) << r;
}

// Moving the service adds an address and does not replace the published one: a URL written with
// either host yields its id, and a third host yields none.
TEST(MorvelPage, PublishedSourceAddressesStaySourcesWhenTheServiceMoves) {
  ScopedService rss("morvel-rss", "http://127.0.0.1:9/morvel-rss");
  EXPECT_EQ(match_morvel_source("https://rss.morvel.ai/sources/tidalquay"), "tidalquay");
  EXPECT_EQ(match_morvel_source("http://127.0.0.1:9/morvel-rss/sources/tidalquay"), "tidalquay");
  EXPECT_EQ(match_morvel_source("https://rss.example.test/sources/tidalquay"), std::nullopt);
}

TEST(MorvelPage, MetaContentAndSiteUrls) {
  struct Meta {
    std::string html, name;
    std::optional<std::string> value;
  };
  // The lookup expects property or name ahead of content, in double quotes. The first matching tag
  // wins, and tags for other names are stepped over. Empty content counts as missing, but a
  // character reference for a space decodes to one space and is returned as it is, so blank text
  // is not treated as empty.
  const std::vector<Meta> metas = {
      {R"(<meta property="og:title" content="A &amp; B">)", "og:title", "A & B"},
      {R"(<meta name="description" lang="en" content="D">)", "description", "D"},
      {R"(<meta content="late" property="og:title">)", "og:title", std::nullopt},
      {R"(<meta property='og:title' content='single'>)", "og:title", std::nullopt},
      {R"(<meta property="og:title" content="">)", "og:title", std::nullopt},
      {R"(<meta property="og:title" content="&#32;">)", "og:title", " "},
      {R"(<meta property="og:image" content="x"><meta property="og:title" content="second">)", "og:title", "second"},
      {R"(<meta property="og:title" content="first"><meta property="og:title" content="second">)", "og:title", "first"},
  };
  for (const auto& m : metas) EXPECT_EQ(meta_content(m.html, m.name), m.value) << m.html;

  const std::vector<std::tuple<std::string, std::string, std::string>> joins = {
      {"https://s.example/", "https://cdn/x.png", "https://cdn/x.png"},
      {"https://s.example/", "http", "http"},
      {"https://s.example/", "httpish/x", "httpish/x"},
      {"https://s.example/", "htt", "https://s.example/htt"},
      {"https://s.example///", "/a/b", "https://s.example/a/b"},
      {"https://s.example", "a/b", "https://s.example/a/b"},
      {"https://s.example/", "", "https://s.example/"},
  };
  for (const auto& [base, href, want] : joins) EXPECT_EQ(join_site_url(base, href), want) << base << " + " << href;
}

TEST(MorvelPage, ClassBlocks) {
  struct Case {
    const char* name;
    std::string html, cls;
    std::optional<std::string> block;
  };
  // A block ends at the closing tag that balances its opening one, counting tags of the same name.
  // In the first row the inner div raises the depth to 2, its closing tag lowers it to 1, and the
  // next closing tag ends the block, so the word after stays outside. A divider tag does not count
  // as a div.
  const std::vector<Case> cases = {
      {"nested div included", R"(<div class="zh-article"><p>a</p><div x="1">inner</div>tail</div>after</div>)",
       "zh-article", R"(<p>a</p><div x="1">inner</div>tail)"},
      {"one class among others", R"(<p>x</p><section id="s" class="wide zh-article dark" data-x>X</section>)",
       "zh-article", "X"},
      {"a class that begins with the name", R"(<div class="zh-article-wide">Y</div>)", "zh-article", "Y"},
      {"an upper-case opening tag is not found", R"(<DIV class="zh-article">Z</DIV>)", "zh-article", std::nullopt},
      {"an upper-case closing tag closes", R"(<div class="zh-article">Q</DIV>rest</div>)", "zh-article", "Q"},
      {"never closed", R"(<div class="zh-article"><div>open</div>)", "zh-article", std::nullopt},
      {"single-quoted class", R"(<div class='zh-article'>S</div>)", "zh-article", std::nullopt},
      {"a longer tag name does not nest", R"(<div class="zh-article">a<divider>b</div>c)", "zh-article", "a<divider>b"},
      {"pre element", R"(<pre class="transcript-text">line</pre>)", "transcript-text", "line"},
      {"other elements are not blocks", R"(<span class="zh-article">s</span>)", "zh-article", std::nullopt},
      {"special characters are literal", R"(<div class="zhXarticle">n</div>)", "zh.article", std::nullopt},
      {"an empty block", R"(<article class="zh-article"></article>)", "zh-article", ""},
  };
  // Nullopt and the empty string mean different things: an element that is never closed is not
  // found, while one with nothing between its tags is found and empty. The class matches by its
  // beginning, so zh-article also finds zh-article-wide, and a dot in the wanted name stands for a
  // dot, not for any character.
  for (const auto& c : cases) EXPECT_EQ(extract_class_block(c.html, c.cls), c.block) << c.name;
}

TEST(MorvelPage, MarkdownToHtml) {
  // Text is cut into blocks at blank lines. A block is a list only if each of its lines starts
  // with a bullet and a space, so "- item" followed by "plain" stays a paragraph. Neighbouring
  // list blocks share one list element, which is closed by a block of another kind or by the end
  // of the text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"- one\n* two", "<ul><li>one</li><li>two</li></ul>"},
      {"- a\n\n- b", "<ul><li>a</li><li>b</li></ul>"},
      {"- a\n\npara\n\n- b", "<ul><li>a</li></ul><p>para</p><ul><li>b</li></ul>"},
      {"  - indented  \n  * also", "<ul><li>indented</li><li>also</li></ul>"},
      {"- item\nplain", "<p>- item<br>plain</p>"},
      {"-nospace", "<p>-nospace</p>"},
      {"#### four", "<p>#### four</p>"},
      {"# one", "<h2>one</h2>"},
      {"## two", "<h2>two</h2>"},
      {"### three\nmore", "<h3>three\nmore</h3>"},
      {"> a\n>> b", "<blockquote><p>a<br>b</p></blockquote>"},
      {"a & b < c > d \"q\"", "<p>a &amp; b &lt; c &gt; d \"q\"</p>"},
      {"see ![img](http://x/y.png) here", "<p>see  here</p>"},
      {"[ftp](ftp://x/y)", "<p>[ftp](ftp://x/y)</p>"},
      {"[site](https://x.example/a?b=1&c=2)", "<p><a href=\"https://x.example/a?b=1&amp;c=2\">site</a></p>"},
      {"**bold** and `code`", "<p><strong>bold</strong> and <code>code</code></p>"},
      {"a\r\n\r\nb", "<p>a<br><br>b</p>"},
      {"one\n\n\n\ntwo", "<p>one</p><p>two</p>"},
      {"\n\n \n\n", ""},
      {"- open list", "<ul><li>open list</li></ul>"},
  };
  // One and two hashes both give h2, while four are plain text. A heading takes its whole block,
  // the second line included. With CRLF line ends an empty line does not split the paragraph but
  // gives two line breaks. Ampersands and angle brackets are escaped, double quotes are not. An
  // image vanishes and leaves the spaces on both sides of it.
  for (const auto& [md, html] : cases) EXPECT_EQ(markdown_to_html(md), html) << md;
}

TEST(MorvelPage, EpisodePageParts) {
  // Seven bytes of tags and 60 letters make 67, well over the 40 bytes an article must exceed, so
  // this case depends on what is cut away around it and not on its length.
  const std::string long_article = "<p>" + std::string(60, 'a') + "</p>";
  // One byte more than the 200 a transcript must exceed, so the ampersand that follows it in the
  // page is not what lets it through.
  const std::string words(201, 'w');
  struct Case {
    const char* name;
    std::string html;
    // The fields are audio, deep_read and transcript, in this order; empty braces expect all three
    // to be missing.
    EpisodePage want;
  };
  // Lengths are measured after cleaning. The row with only script, style and note is long in the
  // raw page but has nothing left once they are cut. The 200 letters inside a b element would be
  // 207 bytes with the tags, yet they count as 200 and are dropped.
  const std::vector<Case> cases = {
      {"audio element with a character reference",
       R"(<audio controls src="https://a.example/x.mp3?a=1&amp;b=2"></audio><a href="https://b/y.mp3">)",
       {"https://a.example/x.mp3?a=1&b=2", std::nullopt, std::nullopt}},
      {"an https link to an m4a with a query", R"(<a href="https://cdn/e.m4a?t=1">get</a>)", {"https://cdn/e.m4a?t=1", {}, {}}},
      {"a source attribute to an mp3", R"(<source src="https://cdn/e.mp3">)", {"https://cdn/e.mp3", {}, {}}},
      {"plain http gives none", R"(<a href="http://cdn/e.mp3">get</a>)", {}},
      {"article without script, style and notes",
       "<div class=\"zh-article\"> <script>var x = 1;</script><STYLE>p{}</STYLE>" + long_article +
           "<p class=\"zh-note\">note</p>\n</div>",
       {std::nullopt, long_article, std::nullopt}},
      {"an article of only script, style and notes is none",
       R"(<div class="zh-article"><script>aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa</script><style>b</style><p class="zh-note">cccccccccccccccccccccccccccccccccccccccccc</p></div>)",
       {}},
      {"an article of 40 bytes is none", "<div class=\"zh-article\">" + std::string(40, 'x') + "</div>", {}},
      {"an article of 41 bytes", "<div class=\"zh-article\">" + std::string(41, 'x') + "</div>",
       {std::nullopt, std::string(41, 'x'), std::nullopt}},
      {"transcript without tags, decoded",
       "<section class=\"transcript-text\">\n<p>" + words + "</p><p>&amp;</p>\n</section>",
       {std::nullopt, std::nullopt, words + "&"}},
      {"a transcript of 200 bytes is none",
       "<div class=\"transcript-text\"><b>" + std::string(200, 't') + "</b></div>", {}},
  };
  // Audio is taken from an audio element, or from an https address of an mp3 or m4a in a link or
  // source tag. The first row holds both kinds and expects the address of the element.
  for (const auto& c : cases) {
    auto got = parse_episode_page(c.html);
    // Compared field by field, so that a failure names the part that went wrong.
    EXPECT_EQ(got.audio, c.want.audio) << c.name;
    EXPECT_EQ(got.deep_read, c.want.deep_read) << c.name;
    EXPECT_EQ(got.transcript, c.want.transcript) << c.name;
  }
}

namespace {

// The guid differs from the id because the two are used in different places: the rewrite of
// episode a is requested as /api/entry/entry-a/rewrite, while its blob is kept under a. The type
// goes into transcript_type; in these tests morvel-rss and quillnest are read from the rewrite
// service and morvel from the episode's page.
Episode stored_episode(const std::string& id, const std::string& type, std::optional<std::string> link,
                       std::optional<std::string> audio = std::nullopt) {
  Episode e;
  e.id = id;
  e.show_id = "show1";
  e.guid = "entry-" + id;
  e.title = "Episode " + id;
  e.link = std::move(link);
  e.audio_url = std::move(audio);
  e.transcript_type = type;
  return e;
}

// Show and episodes go in through store_fetched_show, not through raw SQL. The show is show1 in
// each call, so a later call with another episode adds to the same show.
void store(LibraryApp& app, const std::vector<Episode>& eps) {
  Show s;
  s.id = "show1";
  s.kind = "morvel";
  s.title = "Show";
  s.feed_url = "https://rss.morvel.ai/sources/x";
  store_fetched_show(app.state(), s, eps);
}

}  // namespace

TEST(MorvelDetail, RewriteOfTheRssService) {
  LibraryApp app;
  FakeHttp http;
  // Has to come after the fake, whose address it needs; from here on rewrite requests reach the
  // routes below.
  ScopedService rss("morvel-rss", http.base());
  // The two sides of the length limit: 41 bytes are kept, 40 are too short.
  const std::string html41(41, 'h'), html40(40, 'h');
  http.route("/api/entry/entry-a/rewrite", 200, Json{{"status", "ready"}, {"rewrite", {{"bodyHtml", html41}}}}.dump());
  http.route("/api/entry/entry-b/rewrite", 200, Json{{"status", "ready"}, {"rewrite", {{"bodyHtml", html40}}}}.dump());
  http.route("/api/entry/entry-c/rewrite", 200,
             Json{{"status", "ready"}, {"rewrite", {{"bodyHtml", ""}, {"body", "# Title\n\nSome **bold** text here."}}}}.dump());
  // A full text whose status is pending, and below it one with no status at all. Both must be
  // ignored, because ready is what marks a rewrite as finished.
  http.route("/api/entry/entry-d/rewrite", 200, Json{{"status", "pending"}, {"rewrite", {{"bodyHtml", html41}}}}.dump());
  http.route("/api/entry/entry-e/rewrite", 200, Json{{"rewrite", {{"bodyHtml", html41}}}}.dump());
  // Status 200 with a body that is not JSON, which must be reported as a parse failure and not as
  // a missing text.
  http.route("/api/entry/entry-g/rewrite", 200, "<html>not json</html>");
  http.route("/page-f", 200, "<audio src=\"https://cdn/f.mp3\"></audio>", "text/html");
  // Episode f has a working page but no rewrite route, so its request to the service ends in a
  // 404.
  store(app, {stored_episode("a", "morvel-rss", std::nullopt), stored_episode("b", "quillnest", std::nullopt),
              stored_episode("c", "quillnest", std::nullopt), stored_episode("d", "morvel-rss", std::nullopt),
              stored_episode("e", "morvel-rss", std::nullopt),
              stored_episode("f", "morvel-rss", http.base() + "/page-f"), stored_episode("g", "morvel-rss", std::nullopt)});

  // The whole object is compared: parts that were not found must be present as null, not left out.
  EXPECT_EQ(app.ok("morvel_detail", R"({"episodeId":"a"})"), (Json{{"audio", nullptr}, {"deepRead", html41}, {"transcript", nullptr}}));
  EXPECT_EQ(blob_get(app.db(), "a", "deep-read"), html41);

  EXPECT_EQ(app.ok("morvel_detail", R"({"episodeId":"b"})")["deepRead"], nullptr) << "40 bytes are too short";
  EXPECT_EQ(blob_get(app.db(), "b", "deep-read"), std::nullopt);

  // An empty bodyHtml gives way to the Markdown in body. The Markdown is 33 bytes long and the
  // HTML made from it 58, so the 40-byte limit must not be applied to the source text.
  const std::string md = "<h2>Title</h2><p>Some <strong>bold</strong> text here.</p>";
  EXPECT_EQ(app.ok("morvel_detail", R"({"episodeId":"c"})")["deepRead"], md);
  EXPECT_EQ(blob_get(app.db(), "c", "deep-read"), md);

  // An unfinished rewrite is an empty answer and not an error, and it leaves no blob behind that a
  // later read could mistake for the text.
  for (const char* id : {"d", "e"}) {
    EXPECT_EQ(app.ok("morvel_detail", fmt(R"({"episodeId":"{}"})", id)),
              (Json{{"audio", nullptr}, {"deepRead", nullptr}, {"transcript", nullptr}}))
        << id;
    EXPECT_EQ(blob_get(app.db(), id, "deep-read"), std::nullopt);
  }

  // An RSS-service episode is never read from its page, even with a link.
  EXPECT_EQ(app.err("morvel_detail", R"({"episodeId":"f"})"),
            fmt("请求失败（404）：{}", http.base() + "/api/entry/entry-f/rewrite"));
  // The error text alone would not show whether the page had been tried first; the hit count does.
  EXPECT_EQ(http.hits("/page-f"), 0);
  EXPECT_NE(app.err("morvel_detail", R"({"episodeId":"g"})").find("parse"), std::string::npos);
}

// Checks both places a page's parts end up in: the answer of the command, and the database, where
// the audio address goes to the episode row and the article to the deep-read blob.
TEST(MorvelDetail, EpisodePageOfAReadingSite) {
  LibraryApp app;
  FakeHttp http;
  const std::string article = "<p>" + std::string(50, 'z') + "</p>";
  const std::string page = "<audio src=\"https://cdn/ep.mp3?x=1&amp;y=2\"></audio><div class=\"zh-article\">" + article +
                           "</div><div class=\"transcript-text\">" + std::string(300, 't') + "</div>";
  http.route("/ep/one/", 200, page, "text/html");
  http.route("/ep/bare/", 200, "<p>nothing here</p>", "text/html");
  // Episodes one and kept share a page, so the audio address already stored is what sets them
  // apart. The page of gone has no route and answers 404.
  store(app, {stored_episode("one", "morvel", http.base() + "/ep/one/"),
              stored_episode("kept", "morvel", http.base() + "/ep/one/", "https://cdn/already.mp3"),
              stored_episode("bare", "morvel", http.base() + "/ep/bare/"), stored_episode("nolink", "morvel", std::nullopt),
              stored_episode("other", "", std::nullopt), stored_episode("gone", "morvel", http.base() + "/ep/gone/")});

  // The page does hold a transcript of 300 letters, above the limit, and still the command answers
  // null for it. That text is reached through extract_episode_page, as the end of the test shows.
  const Json want{{"audio", "https://cdn/ep.mp3?x=1&y=2"}, {"deepRead", article}, {"transcript", nullptr}};
  EXPECT_EQ(app.ok("morvel_detail", R"({"episodeId":"one"})"), want);
  auto ep = episode_by_id(app.db(), "one");
  // The pointer is read on the next line, so a missing row has to end the test here.
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->audio_url, "https://cdn/ep.mp3?x=1&y=2");
  EXPECT_EQ(blob_get(app.db(), "one", "deep-read"), article);

  // A stored address stays; the answer still carries the page's.
  EXPECT_EQ(app.ok("morvel_detail", R"({"episodeId":"kept"})"), want);
  EXPECT_EQ(episode_by_id(app.db(), "kept")->audio_url, "https://cdn/already.mp3");

  EXPECT_EQ(app.ok("morvel_detail", R"({"episodeId":"bare"})"),
            (Json{{"audio", nullptr}, {"deepRead", nullptr}, {"transcript", nullptr}}));
  // A page with nothing in it is no failure, and the column stays null instead of becoming an
  // empty string.
  EXPECT_EQ(episode_by_id(app.db(), "bare")->audio_url, std::nullopt);

  // Without a link there is no page to read, whether the type is morvel or empty. An id the
  // library does not know gets a message of its own.
  EXPECT_EQ(app.err("morvel_detail", R"({"episodeId":"nolink"})"), "这集没有网页");
  EXPECT_EQ(app.err("morvel_detail", R"({"episodeId":"other"})"), "这集没有网页");
  EXPECT_EQ(app.err("morvel_detail", R"({"episodeId":"missing"})"), "节目不存在");
  EXPECT_EQ(app.err("morvel_detail", R"({"episodeId":"gone"})"), fmt("请求失败（404）：{}", http.base() + "/ep/gone/"));

  // The transcript reader of official transcripts gets the page's text.
  auto parts = extract_episode_page(http.base() + "/ep/one/");
  EXPECT_EQ(parts.transcript, std::string(300, 't'));
}

// Only an absolute http(s) address is taken for the audio: relative ones against the page,
// others not at all, so a later download never fails on a file: or path address.
TEST(MorvelDetail, PageAudioIsAnAbsoluteWebAddress) {
  LibraryApp app;
  FakeHttp http;
  struct Case {
    const char* id;
    std::string src;
    // Expected in the answer and in the episode row alike; nullopt means null in both.
    std::optional<std::string> audio;
  };
  // Relative addresses resolve against the URL of the page. For near that is /ep/near/, whose
  // closing slash makes it a folder, so b.mp3 becomes /ep/near/b.mp3. A leading slash replaces the
  // whole path, and two slashes keep just the scheme of the page, which is http here.
  const Case cases[] = {
      {"root", "/rel/a.mp3", http.base() + "/rel/a.mp3"},
      {"near", "b.mp3", http.base() + "/ep/near/b.mp3"},
      {"other", "//cdn.example/c.mp3", "http://cdn.example/c.mp3"},
      {"file", "file:///etc/passwd", std::nullopt},
      {"data", "data:audio/mpeg;base64,AAAA", std::nullopt},
      {"script", "javascript:alert(1)", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/ep/") + c.id + "/";
    http.route(path, 200, "<audio src=\"" + c.src + "\"></audio>", "text/html");
    // The id is also part of the page's path, so each round has an episode and a route of its own.
    store(app, {stored_episode(c.id, "morvel", http.base() + path)});
    Json answer = app.ok("morvel_detail", Json{{"episodeId", c.id}}.dump());
    EXPECT_EQ(answer["audio"], c.audio ? Json(*c.audio) : Json(nullptr)) << c.src;
    EXPECT_EQ(episode_by_id(app.db(), c.id)->audio_url, c.audio) << c.src;
  }
}
