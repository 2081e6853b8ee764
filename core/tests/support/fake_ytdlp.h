// A stand-in for the private yt-dlp, placed in a data folder's bin as if verified today (so
// no release server is asked). It logs each run as one JSON line and behaves as
// FAKE_YTDLP_MODE says:
//   stream runs (no --cookies): prints FAKE_STREAM_URL; "bot" fails with YouTube's bot
//     check, "sleep" hangs;
//   cookie exports (--cookies FILE): "ok" writes FAKE_COOKIES to FILE and then complains
//     about the missing URL as the real tool does; "nodb", "denied" and "broken" fail the
//     way the real tool does for a missing browser, a refused read and anything else;
//     "sleep" hangs.
#pragma once

#include "base/common.h"
#include "media/ytdlp.h"
#include "support/test_support.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vernair::test {

inline const char* kFakeYtdlpScript = R"PY(#!/usr/bin/python3
import json, os, stat, sys, time
args = sys.argv[1:]
mode = os.environ.get("FAKE_YTDLP_MODE", "ok")
def arg(name):
    return args[args.index(name) + 1] if name in args else None
cookies = arg("--cookies")
rec = {"args": args, "pid": os.getpid()}
if cookies is not None:
    rec["cookie_dir_mode"] = stat.S_IMODE(os.stat(os.path.dirname(cookies)).st_mode)
with open(os.environ["FAKE_YTDLP_LOG"], "a") as log:
    log.write(json.dumps(rec) + "\n")
if mode == "sleep":
    time.sleep(30)
if mode == "bot":
    sys.stderr.write("ERROR: [youtube] abc: Sign in to confirm you\u2019re not a bot. Use --cookies-from-browser or --cookies for the authentication.\n")
    sys.exit(1)
if cookies is not None:
    if mode == "nodb":
        sys.stderr.write('ERROR: could not find chrome cookies database in "/home/u/.config/google-chrome"\n')
        sys.exit(1)
    if mode == "denied":
        sys.stderr.write("Traceback (most recent call last):\nPermissionError: [Errno 13] Permission denied: '/home/u/Library/Cookies/Cookies.binarycookies'\n")
        sys.exit(1)
    if mode == "broken":
        sys.stderr.write("ERROR: something else broke\n")
        sys.exit(1)
    with open(cookies, "w") as f:
        f.write(os.environ.get("FAKE_COOKIES", ""))
    sys.stderr.write("Usage: yt-dlp [OPTIONS] URL [URL...]\n\nyt-dlp: error: You must provide at least one URL.\n")
    sys.exit(2)
print(os.environ.get("FAKE_STREAM_URL", "NA"))
)PY";

class FakeYtdlpTool {
 public:
  explicit FakeYtdlpTool(const std::filesystem::path& data_dir, const std::string& mode = "ok")
      : log_(dir_ / "runs.jsonl"), log_env_("FAKE_YTDLP_LOG", log_.string()), mode_env_("FAKE_YTDLP_MODE", mode) {
    std::filesystem::create_directories(data_dir / "bin");
    write_file(ytdlp_path(data_dir), kFakeYtdlpScript);
    std::filesystem::permissions(ytdlp_path(data_dir), std::filesystem::perms::owner_all);
    write_file(ytdlp_marker(data_dir), "placed by the test\n");
  }
  std::vector<Json> runs() const {
    std::vector<Json> out;
    if (!std::filesystem::exists(log_)) return out;
    std::string text = read_file(log_);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      out.push_back(Json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }
  std::filesystem::path log() const { return log_; }

 private:
  TempDir dir_;
  std::filesystem::path log_;
  ScopedEnv log_env_, mode_env_;
};

}  // namespace vernair::test
