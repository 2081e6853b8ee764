/*
 * Supplies the text, JSON and file helpers the other modules build on. Text helpers work on UTF-8
 * bytes and keep characters whole. JSON from outside passes a nesting check, then a streaming
 * parse whose events JsonDomBuilder assembles on a stack of open containers: key picks a member's
 * slot, put fills it, and close hands a finished container to its parent. Files are written to a
 * temporary neighbour, synced and then moved to their name, so a reader sees no half-written
 * content.
 */
#include "base/common.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace vernair {

// Copies valid sequences and puts U+FFFD in place of broken ones. A character cut off at the end,
// such as E4 BD, gives one replacement, not two.
std::string lossy_utf8(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  size_t i = 0, n = b.size();
  // False past the end as well, so callers need no bounds check.
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(b[k]) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = cont(i + k);
    if (ok && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(b[i + 1]);
      // Rejects overlong forms after E0 and the surrogates, D800 to DFFF, after ED.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) ok = false;
    }
    if (ok && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(b[i + 1]);
      // Rejects overlong forms after F0 and values above 10FFFF after F4.
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) ok = false;
    }
    if (ok) {
      out.append(b.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skip the maximal ill-formed prefix: the lead byte and any continuation bytes after it.
      ++i;
      while (len > 1 && cont(i) && --len > 1) ++i;
    }
  }
  return out;
}

static size_t utf8_space_len(std::string_view s, size_t i, bool from_end) {
  static const char* spaces[] = {" ", "\t", "\n", "\r", "\v", "\f", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                                 "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                 "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                 "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                 "\xE3\x80\x80"};
  // Whole sequences are compared because a single byte proves nothing: A0 ends a no-break space
  // but also the letter "à".
  for (const char* sp : spaces) {
    std::string_view w(sp);
    if (!from_end && s.substr(i).starts_with(w)) return w.size();
    if (from_end && s.substr(0, i).ends_with(w)) return w.size();
  }
  return 0;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t k = utf8_space_len(s.substr(0, e), b, false);
    if (!k) break;
    b += k;
  }
  while (e > b) {
    size_t k = utf8_space_len(s.substr(b, e - b), e - b, true);
    if (!k) break;
    e -= k;
  }
  return std::string(s.substr(b, e - b));
}

std::string to_lower_unicode(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules, for one,
  // lower "I" differently.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  for (; i < s.size(); ++i) {
    // Skipping continuation bytes before the count is tested keeps the last character whole: for
    // "éa" and n = 1 the loop stops at byte 2, after both bytes of "é".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (count == n) break;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Bytes of multi-byte characters lie outside A to Z, so UTF-8 text stays valid.
std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at the same place forever.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // The search resumes after each match in the source, so inserted text is not searched again:
  // "aaa" with "aa" to "b" gives "ba".
  for (size_t p; (p = s.find(from, i)) != std::string_view::npos; i = p + from.size()) {
    out.append(s.substr(i, p - i));
    out.append(to);
  }
  out.append(s.substr(i));
  return out;
}

// Encodes for form bodies and query values, where a space becomes "+"; other bytes outside the
// plain set are escaped singly, so "é" becomes %C3%A9.
std::string form_urlencode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3 / 2);
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The result points into v and shares its lifetime. No keys gives v itself; a missing key or a
// step through a non-object gives null.
const Json* json_at(const Json& v, std::initializer_list<const char*> keys) {
  const Json* cur = &v;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::optional<std::string> json_text_at(const Json& v, std::initializer_list<const char*> keys) {
  const Json* p = json_at(v, keys);
  if (p && p->is_string()) return p->get<std::string>();
  return std::nullopt;
}

// Wall-clock time, which can jump when the system clock is set; unsuited to measuring durations.
long long now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Counts open brackets without building anything, so "[[1]]" needs a limit of 2. Mismatched
// brackets are left to the parser.
bool json_depth_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string and brackets after it are not
      // counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::string json_error_detail(const std::exception& e) {
  std::string m = e.what();
  if (m.rfind("[json.exception.", 0) == 0) {
    auto close = m.find("] ");
    if (close != std::string::npos) m.erase(0, close + 2);
  }
  return m;
}

// Chooses the slot that the next put fills. A repeated name reuses its first slot, so
// {"a":1,"a":2} ends as one member with 2, in its original place.
bool JsonDomBuilder::key(string_t& k) {
  Frame& f = stack_.back();
  auto& members = static_cast<Json::object_t::Container&>(f.value.get_ref<Json::object_t&>());
  // Small objects are searched; a large one gets an index of its names once.
  constexpr size_t kIndexFrom = 32;
  if (f.index.empty() && members.size() < kIndexFrom) {
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == k) {
        f.slot = i;
        return true;
      }
    }
  } else {
    if (f.index.empty())
      for (size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
    auto [it, fresh] = f.index.try_emplace(k, members.size());
    if (!fresh) {
      f.slot = it->second;
      return true;
    }
  }
  f.slot = members.size();
  // The null holds the place until put stores the value, which may be a container finished much
  // later.
  members.emplace_back(std::move(k), Json());
  return true;
}

bool JsonDomBuilder::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
  error = json_error_detail(e);
  return false;
}

// With no container open, the value is the document itself.
bool JsonDomBuilder::put(Json v) {
  if (stack_.empty()) {
    root = std::move(v);
    return true;
  }
  Frame& f = stack_.back();
  if (f.value.is_array()) {
    f.value.get_ref<Json::array_t&>().push_back(std::move(v));
  } else {
    auto& members = static_cast<Json::object_t::Container&>(f.value.get_ref<Json::object_t&>());
    members[f.slot].second = std::move(v);
  }
  return true;
}

bool JsonDomBuilder::close() {
  // Taken off the stack before put, so that put sees the parent, whose slot still names the member
  // this container belongs to.
  Json done = std::move(stack_.back().value);
  stack_.pop_back();
  return put(std::move(done));
}

namespace {

// The value, or the reader's reason; the nesting is checked first.
bool read_outside_json(std::string_view text, Json& out, std::string& why) {
  if (!json_depth_within(text)) {
    why = fmt("嵌套超过 {} 层", kMaxJsonDepth);
    return false;
  }
  JsonDomBuilder b;
  bool ok = Json::sax_parse(text.begin(), text.end(), &b);
  if (!ok || b.error) {
    why = b.error.value_or("parse error");
    return false;
  }
  out = std::move(b.root);
  return true;
}

}  // namespace

Json parse_outside_json(std::string_view text) {
  Json v;
  std::string why;
  if (!read_outside_json(text, v, why)) throw JsonTextError(why);
  return v;
}

// A discarded value is not an object, so a caller's is_object test covers broken text and wrong
// shapes alike.
Json parse_outside_json_or_discarded(std::string_view text) {
  Json v;
  std::string why;
  if (!read_outside_json(text, v, why)) return Json(Json::value_t::discarded);
  return v;
}

namespace {
std::string os_error_text(int e) { return fmt("{} (os error {})", std::strerror(e), e); }
}  // namespace

// Answers false only when replace is false and the name is taken; other failures throw and leave
// the old file as it was.
bool write_file_whole(const std::string& path, std::string_view bytes, bool replace) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file sits in the target's folder, since a rename cannot cross file systems:
  // "/a/b.json" is written as "/a/.b.json." plus six random characters.
  std::string tmp = folder + "." + base + ".XXXXXX";
  // mkostemp creates exclusively: it never opens something planted under the name.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) fail(os_error_text(errno));
  // The error number is passed in because close and unlink may overwrite errno.
  auto give_up = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(os_error_text(e));
  };
  ::fchmod(fd, 0644);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) give_up(errno);
    // write may take just part of the bytes; the loop continues from there.
    done += static_cast<size_t>(w);
  }
  // Synced before the rename, so the name does not come to point at unwritten data after a crash.
  // EINVAL means the file cannot be synced and is let pass.
  if (::fsync(fd) != 0 && errno != EINVAL) give_up(errno);
  if (::close(fd) != 0) {
    // give_up is not used here, as it would close the descriptor a second time.
    int e = errno;
    ::unlink(tmp.c_str());
    fail(os_error_text(e));
  }
  int rc = replace ? ::rename(tmp.c_str(), path.c_str())
                   : ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the no-replace rename: a hard link fails as well when the
    // name is taken.
    rc = ::link(tmp.c_str(), path.c_str());
    // The link gave the file its final name, so removing the temporary one leaves the content in
    // place.
    if (rc == 0) ::unlink(tmp.c_str());
  }
  if (rc != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    if (!replace && e == EEXIST) return false;
    fail(os_error_text(e));
  }
  return true;
}

}  // namespace vernair
