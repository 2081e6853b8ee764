// Downloaded episodes and the data folder's storage: downloads are plain files in
// `downloads` named by the episode id, read back from the folder on every call (there is no
// table of downloads). Also the sizes of the data folder's parts and their clean-up.
#pragma once

#include "base/common.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vernair {

struct DownloadRecord {
  std::string episode_id;
  std::string path;      // full path; bytes that are not UTF-8 replaced
  uint64_t bytes = 0;
  int64_t saved_at = 0;  // modification time in ms since 1970; 0 when unknown or earlier
  std::filesystem::path file;  // the same path as found, for the file operations
};

// {episodeId, path, bytes, savedAt} in that order.
Json to_json(const DownloadRecord& r);

// The record of one finished download, or nothing for partial (".part"), hidden and
// extension-less names and for anything that is not a regular file (links followed).
std::optional<DownloadRecord> download_record_of(const std::filesystem::path& file);

// Every download under data_dir/downloads, newest first (ties keep the listing order).
// A missing or unreadable folder lists nothing.
std::vector<DownloadRecord> scan_downloads(const std::filesystem::path& data_dir);

// The newest download whose episode id equals the given id exactly. The id is only compared
// with the names found in the folder, never joined to a path.
std::optional<DownloadRecord> find_download(const std::filesystem::path& data_dir, const std::string& episode_id);

// Total size of everything under the folder; links are counted, not followed; what cannot
// be read counts 0.
uint64_t dir_size(const std::filesystem::path& dir);

}  // namespace vernair
