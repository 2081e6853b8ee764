// The agent kinds and their command lines, the private working folder, the environment
// agent processes start with, and the tail of their standard error.
#include "ai/agents.h"

#include "media/offline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vernair {

namespace fs = std::filesystem;

// ---- Kinds ---------------------------------------------------------------------------

namespace {

struct KindRow {
  AgentKind kind;
  const char* text;
  const char* display;
  const char* program;
  AgentProtocol protocol;
};

constexpr KindRow kRows[] = {
    {AgentKind::Claude, "claude", "Claude Code", "claude", AgentProtocol::ClaudeStreamJson},
    {AgentKind::Codex, "codex", "Codex", "codex", AgentProtocol::CodexAppServer},
    {AgentKind::Antigravity, "antigravity", "Antigravity CLI", "agy", AgentProtocol::Acp},
    {AgentKind::Gemini, "gemini", "Gemini CLI", "gemini", AgentProtocol::Acp},
    {AgentKind::Qwen, "qwen", "Qwen Code", "qwen", AgentProtocol::Acp},
    {AgentKind::Kimi, "kimi", "Kimi Code", "kimi", AgentProtocol::Acp},
    {AgentKind::OpenCode, "opencode", "OpenCode", "opencode", AgentProtocol::Acp},
};

const KindRow& row(AgentKind k) { return kRows[static_cast<int>(k)]; }

[[noreturn]] void fail_os(const std::string& what, int e) { fail(fmt("{}：{}", what, std::strerror(e))); }

}  // namespace

std::optional<AgentKind> parse_agent_kind(std::string_view text) {
  for (auto& r : kRows)
    if (text == r.text) return r.kind;
  return std::nullopt;
}
const char* agent_kind_text(AgentKind k) { return row(k).text; }
const char* agent_display_name(AgentKind k) { return row(k).display; }
const char* agent_program_name(AgentKind k) { return row(k).program; }
AgentProtocol agent_protocol(AgentKind k) { return row(k).protocol; }

std::optional<fs::path> find_agent_program(AgentKind kind) {
  for (auto& dir : tool_search_dirs()) {
    fs::path p = dir / agent_program_name(kind);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  return std::nullopt;
}

bool system_fits_argument(std::string_view system) { return system.size() + 1 <= kMaxArgumentBytes; }

std::vector<std::string> agent_args(AgentKind kind, const std::string& system, const std::string& model) {
  switch (kind) {
    case AgentKind::Claude: {
      std::vector<std::string> a = {"-p",
                                    "--input-format",
                                    "stream-json",
                                    "--output-format",
                                    "stream-json",
                                    "--verbose",
                                    "--include-partial-messages",
                                    "--tools",
                                    "",
                                    "--strict-mcp-config",
                                    "--no-session-persistence",
                                    "--system-prompt",
                                    system_fits_argument(system) ? system : std::string()};
      if (!model.empty()) {
        a.push_back("--model");
        a.push_back(model);
      }
      return a;
    }
    case AgentKind::Codex: return {"app-server"};
    case AgentKind::Antigravity:
      return {"acp", "--agent", "vernair", "--include-default-customizations=false", "--disable-telemetry"};
    case AgentKind::Gemini:
    case AgentKind::Qwen: return {"--acp"};
    case AgentKind::Kimi:
    case AgentKind::OpenCode: return {"acp"};
  }
  return {};
}

// ---- Working folder and environment ------------------------------------------------------

namespace {

// Creates the folder 0700 or accepts an existing one that is a real folder of this user
// (narrowing its mode); opened without following a link so the checks are on the folder
// itself.
void ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail_os(fmt("无法创建本机 AI 的工作文件夹 {}", dir.string()), errno);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      fail(fmt("本机 AI 的工作文件夹 {} 是一个链接，为安全起见不使用它", dir.string()));
    if (e == ENOTDIR) fail(fmt("本机 AI 的工作文件夹 {} 不是文件夹", dir.string()));
    fail_os(fmt("无法打开本机 AI 的工作文件夹 {}", dir.string()), e);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    fail_os(fmt("无法打开本机 AI 的工作文件夹 {}", dir.string()), e);
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    fail(fmt("本机 AI 的工作文件夹 {} 属于其他用户，为安全起见不使用它", dir.string()));
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    int e = errno;
    ::close(fd);
    fail_os(fmt("无法收紧本机 AI 的工作文件夹 {} 的权限", dir.string()), e);
  }
  ::close(fd);
}

}  // namespace

fs::path agent_work_dir() {
  uid_t uid = ::geteuid();
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && rt[0] == '/') {
    struct stat st {};
    if (::lstat(rt, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0) {
      fs::path dir = fs::path(rt) / "vernair-agent";
      ensure_private_dir(dir);
      return dir;
    }
  }
  const char* t = std::getenv("TMPDIR");
  fs::path base = (t && *t) ? fs::path(t) : fs::path("/tmp");
  std::error_code ec;
  if (!base.is_absolute()) base = fs::absolute(base, ec);
  fs::create_directories(base, ec);
  if (ec) fail_os(fmt("无法创建临时文件夹 {}", base.string()), ec.value());
  fs::path dir = base / fmt("vernair-agent-{}", static_cast<unsigned long>(uid));
  ensure_private_dir(dir);
  return dir;
}

proc::SpawnOptions agent_command_env(const fs::path& program) {
  proc::SpawnOptions o;
  o.program = program.string();
  if (std::string path = tool_path_env(); !path.empty()) o.env.emplace_back("PATH", path);
  if (std::string proxy = effective_proxy(); !proxy.empty()) {
    o.env.emplace_back("HTTPS_PROXY", proxy);
    o.env.emplace_back("HTTP_PROXY", proxy);
  }
  return o;
}

void write_antigravity_agent_file(const fs::path& work_dir) {
  const std::string what = "无法写入 Antigravity 的配置文件";
  int dfd = ::open(work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) fail_os(what, errno);
  for (const char* name : {".agents", "agents", "vernair"}) {
    if (::mkdirat(dfd, name, 0700) != 0 && errno != EEXIST) {
      int e = errno;
      ::close(dfd);
      fail_os(what, e);
    }
    int next = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(dfd);
    if (next < 0) fail_os(what, e);
    dfd = next;
  }
  // A fresh file renamed over agent.md: whatever a planted name points to stays untouched.
  static std::atomic<unsigned> counter{0};
  std::string tmp = fmt(".agent.md.{}.{}", static_cast<long>(::getpid()), counter.fetch_add(1));
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    ::close(dfd);
    fail_os(what, e);
  }
  std::string_view content = kAntigravityAgentFile;
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlinkat(dfd, tmp.c_str(), 0);
      ::close(dfd);
      fail_os(what, e);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  if (::renameat(dfd, tmp.c_str(), dfd, "agent.md") != 0) {
    int e = errno;
    ::unlinkat(dfd, tmp.c_str(), 0);
    ::close(dfd);
    fail_os(what, e);
  }
  ::close(dfd);
}

// ---- Standard-error tail ---------------------------------------------------------------

void StderrTail::append(std::string_view line) {
  std::lock_guard g(m_);
  buf_.append(line);
  buf_ += '\n';
  if (buf_.size() > 4000) {
    size_t start = buf_.size() - 2000;
    while (start < buf_.size() && (static_cast<unsigned char>(buf_[start]) & 0xC0) == 0x80) ++start;
    buf_.erase(0, start);
  }
}

std::string StderrTail::text() const {
  std::lock_guard g(m_);
  return buf_;
}

std::string StderrTail::last_line() const {
  std::lock_guard g(m_);
  size_t end = buf_.size();
  while (end > 0) {
    size_t stop = buf_[end - 1] == '\n' ? end - 1 : end;
    size_t nl = stop == 0 ? std::string::npos : buf_.rfind('\n', stop - 1);
    size_t start = nl == std::string::npos ? 0 : nl + 1;
    std::string line = buf_.substr(start, stop - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!trim(line).empty()) return first_chars(line, 200);
    end = start;
  }
  return "";
}

}  // namespace vernair
