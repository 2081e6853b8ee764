// Episode pages of the maker's sites: the audio address, the close-reading article and the
// transcript text read out of a page, the RSS service's rewritten article, and the command
// that gives the interface both.
#include "feeds/morvel.h"

#include "base/commands.h"
#include "library/lib.h"
#include "media/hlsproxy.h"
#include "net/net.h"

#include <re2/re2.h>

namespace vernair {

namespace {

// Counted in bytes and compared with a strict greater-than, so a text of exactly 40 bytes is
// dropped. Fourteen Chinese characters take 42 bytes in UTF-8 and pass. An article is measured
// with its markup still in it.
constexpr size_t kMinArticleBytes = 40;
// Measured on the plain text, after the tags are gone, so markup does not help a short transcript
// over the limit.
constexpr size_t kMinTranscriptBytes = 200;

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

std::string erase_all(std::string s, const RE2& re) {
  RE2::GlobalReplace(&s, re, "");
  return s;
}

// Puts a backslash before each character with a meaning in a pattern, so that the name matches
// literally: "zh-article" becomes "zh\-article".
std::string escape_class_name(std::string_view name) {
  static const std::string_view special = "\\.+*?()|[]{}^$#&-~";
  std::string out;
  for (char c : name) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Works by successive replacements on one string, so the order of the steps matters. The result is
// a fragment for the caller to wrap in a block element.
std::string inline_markdown(std::string s) {
  static const RE2 image(R"(!\[[^\]]*\]\([^)]*\))");
  static const RE2 bold(R"(\*\*(.+?)\*\*)");
  // White space in an address ends it, whatever the script.
  static const RE2 link(R"(\[([^\]]+)\]\((https?://[^)\s\x{0B}\x{85}\p{Z}]+)\))");
  static const RE2 code(R"(`([^`]+)`)");
  RE2::GlobalReplace(&s, image, "");
  // The ampersand has to come first. Were "<" replaced before it, the new "&lt;" would become
  // "&amp;lt;". All three come before the tags are added below, which would otherwise be escaped
  // too.
  s = replace_all(s, "&", "&amp;");
  s = replace_all(s, "<", "&lt;");
  s = replace_all(s, ">", "&gt;");
  RE2::GlobalReplace(&s, bold, R"(<strong>\1</strong>)");
  RE2::GlobalReplace(&s, link, R"(<a href="\2">\1</a>)");
  RE2::GlobalReplace(&s, code, R"(<code>\1</code>)");
  return s;
}

// Keeps empty pieces: n separators give n + 1 pieces, and an empty input gives one empty piece.
// The separator must not be empty, because the scan moves on by its length.
std::vector<std::string> split_on(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// Leading white space (ASCII and Unicode) removed.
std::string trim_start(std::string_view s) {
  std::string t = trim(s);
  if (t.empty()) return t;
  // trim() also cut the end; put the end back by locating the trimmed text in s.
  size_t at = s.find(t);
  // The trimmed text begins with the first character that is not white space, so its first
  // occurrence is the place where the leading space ends. "  - a " is found at 2 and gives "- a ".
  return std::string(s.substr(at));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Returns the inner HTML of the first div, article, section or pre whose class attribute holds the
// name, without the enclosing tags. The result is none when no such element exists or when its
// closing tag is never reached.
std::optional<std::string> extract_class_block(std::string_view html, std::string_view class_name) {
  const RE2 open("<(div|article|section|pre)[^>]*class=\"[^\"]*\\b" + escape_class_name(class_name) +
                 "\\b[^\"]*\"[^>]*>");
  if (!open.ok()) return std::nullopt;
  re2::StringPiece text = piece(html);
  re2::StringPiece m[2];
  if (!open.Match(text, 0, text.size(), RE2::UNANCHORED, m, 2)) return std::nullopt;
  const std::string tag(m[1].data(), m[1].size());
  const size_t content = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();

  // Only tags of the same name are counted, so an unclosed br or p inside the block cannot upset
  // the depth. Group 1 is "/" for a closing tag and empty for an opening one.
  const RE2 nest("(?i)<(/?)" + tag + "\\b[^>]*>");
  if (!nest.ok()) return std::nullopt;
  size_t pos = content;
  // Starts at 1 for the opening tag already matched. In "a<div>b</div>c</div>" the depth goes 2,
  // 1, 0, and the text before the last tag is returned.
  int depth = 1;
  re2::StringPiece t[2];
  while (pos <= text.size() && nest.Match(text, pos, text.size(), RE2::UNANCHORED, t, 2)) {
    depth += t[1].empty() ? 1 : -1;
    size_t start = static_cast<size_t>(t[0].data() - text.data());
    if (depth == 0) return std::string(html.substr(content, start - content));
    pos = start + std::max<size_t>(t[0].size(), 1);
  }
  return std::nullopt;
}

// Handles a small part of Markdown, block by block: lists, headings, quotes and paragraphs. Blocks
// are parted by an empty line, and list_open is the one piece of state carried from block to
// block.
std::string markdown_to_html(std::string_view text) {
  std::string out;
  bool list_open = false;
  for (const auto& raw_block : split_on(text, "\n\n")) {
    const std::string block = trim(raw_block);
    if (block.empty()) continue;
    std::vector<std::string> lines = split_on(block, "\n");
    for (auto& l : lines)
      if (!l.empty() && l.back() == '\r') l.pop_back();

    // Every line must start with "- " or "* "; one other line makes the whole block something
    // else. "**bold**" is no list item, since its second character is not a space.
    bool is_list = true;
    for (const auto& l : lines) {
      std::string s = trim_start(l);
      if (s.size() < 2 || (s[0] != '-' && s[0] != '*') || s[1] != ' ') {
        is_list = false;
        break;
      }
    }
    // The list stays open after the block, so items parted by empty lines share one list: "- a",
    // an empty line and "- b" give a single ul with two items. The next block of another kind, or
    // the end of the text, closes it.
    if (is_list) {
      if (!list_open) out += "<ul>";
      list_open = true;
      // The cut at 2 cannot go out of range: the loop above found at least two characters in the
      // same trimmed line.
      for (const auto& l : lines) out += "<li>" + inline_markdown(trim(trim_start(l).substr(2))) + "</li>";
      continue;
    }
    if (list_open) {
      out += "</ul>";
      list_open = false;
    }
    // The prefix decides for the whole block, including any further lines. One and two hashes both
    // give h2, three give h3.
    if (block.rfind("### ", 0) == 0) {
      out += "<h3>" + inline_markdown(block.substr(4)) + "</h3>";
    } else if (block.rfind("## ", 0) == 0) {
      out += "<h2>" + inline_markdown(block.substr(3)) + "</h2>";
    } else if (block.rfind("# ", 0) == 0) {
      out += "<h2>" + inline_markdown(block.substr(2)) + "</h2>";
    } else if (block.front() == '>') {
      std::vector<std::string> parts;
      for (const auto& l : lines) {
        // All leading marks go, so ">> a" and "> a" read the same. A line of marks alone gives an
        // empty line, and a line without a mark still belongs to the quote its block began.
        size_t n = l.find_first_not_of('>');
        parts.push_back(inline_markdown(trim(n == std::string::npos ? "" : l.substr(n))));
      }
      out += "<blockquote><p>" + join(parts, "<br>") + "</p></blockquote>";
    } else {
      std::vector<std::string> parts;
      for (const auto& l : lines) parts.push_back(inline_markdown(l));
      out += "<p>" + join(parts, "<br>") + "</p>";
    }
  }
  if (list_open) out += "</ul>";
  return out;
}

// Works on the page text alone, without a request. Each field is filled on its own and stays none
// when its part is missing or too short.
EpisodePage parse_episode_page(std::string_view html) {
  static const RE2 audio_tag(R"re(<audio[^>]+src="([^"]+)")re");
  static const RE2 audio_link(R"re((?:src|href)="(https://[^"]+\.(?:mp3|m4a)[^"]*)")re");
  static const RE2 scripts(R"((?is)<script.*?</script>|<style.*?</style>)");
  static const RE2 notes(R"re((?is)<p[^>]*class="zh-note"[^>]*>.*?</p>)re");
  static const RE2 tags(R"((?s)<[^>]+>)");

  EpisodePage page;
  std::string a;
  // The src of an audio element wins, whatever its form. Only without one is the first https
  // address with .mp3 or .m4a in a src or href taken.
  if (RE2::PartialMatch(piece(html), audio_tag, &a) || RE2::PartialMatch(piece(html), audio_link, &a))
    page.audio = html_to_text(a);
  if (auto block = extract_class_block(html, "zh-article")) {
    // Scripts, styles and zh-note paragraphs go with their content, while the other markup stays.
    // The size is checked after that, so an article made up only of notes counts as missing.
    std::string article = trim(erase_all(erase_all(*block, scripts), notes));
    if (article.size() > kMinArticleBytes) page.deep_read = std::move(article);
  }
  if (auto block = extract_class_block(html, "transcript-text")) {
    std::string text = html_to_text(trim(erase_all(*block, tags)));
    if (text.size() > kMinTranscriptBytes) page.transcript = std::move(text);
  }
  return page;
}

EpisodePage extract_episode_page(const std::string& url, const RequestOptions& opts) {
  HttpResponse r = get_with_retry(url, opts);
  EpisodePage page = parse_episode_page(decode_body_text(r));
  // Only an absolute web address is an audio address for the player and the download: a
  // relative one is taken against the page, anything else (file:, data:) is dropped.
  if (page.audio) page.audio = hls::resolve_url(r.url.empty() ? url : r.url, *page.audio);
  return page;
}

namespace cmd {

// The transcript type picks the source: the RSS service, which gives an article only, or the
// episode's web page, which can give audio too. The requests are made between the two with_db
// calls, not inside one.
Json morvel_detail(AppHandle&, AppState& s, const std::string& episode_id) {
  auto ep = s.with_db([&](Db& db) { return episode_by_id(db, episode_id); });
  if (!ep) fail("节目不存在");

  std::optional<std::string> audio, deep_read;
  const std::string type = ep->transcript_type.value_or("");
  if (type == "quillnest" || type == "morvel-rss") {
    // The entry id comes from the service's data: kept to one path segment.
    Json reply = fetch_http_body(rss_service_origin() + "/api/entry/" + percent_encode(ep->guid) + "/rewrite");
    // A status other than "ready" is no error; the article just stays null in the answer. The
    // contains test comes first because indexing a missing key would add it to the object.
    if (reply.is_object() && reply.contains("status") && reply["status"] == "ready") {
      std::optional<std::string> article;
      const Json* rewrite = reply.contains("rewrite") ? &reply["rewrite"] : nullptr;
      if (rewrite && rewrite->is_object()) {
        auto html = rewrite->find("bodyHtml");
        auto body = rewrite->find("body");
        // Finished HTML is preferred. An empty or non-text bodyHtml falls through to body, which
        // is Markdown and has to be converted.
        if (html != rewrite->end() && html->is_string() && !html->get<std::string>().empty())
          article = html->get<std::string>();
        else if (body != rewrite->end() && body->is_string())
          article = markdown_to_html(body->get<std::string>());
      }
      if (article && article->size() > kMinArticleBytes) deep_read = std::move(article);
    }
  } else {
    if (!ep->link) fail("这集没有网页");
    auto page = extract_episode_page(*ep->link);
    audio = std::move(page.audio);
    deep_read = std::move(page.deep_read);
  }

  s.with_db([&](Db& db) {
    // An address the episode already had is kept. Each write has its own try, so a failed audio
    // update does not stop the article from being stored.
    if (audio && !ep->audio_url) {
      try {
        db.prepare("UPDATE episodes SET audio_url=?2 WHERE id=?1").bind(1, ep->id).bind(2, *audio).run();
      } catch (const std::exception&) {
        // the answer still carries the address
      }
    }
    if (deep_read) {
      try {
        blob_put(db, ep->id, "deep-read", *deep_read);
      } catch (const std::exception&) {
        // the answer still carries the article
      }
    }
  });
  // All three keys are present whatever was found, with null for what is missing. The transcript
  // is null on both paths.
  return Json{{"audio", audio ? Json(*audio) : Json(nullptr)},
              {"deepRead", deep_read ? Json(*deep_read) : Json(nullptr)},
              {"transcript", nullptr}};
}

}  // namespace cmd

}  // namespace vernair
