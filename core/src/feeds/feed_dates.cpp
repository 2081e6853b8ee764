// Feed dates: RFC 2822 as feeds write it, else RFC 3339 and its ISO 8601 neighbours.
#include "feeds/feeds.h"

#include <date/date.h>

#include <array>
#include <cctype>

namespace vernair {

namespace {

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  // Folding white space and (nested) comments.
  bool skip_cfws() {
    size_t start = i;
    while (!done()) {
      char c = s[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
      } else if (c == '(') {
        int depth = 0;
        size_t j = i;
        for (; j < s.size(); ++j) {
          if (s[j] == '\\') { ++j; continue; }
          if (s[j] == '(') ++depth;
          if (s[j] == ')' && --depth == 0) break;
        }
        if (j >= s.size()) return i > start;  // unclosed: leave it, the caller fails
        i = j + 1;
      } else {
        break;
      }
    }
    return i > start;
  }
  // A run of digits between min and max long.
  std::optional<int> digits(size_t min, size_t max) {
    size_t j = i;
    while (j < s.size() && j - i < max && s[j] >= '0' && s[j] <= '9') ++j;
    if (j - i < min || (j < s.size() && s[j] >= '0' && s[j] <= '9')) return std::nullopt;
    int v = 0;
    for (size_t k = i; k < j; ++k) v = v * 10 + (s[k] - '0');
    i = j;
    return v;
  }
  std::string letters() {
    size_t j = i;
    while (j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z'))) ++j;
    std::string w = to_lower_ascii(s.substr(i, j - i));
    i = j;
    return w;
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
};

std::optional<long long> epoch_ms(int y, int mo, int d, int h, int mi, int sec, int ms, int offset_minutes) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  long long days = date::sys_days(ymd).time_since_epoch().count();
  long long secs = days * 86400 + h * 3600LL + mi * 60LL + sec - offset_minutes * 60LL;
  return secs * 1000 + ms;
}

// A weekday or month name: the abbreviation or the full name (and "Sept"); -1 when none.
int weekday_index(std::string_view word) {
  static const std::array<const char*, 7> kDays = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
  for (size_t k = 0; k < kDays.size(); ++k)
    if (word == std::string_view(kDays[k]).substr(0, 3) || word == kDays[k]) return static_cast<int>(k);
  return -1;
}

int month_number(std::string_view word) {
  static const std::array<const char*, 12> kMonths = {"january", "february", "march",     "april",   "may",      "june",
                                                      "july",    "august",   "september", "october", "november", "december"};
  for (size_t k = 0; k < kMonths.size(); ++k)
    if (word == std::string_view(kMonths[k]).substr(0, 3) || word == kMonths[k]) return static_cast<int>(k) + 1;
  return word == "sept" ? 9 : 0;
}

// Zone names in minutes east of UTC: RFC 2822's own, UTC, and the ones feeds commonly use.
// Names that stand for more than one zone keep RFC 2822's meaning (CST is US Central) or are
// left out (IST), so that no date is read hours off.
std::optional<int> zone_offset(std::string_view zone) {
  static const std::array<std::pair<std::string_view, int>, 35> kZones = {{
      {"ut", 0},      {"utc", 0},     {"gmt", 0},     {"est", -300},  {"edt", -240}, {"cst", -360}, {"cdt", -300},
      {"mst", -420},  {"mdt", -360},  {"pst", -480},  {"pdt", -420},  {"ast", -240}, {"adt", -180}, {"nst", -210},
      {"ndt", -150},  {"akst", -540}, {"akdt", -480}, {"hst", -600},  {"wet", 0},    {"west", 60},  {"bst", 60},
      {"cet", 60},    {"cest", 120},  {"met", 60},    {"mest", 120},  {"eet", 120},  {"eest", 180}, {"msk", 180},
      {"hkt", 480},   {"sgt", 480},   {"awst", 480},  {"jst", 540},   {"kst", 540},  {"aest", 600}, {"aedt", 660},
  }};
  for (auto& [name, minutes] : kZones)
    if (zone == name) return minutes;
  // Military zone letters carry no reliable offset and read as UTC (RFC 2822, 4.3).
  if (zone.size() == 1 && zone[0] != 'j') return 0;
  return std::nullopt;
}

// A numeric zone, "+hhmm" or "+hh:mm", in minutes east of UTC.
std::optional<int> numeric_zone(Cursor& c) {
  if (c.peek() != '+' && c.peek() != '-') return std::nullopt;
  int sign = c.peek() == '-' ? -1 : 1;
  ++c.i;
  std::optional<int> h, m;
  if (auto hhmm = c.digits(4, 4)) {
    h = *hhmm / 100;
    m = *hhmm % 100;
  } else if ((h = c.digits(2, 2)) && c.eat(':')) {
    m = c.digits(2, 2);
  }
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return sign * (*h * 60 + *m);
}

// A zone: numeric, a name, or UTC's name followed by a numeric offset ("GMT+0800").
std::optional<int> read_zone(Cursor& c) {
  if (auto z = numeric_zone(c)) return z;
  size_t at = c.i;
  std::string name = c.letters();
  if (name.empty()) return std::nullopt;
  auto zone = zone_offset(name);
  if (zone && *zone == 0 && (name == "gmt" || name == "ut" || name == "utc") && (c.peek() == '+' || c.peek() == '-')) {
    if (auto z = numeric_zone(c)) return z;
    c.i = at;
    return std::nullopt;
  }
  return zone;
}

// RFC 2822 section 3.3 with the obsolete forms of section 4.3, and what feeds write beside
// it: a weekday without its comma, full month names, more zone names, a one-digit hour, a
// zone with a colon, a date without a time (midnight UTC).
std::optional<long long> read_rfc2822(std::string_view text) {
  Cursor c{text};
  c.skip_cfws();
  int weekday = -1;
  if (std::isalpha(static_cast<unsigned char>(c.peek()))) {
    weekday = weekday_index(c.letters());
    if (weekday < 0) return std::nullopt;
    c.skip_cfws();
    c.eat(',');
    c.skip_cfws();
  }
  auto day = c.digits(1, 2);
  if (!day) return std::nullopt;
  c.skip_cfws();
  int month = month_number(c.letters());
  if (!month) return std::nullopt;
  c.skip_cfws();
  size_t year_start = c.i;
  auto year = c.digits(2, 9);
  if (!year) return std::nullopt;
  size_t year_len = c.i - year_start;
  if (year_len == 2) *year += *year < 50 ? 2000 : 1900;
  else if (year_len == 3) *year += 1900;
  int hour = 0, minute = 0, second = 0, offset = 0;
  bool spaced = c.skip_cfws();
  if (!c.done()) {
    if (!spaced) return std::nullopt;
    auto h = c.digits(1, 2);
    c.skip_cfws();
    if (!h || !c.eat(':')) return std::nullopt;
    c.skip_cfws();
    auto mi = c.digits(2, 2);
    if (!mi) return std::nullopt;
    hour = *h;
    minute = *mi;
    size_t before = c.i;
    c.skip_cfws();
    if (c.eat(':')) {
      c.skip_cfws();
      auto s = c.digits(2, 2);
      if (!s) return std::nullopt;
      second = *s;
    } else {
      c.i = before;
    }
    if (!c.skip_cfws()) return std::nullopt;
    auto zone = read_zone(c);
    if (!zone) return std::nullopt;
    offset = *zone;
    c.skip_cfws();
    if (!c.done()) return std::nullopt;
  }
  auto ms = epoch_ms(*year, month, *day, hour, minute, second, 0, offset);
  if (ms && weekday >= 0) {
    date::sys_days sd = date::sys_days(date::year_month_day{date::year{*year}, date::month{static_cast<unsigned>(month)},
                                                            date::day{static_cast<unsigned>(*day)}});
    if (static_cast<int>(date::weekday(sd).c_encoding()) != weekday) return std::nullopt;
  }
  return ms;
}

// RFC 3339 date-time ("T", "t" or a space between date and time, optional fraction, a
// required zone), and the ISO 8601 forms feeds write beside it: no seconds, a zone without
// its colon or after a space, a date alone (midnight UTC). A time without a zone stays
// unread: it could be any zone's.
std::optional<long long> read_rfc3339(std::string_view text) {
  Cursor c{text};
  auto y = c.digits(4, 4);
  if (!y || !c.eat('-')) return std::nullopt;
  auto mo = c.digits(2, 2);
  if (!mo || !c.eat('-')) return std::nullopt;
  auto d = c.digits(2, 2);
  if (!d) return std::nullopt;
  if (c.done()) return epoch_ms(*y, *mo, *d, 0, 0, 0, 0, 0);
  if (!(c.eat('T') || c.eat('t') || c.eat(' '))) return std::nullopt;
  auto h = c.digits(2, 2);
  if (!h || !c.eat(':')) return std::nullopt;
  auto mi = c.digits(2, 2);
  if (!mi) return std::nullopt;
  int s = 0, ms = 0;
  if (c.eat(':')) {
    auto sec = c.digits(2, 2);
    if (!sec) return std::nullopt;
    s = *sec;
    if (c.eat('.')) {
      size_t start = c.i;
      int scale = 100;
      while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
        ms += (c.peek() - '0') * scale;
        scale /= 10;
        ++c.i;
      }
      if (c.i == start) return std::nullopt;
    }
  }
  int offset = 0;
  if (c.eat('Z') || c.eat('z')) {
  } else {
    bool spaced = c.eat(' ');
    if (auto z = numeric_zone(c)) {
      offset = *z;
    } else if (spaced && std::isalpha(static_cast<unsigned char>(c.peek()))) {
      std::string name = c.letters();
      auto zone = name.size() > 1 ? zone_offset(name) : std::nullopt;
      if (!zone) return std::nullopt;
      offset = *zone;
    } else {
      return std::nullopt;
    }
  }
  if (!c.done()) return std::nullopt;
  return epoch_ms(*y, *mo, *d, *h, *mi, s, ms, offset);
}

}  // namespace

std::optional<long long> parse_rfc2822_date(std::string_view text) {
  std::string t = trim(text);
  std::string_view tv(t);
  // A weekday that disagrees with the date does not make the date unreadable: a leading word
  // followed by ", ", or a weekday name followed by white space, is set aside.
  size_t word = 0;
  while (word < tv.size() && word < 10 && ((tv[word] >= 'a' && tv[word] <= 'z') || (tv[word] >= 'A' && tv[word] <= 'Z'))) ++word;
  if (word <= 9 && tv.substr(word).starts_with(", ")) {
    if (auto v = read_rfc2822(tv.substr(word + 2))) return v;
  } else if (word > 0 && word < tv.size() && (tv[word] == ' ' || tv[word] == '\t') &&
             weekday_index(to_lower_ascii(tv.substr(0, word))) >= 0) {
    if (auto v = read_rfc2822(tv.substr(word + 1))) return v;
  }
  if (auto v = read_rfc2822(tv)) return v;
  return read_rfc3339(tv);
}

}  // namespace vernair
