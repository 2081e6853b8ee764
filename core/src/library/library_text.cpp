/*
 * Parses the stored JSON of transcripts and string lists with event-driven readers that check the
 * expected shape while reading. run_reader feeds the text through TrackingIt, which notes the
 * current position in a pointer shared with the reader. The base class turns parser events into
 * described values, and the subclasses build their lists from them, optionally recording where
 * each string stands in the text. A fault stops the parse and leaves run_reader as a JsonError, so
 * no partial list is returned. Helpers to decode a single literal and to split text into words
 * follow.
 */
#include "library/library_text.h"

#include "base/commands.h"
#include "base/sql_query.h"

#include <iterator>

namespace vernair {

namespace {

// An input iterator over the text that reports how far the JSON reader has read, so that
// our own faults (a repeated member, say) carry a line and column like the reader's own.
class TrackingIt {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The parser works on copies of the iterator, so the position is written through a pointer to
  // one shared variable instead of being kept in the object.
  TrackingIt(const char* p, const char** seen) : p_(p), seen_(seen) {}
  reference operator*() const { return *p_; }
  TrackingIt& operator++() {
    *seen_ = ++p_;
    return *this;
  }
  TrackingIt operator++(int) {
    TrackingIt old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIt& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char** seen_;
};

std::string where(std::string_view text, const char* at) {
  size_t pos = static_cast<size_t>(at - text.data());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < pos; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return fmt(" at line {}, column {}", line, pos - line_start);
}

// One JSON event, as the readers below need it.
struct Value {
  // Decides which field below counts: number for Number, text for String. Null and Bool carry only
  // their description.
  enum Kind { Null, Bool, Number, String } kind;
  std::string desc;  // "integer `1`", "string \"a\"", …
  double number = 0;
  std::string text;

  Value(Kind k, std::string d, double n = 0, std::string t = {})
      : kind(k), desc(std::move(d)), number(n), text(std::move(t)) {}
};

// The shared SAX plumbing: subclasses see scalars, opening and closing brackets.
class Reader : public nlohmann::json_sax<Json> {
 public:
  // `seen` must be the variable the iterators write to, and the text must outlive the reader,
  // because positions are computed as differences from its start.
  Reader(std::string_view text, const char** seen) : text_(text), seen_(seen) {}

  bool null() override { return on_value({Value::Null, "null"}); }
  bool boolean(bool v) override { return on_value({Value::Bool, fmt("boolean `{}`", v ? "true" : "false")}); }
  // Above 2^53 the conversion to double may round; the description keeps the exact digits for
  // messages.
  bool number_integer(number_integer_t v) override {
    return on_number({Value::Number, fmt("integer `{}`", v), static_cast<double>(v)});
  }
  bool number_unsigned(number_unsigned_t v) override {
    return on_number({Value::Number, fmt("integer `{}`", v), static_cast<double>(v)});
  }
  bool number_float(number_float_t v, const string_t& raw) override {
    return on_number({Value::Number, fmt("floating point `{}`", raw), v});
  }
  // Dumping the value again adds the quotes and escapes line breaks, so a message stays on one
  // line. The replace handler keeps invalid UTF-8 from throwing here.
  bool string(string_t& v) override { return on_value({Value::String, "string " + Json(v).dump(-1, ' ', false, Json::error_handler_t::replace), 0, v}); }
  bool binary(binary_t&) override { return fault("invalid type: binary"); }
  bool start_object(std::size_t) override { return on_open(true); }
  bool end_object() override { return on_close(true); }
  bool start_array(std::size_t) override { return on_open(false); }
  bool end_array() override { return on_close(false); }
  bool key(string_t& k) override { return on_key(k); }
  // Returning false ends the parse; run_reader then throws the text kept here.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = json_error_detail(ex);
    return false;
  }

  const std::string& error() const { return error_; }

 protected:
  // Where the string value just read lies in the text: the reader has read its closing
  // quote and nothing after it, and its opening quote is the first one before that which no
  // backslash escapes.
  TextSpan literal_span() const {
    const size_t end = static_cast<size_t>(*seen_ - text_.data());
    // The search starts just before the closing quote. In `["ab"]` end is 5, so it begins at 3 and
    // stops at 1, giving offset 1 and length 4 with both quotes included. For an empty literal the
    // starting point already is the opening quote.
    size_t open = end >= 2 ? end - 2 : 0;
    for (;; --open) {
      if (text_[open] == '"') {
        // An odd number of backslashes escapes the quote, an even number is only escaped
        // backslashes: `\"` belongs to the text, while the quote after `\\` does not.
        size_t slashes = 0;
        while (slashes < open && text_[open - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
      }
      if (open == 0) break;
    }
    return {static_cast<uint32_t>(open), static_cast<uint32_t>(end - open)};
  }

  // A handler that returns false stops the parser. Subclasses do so through fault(), which also
  // records the message and position.
  virtual bool on_value(const Value& v) = 0;
  virtual bool on_open(bool object) = 0;
  virtual bool on_close(bool object) = 0;
  virtual bool on_key(const std::string&) { return true; }

  bool fault(const std::string& what) {
    const char* at = *seen_;
    // The reader has looked one character past a number, unless the text ended with its
    // last digit.
    if (in_number_ && at > text_.data() && !(at[-1] >= '0' && at[-1] <= '9')) --at;
    error_ = what + where(text_, at);
    return false;
  }

 private:
  // The flag is set only while the number is handled, so that fault() can step back over the
  // character read ahead. In `["a",5]` the reader has already taken the `]`, byte 7, and the fault
  // is reported at column 6.
  bool on_number(const Value& v) {
    in_number_ = true;
    bool ok = on_value(v);
    in_number_ = false;
    return ok;
  }

  bool in_number_ = false;
  std::string_view text_;
  const char** seen_;
  std::string error_;
};

template <class R> void run_reader(std::string_view text, R& reader, const char** seen) {
  *seen = text.data();
  TrackingIt first(text.data(), seen), last(text.data() + text.size(), seen);
  bool ok = false;
  try {
    // By default sax_parse also refuses anything but whitespace after the first complete value.
    ok = Json::sax_parse(first, last, &reader);
  } catch (const std::exception& e) {
    throw JsonError(json_error_detail(e));
  }
  if (!ok) throw JsonError(reader.error().empty() ? std::string("invalid JSON") : reader.error());
}

std::string open_desc(bool object) { return object ? "map" : "sequence"; }

// Accepts an array whose entries are objects with start, end and text, or arrays of exactly these
// three in that order; [{"start":0,"end":1.5,"text":"a"},[1.5,3,"b"]] gives two segments. The
// state goes from Top to List, into Object or Tuple for each entry and back, and ends at Done.
// Skip swallows a nested value of an unknown member.
class SegmentsReader : public Reader {
 public:
  using Reader::Reader;
  std::vector<Segment> segments;
  std::vector<TextSpan>* spans = nullptr;

 protected:
  bool on_value(const Value& v) override {
    switch (state_) {
      case Top: return fault("invalid type: " + v.desc + ", expected a sequence of segments");
      case List: return fault("invalid type: " + v.desc + ", expected a segment");
      case Skip: return true;
      case Object: return member_value(v);
      case Tuple: return tuple_value(v);
      case Done: return true;
    }
    return true;
  }
  bool on_open(bool object) override {
    switch (state_) {
      case Top:
        if (object) return fault("invalid type: map, expected a sequence of segments");
        state_ = List;
        return true;
      case List:
        // The previous segment was moved out, so each entry starts fresh. The span needs no reset:
        // text is mandatory and sets it before it is pushed.
        cur_ = Segment{};
        seen_start_ = seen_end_ = seen_text_ = false;
        count_ = 0;
        state_ = object ? Object : Tuple;
        return true;
      case Object:
        if (pending_ == Other) {
          // The bracket just opened counts as depth 1. For {"x":{"y":[1]}} as an entry the depth
          // runs 1, 2, 1, 0, and at 0 on_close returns to the entry itself.
          state_ = Skip;
          skip_depth_ = 1;
          return true;
        }
        return fault("invalid type: " + open_desc(object) + ", expected " + expected(pending_));
      case Tuple: return fault("invalid type: " + open_desc(object) + ", expected " + expected(tuple_field()));
      case Skip: ++skip_depth_; return true;
      case Done: return true;
    }
    return true;
  }
  bool on_close(bool) override {
    switch (state_) {
      case Skip:
        if (--skip_depth_ == 0) state_ = Object;
        return true;
      case Object:
        if (!seen_start_) return fault("missing field `start`");
        if (!seen_end_) return fault("missing field `end`");
        if (!seen_text_) return fault("missing field `text`");
        segments.push_back(std::move(cur_));
        if (spans) spans->push_back(cur_span_);
        state_ = List;
        return true;
      case Tuple:
        // Catches tuples that are too short; a surplus scalar is refused earlier, in tuple_value.
        if (count_ != 3) return fault(fmt("invalid length {}, expected 3 elements", count_));
        segments.push_back(std::move(cur_));
        if (spans) spans->push_back(cur_span_);
        state_ = List;
        return true;
      case List: state_ = Done; return true;
      default: return true;
    }
  }
  bool on_key(const std::string& k) override {
    // Keys inside a skipped value must not count, or a nested "start" would pass for the segment's
    // own.
    if (state_ != Object) return true;
    pending_ = k == "start" ? Start : k == "end" ? End : k == "text" ? Text : Other;
    bool* seen = pending_ == Start ? &seen_start_ : pending_ == End ? &seen_end_ : pending_ == Text ? &seen_text_ : nullptr;
    // Only the three known fields are checked for repeats; unknown members may occur more than
    // once.
    if (seen) {
      if (*seen) return fault("duplicate field `" + k + "`");
      *seen = true;
    }
    return true;
  }

 private:
  enum State { Top, List, Object, Tuple, Skip, Done };
  enum Field { Start, End, Text, Other };

  static std::string expected(Field f) { return f == Text ? "a string" : "a number"; }
  Field tuple_field() const { return count_ == 0 ? Start : count_ == 1 ? End : Text; }

  bool assign(Field f, const Value& v) {
    if (f == Text) {
      if (v.kind != Value::String) return fault("invalid type: " + v.desc + ", expected a string");
      cur_.text = v.text;
      // Has to happen during this event, while the shared position still stands right behind the
      // literal.
      if (spans) cur_span_ = literal_span();
      return true;
    }
    // Reached for Start and End only: Text returned above, and member_value filters out Other.
    if (v.kind != Value::Number) return fault("invalid type: " + v.desc + ", expected a number");
    (f == Start ? cur_.start : cur_.end) = v.number;
    return true;
  }
  bool member_value(const Value& v) { return pending_ == Other ? true : assign(pending_, v); }
  bool tuple_value(const Value& v) {
    if (count_ >= 3) return fault(fmt("invalid length {}, expected 3 elements", count_ + 1));
    Field f = tuple_field();
    ++count_;
    return assign(f, v);
  }

  State state_ = Top;
  Field pending_ = Other;
  Segment cur_;
  TextSpan cur_span_;
  bool seen_start_ = false, seen_end_ = false, seen_text_ = false;
  int count_ = 0;
  int skip_depth_ = 0;
};

class StringListReader : public Reader {
 public:
  using Reader::Reader;
  std::vector<std::optional<std::string>> items;
  std::vector<TextSpan>* spans = nullptr;

 protected:
  bool on_value(const Value& v) override {
    if (!in_list_) return fault("invalid type: " + v.desc + ", expected a sequence");
    // A null stays in the list as an empty optional, so later items keep their index.
    if (v.kind == Value::Null) items.emplace_back(std::nullopt);
    else if (v.kind == Value::String) items.emplace_back(v.text);
    else return fault("invalid type: " + v.desc + ", expected a string or null");
    // Nulls get an empty span, which keeps both lists the same length and index i in one matching
    // index i in the other.
    if (spans) spans->push_back(v.kind == Value::String ? literal_span() : TextSpan{});
    return true;
  }
  bool on_open(bool object) override {
    if (in_list_) return fault("invalid type: " + open_desc(object) + ", expected a string or null");
    if (object) return fault("invalid type: map, expected a sequence");
    in_list_ = true;
    return true;
  }
  bool on_close(bool) override {
    in_list_ = false;
    return true;
  }

 private:
  bool in_list_ = false;
};

}  // namespace

// Spans are appended to the caller's vector without clearing it. After a throw it may hold entries
// read before the fault, although no segments are returned.
std::vector<Segment> parse_segments(std::string_view text, std::vector<TextSpan>* spans) {
  const char* seen = nullptr;
  SegmentsReader r(text, &seen);
  r.spans = spans;
  run_reader(text, r, &seen);
  return std::move(r.segments);
}

// An empty result means there is no row. A row whose segments don't parse throws JsonError
// instead.
std::optional<Transcript> load_transcript_row(Db& db, const std::string& episode_id) {
  Query q(db, "SELECT source,language,segments FROM transcripts WHERE episode_id=?1");
  q.bind(1, episode_id);
  if (!q.step()) return std::nullopt;
  Transcript t;
  t.episode_id = episode_id;
  t.source = q.text(0);
  t.language = q.text(1);
  std::string segments = q.text(2);
  t.segments = parse_segments(segments);
  return t;
}

std::vector<std::optional<std::string>> parse_string_list(std::string_view text, std::vector<TextSpan>* spans) {
  const char* seen = nullptr;
  StringListReader r(text, &seen);
  r.spans = spans;
  run_reader(text, r, &seen);
  return std::move(r.items);
}

std::optional<std::string> json_string_literal(std::string_view literal) {
  // Without the length test a lone quote would count as both the opening and the closing one.
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  // Most texts hold no escape: their bytes are the text.
  std::string_view body = literal.substr(1, literal.size() - 2);
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  try {
    Json v = Json::parse(literal);
    if (v.is_string()) return v.get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The words are views into the caller's text and are valid only as long as it is. Runs of
// whitespace, also at either end, produce no empty words.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0, word_start = std::string_view::npos;
  while (i < text.size()) {
    // next_char moves i past the whole character, so its first byte has to be noted beforehand;
    // that offset is where a word starts or ends. In " ab c" the word begins at 1 and the space at
    // 3 closes it as "ab".
    size_t at = i;
    bool space = is_unicode_space(next_char(text, i));
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  // A word that runs to the end of the text meets no closing space and is added here.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace vernair

namespace vernair::cmd {

Json load_transcript(AppHandle&, AppState& s, const std::string& episode_id) {
  // Parsing happens inside with_db, so a long transcript is read in full before the call returns;
  // only the JSON is built afterwards.
  auto t = s.with_db([&](Db& db) { return load_transcript_row(db, episode_id); });
  return t ? transcript_json(*t) : Json(nullptr);
}

}  // namespace vernair::cmd
