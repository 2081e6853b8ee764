// YouTube stream resolution: a playable address of a video through yt-dlp (a progressive
// MP4, or an HLS stream served through the local HLS proxy), remembered in `streams.json`
// until the address is about to expire.
#pragma once

#include "base/app.h"
#include "base/common.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace vernair {

// Resolved upstream addresses by "<videoId>:<kind>", kept in data_dir/streams.json. One
// process-wide lock guards the file; a file that does not read counts as empty.
class StreamCache {
 public:
  explicit StreamCache(const std::filesystem::path& data_dir);

  // The cached address when it stays valid for at least kMargin after now_ms.
  std::optional<std::string> get(const std::string& key, long long now_ms = now_millis()) const;
  // Stores an address with its expiry (milliseconds since the epoch); expired entries
  // are dropped on the way.
  void put(const std::string& key, const std::string& url, long long expires_ms, long long now_ms = now_millis());

  // When a stream address stops working: its "expire" parameter (query or "/expire/N/"
  // path form, Unix seconds), else kDefaultLife after now_ms.
  static long long expiry_of(const std::string& url, long long now_ms = now_millis());

  static constexpr long long kMargin = 15LL * 60 * 1000;
  static constexpr long long kDefaultLife = 60LL * 60 * 1000;
  static constexpr size_t kMaxEntries = 200;

 private:
  Json load() const;
  std::filesystem::path file_;
};

// The whole-run limit of one yt-dlp resolution run.
inline constexpr std::chrono::milliseconds kStreamResolveLimit{60000};

inline constexpr const char* kStreamTimeoutMessage = "获取视频地址超时，请检查网络或代理";

// Resolves a stream of the video: {url, kind}. `mode` "mp4" gives a progressive MP4
// (kind "mp4", the upstream address itself); anything else an HLS stream (kind "hls",
// an address of the local proxy). A cached address is reused unless `fresh`. Emits
// `yt-stream` events on `app` ("tool" while the tool downloads, "resolve" while resolving).
Json resolve_youtube_stream(AppHandle& app, const std::filesystem::path& data_dir, const std::string& video_id,
                            const std::optional<std::string>& mode, bool fresh,
                            std::chrono::milliseconds limit = kStreamResolveLimit);

}  // namespace vernair
