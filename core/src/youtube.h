// YouTube: client profiles for player requests, and the resource folder for bundled tools.
#pragma once

#include "common.h"
#include "lib.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace vernair {

// Replaces the process-wide client profiles with those of the remote configuration, when it
// lists at least one; otherwise they stay as they were.
void load_youtube_clients(const Json& config);
std::vector<YouTubeClient> youtube_client_profiles();

// The resource folder's `vcrt` subfolder; the first value set wins.
void set_vcrt_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> vcrt_dir();

}  // namespace vernair
