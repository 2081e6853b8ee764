/*
 * Gives tests their temporary folders, environment overrides, file access, child processes and
 * command calls. TempDir and ScopedEnv do their work in the constructor and undo it in the
 * destructor, so the order in which they are declared decides what is restored first. RecordingApp
 * guards its lists and label with one mutex and hands out copies, so a test can read them while a
 * background task still reports. The function call turns the dispatcher's callback into a blocking
 * answer.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vernair::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so the template has to be a writable string
  // and holds the real path afterwards.
  std::string tmpl = (fs::temp_directory_path() / "vernair-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken permissions off the folder, which would stop its removal, so the owner's
  // are added back first. The error code keeps both calls from throwing inside a destructor.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is saved before the change. If old_ stays empty the variable was not set, and
  // the destructor unsets it again instead of leaving an empty string.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream o(p, std::ios::binary);
  o << content;
}

// A file that cannot be opened reads as an empty string, not as a failure.
std::string read_file(const fs::path& p) {
  std::ifstream i(p, std::ios::binary);
  std::stringstream ss;
  ss << i.rdbuf();
  return ss.str();
}

std::vector<Json> json_lines(const std::filesystem::path& p) {
  std::vector<Json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

fs::path fixture(const std::string& relative) { return fs::path(VERNAIR_FIXTURES) / relative; }

ProcResult run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // An inherited entry gives way to an override of the same name. The "=" belongs to the
    // comparison: overriding HOME must not drop HOMEBREW=1.
    for (auto& [k, v] : env)
      if (entry.rfind(k + "=", 0) == 0) replaced = true;
    if (!replaced) env_s.push_back(entry);
  }
  for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write ends, or the reads below would never see the end of the
  // streams after the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("spawn failed: " + program);
  }
  ProcResult r;
  // Both pipes are watched together. Reading one to its end first could block forever once the
  // child had filled the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[k].fd);
        // poll skips negative descriptors, so a finished stream stays in the array without waking
        // the loop again.
        fds[k].fd = -1;
        --open_fds;
      } else {
        (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal is reported as a shell would: signal 9 gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

void RecordingApp::emit(const std::string& event, const Json& payload) {
  std::lock_guard g(m_);
  events_.emplace_back(event, payload);
}
void RecordingApp::open_with_default(const std::string& what) {
  std::lock_guard g(m_);
  opened_.push_back(what);
}
void RecordingApp::reveal_in_file_manager(const fs::path& file) {
  std::lock_guard g(m_);
  opened_.push_back("reveal:" + file.string());
}
void RecordingApp::set_settings_label(const std::string& label) {
  std::lock_guard g(m_);
  label_ = label;
}
std::vector<std::pair<std::string, Json>> RecordingApp::events() const {
  std::lock_guard g(m_);
  return events_;
}
std::vector<std::string> RecordingApp::opened() const {
  std::lock_guard g(m_);
  return opened_;
}
std::string RecordingApp::label() const {
  std::lock_guard g(m_);
  return label_;
}

std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

std::optional<Answer> call(AppHandle& app, const std::string& name, const Json& args) {
  // The callback shares ownership of the promise, so the promise lives as long as the callback may
  // still use it. The wait on the future has no time limit: a command that never answers hangs the
  // test.
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  if (!dispatch_command(app, name, args, [p](bool ok, const Json& v) { p->set_value(Answer{ok, v}); })) return std::nullopt;
  return f.get();
}

}  // namespace vernair::test
