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

// Turns an agent kind into what a launch needs: program, arguments, a private folder to run in and
// changes to the inherited environment. One table holds the names and protocol of each kind and
// serves lookups in both directions. agent_command_env gets a program path rather than a kind, so
// it recovers the kind from the file name, walks the variables declared here and marks the
// unlisted ones for removal before adding its own. The private folders are opened without
// following links and then handled through their descriptors. Error output is kept separately as a
// bounded tail behind a mutex.
extern char** environ;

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

// The rows must stay in the order of the AgentKind values, because row() uses the value as an
// index. A row out of place would give one agent the program and protocol of another.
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

// Takes the error number as an argument because calls made in between, such as close, may change
// errno. Callers save it first.
[[noreturn]] void fail_os(const std::string& what, int e) { fail(fmt("{}：{}", what, std::strerror(e))); }

}  // namespace

// The match is exact and case-sensitive: "claude" is found, "Claude" is not.
std::optional<AgentKind> parse_agent_kind(std::string_view text) {
  for (auto& r : kRows)
    if (text == r.text) return r.kind;
  return std::nullopt;
}
const char* agent_kind_text(AgentKind k) { return row(k).text; }
const char* agent_display_name(AgentKind k) { return row(k).display; }
const char* agent_program_name(AgentKind k) { return row(k).program; }
AgentProtocol agent_protocol(AgentKind k) { return row(k).protocol; }

// The first search folder with a match wins, so their order decides between two installations.
// stat follows links, so a linked program is accepted while a folder of that name is passed over.
std::optional<fs::path> find_agent_program(AgentKind kind) {
  for (auto& dir : tool_search_dirs()) {
    fs::path p = dir / agent_program_name(kind);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  return std::nullopt;
}

// The extra byte is the terminating zero: with a limit of 10, a text of 9 bytes fits and one of 10
// does not.
bool system_fits_argument(std::string_view system) { return system.size() + 1 <= kMaxArgumentBytes; }

// Only the Claude Code arguments carry the system text and model; for the other kinds both
// parameters are ignored here.
std::vector<std::string> agent_args(AgentKind kind, const std::string& system, const std::string& model) {
  switch (kind) {
    case AgentKind::Claude: {
      // A system text over the limit is not passed, since an oversized argument would make the
      // start fail. system_fits_argument tells callers whether it went along.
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
      // Without a model the option is left out and the tool makes its own choice.
      if (!model.empty()) {
        a.push_back("--model");
        a.push_back(model);
      }
      return a;
    }
    case AgentKind::Codex: {
      // Its own switches for the tools that run commands, read files or hand work to
      // sub-agents; what is left (approvals, file changes) asks and is declined.
      std::vector<std::string> a = {"app-server"};
      // The switch is repeated for each name, so features a and b become --disable a --disable b.
      for (const char* f : kCodexDisabledFeatures) {
        a.push_back("--disable");
        a.push_back(f);
      }
      return a;
    }
    case AgentKind::Antigravity:
      return {"acp", "--agent", "vernair", "--include-default-customizations=false", "--disable-telemetry"};
    case AgentKind::Gemini: return {"--acp"};
    // Qwen Code runs commands it deems read-only without asking, even in its plan mode:
    // the tools that act are left out altogether.
    case AgentKind::Qwen: {
      std::vector<std::string> a = {"--acp"};
      for (const char* t : kQwenExcludedTools) {
        a.push_back("--exclude-tools");
        a.push_back(t);
      }
      return a;
    }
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
  // An existing name is no error yet, as the checks below decide whether it can be used. A new
  // folder gets its narrow mode at creation, so it is at no moment open to others.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail_os(fmt("无法创建本机 AI 的工作文件夹 {}", dir.string()), errno);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved before lstat can overwrite it. The link test only picks the message and comes before
    // ENOTDIR, because opening a link with these flags may report that same error.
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
  // The owner must be checked before the mode: another user's folder could be opened up again by
  // that user at any time.
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    fail(fmt("本机 AI 的工作文件夹 {} 属于其他用户，为安全起见不使用它", dir.string()));
  }
  // 077 covers the group and other bits: 0755 leaves 055 and is narrowed, while 0700 leaves 0 and
  // needs no change.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    int e = errno;
    ::close(fd);
    fail_os(fmt("无法收紧本机 AI 的工作文件夹 {} 的权限", dir.string()), e);
  }
  ::close(fd);
}

}  // namespace

// Prefers the user's runtime folder and otherwise uses the temporary one. The folder is created
// and checked on every call, and a failed check throws instead of moving on to another place.
fs::path agent_work_dir() {
  uid_t uid = ::geteuid();
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && rt[0] == '/') {
    struct stat st {};
    // lstat does not follow links, so a linked runtime folder fails this test and the temporary
    // folder is used. The same happens if it has another owner or any group or other access.
    if (::lstat(rt, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0) {
      fs::path dir = fs::path(rt) / "vernair-agent";
      ensure_private_dir(dir);
      return dir;
    }
  }
  const char* t = std::getenv("TMPDIR");
  fs::path base = (t && *t) ? fs::path(t) : fs::path("/tmp");
  std::error_code ec;
  // The result serves as a working folder and in messages, so it should not depend on the current
  // folder.
  if (!base.is_absolute()) base = fs::absolute(base, ec);
  fs::create_directories(base, ec);
  if (ec) fail_os(fmt("无法创建临时文件夹 {}", base.string()), ec.value());
  // The temporary folder may be shared between users, so the user number keeps their folders
  // apart. The runtime folder above already belongs to one user.
  fs::path dir = base / fmt("vernair-agent-{}", static_cast<unsigned long>(uid));
  ensure_private_dir(dir);
  return dir;
}

namespace {

// substr stops at the end of a shorter text, so "LC" is compared whole with "LC_" and does not
// match.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// What every tool needs to find itself, its login and its settings.
bool common_agent_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "HOME", "PATH", "USER", "LOGNAME", "LANG", "LANGUAGE", "TMPDIR", "TZ", "DBUS_SESSION_BUS_ADDRESS",
      "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY",
      "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"};
  for (auto n : kNames)
    if (name == n) return true;
  return starts_with(name, "LC_") || starts_with(name, "XDG_");
}

// Each tool's own documented variables: its home or settings folder, its API keys and the
// base addresses of its model service.
bool own_agent_variable(std::optional<AgentKind> kind, std::string_view name) {
  // A program whose name is not in the table gets the common variables only.
  if (!kind) return false;
  // Entries written as whole names work as prefixes too: OPENAI_BASE_URL also admits longer names
  // that begin with it.
  auto any_prefix = [&](std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
      if (starts_with(name, p)) return true;
    return false;
  };
  switch (*kind) {
    case AgentKind::Claude: return any_prefix({"ANTHROPIC_", "CLAUDE_CODE_", "CLAUDE_CONFIG_DIR"});
    case AgentKind::Codex: return any_prefix({"CODEX_", "OPENAI_API_KEY", "OPENAI_BASE_URL"});
    case AgentKind::Antigravity:
    case AgentKind::Gemini:
      return any_prefix({"GEMINI_", "GOOGLE_API_KEY", "GOOGLE_CLOUD_", "GOOGLE_GENAI_", "GOOGLE_APPLICATION_CREDENTIALS",
                         "GOOGLE_GEMINI_BASE_URL"});
    case AgentKind::Qwen: return any_prefix({"QWEN_", "OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_MODEL", "DASHSCOPE_"});
    case AgentKind::Kimi: return any_prefix({"KIMI_", "MOONSHOT_"});
    case AgentKind::OpenCode:
      return any_prefix({"OPENCODE_", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "OPENROUTER_API_KEY",
                         "DEEPSEEK_API_KEY"});
  }
  return false;
}

}  // namespace

// Compares the whole file name, so a path ending in /agy gives Antigravity, while a renamed
// program gives no kind and so loses its own variables.
std::optional<AgentKind> agent_kind_of_program(const fs::path& program) {
  std::string name = program.filename().string();
  for (auto& r : kRows)
    if (name == r.program) return r.kind;
  return std::nullopt;
}

bool agent_env_allowed(std::optional<AgentKind> kind, std::string_view name) {
  return common_agent_variable(name) || own_agent_variable(kind, name);
}

proc::SpawnOptions agent_command_env(const fs::path& program) {
  proc::SpawnOptions o;
  o.program = program.string();
  // Prompts carry outside text (transcripts, show notes), so an agent talked into printing
  // its environment must find nothing of the application's there: everything not on the
  // list is removed.
  std::optional<AgentKind> kind = agent_kind_of_program(program);
  // An entry without '=' is taken whole as the name, since find gives npos. A pair without a value
  // asks for removal, so o.env is a list of changes rather than a full environment.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    if (!agent_env_allowed(kind, name)) o.env.emplace_back(std::string(name), std::nullopt);
  }
  // PATH passes the list, so it is replaced only when there is a search path to offer. Likewise an
  // empty proxy adds nothing.
  if (std::string path = tool_path_env(); !path.empty()) o.env.emplace_back("PATH", path);
  if (std::string proxy = effective_proxy(); !proxy.empty()) {
    o.env.emplace_back("HTTPS_PROXY", proxy);
    o.env.emplace_back("HTTP_PROXY", proxy);
  }
  // OpenCode's own permission setting, applied over every configuration file it reads:
  // with every tool denied it offers the model none, so it answers in text only.
  if (kind == AgentKind::OpenCode) o.env.emplace_back("OPENCODE_PERMISSION", std::string(kOpenCodePermission));
  return o;
}

void write_antigravity_agent_file(const fs::path& work_dir) {
  const std::string what = "无法写入 Antigravity 的配置文件";
  int dfd = ::open(work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) fail_os(what, errno);
  // Goes down one level at a time, opening each folder relative to the one before. A link at any
  // of these levels makes the open fail, and the parent is closed once its child has been tried.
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
  // The process number and the counter keep two processes or threads from sharing a temporary
  // name. O_EXCL below makes the open fail if the name exists all the same.
  std::string tmp = fmt(".agent.md.{}.{}", static_cast<long>(::getpid()), counter.fetch_add(1));
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    ::close(dfd);
    fail_os(what, e);
  }
  std::string_view content = kAntigravityAgentFile;
  // write may take only part of the text, so the written bytes are cut off and the rest is tried
  // again. An interrupted call is simply repeated.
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
  // Both names are in the same folder, so the rename replaces the old file in one step and a
  // reader finds either the old text or the complete new one. On failure the temporary file is
  // removed.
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
  // Trimming starts above 4000 bytes and keeps about 2000, so it does not happen on every line. At
  // 4001 bytes the cut begins at 2001 and then moves past UTF-8 continuation bytes, so that the
  // kept text starts with a whole character.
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
  // Walks back line by line until one has visible text. For "ab\n\n" the first step finds an empty
  // line and sets end to 3, and the second finds "ab". end shrinks on each pass, so the loop
  // finishes.
  while (end > 0) {
    size_t stop = buf_[end - 1] == '\n' ? end - 1 : end;
    // With stop at 0, stop - 1 would wrap around and rfind would search the whole buffer.
    size_t nl = stop == 0 ? std::string::npos : buf_.rfind('\n', stop - 1);
    size_t start = nl == std::string::npos ? 0 : nl + 1;
    std::string line = buf_.substr(start, stop - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trimming serves the test only; the line is returned with its leading spaces, cut to 200
    // characters.
    if (!trim(line).empty()) return first_chars(line, 200);
    end = start;
  }
  return "";
}

}  // namespace vernair
