// Media tools shared by every child process the core starts: where outside command-line
// tools are looked for, the PATH they get, and the proxy they are handed.
//
// This part is self-contained: it reads the environment, the home folder and the proxy
// setting, and holds no other state than the cached proxy variables.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vernair {

// The ordered folders in which outside tools (yt-dlp, agents, recognisers) are looked for:
// the absolute folders of PATH first, then the user's tool folders under the home folder
// (~/.local/bin, ~/bin, npm, bun, volta, cargo, deno...), the system program folders, and
// the bin folders of installed Node versions (nvm, fnm, newest first). Each folder appears
// once. Relative and empty PATH entries are skipped, so a tool is never taken from
// whatever folder the process happens to run in. Callers take the first folder that holds
// the wanted program.
std::vector<std::filesystem::path> tool_search_dirs();

// The PATH text for child processes: the folders of tool_search_dirs() joined with ":".
// Empty when one of the folders itself contains ":" (it could not be written as PATH).
std::string tool_path_env();

// The proxy address for child processes: the proxy setting (current_proxy_url()) when one
// is set, else the first non-empty of HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy,
// HTTP_PROXY, http_proxy (read at most every 30 s); "" when there is none.
std::string effective_proxy();

// The environment half of effective_proxy(): reads the proxy variables again only when
// the last reading is older than the refresh interval.
class ProxyEnvCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRefresh{30};

  std::string get(Clock::time_point now = Clock::now());

  // Drops the cached reading, so the next get() reads the environment again.
  void forget();

  // The first non-empty proxy variable of the current environment, uncached.
  static std::string read_env();

  // The process-wide cache behind effective_proxy().
  static ProxyEnvCache& shared();

 private:
  std::mutex m_;
  std::optional<Clock::time_point> read_at_;
  std::string value_;
};

}  // namespace vernair

// ---- Downloads with progress -----------------------------------------------------------
// Streamed downloads to a file that only gets its final name once complete, and the offline
// episode download built on them (command body in commands.h).

namespace vernair {

// Bytes received so far, and the announced size when the server gave one.
using ByteProgress = std::function<void(uint64_t received, std::optional<uint64_t> total)>;

// Streams `url` to dest + ".part" and renames it to `dest` once the whole body is there;
// answers the number of bytes. Failures (the ".part" file is removed, `dest` untouched):
// "下载失败（{status}）" for an answer other than 2xx, "下载不完整" for a body that ends
// before its announced size, "已取消" when *cancel is set, the network's own message for a
// transport failure before the body, "无法写入下载文件：…" for a file-system error.
// `content_type`, when given, receives the answer's Content-Type.
uint64_t download_with_progress(const std::string& url, const std::filesystem::path& dest,
                                const std::atomic<bool>* cancel = nullptr, const ByteProgress& on_progress = {},
                                std::string* content_type = nullptr);

// The extension an episode's media file gets: the extension of the address's last path
// segment, in lower case, when it is a known audio or video one; else the one that the
// answer's Content-Type stands for; else "mp3". A feed never chooses another extension.
std::string media_extension(const std::string& url, const std::string& content_type = "");

// Whether an id can name a file in the downloads folder as it stands: not empty, no "/" or
// NUL, and not starting with "." (which would also make "." and ".." or a hidden file).
bool usable_as_file_stem(const std::string& id);

}  // namespace vernair
