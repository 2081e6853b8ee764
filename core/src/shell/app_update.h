// Updates of the installed application: the signed release manifest, the check against
// two endpoints in order, the download into the data folder's temporary space and the swap
// of the installed tree. Every refusal leaves the installed tree as it was.
#pragma once

#include "base/common.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vernair {

// Compares two versions ("1.2.3", "v1.2.3-beta.2"): numbers as numbers, a pre-release
// before its release. Negative, zero or positive; nullopt when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// One release as the manifest describes it for this machine.
struct AppRelease {
  std::string version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;  // Base64 of the archive's minisign signature file
  std::string sha256;     // lower-case hex
  uint64_t size = 0;
  Json raw;
};

// The manifest's platform key for this machine ("linux-x86_64").
std::string release_platform();

// The manifest addresses, tried in order.
std::vector<std::string> update_endpoints();

// Reads `latest.json` for `platform`. Throws Failure.
AppRelease parse_release_manifest(std::string_view text, const std::string& platform);

// Asks the endpoints in order within `limit` as a whole. nullopt: no version newer than
// `current`. Throws Failure when no endpoint gave a usable answer.
std::optional<AppRelease> check_app_update(const std::string& current,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20));

// The installed application: the folder holding the executable and its `release.json`.
struct InstalledTree {
  std::filesystem::path dir;
  std::string version;
};

// The tree of the executable at `exe`; nullopt when it runs from elsewhere (a build folder).
std::optional<InstalledTree> installed_tree_of(const std::filesystem::path& exe);

// The running executable as it was started (the path an installed update replaces).
std::filesystem::path own_executable();

// Refuses with the way to update when the tree or the folder beside it cannot be written.
void require_writable(const InstalledTree& tree);

struct DownloadEvents {
  std::function<void(uint64_t total)> started;
  std::function<void(uint64_t bytes)> progress;
  std::function<void()> finished;
};

// Downloads the archive into `work` (resuming, or starting again, after a broken
// transfer), checks its size, hash and signature, and answers the verified file. Nothing
// sits under the final name before it is verified; on failure nothing stays behind.
std::filesystem::path download_app_update(const AppRelease& release, const std::filesystem::path& work,
                                          const std::string& public_key, const DownloadEvents& events = {});

// Checks the archive again, unpacks it beside the tree, checks what it holds and swaps it
// in as one step. Throws Failure with the tree unchanged.
void install_app_update(const std::filesystem::path& archive, const AppRelease& release, const InstalledTree& tree,
                        const std::string& public_key);

}  // namespace vernair
