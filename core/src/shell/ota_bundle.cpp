/*
 * Keeps interface bundles in one folder per build number and moves each through the slots staged,
 * booting and committed in state.json. ota_check fetches, verifies and unpacks a build and stages
 * it; the next ui_bundle_boot_check moves it to booting and serves it. ui_ready then commits it,
 * while the watchdog, or the next boot, marks a build still booting as failed and falls back.
 * Changes of state go through update_ui_state, which loads, changes and saves under a mutex and a
 * file lock. Code that holds both lock files takes check.lock before state.lock.
 */
#include "shell/ota_bundle.h"

#include "base/commands.h"
#include "library/lib.h"
#include "base/model.h"
#include "net/net.h"
#include "base/runtime.h"
#include "base/services.h"
#include "net/signing.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace vernair {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxBundleBytes = 41943040;          // 40 MiB, as downloaded
constexpr uint64_t kMaxUnpackedBytes = 256ull << 20;    // what a bundle may inflate to
// Counts every archive header, directories included.
constexpr size_t kMaxEntries = 20000;

fs::path ui_dir(const fs::path& data_dir) { return data_dir / "ui"; }

// Callers that clean up first keep errno in a local, because close and unlink may overwrite it.
std::string os_text(int e) { return fmt("{} (os error {})", std::strerror(e), e); }

// Taken before state.lock wherever both are held; one fixed order keeps two threads from waiting
// on each other.
std::mutex g_state_mutex;

// Holds the cross-process lock file for a scope; without it (no folder) the step still
// runs, serialised within this process. Each holder opens the file anew, so two threads of
// one process exclude each other as two processes do.
class FileLock {
 public:
  enum Mode { Wait, Try };
  explicit FileLock(const fs::path& path, Mode mode = Wait) {
    // O_NOFOLLOW makes the open fail when the name is a link. A failed open leaves busy_ false, so
    // the holder goes on without the file lock.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    int rc;
    do {
      // A signal can end the wait with EINTR, which is no answer, so the call is repeated. In Try
      // mode a lock held elsewhere returns at once with another error and ends the loop.
      rc = ::flock(fd_, LOCK_EX | (mode == Try ? LOCK_NB : 0));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd_);
      fd_ = -1;
      busy_ = true;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  // A copy would close the same descriptor a second time and could drop the lock early.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Someone else holds the lock (only in Try mode).
  bool busy() const { return busy_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

// Held for the whole of an update check: one check at a time per data folder, and no
// sweep while a check may be unpacking or moving its folder.
fs::path check_lock_path(const fs::path& data_dir) { return data_dir / "ui" / "check.lock"; }

// Sweeps with the state as it is now, under the state lock, so that nothing staged or
// served a moment ago is taken for left-over. The caller holds the check lock.
void sweep_under_state_lock(const fs::path& data_dir) {
  // This mutex is not recursive, so the sweep must not be started from inside an update_ui_state
  // callback.
  std::lock_guard g(g_state_mutex);
  FileLock lock(ui_dir(data_dir) / "state.lock");
  sweep_ui_tmp_dirs(data_dir, load_ui_state(data_dir));
}

// Accepts whole numbers from zero up; -1, 3.0 and "3" give nullopt.
std::optional<uint64_t> read_build(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<long long>() >= 0) return static_cast<uint64_t>(v.get<long long>());
  return std::nullopt;
}

// All or nothing: one malformed member rejects the whole text, and load_ui_state then starts from
// the default state.
std::optional<UiState> parse_state(const std::string& text) {
  auto v = parse_json_text(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto shell = v->find("shell");
  auto failed = v->find("failed");
  auto max_seen = v->find("max_seen");
  // State saved by another application version is refused, so its slots, failed list and max_seen
  // no longer count after the application changes version.
  if (shell == v->end() || !shell->is_string() || shell->get<std::string>() != kAppVersion) return std::nullopt;
  if (failed == v->end() || !failed->is_array() || max_seen == v->end()) return std::nullopt;
  UiState s;
  auto ms = read_build(*max_seen);
  if (!ms) return std::nullopt;
  s.max_seen = *ms;
  for (const auto& f : *failed) {
    auto b = read_build(f);
    if (!b) return std::nullopt;
    s.failed.push_back(*b);
  }
  // A slot that is missing or null stays empty; one holding anything but a build number rejects
  // the state.
  for (auto [name, slot] : {std::pair{"committed", &s.committed}, std::pair{"booting", &s.booting},
                            std::pair{"staged", &s.staged}}) {
    auto it = v->find(name);
    if (it == v->end() || it->is_null()) continue;
    auto b = read_build(*it);
    if (!b) return std::nullopt;
    *slot = *b;
  }
  return s;
}

bool contains(const std::vector<uint64_t>& v, uint64_t b) { return std::find(v.begin(), v.end(), b) != v.end(); }

void mark_failed(UiState& s, uint64_t b) {
  if (!contains(s.failed, b)) s.failed.push_back(b);
}

}  // namespace

// Stamps the running version, so that parse_state accepts the text on the next load.
std::string ui_state_text(const UiState& s) {
  Json j = Json::object();
  j["shell"] = kAppVersion;
  j["committed"] = s.committed ? Json(*s.committed) : Json(nullptr);
  j["booting"] = s.booting ? Json(*s.booting) : Json(nullptr);
  j["staged"] = s.staged ? Json(*s.staged) : Json(nullptr);
  j["failed"] = s.failed;
  j["max_seen"] = s.max_seen;
  return j.dump(2);
}

// Takes no lock. A reader still gets a whole file, because save_ui_state replaces it by rename.
UiState load_ui_state(const fs::path& data_dir) {
  std::ifstream in(ui_dir(data_dir) / "state.json", std::ios::binary);
  if (!in) return UiState{};
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_state(ss.str()).value_or(UiState{});
}

// Writes a temporary file, syncs it and renames it over state.json. Any failure throws and leaves
// the old state in place. The caller holds the state lock, or another writer's change made since
// the load would be lost.
void save_ui_state(const fs::path& data_dir, const UiState& state) {
  fs::path dir = ui_dir(data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fail(fmt("界面状态写不进去（{}）", ec.message()));
  // A name of its own per write: two writers never share a half-written file.
  static std::atomic<unsigned> counter{0};
  // The process id separates processes and the counter separates threads. Without ".tmp" the name
  // is still not a number, so the sweep leaves a write in progress alone.
  fs::path tmp = dir / fmt("state.json.{}-{}.tmp", static_cast<long long>(::getpid()), counter++);
  {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) fail(fmt("界面状态写不进去（{}）", os_text(errno)));
    std::string text = ui_state_text(state);
    size_t done = 0;
    // write may take only part of the text; the loop goes on from the first unwritten byte.
    while (done < text.size()) {
      ssize_t w = ::write(fd, text.data() + done, text.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        fail(fmt("界面状态写不进去（{}）", os_text(e)));
      }
      done += static_cast<size_t>(w);
    }
    // The bytes must reach the disk before the rename, or a crash could leave state.json empty or
    // cut short.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      fail(fmt("界面状态写不进去（{}）", os_text(e)));
    }
  }
  if (::rename(tmp.c_str(), (dir / "state.json").c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    fail(fmt("界面状态写不进去（{}）", os_text(e)));
  }
}

// The callback edits the freshly loaded state and returns whether to save it; the edited state is
// returned either way. A failed save throws after the callback has run, so variables it captured
// are already set. The callback must not call this function again, as the mutex is already held.
UiState update_ui_state(const fs::path& data_dir, const std::function<bool(UiState&)>& change) {
  std::lock_guard g(g_state_mutex);
  std::error_code ec;
  // The lock file needs its folder. An error is not reported here, since save_ui_state tries again
  // and throws.
  fs::create_directories(ui_dir(data_dir), ec);
  FileLock lock(ui_dir(data_dir) / "state.lock");
  UiState s = load_ui_state(data_dir);
  if (change(s)) save_ui_state(data_dir, s);
  return s;
}

// The plain decimal name, such as "ui/42", is what lets the sweep recognise build folders.
fs::path ui_build_dir(const fs::path& data_dir, uint64_t build) { return ui_dir(data_dir) / std::to_string(build); }

// symlink_status does not follow a link, so an index.html that is a link counts as absent, as does
// one that cannot be examined.
bool has_index_html(const fs::path& data_dir, uint64_t build) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(ui_build_dir(data_dir, build) / "index.html", ec));
}

// Deletes build folders that no slot names, and numbered temporaries. With committed 7 and staged
// 9, "7" and "9" stay while "8", "9.tmp" and "9.tmp.tmp" go; "state.json" and "install-id" are not
// numbers and stay. The caller holds the state lock, so that the given state is still current.
void sweep_ui_tmp_dirs(const fs::path& data_dir, const UiState& state) {
  std::error_code ec;
  fs::directory_iterator it(ui_dir(data_dir), ec), end;
  if (ec) return;
  // Paths are gathered first, because deleting entries during the walk could change what the
  // iterator returns.
  std::vector<fs::path> doomed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = lossy_utf8(it->path().filename().string());
    bool temporary = false;
    while (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
      name.resize(name.size() - 4);
      temporary = true;
    }
    std::string_view digits = name;
    // from_chars takes no plus sign, so "+9" is stripped and treated as build 9.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    uint64_t n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number too large for 64 bits cannot be a build, so the entry is left alone.
    if (r.ec != std::errc()) continue;
    bool kept = !temporary && ((state.committed && *state.committed == n) || (state.booting && *state.booting == n) ||
                               (state.staged && *state.staged == n));
    if (!kept) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) fs::remove_all(p, ec);  // a link is removed, not followed
}

// A build still in booting was never confirmed by ui_ready, so it is marked failed before the
// staged one moves up. With committed 7, booting 8 and staged 9, this start records 8 as failed
// and serves 9. If 9 is not confirmed either, the next start serves 7.
std::optional<fs::path> ui_bundle_boot_check(const fs::path& data_dir) {
  UiState s;
  try {
    s = update_ui_state(data_dir, [&](UiState& st) {
      if (st.booting) {
        mark_failed(st, *st.booting);
        st.booting.reset();
      }
      if (st.staged) {
        uint64_t b = *st.staged;
        // The slot is emptied even when the build is not promoted, so a failed or incomplete one
        // is not tried at every start.
        st.staged.reset();
        if (!contains(st.failed, b) && has_index_html(data_dir, b)) st.booting = b;
      }
      // Comes after the marking above, so a committed build that has just been marked failed is
      // dropped too.
      if (st.committed && (contains(st.failed, *st.committed) || !has_index_html(data_dir, *st.committed)))
        st.committed.reset();
      return true;
    });
  } catch (const std::exception&) {
    s = load_ui_state(data_dir);  // a failed save changes nothing about what is served
  }
  if (s.booting) return ui_build_dir(data_dir, *s.booting);
  if (s.committed) return ui_build_dir(data_dir, *s.committed);
  return std::nullopt;
}

// Does nothing once ui_ready has committed the build. Both go through update_ui_state, so
// whichever runs first empties booting and the other finds nothing to do.
void ui_bundle_watchdog_fire(AppHandle& app, const fs::path& data_dir, UiServeDir& dir) {
  bool fell_back = false;
  std::optional<fs::path> fallback;
  try {
    update_ui_state(data_dir, [&](UiState& st) {
      if (!st.booting) return false;
      mark_failed(st, *st.booting);
      st.booting.reset();
      fell_back = true;
      // Without a usable committed build the fallback stays empty, which selects the embedded
      // files.
      if (st.committed && has_index_html(data_dir, *st.committed)) fallback = ui_build_dir(data_dir, *st.committed);
      return true;
    });
  } catch (const std::exception&) {
    // The fallback below does not depend on the save.
  }
  if (!fell_back) return;
  // The folder is switched before the reload, or the page could load again from the failed build.
  dir.set(fallback);
  app.reload_main();
}

void start_ui_bundle_watchdog(AppHandle& app, const fs::path& data_dir, std::shared_ptr<UiServeDir> dir,
                              std::chrono::milliseconds delay) {
  // The timer copies data_dir and shares ownership of dir, but holds app by reference, so app must
  // outlive the delay.
  runtime::after(delay, [&app, data_dir, dir] { ui_bundle_watchdog_fire(app, data_dir, *dir); });
}

// ---- the update check ----

namespace {

// The defaults stand for members the manifest may omit. Only shell and build are required, which
// is enough for a rollback; for an install, ota_check refuses the default size of 0.
struct Manifest {
  std::string shell;
  uint64_t build = 0;
  std::string url;
  std::string sha256;
  uint64_t size = 0;
  unsigned rollout = 100;
  bool rollback = false;
};

// One JSON object, no member twice; nullopt when anything is off.
std::optional<Manifest> parse_manifest(const std::string& text) {
  if (!json_depth_within(text)) return std::nullopt;
  std::vector<std::vector<std::string>> seen;
  bool duplicate = false;
  // Keeps one list of names per open object, since the parser alone would accept a repeated name.
  // {"build":1,"build":2} is refused, while the same name inside a nested object is allowed.
  Json v = Json::parse(
      text,
      [&](int depth, Json::parse_event_t ev, Json& parsed) {
        if (ev == Json::parse_event_t::object_start) seen.emplace_back();
        else if (ev == Json::parse_event_t::object_end) seen.pop_back();
        else if (ev == Json::parse_event_t::key && !seen.empty()) {
          auto k = parsed.get<std::string>();
          if (std::find(seen.back().begin(), seen.back().end(), k) != seen.back().end()) duplicate = true;
          seen.back().push_back(k);
        }
        (void)depth;
        return true;
      },
      false);
  // With exceptions turned off, a syntax error arrives as a discarded value.
  if (v.is_discarded() || duplicate || !v.is_object()) return std::nullopt;
  Manifest m;
  auto text_member = [&](const char* k, std::string& out, bool required) {
    auto it = v.find(k);
    if (it == v.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto u64_member = [&](const char* k, uint64_t& out, bool required) {
    auto it = v.find(k);
    if (it == v.end()) return !required;
    if (!it->is_number_unsigned()) return false;
    out = it->get<uint64_t>();
    return true;
  };
  // Checked for its type, then dropped.
  std::string notes;
  if (!text_member("shell", m.shell, true) || !u64_member("build", m.build, true) || !text_member("url", m.url, false) ||
      !text_member("sha256", m.sha256, false) || !u64_member("size", m.size, false) ||
      !text_member("notes", notes, false))
    return std::nullopt;
  if (auto it = v.find("rollout"); it != v.end()) {
    // Buckets run from 0 to 99, so any value from 100 to 255 admits every installation and 0
    // admits none.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > 255) return std::nullopt;
    m.rollout = static_cast<unsigned>(it->get<uint64_t>());
  }
  if (auto it = v.find("rollback"); it != v.end()) {
    if (!it->is_boolean()) return std::nullopt;
    m.rollback = it->get<bool>();
  }
  return m;
}

// Returns the stored identity, so an installation stays in the same bucket from one check to the
// next, or makes a new one when the file is missing or unusable.
std::string rollout_identity(const fs::path& data_dir) {
  fs::path file = ui_dir(data_dir) / "install-id";
  // A link planted under the name is never followed: not to read another file as the
  // identity, nor to create one outside the data folder.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    std::string raw;
    // A file that is not regular or exceeds 1024 bytes leaves raw empty, which leads to a new
    // identity.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 1024) {
      char buf[1025];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) raw.assign(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::string id = trim(raw);
    if (!id.empty() && lossy_utf8(raw) == raw) return id;
  }
  std::string id = random_uuid_v4();
  std::error_code ec;
  fs::create_directories(ui_dir(data_dir), ec);
  try {
    write_file_whole(file.string(), id, true);
  } catch (const Failure&) {
    // The identity then holds for this check only.
  }
  return id;
}

// Scales the first hash byte from 0–255 to 0–99: 0x00 gives 0, 0x80 gives 128 * 100 / 256 = 50 and
// 0xff gives 99. The same identity gives the same bucket.
unsigned rollout_bucket(const std::string& identity) {
  std::string hex = sha256_hex(identity);
  unsigned first = static_cast<unsigned>(std::stoul(hex.substr(0, 2), nullptr, 16));
  return first * 100 / 256;
}

HttpResponse get_once(const std::string& url, std::function<bool(std::string_view)> on_chunk = nullptr) {
  HttpRequest req;
  req.url = url;
  req.on_chunk = std::move(on_chunk);
  req.options.max_body = size_t{1} << 20;  // the manifest is small; the bundle streams through on_chunk
  HttpResponse r = http_request(req);
  // Only 4xx and 5xx throw; a reply with another status goes to the caller, which checks its
  // content.
  if (r.status >= 400 && r.status <= 599) fail(fmt("请求失败（{}）：{}", r.status, url));
  return r;
}

// The path of an archive entry, split and checked: relative, no "..", nothing odd.
std::optional<fs::path> safe_relative(const char* name) {
  if (!name || !*name) return std::nullopt;
  std::string_view p(name);
  // Joining an absolute path to the destination would discard the destination.
  if (p.front() == '/') return std::nullopt;
  fs::path out;
  size_t from = 0;
  // The bound includes the end, so the empty part after a trailing slash is visited and the loop
  // ends through the break.
  while (from <= p.size()) {
    size_t slash = p.find('/', from);
    std::string_view part = p.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (part == "..") return std::nullopt;
    if (part.find('\\') != std::string_view::npos) return std::nullopt;
    // "./assets//a.js" becomes "assets/a.js". "./" becomes an empty path, meaning the destination
    // itself, which unpack_ui_bundle accepts for a directory but not for a file.
    if (!part.empty() && part != ".") out /= std::string(part);
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out;
}

}  // namespace

// Throws at the first bad entry and leaves what it has already written; the caller removes the
// folder.
void unpack_ui_bundle(std::string_view bytes, const fs::path& dest) {
  // libarchive reads a plain tar too; a bundle must be gzip.
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f || static_cast<unsigned char>(bytes[1]) != 0x8b)
    fail("界面更新包不是 gzip 压缩包");
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    fail(archive_error_string(a.get()) ? archive_error_string(a.get()) : "界面更新包无法读取");
  archive_entry* e = nullptr;
  size_t entries = 0;
  uint64_t total = 0;
  int r;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    if (++entries > kMaxEntries) fail("界面更新包里的文件太多");
    const char* name = archive_entry_pathname(e);
    auto rel = safe_relative(name);
    if (!rel) fail(fmt("界面更新包里有不安全的路径：{}", lossy_utf8(name ? name : "")));
    // A link could point outside the destination, and a later entry could then be written through
    // it.
    if (archive_entry_hardlink(e) || archive_entry_symlink(e))
      fail(fmt("界面更新包里不能有链接：{}", lossy_utf8(name)));
    auto type = archive_entry_filetype(e);
    fs::path target = dest / *rel;
    std::error_code ec;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) fail(fmt("界面更新包解开失败（{}）", ec.message()));
      continue;
    }
    if (type != AE_IFREG) fail(fmt("界面更新包里有不支持的条目：{}", lossy_utf8(name)));
    if (rel->empty()) fail("界面更新包里有不安全的路径：.");
    // An archive need not list a folder before the files in it.
    fs::create_directories(target.parent_path(), ec);
    if (ec) fail(fmt("界面更新包解开失败（{}）", ec.message()));
    // If a name occurs twice, O_TRUNC lets the later entry replace the earlier one.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) fail(fmt("界面更新包解开失败（{}）", os_text(errno)));
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
      // Adds up the bytes really unpacked, over all files, and tests the sum before writing. The
      // size stated in a header is not relied on.
      total += static_cast<uint64_t>(n);
      if (total > kMaxUnpackedBytes) {
        ::close(fd);
        fail("界面更新包解开后太大");
      }
      for (la_ssize_t done = 0; done < n;) {
        ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          int err = errno;
          ::close(fd);
          fail(fmt("界面更新包解开失败（{}）", os_text(err)));
        }
        done += w;
      }
    }
    ::close(fd);
    // Zero ends the entry normally; a negative count is a read or decompression error.
    if (n < 0) fail(archive_error_string(a.get()) ? archive_error_string(a.get()) : "界面更新包无法读取");
  }
  // Anything but a clean end of archive rejects the bundle, even a mere warning on a header.
  if (r != ARCHIVE_EOF) fail(archive_error_string(a.get()) ? archive_error_string(a.get()) : "界面更新包无法读取");
}

// Returns "none", "rollback" or "staged:<build>" and throws on failure. A staged build is not
// served until the next boot check.
std::string ota_check(const fs::path& data_dir, const std::string& public_key) {
  const char* env = std::getenv("VERNAIR_UI_MANIFEST");
  std::string url = env && lossy_utf8(env) == env ? std::string(env) : service_base("maker-download") + "/tools/ui/manifest.json";

  std::error_code dir_ec;
  fs::create_directories(ui_dir(data_dir), dir_ec);
  // Waits for a check already running and is held until return, so no other check can touch the
  // temporary folder.
  FileLock check_lock(check_lock_path(data_dir));

  HttpResponse manifest_reply = get_once(url);
  RequestOptions sig_opts;
  sig_opts.max_body = 16 * 1024;
  std::string signature = fetch_with_retry(url + ".sig", sig_opts);
  // Verifies the exact bytes received, before they are parsed, so no field of an unverified
  // manifest is acted on.
  verify_detached_signature(public_key, manifest_reply.body, signature);
  auto m = parse_manifest(manifest_reply.body);
  if (!m) fail("界面更新清单格式不对");

  UiState state = load_ui_state(data_dir);
  unsigned bucket = rollout_bucket(rollout_identity(data_dir));
  if (m->shell != kAppVersion) return "none";

  // Comes before the build and rollout tests, so a rollback reaches every installation of this
  // version whatever its bucket.
  if (m->rollback) {
    bool rolled = false;
    update_ui_state(data_dir, [&](UiState& st) {
      // With no slot filled there is nothing to undo, so a manifest that stays published does not
      // cause a rollback at each check.
      if (!st.committed && !st.booting && !st.staged) return false;
      st.committed.reset();
      st.booting.reset();
      st.staged.reset();
      // Raising max_seen keeps older builds from returning: after a rollback with build 10, only
      // 11 or later is installed.
      st.max_seen = std::max(st.max_seen, m->build);
      rolled = true;
      return true;
    });
    if (!rolled) return "none";
    sweep_under_state_lock(data_dir);
    return "rollback";
  }

  // Takes the first filled slot in the order staged, booting, committed. With none it is 0, so
  // build 0 is never installed.
  uint64_t current = state.staged ? *state.staged : state.booting ? *state.booting : state.committed ? *state.committed : 0;
  // max_seen also covers builds no longer in a slot: with committed 7 and max_seen 9, a manifest
  // for 9 gives "none" and one for 10 goes on.
  if (m->build <= current || m->build <= state.max_seen) return "none";
  if (contains(state.failed, m->build)) return "none";
  // With rollout 50, bucket 49 takes part and bucket 50 does not.
  if (bucket >= m->rollout) return "none";
  if (m->size == 0 || m->size > kMaxBundleBytes) fail("界面更新包大小不对");

  // Read no more than the manifest promised.
  std::string bundle;
  bool too_long = false;
  get_once(m->url, [&](std::string_view chunk) {
    if (bundle.size() + chunk.size() > m->size) {
      too_long = true;
      return false;
    }
    bundle.append(chunk);
    return true;
  });
  if (too_long || bundle.size() != m->size || sha256_hex(bundle) != to_lower_ascii(m->sha256))
    fail("界面更新包校验失败");

  // Lies beside the final folder, so the move is a rename within one directory; the suffix lets a
  // later sweep remove it after a crash.
  fs::path tmp = ui_dir(data_dir) / (std::to_string(m->build) + ".tmp");
  std::error_code ec;
  // Files from an interrupted attempt must not mix with this bundle.
  fs::remove_all(tmp, ec);
  fs::create_directories(tmp, ec);
  if (ec) fail(fmt("无法建立界面更新的临时文件夹（{}）", ec.message()));
  // Whatever goes wrong from here, a half-unpacked folder (up to the unpack cap) must not
  // stay behind until the next start.
  struct DropTmp {
    const fs::path& path;
    bool keep = false;
    ~DropTmp() {
      std::error_code e;
      if (!keep) fs::remove_all(path, e);
    }
  } drop{tmp};
  unpack_ui_bundle(bundle, tmp);
  // Tested before the old folder of this build is deleted, so an incomplete bundle does not cost
  // an existing copy.
  if (!fs::is_regular_file(fs::symlink_status(tmp / "index.html", ec))) fail("界面更新包缺少 index.html");
  fs::path final_dir = ui_build_dir(data_dir, m->build);
  // A rename cannot replace a folder that has files in it.
  fs::remove_all(final_dir, ec);
  if (ec) fail(fmt("无法清理旧的界面文件夹（{}）", ec.message()));
  fs::rename(tmp, final_dir, ec);
  if (ec) fail(fmt("无法把界面更新放到位（{}）", ec.message()));
  drop.keep = true;
  if (!has_index_html(data_dir, m->build)) fail("界面更新包缺少 index.html");
  // Recorded only once the folder is in place. A crash before this leaves an unnamed folder for
  // the sweep, not a slot that points to nothing.
  update_ui_state(data_dir, [&](UiState& st) {
    st.staged = m->build;
    st.max_seen = std::max(st.max_seen, m->build);
    return true;
  });
  // Must follow the update, or the new folder would count as left-over. A staged build that this
  // one replaced is removed here.
  sweep_under_state_lock(data_dir);
  return "staged:" + std::to_string(m->build);
}

namespace cmd {

// Commits the booting build, which disarms the watchdog; the build committed before loses its
// slot, so a sweep may delete its folder. With nothing booting it saves nothing and reports the
// current state. If the save fails, it reports what the disk holds.
Json ui_ready(AppHandle&, AppState& s) {
  UiState st;
  try {
    st = update_ui_state(s.data_dir, [](UiState& x) {
      if (!x.booting) return false;
      x.committed = x.booting;
      x.booting.reset();
      return true;
    });
  } catch (const std::exception&) {
    st = load_ui_state(s.data_dir);
  }
  // A check that is running sweeps when it ends; its temporary folder is not left-over.
  std::error_code ec;
  fs::create_directories(ui_dir(s.data_dir), ec);
  // Try mode keeps this reply from waiting for a whole download.
  FileLock check_lock(check_lock_path(s.data_dir), FileLock::Try);
  if (!check_lock.busy()) sweep_under_state_lock(s.data_dir);
  Json j = Json::object();
  j["shell"] = kAppVersion;
  j["build"] = st.committed ? Json(*st.committed) : Json(nullptr);
  return j;
}

// Without a key no manifest can be verified, so the check stops before any request.
Json ui_check(AppHandle&, AppState& s) {
  auto key = updater_public_key();
  if (!key) fail("缺少更新公钥");
  return ota_check(s.data_dir, *key);
}

}  // namespace cmd
}  // namespace vernair
