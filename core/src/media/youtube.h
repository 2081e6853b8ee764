// YouTube: client profiles for player requests, the video information the player endpoint
// gives, and the resource folder for bundled tools.
#pragma once

#include "base/common.h"
#include "library/lib.h"
#include "net/net.h"
#include "library/transcript.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace vernair {

// Replaces the process-wide client profiles with those of the remote configuration, when it
// lists at least one; otherwise they stay as they were.
void load_youtube_clients(const Json& config);
std::vector<YouTubeClient> youtube_client_profiles();

// What the player endpoint tells about one video.
struct VideoInfo {
  std::string video_id;
  std::string title;        // "" when YouTube gave none
  std::string author;       // ""
  std::string description;  // videoDetails.shortDescription, as given; ""
  std::optional<double> duration;  // seconds, from the length text when it reads as a number
  // Caption tracks in the reply's order; tracks without an address, and those whose address
  // needs a proof-of-origin token ("exp=xpe"), are left out. Addresses on YouTube's own
  // origin, or relative to it, are given on the service table's "youtube" address.
  std::vector<CaptionTrack> tracks;
  // The original audio track's language (lower case, no region), when the reply names one.
  std::optional<std::string> audio_language;
  // Why `tracks` is empty, as a message for the user (captions turned off, only token-bound
  // tracks, the video not playable for this client); none when there are tracks.
  std::optional<std::string> captions_note;
};

// Asks the player endpoint with each client profile in turn; the first reply that is
// playable wins, else the first that carries the video's details at all.
// Throws Failure: "YouTube 没有返回视频信息" (with the reason YouTube gave, after "："), or
// "连不上 YouTube（国内需要设置代理）：…" when YouTube cannot be reached, or "已取消".
VideoInfo fetch_video_info(const std::string& video_id, const RequestOptions& opts = {});

// Downloads one caption track: its JSON timed text first, then its XML form. The status
// code is not looked at: an answer that yields no cues counts as a failed attempt.
// Both attempts together end within time_limit, however slowly a caption host answers.
// Throws Failure("字幕下载失败") when neither form gives a cue in time.
inline constexpr std::chrono::milliseconds kCaptionTimeLimit{30000};
std::vector<Segment> fetch_caption(const CaptionTrack& track, std::chrono::milliseconds time_limit = kCaptionTimeLimit);

// The resource folder's `vcrt` subfolder; the first value set wins.
void set_vcrt_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> vcrt_dir();

}  // namespace vernair
