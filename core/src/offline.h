// Media tools shared by every child process the core starts: where outside command-line
// tools are looked for, the PATH they get, and the proxy they are handed.
//
// This part is self-contained: it reads the environment, the home folder and the proxy
// setting, and holds no other state than the cached proxy variables.
#pragma once

#include <chrono>
#include <filesystem>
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
