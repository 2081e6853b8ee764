// The desktop shell: window, web view bridge and the setup hook.
#pragma once

#include "base/app.h"
#include "base/common.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vernair {

// What the command line may switch on in the shell.
struct ShellOptions {
  // `--automation`: a WebDriver session (WebKitWebDriver starts the binary with it) drives
  // the main window's view. Off, nothing of automation is reachable.
  bool automation = false;
};

// The shell options named by the process arguments (the program name first).
ShellOptions shell_options(const std::vector<std::string>& args);

// Application mode: builds the shell, runs the setup and the event loop; answers the exit code.
int run_application(const ShellOptions& options = {});

// An ordered stream of messages to one page callback (`__vernair.channel(fn)` passed as a
// command argument). Messages arrive in the order sent, then the end marker.
class PageChannel {
 public:
  // The channel a page argument names; nullopt when the value is not a channel.
  static std::optional<PageChannel> from_arg(const Json& arg);
  void send(const Json& message);
  void end();

 private:
  std::string page_;
  long long id_ = 0;
  long long next_ = 0;
};

// The window tests run the same shell in their own process with these hooks; the
// application entry never sets them.
namespace shell_test {

struct Hooks {
  std::string extra_script;                              // injected after the bridge, top frame
  std::function<void(const Json&)> on_message;           // window.webkit.messageHandlers.vernairTest
  std::function<void(const std::string&)> on_open;       // replaces the desktop opener
  std::function<void(const std::string&)> on_reveal;     // replaces the file manager
  uint16_t first_port = 0;                               // 0: the application's range
  int port_count = 0;
  ShellOptions options;
};

int run(const Hooks& hooks);
AppHandle& app();
// The port the interface is served on and whether it was bound.
uint16_t port();
bool port_bound();
unsigned long window_xid();
// Whether the web content runs in WebKit's sandbox.
bool web_sandboxed();
std::string settings_label();
// Runs a script in the page's top frame (main thread only).
void eval(const std::string& script);
void quit(int code);

}  // namespace shell_test

}  // namespace vernair
