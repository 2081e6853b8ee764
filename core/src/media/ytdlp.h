// The private yt-dlp in the data folder's `bin`: installed from the code-hosting release,
// checked against the release's published SHA-256 list before it is ever made executable,
// kept current at most once a day (marker `bin/yt-dlp.checked`), and run without a shell
// with the tool search path, the proxy and, when YouTube asks for its bot check, the
// cookies of the chosen browser.
#pragma once

#include "base/common.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vernair {

// The message every yt-dlp run ends with when YouTube keeps asking for its bot check; the
// interface recognises it by its beginning and offers the browser choice.
inline constexpr const char* kBotCheckMessage =
    "YouTube 要求验证「不是机器人」。选一个已登录 YouTube 的浏览器，Vernair 借用它的登录再试";

// The browser ids yt-dlp may read cookies from; anything else is never passed on.
bool is_cookie_browser_id(std::string_view id);

// The release file for this machine (a standalone build where one exists, else the Python
// zip application) and the address of a release file.
std::string ytdlp_asset();
std::string ytdlp_release_url(const std::string& file);

// data_dir/bin/yt-dlp and its marker file.
std::filesystem::path ytdlp_path(const std::filesystem::path& data_dir);
std::filesystem::path ytdlp_marker(const std::filesystem::path& data_dir);

// Progress of the tool's own download: 0..1, or nullopt while the size is unknown.
using FractionProgress = std::function<void(std::optional<double>)>;

// Makes sure the verified tool is in place and answers its path. Missing: downloads it and
// its digest list, refuses a digest that does not match, and only then makes it executable.
// Installed but not checked for a day: compares it with the current release and replaces it
// (verified the same way) when it differs; a failed check or update keeps the installed copy
// and waits for the next day. Throws Failure with the install's message, "已取消" on cancel.
// One install or check runs at a time in the process.
std::filesystem::path ensure_ytdlp(const std::filesystem::path& data_dir, const std::atomic<bool>* cancel = nullptr,
                                   const FractionProgress& on_progress = {});

struct YtdlpRunOptions {
  const std::atomic<bool>* cancel = nullptr;  // polled every 300 ms; set = killed, "已取消"
  // Each line of standard output and standard error as it arrives (without "\n").
  std::function<void(std::string_view line)> on_line;
  // Whole-run limit; when it passes the run is killed and fails with `timeout_message`.
  std::optional<std::chrono::milliseconds> limit;
  std::string timeout_message = "yt-dlp 运行超时";
  FractionProgress on_tool_progress;  // while the tool itself is being downloaded
};

// Runs the private yt-dlp with `args` (after its fixed options) and answers its standard
// output. Bot-check ladder: a run that YouTube stops with its bot check is repeated once with
// the cookies of the browser in the cookie-browser setting (when that is one of the known
// ids); without one, or when the check persists, the run fails with kBotCheckMessage.
// Other failures answer yt-dlp's own error line.
std::string run_ytdlp(const std::filesystem::path& data_dir, const std::vector<std::string>& args,
                      const YtdlpRunOptions& opts = {});

// Downloads the best audio of a YouTube video to dest_stem + "." + the media's extension
// (yt-dlp keeps a ".part" file while it runs) and answers the finished file. Progress is
// 0..1, or nullopt while the size is unknown. A failed or cancelled run leaves no partial
// files of that stem behind.
std::filesystem::path download_youtube_audio(const std::filesystem::path& data_dir, const std::string& video_id,
                                             const std::filesystem::path& dest_stem,
                                             const std::atomic<bool>* cancel = nullptr,
                                             const FractionProgress& on_progress = {});

}  // namespace vernair
