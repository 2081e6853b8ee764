/*
 * Runs locally installed AI command-line programs as child processes and turns their line-by-line
 * JSON dialogue into chat answers. A chat request finds the program, takes a process from the pool
 * or starts one, runs a single turn in the protocol of its kind, and gives the process back. Each
 * connection has two reader threads: one hands replies to the waiting request and queues
 * everything else for the turn loop, the other keeps the tail of standard error for exit messages.
 * Pool users must pair each acquire with a release, because the busy count limits new starts.
 */
#include "agents.h"

#include "model.h"
#include "offline.h"
#include "runtime.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace vernair {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Kinds ---------------------------------------------------------------------------

namespace {

// One agent kind: text is the identifier used in JSON and in provider ids, display is the name
// shown in messages, and program is the file name looked up in the tool folders.
struct KindRow {
  AgentKind kind;
  const char* text;
  const char* display;
  const char* program;
  AgentProtocol protocol;
};

// row() indexes this table by the enum's numeric value, so the rows must stay in the order of
// AgentKind. A new kind needs its row at the matching position.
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


std::string method_of(const Json& msg) { return json_text_at(msg, {"method"}).value_or(""); }

bool has_key(const Json& v, const char* key) { return v.is_object() && v.contains(key); }

// Takes the error number as an argument because cleanup such as close() may overwrite errno before
// the message is built.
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

// The first match in the order of the search folders wins. stat follows links, so a linked program
// counts, while a folder of the same name does not. The execute permission is not looked at here.
std::optional<fs::path> find_agent_program(AgentKind kind) {
  for (auto& dir : tool_search_dirs()) {
    fs::path p = dir / agent_program_name(kind);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  return std::nullopt;
}

// The extra byte is the terminating NUL that counts towards the kernel's limit, so the longest
// text that fits has kMaxArgumentBytes - 1 bytes.
bool system_fits_argument(std::string_view system) { return system.size() + 1 <= kMaxArgumentBytes; }

// Only Claude Code receives the system text and the model on its command line. The other kinds
// ignore both parameters here and get them with each turn, which is why their processes can serve
// chats with differing settings.
std::vector<std::string> agent_args(AgentKind kind, const std::string& system, const std::string& model) {
  switch (kind) {
    // An oversized system text is replaced by an empty one here. start_claude applies the same
    // test and keeps the text for the first turn, so the two checks must stay in step or the text
    // would be lost or sent twice.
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
  // An existing entry is not an error yet; the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail_os(fmt("无法创建本机 AI 的工作文件夹 {}", dir.string()), errno);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The error number is kept before lstat can change it. The link test comes first because
    // opening a link with these flags can also report ENOTDIR, which would otherwise give the less
    // exact message.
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
  // The mode is changed through the descriptor, so it applies to the very folder whose owner was
  // just checked. A mode of 0755 has bits in 077 and is narrowed to 0700; 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    int e = errno;
    ::close(fd);
    fail_os(fmt("无法收紧本机 AI 的工作文件夹 {} 的权限", dir.string()), e);
  }
  ::close(fd);
}

}  // namespace

// Prefers a folder below XDG_RUNTIME_DIR and otherwise uses TMPDIR or /tmp. The folder is created
// or checked on each call, so one that was removed in the meantime comes back before the next
// spawn.
fs::path agent_work_dir() {
  uid_t uid = ::geteuid();
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && rt[0] == '/') {
    struct stat st {};
    // The runtime folder is used only if it is a real folder of this user, closed to everyone
    // else. Otherwise the code falls through to the temporary folder without an error.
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
  // The temporary folder may be shared between users, so the user id goes into the name; user 1000
  // gets vernair-agent-1000.
  fs::path dir = base / fmt("vernair-agent-{}", static_cast<unsigned long>(uid));
  ensure_private_dir(dir);
  return dir;
}

// Common base for agent sessions and short probe runs; the callers add arguments and working
// folder. An empty search path or proxy adds no variable.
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

// Writes .agents/agents/vernair/agent.md below the working folder. The folder name matches the
// "--agent vernair" argument in agent_args, so the two must change together.
void write_antigravity_agent_file(const fs::path& work_dir) {
  const std::string what = "无法写入 Antigravity 的配置文件";
  int dfd = ::open(work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) fail_os(what, errno);
  // Each level is created and opened relative to the descriptor of the level above, without
  // following links. Only one folder descriptor is open between rounds: the parent is closed as
  // soon as the child has been tried.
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
  // The process id keeps two running programs apart and the counter keeps calls within one program
  // apart. The first call in process 4711 uses .agent.md.4711.0.
  std::string tmp = fmt(".agent.md.{}.{}", static_cast<long>(::getpid()), counter.fetch_add(1));
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    ::close(dfd);
    fail_os(what, e);
  }
  std::string_view content = kAntigravityAgentFile;
  // write may take only part of the text, so the loop drops what was written and goes on with the
  // rest. An interrupted call is repeated.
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
  // The rename swaps the name in one step, so an agent that opens agent.md sees either the earlier
  // file or the complete new one, never a half-written text.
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
  // Once past 4000 bytes the buffer is cut to about its last 2000, moving on to the next UTF-8
  // character start. At 4100 bytes the cut is at 2100; if a character's last two bytes sit there,
  // it moves to 2102 and 1998 bytes stay. Cutting to half the limit avoids moving the text on each
  // further line.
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

// Walks back line by line to the last one that is not blank and returns at most 200 characters of
// it. For "a\nb\n  \n" the first round sees only spaces, the second returns "b". The result is
// empty if there is no such line.
std::string StderrTail::last_line() const {
  std::lock_guard g(m_);
  size_t end = buf_.size();
  while (end > 0) {
    size_t stop = buf_[end - 1] == '\n' ? end - 1 : end;
    // With stop at 0 there is nothing before it, and stop - 1 would wrap round to the largest
    // size.
    size_t nl = stop == 0 ? std::string::npos : buf_.rfind('\n', stop - 1);
    size_t start = nl == std::string::npos ? 0 : nl + 1;
    std::string line = buf_.substr(start, stop - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!trim(line).empty()) return first_chars(line, 200);
    end = start;
  }
  return "";
}

// ---- The connection ----------------------------------------------------------------------

std::unique_ptr<AgentConn> AgentConn::spawn(const fs::path& program, const std::vector<std::string>& args) {
  // If the start fails, the half-built connection is destroyed with no threads to join, and the
  // caller gets a Failure naming the program.
  proc::SpawnOptions opts = agent_command_env(program);
  opts.args = args;
  opts.cwd = agent_work_dir();
  std::unique_ptr<AgentConn> c(new AgentConn());
  try {
    c->child_ = proc::Child::spawn(opts);
  } catch (const std::system_error&) {
    fail(fmt("无法启动 {}", program.string()));
  }
  c->pid_ = c->child_.pid();
  // The threads share ownership of the Shared block but only borrow the interrupt and the pipe
  // descriptors. They start once the child exists, and the destructor must join them before those
  // members go.
  c->out_thread_ = std::thread(stdout_loop, c->shared_, c->child_.stdout_fd(), c->interrupt_.get());
  c->err_thread_ = std::thread(stderr_loop, c->shared_, c->child_.stderr_fd(), c->interrupt_.get());
  return c;
}

// Killing the child normally ends both pipes, but a process it started may still hold them open.
// Firing the interrupt wakes the readers in that case too, so the joins do not hang.
AgentConn::~AgentConn() {
  {
    std::lock_guard g(child_m_);
    child_.kill();
  }
  interrupt_->fire();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  // child_ reaps the killed process as it goes.
}

// Decides whether a message is the reply to a waiting request or something for the turn loop.
// {"id":3,"result":{}} goes to the request numbered 3 if it is still in the table. Claude Code's
// closing line also has a "result" key but no request id, so it is queued, as claude_turn needs.
void AgentConn::route(Shared& sh, Json value) {
  auto to_incoming = [&](Json v) {
    std::lock_guard g(sh.in_m);
    sh.incoming.push_back(std::move(v));
    sh.in_cv.notify_all();
  };
  if (!value.is_object() || value.contains("method") || !(value.contains("result") || value.contains("error"))) {
    to_incoming(std::move(value));
    return;
  }
  auto id = value.find("id");
  // The sign is checked before the conversion below, because -1 read as an unsigned number would
  // become a huge id.
  if (id == value.end() || !(id->is_number_unsigned() || (id->is_number_integer() && id->get<long long>() >= 0))) {
    to_incoming(std::move(value));
    return;
  }
  uint64_t n = id->get<uint64_t>();
  // The promise is moved out under the lock and fulfilled after it is released, so the thread that
  // wakes up does not run into a held lock.
  std::optional<std::promise<Json>> slot;
  {
    std::lock_guard g(sh.pending_m);
    auto it = sh.pending.find(n);
    if (it != sh.pending.end()) {
      slot.emplace(std::move(it->second));
      sh.pending.erase(it);
    }
  }
  if (slot) slot->set_value(std::move(value));
  else to_incoming(std::move(value));
}

// Reads until the output ends or the interrupt fires. Blank lines and lines that are not JSON are
// skipped, so stray log output does not end the conversation.
void AgentConn::stdout_loop(std::shared_ptr<Shared> sh, int fd, const proc::Interrupt* stop) {
  proc::LineReader reader(fd, stop);
  std::string line;
  while (reader.next(line) == proc::LineReader::Status::Line) {
    // A line that is not UTF-8 ends the stream, as a read error would.
    if (lossy_utf8(line) != line) break;
    std::string t = trim(line);
    if (t.empty()) continue;
    Json v;
    try {
      v = Json::parse(t);
    } catch (const std::exception&) {
      continue;
    }
    route(*sh, std::move(v));
  }
  // Setting dead and emptying the table happen under one lock. A new request therefore either sees
  // dead and fails at once, or is already in the table and has its promise broken here; none is
  // left waiting.
  std::map<uint64_t, std::promise<Json>> dropped;
  {
    std::lock_guard g(sh->pending_m);
    sh->dead = true;
    dropped.swap(sh->pending);
  }
  dropped.clear();  // every waiting request sees a broken promise
  // Closed is announced after the promises are dropped, and messages already queued stay readable
  // before it.
  std::lock_guard g(sh->in_m);
  sh->closed = true;
  sh->in_cv.notify_all();
}

void AgentConn::stderr_loop(std::shared_ptr<Shared> sh, int fd, const proc::Interrupt* stop) {
  proc::LineReader reader(fd, stop);
  std::string line;
  // Read to the end whatever the bytes are, so the agent never blocks on a full pipe.
  while (reader.next(line) == proc::LineReader::Status::Line) sh->tail.append(lossy_utf8(line));
  // exit_message waits for this flag, so that the last error line is there when it is quoted.
  std::lock_guard g(sh->stderr_m);
  sh->stderr_done = true;
  sh->stderr_cv.notify_all();
}

std::string AgentConn::last_stderr_line() const { return shared_->tail.last_line(); }

std::string AgentConn::exit_message() const {
  {
    // The agent has gone; give its last words a moment to arrive through the other pipe.
    std::unique_lock g(shared_->stderr_m);
    shared_->stderr_cv.wait_for(g, 500ms, [&] { return shared_->stderr_done; });
  }
  // If the agent wrote nothing to standard error, the message simply ends after the colon.
  return fmt("本机 AI 意外退出：{}", last_stderr_line());
}

// EPIPE means the agent no longer reads its input, so its own last words explain more than the
// system error. Both branches throw, and the function does not return normally.
void AgentConn::fail_write(const std::system_error& e) const {
  if (e.code().value() == EPIPE) fail(exit_message());
  fail(std::strerror(e.code().value()));
}

void AgentConn::write_json_line(const Json& value) {
  // Compact, keys in byte order (the unordered json keeps its objects sorted).
  std::string line = nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The newline ends the message. Newlines inside strings are escaped by the JSON writer, so one
  // message always stays on one line; bytes that are not valid UTF-8 are replaced instead of
  // throwing.
  line += '\n';
  // Turn code and other threads may write at the same time. The lock covers the whole line so that
  // two messages cannot mix.
  std::lock_guard g(write_m_);
  try {
    child_.write_stdin(line);
  } catch (const std::system_error& e) {
    fail_write(e);
  }
}

// Sends a request and returns at once; the reply arrives through the future. Use it instead of
// rpc_call where messages have to be handled while the reply is still outstanding, as acp_turn
// does.
std::future<Json> AgentConn::start_request(const std::string& method, const Json& params) {
  uint64_t id = next_id_.fetch_add(1);
  std::future<Json> fut;
  bool gone = false;
  {
    std::lock_guard g(shared_->pending_m);
    // After the output has ended no reply can come; say so now rather than at the limit.
    gone = shared_->dead;
    // The slot is stored before the request is written, since the reader thread could otherwise
    // see the reply before anyone is registered for it.
    if (!gone) {
      std::promise<Json> p;
      fut = p.get_future();
      shared_->pending[id] = std::move(p);
    }
  }
  // Raised outside the lock, because exit_message may wait up to half a second for the error
  // output.
  if (gone) fail(exit_message());
  try {
    write_json_line(Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  } catch (...) {
    // No reply will come for a request that was not sent. If the reader has already emptied the
    // table, the erase does nothing.
    std::lock_guard g(shared_->pending_m);
    shared_->pending.erase(id);
    throw;
  }
  return fut;
}

// Waits for the reply and returns its result member, or null if there is neither result nor error.
// An error reply, a time-out and the end of the agent all end in a Failure.
Json AgentConn::rpc_call(const std::string& method, const Json& params, std::chrono::seconds limit) {
  auto fut = start_request(method, params);
  // On time-out the slot stays in the table, so a late reply is dropped there.
  if (fut.wait_for(limit) != std::future_status::ready) fail(fmt("{} 超时", method));
  Json reply;
  try {
    // A broken promise means the output ended before the reply came, so the message describes the
    // agent's exit.
    reply = fut.get();
  } catch (const std::future_error&) {
    fail(exit_message());
  }
  if (reply.is_object() && reply.contains("error")) {
    const Json& err = reply["error"];
    // The agent's own wording is passed on unchanged, because probe_agent and classify_agent_error
    // look for fragments in it. Without a message text the whole error object is shown.
    if (auto m = json_text_at(err, {"message"})) fail(*m);
    fail(dump_json(err));
  }
  if (reply.is_object() && reply.contains("result")) return reply["result"];
  return nullptr;
}

void AgentConn::send_notification(const std::string& method, const Json& params) {
  write_json_line(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

void AgentConn::send_error_reply(const Json& id, const std::string& message, int code) {
  write_json_line(Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

void AgentConn::send_result_reply(const Json& id, const Json& result) {
  write_json_line(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}});
}

// Waits for the next queued message; a wait of 0 only looks. The queue is emptied before Closed is
// reported, so nothing that arrived ahead of the end is lost. On a time-out the returned value
// keeps its default kind.
Incoming AgentConn::next_incoming(std::chrono::milliseconds wait) {
  // Held during the wait as well, so one reader at a time takes messages. A second caller first
  // waits for the earlier one to finish, on top of its own limit.
  std::lock_guard reader(reader_m_);
  std::unique_lock g(shared_->in_m);
  if (wait.count() > 0)
    shared_->in_cv.wait_for(g, wait, [&] { return !shared_->incoming.empty() || shared_->closed; });
  Incoming in;
  if (!shared_->incoming.empty()) {
    in.kind = Incoming::Message;
    in.value = std::move(shared_->incoming.front());
    shared_->incoming.pop_front();
  } else if (shared_->closed) {
    in.kind = Incoming::Closed;
  }
  return in;
}

// Stops the agent and waits until it is gone. Only the first call does the work; a later call
// returns at once, even if the first is still waiting.
void AgentConn::kill_and_wait() {
  {
    std::lock_guard g(child_m_);
    if (stopped_) return;
    stopped_ = true;
    child_.kill();
  }
  // A writer blocked on a full pipe is released by the kill before the input is closed.
  {
    std::lock_guard w(write_m_);
    child_.close_stdin();
  }
  // No lock is held here. After three seconds the wait goes on without a limit.
  if (!child_.wait_for(3s)) child_.wait();
}

Json rpc_call(AgentConn& c, const std::string& method, const Json& params, std::chrono::seconds limit) {
  return c.rpc_call(method, params, limit);
}
void send_notification(AgentConn& c, const std::string& method, const Json& params) {
  c.send_notification(method, params);
}
void write_json_line(AgentConn& c, const Json& value) { c.write_json_line(value); }
std::string last_stderr_line(const AgentConn& c) { return c.last_stderr_line(); }
void agent_kill_and_wait(AgentConn& c) { c.kill_and_wait(); }
Incoming agent_idle_watch(AgentConn& c, std::chrono::milliseconds wait) { return c.next_incoming(wait); }

// ---- Handshakes ----------------------------------------------------------------------------

AgentProcess start_claude(const fs::path& program, const std::string& system, const std::string& model) {
  // Claude Code needs no opening exchange, so this returns as soon as the process runs. Trouble
  // such as a missing login shows up only in the first turn.
  AgentProcess p;
  p.kind = AgentKind::Claude;
  p.conn = AgentConn::spawn(program, agent_args(AgentKind::Claude, system, model));
  // Linux refuses to start a program with an argument over 128 KiB; such a system text
  // (a long episode's transcript) travels in the first user line instead.
  if (!system_fits_argument(system)) p.system_for_first_turn = system;
  return p;
}

AgentProcess codex_handshake(const fs::path& program) {
  AgentProcess p;
  p.kind = AgentKind::Codex;
  p.conn = AgentConn::spawn(program, agent_args(AgentKind::Codex));
  // The notification that follows may only be sent once this reply has arrived. If the call
  // throws, the process value is destroyed and its connection ends the child.
  p.conn->rpc_call("initialize",
                   Json{{"clientInfo", {{"name", kClientName}, {"title", kClientTitle}, {"version", kClientVersion}}}},
                   30s);
  p.conn->send_notification("initialized", Json::object());
  return p;
}

AgentProcess acp_handshake(const fs::path& program, AgentKind kind) {
  // Written before the start, because the program is told on its command line to use this agent
  // definition.
  if (kind == AgentKind::Antigravity) write_antigravity_agent_file(agent_work_dir());
  AgentProcess p;
  p.kind = kind;
  p.conn = AgentConn::spawn(program, agent_args(kind));
  // The capabilities declare that this client offers neither file access nor a terminal. Requests
  // that come anyway are refused in handle_acp_message.
  p.conn->rpc_call("initialize",
                   Json{{"clientCapabilities",
                         {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
                        {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}},
                        {"protocolVersion", 1}},
                   60s);
  return p;
}

// The system text and the model matter only to Claude Code here; agent_pool_key reflects the same
// split.
AgentProcess start_agent_process(AgentKind kind, const fs::path& program, const std::string& system,
                                 const std::string& model) {
  switch (agent_protocol(kind)) {
    case AgentProtocol::ClaudeStreamJson: return start_claude(program, system, model);
    case AgentProtocol::CodexAppServer: return codex_handshake(program);
    case AgentProtocol::Acp: return acp_handshake(program, kind);
  }
  fail("未知的本机 AI");
}

Json acp_new_session_params() {
  // The path is made valid UTF-8 because it travels inside JSON. Asking for the folder also
  // creates it if needed.
  return Json{{"cwd", lossy_utf8(agent_work_dir().string())}, {"mcpServers", Json::array()}};
}

std::string acp_new_session(AgentConn& conn) {
  Json r = conn.rpc_call("session/new", acp_new_session_params(), 60s);
  if (auto id = json_text_at(r, {"sessionId"})) return *id;
  fail("本机 AI 没有返回会话");
}

void stop_agent_process(AgentProcess& p) {
  // Resetting the connection also joins its reader threads. A process without a connection is left
  // as it is, so a second call does nothing.
  if (p.conn) {
    p.conn->kill_and_wait();
    p.conn.reset();
  }
}

// ---- Turns -----------------------------------------------------------------------------------

void emit_agent_delta(const TurnTarget& target, const std::string& text) {
  // Without an app the turn runs silently. An error while sending the event is swallowed, because
  // the complete answer is returned by the turn anyway.
  if (!target.app) return;
  try {
    target.app->emit("llm", Json{{"requestId", target.request_id}, {"delta", text}});
  } catch (...) {
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// The message wait of Claude Code and Codex turns.
Json wait_message(AgentConn& conn, const std::atomic<bool>& cancel, Clock::time_point start) {
  // The wait is cut into slices of one second, so a cancel is noticed within about that time even
  // when the agent is silent. The time limit counts from the start of the turn and is not extended
  // by arriving messages.
  for (;;) {
    if (cancel.load()) fail(kCancelled);
    if (Clock::now() - start > kTurnLimit) fail("本机 AI 超过 5 分钟没有答完");
    Incoming in = conn.next_incoming(1s);
    if (in.kind == Incoming::Message) return std::move(in.value);
    if (in.kind == Incoming::Closed) fail(conn.exit_message());
  }
}

std::string claude_turn(AgentProcess& p, const TurnInput& in, const std::atomic<bool>& cancel,
                        const TurnTarget& target) {
  AgentConn& conn = *p.conn;
  std::string content = in.prompt;
  // The oversized system text is sent once and then cleared. Later turns in the same process
  // already have it in their conversation, and repeating it would only lengthen the input.
  if (!p.system_for_first_turn.empty()) {
    content = p.system_for_first_turn + "\n\n---\n\n" + in.prompt;
    p.system_for_first_turn.clear();
  }
  conn.write_json_line(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}});
  auto start = Clock::now();
  std::string answer;
  for (;;) {
    Json msg;
    try {
      msg = wait_message(conn, cancel, start);
    } catch (const Failure&) {
      // No interrupt message is sent to Claude Code; ending the process is what stops the
      // generation. The original failure is then passed on.
      if (cancel.load()) conn.kill_and_wait();
      throw;
    }
    std::string type = json_text_at(msg, {"type"}).value_or("");
    if (type == "stream_event") {
      // A missing path yields no value and compares unequal, so other stream events, such as the
      // start of a block, fall through without a special case.
      if (json_text_at(msg, {"event", "type"}) == "content_block_delta" &&
          json_text_at(msg, {"event", "delta", "type"}) == "text_delta") {
        if (auto t = json_text_at(msg, {"event", "delta", "text"})) {
          answer += *t;
          emit_agent_delta(target, *t);
        }
      }
    } else if (type == "result") {
      // This message ends the turn. If no text was streamed, its result text becomes the answer
      // and is emitted as one piece, so a listener receives the answer either way.
      const Json* is_error = json_at(msg, {"is_error"});
      if (is_error && is_error->is_boolean() && is_error->get<bool>())
        fail(json_text_at(msg, {"result"}).value_or("Claude Code 出错"));
      if (answer.empty()) {
        answer = json_text_at(msg, {"result"}).value_or("");
        emit_agent_delta(target, answer);
      }
      return answer;
    }
  }
}

std::string codex_turn(AgentProcess& p, const TurnInput& in, const std::atomic<bool>& cancel,
                       const TurnTarget& target) {
  AgentConn& conn = *p.conn;
  // Each turn opens its own thread, so a pooled process brings no earlier conversation into this
  // one. The thread is read-only and never asks for approval.
  Json params = {{"approvalPolicy", "never"},
                 {"baseInstructions", in.system},
                 {"cwd", lossy_utf8(agent_work_dir().string())},
                 {"ephemeral", true},
                 {"sandbox", "read-only"}};
  if (!in.model.empty()) params["model"] = in.model;
  Json started = conn.rpc_call("thread/start", params, 60s);
  std::string thread;
  // Two reply shapes are accepted: the id inside a thread object, or a plain threadId.
  if (auto id = json_text_at(started, {"thread", "id"})) thread = *id;
  else if (auto id2 = json_text_at(started, {"threadId"})) thread = *id2;
  else fail("Codex 没有返回会话");

  // This returns once the turn has been accepted. Parts of the answer that arrive meanwhile wait
  // in the incoming queue for the loop below.
  conn.rpc_call("turn/start",
                Json{{"effort", "low"},
                     {"input", Json::array({Json{{"text", in.prompt}, {"type", "text"}}})},
                     {"threadId", thread}},
                60s);
  auto start = Clock::now();
  std::string answer;
  for (;;) {
    Json msg;
    try {
      msg = wait_message(conn, cancel, start);
    } catch (const Failure&) {
      // On a cancel Codex is asked to stop, for at most five seconds, and a failure of that
      // request is ignored. The throw below still passes on the original failure, since the inner
      // exception has been fully handled by then.
      if (cancel.load()) {
        try {
          conn.rpc_call("turn/interrupt", Json{{"threadId", thread}}, 5s);
        } catch (...) {
        }
      }
      throw;
    }
    std::string method = method_of(msg);
    // A message with both id and method is a request from the agent, which would wait for its
    // reply. It is refused and the turn goes on.
    if (has_key(msg, "id") && !method.empty()) {
      try {
        conn.send_error_reply(msg["id"], "Vernair 不允许本机 AI 执行操作");
      } catch (...) {
      }
      continue;
    }
    // Messages of another thread, such as one left from an earlier turn in this process, are
    // skipped. Messages that name no thread are let through.
    if (auto tid = json_text_at(msg, {"params", "threadId"}); tid && *tid != thread) continue;
    if (method == "error") {
      fail(json_text_at(msg, {"params", "error", "message"}).value_or(json_text_at(msg, {"params", "message"}).value_or("Codex 出错")));
    } else if (method == "turn/completed") {
      // Any status other than "failed" returns the text gathered so far, even if it is empty;
      // chat_via_agent rejects a blank answer.
      if (json_text_at(msg, {"params", "turn", "status"}) == "failed")
        fail(json_text_at(msg, {"params", "turn", "error", "message"}).value_or("Codex 没有完成回答"));
      return answer;
    } else if (method == "item/agentMessage/delta") {
      if (auto d = json_text_at(msg, {"params", "delta"})) {
        answer += *d;
        emit_agent_delta(target, *d);
      }
    } else if (method == "item/completed") {
      // The finished item repeats the whole text, so it is used only when no piece has arrived.
      // Adding it after the deltas would double the answer.
      if (answer.empty() && json_text_at(msg, {"params", "item", "type"}) == "agentMessage") {
        if (auto t = json_text_at(msg, {"params", "item", "text"})) {
          answer += *t;
          emit_agent_delta(target, *t);
        }
      }
    }
  }
}

// Answers the agent's requests and collects answer text for one session. A permission request gets
// "cancelled" and any other request an error, so the agent is not left waiting. A failed write is
// ignored here, because the turn loop notices a closed connection itself.
void handle_acp_message(AgentConn& conn, const Json& msg, const std::string& session, std::string& answer,
                        const TurnTarget& target) {
  std::string method = method_of(msg);
  if (has_key(msg, "id")) {
    // An id without a method is a reply nobody is waiting for any more.
    if (method.empty()) return;
    try {
      if (method == "session/request_permission")
        conn.send_result_reply(msg["id"], Json{{"outcome", {{"outcome", "cancelled"}}}});
      else
        conn.send_error_reply(msg["id"], "not supported");
    } catch (...) {
    }
    return;
  }
  if (method != "session/update") return;
  if (json_text_at(msg, {"params", "sessionId"}) != session) return;
  // Other updates, such as thoughts or tool calls, do not belong to the answer.
  if (json_text_at(msg, {"params", "update", "sessionUpdate"}) != "agent_message_chunk") return;
  if (json_text_at(msg, {"params", "update", "content", "type"}) != "text") return;
  if (auto t = json_text_at(msg, {"params", "update", "content", "text"})) {
    answer += *t;
    emit_agent_delta(target, *t);
  }
}

std::string acp_turn(AgentProcess& p, const TurnInput& in, const std::atomic<bool>& cancel, const TurnTarget& target) {
  AgentConn& conn = *p.conn;
  // A new session for each turn keeps conversations in a reused process apart.
  std::string session = acp_new_session(conn);
  if (!in.model.empty()) {
    // Two ways of choosing a model are tried in turn. If both are refused, the turn still runs,
    // with whatever model the agent uses by itself.
    try {
      conn.rpc_call("session/set_config_option",
                    Json{{"configId", "model"}, {"sessionId", session}, {"value", in.model}}, 15s);
    } catch (const Failure&) {
      try {
        conn.rpc_call("session/set_model", Json{{"modelId", in.model}, {"sessionId", session}}, 15s);
      } catch (const Failure&) {
      }
    }
  }
  // The system text is placed ahead of the prompt in the same message. With system "S" and prompt
  // "Q" the agent gets S, a line with three dashes, then Q.
  std::string text = in.system.empty() ? in.prompt : in.system + "\n\n---\n\n" + in.prompt;
  auto reply = conn.start_request(
      "session/prompt",
      Json{{"prompt", Json::array({Json{{"text", text}, {"type", "text"}}})}, {"sessionId", session}});
  auto start = Clock::now();
  std::string answer;
  for (;;) {
    // The reply goes to the future and not to the queue, so it does not wake the wait at the end
    // of the loop and is noticed after at most about 200 ms. It is checked before the cancel flag,
    // so an answer that is already complete is still returned.
    if (reply.wait_for(0s) == std::future_status::ready) {
      Json r;
      try {
        r = reply.get();
      } catch (const std::future_error&) {
        fail(conn.exit_message());
      }
      if (has_key(r, "error")) fail(json_text_at(r, {"error", "message"}).value_or("本机 AI 出错"));
      // Chunks sent just before the reply are already queued.
      for (;;) {
        Incoming m = conn.next_incoming(0ms);
        if (m.kind != Incoming::Message) break;
        handle_acp_message(conn, m.value, session, answer, target);
      }
      return answer;
    }
    // The agent is only notified and no reply is awaited. The failure leads chat_via_agent to
    // release the process without keeping it, which stops it.
    if (cancel.load()) {
      try {
        conn.send_notification("session/cancel", Json{{"sessionId", session}});
      } catch (...) {
      }
      fail(kCancelled);
    }
    if (Clock::now() - start > kTurnLimit) fail("本机 AI 超过 5 分钟没有答完");
    Incoming m = conn.next_incoming(200ms);
    if (m.kind == Incoming::Closed) fail(conn.exit_message());
    if (m.kind == Incoming::Message) handle_acp_message(conn, m.value, session, answer, target);
  }
}

}  // namespace

std::string agent_turn(AgentProcess& p, const TurnInput& in, const std::atomic<bool>& cancel,
                       const TurnTarget& target) {
  // The same wording as exit_message gives, but without a last line, since there is no connection
  // to ask.
  if (!p.conn) fail("本机 AI 意外退出：");
  switch (p.protocol()) {
    case AgentProtocol::ClaudeStreamJson: return claude_turn(p, in, cancel, target);
    case AgentProtocol::CodexAppServer: return codex_turn(p, in, cancel, target);
    case AgentProtocol::Acp: return acp_turn(p, in, cancel, target);
  }
  fail("未知的本机 AI");
}

// Turns known error texts into advice for the user and returns any other message unchanged. The
// fragments are lower case because they are compared with the lowered message.
std::string classify_agent_error(AgentKind kind, const std::string& message) {
  std::string low = to_lower_unicode(message);
  auto any = [&](std::initializer_list<const char*> frags) {
    for (const char* f : frags)
      if (low.find(f) != std::string::npos) return true;
    return false;
  };
  const char* name = agent_display_name(kind);
  // The first matching group wins, so the order counts: a text that mentions both a login and a
  // quota is reported as a login problem.
  if (any({"no longer supported", "migrate to"}))
    return fmt("Google 已不再让个人账号使用 {}。个人 Google 账号请改用 Antigravity CLI（agy）；{} 只适用于 API Key 或企业版账号",
               name, name);
  if (any({"model is unavailable", "model not found", "unknown model"}))
    return fmt("{} 的默认模型不可用，请在 Vernair 里为它选一个模型", name);
  if (any({"not logged in", "login", "unauthor", "auth_required", "authentication"}))
    return fmt("{} 需要登录：在终端运行 {} 完成登录后，回到 Vernair 点「重新检测」", name, agent_program_name(kind));
  // Must stand before the general quota test, which also looks for "429". For "HTTP 429"
  // Antigravity gets the milder wording here, while Codex goes on to the quota message.
  if (kind == AgentKind::Antigravity && any({"resource exhausted", "429"}))
    return fmt("{} 暂时拒绝了这次请求（不一定是额度用完），稍后再试：{}", name, first_chars(message, 160));
  if (any({"rate limit", "usage limit", "quota", "429", "limit reached"}))
    return fmt("{} 的订阅额度暂时用完了（请求太频繁或额度不足）：{}", name, first_chars(message, 160));
  return message;
}

// ---- The warm pool ----------------------------------------------------------------------------

std::string agent_pool_key(AgentKind kind, const std::string& system, const std::string& model) {
  // Only Claude Code fixes the system text and model when it starts, so only its idle processes
  // have to match them. The other kinds share the empty key. The hash keeps a long system text out
  // of the key.
  if (kind != AgentKind::Claude) return "";
  return model + "|" + short_hash(system, 16);
}

AgentPool::AgentPool() : AgentPool(AgentPoolOptions{}) {}

AgentPool::AgentPool(AgentPoolOptions options) : opt_(std::move(options)) {
  // Without the sweeper, idle processes age out only when sweep() is called directly.
  if (opt_.run_sweeper) sweeper_ = std::thread([this] { sweeper_loop(); });
}

AgentPool::~AgentPool() {
  {
    // Set under the sweeper's lock, so the change cannot fall between its check of the flag and
    // its going to sleep, where the wake-up would be missed.
    std::lock_guard g(sweep_m_);
    stopping_ = true;
  }
  sweep_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  drain();
}

AgentPool::Clock::time_point AgentPool::now() const { return opt_.now ? opt_.now() : Clock::now(); }

// Hands out a matching idle process or starts a new one, waiting while too many of the kind are
// busy. The caller owns the result and must give it back through release, or account for it with
// busy_release; otherwise the slot stays taken.
PooledAgent AgentPool::acquire(AgentKind kind, const fs::path& program, const std::string& system,
                               const std::string& model, const std::atomic<bool>* cancel) {
  const std::string key = agent_pool_key(kind, system, model);
  for (;;) {
    std::vector<PooledAgent> to_stop;
    std::optional<PooledAgent> found;
    bool wait = false;
    {
      // Locks are taken in the order idle, then busy. Holding both makes the search, the limit
      // check and the counting one step for other threads.
      std::lock_guard g(idle_m_);
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->kind != kind || it->key != key) {
          ++it;
          continue;
        }
        // One that died while idle is never handed out.
        if (!it->process.conn || it->process.conn->dead()) {
          to_stop.push_back(std::move(*it));
          it = idle_.erase(it);
          continue;
        }
        found.emplace(std::move(*it));
        idle_.erase(it);
        break;
      }
      std::lock_guard b(busy_m_);
      if (!found) {
        // The limit applies to new starts; when an idle process matches, it is handed out without
        // this check.
        if (busy_[kind] >= kMaxBusy) {
          wait = true;
        } else {
          // A Claude Code process with another system text or model makes room.
          for (auto it = idle_.begin(); it != idle_.end(); ++it)
            if (it->kind == kind) {
              to_stop.push_back(std::move(*it));
              idle_.erase(it);
              break;
            }
        }
      }
      // Counted before the process starts, since starting happens outside the locks and can take a
      // long time. Otherwise several callers could pass the limit together.
      if (!wait) ++busy_[kind];
    }
    // Stopping may take seconds, so it waits until both locks are released.
    for (auto& a : to_stop) stop_agent_process(a);
    if (found) return std::move(*found);
    if (wait) {
      if (cancel && cancel->load()) fail(kCancelled);
      // Sleeps for one step and then searches again from the beginning, as a process may have
      // become idle or a slot free. A true result means the cancel flag was raised.
      if (runtime::sleep_unless(opt_.wait_step, cancel)) fail(kCancelled);
      continue;
    }
    PooledAgent a;
    try {
      a.process = start_agent_process(kind, program, system, model);
    } catch (...) {
      // The start failed, so the slot counted above is given back; without this each failure would
      // lower the number of possible starts for good.
      busy_release(kind);
      throw;
    }
    a.key = key;
    a.last_used = now();
    a.uses = 0;
    a.kind = kind;
    return a;
  }
}

void AgentPool::busy_release(AgentKind kind) {
  std::lock_guard b(busy_m_);
  // The count does not go below zero, and a kind that was never counted is ignored.
  auto it = busy_.find(kind);
  if (it != busy_.end() && it->second > 0) --it->second;
}

// Takes a process back after use. With keep false, with a dead connection, or when a Claude Code
// process reaches kClaudeReleases uses, it is stopped; otherwise it becomes idle. Only Claude Code
// has such a limit, as the other kinds open a new thread or session for each turn.
void AgentPool::release(PooledAgent agent, bool keep) {
  busy_release(agent.kind);
  ++agent.uses;
  bool back = keep && agent.process.conn && !agent.process.conn->dead() &&
              (agent.uses < kClaudeReleases || agent.kind != AgentKind::Claude);
  if (!back) {
    stop_agent_process(agent);
    return;
  }
  agent.last_used = now();
  // Read before the move into the queue, since the count below still needs it.
  AgentKind kind = agent.kind;
  std::vector<std::shared_ptr<PooledAgent>> evicted;
  {
    std::lock_guard g(idle_m_);
    idle_.push_back(std::move(agent));
    auto count = [&] {
      return std::count_if(idle_.begin(), idle_.end(), [&](const PooledAgent& e) { return e.kind == kind; });
    };
    // Processes are added at the back, so the first one found is the one idle longest. Each kind
    // has its own limit, and other kinds are not touched.
    while (count() > static_cast<long>(kMaxIdle)) {
      auto it = std::find_if(idle_.begin(), idle_.end(), [&](const PooledAgent& e) { return e.kind == kind; });
      // A pooled agent owns its connection and cannot be copied. The shared pointer gives the
      // posted task something it can copy, and posting it spares the caller the wait for the
      // process to end.
      evicted.push_back(std::make_shared<PooledAgent>(std::move(*it)));
      idle_.erase(it);
    }
  }
  for (auto& e : evicted) runtime::post_blocking([e] { stop_agent_process(*e); });
}

void AgentPool::sweep() {
  std::vector<PooledAgent> expired;
  {
    std::lock_guard g(idle_m_);
    auto t = now();
    // Entries that stay keep their order, which release relies on to evict the oldest first. An
    // entry exactly at the idle limit is still kept.
    std::deque<PooledAgent> fresh;
    for (auto& e : idle_) {
      // A last-used time later than now counts as fresh.
      if (t > e.last_used && t - e.last_used > opt_.idle_limit) expired.push_back(std::move(e));
      else fresh.push_back(std::move(e));
    }
    idle_.swap(fresh);
  }
  // Stopped after the lock is released, so that a chat can take an idle process meanwhile.
  for (auto& e : expired) stop_agent_process(e);
}

// Stops idle processes only. One that is in use is not affected and may still be released into the
// pool afterwards.
void AgentPool::drain() {
  std::deque<PooledAgent> all;
  {
    std::lock_guard g(idle_m_);
    all.swap(idle_);
  }
  for (auto& e : all) stop_agent_process(e);
}

void AgentPool::sweeper_loop() {
  std::unique_lock g(sweep_m_);
  for (;;) {
    // Returns true only when stopping was requested; a plain time-out leads to the next sweep.
    if (sweep_cv_.wait_for(g, opt_.sweep_every, [&] { return stopping_; })) return;
    // Released during the sweep so that the destructor can set its flag without waiting for it.
    // The next wait checks the flag before sleeping.
    g.unlock();
    sweep();
    g.lock();
  }
}

std::vector<AgentPool::IdleEntry> AgentPool::idle() const {
  std::lock_guard g(idle_m_);
  std::vector<IdleEntry> out;
  // A copy for inspection; the pool may have changed by the time the caller reads it. A pid of -1
  // marks an entry without a connection.
  for (auto& e : idle_) out.push_back({e.kind, e.key, e.uses, e.process.conn ? e.process.conn->pid() : -1});
  return out;
}

unsigned AgentPool::busy(AgentKind kind) const {
  std::lock_guard b(busy_m_);
  auto it = busy_.find(kind);
  return it == busy_.end() ? 0 : it->second;
}

AgentPool& agent_pool() {
  // Lives until the process ends; idle agents see their input close then and exit.
  static AgentPool* pool = new AgentPool();
  return *pool;
}
void agent_pool_init() { agent_pool(); }

PooledAgent acquire_agent_process(AgentKind kind, const fs::path& program, const std::string& system,
                                  const std::string& model, const std::atomic<bool>* cancel) {
  return agent_pool().acquire(kind, program, system, model, cancel);
}
void release_agent_process(PooledAgent agent, bool keep) { agent_pool().release(std::move(agent), keep); }
void agent_busy_release(AgentKind kind) { agent_pool().busy_release(kind); }
void stop_agent_process(PooledAgent& agent) { stop_agent_process(agent.process); }

// ---- Discovery and login probe -----------------------------------------------------------------

AgentProbeLimits& agent_probe_limits() {
  // Handed out by reference, so changed limits apply to later probes. There is no lock around
  // them.
  static AgentProbeLimits limits;
  return limits;
}

std::string run_with_time_limit(const fs::path& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit) {
  proc::SpawnOptions opts = agent_command_env(program);
  opts.args = args;
  opts.cwd = agent_work_dir();
  std::optional<proc::RunOutput> r;
  try {
    r = proc::run_with_limit(opts, limit);
  } catch (const std::system_error&) {
    fail(fmt("无法启动 {}", program.string()));
  }
  // No output object means the limit ran out. The message names only the file, not its whole path.
  if (!r) fail(fmt("{} 超时", program.filename().string()));
  // Error output follows normal output, so a program that prints its version to standard error is
  // still read.
  return lossy_utf8(r->out) + lossy_utf8(r->err);
}

// HOME comes first, then the user's entry in the password database. The path is empty if neither
// gives one.
fs::path agent_home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* res = nullptr;
  // The entry's strings point into this buffer, so it has to live until the home folder has been
  // copied into the returned path.
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return res->pw_dir;
  return {};
}

namespace {

bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Accepts a folder as well as a file, unlike the test above.
bool exists_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Asks the program itself. "unknown" means that it could not be run or gave no readable JSON; JSON
// without a true loggedIn means "needsLogin".
std::string claude_login_state(const fs::path& program) {
  std::string out;
  try {
    out = run_with_time_limit(program, {"auth", "status", "--json"}, agent_probe_limits().status);
  } catch (const std::exception&) {
    return "unknown";
  }
  Json v = Json::parse(trim(out), nullptr, false);
  if (v.is_discarded()) {
    // Skips text printed ahead of the JSON. A warning line followed by {"loggedIn":true} gives
    // "ready".
    size_t brace = out.find('{');
    if (brace == std::string::npos) return "unknown";
    v = Json::parse(out.substr(brace), nullptr, false);
    if (v.is_discarded()) return "unknown";
  }
  const Json* logged = json_at(v, {"loggedIn"});
  return logged && logged->is_boolean() && logged->get<bool>() ? "ready" : "needsLogin";
}

}  // namespace

// Claude Code is asked directly; the other kinds are judged by files or variables without being
// started, so "ready" says only that credentials exist, not that they are still accepted.
std::string agent_login_state(AgentKind kind, const fs::path& program) {
  fs::path home = agent_home_dir();
  switch (kind) {
    case AgentKind::Claude: return claude_login_state(program);
    case AgentKind::Codex: {
      const char* ch = std::getenv("CODEX_HOME");
      // A set CODEX_HOME replaces the default folder altogether; the home folder is then not
      // searched.
      fs::path dir = ch ? fs::path(ch) : home / ".codex";
      return regular_file_at(dir / "auth.json") ? "ready" : "needsLogin";
    }
    case AgentKind::Gemini:
      if (std::getenv("GEMINI_API_KEY")) return "ready";
      // A missing file does not prove a missing login here, so the answer is "unknown", unlike for
      // Codex.
      return regular_file_at(home / ".gemini" / "oauth_creds.json") ? "ready" : "unknown";
    case AgentKind::Kimi: return exists_followed(home / ".kimi" / "credentials") ? "ready" : "unknown";
    case AgentKind::Antigravity:
    case AgentKind::Qwen:
    case AgentKind::OpenCode: return "unknown";
  }
  return "unknown";
}

// The version and the login state are probed separately, so a failure in one leaves the other
// intact. A failed version probe gives an empty text, a failed login probe "unknown".
Json detect_agent(AgentKind kind, const fs::path& program) {
  std::string version;
  try {
    std::string out = run_with_time_limit(program, {"--version"}, agent_probe_limits().version);
    version = first_chars(trim(out.substr(0, out.find('\n'))), 60);
  } catch (const std::exception&) {
  }
  std::string login = "unknown";
  try {
    login = agent_login_state(kind, program);
  } catch (const std::exception&) {
  }
  return Json{{"kind", agent_kind_text(kind)},
              {"path", lossy_utf8(program.string())},
              {"version", version},
              {"login", login}};
}

// Brings the differing reply shapes into one list of id and name. An entry without a name shows
// its id; an entry without an id is left out.
Json agent_models_from_reply(AgentKind kind, const Json& result) {
  Json out = Json::array();
  auto add = [&](const std::string& id, const std::optional<std::string>& name) {
    out.push_back(Json{{"id", id}, {"name", name.value_or(id)}});
  };
  auto list_at = [&](const Json& v, std::initializer_list<const char*> path) -> const Json* {
    const Json* p = json_at(v, path);
    return p && p->is_array() ? p : nullptr;
  };
  if (kind == AgentKind::Claude) return out;
  if (kind == AgentKind::Codex) {
    const Json* list = list_at(result, {"data"});
    // The list is looked for under "data" first and under "models" only if there is no array
    // there.
    if (!list) list = list_at(result, {"models"});
    if (!list) return out;
    for (auto& m : *list) {
      const Json* hidden = json_at(m, {"hidden"});
      if (hidden && hidden->is_boolean() && hidden->get<bool>()) continue;
      auto id = json_text_at(m, {"model"});
      if (!id) id = json_text_at(m, {"id"});
      if (!id) continue;
      auto name = json_text_at(m, {"displayName"});
      if (!name) name = json_text_at(m, {"name"});
      add(*id, name);
    }
    return out;
  }
  if (const Json* list = list_at(result, {"models", "availableModels"}))
    for (auto& m : *list)
      if (auto id = json_text_at(m, {"modelId"})) add(*id, json_text_at(m, {"name"}));
  if (!out.empty()) return out;
  // Used only when the direct model list gave nothing.
  const Json* options = list_at(result, {"configOptions"});
  if (!options) return out;
  for (auto& o : *options) {
    // Only the first option that concerns the model is read; the break at the end leaves the
    // others aside.
    if (json_text_at(o, {"id"}) != "model" && json_text_at(o, {"category"}) != "model") continue;
    const Json* values = list_at(o, {"options"});
    if (!values) return out;
    auto value = [&](const Json& v) {
      if (auto id = json_text_at(v, {"value"})) add(*id, json_text_at(v, {"name"}));
    };
    for (auto& v : *values) {
      // Choices may be grouped. An entry with its own options array is a group whose members are
      // added; any other entry is a choice itself. {"value":"m1","name":"M 1"} becomes id "m1"
      // with name "M 1".
      if (const Json* group = list_at(v, {"options"})) {
        for (auto& inner : *group) value(inner);
      } else {
        value(v);
      }
    }
    break;
  }
  return out;
}

// ---- The agent route of the chat command --------------------------------------------------------

std::string flatten_conversation(const std::vector<Message>& messages) {
  // A single message goes out as it is, without heading or role label. In a longer conversation
  // any role other than "assistant" is labelled as the user.
  if (messages.size() == 1) return messages[0].content;
  std::string out = "以下是到目前为止的对话，请回答最后一个问题。\n\n";
  for (auto& m : messages) {
    out += m.role == "assistant" ? "【助手】\n" : "【用户】\n";
    out += m.content;
    out += "\n\n";
  }
  return out;
}

std::string chat_via_agent(AppHandle& app, AppState& state, const std::string& request_id, const Provider& provider,
                           const std::string& system, const std::vector<Message>& messages, bool json_mode,
                           CancelFlag cancel) {
  // A job is registered only when the caller brought no cancel flag of its own. The guard lives
  // until the function returns, so the request can be cancelled during the whole chat.
  std::optional<JobGuard> job;
  if (!cancel) {
    job.emplace(state, request_id);
    cancel = job->flag();
  }
  // Provider ids carry the kind after a prefix: "cli-codex" becomes "codex".
  std::string_view kind_text = provider.id;
  while (kind_text.substr(0, 4) == "cli-") kind_text.remove_prefix(4);
  auto kind = parse_agent_kind(kind_text);
  if (!kind) fail("未知的本机 AI");
  auto program = find_agent_program(*kind);
  if (!program) fail(fmt("没有找到 {}，请在设置里点「重新检测」", agent_display_name(*kind)));

  std::string prompt = flatten_conversation(messages);
  // "default" and an empty text both mean that no model is passed on and the agent chooses.
  std::string model = (provider.model.empty() || provider.model == "default") ? "" : provider.model;
  if (json_mode) prompt += kJsonOnlySentence;

  // Start and handshake failures reach the user as they are.
  PooledAgent agent = acquire_agent_process(*kind, *program, system, model, cancel.get());
  std::string answer;
  try {
    answer = agent_turn(agent.process, TurnInput{system, prompt, model}, *cancel, TurnTarget{&app, request_id});
  } catch (const std::exception& e) {
    // The turn may have stopped halfway, with output still to come, so the process is not reused.
    // The release also frees the busy slot before the error is rewritten for the user.
    release_agent_process(std::move(agent), false);
    fail(classify_agent_error(*kind, e.what()));
  }
  // Happens before the check for a blank answer: the turn itself ended properly, so the process
  // can serve the next chat.
  release_agent_process(std::move(agent), true);
  if (trim(answer).empty())
    fail(fmt("{} 没有给出回答（可能只输出了思考过程，或被中途打断），请重试或换一个模型", agent_display_name(*kind)));
  return answer;
}

// ---- Commands ------------------------------------------------------------------------------------

namespace cmd {

Json local_agents(AppHandle&) {
  // Each installed program is probed on its own thread, so the whole takes about as long as the
  // slowest one. Results are collected in the order of kAgentKinds, whichever finishes first.
  std::vector<std::future<Json>> detections;
  for (AgentKind k : kAgentKinds)
    if (auto program = find_agent_program(k))
      detections.push_back(std::async(std::launch::async, [k, p = *program] { return detect_agent(k, p); }));
  Json out = Json::array();
  for (auto& d : detections) out.push_back(d.get());
  return out;
}

// Returns the login state as text. For most ACP agents files do not tell enough, so a session is
// really opened; a failed start or handshake goes to the caller as an error.
Json probe_agent(AppHandle&, const std::string& kind_text) {
  auto kind = parse_agent_kind(kind_text);
  if (!kind) fail("未知的本机 AI");
  auto program = find_agent_program(*kind);
  if (!program) fail("没有找到");
  if (agent_protocol(*kind) != AgentProtocol::Acp || *kind == AgentKind::Antigravity)
    return agent_login_state(*kind, *program);
  // A process of its own, never the pool's.
  AgentProcess p = acp_handshake(*program, *kind);
  std::optional<std::string> session;
  std::string error;
  try {
    // Called directly instead of through acp_new_session so that the probe's own time limit
    // applies.
    Json r = p.conn->rpc_call("session/new", acp_new_session_params(), agent_probe_limits().session);
    if (auto id = json_text_at(r, {"sessionId"})) session = *id;
    else error = "本机 AI 没有返回会话";
  } catch (const std::exception& e) {
    // Kept as text so that the process is stopped on both paths before the result is judged.
    error = e.what();
  }
  stop_agent_process(p);
  if (session) return "ready";
  // A refusal that mentions authentication is a normal answer of this probe; any other error is
  // raised.
  if (error.find("auth") != std::string::npos || error.find("登录") != std::string::npos) return "needsLogin";
  fail(error);
}

Json agent_models(AppHandle&, const std::string& kind_text) {
  auto kind = parse_agent_kind(kind_text);
  if (!kind) fail("未知的本机 AI");
  auto program = find_agent_program(*kind);
  if (!program) fail("没有找到");
  if (*kind == AgentKind::Claude) return Json::array();
  // Uses a process of its own that is stopped again below, so the pool and its busy counts stay
  // untouched. ACP agents name their models in the reply to a new session, Codex has a call for
  // it.
  AgentProcess p = *kind == AgentKind::Codex ? codex_handshake(*program) : acp_handshake(*program, *kind);
  Json result;
  try {
    if (*kind == AgentKind::Codex)
      result = p.conn->rpc_call("model/list", Json::object(), agent_probe_limits().model_list);
    else
      result = p.conn->rpc_call("session/new", acp_new_session_params(), agent_probe_limits().session);
  } catch (...) {
    stop_agent_process(p);
    throw;
  }
  stop_agent_process(p);
  return agent_models_from_reply(*kind, result);
}

Json warm_agent(AppHandle&, const std::string& kind_text) {
  auto kind = parse_agent_kind(kind_text);
  if (!kind) return nullptr;
  auto program = find_agent_program(*kind);
  if (!program) return nullptr;
  try {
    // Taking a process and giving it straight back leaves it idle in the pool. For kinds with the
    // empty pool key, the next chat can use it whatever its system text and model are.
    release_agent_process(acquire_agent_process(*kind, *program, "", ""), true);
  } catch (const std::exception&) {
    // A warm-up is only a head start; the chat reports what goes wrong.
  }
  return nullptr;
}

}  // namespace cmd

}  // namespace vernair
