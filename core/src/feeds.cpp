/*
 * Decodes character references in two stages. A scan turns numeric ones into UTF-8 and copies the
 * text between them, then whole-string replacements handle a few named ones. The second stage also
 * sees what the first produced: "&#38;lt;" becomes "&lt;" and ends as "<".
 */
#include "feeds.h"

#include "common.h"

#include <re2/re2.h>

namespace vernair {

namespace {
// Expects a code point up to 0x10FFFF that is no surrogate, which the caller checks. U+00E9 gives
// the bytes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}
}  // namespace

std::string html_to_text(std::string_view text) {
  static const RE2 numeric("&#(x?)([0-9a-fA-F]+);");
  std::string out;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece whole, x, digits;
  size_t copied = 0;
  while (RE2::PartialMatch(in, numeric, &x, &digits)) {
    // For a decimal reference x is empty but still points just past "&#", so its address locates
    // the match.
    size_t match_at = static_cast<size_t>(x.data() - text.data()) - 2;  // before "&#"
    size_t match_end = static_cast<size_t>(digits.data() - text.data()) + digits.size() + 1;  // after ";"
    out.append(text.substr(copied, match_at - copied));
    copied = match_end;
    in = re2::StringPiece(text.data() + match_end, text.size() - match_end);
    bool hex = !x.empty();
    unsigned long long v = 0;
    // At most eight digits keep v within 32 bits; leading zeros count too, so a nine-digit
    // reference is dropped.
    bool ok = !digits.empty() && digits.size() <= 8;
    for (char c : digits) {
      if (!ok) break;
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
      // The pattern lets hex letters through without an x, so "&#4A;" is rejected here.
      if (!hex && d > 9) ok = false;
      else v = v * (hex ? 16 : 10) + static_cast<unsigned>(d);
    }
    // A reference that names no valid character is removed.
    if (ok && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) append_utf8(out, static_cast<char32_t>(v));
  }
  out.append(text.substr(copied));
  out = replace_all(out, "&quot;", "\"");
  out = replace_all(out, "&apos;", "'");
  out = replace_all(out, "&lt;", "<");
  out = replace_all(out, "&gt;", ">");
  out = replace_all(out, "&nbsp;", " ");
  // Runs last so that "&amp;lt;" ends as "&lt;" and is not decoded a second time.
  out = replace_all(out, "&amp;", "&");
  return out;
}

}  // namespace vernair
