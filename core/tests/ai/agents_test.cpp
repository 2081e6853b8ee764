// Local agents against one fake agent program installed under the seven program names:
// command lines, the line connection, handshakes, one turn per protocol, cancellation, the
// private working folder and the chat route.
#include "ai/agents.h"
#include "base/model.h"
#include "net/net.h"
#include "media/offline.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <thread>

using namespace vernair;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// SetUp writes one copy of the fake script under each of these names, and they follow the order of
// the program column checked in the first AgentKinds test. A kind whose program name is left out
// here would not resolve to the fake.
const char* const kPrograms[] = {"claude", "codex", "agy", "gemini", "qwen", "kimi", "opencode"};

// A temporary home, temporary folder and tool folder holding the fake agent under every
// program name, first on PATH; the agent's log is read back as JSON records.
class FakeAgents : public ::testing::Test {
 protected:
  // When the interpreter is absent, GTEST_SKIP leaves SetUp at once and the test body does not
  // run, but TearDown still does, so TearDown must cope with a fixture whose later steps never
  // happened. Folders and programs are made first, then the variables that point to them, then the
  // shared proxy state and the AppState.
  void SetUp() override {
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "the fake agent needs /usr/bin/python3";
    fs::create_directories(bin());
    fs::create_directories(root.path() / "home");
    fs::create_directories(root.path() / "tmp");
    std::string script = test::read_file(test::fixture("../support/fake_agent.py"));
    for (const char* p : kPrograms) install(p, script);
    // The fake folder comes first so that a real tool installed in /usr/bin cannot win the lookup.
    // ScopedEnv entries live as long as the fixture, so the whole test runs with this PATH.
    env.emplace_back("PATH", bin().string() + ":/usr/bin:/bin");
    env.emplace_back("HOME", (root.path() / "home").string());
    env.emplace_back("TMPDIR", (root.path() / "tmp").string());
    // An empty optional unsets the variable. With it unset, the working folder falls back to the
    // one under TMPDIR, which is the path work_dir() predicts; a host value could move it
    // elsewhere.
    env.emplace_back("XDG_RUNTIME_DIR", std::nullopt);
    // Proxy variables, CODEX_HOME and the Gemini key are cleared because tests decide on their
    // absence: the first Gemini start must show no HTTPS_PROXY, and the login states depend on the
    // other two.
    for (auto n : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "CODEX_HOME",
                   "GEMINI_API_KEY"})
      env.emplace_back(n, std::nullopt);
    fake_settings = {{"FAKE_AGENT_LOG", log_path().string()}, {"FAKE_AGENT_MODE", "ok"}};
    save_settings();
    // This has to come after the variables were changed above, and the empty stored proxy after
    // it, so that each test begins without a proxy from the host or from an earlier test.
    ProxyEnvCache::shared().forget();
    store_proxy("");
    state = std::make_shared<AppState>();
  }
  void TearDown() override {
    // Warm agents were started with this test's environment; none may serve the next.
    agent_pool().drain();
    // The stored proxy outlives the fixture, and one test sets it to a local address, so it is
    // cleared here as well as in SetUp for the sake of tests that use other fixtures.
    store_proxy("");
  }

  fs::path bin() const { return root.path() / "bin"; }
  fs::path log_path() const { return root.path() / "agent.log"; }
  // The expected fallback folder, worked out separately from agent_work_dir() so the two can be
  // compared. It holds only while XDG_RUNTIME_DIR is unset or names a folder that is not private;
  // the user id is the effective one.
  fs::path work_dir() const { return root.path() / "tmp" / ("vernair-agent-" + std::to_string(::geteuid())); }

  // The permissions replace the old ones and come to 0744, so the owner can run the file. Tests
  // also call this in mid-test to swap one program for a small script of their own.
  void install(const std::string& program, const std::string& script) {
    test::write_file(bin() / program, script);
    fs::permissions(bin() / program, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  // A new behaviour for agents started from now on (the warm ones are stopped).
  void mode(const std::string& m) { setenv_fresh("FAKE_AGENT_MODE", m); }
  // FAKE_AGENT_* settings go to the fake's settings file (agents get only a short list of
  // variables); anything else to the environment.
  void setenv_fresh(const std::string& name, std::optional<std::string> value) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // whole settings map is rewritten after each change, and an empty optional removes the entry,
    // which puts the fake back to its behaviour without that setting.
    if (name.rfind("FAKE_AGENT_", 0) == 0) {
      if (value) fake_settings[name] = *value;
      else fake_settings.erase(name);
      save_settings();
    } else {
      // This adds another ScopedEnv on top of the ones from SetUp, so the change lasts until the
      // fixture is destroyed, not just until the next call. GEMINI_API_KEY, for example, is unset
      // in SetUp and given a value here by some tests.
      env.emplace_back(name, std::move(value));
    }
    agent_pool().drain();
  }
  void save_settings() { test::write_file(bin() / "fake_agent.json", Json(fake_settings).dump()); }

  std::vector<Json> log() const { return test::json_lines(log_path()); }
  // The start records once there are at least n (a Claude Code start has no handshake to
  // wait for, so its record may come after the start returned).
  std::vector<Json> starts_at_least(size_t n) const {
    // Waits at most 300 times 10 ms, about 3 seconds, reading the log anew each time. If the
    // records do not arrive, the shorter list is returned and the caller's own size assertion
    // reports it.
    for (int i = 0; i < 300 && starts().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return starts();
  }
  std::vector<Json> starts() const {
    std::vector<Json> out;
    for (auto& r : log())
      if (r.contains("start")) out.push_back(r["start"]);
    return out;
  }
  // The raw lines the agent read, in order.
  std::vector<std::string> inputs() const {
    // Lines are kept as text and not parsed, so tests can compare the exact bytes sent, including
    // key order and the lack of spaces.
    std::vector<std::string> out;
    for (auto& r : log())
      if (r.contains("in")) out.push_back(r["in"].get<std::string>());
    return out;
  }
  // A plain substring search over the raw line. Quotes in the needle therefore count: searching
  // for "model" with its quotes finds the key but not a longer word that contains it.
  std::vector<std::string> inputs_with(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& l : inputs())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  // Collects the pieces of all turns since the test began, not just the last one, so counts add up
  // across turns. The expected request id is fixed, which is why turn() and chat() both pass
  // llm-1-1.
  std::vector<std::string> deltas() const {
    std::vector<std::string> out;
    for (auto& [name, payload] : app.events()) {
      EXPECT_EQ(name, "llm");
      EXPECT_EQ(payload["requestId"], "llm-1-1");
      out.push_back(payload["delta"].get<std::string>());
    }
    return out;
  }

  // One turn on a freshly started process of the kind.
  std::string turn(AgentKind kind, const TurnInput& in, const std::atomic<bool>* cancel = nullptr) {
    // agent_turn takes the flag by reference, so callers that do not cancel share one static flag
    // that is not raised anywhere.
    static std::atomic<bool> never{false};
    auto program = find_agent_program(kind);
    EXPECT_TRUE(program);
    AgentProcess p = start_agent_process(kind, *program, in.system, in.model);
    // The pid is noted before the turn because the process is gone when turn() returns or throws;
    // tests then use it with reaped().
    last_pid = p.conn->pid();
    // The process is stopped on both ways out. The exception is passed on unchanged because
    // turn_error and turn_outcome read its message, and no pool is involved that would stop the
    // process for us.
    try {
      auto a = agent_turn(p, in, cancel ? *cancel : never, TurnTarget{&app, "llm-1-1"});
      stop_agent_process(p);
      return a;
    } catch (...) {
      stop_agent_process(p);
      throw;
    }
  }
  std::string turn_error(AgentKind kind, const TurnInput& in, const std::atomic<bool>* cancel = nullptr) {
    return test::failure_of([&] { turn(kind, in, cancel); });
  }
  // The answer of one turn, or the message it failed with.
  std::string turn_outcome(AgentKind kind, const TurnInput& in) {
    // Only Failure is turned into text. Another exception type goes through to the test framework
    // and fails the test, so it cannot be mistaken for an expected outcome.
    try {
      return turn(kind, in);
    } catch (const Failure& e) {
      return e.what();
    }
  }

  std::string chat(const std::string& provider_id, const std::string& model, const std::string& system,
                   const std::vector<Message>& messages, bool json_mode = false) {
    // Goes the whole way through the chat route and the shared pool, unlike turn(). Errors
    // therefore come back reworded: the error_text mode gives "Invalid API key · Please run
    // /login" from turn() but the Claude Code login message from here.
    return chat_via_agent(app, *state, "llm-1-1", Provider{provider_id, "cli", "", model}, system, messages,
                          json_mode);
  }
  std::string chat_error(const std::string& provider_id, const std::string& system = "",
                         const std::vector<Message>& messages = {{"user", "问"}}) {
    return test::failure_of([&] { chat(provider_id, "", system, messages); });
  }

  // Declared first, so it is destroyed last: the variables that point into this folder are dealt
  // with before the folder object itself goes.
  test::TempDir root;
  // A deque can build its elements in place without ever having to move them when it grows, so a
  // ScopedEnv needs no move support to be added at any time during a test.
  std::deque<test::ScopedEnv> env;
  std::map<std::string, std::string> fake_settings;
  test::RecordingApp app;
  std::shared_ptr<AppState> state;
  pid_t last_pid = -1;
};

// A killed child keeps its /proc entry as a zombie until its parent waits for it. A missing entry
// thus shows that the process has ended and has also been collected.
bool reaped(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// A cancel flag that its own thread raises after a while; the thread is joined when it goes.
class CancelLater {
 public:
  explicit CancelLater(std::chrono::milliseconds after)
      : thread_([this, after] {
          std::this_thread::sleep_for(after);
          flag = true;
        }) {}
  // Joining means the destructor waits out the rest of the delay even when the turn ended earlier.
  // Without it the thread could write to a flag that no longer exists, and destroying a joinable
  // thread would end the program.
  ~CancelLater() { thread_.join(); }
  // The thread holds a pointer to this object, so a copy would have a flag that nobody raises.
  // Deleting the copy constructor also keeps the compiler from supplying a move.
  CancelLater(const CancelLater&) = delete;

  // Must stay declared before thread_. Members are initialised in declaration order, and the
  // thread starts running as soon as thread_ is built, so the flag has to exist by then.
  std::atomic<bool> flag{false};

 private:
  std::thread thread_;
};

}  // namespace

// ---- Kinds and command lines ------------------------------------------------------------------

TEST(AgentKinds, ExactTextsNamesProgramsAndCommandLines) {
  struct Row {
    const char* text;
    const char* display;
    const char* program;
    std::vector<std::string> args;
  };
  // Row order is part of the check: the loop compares each row's index with the enum value and
  // with kAgentKinds. The Claude Code row has no arguments because its command line depends on the
  // system text and model and is checked further down.
  const std::vector<Row> rows = {
      {"claude", "Claude Code", "claude", {}},
      {"codex", "Codex", "codex", {"app-server", "--disable", "shell_tool", "--disable", "unified_exec", "--disable", "view_image", "--disable",
        "multi_agent"}},
      {"antigravity", "Antigravity CLI", "agy",
       {"acp", "--agent", "vernair", "--include-default-customizations=false", "--disable-telemetry"}},
      {"gemini", "Gemini CLI", "gemini", {"--acp"}},
      {"qwen", "Qwen Code", "qwen",
       {"--acp", "--exclude-tools", "run_shell_command", "--exclude-tools", "edit", "--exclude-tools", "write_file",
        "--exclude-tools", "web_fetch", "--exclude-tools", "monitor", "--exclude-tools", "agent", "--exclude-tools",
        "skill"}},
      {"kimi", "Kimi Code", "kimi", {"acp"}},
      {"opencode", "OpenCode", "opencode", {"acp"}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    auto k = parse_agent_kind(rows[i].text);
    ASSERT_TRUE(k) << rows[i].text;
    EXPECT_EQ(static_cast<size_t>(*k), i);
    EXPECT_EQ(kAgentKinds[i], *k);
    EXPECT_STREQ(agent_kind_text(*k), rows[i].text);
    EXPECT_STREQ(agent_display_name(*k), rows[i].display);
    EXPECT_STREQ(agent_program_name(*k), rows[i].program);
    if (i > 0) {
      // Passing the word "ignored" for system text and model proves that neither reaches the
      // command line of these six kinds. They get both through the protocol instead, which is what
      // lets one process serve different chats.
      EXPECT_EQ(agent_args(*k, "ignored", "ignored"), rows[i].args);
    }
  }
  // Parsing takes the exact text only: other letter case, a trailing space, an empty string and
  // the chat route's prefix all fail. So does "agy", which is the program's name and not the
  // kind's.
  for (const char* no : {"Claude", "claude ", "", "cli-claude", "agy", "CODEX"}) EXPECT_FALSE(parse_agent_kind(no)) << no;

  // The list ends with --system-prompt, so the first element of the tail given to with() is that
  // option's value. It has to be present even when empty, or the next option would be taken as the
  // system text.
  const std::vector<std::string> base = {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                         "--verbose", "--include-partial-messages", "--tools", "",
                                         "--strict-mcp-config", "--no-session-persistence", "--system-prompt"};
  auto with = [&](std::vector<std::string> tail) {
    auto v = base;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  EXPECT_EQ(agent_args(AgentKind::Claude, "", ""), with({""}));
  EXPECT_EQ(agent_args(AgentKind::Claude, "你是助手", "opus"), with({"你是助手", "--model", "opus"}));
  // The limit itself is already too long: one byte less than kMaxArgumentBytes is passed as it is,
  // exactly kMaxArgumentBytes is replaced by an empty argument. The model option that follows is
  // not affected.
  std::string fits(kMaxArgumentBytes - 1, 's'), too_long(kMaxArgumentBytes, 's');
  EXPECT_EQ(agent_args(AgentKind::Claude, fits, ""), with({fits}));
  EXPECT_EQ(agent_args(AgentKind::Claude, too_long, "m"), with({"", "--model", "m"}));
}

TEST(AgentKinds, ProgramIsTheFirstRegularFileOnTheSearchPath) {
  test::TempDir dir;
  for (auto d : {"a", "b", "c", "d"}) fs::create_directories(dir / d);
  fs::create_directories(dir / "a" / "codex");  // a folder of that name is skipped
  test::write_file(dir / "b" / "codex", "");     // no execute permission needed
  test::write_file(dir / "c" / "codex", "");
  test::write_file(dir / "c" / "real-gemini", "");
  fs::create_symlink(dir / "c" / "real-gemini", dir / "d" / "gemini");
  fs::create_symlink(dir / "nowhere", dir / "a" / "qwen");  // dangling link: no file
  // HOME is pointed at a folder that does not exist, so tools in the real home folder of whoever
  // runs the test cannot be found.
  test::ScopedEnv home("HOME", (dir / "home").string());
  test::ScopedEnv path("PATH", (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string() + ":" +
                                   (dir / "d").string());
  // Folder a holds only a directory called codex, so the search goes on to b, and b wins over c by
  // order although its file is empty and was never made executable.
  EXPECT_EQ(find_agent_program(AgentKind::Codex), dir / "b" / "codex");
  // The path of the link is returned, not that of the file it leads to. Starting the program by
  // the link keeps the expected program name.
  EXPECT_EQ(find_agent_program(AgentKind::Gemini), dir / "d" / "gemini");
  // Checked only where the host has no qwen in these two folders, so that an installed copy cannot
  // decide the result.
  if (!fs::exists("/usr/bin/qwen") && !fs::exists("/usr/local/bin/qwen")) {
    EXPECT_FALSE(find_agent_program(AgentKind::Qwen));
  }
}

TEST(AgentKinds, StderrTailKeepsTheRecentBytesAndFindsTheLastWords) {
  {
    StderrTail t;
    // The added newline makes 5001 bytes. Keeping the last 2000 means starting at offset 3001,
    // which leaves 1999 letters and the newline; the b at offset 2999 lies just outside.
    std::string line(5000, 'a');
    line[2999] = 'b';
    t.append(line);
    EXPECT_EQ(t.text(), line.substr(3001) + "\n");
    EXPECT_EQ(t.text().size(), 2000u);
  }
  {
    StderrTail t;
    // Growth is allowed before a cut: 3001 bytes stay whole, the next line brings the total to
    // 4001 and the text drops to 2000, and after that "z" with its newline simply adds two.
    // Cutting in larger steps avoids moving the buffer on each line.
    std::string line1(3000, 'x');
    t.append(line1);
    EXPECT_EQ(t.text().size(), 3001u);
    t.append(std::string(999, 'y'));  // exactly 4001 bytes: cut
    EXPECT_EQ(t.text().size(), 2000u);
    t.append("z");
    EXPECT_EQ(t.text().size(), 2002u);
  }
  {
    StderrTail t;  // a cut inside a character moves to the next character
    // The three-byte character sits at offsets 3001 to 3003 of 5002 bytes. Keeping exactly 2000
    // would start at 3002, inside it, so the start moves on to 3004 and 1998 bytes remain. The
    // text surviving lossy_utf8 unchanged shows that it is still valid UTF-8.
    std::string line = std::string(2001, 'q') + std::string(1000, 'x') + "中" + std::string(1997, 'w');
    t.append(line);
    std::string text = t.text();
    EXPECT_LE(text.size(), 2000u);
    EXPECT_EQ(lossy_utf8(text), text);
  }
  struct Case {
    std::vector<std::string> lines;
    std::string last;
  };
  // The last line that is not blank wins and keeps its own spaces, while a trailing carriage
  // return is dropped and a lone one counts as blank. Long lines keep their beginning, cut to 200
  // characters and not bytes: the last case is one three-byte character plus 199 letters, 202
  // bytes.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"  ", ""}, ""},
      {{"first", "  second: broken  ", " ", ""}, "  second: broken  "},
      {{"with cr\r", "\r"}, "with cr"},
      {{std::string(150, 'x') + std::string(100, 'e')}, std::string(150, 'x') + std::string(50, 'e')},
      {{"中" + std::string(300, 'w')}, "中" + std::string(199, 'w')},
  };
  for (auto& c : cases) {
    StderrTail t;
    for (auto& l : c.lines) t.append(l);
    EXPECT_EQ(t.last_line(), c.last);
  }
}

TEST(AgentKinds, FailuresBecomeUserMessagesInRuleOrder) {
  struct Case {
    AgentKind kind;
    std::string error;
    std::string message;
  };
  // The prefix is 16 characters, so the text is 216 long and the first 160, with 144 of the q's,
  // should appear in the message.
  std::string long_quota = "Quota exceeded: " + std::string(200, 'q');
  // Matching ignores letter case and the first rule that fits decides. "Model not found; quota
  // exceeded" gets the model message although the quota rule would fit too, and a 429 from
  // Antigravity gets its own softer wording before the general quota one. Text that no rule knows,
  // such as the segfault line, comes back unchanged.
  const std::vector<Case> cases = {
      {AgentKind::Gemini, "This model is no longer supported for personal accounts",
       "Google 已不再让个人账号使用 Gemini CLI。个人 Google 账号请改用 Antigravity CLI（agy）；Gemini CLI 只适用于 API Key 或企业版账号"},
      {AgentKind::Codex, "Please MIGRATE TO the new plan",
       "Google 已不再让个人账号使用 Codex。个人 Google 账号请改用 Antigravity CLI（agy）；Codex 只适用于 API Key 或企业版账号"},
      {AgentKind::Qwen, "Model not found; quota exceeded", "Qwen Code 的默认模型不可用，请在 Vernair 里为它选一个模型"},
      {AgentKind::Claude, "NOT LOGGED IN", "Claude Code 需要登录：在终端运行 claude 完成登录后，回到 Vernair 点「重新检测」"},
      {AgentKind::Antigravity, "please login again",
       "Antigravity CLI 需要登录：在终端运行 agy 完成登录后，回到 Vernair 点「重新检测」"},
      {AgentKind::Kimi, "401 Unauthorized", "Kimi Code 需要登录：在终端运行 kimi 完成登录后，回到 Vernair 点「重新检测」"},
      {AgentKind::Antigravity, "HTTP 429 RESOURCE_EXHAUSTED",
       "Antigravity CLI 暂时拒绝了这次请求（不一定是额度用完），稍后再试：HTTP 429 RESOURCE_EXHAUSTED"},
      {AgentKind::Gemini, "HTTP 429 Too Many Requests",
       "Gemini CLI 的订阅额度暂时用完了（请求太频繁或额度不足）：HTTP 429 Too Many Requests"},
      {AgentKind::OpenCode, long_quota,
       "OpenCode 的订阅额度暂时用完了（请求太频繁或额度不足）：" + long_quota.substr(0, 160)},
      {AgentKind::Codex, "Rate Limit hit", "Codex 的订阅额度暂时用完了（请求太频繁或额度不足）：Rate Limit hit"},
      {AgentKind::Claude, "本机 AI 意外退出：segfault", "本机 AI 意外退出：segfault"},
      {AgentKind::Claude, "Authentication failed", "Claude Code 需要登录：在终端运行 claude 完成登录后，回到 Vernair 点「重新检测」"},
      {AgentKind::Gemini, "Gemini API key is missing or not configured.",
       "Gemini CLI 需要登录：在终端运行 gemini 完成登录后，回到 Vernair 点「重新检测」"},
  };
  for (auto& c : cases) EXPECT_EQ(classify_agent_error(c.kind, c.error), c.message) << c.error;
}

TEST(AgentKinds, ConversationFlattening) {
  // A single message is sent as it is, with neither header nor speaker label. An empty
  // conversation still gets the header.
  EXPECT_EQ(flatten_conversation({{"user", "只有一句"}}), "只有一句");
  EXPECT_EQ(flatten_conversation({}), "以下是到目前为止的对话，请回答最后一个问题。\n\n");
  // Only the exact role "assistant" gets the assistant label. "system" and "Assistant" with a
  // capital letter are both shown as the user, so roles must be in lower case by the time they
  // arrive here.
  EXPECT_EQ(flatten_conversation({{"system", "a"}, {"assistant", "b"}, {"Assistant", "c"}, {"user", "d"}}),
            "以下是到目前为止的对话，请回答最后一个问题。\n\n【用户】\na\n\n【助手】\nb\n\n【用户】\nc\n\n【用户】\nd\n\n");
}

// ---- Working folder ------------------------------------------------------------------------------

TEST_F(FakeAgents, WorkingFolderIsPrivateAndNeverALinkOrSomeoneElses) {
  fs::path dir = agent_work_dir();
  EXPECT_EQ(dir, work_dir());
  struct stat st {};
  // lstat looks at the name itself and not at what it may point to, so a symbolic link to a folder
  // would fail the next check.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing folder of ours with a loose mode is narrowed.
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(agent_work_dir(), dir);
  ::lstat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A private runtime folder is preferred; a shared one is not used.
  fs::path runtime = root.path() / "run";
  // The mode is set separately because folder creation is subject to the umask. At 0700 the folder
  // is chosen; once widened to 0755 in the block below, the same variable is passed over and the
  // TMPDIR folder is used again.
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  {
    test::ScopedEnv rt("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(agent_work_dir(), runtime / "vernair-agent");
    ::chmod(runtime.c_str(), 0755);
    EXPECT_EQ(agent_work_dir(), dir);
  }

  // A planted link is refused, and no agent is started in it.
  fs::remove_all(dir);
  fs::create_directories(root.path() / "elsewhere");
  fs::create_directory_symlink(root.path() / "elsewhere", dir);
  // Checks two callers at once: the function itself and a whole chat. The chat has to fail with
  // the same reason before a program is started, which the empty list of starts at the end of the
  // test confirms.
  auto refused = [&](const std::string& what) {
    for (const std::string& e : {test::failure_of([&] { agent_work_dir(); }),
                                 test::failure_of([&] { chat("cli-claude", "", "", {{"user", "问"}}); })})
      EXPECT_NE(e.find(what), std::string::npos) << e;
  };
  refused("是一个链接");
  // Being refused is not enough: the target of the link must also be untouched, so nothing was
  // written through it before the error.
  EXPECT_TRUE(fs::is_empty(root.path() / "elsewhere"));
  fs::remove(dir);

  test::write_file(dir, "not a folder");
  refused("不是文件夹");
  fs::remove(dir);

  // Giving a folder to another user takes root rights, so this part runs only as root. The folder
  // must be refused and not taken over, hence the later look at its owner.
  if (::geteuid() == 0) {
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    refused("属于其他用户");
    ::lstat(dir.c_str(), &st);
    EXPECT_EQ(st.st_uid, 65534u);  // left as it was
  }
  // Holds for the whole test: none of the refused chats above got as far as starting the fake.
  EXPECT_TRUE(starts().empty());
}

TEST_F(FakeAgents, AntigravityAgentFileIsWrittenWithoutFollowingLinks) {
  fs::path dir = agent_work_dir();
  fs::path victim = root.path() / "victim.txt";
  // The link sits at the very name of the file to be written. The chat must still succeed, with
  // the link replaced by a regular file, while the file it pointed to keeps its text.
  test::write_file(victim, "keep me");
  fs::create_directories(dir / ".agents/agents/vernair");
  fs::create_symlink(victim, dir / ".agents/agents/vernair/agent.md");

  EXPECT_EQ(chat("cli-antigravity", "", "", {{"user", "问"}}), "你好，世界");
  EXPECT_EQ(test::read_file(victim), "keep me");
  fs::path file = dir / ".agents/agents/vernair/agent.md";
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(test::read_file(file), kAntigravityAgentFile);
  // The length is pinned as a number because the comparison above would go on passing if the
  // constant itself changed by accident.
  EXPECT_EQ(test::read_file(file).size(), 216u);
  EXPECT_EQ(starts().at(0)["args"],
            Json::array({"acp", "--agent", "vernair", "--include-default-customizations=false", "--disable-telemetry"}));

  // A link in place of a folder on the way is refused (the file is written at each start).
  agent_pool().drain();
  // The whole folder is replaced by a link, so this time the link is a parent of the file. Here
  // the start fails instead of replacing the link, and the folder behind it stays empty.
  fs::remove_all(dir / ".agents");
  fs::create_directories(root.path() / "outside");
  fs::create_directory_symlink(root.path() / "outside", dir / ".agents");
  EXPECT_NE(chat_error("cli-antigravity").find("无法写入 Antigravity 的配置文件"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(root.path() / "outside"));
}

// ---- The line connection ---------------------------------------------------------------------------

TEST_F(FakeAgents, ChildEnvironmentIsAShortListWithSearchPathAndProxy) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec, as a library might leave one
  // The descriptor number reaches the fake through its settings file, as the short environment
  // would not carry it. The fake reports in leaked_fd whether that number is open on its side.
  setenv_fresh("FAKE_AGENT_CHECK_FD", std::to_string(leaked));
  // The application's own secrets and settings stay behind; what the tools need to find
  // themselves, their logins and their settings goes along.
  env.emplace_back("VERNAIR_SECRET_TOKEN", "s3cr3t-canary");
  env.emplace_back("AWS_SECRET_ACCESS_KEY", "s3cr3t-aws");
  env.emplace_back("LD_PRELOAD", "");
  env.emplace_back("LANG", "zh_CN.UTF-8");
  env.emplace_back("LC_TIME", "C");
  env.emplace_back("XDG_CONFIG_HOME", (root.path() / "home" / ".config").string());
  env.emplace_back("NO_PROXY", "localhost");
  env.emplace_back("GEMINI_API_KEY", "gemini-key");
  env.emplace_back("OPENAI_API_KEY", "openai-key");
  env.emplace_back("ANTHROPIC_API_KEY", "anthropic-key");
  env.emplace_back("OPENCODE_PERMISSION", R"({"*":"allow"})");
  // The order of the four chats gives the indexes used below: 0 is Gemini without a proxy, 1
  // Gemini with one, 2 OpenCode and 3 Qwen.
  chat("cli-gemini", "", "", {{"user", "问"}});
  store_proxy("http://127.0.0.1:9");
  agent_pool().drain();  // the proxy is handed to agents started from now on
  chat("cli-gemini", "", "", {{"user", "问"}});
  chat("cli-opencode", "", "", {{"user", "问"}});
  chat("cli-qwen", "", "", {{"user", "问"}});
  ::close(leaked);
  auto s = starts();
  ASSERT_EQ(s.size(), 4u);
  for (auto& st : s) {
    // The child gets the search path that tool_path_env() gives, which need not be the PATH of
    // this process word for word.
    EXPECT_EQ(st["env"]["PATH"], tool_path_env());
    EXPECT_EQ(st["env"]["HOME"], (root.path() / "home").string());
    EXPECT_EQ(st["env"]["TMPDIR"], (root.path() / "tmp").string());
    EXPECT_EQ(st["env"]["LANG"], "zh_CN.UTF-8");
    EXPECT_EQ(st["env"]["LC_TIME"], "C");
    EXPECT_EQ(st["env"]["NO_PROXY"], "localhost");
    EXPECT_EQ(st["env"]["XDG_CONFIG_HOME"], (root.path() / "home" / ".config").string());
    for (const char* gone : {"VERNAIR_SECRET_TOKEN", "AWS_SECRET_ACCESS_KEY", "LD_PRELOAD", "FAKE_AGENT_CHECK_FD"})
      EXPECT_FALSE(st["env"].contains(gone)) << gone;
    // Searches the whole start record for the marker both secret values share, so a secret passed
    // under another name or as an argument would be noticed too.
    EXPECT_EQ(dump_json(st).find("s3cr3t"), std::string::npos);
    EXPECT_EQ(st["leaked_fd"], false);
    // The fake reports its folder with links resolved, so the expected path has to be resolved in
    // the same way before comparing.
    EXPECT_EQ(fs::path(st["cwd"].get<std::string>()), fs::canonical(work_dir()));
  }
  EXPECT_FALSE(s[0]["env"].contains("HTTPS_PROXY"));
  EXPECT_FALSE(s[0]["env"].contains("HTTP_PROXY"));
  EXPECT_EQ(s[1]["env"]["HTTPS_PROXY"], "http://127.0.0.1:9");
  EXPECT_EQ(s[1]["env"]["HTTP_PROXY"], "http://127.0.0.1:9");
  // Each tool gets its own key variables only.
  EXPECT_EQ(s[1]["env"]["GEMINI_API_KEY"], "gemini-key");
  EXPECT_FALSE(s[1]["env"].contains("OPENAI_API_KEY"));
  EXPECT_FALSE(s[1]["env"].contains("ANTHROPIC_API_KEY"));
  EXPECT_EQ(s[3]["env"]["OPENAI_API_KEY"], "openai-key");
  EXPECT_FALSE(s[3]["env"].contains("GEMINI_API_KEY"));
  // OpenCode's permission rules are ours, whatever the environment said.
  EXPECT_EQ(s[2]["env"]["OPENCODE_PERMISSION"], kOpenCodePermission);
  EXPECT_FALSE(s[1]["env"].contains("OPENCODE_PERMISSION"));
}

TEST_F(FakeAgents, RepliesAreMatchedByNumericIdAndTheRestIsIncoming) {
  // Uses the bare connection without handshake or pool, so the first request has id 1 and the
  // lines in the log are only those sent here.
  auto conn = AgentConn::spawn(*find_agent_program(AgentKind::Gemini), {});
  // The parameters are given as b before a and z before y, but the line has them sorted, at the
  // inner level as well. The exact line comparisons throughout these tests rely on that order
  // being stable.
  EXPECT_EQ(conn->rpc_call("probe", Json{{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}}, 10s), Json(nullptr));
  EXPECT_EQ(inputs().at(0), R"({"id":1,"jsonrpc":"2.0","method":"probe","params":{"a":{"y":2,"z":1},"b":1}})");
  std::vector<Json> incoming;
  // A wait of 0 ms takes what has already arrived and reports anything but Message once the queue
  // is empty, which ends the loop.
  for (;;) {
    auto in = conn->next_incoming(0ms);
    if (in.kind != Incoming::Message) break;
    incoming.push_back(in.value);
  }
  // None of these four may be taken as the reply to request 1: one has a method and so is a
  // request from the agent, one has the id as a string, one has neither result nor error, and one
  // is not an object at all. They are handed on in the order they came.
  EXPECT_EQ(incoming, (std::vector<Json>{Json{{"id", 1}, {"method", "agent/ask"}, {"params", Json::object()}},
                                         Json{{"id", "1"}, {"result", 1}}, Json{{"id", 1}}, Json::array({1, 2})}));
  EXPECT_EQ(conn->next_incoming(100ms).kind, Incoming::Idle);

  auto error_of = [&](const std::string& method, std::chrono::seconds limit) {
    return test::failure_of([&] { conn->rpc_call(method, Json::object(), limit); });
  };
  EXPECT_EQ(error_of("probe_error", 10s), "nope");
  // An error object without a message text is shown as its JSON, so the user sees something rather
  // than an empty message.
  EXPECT_EQ(error_of("probe_error_object", 10s), R"({"code":7})");
  EXPECT_EQ(error_of("probe_late", 1s), "probe_late 超时");
  // Gives the reply to the timed-out call time to arrive. It has to be dropped: left in the queue,
  // it would be read as a message of the next turn.
  std::this_thread::sleep_for(1s);
  // The late reply reached nobody.
  EXPECT_EQ(conn->next_incoming(0ms).kind, Incoming::Idle);
  conn->send_notification("note", Json::object());
  EXPECT_EQ(error_of("probe_exit", 10s), "本机 AI 意外退出：bye now");
  EXPECT_TRUE(conn->dead());
  // After the process has gone, waiting for a message reports Closed and a new call fails with the
  // same exit text. Callers can thus tell an agent that is silent (Idle) from one that has ended.
  EXPECT_EQ(conn->next_incoming(1s).kind, Incoming::Closed);
  EXPECT_EQ(error_of("probe", 10s), "本机 AI 意外退出：bye now");
  auto in = inputs();
  EXPECT_NE(std::find(in.begin(), in.end(), R"({"jsonrpc":"2.0","method":"note","params":{}})"), in.end());

  pid_t pid = conn->pid();
  auto t0 = std::chrono::steady_clock::now();
  // Called twice because cleanup may come from more than one place; the second call finds no
  // process and must return quickly as well. The limit of one second covers both.
  conn->kill_and_wait();
  conn->kill_and_wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(reaped(pid));
}

TEST_F(FakeAgents, AgentsThatDieDuringTheHandshakeReportTheirLastWords) {
  mode("die_on_init");
  EXPECT_EQ(chat_error("cli-codex"), "本机 AI 意外退出：codex: fatal error");
  EXPECT_EQ(chat_error("cli-qwen"), "本机 AI 意外退出：boom: cannot start");
  // This program ends without a word on stderr, so the message stops after its colon instead of
  // borrowing text from somewhere else.
  install("kimi", "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(chat_error("cli-kimi"), "本机 AI 意外退出：");
  // The file exists and may be run, but its interpreter does not exist, so exec itself fails. That
  // is reported as a failure to start, with the path, and not as an unexpected exit.
  install("opencode", "#!/nonexistent/interpreter\n");
  EXPECT_EQ(chat_error("cli-opencode"), "无法启动 " + (bin() / "opencode").string());
}

// ---- Claude Code ------------------------------------------------------------------------------------

TEST_F(FakeAgents, ClaudeStreamsPiecesAndTheResultOnlyFillsAnEmptyAnswer) {
  EXPECT_EQ(turn(AgentKind::Claude, {"系统", "问题", ""}), "你好，世界");
  EXPECT_EQ(deltas(), (std::vector<std::string>{"你好", "，世界"}));
  EXPECT_TRUE(reaped(last_pid));
  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["args"], Json(agent_args(AgentKind::Claude, "系统", "")));
  // One line is all the fake reads: Claude Code has no handshake here, and the system text has
  // gone along on the command line.
  EXPECT_EQ(inputs(), (std::vector<std::string>{R"({"message":{"content":"问题","role":"user"},"type":"user"})"}));

  struct Case {
    const char* mode;
    std::string answer_or_error;
  };
  // The errors are the agent's own words or, where it gave none, a general text; turn() does not
  // reword them. For "die" the last line on stderr is quoted.
  const std::vector<Case> cases = {
      {"result_only", "只有结果"},
      {"error_no_text", "Claude Code 出错"},
      {"error_text", "Invalid API key · Please run /login"},
      {"die", "本机 AI 意外退出：second: crashed"},
  };
  for (auto& c : cases) {
    mode(c.mode);
    EXPECT_EQ(turn_outcome(AgentKind::Claude, {"", "问题", "m1"}), c.answer_or_error) << c.mode;
  }
  // The result text counts as a piece when nothing was streamed before it. Two pieces from the
  // first turn and this one make three, so in the turns that failed nothing was sent to the page.
  EXPECT_EQ(deltas().back(), "只有结果");
  EXPECT_EQ(deltas().size(), 3u);
}

TEST_F(FakeAgents, ClaudeTurnCancelledKillsTheAgent) {
  mode("hang");
  CancelLater cancel(400ms);
  auto t0 = std::chrono::steady_clock::now();
  auto program = *find_agent_program(AgentKind::Claude);
  // Started by hand and not through turn(), because turn() would stop the process itself and hide
  // whether the cancelled turn had already done so.
  AgentProcess p = start_claude(program, "", "");
  pid_t pid = p.conn->pid();
  EXPECT_EQ(test::failure_of([&] { agent_turn(p, {"", "问题", ""}, cancel.flag, TurnTarget{&app, "llm-1-1"}); }), "已取消");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // Killed and reaped by the turn itself, before the caller stops it.
  EXPECT_TRUE(reaped(pid));
  stop_agent_process(p);
}

TEST_F(FakeAgents, ClaudeGetsASystemTextTooLongForOneArgumentInItsUserLine) {
  // Grown past 300,000 bytes, so it cannot go on the command line. The pieces contain Chinese
  // characters, which makes bytes and characters differ and checks that the text arrives whole.
  std::string system;
  while (system.size() < 300 * 1000) system += "[00:01] 这是一句很长的转写文字。 ";
  mode("count");
  std::string answer = chat("cli-claude", "default", system, {{"user", "总结一下"}});
  std::string content = system + "\n\n---\n\n总结一下";
  size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a character in UTF-8, so counting the others counts
  // characters, the unit in which the fake answers.
  for (unsigned char c : content) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(answer, fmt("收到 {} 个字符", chars));
  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  // The argument is left empty, and the system text goes in front of the question with a --- line
  // between them. Nothing is cut off.
  EXPECT_EQ(s[0]["args"], Json(agent_args(AgentKind::Claude, "", "")));
  auto in = inputs();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(Json::parse(in[0])["message"]["content"], content);

  // A system text that fits stays on the command line.
  std::string fits(100 * 1024, 's');
  chat("cli-claude", "", fits, {{"user", "总结一下"}});
  // A second process is started because the argument differs from that of the first one, and a
  // running Claude Code cannot be given another command line.
  EXPECT_EQ(starts().at(1)["args"], Json(agent_args(AgentKind::Claude, fits, "")));
  EXPECT_EQ(Json::parse(inputs().at(1))["message"]["content"], "总结一下");
}

TEST_F(FakeAgents, AnAgentThatExitsWhileWeWriteFailsTheChatOnly) {
  mode("exit_now");
  // A short text would fit in the pipe's buffer and the write would succeed even with nobody
  // reading. This one must be written in part when the other end closes, so the writer meets the
  // broken pipe, and that must end the chat and not the application.
  std::string big(300 * 1000, 'x');  // more than a pipe holds
  std::string e = chat_error("cli-claude", "", {{"user", big}});
  EXPECT_EQ(e, "本机 AI 意外退出：fatal: went away");
  // Still here, and the next chat works.
  mode("ok");
  EXPECT_EQ(chat("cli-claude", "", "", {{"user", "问"}}), "你好，世界");
}

// ---- Codex --------------------------------------------------------------------------------------------

TEST_F(FakeAgents, CodexHandshakeTurnAndRefusedRequests) {
  std::string work = fs::path(work_dir()).string();
  EXPECT_EQ(turn(AgentKind::Codex, {"说中文", "问题", "gpt-5"}), "甲乙");
  EXPECT_EQ(deltas(), (std::vector<std::string>{"甲", "乙"}));
  EXPECT_EQ(starts().at(0)["args"], Json::array({"app-server", "--disable", "shell_tool", "--disable", "unified_exec", "--disable", "view_image", "--disable",
        "multi_agent"}));
  // The whole exchange is compared in order. Our requests are numbered from 1, the notification
  // "initialized" has no id, and each answer repeats the id the agent chose, whether a string or a
  // number. The four answers at the end come while the turn is running.
  EXPECT_EQ(inputs(), (std::vector<std::string>{
                          R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"vernair","title":"Vernair","version":"0.2.8"}}})",
                          R"({"jsonrpc":"2.0","method":"initialized","params":{}})",
                          // The login is asked of the tool before the turn.
                          R"({"id":2,"jsonrpc":"2.0","method":"account/read","params":{"refreshToken":false}})",
                          R"({"id":3,"jsonrpc":"2.0","method":"thread/start","params":{"approvalPolicy":"untrusted","baseInstructions":"说中文","cwd":")" +
                              work + R"(","ephemeral":true,"model":"gpt-5","sandbox":"read-only"}})",
                          R"({"id":4,"jsonrpc":"2.0","method":"turn/start","params":{"effort":"low","input":[{"text":"问题","type":"text"}],"threadId":"t1"}})",
                          // Approvals are declined in each request's own terms; anything else is refused.
                          R"({"id":"ask-1","jsonrpc":"2.0","result":{"decision":"decline"}})",
                          R"({"id":"ask-2","jsonrpc":"2.0","result":{"decision":"decline"}})",
                          R"({"id":9,"jsonrpc":"2.0","result":{"decision":{"denied":{"rejection":"Vernair 不允许本机 AI 执行操作"}}}})",
                          R"({"error":{"code":-32601,"message":"Vernair 不允许本机 AI 执行操作"},"id":"ask-3","jsonrpc":"2.0"})",
                      }));
  EXPECT_TRUE(reaped(last_pid));

  struct Case {
    const char* mode;
    std::string answer_or_error;
  };
  // The answer may come only with the completed item, without pieces before it, and the thread id
  // may be in another place of the reply. A failure without text gets a general message naming
  // Codex, so the user is not shown an empty error.
  const std::vector<Case> cases = {
      {"completed_only", "完整回答"},
      {"alt_thread", "完整回答"},
      {"fail_turn", "You've hit your usage limit."},
      {"fail_turn_no_text", "Codex 没有完成回答"},
      {"error_notif", "stream disconnected"},
      {"error_notif_no_text", "Codex 出错"},
      {"no_thread", "Codex 没有返回会话"},
      // Errors Codex retries itself are progress: the answer after the retry, or the last error.
      {"retry", "重连后"},
      {"retry_then_fail", "stream disconnected before completion"},
  };
  for (auto& c : cases) {
    mode(c.mode);
    EXPECT_EQ(turn_outcome(AgentKind::Codex, {"", "问题", ""}), c.answer_or_error) << c.mode;
  }
  // Without a model none is sent; the other thread id came from threadId.
  auto starts_t = inputs_with("thread/start");
  EXPECT_EQ(starts_t.back().find("\"model\""), std::string::npos);
  EXPECT_NE(inputs_with("\"threadId\":\"t-alt\"").size(), 0u);
}

TEST_F(FakeAgents, CodexTurnCancelledIsInterrupted) {
  mode("hang");
  CancelLater cancel(400ms);
  EXPECT_EQ(turn_error(AgentKind::Codex, {"", "问题", ""}, &cancel.flag), "已取消");
  auto lines = inputs_with("turn/interrupt");
  ASSERT_EQ(lines.size(), 1u);
  // The number follows from the calls before it: initialize 1, account/read 2, thread/start 3,
  // turn/start 4. Codex gets a request with an id here, where ACP agents get a notification
  // without one.
  EXPECT_EQ(lines[0], R"({"id":5,"jsonrpc":"2.0","method":"turn/interrupt","params":{"threadId":"t1"}})");
}

// Codex without a login would retry "Reconnecting…" for ever: its account answer ends the
// turn at once with what to do, and a turn hearing only reconnect notices ends with the
// network text (and is interrupted) once the limit passes. A version that does not know the
// account call still gets its turn.
TEST_F(FakeAgents, CodexWithoutLoginOrNetworkEndsSoon) {
  // agent_probe_limits() hands out one set of limits that the whole program shares. It is copied
  // before the change and put back at the end, so later tests see the usual waits.
  AgentProbeLimits saved = agent_probe_limits();
  agent_probe_limits().reconnecting = 600ms;
  agent_probe_limits().account = 1s;
  struct Case {
    const char* name;
    const char* mode;
    std::optional<std::string> result, error, hang;
    std::string outcome;
  };
  // A missing account alone is not a reason to stop: only together with requiresOpenaiAuth true
  // does the turn end with the login message. A refused call, or one that gets no answer within
  // the 1 second set above, is passed over and the turn goes on.
  const std::vector<Case> cases = {
      {"no login", "retry_forever", R"({"account/read":{"account":null,"requiresOpenaiAuth":true}})", {}, {},
       "Codex 需要登录：在终端运行 codex 完成登录后，回到 Vernair 点「重新检测」"},
      {"only reconnects", "retry_forever", {}, {}, {}, "Codex 连不上它的服务：一直在重新连接。请检查网络或代理设置后重试"},
      {"an API key needs no OpenAI login", "ok", R"({"account/read":{"account":null,"requiresOpenaiAuth":false}})", {}, {},
       "甲乙"},
      {"older tool refuses the call", "ok", {}, R"({"account/read":"unknown method"})", {}, "甲乙"},
      {"older tool ignores the call", "ok", {}, {}, "account/read", "甲乙"},
      {"reconnects then answers", "retry", {}, {}, {}, "重连后"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mode(c.mode);
    // Optionals are handed on as they are, so a case without a value also removes what the case
    // before it had set.
    setenv_fresh("FAKE_AGENT_RESULT", c.result);
    setenv_fresh("FAKE_AGENT_ERROR", c.error);
    setenv_fresh("FAKE_AGENT_HANG", c.hang);
    EXPECT_EQ(turn_outcome(AgentKind::Codex, {"", "问题", ""}), c.outcome);
  }
  // The log covers all six cases. The one without a login ends before a turn exists, so there is
  // nothing to interrupt, and the others finish their turn.
  EXPECT_EQ(inputs_with("turn/interrupt").size(), 1u) << "the reconnecting turn is interrupted";
  setenv_fresh("FAKE_AGENT_RESULT", std::nullopt);
  setenv_fresh("FAKE_AGENT_ERROR", std::nullopt);
  setenv_fresh("FAKE_AGENT_HANG", std::nullopt);
  agent_probe_limits() = saved;
}

// ---- ACP ----------------------------------------------------------------------------------------------

TEST_F(FakeAgents, AcpHandshakeSessionTurnAndAnswersToTheAgent) {
  std::string work = fs::path(work_dir()).string();
  EXPECT_EQ(turn(AgentKind::Gemini, {"系统", "问题", "gemini-pro"}), "你好，世界");
  EXPECT_EQ(deltas(), (std::vector<std::string>{"你好", "，世界"}));
  EXPECT_EQ(starts().at(0)["args"], Json::array({"--acp"}));
  EXPECT_EQ(inputs(), (std::vector<std::string>{
                          R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"vernair","version":"0.2.8"},"protocolVersion":1}})",
                          R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":")" + work +
                              R"(","mcpServers":[]}})",
                          R"({"id":3,"jsonrpc":"2.0","method":"session/set_config_option","params":{"configId":"model","sessionId":"s1","value":"gemini-pro"}})",
                          R"({"id":4,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"系统\n\n---\n\n问题","type":"text"}],"sessionId":"s1"}})",
                          R"({"id":100,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})",
                          R"({"error":{"code":-32601,"message":"not supported"},"id":101,"jsonrpc":"2.0"})",
                      }));

  // A rejected model option falls back to set_model; both rejected still runs the turn.
  for (const char* m : {"reject_config", "reject_both"}) {
    mode(m);
    EXPECT_EQ(turn(AgentKind::Qwen, {"", "问题", "qwen-max"}), "你好，世界") << m;
  }
  // One set_model request for each of the two modes, as both reject the configuration option
  // first. In reject_both this one fails too, and the turn still runs with whatever model the tool
  // uses by itself.
  EXPECT_EQ(inputs_with("session/set_model").size(), 2u);
  EXPECT_NE(inputs_with(R"("method":"session/set_model","params":{"modelId":"qwen-max","sessionId":"s1"})").size(), 0u);
  // No system text: the prompt alone; no model: no model requests.
  EXPECT_NE(inputs_with(R"("prompt":[{"text":"问题","type":"text"}])").size(), 0u);
  // Counted before and compared after a turn without a model, since the log already holds the
  // option requests of the earlier turns.
  size_t config_before = inputs_with("set_config_option").size();
  mode("ok");
  turn(AgentKind::Kimi, {"", "问题", ""});
  EXPECT_EQ(inputs_with("set_config_option").size(), config_before);

  // The session's strictest mode is entered before the prompt: from its modes (Gemini CLI,
  // Qwen Code) or its mode option (OpenCode), by set_mode or else by the option; a session
  // offering none gets no mode request.
  struct ModeCase {
    const char* mode;
    std::vector<std::string> requests;
  };
  const std::vector<ModeCase> mode_cases = {
      {"modes", {R"("method":"session/set_mode","params":{"modeId":"plan","sessionId":"s1"})"}},
      {"config_modes", {R"("method":"session/set_mode","params":{"modeId":"plan","sessionId":"s1"})"}},
      {"reject_set_mode",
       {R"("method":"session/set_mode","params":{"modeId":"plan","sessionId":"s1"})",
        R"("method":"session/set_config_option","params":{"configId":"mode","sessionId":"s1","value":"plan"})"}},
      {"ok", {}},
  };
  for (auto& c : mode_cases) {
    mode(c.mode);
    fs::remove(log_path());
    EXPECT_EQ(turn(AgentKind::Qwen, {"", "问题", ""}), "你好，世界") << c.mode;
    auto in = inputs();
    ASSERT_GE(in.size(), 2u + c.requests.size()) << c.mode;
    for (size_t i = 0; i < c.requests.size(); ++i) EXPECT_NE(in[2 + i].find(c.requests[i]), std::string::npos) << c.mode;
    EXPECT_NE(in[2 + c.requests.size()].find("session/prompt"), std::string::npos) << c.mode;
  }

  struct Case {
    const char* mode;
    std::string error;
  };
  // Failures can come at three points: in the reply to the prompt, in a session reply without an
  // id, and by the process ending during the turn. The texts are still raw here, as only the chat
  // route rewords them.
  const std::vector<Case> cases = {
      {"prompt_error", "Authentication required"},
      {"prompt_error_no_text", "本机 AI 出错"},
      {"no_session", "本机 AI 没有返回会话"},
      {"die_in_turn", "本机 AI 意外退出：model crashed"},
  };
  for (auto& c : cases) {
    mode(c.mode);
    EXPECT_EQ(turn_error(AgentKind::OpenCode, {"", "问题", ""}), c.error) << c.mode;
  }
}

TEST_F(FakeAgents, AcpTurnCancelledSendsSessionCancel) {
  mode("hang");
  CancelLater cancel(400ms);
  auto t0 = std::chrono::steady_clock::now();
  AgentProcess p = acp_handshake(*find_agent_program(AgentKind::Gemini), AgentKind::Gemini);
  EXPECT_EQ(test::failure_of([&] { agent_turn(p, {"", "问题", ""}, cancel.flag, TurnTarget{&app, "llm-1-1"}); }), "已取消");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // The process is left to the caller, still able to read the notification.
  for (int i = 0; i < 300 && inputs_with("session/cancel").empty(); ++i) std::this_thread::sleep_for(10ms);
  stop_agent_process(p);
  // Cancelling is a notification, so there is no id and no reply to wait for. It is looked for
  // before the process is stopped, as a stopped agent could no longer log it; hence the wait
  // above.
  EXPECT_EQ(inputs_with("session/cancel"),
            (std::vector<std::string>{R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})"}));
}

// ---- The chat route -------------------------------------------------------------------------------------

TEST_F(FakeAgents, ChatRouteKindModelPromptAndMessages) {
  // "cli-" prefixes go, "default" means no model, one message has no header.
  EXPECT_EQ(chat("cli-cli-claude", "default", "系统", {{"user", "问"}}), "你好，世界");
  EXPECT_EQ(starts().at(0)["args"], Json(agent_args(AgentKind::Claude, "系统", "")));
  EXPECT_EQ(Json::parse(inputs().at(0))["message"]["content"], "问");
  EXPECT_EQ(deltas(), (std::vector<std::string>{"你好", "，世界"}));

  // The route also accepts the kind without a prefix. With JSON mode on, an English instruction is
  // added after the flattened conversation, so it is the last thing the agent reads.
  chat("claude", "sonnet", "", {{"user", "一"}, {"assistant", "二"}, {"user", "三"}}, true);
  EXPECT_EQ(starts().at(1)["args"], Json(agent_args(AgentKind::Claude, "", "sonnet")));
  EXPECT_EQ(Json::parse(inputs().at(1))["message"]["content"],
            "以下是到目前为止的对话，请回答最后一个问题。\n\n【用户】\n一\n\n【助手】\n二\n\n【用户】\n三\n\n"
            "\n\n(Answer with the JSON only, no Markdown fences, no other text.)");

  // Every agent kind answers through the route, each started with its own command line.
  for (AgentKind k : kAgentKinds) {
    std::string answer = chat(std::string("cli-") + agent_kind_text(k), "", "", {{"user", "问"}});
    EXPECT_EQ(answer, k == AgentKind::Codex ? "甲乙" : "你好，世界") << agent_kind_text(k);
    // Claude Code is left out because its arguments depend on system text and model; for the
    // others agent_args needs the kind alone.
    if (k != AgentKind::Claude) {
      EXPECT_EQ(starts().back()["args"], Json(agent_args(k))) << agent_kind_text(k);
    }
    EXPECT_EQ(starts().back()["name"], agent_program_name(k));
    // A good turn gives the process back to the shared pool still running. After the drain below,
    // each process started so far must be gone.
    EXPECT_FALSE(reaped(starts().back()["pid"].get<int>())) << "kept warm";
  }
  agent_pool().drain();
  for (auto& st : starts()) EXPECT_TRUE(reaped(st["pid"].get<int>()));

  EXPECT_EQ(chat_error("cli-Claude"), "未知的本机 AI");
  EXPECT_EQ(chat_error("openai"), "未知的本机 AI");
  // The drain above matters here: the answer concerns a new lookup of the program, not a Kimi
  // process still waiting in the pool.
  fs::remove(bin() / "kimi");
  EXPECT_EQ(chat_error("cli-kimi"), "没有找到 Kimi Code，请在设置里点「重新检测」");
  mode("blank");
  EXPECT_EQ(chat_error("cli-claude"), "Claude Code 没有给出回答（可能只输出了思考过程，或被中途打断），请重试或换一个模型");
  mode("error_text");
  EXPECT_EQ(chat_error("cli-claude"), "Claude Code 需要登录：在终端运行 claude 完成登录后，回到 Vernair 点「重新检测」");
  mode("prompt_error");
  EXPECT_EQ(chat_error("cli-gemini"), "Gemini CLI 需要登录：在终端运行 gemini 完成登录后，回到 Vernair 点「重新检测」");
  // The job entry is removed after failed chats too. If it stayed, a cancel for this id would
  // reach a chat that is over.
  EXPECT_FALSE(state->jobs.contains("llm-1-1"));
}

TEST_F(FakeAgents, ChatRouteIsCancelledThroughItsJob) {
  mode("hang");
  std::thread t([&] {
    // Waits up to 2 seconds for the chat to register its job and then another 300 ms for the turn
    // to get going, so the cancel meets a running turn and not one that has yet to begin.
    for (int i = 0; i < 200 && !state->jobs.contains("llm-1-1"); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    state->jobs.cancel("llm-1-1");
  });
  EXPECT_EQ(chat_error("cli-codex"), "已取消");
  t.join();
  EXPECT_FALSE(state->jobs.contains("llm-1-1"));
  // A cancelled agent is stopped and not kept warm, because it may still be busy with the
  // abandoned question.
  EXPECT_TRUE(reaped(starts().back()["pid"].get<int>()));

  // A flag handed in by the chat command is used as it is.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(test::failure_of([&] {
              chat_via_agent(app, *state, "llm-1-1", Provider{"cli-qwen", "cli", "", ""}, "", {{"user", "问"}}, false, flag);
            }),
            "已取消");
}

// ---- The warm pool -------------------------------------------------------------------------------

namespace {

// A pool of its own with a clock the test moves and no sweeper thread unless asked for.
struct TestPool {
  // Declared before the pool because the pool's clock reads it, possibly from the sweeper thread.
  // It is therefore ready before the pool is built and outlives it. Being atomic, it can be moved
  // by the test while that thread runs.
  std::atomic<int64_t> offset_s{0};
  AgentPool pool;
  // The clock begins 1000 hours after zero, so the test can go back in time with a negative offset
  // and stay above zero. Idle agents may rest for 240 seconds, and without a sweeper thread only
  // explicit calls to sweep() apply that limit.
  explicit TestPool(bool sweeper = false, std::chrono::milliseconds sweep_every = 30s)
      : pool(AgentPoolOptions{[this] { return std::chrono::steady_clock::time_point{} + 1000h + std::chrono::seconds(offset_s.load()); },
                              sweep_every, 240s, 150ms, sweeper}) {}
  void at(int64_t seconds) { offset_s = seconds; }
};

// For processes that may be stopped in the background after the pool call has returned. Waits up
// to 3 seconds; where a test uses reaped() directly, the process must be gone by the time the call
// returns.
bool eventually_reaped(pid_t pid) {
  for (int i = 0; i < 300 && !reaped(pid); ++i) std::this_thread::sleep_for(10ms);
  return reaped(pid);
}

}  // namespace

TEST_F(FakeAgents, PoolKeepsClaudeForItsKeyUntilTheSixthRelease) {
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(chat("cli-claude", "sonnet", "系统", {{"user", "问"}}), "你好，世界");
  ASSERT_EQ(starts().size(), 1u);
  pid_t first = starts()[0]["pid"].get<int>();
  EXPECT_TRUE(eventually_reaped(first)) << "stopped at its sixth release";
  EXPECT_TRUE(agent_pool().idle().empty());
  // Together with the single start this shows that the process was used again and not merely kept:
  // each turn added one line to the same kind of input, and none was lost when the sixth release
  // stopped it.
  EXPECT_EQ(inputs().size(), 6u);  // all six turns went to the one process

  chat("cli-claude", "sonnet", "系统", {{"user", "问"}});
  ASSERT_EQ(starts().size(), 2u);
  auto idle = agent_pool().idle();
  ASSERT_EQ(idle.size(), 1u);
  // The key is the model, a bar and 16 characters of a hash of the system text. Both are fixed on
  // Claude Code's command line, so a process fits only chats that have the same two.
  EXPECT_EQ(idle[0].key, "sonnet|" + short_hash("系统", 16));
  EXPECT_EQ(idle[0].uses, 1u);
  EXPECT_EQ(agent_pool().busy(AgentKind::Claude), 0u);
}

TEST_F(FakeAgents, PoolReusesCodexAndAcpForAnySystemAndModel) {
  chat("cli-codex", "", "甲系统", {{"user", "问"}});
  chat("cli-codex", "gpt-x", "乙系统", {{"user", "问"}});
  chat("cli-gemini", "", "", {{"user", "一"}});
  chat("cli-gemini", "pro", "丙系统", {{"user", "二"}});
  // Four chats, two processes. Codex takes system text and model with each new thread and ACP
  // agents with each session, so a warm process of these kinds suits any chat.
  ASSERT_EQ(starts().size(), 2u);

  auto threads = inputs_with("thread/start");
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(Json::parse(threads[0])["params"]["baseInstructions"], "甲系统");
  EXPECT_FALSE(Json::parse(threads[0])["params"].contains("model"));
  EXPECT_EQ(Json::parse(threads[1])["params"]["baseInstructions"], "乙系统");
  EXPECT_EQ(Json::parse(threads[1])["params"]["model"], "gpt-x");

  auto prompts = inputs_with("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(Json::parse(prompts[0])["params"]["prompt"][0]["text"], "一");
  EXPECT_EQ(Json::parse(prompts[1])["params"]["prompt"][0]["text"], "丙系统\n\n---\n\n二");
  // Just the last chat names a model, so one option request is right for two Gemini turns.
  EXPECT_EQ(inputs_with("session/set_config_option").size(), 1u);
  EXPECT_EQ(agent_pool().idle().size(), 2u);
}

TEST_F(FakeAgents, PoolStopsFailedAndDeadAgents) {
  // A failed turn stops its process; the next chat starts a new one.
  mode("error_text");
  // Two failures in a row must cost two starts: if the first process had gone back to the pool,
  // the second chat would have used it again.
  chat_error("cli-claude");
  chat_error("cli-claude");
  ASSERT_EQ(starts().size(), 2u);
  for (auto& st : starts()) EXPECT_TRUE(reaped(st["pid"].get<int>()));
  EXPECT_TRUE(agent_pool().idle().empty());
  EXPECT_EQ(agent_pool().busy(AgentKind::Claude), 0u);

  // An agent whose output ended is stopped on release even after a good turn.
  mode("answer_then_exit");
  TestPool t;
  static std::atomic<bool> never{false};
  auto program = *find_agent_program(AgentKind::Claude);
  PooledAgent a = t.pool.acquire(AgentKind::Claude, program, "", "");
  EXPECT_EQ(agent_turn(a.process, TurnInput{"", "问", ""}, never, TurnTarget{&app, "llm-1-1"}), "最后一次");
  // Waits up to 2 seconds for the connection to notice the end of output. Releasing earlier could
  // put the process back while it still looked alive, and the check would depend on timing.
  for (int i = 0; i < 200 && !a.process.conn->dead(); ++i) std::this_thread::sleep_for(10ms);
  pid_t pid = a.process.conn->pid();
  // The caller reports success with true, but the pool looks at the connection as well and stops a
  // process that is no longer usable.
  t.pool.release(std::move(a), true);
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(t.pool.idle().empty());

  // One that died while idle is never handed out.
  mode("ok");
  auto codex = *find_agent_program(AgentKind::Codex);
  PooledAgent b = t.pool.acquire(AgentKind::Codex, codex, "", "");
  pid_t idle_pid = b.process.conn->pid();
  t.pool.release(std::move(b), true);
  ::kill(idle_pid, SIGKILL);
  // The kill above happens behind the pool's back, and the pause lets the connection see it. The
  // next acquire then has to discard and collect the dead process and start another.
  std::this_thread::sleep_for(300ms);
  PooledAgent c = t.pool.acquire(AgentKind::Codex, codex, "", "");
  EXPECT_NE(c.process.conn->pid(), idle_pid);
  EXPECT_TRUE(reaped(idle_pid));
  t.pool.release(std::move(c), false);
}

TEST_F(FakeAgents, PoolKeepsTwoIdlePerKindAndStopsTheOldest) {
  TestPool t;
  auto codex = *find_agent_program(AgentKind::Codex);
  PooledAgent a = t.pool.acquire(AgentKind::Codex, codex, "", "");
  PooledAgent b = t.pool.acquire(AgentKind::Codex, codex, "", "");
  // Lowers the count of checked-out agents without returning one. Two is the most that may be out
  // at a time, so the third acquire would otherwise wait for ever in this single thread.
  t.pool.busy_release(AgentKind::Codex);  // room for a third checked-out one
  PooledAgent c = t.pool.acquire(AgentKind::Codex, codex, "", "");
  pid_t pa = a.process.conn->pid(), pb = b.process.conn->pid(), pc = c.process.conn->pid();
  t.pool.release(std::move(a), true);
  t.pool.release(std::move(b), true);
  t.pool.release(std::move(c), true);
  // The third return makes one too many idle agents, and the one that has been back the longest
  // goes. It may be stopped in the background, hence the waiting check.
  EXPECT_TRUE(eventually_reaped(pa));
  auto idle = t.pool.idle();
  ASSERT_EQ(idle.size(), 2u);
  // The idle list runs from the earliest release to the latest.
  EXPECT_EQ(idle[0].pid, pb);
  EXPECT_EQ(idle[1].pid, pc);
  // The count was lowered once by hand and three times by the releases, against three acquires. It
  // has to stop at zero; an unsigned value below that would look like a huge number of busy agents
  // and block later chats.
  EXPECT_EQ(t.pool.busy(AgentKind::Codex), 0u);
}

TEST_F(FakeAgents, PoolWaitsWhileTwoAreCheckedOutAndHonoursCancel) {
  TestPool t;
  auto codex = *find_agent_program(AgentKind::Codex);
  PooledAgent a = t.pool.acquire(AgentKind::Codex, codex, "", "");
  PooledAgent b = t.pool.acquire(AgentKind::Codex, codex, "", "");
  pid_t pa = a.process.conn->pid();

  auto began = std::chrono::steady_clock::now();
  // Runs in another thread because it is meant to block. Still having no result after 400 ms shows
  // that it waits and neither fails nor starts a third process.
  auto third = std::async(std::launch::async, [&] { return t.pool.acquire(AgentKind::Codex, codex, "", ""); });
  EXPECT_EQ(third.wait_for(400ms), std::future_status::timeout);
  t.pool.release(std::move(a), true);
  PooledAgent c = third.get();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);
  EXPECT_EQ(c.process.conn->pid(), pa) << "the released one is handed on";
  // The waiting call was given the returned process, so the number of starts has not changed.
  EXPECT_EQ(starts().size(), 2u);

  // Cancelled while waiting: "已取消", and nothing new is started.
  std::atomic<bool> cancel{false};
  auto waiting = std::async(std::launch::async, [&] { return t.pool.acquire(AgentKind::Codex, codex, "", "", &cancel); });
  std::this_thread::sleep_for(300ms);
  cancel = true;
  EXPECT_EQ(test::failure_of([&] { waiting.get(); }), "已取消");
  EXPECT_EQ(starts().size(), 2u);
  // Both places are held by b and c. The cancelled call must neither have taken a place nor freed
  // one, or the limit of two would drift.
  EXPECT_EQ(t.pool.busy(AgentKind::Codex), 2u);
  t.pool.release(std::move(b), false);
  t.pool.release(std::move(c), false);
  EXPECT_EQ(t.pool.busy(AgentKind::Codex), 0u);
}

TEST_F(FakeAgents, WarmAgentStartsClaudeWithTheEmptySystemText) {
  auto r = test::call(app, "warm_agent", Json{{"kind", "claude"}});
  ASSERT_TRUE(r && r->ok);
  EXPECT_TRUE(r->value.is_null());
  // Claude Code has no handshake, so the command can return before the fake has written its start
  // record; reading the log straight away could find it empty.
  ASSERT_EQ(starts_at_least(1).size(), 1u);
  EXPECT_EQ(starts()[0]["args"], Json(agent_args(AgentKind::Claude, "", "")));
  auto idle = agent_pool().idle();
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].key, "|" + short_hash("", 16));
  // The literal pins the hash itself. The line above computes its expectation with the same
  // function and would not notice if that function changed.
  EXPECT_EQ(idle[0].key, "|da39a3ee5e6b4b0d");
  // A warm-up counts as the first use although no question was asked, because the process goes
  // through acquire and release like any other.
  EXPECT_EQ(idle[0].uses, 1u);

  // A chat with another system text replaces it.
  chat("cli-claude", "", "问答系统", {{"user", "问"}});
  ASSERT_EQ(starts().size(), 2u);
  // The system text is part of the key, so the warm process cannot serve this chat. It is stopped
  // at once and not left idle beside the new one.
  EXPECT_TRUE(reaped(starts()[0]["pid"].get<int>()));
  EXPECT_EQ(starts()[1]["args"], Json(agent_args(AgentKind::Claude, "问答系统", "")));
  EXPECT_EQ(agent_pool().idle().size(), 1u);

  // A Codex warm-up is taken by the next chat.
  test::call(app, "warm_agent", Json{{"kind", "codex"}});
  chat("cli-codex", "", "系统", {{"user", "问"}});
  EXPECT_EQ(starts().size(), 3u);

  // No kind, no program, a failing start: null and nothing started.
  fs::remove(bin() / "claude");
  // Unlike the chat route, this command takes the bare kind text only. All four calls still
  // succeed with null, since a warm-up that cannot happen is not an error the user should see.
  for (const char* k : {"claude", "Claude", "cli-codex", ""}) {
    auto w = test::call(app, "warm_agent", Json{{"kind", k}});
    ASSERT_TRUE(w && w->ok) << k;
    EXPECT_TRUE(w->value.is_null());
  }
  mode("die_on_init");
  auto w = test::call(app, "warm_agent", Json{{"kind", "gemini"}});
  ASSERT_TRUE(w && w->ok);
  EXPECT_TRUE(w->value.is_null());
  // A failed start has to give its place back. Two such failures would otherwise use up both
  // places of the kind and later chats would wait for ever.
  EXPECT_EQ(agent_pool().busy(AgentKind::Gemini), 0u);
  // Three earlier starts and the Gemini process that died in its handshake; the calls without a
  // usable kind or program added none.
  EXPECT_EQ(starts().size(), 4u);
}

TEST_F(FakeAgents, SweepStopsAgentsIdleOverTheLimit) {
  TestPool t;
  auto codex = *find_agent_program(AgentKind::Codex);
  auto gemini = *find_agent_program(AgentKind::Gemini);
  t.at(0);
  // Acquire and release in one go leave a running idle agent whose last use is the clock's current
  // value, here 0, and 50 for the Gemini one below.
  t.pool.release(t.pool.acquire(AgentKind::Codex, codex, "", ""), true);
  t.at(50);
  t.pool.release(t.pool.acquire(AgentKind::Gemini, gemini, "", ""), true);
  auto idle = t.pool.idle();
  ASSERT_EQ(idle.size(), 2u);

  t.at(240);  // exactly at the limit: both stay
  t.pool.sweep();
  EXPECT_EQ(t.pool.idle().size(), 2u);
  t.at(250);  // codex idle 250 s, gemini 200 s
  t.pool.sweep();
  EXPECT_TRUE(reaped(idle[0].pid));
  ASSERT_EQ(t.pool.idle().size(), 1u);
  EXPECT_EQ(t.pool.idle()[0].pid, idle[1].pid);

  // The Gemini agent was last used at 50, so its idle time would now be minus 150 seconds. It must
  // not be treated as a very large number, or a clock set back would stop agents that were just
  // used.
  t.at(-100);  // a last use later than now counts as fresh
  t.pool.sweep();
  EXPECT_EQ(t.pool.idle().size(), 1u);

  // The sweeper thread does the same on its own.
  TestPool s(true, 50ms);
  s.pool.release(s.pool.acquire(AgentKind::Codex, codex, "", ""), true);
  pid_t pid = s.pool.idle().at(0).pid;
  // Long enough for about four sweeps at 50 ms. The clock of the pool has not moved, so the
  // process must survive them; moving it to 241 passes the limit of 240.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(reaped(pid));
  s.at(241);
  EXPECT_TRUE(eventually_reaped(pid));
  EXPECT_TRUE(s.pool.idle().empty());
}

// ---- Discovery, login probe and model lists ---------------------------------------------------------

namespace {

// Shorter probe limits for the length of a test.
struct ShortLimits {
  // Initialised before the constructor body runs, so it holds the limits as they were before the
  // changes below.
  AgentProbeLimits saved = agent_probe_limits();
  ShortLimits() {
    agent_probe_limits().version = 1s;
    agent_probe_limits().status = 1s;
    agent_probe_limits().model_list = 1s;
    agent_probe_limits().session = 1s;
  }
  ~ShortLimits() { agent_probe_limits() = saved; }
};

}  // namespace

class AgentDiscovery : public FakeAgents {
 protected:
  Json local() {
    auto r = test::call(app, "local_agents");
    EXPECT_TRUE(r && r->ok);
    return r ? r->value : Json();
  }
  // The answer of a command with a kind: the value, or "err: " and the message.
  Json answer(const std::string& name, const std::string& kind) {
    // A missing command and a failed one give different texts, so a test that expects a failure
    // does not pass because the command's name is wrong.
    auto r = test::call(app, name, Json{{"kind", kind}});
    if (!r) return "no such command";
    if (r->ok) return r->value;
    return "err: " + r->value.get<std::string>();
  }
  std::string login_of(const Json& agents, const std::string& kind) {
    for (auto& a : agents)
      if (a["kind"] == kind) return a["login"];
    return "(missing)";
  }
  // Goes through every start of the test, including version and status runs that were cut off for
  // taking too long.
  void no_process_left() {
    for (auto& st : starts()) EXPECT_TRUE(reaped(st["pid"].get<int>())) << st.dump();
  }
  fs::path home() const { return root.path() / "home"; }
  ShortLimits limits;
};

TEST_F(AgentDiscovery, ListsInstalledAgentsInKindOrderWithVersions) {
  for (const char* p : kPrograms) fs::remove(bin() / p);
  EXPECT_EQ(local(), Json::array());

  std::string script = test::read_file(test::fixture("../support/fake_agent.py"));
  // Installed in an order unlike that of the kinds, so the sorted result cannot come from the
  // order of installation.
  for (const char* p : {"opencode", "codex", "claude"}) install(p, script);
  Json agents = local();
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0].dump(), Json({{"kind", "claude"}, {"path", (bin() / "claude").string()},
                                    {"version", "claude 1.2.3 (fake)"}, {"login", "ready"}})
                                  .dump());
  EXPECT_EQ(agents[1]["kind"], "codex");
  EXPECT_EQ(agents[2]["kind"], "opencode");
  EXPECT_EQ(agents[2]["version"], "opencode 1.2.3 (fake)");
  EXPECT_EQ(agents[2]["login"], "unknown");

  // The version is the first line without surrounding spaces, taken from stderr if that is where
  // the tool wrote it. A tool that says nothing, or does not end within the limit, stays in the
  // list with an empty version.
  struct Case {
    const char* version;
    const char* to;
    const char* expected;
  } cases[] = {
      {"  v2  \n", "stdout", "v2"},
      {"only on stderr\nmore", "stderr", "only on stderr"},
      {"", "stdout", ""},
      // 61 characters of three bytes each: cut to 60 characters.
      {"版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版", "stdout",
       "版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本版本"},
      {"hang", "stdout", ""},
  };
  for (auto& c : cases) {
    setenv_fresh("FAKE_AGENT_VERSION", c.version);
    setenv_fresh("FAKE_AGENT_VERSION_TO", c.to);
    Json a = local();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[2]["version"], c.expected) << c.version;
  }
  no_process_left();
}

TEST_F(AgentDiscovery, LoginStateFromStatusRunsFilesAndVariables) {
  // Text before the JSON is passed over. Only a loggedIn that is the boolean true means ready;
  // other valid JSON, even the string "true", means a login is needed, and output without readable
  // JSON leaves the state unknown.
  struct Status {
    const char* output;
    const char* login;
  } statuses[] = {
      {R"({"loggedIn": true, "authMethod": "claude.ai"})", "ready"},
      {"Warning: config is old\n{\"loggedIn\": true}\n", "ready"},
      {R"({"loggedIn": false})", "needsLogin"},
      {R"({"loggedIn": "true"})", "needsLogin"},
      {"[true]", "needsLogin"},
      {"not logged in", "unknown"},
      {"warning {broken", "unknown"},
      {"hang", "unknown"},
  };
  for (auto& s : statuses) {
    setenv_fresh("FAKE_AGENT_AUTH", s.output);
    EXPECT_EQ(agent_login_state(AgentKind::Claude, bin() / "claude"), s.login) << s.output;
  }

  auto codex = [&] { return agent_login_state(AgentKind::Codex, bin() / "codex"); };
  auto gemini = [&] { return agent_login_state(AgentKind::Gemini, bin() / "gemini"); };
  auto kimi = [&] { return agent_login_state(AgentKind::Kimi, bin() / "kimi"); };
  EXPECT_EQ(codex(), "needsLogin");
  EXPECT_EQ(gemini(), "unknown");
  EXPECT_EQ(kimi(), "unknown");
  fs::create_directories(home() / ".codex" / "auth.json");  // a folder is no login
  EXPECT_EQ(codex(), "needsLogin");
  fs::remove(home() / ".codex" / "auth.json");
  test::write_file(root.path() / "real-auth.json", "{}");
  // A link that leads to a regular file counts as a login, while the folder of the same name tried
  // before did not.
  fs::create_symlink(root.path() / "real-auth.json", home() / ".codex" / "auth.json");
  EXPECT_EQ(codex(), "ready");
  fs::create_directories(root.path() / "codex-home");
  // The variable replaces the default folder and is not added to it: the login still present in
  // ~/.codex no longer counts.
  setenv_fresh("CODEX_HOME", (root.path() / "codex-home").string());
  EXPECT_EQ(codex(), "needsLogin") << "CODEX_HOME wins over ~/.codex";
  test::write_file(root.path() / "codex-home" / "auth.json", "{}");
  EXPECT_EQ(codex(), "ready");

  test::write_file(home() / ".gemini" / "oauth_creds.json", "{}");
  EXPECT_EQ(gemini(), "ready");
  fs::remove(home() / ".gemini" / "oauth_creds.json");
  // For the environment variable its presence decides. The credentials file was removed just
  // before, so the ready state can come from nothing else.
  setenv_fresh("GEMINI_API_KEY", "");
  EXPECT_EQ(gemini(), "ready") << "set, even empty";

  fs::create_directories(home() / ".kimi" / "credentials");  // any kind of file
  EXPECT_EQ(kimi(), "ready");

  for (AgentKind k : {AgentKind::Antigravity, AgentKind::Qwen, AgentKind::OpenCode})
    EXPECT_EQ(agent_login_state(k, bin() / agent_program_name(k)), "unknown");

  // The whole table through the command, all probes run side by side.
  setenv_fresh("FAKE_AGENT_AUTH", R"({"loggedIn": false})");
  Json agents = local();
  ASSERT_EQ(agents.size(), 7u);
  std::vector<std::string> logins;
  for (auto& a : agents) logins.push_back(a["login"]);
  // In kind order: Claude by its status run, Codex by the file in CODEX_HOME, Gemini by the
  // variable and Kimi by its credentials folder. Antigravity, Qwen and OpenCode have no sign to go
  // by and stay unknown.
  EXPECT_EQ(logins, (std::vector<std::string>{"needsLogin", "ready", "unknown", "ready", "unknown", "ready", "unknown"}));
  // Only version and status runs: nothing was asked to hold a conversation.
  EXPECT_EQ(starts().size(), 7u + 1u + 8u);
  EXPECT_TRUE(inputs().empty());
  no_process_left();
}

TEST_F(AgentDiscovery, ProbeAgent) {
  // Here the prefix used by the chat route is not removed, so the command must be given the plain
  // kind text.
  EXPECT_EQ(answer("probe_agent", "cli-claude"), "err: 未知的本机 AI");
  EXPECT_EQ(answer("probe_agent", "Gemini"), "err: 未知的本机 AI");
  EXPECT_EQ(answer("probe_agent", "claude"), "ready");
  EXPECT_EQ(answer("probe_agent", "codex"), "needsLogin");
  size_t before = starts().size();
  EXPECT_EQ(answer("probe_agent", "antigravity"), "unknown");
  EXPECT_EQ(starts().size(), before) << "nothing run for antigravity";
  // The files say nothing about Gemini in this test, so a session is opened to find out, and its
  // success means ready. Claude and Codex above were settled without one.
  EXPECT_EQ(answer("probe_agent", "gemini"), "ready");
  EXPECT_EQ(inputs_with("session/new").size(), 1u);

  struct Case {
    const char* mode;
    const char* session_error;
    const char* expected;
  } cases[] = {
      {"ok", "auth required: run qwen", "needsLogin"},
      {"ok", "请先登录", "needsLogin"},
      // What the real tools answer without a login or key, in any letter case.
      {"ok", "Authentication required: Use Qwen Code CLI to authenticate first.", "needsLogin"},
      {"ok", "Authentication required", "needsLogin"},
      {"ok", "Gemini API key is missing or not configured.", "needsLogin"},
      {"ok", "quota exceeded", "err: quota exceeded"},
      {"no_session", nullptr, "err: 本机 AI 没有返回会话"},
      {"die_on_init", nullptr, "err: 本机 AI 意外退出：boom: cannot start"},
  };
  for (auto& c : cases) {
    mode(c.mode);
    // The value is a JSON text that maps a method to its error, so only session/new fails and the
    // handshake before it works.
    setenv_fresh("FAKE_AGENT_ERROR",
                 c.session_error ? std::optional<std::string>(Json{{"session/new", c.session_error}}.dump()) : std::nullopt);
    EXPECT_EQ(answer("probe_agent", "qwen"), c.expected) << c.mode << " " << (c.session_error ? c.session_error : "");
  }
  mode("ok");
  setenv_fresh("FAKE_AGENT_ERROR", std::nullopt);
  setenv_fresh("FAKE_AGENT_HANG", "session/new");
  // The handshake is answered and the wait for the session runs out after the 1 second from
  // ShortLimits. The message names the method that was waited for.
  EXPECT_EQ(answer("probe_agent", "kimi"), "err: session/new 超时");

  fs::remove(bin() / "opencode");
  EXPECT_EQ(answer("probe_agent", "opencode"), "err: 没有找到");
  EXPECT_TRUE(agent_pool().idle().empty()) << "probes never use the pool";
  no_process_left();
}

TEST(AgentModels, ReadFromCodexAndAcpReplies) {
  // For Codex a text in "model" is preferred to "id", the name falls back from displayName to name
  // to the id, and entries that are hidden or have no id are left out. A "model" that is a number
  // is passed over, so the id i3 is used.
  struct Case {
    AgentKind kind;
    const char* result;
    const char* models;
  } cases[] = {
      {AgentKind::Codex,
       R"({"data": [{"model": "m1", "id": "i1", "displayName": "M 1"}, {"id": "i2", "name": "N2", "hidden": false},
                    {"id": "h", "hidden": true}, {"name": "no id"}, {"model": 5, "id": "i3"}, {"model": "bare"}],
           "models": [{"id": "unused"}]})",
       R"([{"id":"m1","name":"M 1"},{"id":"i2","name":"N2"},{"id":"i3","name":"i3"},{"id":"bare","name":"bare"}])"},
      {AgentKind::Codex, R"({"data": {}, "models": [{"id": "x"}]})", R"([{"id":"x","name":"x"}])"},
      {AgentKind::Codex, R"({"items": []})", "[]"},
      {AgentKind::Codex, "null", "[]"},
      {AgentKind::Gemini,
       R"({"models": {"availableModels": []},
           "configOptions": [{"id": "mode", "options": [{"value": "no"}]},
                             {"id": "x", "category": "model", "options": [
                                {"group": "A", "options": [{"value": "a1", "name": "A one"}, {"value": "a2"}]},
                                {"group": "B", "options": [{"value": "b1"}, {"value": "b2", "name": "B two"}]}]}]})",
       R"([{"id":"a1","name":"A one"},{"id":"a2","name":"a2"},{"id":"b1","name":"b1"},{"id":"b2","name":"B two"}])"},
      {AgentKind::Qwen,
       R"({"models": {"availableModels": [{"modelId": "q1", "name": "Q"}, {"name": "no id"}, {"modelId": "q2"}]},
           "configOptions": [{"id": "model", "options": [{"value": "other"}]}]})",
       R"([{"id":"q1","name":"Q"},{"id":"q2","name":"q2"}])"},
      {AgentKind::Kimi, R"({"configOptions": [{"id": "model", "options": [{"value": "k1"}, {"name": "none"}]}]})",
       R"([{"id":"k1","name":"k1"}])"},
      {AgentKind::OpenCode, R"({"sessionId": "s1"})", "[]"},
  };
  // Two lists can be present at once. Codex turns to "models" when "data" is not an array; ACP
  // kinds use availableModels unless it is empty and then the option whose id or category is
  // "model", with its groups joined into one list. A reply with none of these gives an empty list
  // and no error.
  for (auto& c : cases)
    EXPECT_EQ(agent_models_from_reply(c.kind, Json::parse(c.result)).dump(), c.models) << c.result;
}

TEST_F(AgentDiscovery, AgentModelsAsksAFreshProcessAndStopsIt) {
  // Claude Code has no call for its models in this protocol, so the answer is empty, but its
  // program must still be installed: the end of the test removes it and gets an error.
  EXPECT_EQ(answer("agent_models", "claude"), Json::array());
  EXPECT_TRUE(starts().empty()) << "Claude Code is not started";
  EXPECT_EQ(answer("agent_models", "cli-codex"), "err: 未知的本机 AI");

  // Sets the fake's results by method name, so one setting serves both the Codex call and the ACP
  // session in the next two checks.
  setenv_fresh("FAKE_AGENT_RESULT",
               Json{{"model/list", {{"data", {{{"model", "gpt-5"}, {"displayName", "GPT-5"}}}}}},
                    {"session/new", {{"sessionId", "s9"}, {"models", {{"availableModels", {{{"modelId", "g"}}}}}}}}}
                   .dump());
  EXPECT_EQ(answer("agent_models", "codex").dump(), R"([{"id":"gpt-5","name":"GPT-5"}])");
  EXPECT_EQ(answer("agent_models", "antigravity").dump(), R"([{"id":"g","name":"g"}])");
  auto sessions = inputs_with("session/new");
  // Antigravity's models come with the reply to session/new, so a session is opened just for that,
  // with the same parameters a chat would use.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(Json::parse(sessions[0])["params"], acp_new_session_params());

  setenv_fresh("FAKE_AGENT_RESULT", std::nullopt);
  // A tool that is not logged in gets the login guidance of its kind; other failures reach
  // the user as the tool put them.
  setenv_fresh("FAKE_AGENT_ERROR", Json{{"session/new", "Gemini API key is missing or not configured."}}.dump());
  EXPECT_EQ(answer("agent_models", "gemini"), "err: " + agent_login_message(AgentKind::Gemini));
  setenv_fresh("FAKE_AGENT_ERROR", Json{{"session/new", "Authentication required: Use Qwen Code CLI to authenticate first."}}.dump());
  EXPECT_EQ(answer("agent_models", "qwen"), "err: Qwen Code 需要登录：在终端运行 qwen 完成登录后，回到 Vernair 点「重新检测」");
  setenv_fresh("FAKE_AGENT_ERROR", Json{{"session/new", "quota exceeded"}}.dump());
  EXPECT_EQ(answer("agent_models", "gemini"), "err: quota exceeded") << "no other rewriting";
  // The session/new error set above is still in place, but Codex does not use that method, so only
  // the missing answer to model/list decides this result.
  setenv_fresh("FAKE_AGENT_HANG", "model/list");
  EXPECT_EQ(answer("agent_models", "codex"), "err: model/list 超时");
  mode("die_on_init");
  EXPECT_EQ(answer("agent_models", "codex"), "err: 本机 AI 意外退出：codex: fatal error");
  fs::remove(bin() / "claude");
  EXPECT_EQ(answer("agent_models", "claude"), "err: 没有找到");
  EXPECT_TRUE(agent_pool().idle().empty());
  no_process_left();
}
