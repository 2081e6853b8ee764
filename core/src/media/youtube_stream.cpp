#include "media/youtube_stream.h"

#include "base/commands.h"
#include "media/hlsproxy.h"
#include "base/services.h"
#include "media/ytdlp.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace vernair {

namespace fs = std::filesystem;

namespace {

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}

bool valid_video_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

std::optional<long long> digits_at(const std::string& s, size_t pos) {
  size_t end = pos;
  while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
  if (end == pos || end - pos > 12) return std::nullopt;
  return std::atoll(s.substr(pos, end - pos).c_str());
}

}  // namespace

StreamCache::StreamCache(const fs::path& data_dir) : file_(data_dir / "streams.json") {}

Json StreamCache::load() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  Json j = parse_outside_json_or_discarded(ss.str());
  return j.is_object() ? j : Json::object();
}

std::optional<std::string> StreamCache::get(const std::string& key, long long now_ms) const {
  std::lock_guard g(cache_mutex());
  Json j = load();
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return std::nullopt;
  auto url = it->find("url");
  auto exp = it->find("expires");
  if (url == it->end() || !url->is_string() || exp == it->end() || !exp->is_number()) return std::nullopt;
  if (exp->get<long long>() - now_ms < kMargin) return std::nullopt;
  return url->get<std::string>();
}

void StreamCache::put(const std::string& key, const std::string& url, long long expires_ms, long long now_ms) {
  std::lock_guard g(cache_mutex());
  Json old = load();
  // Kept in insertion order, oldest first, so the cap drops the oldest.
  Json j = Json::object();
  for (auto& [k, v] : old.items()) {
    if (k == key || !v.is_object() || !v.contains("expires") || !v["expires"].is_number()) continue;
    if (v["expires"].get<long long>() <= now_ms) continue;
    j[k] = v;
  }
  while (j.size() >= kMaxEntries) j.erase(j.begin());
  j[key] = Json{{"url", url}, {"expires", expires_ms}};

  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  fs::path tmp = file_;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << dump_json(j);
    if (!out) {
      out.close();
      fs::remove(tmp, ec);
      return;  // only a cache: the next request resolves again
    }
  }
  fs::rename(tmp, file_, ec);
  if (ec) fs::remove(tmp, ec);
}

long long StreamCache::expiry_of(const std::string& url, long long now_ms) {
  std::string head = url.substr(0, url.find('#'));
  for (const char* mark : {"?expire=", "&expire=", "/expire/"}) {
    size_t at = head.find(mark);
    if (at == std::string::npos) continue;
    if (auto secs = digits_at(head, at + std::strlen(mark))) return *secs * 1000;
  }
  return now_ms + kDefaultLife;
}

Json resolve_youtube_stream(AppHandle& app, const fs::path& data_dir, const std::string& video_id,
                            const std::optional<std::string>& mode, bool fresh, std::chrono::milliseconds limit) {
  if (!valid_video_id(video_id)) fail("视频 id 无效");
  const bool mp4 = mode && *mode == "mp4";
  const std::string kind = mp4 ? "mp4" : "hls";
  const std::string key = video_id + ":" + kind;
  StreamCache cache(data_dir);

  auto answer = [&](const std::string& upstream) {
    if (mp4) return Json{{"url", upstream}, {"kind", kind}};
    hls::allow_stream_host(upstream);
    return Json{{"url", hls::proxy_url(upstream)}, {"kind", kind}};
  };

  if (!fresh)
    if (auto hit = cache.get(key)) return answer(*hit);

  auto event = [&](const char* stage, std::optional<double> progress) {
    app.emit("yt-stream", Json{{"videoId", video_id},
                               {"stage", stage},
                               {"progress", progress ? Json(*progress) : Json(nullptr)}});
  };
  ensure_ytdlp(data_dir, nullptr, [&](std::optional<double> p) { event("tool", p); });
  event("resolve", std::nullopt);

  YtdlpRunOptions opts;
  opts.limit = limit;
  opts.timeout_message = kStreamTimeoutMessage;
  std::string format = mp4 ? "b[ext=mp4][protocol^=http]/b[protocol^=http]" : "b[protocol^=m3u8][height<=1080]/b[protocol^=m3u8]";
  std::string out = run_ytdlp(data_dir,
                              {"--no-playlist", "--no-warnings", "-f", format, "--print", "%(url)s", "--",
                               service_base("youtube") + "/watch?v=" + video_id},
                              opts);

  std::string url;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    if (line.rfind("https://", 0) == 0 || line.rfind("http://", 0) == 0) url = line;
  }
  if (url.empty()) fail("没有找到可以播放的视频地址");
  cache.put(key, url, StreamCache::expiry_of(url));
  return answer(url);
}

namespace cmd {

Json youtube_stream(AppHandle& app, AppState& s, const std::string& video_id, const std::optional<std::string>& mode,
                    std::optional<bool> fresh) {
  return resolve_youtube_stream(app, s.data_dir, video_id, mode, fresh.value_or(false));
}

}  // namespace cmd

}  // namespace vernair
