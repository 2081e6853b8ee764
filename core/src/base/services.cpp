#include "base/services.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

namespace vernair {

namespace {

// name -> built-in base address.
const std::map<std::string, std::string, std::less<>>& builtin() {
  static const std::map<std::string, std::string, std::less<>> t = {
      // YouTube's web pages, player, browse and caption endpoints.
      {"youtube", "https://www.youtube.com"},
      // Apple's podcast search and lookup.
      {"itunes", "https://itunes.apple.com"},
      // The Chinese podcast platform's web pages (show and episode pages).
      {"xiaoyuzhou", "https://www.xiaoyuzhoufm.com"},
      // Speech models: the model hub and its mirror.
      {"hf-hub", "https://huggingface.co"},
      {"hf-mirror", "https://hf-mirror.com"},
      // Code-hosting release downloads (yt-dlp, CrispASR).
      {"github", "https://github.com"},
      // The free public translate web endpoint, and the maker's own translation endpoint.
      {"translate-public", "https://translate.googleapis.com"},
      {"maker-translate", "https://tr.morvel.ai"},
      // The maker's download server: interface bundles, remote configuration, tool mirror.
      {"maker-download", "https://dl.morvel.ai"},
      // The maker's shared-transcript and shared-guide service.
      {"maker-share", "https://share.morvel.ai"},
      // The Anthropic API, for Anthropic-style providers whose base address is left empty.
      {"anthropic", "https://api.anthropic.com"},
      // The OpenCode hosted service: providers whose address names its host get a session id.
      {"opencode", "https://opencode.ai"},
      // Volcengine's speech service (Doubao speech synthesis).
      {"volcengine-speech", "https://openspeech.bytedance.com"},
      // The maker's RSS service: source list, entry pages and entry rewrites.
      {"morvel-rss", "https://rss.morvel.ai"},
      // The maker's deep-reading channel sites: "{label}" stands for the site's label.
      {"morvel-site", "https://{label}.morvel.ai"},
      // The maker's transcript-service API (transcripts of mirrored podcasts).
      {"morvel-transcripts", "https://api.morvel.ai"},
      // YouTube's thumbnail images.
      {"youtube-image", "https://i.ytimg.com"},
  };
  return t;
}

std::mutex g_mutex;
std::map<std::string, std::string, std::less<>> g_overrides;

std::string env_name(std::string_view name) {
  std::string e = "VERNAIR_BASE_";
  for (char c : name) e += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return e;
}

}  // namespace

std::string service_base(std::string_view name) {
  {
    std::lock_guard g(g_mutex);
    auto it = g_overrides.find(name);
    if (it != g_overrides.end()) return it->second;
  }
  if (const char* v = std::getenv(env_name(name).c_str()); v && *v) return v;
  auto it = builtin().find(name);
  if (it == builtin().end()) throw std::logic_error("unknown service: " + std::string(name));
  return it->second;
}

std::string service_builtin_base(std::string_view name) {
  auto it = builtin().find(name);
  if (it == builtin().end()) throw std::logic_error("unknown service: " + std::string(name));
  return it->second;
}

std::vector<std::string> service_names() {
  std::vector<std::string> out;
  for (const auto& [name, base] : builtin()) out.push_back(name);
  return out;
}

void set_service_base(std::string_view name, const std::string& base) {
  std::lock_guard g(g_mutex);
  if (base.empty()) g_overrides.erase(std::string(name));
  else g_overrides[std::string(name)] = base;
}

}  // namespace vernair
