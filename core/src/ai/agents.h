// Local command-line AI agents (Claude Code, Codex, Antigravity, Gemini CLI, Qwen Code,
// Kimi Code, OpenCode): the kinds and their command lines, one running agent with its
// line-based JSON-RPC connection, the three stdio protocols (Claude Code stream-json,
// Codex app-server, ACP) for a handshake and one conversation turn, the warm pool that
// chats take their agents from, discovery with versions and login state, model lists, and
// the agent route of the chat command.
//
// Everything here blocks its calling thread; run it from a task, never from the GTK main
// thread. Failures are Failure with the user-facing text.
#pragma once

#include "base/app.h"
#include "base/commands.h"
#include "base/common.h"
#include "base/process.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace vernair {

// ---- Kinds ---------------------------------------------------------------------------

enum class AgentKind { Claude = 0, Codex = 1, Antigravity = 2, Gemini = 3, Qwen = 4, Kimi = 5, OpenCode = 6 };
enum class AgentProtocol { ClaudeStreamJson, CodexAppServer, Acp };

// The seven kinds, always in this order.
inline constexpr std::array<AgentKind, 7> kAgentKinds = {AgentKind::Claude, AgentKind::Codex,  AgentKind::Antigravity,
                                                         AgentKind::Gemini, AgentKind::Qwen,   AgentKind::Kimi,
                                                         AgentKind::OpenCode};

// The exact kind text ("claude", "codex", ...); any other text (other case, spaces) is none.
std::optional<AgentKind> parse_agent_kind(std::string_view text);
const char* agent_kind_text(AgentKind kind);
const char* agent_display_name(AgentKind kind);  // "Claude Code", "Antigravity CLI", ...
const char* agent_program_name(AgentKind kind);  // "claude", "agy", ... (also the login command)
AgentProtocol agent_protocol(AgentKind kind);

// The first folder of tool_search_dirs() holding a regular file (links followed) with the
// kind's program name; no execute-permission test.
std::optional<std::filesystem::path> find_agent_program(AgentKind kind);

// Linux takes at most this many bytes in one command-line argument (with its NUL).
inline constexpr size_t kMaxArgumentBytes = 128 * 1024;
// Whether a system text can go on Claude Code's command line as one argument.
bool system_fits_argument(std::string_view system);

// The Codex features switched off: its shell tools, its image viewer (reads any file) and
// its sub-agents.
inline constexpr const char* kCodexDisabledFeatures[] = {"shell_tool", "unified_exec", "view_image", "multi_agent"};
// The Qwen Code tools that run commands, change files, fetch or hand work on.
inline constexpr const char* kQwenExcludedTools[] = {"run_shell_command", "edit", "write_file", "web_fetch",
                                                     "monitor", "agent", "skill"};

// The command-line arguments of a kind. Claude Code carries the system text after
// --system-prompt (empty when it does not fit one argument; the first turn then carries
// it, see AgentProcess) and --model only when a model is given. The others take neither.
std::vector<std::string> agent_args(AgentKind kind, const std::string& system = "", const std::string& model = "");

// ---- Child environment and working folder ---------------------------------------------

// The private folder every agent runs in: "vernair-agent" in the user's runtime folder
// (XDG_RUNTIME_DIR, when it is an absolute folder of this user with mode 0700), else
// "vernair-agent-<uid>" in the temporary folder (TMPDIR, else /tmp). Created 0700; an
// existing one must be a real folder (not a link) owned by this user, and is narrowed to
// 0700. Throws Failure otherwise.
std::filesystem::path agent_work_dir();

// The kind whose program name the file name of `program` is, if any.
std::optional<AgentKind> agent_kind_of_program(const std::filesystem::path& program);
// Whether a variable of the application's environment is handed to an agent of the kind:
// HOME, PATH, USER, LOGNAME, LANG, LANGUAGE, LC_*, XDG_*, TMPDIR, TZ, the session bus (for
// logins kept in the keyring), the proxy and certificate variables, and the tool's own
// documented variables (its settings folder, API keys, model service address).
bool agent_env_allowed(std::optional<AgentKind> kind, std::string_view name);

// OpenCode's permission rules for every tool: deny (no shell, edit, read, fetch...).
inline constexpr const char* kOpenCodePermission = "{\"*\":\"deny\"}";

// The spawn description of an agent program: of the inherited environment only what
// agent_env_allowed() passes for the program's kind, PATH set to tool_path_env() (kept as
// inherited when that is empty) and, when effective_proxy() is set, HTTPS_PROXY and
// HTTP_PROXY set to it; for OpenCode, OPENCODE_PERMISSION set to kOpenCodePermission. No
// working folder yet, all streams piped.
proc::SpawnOptions agent_command_env(const std::filesystem::path& program);

// Antigravity's agent description, .agents/agents/vernair/agent.md under the working
// folder, rewritten on each start without following any link on the way.
inline constexpr const char* kAntigravityAgentFile =
    "---\nname: vernair\ndescription: Answers in text only\nmainAgent: true\nsubagent: false\ntools: []\n"
    "inheritMcp: false\ninheritCustomizations: false\nexcludeDefaultComponents: true\n---\n"
    "Answer in text only. You have no tools.\n";
void write_antigravity_agent_file(const std::filesystem::path& work_dir);

// ---- The connection -------------------------------------------------------------------

// The recent standard-error lines of an agent: each line with a line feed; past 4000 bytes
// only the last 2000 (cut at a character boundary) are kept.
class StderrTail {
 public:
  void append(std::string_view line);
  std::string text() const;
  // The last line that is not blank, without its line ending, cut to 200 characters.
  std::string last_line() const;

 private:
  mutable std::mutex m_;
  std::string buf_;
};

// What waiting for the agent's next unsolicited message gave.
struct Incoming {
  enum Kind { Message, Idle, Closed } kind = Idle;
  Json value;
};

// One running agent process and its connection: one JSON value per line both ways,
// JSON-RPC requests matched to their replies by id, everything else queued as incoming
// messages, and the tail of standard error for error messages. Two reader threads run for
// the life of the connection. Destroying it kills the process (group) and reaps it.
class AgentConn {
 public:
  // Starts the program in the working folder with the agent environment. Failures: the
  // working folder's message, or "无法启动 {program}".
  static std::unique_ptr<AgentConn> spawn(const std::filesystem::path& program, const std::vector<std::string>& args);
  ~AgentConn();
  AgentConn(const AgentConn&) = delete;
  AgentConn& operator=(const AgentConn&) = delete;

  // Writes one value as one compact line (keys sorted), under the writer lock. A closed
  // input means the agent is gone: "本机 AI 意外退出：{}"; other errors give the OS text.
  void write_json_line(const Json& value);
  // A request whose reply is awaited at most `limit` (from after the write): the reply's
  // result (null when absent), or Failure with the error's message (or the error as JSON),
  // "本机 AI 意外退出：{}" when the agent's output ends, "{method} 超时" on time-out.
  Json rpc_call(const std::string& method, const Json& params, std::chrono::seconds limit);
  // A request sent without waiting: its reply arrives in the returned future (a broken
  // promise when the output ends first). Used for requests without a time limit.
  std::future<Json> start_request(const std::string& method, const Json& params);
  void send_notification(const std::string& method, const Json& params);
  // Replies to the agent's own request with {error: {code, message}} / {result}.
  void send_error_reply(const Json& id, const std::string& message, int code = -32601);
  void send_result_reply(const Json& id, const Json& result);

  // The next incoming message, waiting at most `wait` (0: only one already queued).
  Incoming next_incoming(std::chrono::milliseconds wait);

  bool dead() const { return shared_->dead.load(); }
  std::string last_stderr_line() const;
  std::string stderr_text() const { return shared_->tail.text(); }
  // "本机 AI 意外退出：{last stderr line}" (waits briefly for the stderr reader to catch up).
  std::string exit_message() const;
  pid_t pid() const { return pid_; }

  // SIGKILL, close input, wait at most 3 s and reap; a second call does nothing.
  void kill_and_wait();

 private:
  struct Shared {
    std::mutex pending_m;
    std::map<uint64_t, std::promise<Json>> pending;
    std::atomic<bool> dead{false};
    StderrTail tail;
    std::mutex stderr_m;
    std::condition_variable stderr_cv;
    bool stderr_done = false;
    std::string failure;  // why the output was given up, under stderr_m ("" = it ended)
    std::mutex in_m;
    std::condition_variable in_cv;
    std::deque<Json> incoming;
    bool closed = false;
  };
  AgentConn() = default;
  static void stdout_loop(std::shared_ptr<Shared> sh, int fd, const proc::Interrupt* stop);
  static void stderr_loop(std::shared_ptr<Shared> sh, int fd, const proc::Interrupt* stop);
  static void route(Shared& sh, Json value);
  void fail_write(const std::system_error& e) const;

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex child_m_;
  proc::Child child_;
  pid_t pid_ = -1;
  bool stopped_ = false;
  std::mutex write_m_;
  std::mutex reader_m_;  // one consumer of the incoming queue at a time
  std::atomic<uint64_t> next_id_{1};
  std::unique_ptr<proc::Interrupt> interrupt_ = std::make_unique<proc::Interrupt>();
  std::thread out_thread_, err_thread_;
};

// Free forms of the connection operations, under their usual names.
Json rpc_call(AgentConn& conn, const std::string& method, const Json& params, std::chrono::seconds limit);
void send_notification(AgentConn& conn, const std::string& method, const Json& params);
void write_json_line(AgentConn& conn, const Json& value);
std::string last_stderr_line(const AgentConn& conn);
void agent_kill_and_wait(AgentConn& conn);
// The next incoming message within `wait` (0: only one already queued), Idle, or Closed.
Incoming agent_idle_watch(AgentConn& conn, std::chrono::milliseconds wait);

// ---- Handshakes and turns ---------------------------------------------------------------

inline constexpr const char* kClientName = "vernair";
inline constexpr const char* kClientTitle = "Vernair";
inline constexpr const char* kClientVersion = "0.2.8";
inline constexpr std::chrono::seconds kTurnLimit{300};

// A started agent ready for turns.
struct AgentProcess {
  AgentKind kind = AgentKind::Claude;
  std::unique_ptr<AgentConn> conn;
  // Claude Code only: a system text too long for its command line, carried at the head of
  // the next user line instead (once; the process keeps it in its conversation).
  std::string system_for_first_turn;

  AgentProtocol protocol() const { return agent_protocol(kind); }
};

// Claude Code with its arguments (no handshake).
AgentProcess start_claude(const std::filesystem::path& program, const std::string& system, const std::string& model);
// The answer that declines a Codex approval request (commands, file changes), none for
// other requests (they get an error reply).
std::optional<Json> codex_decline(const std::string& method);
// Codex app-server after initialize / initialized.
AgentProcess codex_handshake(const std::filesystem::path& program);
// An ACP agent after initialize (Antigravity's agent file written first).
AgentProcess acp_handshake(const std::filesystem::path& program, AgentKind kind);
// The process a chat needs for a kind: Claude Code with system text and model, else the
// handshake of its protocol. Start and handshake failures are returned unchanged.
AgentProcess start_agent_process(AgentKind kind, const std::filesystem::path& program, const std::string& system,
                                 const std::string& model);
// The params of session/new: {cwd: the working folder, mcpServers: []} (creates the folder).
Json acp_new_session_params();
// session/new in the working folder; its sessionId, or "本机 AI 没有返回会话".
std::string acp_new_session(AgentConn& conn);
// session/new with its whole answer (modes, models, options).
struct AcpSession {
  std::string id;
  Json result;
};
AcpSession acp_open_session(AgentConn& conn);
// The modes an ACP session may offer that keep the agent from acting, strictest first:
// "plan" (Gemini CLI: read-only; Qwen Code: analyse only, no edits, no commands; OpenCode:
// no edit tools).
inline constexpr const char* kAcpStrictModes[] = {"plan"};
// The strictest of those the session offers (in modes.availableModes or a "mode" config
// option), if any.
std::optional<std::string> acp_strict_mode(const Json& session_result);
// Switches the session to that mode (session/set_mode, else session/set_config_option);
// failures are ignored, since every permission request is answered "cancelled" anyway.
void acp_enter_strict_mode(AgentConn& conn, const AcpSession& session);
// Stops the process (kill, wait at most 3 s) and drops its connection.
void stop_agent_process(AgentProcess& p);

struct TurnInput {
  std::string system;
  std::string prompt;
  std::string model;  // empty: the agent's default
};

// Where the pieces of answer go: `llm` events {requestId, delta} through the app handle.
struct TurnTarget {
  AppHandle* app = nullptr;
  std::string request_id;
};
void emit_agent_delta(const TurnTarget& target, const std::string& text);

// The longest answer one chat takes, from a model service or a local AI: one that never ends
// must not fill the memory.
inline constexpr size_t kMaxAnswerBytes = size_t{16} << 20;
// Adds a piece to the answer; throws Failure instead once the answer would pass the cap.
void append_answer(std::string& answer, std::string_view piece);

// One conversation turn: the whole answer (also streamed as events), or Failure. The
// process is left to the caller, except that a cancelled Claude Code turn kills it.
std::string agent_turn(AgentProcess& p, const TurnInput& in, const std::atomic<bool>& cancel, const TurnTarget& target);

// "{name} 需要登录：在终端运行 {program} 完成登录后，回到 Vernair 点「重新检测」".
std::string agent_login_message(AgentKind kind);
// Whether an agent's failure text says that it is not logged in or has no key (any case):
// "auth", "登录", "not logged in", "login", "api key is missing", "not configured".
bool agent_needs_login(const std::string& message);
// The user message for a failed turn (login, quota, model...), or the text unchanged.
std::string classify_agent_error(AgentKind kind, const std::string& message);

// ---- The warm pool ------------------------------------------------------------------------

// A started agent owned by the pool or by the one chat (or warm-up) that took it.
struct PooledAgent {
  AgentProcess process;
  // Claude Code: "{model}|{first 16 hex digits of SHA-1(system)}"; others: "" (system
  // text and model travel with each turn there).
  std::string key;
  std::chrono::steady_clock::time_point last_used;
  uint32_t uses = 0;  // releases so far
  AgentKind kind = AgentKind::Claude;
};

std::string agent_pool_key(AgentKind kind, const std::string& system, const std::string& model);

// The pool's clock and intervals; tests shorten them and drive the clock.
struct AgentPoolOptions {
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: steady_clock::now
  std::chrono::milliseconds sweep_every{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_limit{std::chrono::seconds(240)};
  std::chrono::milliseconds wait_step{150};
  bool run_sweeper = true;
};

// Idle agent processes kept warm for the next chat, and a count of checked-out ones per
// kind. A sweeper thread stops processes idle past the limit.
class AgentPool {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kMaxBusy = 2;        // checked out per kind before a start waits
  static constexpr unsigned kMaxIdle = 2;        // idle per kind
  static constexpr uint32_t kClaudeReleases = 6;  // a Claude Code process stops at this release

  AgentPool();
  explicit AgentPool(AgentPoolOptions options);
  // Stops the sweeper and every idle process.
  ~AgentPool();
  AgentPool(const AgentPool&) = delete;
  AgentPool& operator=(const AgentPool&) = delete;

  // An idle process of the kind with the same key, else a new one (waiting while two of
  // the kind are checked out; "已取消" when *cancel is set meanwhile). Start and handshake
  // failures are returned unchanged.
  PooledAgent acquire(AgentKind kind, const std::filesystem::path& program, const std::string& system,
                      const std::string& model, const std::atomic<bool>* cancel = nullptr);
  // Back into the idle list when `keep`, still alive and (Claude Code) under its release
  // limit; stopped otherwise. Never fails.
  void release(PooledAgent agent, bool keep);
  void busy_release(AgentKind kind);
  // One sweep now: stops the processes idle for longer than the limit.
  void sweep();
  // Stops every idle process (tests, and the destructor).
  void drain();

  struct IdleEntry {
    AgentKind kind;
    std::string key;
    uint32_t uses;
    pid_t pid;
  };
  std::vector<IdleEntry> idle() const;  // oldest first
  unsigned busy(AgentKind kind) const;

 private:
  Clock::time_point now() const;
  void sweeper_loop();

  AgentPoolOptions opt_;
  mutable std::mutex idle_m_;  // taken before busy_m_ when both are held
  std::deque<PooledAgent> idle_;
  mutable std::mutex busy_m_;
  std::map<AgentKind, unsigned> busy_;
  std::mutex sweep_m_;
  std::condition_variable sweep_cv_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// The process-wide pool, created (with its sweeper) on first use and never dropped.
AgentPool& agent_pool();
void agent_pool_init();
PooledAgent acquire_agent_process(AgentKind kind, const std::filesystem::path& program, const std::string& system,
                                  const std::string& model, const std::atomic<bool>* cancel = nullptr);
void release_agent_process(PooledAgent agent, bool keep);
void agent_busy_release(AgentKind kind);
void stop_agent_process(PooledAgent& agent);

// ---- Discovery, login probe and model lists --------------------------------------------------

// Time limits of the probes; tests shorten them.
struct AgentProbeLimits {
  std::chrono::milliseconds version{std::chrono::seconds(8)};
  std::chrono::milliseconds status{std::chrono::seconds(10)};
  std::chrono::seconds model_list{30};
  std::chrono::seconds session{60};
};
AgentProbeLimits& agent_probe_limits();

// Runs the program in the agent working folder with no input: standard output followed by
// standard error (lossy UTF-8), or Failure (start, working folder, limit passed). The exit
// status is not looked at.
std::string run_with_time_limit(const std::filesystem::path& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit);
// {kind, path, version, login}; never fails.
Json detect_agent(AgentKind kind, const std::filesystem::path& program);
// "ready", "needsLogin" or "unknown" from the agent's status run or its credential files.
std::string agent_login_state(AgentKind kind, const std::filesystem::path& program);
// HOME when set and not empty, else the user database; empty when neither gives one.
std::filesystem::path agent_home_dir();
// The models of a model/list (Codex) or session/new (ACP) result, as [{id, name}].
Json agent_models_from_reply(AgentKind kind, const Json& result);

// ---- The agent route of the chat command --------------------------------------------------

// One message: its content; otherwise a Chinese header and every message under 【助手】 /
// 【用户】.
std::string flatten_conversation(const std::vector<Message>& messages);

inline constexpr const char* kJsonOnlySentence = "\n\n(Answer with the JSON only, no Markdown fences, no other text.)";

// The chat through a local agent, for a provider whose protocol is "cli": the agent kind
// from the provider id ("cli-" prefixes removed), the model (none when empty or
// "default"), one turn on a process taken from the pool and given back (kept when the
// turn succeeded). Emits `llm` events {requestId, delta} and answers the full text, or
// throws Failure with the user message. `cancel` is the chat job's flag; without one the chat registers its own
// job under the request id for its duration.
std::string chat_via_agent(AppHandle& app, AppState& state, const std::string& request_id, const Provider& provider,
                           const std::string& system, const std::vector<Message>& messages, bool json_mode,
                           CancelFlag cancel = nullptr);

}  // namespace vernair
