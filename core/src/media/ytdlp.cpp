#include "media/ytdlp.h"

#include "base/commands.h"
#include "library/lib.h"
#include "base/model.h"
#include "net/net.h"
#include "media/offline.h"
#include "base/process.h"
#include "base/services.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>

namespace vernair {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChecksums = "SHA2-256SUMS";
constexpr std::chrono::hours kCheckEvery{24};
constexpr std::chrono::milliseconds kPoll{300};

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The digest listed for `file` in a "<hex>  <name>" list (a "*" before the name marks
// binary mode in such lists and is not part of the name).
std::optional<std::string> listed_digest(std::string_view list, const std::string& file) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    std::string line = trim(list.substr(start, end - start));
    start = end + 1;
    auto sp = line.find_first_of(" \t");
    if (sp == std::string::npos) continue;
    std::string hex = line.substr(0, sp);
    std::string name = trim(std::string_view(line).substr(sp));
    if (!name.empty() && name[0] == '*') name.erase(0, 1);
    if (name == file && is_hex64(hex)) return to_lower_ascii(hex);
  }
  return std::nullopt;
}

bool executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Checked within the last day; a marker dated in the future (a clock that went back)
// does not count.
bool checked_recently(const fs::path& marker) {
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) return false;
  std::time_t now = std::time(nullptr);
  auto age = std::chrono::seconds(now - st.st_mtime);
  return age >= std::chrono::seconds(-300) && age < kCheckEvery;
}

void write_marker(const fs::path& marker, const std::string& digest) {
  fs::path tmp = marker;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << digest << "\n";
    if (!out) return;  // the next run checks again; nothing else depends on it
  }
  std::error_code ec;
  fs::rename(tmp, marker, ec);
  if (ec) fs::remove(tmp, ec);
}

std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

[[noreturn]] void fail_install(const std::string& why) { fail(fmt("无法安装 yt-dlp：{}", why)); }

// Fetches the release's digest list and answers the digest published for our file.
std::string published_digest(const std::atomic<bool>* cancel) {
  RequestOptions o;
  o.cancel = cancel;
  o.max_body = size_t{1} << 20;
  o.total_timeout = std::chrono::seconds(30);
  HttpResponse r;
  try {
    r = get_with_retry(ytdlp_release_url(kChecksums), o);
  } catch (const Failure& f) {
    if (std::string(f.what()) == kCancelled) throw;
    fail_install(fmt("取不到发布的 SHA-256 校验清单（{}）", f.what()));
  }
  auto digest = listed_digest(r.body, ytdlp_asset());
  if (!digest) fail_install(fmt("发布的校验清单里没有 {}", ytdlp_asset()));
  return *digest;
}

// Downloads the release file next to the tool, checks its digest and only then makes it
// executable under the tool's name. A file that does not match is deleted.
void install_verified(const fs::path& data_dir, const std::string& want, const std::atomic<bool>* cancel,
                      const FractionProgress& on_progress) {
  fs::path tool = ytdlp_path(data_dir);
  fs::path tmp = tool;
  tmp += ".download";
  try {
    download_with_progress(ytdlp_release_url(ytdlp_asset()), tmp, cancel, [&](uint64_t got, std::optional<uint64_t> total) {
      if (on_progress) on_progress(total && *total > 0 ? std::optional<double>(double(got) / double(*total)) : std::nullopt);
    });
  } catch (const Failure& f) {
    if (std::string(f.what()) == kCancelled) throw;
    fail_install(f.what());
  }
  std::error_code ec;
  std::string got;
  try {
    got = sha256_file(tmp);
  } catch (const Failure&) {
    fs::remove(tmp, ec);
    throw;
  }
  if (got != want) {
    fs::remove(tmp, ec);
    fail_install("下载的文件与发布的 SHA-256 校验值不符，已拒绝使用");
  }
  if (::chmod(tmp.c_str(), 0755) != 0) {
    int err = errno;
    fs::remove(tmp, ec);
    fail_install(std::strerror(err));
  }
  fs::rename(tmp, tool, ec);
  if (ec) {
    fs::remove(tmp, ec);
    fail_install(ec.message());
  }
}

}  // namespace

bool is_cookie_browser_id(std::string_view id) {
  for (const char* b : {"chrome", "chromium", "edge", "firefox", "brave", "opera", "vivaldi", "safari"})
    if (id == b) return true;
  return false;
}

std::string ytdlp_asset() {
  struct utsname u {};
  std::string m = ::uname(&u) == 0 ? u.machine : "";
  if (m == "x86_64" || m == "amd64") return "yt-dlp_linux";
  if (m == "aarch64" || m == "arm64") return "yt-dlp_linux_aarch64";
  if (m.rfind("armv7", 0) == 0) return "yt-dlp_linux_armv7l";
  // Elsewhere the zip application, which runs on the system's Python.
  return "yt-dlp";
}

std::string ytdlp_release_url(const std::string& file) {
  return service_base("github") + "/yt-dlp/yt-dlp/releases/latest/download/" + file;
}

fs::path ytdlp_path(const fs::path& data_dir) { return data_dir / "bin" / "yt-dlp"; }
fs::path ytdlp_marker(const fs::path& data_dir) { return data_dir / "bin" / "yt-dlp.checked"; }

fs::path ensure_ytdlp(const fs::path& data_dir, const std::atomic<bool>* cancel, const FractionProgress& on_progress) {
  std::lock_guard g(install_mutex());
  fs::path tool = ytdlp_path(data_dir);
  fs::path marker = ytdlp_marker(data_dir);
  bool present = executable_file(tool);
  if (present && checked_recently(marker)) return tool;

  std::error_code ec;
  fs::create_directories(tool.parent_path(), ec);
  if (ec) fail_install(ec.message());

  if (!present) {
    std::string want = published_digest(cancel);
    install_verified(data_dir, want, cancel, on_progress);
    write_marker(marker, want);
    return tool;
  }

  // The daily check: a failure keeps the verified copy we have and waits for tomorrow.
  std::string have;
  try {
    have = sha256_file(tool);
    std::string want = published_digest(cancel);
    if (want != have) {
      install_verified(data_dir, want, cancel, on_progress);
      have = want;
    }
  } catch (const Failure& f) {
    if (std::string(f.what()) == kCancelled) throw;
    std::fprintf(stderr, "Vernair: yt-dlp update check failed: %s\n", f.what());
  }
  write_marker(marker, have);
  return tool;
}

namespace {

struct RunResult {
  proc::ExitStatus status;
  std::string out;
  std::string err;  // the last part of standard error
  bool bot_check = false;
};

bool is_bot_check(std::string_view line) {
  std::string l = to_lower_ascii(line);
  return l.find("not a bot") != std::string::npos;
}

// A JavaScript runtime for YouTube's player code: yt-dlp finds deno by itself; node and
// bun it only uses when told.
std::vector<std::string> js_runtime_args() {
  for (auto& dir : tool_search_dirs()) {
    if (executable_file(dir / "deno")) return {};
    for (const char* name : {"node", "bun"})
      if (executable_file(dir / name)) return {"--js-runtimes", std::string(name) + ":" + (dir / name).string()};
  }
  return {};
}

std::string proxy_for_child() {
  std::string p = effective_proxy();
  if (!p.empty() && p.find("://") == std::string::npos) p = "http://" + p;
  return p;
}

RunResult run_once(const fs::path& tool, const std::vector<std::string>& args, const YtdlpRunOptions& opts,
                   const std::string& browser) {
  proc::SpawnOptions o;
  o.program = tool.string();
  o.in = proc::Stdio::Null;
  o.args = {"--ignore-config"};
  for (auto& a : js_runtime_args()) o.args.push_back(a);
  if (!browser.empty()) {
    o.args.push_back("--cookies-from-browser");
    o.args.push_back(browser);
  }
  o.args.insert(o.args.end(), args.begin(), args.end());
  if (std::string path = tool_path_env(); !path.empty()) o.env.emplace_back("PATH", path);
  // Through the environment, not the command line, where other users could read it.
  if (std::string proxy = proxy_for_child(); !proxy.empty())
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) o.env.emplace_back(name, proxy);

  proc::Child child;
  try {
    child = proc::Child::spawn(o);
  } catch (const std::system_error& e) {
    fail(fmt("无法启动 yt-dlp：{}", std::strerror(e.code().value())));
  }

  RunResult res;
  std::string pending[2];
  int fds[2] = {child.stdout_fd(), child.stderr_fd()};
  bool open[2] = {true, true};
  auto started = std::chrono::steady_clock::now();
  auto line_out = [&](int which, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (which == 1 && is_bot_check(line)) res.bot_check = true;
    if (opts.on_line) opts.on_line(line);
  };
  auto stop_if_needed = [&] {
    if (opts.cancel && opts.cancel->load()) {
      child.kill_and_wait();
      fail(kCancelled);
    }
    if (opts.limit && std::chrono::steady_clock::now() - started >= *opts.limit) {
      child.kill_and_wait();
      fail(opts.timeout_message);
    }
  };

  char buf[16384];
  while (open[0] || open[1]) {
    stop_if_needed();
    struct pollfd p[2];
    int which[2];
    int n = 0;
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        p[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    int r = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(kPoll.count()));
    if (r < 0 && errno != EINTR) fail(fmt("yt-dlp 的输出读取失败：{}", std::strerror(errno)));
    for (int k = 0; k < n && r > 0; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = which[k];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        open[i] = false;
        if (!pending[i].empty()) line_out(i, pending[i]);
        pending[i].clear();
        continue;
      }
      std::string_view data(buf, static_cast<size_t>(got));
      if (i == 0) res.out.append(data);
      else {
        res.err.append(data);
        // Only the end of standard error is needed for the message.
        if (res.err.size() > (size_t{1} << 16)) res.err.erase(0, res.err.size() - (size_t{1} << 15));
      }
      pending[i].append(data);
      size_t pos;
      while ((pos = pending[i].find('\n')) != std::string::npos) {
        line_out(i, std::string_view(pending[i]).substr(0, pos));
        pending[i].erase(0, pos + 1);
      }
    }
  }
  for (;;) {
    stop_if_needed();
    if (auto st = child.wait_for(kPoll)) {
      res.status = *st;
      break;
    }
  }
  return res;
}

// yt-dlp's own reason for a failed run: its last "ERROR:" line, shortened.
std::string run_error(const RunResult& r) {
  std::string reason;
  size_t start = 0;
  while (start < r.err.size()) {
    size_t end = r.err.find('\n', start);
    if (end == std::string::npos) end = r.err.size();
    std::string line = trim(std::string_view(r.err).substr(start, end - start));
    start = end + 1;
    if (line.rfind("ERROR:", 0) == 0) reason = trim(std::string_view(line).substr(6));
  }
  if (reason.empty()) {
    if (r.status.signal) return fmt("yt-dlp 异常退出（信号 {}）", r.status.signal);
    return fmt("yt-dlp 运行失败（退出码 {}）", r.status.code);
  }
  if (reason.size() > 400) reason = lossy_utf8(std::string_view(reason).substr(0, 400)) + "…";
  return fmt("yt-dlp 运行失败：{}", lossy_utf8(reason));
}

bool succeeded(const RunResult& r) { return r.status.code == 0 && r.status.signal == 0; }

}  // namespace

std::string run_ytdlp(const fs::path& data_dir, const std::vector<std::string>& args, const YtdlpRunOptions& opts) {
  fs::path tool = ensure_ytdlp(data_dir, opts.cancel, opts.on_tool_progress);
  RunResult r = run_once(tool, args, opts, "");
  if (succeeded(r)) return r.out;
  if (r.bot_check) {
    // Copied once; the slot is not held while the tool runs.
    std::string browser = cookie_browser();
    if (!is_cookie_browser_id(browser)) fail(kBotCheckMessage);
    r = run_once(tool, args, opts, browser);
    if (succeeded(r)) return r.out;
    if (r.bot_check) fail(kBotCheckMessage);
  }
  fail(run_error(r));
}

namespace {

bool valid_video_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// Partial files yt-dlp leaves for stem "x" with one format: "x.m4a.part",
// "x.m4a.part-Frag3", "x.m4a.ytdl". The files of another episode whose id merely begins
// with "x." ("x.y.m4a.part") have one more piece and are not matched.
bool is_partial_of(const std::string& name, const std::string& stem) {
  if (name.size() <= stem.size() + 1 || name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '.') return false;
  std::string rest = name.substr(stem.size() + 1);
  size_t frag = rest.find(".part-Frag");
  if (frag != std::string::npos) rest = rest.substr(0, frag);
  else if (rest.size() > 5 && rest.compare(rest.size() - 5, 5, ".part") == 0) rest.resize(rest.size() - 5);
  else if (rest.size() > 5 && rest.compare(rest.size() - 5, 5, ".ytdl") == 0) rest.resize(rest.size() - 5);
  else return false;
  if (rest.empty()) return false;
  for (char c : rest)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

void remove_partials(const fs::path& dir, const std::string& stem) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_partial_of(name, stem)) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

// The finished file of the stem when yt-dlp did not name it: the newest "stem.ext".
std::optional<fs::path> find_finished(const fs::path& dir, const std::string& stem) {
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() <= stem.size() + 1 || name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '.') continue;
    std::string ext = name.substr(stem.size() + 1);
    if (ext.empty() || ext.find('.') != std::string::npos || ext == "part" || ext == "ytdl") continue;
    std::error_code e2;
    if (!fs::is_regular_file(it->path(), e2)) continue;
    auto t = fs::last_write_time(it->path(), e2);
    if (!best || t > best_time) {
      best = it->path();
      best_time = t;
    }
  }
  return best;
}

std::optional<double> progress_number(const std::string& s) {
  if (s.empty() || s == "NA" || s == "None") return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0' || !(v >= 0)) return std::nullopt;
  return v;
}

constexpr std::string_view kProgressMark = "vernair-progress ";
constexpr std::string_view kFileMark = "vernair-file ";

}  // namespace

fs::path download_youtube_audio(const fs::path& data_dir, const std::string& video_id, const fs::path& dest_stem,
                                const std::atomic<bool>* cancel, const FractionProgress& on_progress) {
  if (!valid_video_id(video_id)) fail("视频 id 无效");
  fs::path dir = dest_stem.parent_path();
  std::string stem = dest_stem.filename().string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fail(fmt("无法创建下载文件夹：{}", ec.message()));

  // "%" starts a field in yt-dlp's output templates; a literal one is written twice.
  std::string out_template = replace_all(dest_stem.string(), "%", "%%") + ".%(ext)s";
  std::vector<std::string> args = {
      "--no-playlist", "--no-mtime", "--newline", "--progress",
      "--progress-template",
      "download:vernair-progress %(progress.downloaded_bytes)s %(progress.total_bytes)s "
      "%(progress.total_bytes_estimate)s",
      "-f", "bestaudio[ext=m4a]/bestaudio/best",
      "-o", out_template,
      "--print", "after_move:vernair-file %(filepath)s",
      "--", service_base("youtube") + "/watch?v=" + video_id};

  std::optional<fs::path> named;
  YtdlpRunOptions opts;
  opts.cancel = cancel;
  opts.on_line = [&](std::string_view line) {
    if (line.substr(0, kProgressMark.size()) == kProgressMark) {
      std::string rest(line.substr(kProgressMark.size()));
      std::vector<std::string> parts;
      size_t start = 0;
      while (start <= rest.size()) {
        size_t sp = rest.find(' ', start);
        if (sp == std::string::npos) sp = rest.size();
        parts.push_back(rest.substr(start, sp - start));
        start = sp + 1;
      }
      double got = parts.size() > 0 ? progress_number(parts[0]).value_or(-1) : -1;
      double total = parts.size() > 1 ? progress_number(parts[1]).value_or(-1) : -1;
      if (total <= 0 && parts.size() > 2) total = progress_number(parts[2]).value_or(-1);
      if (on_progress) {
        if (got >= 0 && total > 0) on_progress(std::min(1.0, got / total));
        else on_progress(std::nullopt);
      }
    } else if (line.substr(0, kFileMark.size()) == kFileMark) {
      named = fs::path(std::string(line.substr(kFileMark.size())));
    }
  };
  try {
    run_ytdlp(data_dir, args, opts);
  } catch (...) {
    remove_partials(dir, stem);
    throw;
  }
  // Only a file of our own stem in our folder is taken, whatever the tool printed.
  if (named && named->parent_path() == dir && named->stem().string() == stem && fs::is_regular_file(*named, ec))
    return *named;
  if (auto found = find_finished(dir, stem)) return *found;
  fail("yt-dlp 没有生成音频文件");
}

namespace cmd {

Json prepare_youtube(AppHandle&, AppState& s) {
  ensure_ytdlp(s.data_dir);
  return nullptr;
}

}  // namespace cmd

}  // namespace vernair
