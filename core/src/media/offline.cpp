/*
 * Works out where command-line tools may be found and which proxy child processes should use. The
 * folder list is built afresh on each call from PATH, the home folder, fixed system folders and
 * installed Node versions, and the PATH text for children is joined from that same list. The proxy
 * comes from the configured setting if there is one, otherwise from environment variables read
 * through a process-wide cache guarded by a mutex.
 */
#include "media/offline.h"

#include "net/net.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace vernair {

namespace fs = std::filesystem;

namespace {

// A non-empty HOME wins over the user database and is returned as it stands, even if relative, so
// callers check that it is absolute.
std::optional<fs::path> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  // getpwuid_r stores its strings in this buffer and pw_dir points into it, so the path is copied
  // out before the buffer goes away.
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return fs::path(res->pw_dir);
  return std::nullopt;
}

// "v20.11.1" -> {20, 11, 1}; names that are not versions sort last.
std::vector<long> version_parts(const std::string& name) {
  // Numbers rather than text make 20.11.1 sort above 20.9.0, since 11 > 9. Parsing stops at the
  // first part that is not a number, so "v18.2-rc" gives {18, 2}.
  std::vector<long> parts;
  size_t i = (!name.empty() && (name[0] == 'v' || name[0] == 'V')) ? 1 : 0;
  while (i < name.size()) {
    size_t j = i;
    while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) ++j;
    if (j == i) break;
    parts.push_back(std::strtol(name.substr(i, j - i).c_str(), nullptr, 10));
    if (j < name.size() && name[j] == '.') ++j;
    else break;
    i = j;
  }
  return parts;
}

// The bin folders of the Node versions installed under root/<version>/<suffix>, newest first.
std::vector<fs::path> node_version_bins(const fs::path& root, const fs::path& suffix) {
  std::vector<std::pair<std::vector<long>, fs::path>> found;
  std::error_code ec;
  // A missing root sets ec and yields an empty list. A successful increment clears ec, so an entry
  // without the bin folder does not end the walk.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path bin = it->path() / suffix;
    if (fs::is_directory(bin, ec)) found.emplace_back(version_parts(it->path().filename().string()), bin);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    // Equal versions are ordered by path, which keeps the result the same whatever order the
    // directory is read in.
    return a.second < b.second;
  });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

}  // namespace

std::vector<fs::path> tool_search_dirs() {
  std::vector<fs::path> dirs;
  std::set<std::string> seen;
  // The first mention of a folder fixes its place. "/usr/bin/" and "/usr/./bin" both become
  // "/usr/bin" and count as one; symbolic links are not resolved, so two names for one folder both
  // stay.
  auto add = [&](const fs::path& p) {
    if (p.empty() || !p.is_absolute()) return;
    std::string key = p.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    if (seen.insert(key).second) dirs.emplace_back(key);
  };

  if (const char* path = std::getenv("PATH")) {
    std::string text = path;
    size_t start = 0;
    // With <= a trailing empty entry is visited as well, and add drops it.
    while (start <= text.size()) {
      size_t end = text.find(':', start);
      if (end == std::string::npos) end = text.size();
      add(fs::path(text.substr(start, end - start)));
      start = end + 1;
    }
  }

  auto home = home_folder();
  if (home && home->is_absolute()) {
    for (const char* rel : {".local/bin", "bin", ".npm-global/bin", ".npm/bin", ".bun/bin", ".volta/bin",
                            ".cargo/bin", ".deno/bin", ".yarn/bin", ".opencode/bin", ".claude/local",
                            ".local/share/pnpm"})
      add(*home / rel);
  }

  for (const char* sys : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/local/sbin", "/usr/sbin", "/sbin",
                          "/snap/bin", "/opt/homebrew/bin"})
    add(sys);

  // These come last, so a Node version already reachable through PATH keeps its earlier place.
  if (home && home->is_absolute()) {
    for (auto& p : node_version_bins(*home / ".nvm/versions/node", "bin")) add(p);
    for (auto& p : node_version_bins(*home / ".local/share/fnm/node-versions", "installation/bin")) add(p);
    for (auto& p : node_version_bins(*home / ".fnm/node-versions", "installation/bin")) add(p);
  }
  return dirs;
}

std::string tool_path_env() {
  std::string out;
  for (auto& d : tool_search_dirs()) {
    std::string s = d.string();
    // PATH entries were split at ":", so a colon can only come from the home folder or a folder
    // below it.
    if (s.find(':') != std::string::npos) return "";
    if (!out.empty()) out += ':';
    out += s;
  }
  return out;
}

std::string ProxyEnvCache::read_env() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

// The lock is held while reading, so threads that arrive together share one reading. With a
// reading at 0 s, a call at 29 s gets the cached value and one at 30 s reads again; a time before
// the last reading also reads again. An empty result is cached too, because read_at_ and not
// value_ marks a reading.
std::string ProxyEnvCache::get(Clock::time_point now) {
  std::lock_guard g(m_);
  if (!read_at_ || now - *read_at_ >= kRefresh || now < *read_at_) {
    value_ = read_env();
    read_at_ = now;
  }
  return value_;
}

void ProxyEnvCache::forget() {
  std::lock_guard g(m_);
  // value_ may keep its old text, since get() replaces it before returning whenever read_at_ is
  // empty.
  read_at_.reset();
}

ProxyEnvCache& ProxyEnvCache::shared() {
  static ProxyEnvCache cache;
  return cache;
}

// The setting is asked for on each call and bypasses the cache; the environment is consulted only
// when it is empty.
std::string effective_proxy() {
  std::string configured = current_proxy_url();
  if (!configured.empty()) return configured;
  return ProxyEnvCache::shared().get();
}

}  // namespace vernair
