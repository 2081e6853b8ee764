#include "youtube.h"

#include <mutex>
#include <shared_mutex>

namespace vernair {

namespace {
std::shared_mutex g_profiles_mutex;
// Built-in defaults, used until a verified remote configuration names others.
std::vector<YouTubeClient> g_profiles = {
    {"ANDROID_VR", "1.62.27", 32},
    {"IOS", "20.10.4", std::nullopt},
    {"WEB", "2.20250312.04.00", std::nullopt},
};

std::once_flag g_vcrt_once;
std::optional<std::filesystem::path> g_vcrt;
}  // namespace

void load_youtube_clients(const Json& config) {
  auto clients = youtube_clients_from_value(config);
  if (clients.empty()) return;
  std::unique_lock g(g_profiles_mutex);
  g_profiles = std::move(clients);
}

std::vector<YouTubeClient> youtube_client_profiles() {
  std::shared_lock g(g_profiles_mutex);
  return g_profiles;
}

void set_vcrt_dir(const std::filesystem::path& dir) {
  std::call_once(g_vcrt_once, [&] { g_vcrt = dir; });
}

std::optional<std::filesystem::path> vcrt_dir() {
  // Readers only ever see the value after call_once has completed.
  return g_vcrt;
}

}  // namespace vernair
