// Interface bundles installed over the air: the state file in `ui`, the boot step, the
// watchdog that falls back from a build that never confirmed itself, `ui_ready`, and the
// signed update check.
#pragma once

#include "base/app.h"
#include "shell/ota.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vernair {

// The bundle state, `ui/state.json`.
struct UiState {
  std::optional<uint64_t> committed;  // confirmed by ui_ready
  std::optional<uint64_t> booting;    // served on trial since the last start
  std::optional<uint64_t> staged;     // unpacked, tried at the next start
  std::vector<uint64_t> failed;       // never served again
  uint64_t max_seen = 0;
  bool operator==(const UiState&) const = default;
};

// A fresh state when the file is missing, unreadable or written for another version.
UiState load_ui_state(const std::filesystem::path& data_dir);
// Writes the pretty form through a unique temporary file and a rename. Throws on failure.
void save_ui_state(const std::filesystem::path& data_dir, const UiState& state);
std::string ui_state_text(const UiState& state);

// Reads, changes and writes the state as one step: serialised within the process and,
// through a lock file, against a second instance. `change` answers whether to save.
// Throws when the save fails; answers the state as it now is.
UiState update_ui_state(const std::filesystem::path& data_dir, const std::function<bool(UiState&)>& change);

std::filesystem::path ui_build_dir(const std::filesystem::path& data_dir, uint64_t build);
bool has_index_html(const std::filesystem::path& data_dir, uint64_t build);
// Removes temporary unpack folders and builds that are neither committed, booting nor staged.
void sweep_ui_tmp_dirs(const std::filesystem::path& data_dir, const UiState& state);

// The watchdog's work once its delay is over: a trial build that has not confirmed itself
// is marked failed, the served folder falls back and the window reloads.
void ui_bundle_watchdog_fire(AppHandle& app, const std::filesystem::path& data_dir, UiServeDir& dir);
// Starts the watchdog as a detached task (15 s after start-up by default).
void start_ui_bundle_watchdog(AppHandle& app, const std::filesystem::path& data_dir, std::shared_ptr<UiServeDir> dir,
                              std::chrono::milliseconds delay = std::chrono::seconds(15));

// The update check: "none", "rollback" or "staged:<build>"; throws Failure with its message.
std::string ota_check(const std::filesystem::path& data_dir, const std::string& public_key);

// Unpacks a gzip-compressed tar bundle into `dest`, accepting only regular files and
// folders that stay inside it, within size and entry caps. Throws Failure.
void unpack_ui_bundle(std::string_view archive, const std::filesystem::path& dest);

}  // namespace vernair
