// Developer tool: opens a data folder through the application's own setup and dispatches
// one command without a window.
//   vernair-call --data-dir DIR COMMAND ['{"json":"args"}']
// Prints `ok <json>` or `err <json>` on one line (exit 0 / 1); events go to stderr as
// `event <name> <json>`.
#include "app/dispatch.h"
#include "app/setup.h"
#include "asr/asr.h"
#include "library/lib.h"

#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <vector>
#include <mutex>

namespace {

class HeadlessApp : public vernair::AppHandle {
 public:
  void emit(const std::string& event, const vernair::Json& payload) override {
    std::lock_guard g(m_);
    std::cerr << "event " << event << " " << vernair::dump_json(payload) << std::endl;
  }
  void open_with_default(const std::string& what) override {
    std::lock_guard g(m_);
    std::cerr << "open " << what << std::endl;
  }
  void reveal_in_file_manager(const std::filesystem::path& file) override {
    std::lock_guard g(m_);
    std::cerr << "reveal " << file.string() << std::endl;
  }
  void set_settings_label(const std::string& label) override {
    std::lock_guard g(m_);
    std::cerr << "menu-label " << label << std::endl;
  }

 private:
  std::mutex m_;
};

int usage() {
  std::fputs("usage: vernair-call [--data-dir DIR] COMMAND [JSON-ARGS]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Local recognition starts the running program again as its worker, as the application
  // does; without this the tool would take the switch for a command.
  if (argc >= 2 && std::string(argv[1]) == "--asr-worker")
    return vernair::asr_worker_main(std::vector<std::string>(argv + 2, argv + argc));
  std::filesystem::path data_dir;
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "--data-dir") {
    data_dir = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return usage();
  std::string command = argv[i++];
  std::string args_text = i < argc ? argv[i] : "{}";
  auto args = vernair::Json::parse(args_text, nullptr, false);
  if (args.is_discarded()) {
    std::fputs("vernair-call: the arguments are not JSON\n", stderr);
    return 2;
  }

  HeadlessApp app;
  vernair::set_app_handle(&app);
  try {
    app.manage(vernair::setup_core(data_dir.empty() ? vernair::resolve_data_dir() : data_dir));
  } catch (const std::exception& e) {
    std::printf("err %s\n", vernair::dump_json(vernair::Json(std::string("Failed to setup app: ") + e.what())).c_str());
    return 1;
  }

  std::promise<std::pair<bool, vernair::Json>> answer;
  auto done = answer.get_future();
  bool handled = vernair::dispatch_command(app, command, args, [&answer](bool ok, const vernair::Json& v) {
    answer.set_value({ok, v});
  });
  if (!handled) {
    std::printf("err %s\n", vernair::dump_json(vernair::Json(vernair::not_found_message(command))).c_str());
    return 1;
  }
  auto [ok, value] = done.get();
  std::printf("%s %s\n", ok ? "ok" : "err", vernair::dump_json(value).c_str());
  std::fflush(stdout);
  // Tasks of other jobs may still be running; the answer is all this tool waits for.
  std::_Exit(ok ? 0 : 1);
}
