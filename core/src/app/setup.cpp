#include "app/setup.h"

#include "library/lib.h"
#include "media/youtube.h"
#include "net/net.h"

#include <sys/stat.h>

namespace vernair {

namespace fs = std::filesystem;

std::shared_ptr<AppState> setup_core(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) throw std::runtime_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  if (!fs::is_directory(data_dir)) throw std::runtime_error("File exists (os error 17)");
  // What the folder holds (settings with the proxy password, downloads, the library) is the
  // user's alone; a folder an older version made is narrowed too.
  ::chmod(data_dir.c_str(), 0700);

  // The resource folder sits beside the executable.
  {
    std::error_code e2;
    auto exe = fs::read_symlink("/proc/self/exe", e2);
    if (!e2) set_vcrt_dir(exe.parent_path() / "vcrt");
  }

  auto state = std::make_shared<AppState>();
  state->data_dir = data_dir;
  state->db = open_library(data_dir);

  if (auto row = settings_get(*state->db, "app")) {
    if (auto v = parse_json_text(*row)) {
      std::string proxy = v->is_object() && v->contains("proxy") && (*v)["proxy"].is_string()
                              ? (*v)["proxy"].get<std::string>() : "";
      try {
        store_proxy(proxy);
      } catch (const std::exception&) {
        // An unusable stored proxy leaves the previous client in place; start-up goes on.
      }
      std::string browser = v->is_object() && v->contains("ytCookiesBrowser") && (*v)["ytCookiesBrowser"].is_string()
                                ? (*v)["ytCookiesBrowser"].get<std::string>() : "";
      set_cookie_browser(browser);
    }
  }
  if (auto row = settings_get(*state->db, "remote-config")) {
    if (auto v = parse_json_text(*row)) load_youtube_clients(*v);
  }
  return state;
}

}  // namespace vernair
