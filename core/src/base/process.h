// Child processes without a shell: argv, environment, working folder and piped standard
// streams, for every outside program the core runs (agents, yt-dlp, recognisers).
//
// Hygiene kept here for every caller:
// - SIGPIPE is ignored process-wide (from start-up, at the latest from the first spawn), so
//   a child that exits while we write to it gives EPIPE instead of ending the application.
// - The child gets only its three standard streams; every other descriptor of this process
//   is closed in the child, whichever thread opened it and however.
// - The child starts with default signal dispositions and an empty signal mask, in a
//   process group of its own, so kill() also ends the helpers it started.
// - A Child that goes out of scope kills its process group and reaps it: no zombie, and no
//   child outlives the object that owns it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vernair::proc {

// Ignores SIGPIPE for the whole process; idempotent and thread-safe.
void ignore_sigpipe();

// What a standard stream of the child is connected to.
enum class Stdio { Pipe, Null, Inherit };

struct SpawnOptions {
  std::string program;             // path of the program; no PATH search, no shell
  std::vector<std::string> args;   // arguments after argv[0] (argv[0] is the program)
  // Environment: the parent's environment with these changes, in order; a value of
  // nullopt removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::filesystem::path cwd;       // working folder; empty = the parent's
  Stdio in = Stdio::Pipe, out = Stdio::Pipe, err = Stdio::Pipe;
};

// An exit status: exit code, or the signal that ended the process.
struct ExitStatus {
  int code = -1;    // exit code when exited normally, else -1
  int signal = 0;   // terminating signal, else 0
};

// A started child process. Move-only; the destructor kills and reaps it.
class Child {
 public:
  // Starts the program. Throws std::system_error (errno of the failure: ENOENT, EACCES,
  // ENOEXEC, a bad working folder...) when the process could not be started.
  static Child spawn(const SpawnOptions& opts);

  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Our ends of the pipes (-1 when not piped or closed). The descriptors stay owned by the
  // Child; read and write them, but close them only through the methods below.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

  // Writes all bytes to the child's standard input, retrying partial writes and EINTR.
  // Throws std::system_error (EPIPE when the child has closed its input or exited).
  // Not synchronised: callers that write from several threads hold their own lock.
  void write_stdin(std::string_view bytes);
  void close_stdin();
  // Closes our read ends; a reader thread must not be blocked in them at that moment.
  void close_outputs();

  // Sends SIGKILL to the child's process group unless the child was already reaped.
  void kill();
  // The exit status once the child has exited (reaping it), without blocking.
  std::optional<ExitStatus> try_wait();
  // Waits for the exit at most `limit`; nullopt when it is still running then.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // Waits for the exit however long it takes.
  ExitStatus wait();
  // kill(), close stdin, wait at most `limit` (then reap in any case after the kill).
  void kill_and_wait(std::chrono::milliseconds limit = std::chrono::seconds(3));

 private:
  void reset() noexcept;
  std::optional<ExitStatus> reap(bool block);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
  int in_ = -1, out_ = -1, err_ = -1;
  std::unique_ptr<std::mutex> m_ = std::make_unique<std::mutex>();
};

// A one-shot wake-up for threads blocked in LineReader (an eventfd): once fired, every
// reader that watches it gives up at its next wait.
class Interrupt {
 public:
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;
  void fire();
  bool fired() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Reads lines from a descriptor through a buffer (8192 bytes by default).
class LineReader {
 public:
  enum class Status { Line, End, Error, Interrupted, TooLong };

  // The descriptor stays owned by the caller. `stop` (optional) ends a blocked read.
  // `max_line` (0 = none): the longest line held in memory.
  explicit LineReader(int fd, const Interrupt* stop = nullptr, size_t buffer = 8192, size_t max_line = 0);

  // The next line without its "\n" (a final part without "\n" counts as a line). Status
  // End at the end of the stream, Error on a read error (errno kept in error()),
  // Interrupted once `stop` fired, TooLong for a line longer than `max_line`: `line` then
  // holds its first `max_line` bytes and the rest of it is skipped as it arrives.
  Status next(std::string& line);
  int error() const { return errno_; }

 private:
  bool fill();

  int fd_;
  const Interrupt* stop_;
  std::string buf_;
  size_t pos_ = 0;
  size_t scanned_ = 0;  // bytes after pos_ known to hold no line feed
  size_t chunk_;
  size_t max_line_;
  bool skipping_ = false;  // inside the rest of an over-long line
  bool eof_ = false;
  int errno_ = 0;
  Status last_ = Status::Line;
};

// Runs a program to its end with no input, collecting standard output and standard error,
// killing it when `limit` passes first (nullopt then). For short probes (versions, status).
struct RunOutput {
  ExitStatus status;
  std::string out, err;
};
std::optional<RunOutput> run_with_limit(const SpawnOptions& opts, std::chrono::milliseconds limit);

}  // namespace vernair::proc
