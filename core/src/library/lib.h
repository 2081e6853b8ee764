// The library's small stores: the data folder, opening the database with its schema, and
// the settings / blob / translation-cache functions (start-up itself is app/setup.h).
#pragma once

#include "base/app.h"
#include "base/common.h"
#include "base/db.h"

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vernair {

inline constexpr const char* kAppId = "ai.morvel.vernair";
inline constexpr const char* kAppVersion = "0.2.8";

// XDG_DATA_HOME when absolute, else ~/.local/share, joined with the application id.
std::filesystem::path resolve_data_dir();

// Opens vernair.db in the folder, runs the schema batch, the `deep` migration and the seed.
std::unique_ptr<Db> open_library(const std::filesystem::path& data_dir);

// Storage functions: one statement each, caller holds the database lock.
std::optional<std::string> settings_get(Db& db, const std::string& key);
void settings_put(Db& db, const std::string& key, const std::string& value);
std::optional<std::string> blob_get(Db& db, const std::string& owner, const std::string& kind);
void blob_put(Db& db, const std::string& owner, const std::string& kind, const std::string& data);
std::optional<std::string> tr_cache_get(Db& db, const std::string& key);
void tr_cache_put(Db& db, const std::string& key, const std::string& value);

// A random version-4 UUID, 36 lower-case characters with hyphens.
std::string random_uuid_v4();

// The stored install id, or a fresh v4 UUID that is stored (failures swallowed).
std::string install_id(Db& db);

// The browser whose cookies yt-dlp uses ("" = none).
std::string cookie_browser();
void set_cookie_browser(const std::string& browser);

// A YouTube player client profile from the remote configuration.
struct YouTubeClient {
  std::string name;
  std::string version;
  std::optional<uint32_t> sdk;
  bool operator==(const YouTubeClient&) const = default;
};
std::vector<YouTubeClient> youtube_clients_from_value(const Json& config);

// Parses a stored JSON text; nullopt when it is not exactly one JSON value.
std::optional<Json> parse_json_text(const std::string& text);

// The core's copy of the page's local storage ({origin, items}), or null when none was kept.
Json stored_page_storage(Db& db);

}  // namespace vernair
