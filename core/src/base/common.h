// Types every module shares: the JSON value, the user-facing failure, small text helpers.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vernair {

// Records keep their members in declared order, so the ordered variant is the default.
using Json = nlohmann::ordered_json;

// A failure whose text is shown to the user as it stands (mostly Chinese).
// Command bodies throw it; the dispatcher turns it into the rejected call's message.
struct Failure : std::runtime_error {
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void fail(const std::string& message) { throw Failure(message); }

// The message every cancelled job ends with.
inline constexpr const char* kCancelled = "已取消";

// JSON that comes from outside (services, pages, tools, stored replies) is read with a
// nesting limit: copying or printing a value nested thousands deep overflows the stack.
inline constexpr int kMaxJsonDepth = 256;

// Why a JSON text was not read: the reader's own detail without its "[json.exception…]"
// tag, or the nesting note. Meant to follow a message of the caller's in parentheses.
struct JsonTextError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whether no array or object in the text lies deeper than `limit` (strings skipped).
bool json_depth_within(std::string_view text, int limit = kMaxJsonDepth);

// Builds the value the library's own reader would, in linear time: that reader looks every
// new member up among the object's earlier ones, so an object of n members took n² steps.
// A repeated member keeps its first place and takes the last value, as there.
class JsonDomBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::optional<std::string> error;  // the reader's detail of a parse error

  bool null() override { return put(Json()); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override;
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override;

 private:
  struct Frame {
    Json value;
    std::unordered_map<std::string, size_t> index;
    size_t slot = 0;  // an object's member that the next value fills
  };
  bool open(Json empty) {
    stack_.push_back(Frame{std::move(empty), {}, 0});
    return true;
  }
  bool put(Json v);
  bool close();
  std::vector<Frame> stack_;
};

// Reads JSON from outside; throws JsonTextError.
nlohmann::ordered_json parse_outside_json(std::string_view text);

// The same, answering a discarded value instead of throwing.
nlohmann::ordered_json parse_outside_json_or_discarded(std::string_view text);

// The library's message of a JSON exception without its "[json.exception…]" tag.
std::string json_error_detail(const std::exception& e);

// Writes a whole file through a temporary file in the same folder, so that a crash never
// leaves a partial file under the final name and a link planted there is never followed.
// `replace`: an existing entry under the name is replaced (a link itself, not its target);
// otherwise an existing entry makes it answer false. Throws Failure with the system's text.
bool write_file_whole(const std::string& path, std::string_view bytes, bool replace);

// Replace {} slots in order: fmt("请求失败（{}）：{}", 404, url).
namespace detail {
inline void fmt_into(std::string& out, std::string_view pattern) { out.append(pattern); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const char* s) { return s; }
inline std::string to_text(char* s) { return s; }
inline std::string to_text(char c) { return std::string(1, c); }
template <class T> std::string to_text(const T& v) { return std::to_string(v); }
template <class A, class... R>
void fmt_into(std::string& out, std::string_view pattern, const A& a, const R&... rest) {
  auto pos = pattern.find("{}");
  if (pos == std::string_view::npos) { out.append(pattern); return; }
  out.append(pattern.substr(0, pos));
  out += to_text(a);
  fmt_into(out, pattern.substr(pos + 2), rest...);
}
}  // namespace detail

template <class... A> std::string fmt(std::string_view pattern, const A&... args) {
  std::string out;
  detail::fmt_into(out, pattern, args...);
  return out;
}

// Compact JSON text; invalid UTF-8 in strings is replaced instead of throwing.
inline std::string dump_json(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The member reached by following keys through nested objects; nullptr when one is missing
// or the path crosses something that is not an object.
const Json* json_at(const Json& v, std::initializer_list<const char*> keys);
// The same, when it is a string.
std::optional<std::string> json_text_at(const Json& v, std::initializer_list<const char*> keys);

// Replace invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Trim ASCII and Unicode white space from both ends.
std::string trim(std::string_view s);

std::string to_lower_ascii(std::string_view s);

// The value of a hexadecimal digit (either case), -1 for any other character.
inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Full Unicode lower-casing (root locale).
std::string to_lower_unicode(std::string_view s);

// The first n characters (Unicode scalar values) of a UTF-8 text.
std::string first_chars(std::string_view s, size_t n);

// Every occurrence of `from` replaced by `to`, scanning left to right.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// application/x-www-form-urlencoded form of a text (space as "+"; letters, digits and
// "*-._" kept; every other byte as %XX).
std::string form_urlencode(std::string_view s);

// Milliseconds since the Unix epoch.
long long now_millis();

}  // namespace vernair
