/*
 * Starts child processes with posix_spawn, feeds and reads them through pipes, and ends them
 * together with their process group. Child owns the pid and the parent's pipe ends; its mutex
 * guards the reaped state, so a kill cannot reach a pid that was already given back to the system.
 * LineReader cuts a descriptor's bytes into lines and can be woken by an Interrupt from elsewhere.
 * run_with_limit joins the parts: it spawns, drains both outputs and waits, all under one
 * deadline.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

extern char** environ;

namespace vernair::proc {

namespace {

[[noreturn]] void throw_errno(int e, const char* what) { throw std::system_error(e, std::generic_category(), what); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A close-on-exec pipe whose ends are never 0, 1 or 2 (so the dup2 onto a standard stream
// in the child always happens and clears close-on-exec).
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  for (int i = 0; i < 2; ++i) {
    if (fds[i] <= 2) {
      // Picks the lowest free descriptor from 3 up. If pipe2 returned 0 and 5, the 0 is moved and
      // the 5 stays.
      int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      // Saved now because the close that follows may overwrite errno.
      int e = errno;
      ::close(fds[i]);
      if (moved < 0) {
        ::close(fds[1 - i]);
        throw_errno(e, "fcntl");
      }
      fds[i] = moved;
    }
  }
}

ExitStatus decode(int st) {
  ExitStatus s;
  // Only one of code and signal is set: an exit with 3 gives code 3, a SIGKILL gives signal 9.
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    // With the signal ignored, a write to a pipe without a reader fails with EPIPE, which
    // write_stdin throws as a system_error.
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

namespace {
// Ignored from start-up on, so no write to a pipe or socket can end the application.
[[maybe_unused]] const bool kSigpipeIgnored = (ignore_sigpipe(), true);
}  // namespace

Child Child::spawn(const SpawnOptions& opts) {
  // Covers a spawn made during static initialisation, before kSigpipeIgnored is set; later calls
  // do nothing.
  ignore_sigpipe();

  // Environment: the parent's, changed in order.
  std::vector<std::string> env_names;
  std::map<std::string, std::string> env_values;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    // emplace does not overwrite, so the first of two equal names in the parent's environment
    // wins.
    if (env_values.emplace(name, entry.substr(eq + 1)).second) env_names.push_back(name);
  }
  for (auto& [name, value] : opts.env) {
    if (name.empty() || name.find('=') != std::string::npos) continue;
    // A value sets or replaces the variable, an empty optional removes it. A removed name stays in
    // env_names and is passed over when the strings are built.
    if (value) {
      if (env_values.emplace(name, *value).second) env_names.push_back(name);
      else env_values[name] = *value;
    } else {
      env_values.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (auto& n : env_names)
    if (auto it = env_values.find(n); it != env_values.end()) env_strings.push_back(n + "=" + it->second);
  std::vector<char*> envp;
  // The pointers lead into env_strings, so the vector must be complete before they are taken:
  // growing it would move the strings. argv below follows the same rule.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_s{opts.program};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  Child c;
  // A stream that is not piped keeps -1 here, which close_fd skips and the Child later holds as
  // "no descriptor".
  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {pin, pout, perr}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  FileActions fa;
  try {
    auto setup = [&](Stdio how, int pipefd[2], int target, bool child_reads) {
      if (how == Stdio::Pipe) {
        make_pipe(pipefd);
        // The child gets the read end for its input and the write end for its outputs. These
        // actions must come before the closing of descriptors from 3 up, which would take the pipe
        // ends away.
        posix_spawn_file_actions_adddup2(&fa.fa, child_reads ? pipefd[0] : pipefd[1], target);
      } else if (how == Stdio::Null) {
        posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
      }
    };
    setup(opts.in, pin, 0, true);
    setup(opts.out, pout, 1, false);
    setup(opts.err, perr, 2, false);
  } catch (...) {
    cleanup();
    throw;
  }
  // Whatever other descriptors this process holds, the child gets none of them.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, opts.cwd.c_str());

  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no signal blocked and each one at its default action. Otherwise it would
  // inherit the ignored SIGPIPE, since ignored signals stay ignored across exec.
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &all);
  // Group 0 means a new group whose id is the child's pid. Child::kill relies on it to reach the
  // child's own descendants as well.
  posix_spawnattr_setpgroup(&attr.a, 0);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  // No PATH search takes place. The change of folder happens before the program is started, so a
  // relative program path is resolved from opts.cwd.
  int rc = ::posix_spawn(&pid, opts.program.c_str(), &fa.fa, &attr.a, argv.data(), envp.data());
  // posix_spawn returns the error number rather than setting errno.
  if (rc != 0) {
    cleanup();
    throw_errno(rc, "posix_spawn");
  }
  c.pid_ = pid;
  // The parent must drop the child's ends. If it kept a write end of the outputs, reading them
  // would never reach end of file.
  close_fd(pin[0]);
  close_fd(pout[1]);
  close_fd(perr[1]);
  c.in_ = pin[1];
  c.out_ = pout[0];
  c.err_ = perr[0];
  return c;
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    reset();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    status_ = std::exchange(o.status_, std::nullopt);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    // Swapped rather than taken, so the source gets this object's mutex in exchange.
    std::swap(m_, o.m_);
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() noexcept {
  if (pid_ > 0) {
    // The kill comes first so that the blocking reap cannot wait on a child that is still running.
    // For a child already reaped, kill does nothing and reap returns the stored status.
    kill();
    close_stdin();
    reap(true);
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  pid_ = -1;
  reaped_ = false;
  status_.reset();
}

void Child::write_stdin(std::string_view bytes) {
  if (in_ < 0) throw_errno(EPIPE, "write");
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write");
    }
    // A pipe may accept only part of the bytes; the loop goes on with the rest. It blocks while
    // the pipe is full, until the child reads.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Child::close_stdin() { close_fd(in_); }

void Child::close_outputs() {
  close_fd(out_);
  close_fd(err_);
}

void Child::kill() {
  if (pid_ <= 0) return;
  std::lock_guard g(*m_);
  // Once reaped, the pid may belong to an unrelated process, so no signal may be sent.
  if (reaped_) return;
  // The group id is the child's pid, which stays ours until the child is reaped.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

std::optional<ExitStatus> Child::reap(bool block) {
  if (pid_ <= 0) return std::nullopt;
  // Held across waitpid, so reaping and setting reaped_ are one step for kill.
  std::lock_guard g(*m_);
  // A pid can be waited for only once; later calls answer from the stored status.
  if (reaped_) return status_;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = decode(st);
      return status_;
    }
    // Only the non-blocking call gets 0: the child is still running.
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // ECHILD: someone else reaped it (or SIGCHLD is ignored); it is gone either way.
    reaped_ = true;
    status_ = ExitStatus{};
    return status_;
  }
}

std::optional<ExitStatus> Child::try_wait() { return reap(false); }

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    // Checked before the clock, so a limit of 0 still makes one attempt.
    if (auto s = reap(false)) return s;
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, end - now));
    // The pauses grow 1, 2, 4, 8, 16, then stay at 20 ms: a quick exit is noticed early and a long
    // wait costs little. Each is cut to the time left.
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

ExitStatus Child::wait() { return reap(true).value_or(ExitStatus{}); }

void Child::kill_and_wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return;
  kill();
  close_stdin();
  if (!wait_for(limit)) {
    // SIGKILL cannot be refused; only a process stuck in the kernel outlasts the limit.
    reap(true);
  }
}

// Non-blocking, so fire cannot hang on a full counter; the descriptor is readable by then anyway.
Interrupt::Interrupt() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw_errno(errno, "eventfd");
}

Interrupt::~Interrupt() { close_fd(fd_); }

void Interrupt::fire() {
  // The write adds to the counter. Nothing here reads it back, so the descriptor stays readable
  // and each later poll sees the interrupt.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

bool Interrupt::fired() const {
  struct pollfd p {fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

LineReader::LineReader(int fd, const Interrupt* stop, size_t buffer, size_t max_line)
    : fd_(fd), stop_(stop), chunk_(buffer), max_line_(max_line) {}

// Appends one read to the buffer. False means that last_ holds the reason; true also covers end of
// file, which next recognises by eof_.
bool LineReader::fill() {
  for (;;) {
    if (stop_) {
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_->fd(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        errno_ = errno;
        last_ = Status::Error;
        return false;
      }
      // The interrupt is tested before the data, so it wins when both are ready. Without a stop_
      // the poll is skipped and the read itself blocks.
      if (p[1].revents & POLLIN) {
        last_ = Status::Interrupted;
        return false;
      }
    }
    if (pos_ > 0) {
      // Lines already handed out are dropped before reading. scanned_ counts from pos_, so it
      // remains valid after the shift.
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + chunk_);
    ssize_t n = ::read(fd_, buf_.data() + old, chunk_);
    if (n < 0) {
      buf_.resize(old);
      if (errno == EINTR || errno == EAGAIN) continue;
      errno_ = errno;
      last_ = Status::Error;
      return false;
    }
    buf_.resize(old + static_cast<size_t>(n));
    if (n == 0) eof_ = true;
    return true;
  }
}

LineReader::Status LineReader::next(std::string& line) {
  for (;;) {
    // Starts behind the bytes already searched, so a long line arriving in many pieces is not
    // scanned again from its beginning.
    size_t nl = buf_.find('\n', pos_ + scanned_);
    if (nl != std::string::npos) {
      scanned_ = 0;
      // This newline ends the line that was reported as too long; its remainder is dropped and the
      // search goes on behind it.
      if (skipping_) {
        skipping_ = false;
        pos_ = nl + 1;
        continue;
      }
      line.assign(buf_, pos_, nl - pos_);
      pos_ = nl + 1;
      return Status::Line;
    }
    scanned_ = buf_.size() - pos_;
    // With max_line_ 4 and "abcdef" buffered without a newline, the call gives "abcd" and TooLong.
    // If "gh\nxy\n" follows, the next call drops "gh" and gives "xy". A max_line_ of 0 means no
    // limit.
    if (skipping_ || (max_line_ && scanned_ > max_line_)) {
      bool first = !skipping_;
      if (first) line.assign(buf_, pos_, max_line_);
      pos_ = buf_.size();
      scanned_ = 0;
      skipping_ = true;
      if (first) return Status::TooLong;
    }
    if (eof_) {
      if (skipping_) {
        pos_ = buf_.size();
        return Status::End;
      }
      // A last line without a newline still counts as a line; the call after it answers End.
      if (pos_ < buf_.size()) {
        line.assign(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        return Status::Line;
      }
      return Status::End;
    }
    // Error and Interrupted are lasting: lines already buffered are delivered first, then each
    // call returns the same status without reading.
    if (last_ == Status::Error || last_ == Status::Interrupted) return last_;
    if (!fill()) return last_;
  }
}

std::optional<RunOutput> run_with_limit(const SpawnOptions& opts, std::chrono::milliseconds limit) {
  SpawnOptions o = opts;
  // The child reads end of file at once instead of waiting for input that nobody sends.
  o.in = Stdio::Null;
  o.out = Stdio::Pipe;
  o.err = Stdio::Pipe;
  Child c = Child::spawn(o);
  RunOutput res;
  auto end = std::chrono::steady_clock::now() + limit;
  int fds[2] = {c.stdout_fd(), c.stderr_fd()};
  std::string* sinks[2] = {&res.out, &res.err};
  bool open[2] = {true, true};
  char buf[8192];
  // Both outputs are drained together; reading one to its end first could block a child that has
  // filled the other pipe. The loop lasts until both are closed, so a descendant that holds them
  // open counts against the limit too.
  while (open[0] || open[1]) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;  // c's destructor kills and reaps
    struct pollfd p[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        p[n] = {fds[i], POLLIN, 0};
        // Closed outputs are left out of the poll, so which maps a poll slot back to its sink.
        which[n++] = i;
      }
    int r = ::poll(p, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) throw_errno(errno, "poll");
    for (int k = 0; k < n && r > 0; ++k) {
      // A closed pipe may report only POLLHUP, and it takes a read returning 0 to mark it closed.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(p[k].fd, buf, sizeof buf);
      if (got > 0) sinks[which[k]]->append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) open[which[k]] = false;
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // The outputs can close before the process exits, so the exit gets what is left of the same
  // deadline, or a single check when nothing is left.
  auto st = c.wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!st) return std::nullopt;
  res.status = *st;
  return res;
}

}  // namespace vernair::proc
