// Feeds as they are published: the bytes of a fetched feed turned into UTF-8 text, where the
// document starts, and the mending of a document that is not well-formed for a second
// reading. Nothing here reads the document's meaning: that stays with the XML parser.
#include "feeds/feed_parts.h"

#include <libxml/HTMLparser.h>
#include <re2/re2.h>

#include <array>
#include <cctype>
#include <cstring>

namespace vernair::feed_parts {

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 (overlong forms, surrogates and
// values above U+10FFFF are invalid).
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  const unsigned char c1 = b(i + 1);
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return 0;
  return len;
}

// Windows-1252's characters for 0x80-0x9F; the five bytes it leaves undefined stay C1 codes.
constexpr std::array<uint16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    size_t len = utf8_sequence(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_or_windows1252(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  size_t i = 0;
  while (i < s.size()) {
    size_t len = utf8_sequence(s, i);
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    append_utf8(out, c < 0xA0 ? kWindows1252High[c - 0x80] : c);
    ++i;
  }
  return out;
}

namespace {

// ---------------------------------------------------------------------------------------
// Where the document starts

std::string_view skip_leading_blanks(std::string_view text) {
  while (true) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    else if (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\r' || text[0] == '\n')) text.remove_prefix(1);
    else return text;
  }
}

// Where an XML declaration starts within the head of the text, or npos.
size_t declaration_in_head(std::string_view text) {
  std::string_view head = text.substr(0, 64 * 1024);
  for (size_t at = head.find("<?xml"); at != std::string_view::npos; at = head.find("<?xml", at + 5)) {
    char next = at + 5 < head.size() ? head[at + 5] : '\0';
    if (next == ' ' || next == '\t' || next == '\r' || next == '\n') return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view document_start(std::string_view input) {
  // Captures of real feeds often start with a blank line or a byte-order mark.
  std::string_view text = skip_leading_blanks(input);
  if (text.empty() || text.starts_with("<?xml")) return text;
  // A server's warning printed before the feed ("Notice: … on line 7", in plain text or as
  // HTML): the document starts at its XML declaration, or at its first tag.
  size_t decl = declaration_in_head(text);
  if (decl != std::string_view::npos) {
    std::string_view before = text.substr(0, decl);
    bool document_before = before.find("<rss") != std::string_view::npos || before.find("<feed") != std::string_view::npos ||
                           before.find("<rdf") != std::string_view::npos || before.find("<![CDATA[") != std::string_view::npos;
    if (!document_before) return text.substr(decl);
  }
  if (text[0] != '<') {
    size_t lt = text.find('<');
    if (lt != std::string_view::npos) return skip_leading_blanks(text.substr(lt));
  }
  return text;
}

// ---------------------------------------------------------------------------------------
// Mending

namespace {

bool name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
bool name_char(unsigned char c) { return name_start(c) || std::isdigit(c) || c == '-' || c == '.'; }
constexpr bool control_char(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool xml_char(uint64_t v) {
  return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD) ||
         (v >= 0x10000 && v <= 0x10FFFF);
}

enum class Reference { none, valid, unusable };

// Whether a well-formed reference ("&name;", "&#123;", "&#x1F;") starts at s[i] == '&'; a
// numeric one naming no character XML allows (a control code) is unusable. Without entity
// declarations of the document's own, only XML's and HTML's names count: "&foo;" is then
// text that lacks its escape, not a reference to nothing. `end` is set past the ";".
Reference reference_at(std::string_view s, size_t i, bool declared_names, size_t& end) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && s[j] == 'x';
    if (hex) ++j;
    size_t digits = j;
    uint64_t value = 0;
    while (j < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[j])) : std::isdigit(static_cast<unsigned char>(s[j])))) {
      if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(s[j])) ? s[j] - '0' : (s[j] | 0x20) - 'a' + 10);
      ++j;
    }
    if (j == digits || j >= s.size() || s[j] != ';') return Reference::none;
    end = j + 1;
    return xml_char(value) ? Reference::valid : Reference::unusable;
  }
  if (j >= s.size() || !name_start(static_cast<unsigned char>(s[j]))) return Reference::none;
  const size_t name_from = j;
  while (j < s.size() && j - i < 64 && name_char(static_cast<unsigned char>(s[j]))) ++j;
  if (j >= s.size() || s[j] != ';') return Reference::none;
  end = j + 1;
  if (declared_names) return Reference::valid;
  const std::string_view name = s.substr(name_from, j - name_from);
  if (name == "lt" || name == "gt" || name == "amp" || name == "quot" || name == "apos") return Reference::valid;
  char buffer[72];
  std::memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '\0';
  return htmlEntityLookup(reinterpret_cast<const xmlChar*>(buffer)) ? Reference::valid : Reference::none;
}

// Which bytes text mending stops at: 1 in text, 2 in attribute values and markup read as text.
constexpr std::array<uint8_t, 256> kMendStops = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c)
    if (control_char(static_cast<unsigned char>(c))) t[c] = 3;
  t['&'] = t['<'] = 3;
  t['>'] = t['"'] = 2;
  return t;
}();

bool needs_mending(char c, bool escape_markup) {
  return kMendStops[static_cast<unsigned char>(c)] & (escape_markup ? 2 : 1);
}

// Text or an attribute value: bare "&" escaped, unusable references and control characters
// dropped; "<" escaped where it cannot open markup (`escape_markup`: everywhere, and ">" and
// '"' too, for attribute values and for markup read as text).
void append_text(std::string& out, std::string_view s, size_t from, size_t to, bool escape_markup, bool declared_names) {
  size_t k = from;
  while (k < to) {
    size_t run = k;
    while (run < to && !needs_mending(s[run], escape_markup)) ++run;
    out.append(s.substr(k, run - k));
    if (run >= to) break;
    char c = s[run];
    k = run + 1;
    if (c == '&') {
      size_t end = 0;
      Reference ref = reference_at(s.substr(0, to), run, declared_names, end);
      if (ref == Reference::unusable) {
        k = end;
        continue;
      }
      out += ref == Reference::valid ? "&" : "&amp;";
    } else if (c == '<') {
      out += escape_markup ? "&lt;" : "<";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    }
  }
}

void append_verbatim(std::string& out, std::string_view s) {
  size_t k = 0;
  while (k < s.size()) {
    size_t run = k;
    while (run < s.size() && !control_char(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.substr(k, run - k));
    k = run + 1;
  }
}

// HTML's empty elements that feeds carry unescaped and unclosed in their notes.
bool void_html_element(std::string_view name) {
  std::string n = to_lower_ascii(name);
  return n == "br" || n == "hr" || n == "img" || n == "wbr";
}

std::string_view local_name(std::string_view qname) {
  size_t colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Elements whose content is text (HTML, as often as not), never elements of the feed.
bool text_element(std::string_view qname) {
  std::string_view l = local_name(qname);
  return l == "title" || l == "description" || l == "summary" || l == "subtitle" || l == "encoded" || l == "content";
}

bool item_element(std::string_view qname) {
  std::string_view l = local_name(qname);
  return l == "item" || l == "entry";
}

// A tag as written: its name, attributes, and where it ends.
struct Tag {
  bool closing = false;
  bool self_closed = false;
  bool complete = false;  // ends with ">"
  std::string_view name;
  size_t end = 0;  // past the tag
};

// Reads the tag at s[i] == '<' and writes its mended form: attribute values mended like
// text, an unquoted value quoted, a value-less attribute given an empty value, a repeated
// attribute dropped. A tag cut off by another "<" is written as far as it goes.
Tag mend_tag(std::string_view s, size_t i, bool declared_names, std::string& out) {
  const size_t n = s.size();
  Tag t;
  size_t k = i + 1;
  t.closing = s[k] == '/';
  if (t.closing) ++k;
  size_t name_from = k;
  while (k < n && name_char(static_cast<unsigned char>(s[k]))) ++k;
  t.name = s.substr(name_from, k - name_from);
  out += t.closing ? "</" : "<";
  out.append(t.name);
  std::array<std::string_view, 32> seen;  // a tag with more attributes keeps its later repeats
  size_t seen_count = 0;
  while (k < n) {
    char c = s[k];
    if (blank(c) || control_char(static_cast<unsigned char>(c))) {
      ++k;
      continue;
    }
    if (c == '>' || c == '<') break;
    if (c == '/' && k + 1 < n && s[k + 1] == '>') {
      t.self_closed = true;
      ++k;
      break;
    }
    size_t attr_from = k;
    while (k < n && !blank(s[k]) && s[k] != '=' && s[k] != '>' && s[k] != '<' && s[k] != '/' && s[k] != '"' && s[k] != '\'')
      ++k;
    std::string_view attr = s.substr(attr_from, k - attr_from);
    if (attr.empty() || !name_start(static_cast<unsigned char>(attr[0]))) {
      if (k == attr_from) ++k;  // a stray quote or slash
      continue;
    }
    size_t after_name = k;
    while (k < n && blank(s[k])) ++k;
    size_t value_from = k, value_to = k;
    char quote = 0;
    bool has_value = k < n && s[k] == '=';
    if (has_value) {
      ++k;
      while (k < n && blank(s[k])) ++k;
      if (k < n && (s[k] == '"' || s[k] == '\'')) {
        quote = s[k];
        value_from = ++k;
        while (k < n && s[k] != quote) ++k;
        value_to = k;
        if (k < n) ++k;
      } else {
        value_from = k;
        while (k < n && !blank(s[k]) && s[k] != '>' && s[k] != '<') ++k;
        value_to = k;
        // "url=https://…/3.mp3/>": the slash closes the element.
        if (value_to > value_from && s[value_to - 1] == '/' && k < n && s[k] == '>') --value_to, --k;
      }
    } else {
      k = after_name;
    }
    bool repeated = false;
    for (size_t a = 0; a < seen_count; ++a) repeated = repeated || seen[a] == attr;
    if (repeated) continue;
    if (seen_count < seen.size()) seen[seen_count++] = attr;
    out += ' ';
    out.append(attr);
    out += "=\"";
    if (has_value) append_text(out, s, value_from, value_to, true, declared_names);
    out += '"';
  }
  t.complete = k < n && s[k] == '>';
  t.end = t.complete ? k + 1 : k;
  return t;
}

// The end of what starts at s[i] when it is a CDATA section, a comment or a processing
// instruction, else npos.
size_t opaque_end(std::string_view s, size_t i) {
  auto through = [&](std::string_view end) {
    size_t e = s.find(end, i);
    return e == std::string_view::npos ? s.size() : e + end.size();
  };
  std::string_view rest = s.substr(i);
  if (rest.starts_with("<![CDATA[")) return through("]]>");
  if (rest.starts_with("<!--")) return through("-->");
  if (rest.starts_with("<?")) return through("?>");
  return std::string_view::npos;
}

// Whether markup inside a text element opens and closes its elements in order (HTML's empty
// elements may stay open); a document's own element there means the text element was never
// closed.
bool balanced_markup(std::string_view content) {
  std::vector<std::string_view> open;
  size_t i = content.find('<');
  while (i != std::string_view::npos) {
    if (size_t e = opaque_end(content, i); e != std::string_view::npos) {
      i = content.find('<', e);
      continue;
    }
    size_t k = i + 1;
    bool closing = k < content.size() && content[k] == '/';
    if (closing) ++k;
    size_t name_from = k;
    if (k >= content.size() || !name_start(static_cast<unsigned char>(content[k]))) {
      i = content.find('<', i + 1);  // a lone "<", mended as text
      continue;
    }
    while (k < content.size() && name_char(static_cast<unsigned char>(content[k]))) ++k;
    std::string_view name = content.substr(name_from, k - name_from);
    size_t gt = content.find_first_of("<>", k);
    if (gt == std::string_view::npos || content[gt] == '<') return false;
    bool self_closed = content[gt - 1] == '/';
    if (closing) {
      if (!open.empty() && open.back() == name) open.pop_back();
      else if (!void_html_element(name)) return false;
    } else if (!self_closed && !void_html_element(name)) {
      open.push_back(name);
    }
    i = content.find('<', gt + 1);
  }
  return open.empty();
}

// The content of the text element whose start tag ended at `from`: where its end tag
// starts, when the content holds markup and ends before anything that belongs to the
// document's own structure; else npos.
size_t text_element_end(std::string_view s, size_t from, std::string_view qname) {
  std::string end_tag = "</" + std::string(qname);
  size_t e = s.find(end_tag, from);
  while (e != std::string_view::npos) {
    size_t k = e + end_tag.size();
    while (k < s.size() && blank(s[k])) ++k;
    if (k < s.size() && s[k] == '>') break;
    e = s.find(end_tag, e + 1);
  }
  if (e == std::string_view::npos) return e;
  std::string_view content = s.substr(from, e - from);
  if (content.find('<') == std::string_view::npos) return std::string_view::npos;  // nothing to mend as text
  for (std::string_view boundary : {"<item", "</item", "<entry", "</entry", "</channel"}) {
    for (size_t at = content.find(boundary); at != std::string_view::npos; at = content.find(boundary, at + 1)) {
      size_t after = at + boundary.size();
      if (after >= content.size() || blank(content[after]) || content[after] == '>' || content[after] == '/')
        return std::string_view::npos;
    }
  }
  return e;
}

// Markup inside a text element, written as the element's text; CDATA sections stay.
void append_as_text(std::string& out, std::string_view s, size_t from, size_t to, bool declared_names) {
  size_t i = from;
  while (i < to) {
    size_t cdata = s.find("<![CDATA[", i);
    if (cdata == std::string_view::npos || cdata >= to) cdata = to;
    append_text(out, s, i, cdata, true, declared_names);
    if (cdata >= to) break;
    size_t e = s.find("]]>", cdata);
    size_t stop = e == std::string_view::npos || e + 3 > to ? to : e + 3;
    append_verbatim(out, s.substr(cdata, stop - cdata));
    i = stop;
  }
}

}  // namespace

// Mends the faults that publishing tools commonly leave in a feed, for a second reading of
// a document that was not well-formed:
// - a bare "&" (or "&name;" with a name nobody declared) becomes "&amp;", a "<" that cannot
//   open markup "&lt;"; control characters and references to them are dropped;
// - HTML written unescaped into a text element (a title, a description) whose elements do
//   not open and close in order is read as that element's text;
// - the empty HTML elements br, hr, img and wbr left open are escaped into the text;
// - attribute values without quotes are quoted, a repeated attribute is dropped;
// - an item (or Atom entry) never closed is closed where the next one starts.
// CDATA sections, comments, processing instructions and the document type declaration are
// kept as they are.
std::string repair_markup(std::string_view s) {
  const size_t n = s.size();
  std::string out;
  out.reserve(n + n / 32);
  size_t i = 0;
  bool declared_names = false;  // the document declares entities of its own
  std::string open_item;        // the item or entry open now, by its name as written
  std::string tag;
  while (i < n) {
    size_t lt = s.find('<', i);
    size_t stop = lt == std::string::npos ? n : lt;
    append_text(out, s, i, stop, false, declared_names);
    i = stop;
    if (i >= n) break;
    std::string_view rest = s.substr(i);
    if (size_t e = opaque_end(s, i); e != std::string_view::npos) {
      append_verbatim(out, s.substr(i, e - i));
      i = e;
    } else if (rest.starts_with("<!")) {
      // A document type declaration, with its internal subset when it has one.
      size_t close = s.find_first_of("[>", i);
      if (close != std::string::npos && s[close] == '[') {
        declared_names = true;
        close = s.find(']', close);
        if (close != std::string::npos) close = s.find('>', close);
      }
      size_t end = close == std::string::npos ? n : close + 1;
      append_verbatim(out, s.substr(i, end - i));
      i = end;
    } else if (rest.size() > 1 && (rest[1] == '/' || name_start(static_cast<unsigned char>(rest[1])))) {
      tag.clear();
      Tag t = mend_tag(s, i, declared_names, tag);
      bool as_text = false;
      if (t.complete) {
        if (!t.closing && !t.self_closed && void_html_element(t.name)) {
          std::string end_tag = "</" + std::string(t.name) + ">";
          as_text = to_lower_ascii(s.substr(t.end, end_tag.size())) != to_lower_ascii(end_tag);
        }
        tag += t.self_closed ? "/>" : as_text ? "&gt;" : ">";
      }
      // An unclosed <br> in notes is HTML the feed meant as text: it stays in the notes.
      if (as_text) tag.replace(0, 1, "&lt;");
      if (t.complete && item_element(t.name)) {
        if (!t.closing && !open_item.empty()) out += "</" + open_item + ">";  // the item before never ended
        open_item = t.closing || t.self_closed ? std::string() : std::string(t.name);
      } else if (t.closing && !open_item.empty() &&
                 (local_name(t.name) == "channel" || local_name(t.name) == "feed" || local_name(t.name) == "RDF")) {
        out += "</" + open_item + ">";
        open_item.clear();
      }
      out += tag;
      i = t.end;
      if (t.complete && !t.closing && !t.self_closed && text_element(t.name)) {
        size_t e = text_element_end(s, i, t.name);
        if (e != std::string_view::npos && !balanced_markup(s.substr(i, e - i))) {
          append_as_text(out, s, i, e, declared_names);
          i = e;
        }
      }
    } else {
      out += "&lt;";
      ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Charsets

namespace {

std::string charset_label(std::string_view content_type) {
  static const RE2 re(R"((?i)charset\s*=\s*["']?([A-Za-z0-9._:\-]+))");
  std::string label;
  RE2::PartialMatch(re2::StringPiece(content_type.data(), content_type.size()), re, &label);
  return to_lower_ascii(label);
}

// The encoding named by an XML declaration at the start, after any white space ("" when none).
std::string declared_encoding(std::string_view bytes) {
  static const RE2 re(R"(^<\?xml[^>]*?encoding\s*=\s*["']([A-Za-z0-9._:\-]+)["'])");
  std::string enc;
  std::string_view head = document_start(bytes.substr(0, 64 * 1024)).substr(0, 1024);
  if (RE2::PartialMatch(re2::StringPiece(head.data(), head.size()), re, &enc)) return to_lower_ascii(enc);
  return {};
}

// UTF-16 without a byte-order mark, told by its first character: "<" or white space
// beside a zero byte.
const char* utf16_by_first_bytes(std::string_view b) {
  if (b.size() < 4) return nullptr;
  auto ascii = [](char c) { return c == '<' || blank(c); };
  if (ascii(b[0]) && b[1] == '\0' && b[2] != '\0' && b[3] == '\0') return "utf-16le";
  if (b[0] == '\0' && ascii(b[1]) && b[2] == '\0' && b[3] != '\0') return "utf-16be";
  return nullptr;
}

}  // namespace

// Decides as lenient feed readers do: a byte-order mark first; UTF-16 when the first bytes
// show it; bytes that are valid UTF-8 are UTF-8 whatever the labels say (servers label
// UTF-8 feeds ISO-8859-1 often enough); else the charset of the Content-Type value, then the
// XML declaration's encoding, else UTF-8 with invalid bytes read as Windows-1252.
std::string decode_feed_response(HttpResponse r) {
  const std::string_view body = r.body;
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_or_windows1252(body.substr(3));
  if (body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF")) return decode_body_text(r);
  if (const char* utf16 = utf16_by_first_bytes(body)) {
    r.headers["content-type"] = std::string("application/xml; charset=") + utf16;
    return decode_body_text(r);
  }
  if (valid_utf8(body)) return r.body;
  auto ct = r.headers.find("content-type");
  std::string label = ct == r.headers.end() ? std::string() : charset_label(ct->second);
  if (label.empty()) label = declared_encoding(body);
  if (label.empty() || label == "utf-8" || label == "utf8") return utf8_or_windows1252(body);
  r.headers["content-type"] = "application/xml; charset=" + label;
  return decode_body_text(r);
}

}  // namespace vernair::feed_parts

namespace vernair {

std::string decode_feed_body(std::string_view bytes, std::string_view content_type) {
  HttpResponse r;
  r.body = std::string(bytes);
  if (!content_type.empty()) r.headers["content-type"] = std::string(content_type);
  return feed_parts::decode_feed_response(std::move(r));
}

}  // namespace vernair
