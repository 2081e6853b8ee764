#include "feeds/import.h"

#include "base/commands.h"
#include "base/model.h"
#include "net/net.h"
#include "base/services.h"
#include "media/youtube.h"
#include "media/ytdlp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace vernair {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnsupported = "不支持这个浏览器";
constexpr const char* kExportTimeout = "读取浏览器登录信息超时";
constexpr const char* kNoPage = "没有读到 YouTube 的订阅页";
constexpr const char* kNoBrowserData = "没有找到这个浏览器的数据，换一个浏览器试试";
constexpr const char* kNoPermission =
    "没有权限读取这个浏览器的数据（Safari 需要在 系统设置 › 隐私与安全性 › 完全磁盘访问权限 里允许 Vernair）";
constexpr const char* kNotSignedIn = "这个浏览器里没有登录 YouTube，或者还没有订阅任何频道";
constexpr const char* kCookieDirPrefix = "cookies-";
constexpr size_t kMaxParts = 100;

// One import at a time: the leftover sweep below must not meet a copy still in use.
std::mutex& import_mutex() {
  static std::mutex m;
  return m;
}

// A private folder (mode 0700) for the cookie copy, removed with its content when the
// scope ends, whatever way it ends.
class PrivateDir {
 public:
  explicit PrivateDir(const fs::path& parent) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    std::string tmpl = (parent / (std::string(kCookieDirPrefix) + "XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) fail(fmt("无法创建临时文件夹：{}", std::strerror(errno)));
    path_ = buf.data();
  }
  ~PrivateDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateDir(const PrivateDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Copies a crash left behind: nobody else should find the user's sign-in in the data folder.
void remove_leftover_copies(const fs::path& work) {
  std::error_code ec;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(kCookieDirPrefix, 0) == 0) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
  for (const char* n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

// What yt-dlp's output says about a failed export.
std::string export_failure(const std::vector<std::string>& lines, const std::string& run_message) {
  std::string all;
  for (auto& l : lines) all += to_lower_ascii(l) + "\n";
  if (contains_any(all, {"permission denied", "operation not permitted", "permissionerror"})) return kNoPermission;
  if (contains_any(all, {"could not find", "filenotfounderror", "no such file", "unsupported platform"}))
    return kNoBrowserData;
  // The run's own error line, when it gave one; else (only the usual complaint about the
  // missing address) nothing was found to export.
  if (run_message.rfind("yt-dlp 运行失败：", 0) == 0) return run_message;
  return kNoBrowserData;
}

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The JSON object that follows "ytInitialData" in the page, as text.
std::optional<std::string> initial_data_text(std::string_view html) {
  size_t at = html.find("ytInitialData");
  while (at != std::string_view::npos) {
    size_t eq = html.find('=', at);
    size_t brace = eq == std::string_view::npos ? eq : html.find('{', eq);
    // Only "ytInitialData = {" (with optional blanks and a closing bracket/quote) counts.
    if (brace != std::string_view::npos) {
      std::string_view between = html.substr(at + 13, brace - at - 13);
      bool plain = true;
      for (char c : between)
        if (!(c == ' ' || c == '=' || c == '"' || c == '\'' || c == ']')) plain = false;
      if (plain) {
        int depth = 0;
        bool in_str = false, esc = false;
        for (size_t i = brace; i < html.size(); ++i) {
          char c = html[i];
          if (in_str) {
            if (esc) esc = false;
            else if (c == '\\') esc = true;
            else if (c == '"') in_str = false;
            continue;
          }
          if (c == '"') in_str = true;
          else if (c == '{') ++depth;
          else if (c == '}' && --depth == 0) return std::string(html.substr(brace, i - brace + 1));
        }
        return std::nullopt;
      }
    }
    at = html.find("ytInitialData", at + 13);
  }
  return std::nullopt;
}

std::string text_of(const Json& t) {
  if (!t.is_object()) return "";
  if (auto s = t.find("simpleText"); s != t.end() && s->is_string()) return s->get<std::string>();
  std::string out;
  if (auto runs = t.find("runs"); runs != t.end() && runs->is_array())
    for (auto& r : *runs)
      if (r.is_object() && r.contains("text") && r["text"].is_string()) out += r["text"].get<std::string>();
  return out;
}

std::string thumbnail_of(const Json& r) {
  auto th = r.find("thumbnail");
  if (th == r.end() || !th->is_object()) return "";
  auto list = th->find("thumbnails");
  if (list == th->end() || !list->is_array() || list->empty()) return "";
  const Json& last = list->back();
  if (!last.is_object() || !last.contains("url") || !last["url"].is_string()) return "";
  std::string url = last["url"].get<std::string>();
  if (url.rfind("//", 0) == 0) url = "https:" + url;
  return url;
}

void collect_channels(const Json& node, Json& out, std::set<std::string>& seen, int depth = 0) {
  if (depth > 64) return;
  if (node.is_object()) {
    for (auto& [k, v] : node.items()) {
      if (k == "channelRenderer" && v.is_object()) {
        auto id = v.find("channelId");
        if (id != v.end() && id->is_string() && !id->get<std::string>().empty() && seen.insert(id->get<std::string>()).second) {
          std::string title = trim(text_of(v.value("title", Json::object())));
          out.push_back(Json{{"id", *id}, {"title", title.empty() ? id->get<std::string>() : title},
                             {"thumbnail", thumbnail_of(v)}});
        }
        continue;
      }
      collect_channels(v, out, seen, depth + 1);
    }
  } else if (node.is_array()) {
    for (auto& v : node) collect_channels(v, out, seen, depth + 1);
  }
}

// The token of the next part of a list ("continuationCommand" → "token"), if any.
std::optional<std::string> continuation_of(const Json& node, int depth = 0) {
  if (depth > 64) return std::nullopt;
  if (node.is_object()) {
    if (auto c = node.find("continuationCommand"); c != node.end() && c->is_object())
      if (auto t = c->find("token"); t != c->end() && t->is_string() && !t->get<std::string>().empty())
        return t->get<std::string>();
    for (auto& [k, v] : node.items())
      if (auto t = continuation_of(v, depth + 1)) return t;
  } else if (node.is_array()) {
    for (auto& v : node)
      if (auto t = continuation_of(v, depth + 1)) return t;
  }
  return std::nullopt;
}

// The value of one cookie in a Cookie header ("" when absent).
std::string cookie_value(const std::string& header, const std::string& name) {
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find("; ", start);
    if (end == std::string::npos) end = header.size();
    std::string_view part(header.data() + start, end - start);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    start = end + 2;
  }
  return "";
}

// The web client version the page names, else the built-in WEB profile's.
std::string web_client_version(std::string_view html) {
  static const std::string key = "\"INNERTUBE_CONTEXT_CLIENT_VERSION\":\"";
  size_t at = html.find(key);
  if (at != std::string_view::npos) {
    size_t end = html.find('"', at + key.size());
    if (end != std::string_view::npos && end - at - key.size() < 64)
      return std::string(html.substr(at + key.size(), end - at - key.size()));
  }
  for (auto& c : youtube_client_profiles())
    if (c.name == "WEB") return c.version;
  return "2.20250312.04.00";
}

Json page_data(std::string_view html) {
  auto text = initial_data_text(html);
  if (!text) fail(kNoPage);
  Json data = parse_outside_json_or_discarded(*text);
  if (data.is_discarded()) fail(kNoPage);
  return data;
}

// Pages after the first come from the browse endpoint, signed like YouTube's own page does
// it for a signed-in user.
std::optional<Json> next_part(const std::string& token, const std::string& version, const std::string& cookies) {
  std::string origin = service_base("youtube");
  HttpRequest req;
  req.method = "POST";
  req.url = origin + "/youtubei/v1/browse?prettyPrint=false";
  req.body = dump_json(Json{{"context", {{"client", {{"clientName", "WEB"}, {"clientVersion", version}}}}},
                            {"continuation", token}});
  req.headers = {{"Content-Type", "application/json"}, {"Cookie", cookies}, {"X-Origin", origin},
                 {"X-Goog-AuthUser", "0"}};
  std::string sapisid = cookie_value(cookies, "SAPISID");
  if (sapisid.empty()) sapisid = cookie_value(cookies, "__Secure-3PAPISID");
  if (!sapisid.empty()) {
    std::string ts = std::to_string(now_millis() / 1000);
    req.headers.emplace_back("Authorization", "SAPISIDHASH " + ts + "_" + sha1_hex(ts + " " + sapisid + " " + origin));
  }
  req.options.follow_redirects = false;
  req.options.total_timeout = std::chrono::seconds(30);
  req.options.max_body = size_t{16} << 20;
  try {
    HttpResponse r = http_request(req);
    if (r.status < 200 || r.status >= 300) return std::nullopt;
    Json j = parse_outside_json_or_discarded(r.body);
    if (j.is_discarded()) return std::nullopt;
    return j;
  } catch (const Failure&) {
    return std::nullopt;
  }
}

}  // namespace

std::string youtube_cookie_header(std::string_view text) {
  std::string header;
  std::set<std::string> names;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    static const std::string kHttpOnly = "#HttpOnly_";
    if (line.rfind(kHttpOnly, 0) == 0) line.erase(0, kHttpOnly.size());
    else if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (f.size() < 7) continue;
    std::string domain = to_lower_ascii(f[0]);
    if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
    bool youtube = domain == "youtube.com" ||
                   (domain.size() > 12 && domain.compare(domain.size() - 12, 12, ".youtube.com") == 0);
    const std::string& name = f[5];
    const std::string& value = f[6];
    if (!youtube || name.empty() || !names.insert(name).second) continue;
    // A value with a line break or ";" would split the header: such a cookie is left out.
    if (value.find_first_of(";\r\n") != std::string::npos || name.find_first_of("=;\r\n ") != std::string::npos) continue;
    if (!header.empty()) header += "; ";
    header += name + "=" + value;
  }
  return header;
}

Json parse_subscriptions_page(std::string_view html) {
  Json data = page_data(html);
  Json out = Json::array();
  std::set<std::string> seen;
  collect_channels(data, out, seen);
  return out;
}

Json import_youtube_subscriptions(const fs::path& data_dir, const std::string& browser,
                                  std::chrono::milliseconds export_limit) {
  if (!is_cookie_browser_id(browser)) fail(kUnsupported);
  std::lock_guard g(import_mutex());
  // Installing the tool fails with its own message, before any copy exists.
  ensure_ytdlp(data_dir);

  fs::path work = data_dir / "work";
  remove_leftover_copies(work);
  std::string cookie_header;
  {
    PrivateDir dir(work);
    fs::path copy = dir.path() / "cookies.txt";
    std::vector<std::string> lines;
    YtdlpRunOptions opts;
    opts.limit = export_limit;
    opts.timeout_message = kExportTimeout;
    opts.on_line = [&](std::string_view l) {
      if (lines.size() < 200) lines.emplace_back(l);
    };
    // Without an address yt-dlp only loads the browser's cookies and writes them to the
    // --cookies file as it exits (it then complains that no URL was given).
    std::string run_message;
    try {
      run_ytdlp(data_dir, {"--cookies-from-browser", browser, "--cookies", copy.string()}, opts);
    } catch (const Failure& f) {
      run_message = f.what();
      if (run_message == kExportTimeout || run_message == kCancelled) throw;
    }
    std::error_code ec;
    if (!fs::is_regular_file(copy, ec) || fs::file_size(copy, ec) == 0)
      fail(export_failure(lines, run_message));
    cookie_header = youtube_cookie_header(read_whole(copy));
  }
  if (cookie_header.empty()) fail(kNotSignedIn);

  HttpRequest req;
  req.url = service_base("youtube") + "/feed/channels";
  req.headers = {{"Cookie", cookie_header}, {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"}};
  // The cookies must never follow a redirect to another host; a signed-out visitor is
  // redirected to the sign-in page.
  req.options.follow_redirects = false;
  req.options.total_timeout = std::chrono::seconds(30);
  req.options.max_body = size_t{16} << 20;
  HttpResponse r;
  try {
    r = http_request(req);
  } catch (const Failure&) {
    fail(kNoPage);
  }
  if (r.status >= 300 && r.status < 400) fail(kNotSignedIn);
  if (r.status < 200 || r.status >= 300) fail(kNoPage);
  std::string html = decode_body_text(r);
  Json data = page_data(html);
  Json channels = Json::array();
  std::set<std::string> seen;
  collect_channels(data, channels, seen);
  // Long lists come in parts; a part that does not arrive ends the list where it is.
  std::string version = web_client_version(html);
  std::set<std::string> tokens;
  for (auto token = continuation_of(data); token && tokens.size() < kMaxParts && tokens.insert(*token).second;) {
    auto part = next_part(*token, version, cookie_header);
    if (!part) break;
    collect_channels(*part, channels, seen);
    token = continuation_of(*part);
  }
  if (channels.empty()) fail(kNotSignedIn);
  return channels;
}

namespace cmd {

Json youtube_subscriptions(AppHandle&, AppState& s, const std::string& browser) {
  return import_youtube_subscriptions(s.data_dir, browser);
}

}  // namespace cmd

}  // namespace vernair
