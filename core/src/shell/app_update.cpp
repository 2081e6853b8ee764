/*
 * Finds a newer release, downloads its archive, verifies it and swaps it in for the installed
 * application's folder. check_app_update reads a manifest into an AppRelease; download_app_update
 * fetches the archive it names into a work folder and hands back the verified path;
 * install_app_update takes that path, verifies again, unpacks beside the installed tree and
 * exchanges the two folders. The same AppRelease and public key go to both later steps, since
 * size, hash, signature and version are compared against them. Guard objects remove the partial
 * file or the staging folder on the way out.
 */
#include "shell/app_update.h"

#include "base/model.h"
#include "base/services.h"
#include "net/net.h"
#include "net/signing.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace vernair {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestFormat = "更新信息格式不对";
constexpr const char* kNoEndpoint = "连不上更新服务器，请检查网络后再试";
constexpr const char* kNoPlatform = "更新信息里没有适合这台电脑的安装包";
constexpr const char* kSizeMismatch = "更新包的大小不对";
constexpr const char* kHashMismatch = "更新包的校验值不对";
constexpr const char* kTruncated = "更新没有下载完整，请稍后再试";
constexpr const char* kDiskFull = "磁盘空间不够，放不下这次更新";
constexpr const char* kBadArchive = "更新包无法读取";
constexpr const char* kPathEscape = "更新包里有指向安装文件夹以外的路径";
constexpr const char* kLinkEscape = "更新包里有指向安装文件夹以外的链接";
constexpr const char* kOddEntry = "更新包里有不支持的条目";
constexpr const char* kNotTheApp = "更新包里没有 Vernair";
constexpr const char* kDowngrade = "更新包的版本不比现在的新，不会安装";
constexpr const char* kReadOnly =
    "Vernair 装在没有写权限的位置（比如系统软件包），请用安装它的软件包管理器更新，或去官网下载新版本";
constexpr SignatureTexts kSignatureTexts{"更新的签名不对", "更新不是用 Vernair 的密钥签名的", "更新缺少有效的签名"};

// An archive bigger than this is not an application release.
constexpr uint64_t kMaxArchiveBytes = uint64_t{1} << 30;
constexpr uint64_t kMaxUnpackedBytes = uint64_t{4} << 30;
constexpr size_t kMaxEntries = 20000;
// The application's tree inside the archive, which is the installed prefix packed.
constexpr std::string_view kTreeInArchive = "lib/vernair";

std::string os_error(int err) { return std::strerror(err); }

// ---- versions ----

struct Version {
  std::vector<uint64_t> numbers;
  std::vector<std::string> pre;  // empty: a release
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps empty pieces and yields at least one: a//b gives a, an empty piece and b, and an empty
// input gives one empty piece. The pieces are views into `s`, so its characters must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (true) {
    size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return out;
}

// v1.2.3-beta.2+5 loses the v and the +5, then splits at the first dash into numbers 1, 2, 3 and
// pre-release parts beta, 2. One to four numbers are accepted; a dash with nothing after it gives
// an empty part and is refused.
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));  // build metadata orders nothing
  std::string_view core = text.substr(0, text.find('-'));
  Version v;
  for (auto part : split(core, '.')) {
    // Eighteen digits stay below 10^18, which fits in 64 bits, so stoull cannot throw out_of_range
    // on the next line.
    if (!all_digits(part) || part.size() > 18) return std::nullopt;
    v.numbers.push_back(std::stoull(std::string(part)));
  }
  if (v.numbers.empty() || v.numbers.size() > 4) return std::nullopt;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
          }))
        return std::nullopt;
      v.pre.emplace_back(part);
    }
  }
  return v;
}

// Compares part by part and the first difference decides: beta.2 sorts before beta.10 because 2
// and 10 compare as numbers. When the shared parts are equal the shorter list comes first, so beta
// precedes beta.1. An empty list is a release and sorts after any pre-release.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    bool na = all_digits(a[i]) && a[i].size() <= 18, nb = all_digits(b[i]) && b[i].size() <= 18;
    int c = 0;
    if (na && nb) {
      uint64_t x = std::stoull(a[i]), y = std::stoull(b[i]);
      c = x < y ? -1 : x > y ? 1 : 0;
    } else if (na != nb) {
      c = na ? -1 : 1;  // numeric identifiers sort first
    } else {
      c = a[i].compare(b[i]) < 0 ? -1 : a[i] == b[i] ? 0 : 1;
    }
    if (c) return c;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// ---- manifest and check ----

std::string text_member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool plain_hex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// ---- files ----

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void write_all(int fd, const char* data, size_t n) {
  for (size_t done = 0; done < n;) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) fail(errno == ENOSPC || errno == EDQUOT ? kDiskFull : fmt("更新写入失败（{}）", os_error(errno)));
    done += static_cast<size_t>(w);
  }
}

uint64_t free_bytes(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return UINT64_MAX;  // unknown: the writes will tell
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// The archive is checked as a whole before its tree is installed: the signature by the
// configuration's key, then the hash and size the manifest gave.
void verify_archive(const fs::path& file, const AppRelease& r, const std::string& public_key) {
  std::error_code ec;
  uint64_t size = fs::file_size(file, ec);
  if (ec) fail(kTruncated);
  if (size < r.size) fail(kTruncated);
  if (size != r.size) fail(kSizeMismatch);
  verify_file_signature(public_key, file, r.signature, kSignatureTexts);
  if (sha256_file(file) != to_lower_ascii(r.sha256)) fail(kHashMismatch);
}

// ---- archive entries ----

// "a/./b/" -> {"a","b"}; nullopt for an absolute path or one with "..".
std::optional<std::vector<std::string>> entry_parts(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  for (auto part : split(name, '/')) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    out.emplace_back(part);
  }
  return out;
}

// Compares whole components, so lib/vernair2/x is not inside lib/vernair, which a plain string
// prefix would accept.
bool starts_with_parts(const std::vector<std::string>& p, const std::vector<std::string>& prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

// Where a link's target lands, from the link's folder: only leading ".." may climb, so the
// answer does not depend on what other links in the tree point at.
std::optional<std::vector<std::string>> link_destination(std::vector<std::string> folder, std::string_view target) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  // From folder lib/vernair/bin the target ../x gives lib/vernair/x. The target x/../y is refused,
  // because x could itself be a link and .. would then climb from somewhere else. Climbing above
  // the archive's root is refused as well.
  bool climbing = true;
  for (auto part : split(target, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!climbing || folder.empty()) return std::nullopt;
      folder.pop_back();
      continue;
    }
    climbing = false;
    folder.emplace_back(part);
  }
  return folder;
}

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

ArchivePtr open_archive(const fs::path& file) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), file.c_str(), 1 << 16) != ARCHIVE_OK) fail(kBadArchive);
  return a;
}

// Unpacks the archive's application tree into `dest`, refusing anything that would land, or
// point, outside it.
void unpack_tree(const fs::path& archive_file, const fs::path& dest) {
  // First pass: every entry checked and the unpacked size known before a byte is written.
  const auto tree = *entry_parts(kTreeInArchive);
  uint64_t total = 0;
  {
    ArchivePtr a = open_archive(archive_file);
    archive_entry* e = nullptr;
    size_t entries = 0;
    // Paths of the links met so far. For lib/vernair/a/b the loop below looks up lib, lib/vernair
    // and lib/vernair/a, so an entry beneath an earlier link is refused; the full path itself is
    // not looked up.
    std::set<std::vector<std::string>> links;
    int r;
    while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
      if (++entries > kMaxEntries) fail(kBadArchive);
      const char* name = archive_entry_pathname(e);
      auto parts = entry_parts(name ? name : "");
      if (!parts) fail(kPathEscape);
      // Nothing is written through a link the archive itself made.
      for (size_t n = 1; n < parts->size(); ++n)
        if (links.count(std::vector<std::string>(parts->begin(), parts->begin() + static_cast<long>(n))))
          fail(kLinkEscape);
      bool inside = starts_with_parts(*parts, tree);
      if (archive_entry_hardlink(e)) fail(kOddEntry);
      auto type = archive_entry_filetype(e);
      if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(e);
        std::vector<std::string> folder(parts->begin(), parts->end() - (parts->empty() ? 0 : 1));
        auto to = link_destination(folder, target ? target : "");
        // A link inside the tree has to land inside it. One outside is not unpacked, so it need
        // only stay within the archive.
        if (!to || (inside && !starts_with_parts(*to, tree))) fail(kLinkEscape);
        links.insert(*parts);
      } else if (type == AE_IFREG) {
        total += static_cast<uint64_t>(std::max<la_int64_t>(0, archive_entry_size(e)));
      } else if (type != AE_IFDIR) {
        fail(kOddEntry);
      }
    }
    // ARCHIVE_WARN ends the loop as well, so an archive that only draws warnings is refused too.
    if (r != ARCHIVE_EOF) fail(kBadArchive);
  }
  if (total > kMaxUnpackedBytes) fail(kBadArchive);
  // Leaves a margin of 16 MiB. The parent is asked because `dest` is created further down and
  // statvfs needs an existing path.
  if (total + (16u << 20) > free_bytes(dest.parent_path())) fail(kDiskFull);

  // The reader only moves forward, so the second pass opens the file anew. It repeats no path
  // check: dereferencing entry_parts relies on the first pass having refused null names, absolute
  // paths and .. components.
  ArchivePtr a = open_archive(archive_file);
  archive_entry* e = nullptr;
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) fail(fmt("无法准备更新（{}）", ec.message()));
  int r;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    auto parts = *entry_parts(archive_entry_pathname(e));
    if (!starts_with_parts(parts, tree)) continue;
    fs::path target = dest;
    for (size_t i = tree.size(); i < parts.size(); ++i) target /= parts[i];
    auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) fail(fmt("无法准备更新（{}）", ec.message()));
      continue;
    }
    if (parts.size() == tree.size()) fail(kOddEntry);  // the tree itself must be a folder
    fs::create_directories(target.parent_path(), ec);
    if (ec) fail(fmt("无法准备更新（{}）", ec.message()));
    if (type == AE_IFLNK) {
      if (::symlink(archive_entry_symlink(e), target.c_str()) != 0)
        fail(fmt("无法准备更新（{}）", os_error(errno)));
      continue;
    }
    // Keeps just the executable bit of the archived mode: 0750 becomes 0755 and 0640 becomes 0644,
    // before the umask. Set-user-ID and similar bits are dropped.
    mode_t mode = (archive_entry_perm(e) & 0111) ? 0755 : 0644;
    // O_EXCL makes a path that appears twice fail instead of overwriting the first, and with
    // O_NOFOLLOW no link is followed at the last component.
    Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode)};
    if (out.fd < 0) fail(errno == ENOSPC ? kDiskFull : fmt("无法准备更新（{}）", os_error(errno)));
    char buf[1 << 16];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) write_all(out.fd, buf, static_cast<size_t>(n));
    if (n < 0) fail(kBadArchive);
    // Some file systems allocate blocks late, so a full disk can first show here. Other fsync
    // errors do not stop the update.
    if (::fsync(out.fd) != 0 && errno == ENOSPC) fail(kDiskFull);
  }
  if (r != ARCHIVE_EOF) fail(kBadArchive);
}

std::optional<std::string> release_version_in(const fs::path& dir) {
  std::ifstream in(dir / "release.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  Json j = parse_outside_json_or_discarded(ss.str());
  if (!j.is_object()) return std::nullopt;
  std::string v = text_member(j, "version");
  if (!parse_version(v)) return std::nullopt;
  return v;
}

// Swaps two folders in one step; where the file system cannot, two renames with the way
// back kept open.
void swap_in(const fs::path& fresh, const fs::path& current) {
  // The exchange needs both paths to exist on one file system. Afterwards `fresh` names the old
  // tree; the last rename below brings the fallback to the same result.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0) return;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) fail(fmt("安装更新失败（{}）", os_error(err)));
  fs::path aside = current.parent_path() / ("." + current.filename().string() + ".old");
  std::error_code ec;
  fs::remove_all(aside, ec);
  if (::rename(current.c_str(), aside.c_str()) != 0) fail(fmt("安装更新失败（{}）", os_error(errno)));
  if (::rename(fresh.c_str(), current.c_str()) != 0) {
    // Saved first, because the rename that puts the old tree back can overwrite errno.
    int e2 = errno;
    ::rename(aside.c_str(), current.c_str());
    fail(fmt("安装更新失败（{}）", os_error(e2)));
  }
  ::rename(aside.c_str(), fresh.c_str());  // the old tree goes where the caller removes it
}

}  // namespace

// Missing numbers count as zero, so 1.2 equals 1.2.0, and 1.10 follows 1.9. The pre-release parts
// matter only when the numbers are equal.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  size_t n = std::max(x->numbers.size(), y->numbers.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t p = i < x->numbers.size() ? x->numbers[i] : 0, q = i < y->numbers.size() ? y->numbers[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return compare_pre(x->pre, y->pre);
}

std::string release_platform() {
  struct utsname u {};
  std::string machine = ::uname(&u) == 0 ? u.machine : "x86_64";
  return "linux-" + machine;
}

std::vector<std::string> update_endpoints() {
  return {service_base("maker-download") + "/download/latest.json",
          service_base("github") + "/morvel-ai/vernair/releases/latest/download/latest.json"};
}

AppRelease parse_release_manifest(std::string_view text, const std::string& platform) {
  Json j = parse_outside_json_or_discarded(text);
  if (!j.is_object()) fail(kManifestFormat);
  AppRelease r;
  r.version = text_member(j, "version");
  if (!parse_version(r.version)) fail(kManifestFormat);
  r.notes = text_member(j, "notes");
  r.date = text_member(j, "pub_date");
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object()) fail(kManifestFormat);
  auto entry = platforms->find(platform);
  if (entry == platforms->end()) fail(kNoPlatform);
  if (!entry->is_object()) fail(kManifestFormat);
  r.url = text_member(*entry, "url");
  r.signature = text_member(*entry, "signature");
  r.sha256 = text_member(*entry, "sha256");
  auto size = entry->find("size");
  // A missing, negative or quoted size leaves r.size at 0, which the check below refuses. Later
  // steps use it for the space, progress and completeness checks.
  if (size != entry->end() && size->is_number_unsigned()) r.size = size->get<uint64_t>();
  if (!(r.url.starts_with("https://") || r.url.starts_with("http://")) || !plain_hex(r.sha256, 64) || r.size == 0)
    fail(kManifestFormat);
  // Comes last because `platforms` and `entry` are iterators into j and must not be used after the
  // move.
  r.raw = std::move(j);
  return r;
}

// The first endpoint with a usable manifest decides, even when it says that nothing is newer. The
// next one is asked after a network failure, a status outside 200 to 299 or a manifest that does
// not parse. A failure text from parsing replaces the general one and is raised at the end.
std::optional<AppRelease> check_app_update(const std::string& current, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last = kNoEndpoint;
  const auto endpoints = update_endpoints();
  size_t unpublished = 0;  // endpoints that answered that they have no manifest
  for (const auto& url : endpoints) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    HttpRequest req;
    req.url = url;
    req.options.total_timeout = left;
    req.options.connect_timeout = std::min(left, std::chrono::milliseconds(10000));
    req.options.max_body = 1 << 20;
    try {
      HttpResponse res = http_request(req);
      if (res.status == 404) ++unpublished;
      if (res.status < 200 || res.status > 299) continue;
      AppRelease r = parse_release_manifest(res.body, release_platform());
      auto order = compare_versions(r.version, current);
      if (!order || *order <= 0) return std::nullopt;
      return r;
    } catch (const NetFailure&) {
      // The next endpoint may answer.
    } catch (const Failure& f) {
      last = f.what();
    }
  }
  // Both reached and neither publishes a release: nothing to update to.
  if (unpublished == endpoints.size()) return std::nullopt;
  fail(last);
}

std::optional<InstalledTree> installed_tree_of(const fs::path& exe) {
  fs::path dir = exe.parent_path();
  auto version = release_version_in(dir);
  if (!version) return std::nullopt;
  return InstalledTree{dir, *version};
}

// The first call has to happen before an install, as that is when the link is read. The path is
// empty when it cannot be read.
fs::path own_executable() {
  // Read once: after an update the running image's own link names the replaced tree.
  static const fs::path exe = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }();
  return exe;
}

// The parent needs write access too, because the staging folder is created there and the swap
// renames entries in it.
void require_writable(const InstalledTree& tree) {
  if (::access(tree.dir.c_str(), W_OK) != 0 || ::access(tree.dir.parent_path().c_str(), W_OK) != 0) fail(kReadOnly);
}

// Bytes gather in a .part file across up to three attempts, with `have` as the count written so
// far. With a size of 100 and a break at 40, the next attempt asks for bytes=40-: a 206 answer
// continues at offset 40, while a 200 answer empties the file and begins at 0. The file gets its
// final name once verify_archive has accepted it.
fs::path download_app_update(const AppRelease& r, const fs::path& work, const std::string& public_key,
                             const DownloadEvents& events) {
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) fail(fmt("无法准备更新（{}）", ec.message()));
  if (r.size + (16u << 20) > free_bytes(work)) fail(kDiskFull);
  if (r.size > kMaxArchiveBytes) fail(kSizeMismatch);
  fs::path part = work / ("vernair-" + r.version + ".part");
  fs::path done = work / ("vernair-" + r.version + ".tar.gz");
  fs::remove(part, ec);
  fs::remove(done, ec);
  struct DropPart {
    const fs::path& p;
    bool keep = false;
    ~DropPart() {
      std::error_code e;
      if (!keep) fs::remove(p, e);
    }
  } drop{part};

  if (events.started) events.started(r.size);
  uint64_t have = 0;
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts && have < r.size; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // No O_TRUNC, so bytes from the previous attempt stay. A new descriptor starts at offset 0,
    // which is why on_head seeks to `have`.
    Fd out{::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)};
    if (out.fd < 0) fail(fmt("无法准备更新（{}）", os_error(errno)));
    HttpRequest req;
    req.url = r.url;
    if (have) req.headers.emplace_back("Range", fmt("bytes={}-", have));
    req.options.max_body = 0;
    req.options.read_timeout = std::chrono::seconds(30);
    bool over = false;
    long status = 0;
    uint64_t pending = 0;  // progress not yet reported
    std::string write_error;  // the callbacks run inside the HTTP client: they never throw
    req.on_head = [&](const HttpResponse& head) {
      status = head.status;
      // A server that ignores the range starts from the first byte again.
      if (status == 200 && have) {
        if (::ftruncate(out.fd, 0) != 0) write_error = fmt("更新写入失败（{}）", os_error(errno));
        have = 0;
      }
      ::lseek(out.fd, static_cast<off_t>(have), SEEK_SET);
    };
    req.on_chunk = [&](std::string_view chunk) {
      if (!write_error.empty() || (status != 200 && status != 206)) return false;
      // Tested before writing, so the file never grows past r.size: with 90 of 100 bytes held, a
      // chunk of 20 is refused.
      if (have + chunk.size() > r.size) {
        over = true;
        return false;
      }
      try {
        write_all(out.fd, chunk.data(), chunk.size());
      } catch (const Failure& f) {
        write_error = f.what();
        return false;
      }
      have += chunk.size();
      pending += chunk.size();
      // progress receives the bytes since its last call, not a running total, in steps of at least
      // 256 KiB until the final byte.
      if (events.progress && (pending >= (256u << 10) || have == r.size)) {
        events.progress(pending);
        pending = 0;
      }
      return true;
    };
    bool broken = false;
    try {
      http_request(req);
    } catch (const NetFailure&) {
      broken = true;
    }
    if (pending && events.progress) events.progress(pending);
    if (!write_error.empty()) fail(write_error);
    if (broken) continue;  // resumed from `have` on the next attempt
    if (over) fail(kSizeMismatch);
    if (status == 416 || status >= 400) {
      if (status >= 500) continue;
      fail(kTruncated);
    }
  }
  if (have < r.size) fail(kTruncated);
  verify_archive(part, r, public_key);
  if (::rename(part.c_str(), done.c_str()) != 0) fail(fmt("无法准备更新（{}）", os_error(errno)));
  drop.keep = true;
  if (events.finished) events.finished();
  return done;
}

// The order matters: write access is tested before any work, the archive is verified before it is
// opened, and the unpacked tree is checked before the swap. Up to swap_in, the unpacking writes to
// the staging folder and not to the installed one.
void install_app_update(const fs::path& archive_file, const AppRelease& r, const InstalledTree& tree,
                        const std::string& public_key) {
  require_writable(tree);
  // The file waited in the data folder since it was checked: it is checked again.
  verify_archive(archive_file, r, public_key);
  // A sibling of the installed folder, for example /opt/.vernair.new beside /opt/vernair, so that
  // both lie in one parent and can be exchanged by rename.
  fs::path staging = tree.dir.parent_path() / ("." + tree.dir.filename().string() + ".new");
  std::error_code ec;
  fs::remove_all(staging, ec);
  struct DropStaging {
    const fs::path& p;
    ~DropStaging() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } drop{staging};
  unpack_tree(archive_file, staging);
  if (!fs::is_regular_file(fs::symlink_status(staging / "vernair", ec)) || ::access((staging / "vernair").c_str(), X_OK) != 0)
    fail(kNotTheApp);
  // An older archive signed long ago must not come back under a newer version's name.
  auto inner = release_version_in(staging);
  if (!inner) fail(kNotTheApp);
  auto newer = compare_versions(*inner, tree.version);
  // With 1.2.0 installed and a manifest for 1.3.0, an archive holding 1.1.0 fails the second test
  // and one holding 1.2.5 the last. An optional without a value is unequal to 0, so an r.version
  // that does not parse is refused too.
  if (!newer || *newer <= 0 || compare_versions(*inner, r.version) != 0) fail(kDowngrade);
  swap_in(staging, tree.dir);
  // `staging` now holds the old tree; DropStaging removes it.
}

}  // namespace vernair
