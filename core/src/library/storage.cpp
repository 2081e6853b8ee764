#include "library/storage.h"

#include "base/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace vernair {

namespace fs = std::filesystem;

namespace {

std::string os_error(int e) { return fmt("{} (os error {})", std::strerror(e), e); }
// What failed, in the user's words, with the system's own text after it.
[[noreturn]] void fail_os(const char* what, int e) { fail(fmt("{}（{}）", what, os_error(e))); }
[[noreturn]] void fail_os(const char* what, const std::error_code& ec) {
  fail(fmt("{}（{} (os error {})）", what, ec.message(), ec.value()));
}

bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

int64_t mtime_millis(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Size of one entry as found (a link is its own size); 0 when unreadable.
uint64_t entry_size(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return dir_size(p);
  return static_cast<uint64_t>(st.st_size);
}

uint64_t file_size_or_zero(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

Json to_json(const DownloadRecord& r) {
  Json j = Json::object();
  j["episodeId"] = r.episode_id;
  j["path"] = r.path;
  j["bytes"] = r.bytes;
  j["savedAt"] = r.saved_at;
  return j;
}

std::optional<DownloadRecord> download_record_of(const fs::path& file) {
  std::string name = file.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // A leading dot alone does not start an extension (".hidden" has none).
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string stem = name.substr(0, dot);
  std::string ext = name.substr(dot + 1);
  if (!valid_utf8(stem) || !valid_utf8(ext)) return std::nullopt;
  // Still being written.
  if (ext == "part") return std::nullopt;
  if (stem.front() == '.') return std::nullopt;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  DownloadRecord r;
  r.episode_id = stem;
  r.path = lossy_utf8(file.string());
  r.bytes = static_cast<uint64_t>(st.st_size);
  r.saved_at = mtime_millis(st);
  r.file = file;
  return r;
}

std::vector<DownloadRecord> scan_downloads(const fs::path& data_dir) {
  std::vector<DownloadRecord> out;
  fs::path folder = data_dir / "downloads";
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (auto r = download_record_of(folder / it->path().filename())) out.push_back(std::move(*r));
  }
  std::stable_sort(out.begin(), out.end(), [](const DownloadRecord& a, const DownloadRecord& b) {
    return a.saved_at > b.saved_at;
  });
  return out;
}

std::optional<DownloadRecord> find_download(const fs::path& data_dir, const std::string& episode_id) {
  for (auto& r : scan_downloads(data_dir))
    if (r.episode_id == episode_id) return r;
  return std::nullopt;
}

uint64_t dir_size(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) total += entry_size(it->path());
  return total;
}

namespace cmd {

Json list_downloads(AppHandle&, AppState& s) {
  Json out = Json::array();
  for (const auto& r : scan_downloads(s.data_dir)) out.push_back(to_json(r));
  return out;
}

Json delete_download(AppHandle&, AppState& s, const std::string& episode_id) {
  auto r = find_download(s.data_dir, episode_id);
  // Nothing to delete is no failure.
  if (!r) return nullptr;
  // The path came from the folder listing, so this removes that entry only (a link itself,
  // never its target).
  if (::unlink(r->file.c_str()) != 0) fail_os("删除下载的文件失败", errno);
  return nullptr;
}

Json reveal_download(AppHandle& app, AppState& s, const std::string& episode_id) {
  auto r = find_download(s.data_dir, episode_id);
  if (!r) fail("没有找到下载的文件");
  std::error_code ec;
  fs::path real = fs::canonical(r->file, ec);
  if (ec) fail_os("找不到下载的文件所在的位置", ec);
  app.reveal_in_file_manager(real);
  return nullptr;
}

Json open_data_folder(AppHandle& app, AppState& s, const std::string& kind) {
  // Only these fixed folders can be opened; the page's text never becomes part of a path.
  fs::path folder = s.data_dir;
  if (kind == "downloads") folder /= "downloads";
  else if (kind == "models") folder /= "models";
  std::error_code ec;
  folder = fs::absolute(folder, ec);
  if (ec) fail_os("打开文件夹失败", ec);
  fs::create_directories(folder, ec);
  if (ec) fail_os("打开文件夹失败", ec);
  if (!fs::is_directory(folder, ec)) fail_os("打开文件夹失败", EEXIST);
  app.open_with_default(folder.string());
  return nullptr;
}

Json storage_info(AppHandle&, AppState& s) {
  const fs::path& d = s.data_dir;
  uint64_t library = 0;
  for (const char* name : {"vernair.db", "vernair.db-wal", "vernair.db-shm"}) library += file_size_or_zero(d / name);
  Json j = Json::object();
  j["downloads"] = dir_size(d / "downloads");
  j["models"] = dir_size(d / "models");
  j["library"] = library;
  j["temp"] = dir_size(d / "work");
  return j;
}

Json clear_downloads(AppHandle&, AppState& s) {
  fs::path folder = s.data_dir / "downloads";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  // A link to a folder is removed itself; what it points to stays.
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) fail_os("清空下载的文件失败", ec);
  return nullptr;
}

Json clear_temp(AppHandle&, AppState& s) {
  fs::path folder = s.data_dir / "work";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return nullptr;
  struct stat lst {};
  if (::lstat(folder.c_str(), &lst) != 0) fail_os("清空临时文件失败", errno);
  if (S_ISLNK(lst.st_mode)) {
    if (::unlink(folder.c_str()) != 0) fail_os("清空临时文件失败", errno);
    return nullptr;
  }
  // `work` is removed as a folder: anything else in its place is reported, not deleted.
  if (!S_ISDIR(lst.st_mode)) {
    if (::rmdir(folder.c_str()) != 0) fail_os("清空临时文件失败", errno);
    return nullptr;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) fail_os("清空临时文件失败", ec);
  return nullptr;
}

}  // namespace cmd
}  // namespace vernair
