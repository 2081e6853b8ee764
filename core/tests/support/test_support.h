// Helpers shared by the tests: temporary folders, environment overrides, running programs.
#pragma once

#include "base/app.h"
#include "base/common.h"
#include "app/dispatch.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vernair::test {

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);
// The JSON records of a file written one a line (empty lines skipped; no file, none).
std::vector<Json> json_lines(const std::filesystem::path& p);

// The fixtures folder of the test suite.
std::filesystem::path fixture(const std::string& relative);

struct ProcResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs a program with arguments (no shell), capturing both streams.
ProcResult run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env = {});

// An AppHandle that records what the core asks of the shell.
class RecordingApp : public AppHandle {
 public:
  void emit(const std::string& event, const Json& payload) override;
  void open_with_default(const std::string& what) override;
  void reveal_in_file_manager(const std::filesystem::path& file) override;
  void set_settings_label(const std::string& label) override;
  void reload_main() override { ++reloads; }
  std::atomic<int> reloads{0};

  std::vector<std::pair<std::string, Json>> events() const;
  std::vector<std::string> opened() const;
  std::string label() const;

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::string> opened_;
  std::string label_;
};

// The message of the failure fn throws, or "<no failure>".
std::string failure_of(const std::function<void()>& fn);

struct Answer {
  bool ok = false;
  Json value;
};
// Dispatches a command and waits for its answer (nullopt: the name is unknown).
std::optional<Answer> call(AppHandle& app, const std::string& name, const Json& args = Json::object());

}  // namespace vernair::test
