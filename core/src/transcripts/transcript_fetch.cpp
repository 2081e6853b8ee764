// Caption tracks and official transcripts: listing and picking a video's tracks, and the
// lookup of a transcript the publisher already made.
#include "transcripts/transcript_fetch.h"

#include "base/commands.h"
#include "library/lib.h"
#include "feeds/morvel.h"
#include "net/net.h"

#include <algorithm>
#include <array>

namespace vernair {

namespace {

// Chinese tracks in these codes are Simplified Chinese and are preferred for the translation.
constexpr std::array<std::string_view, 4> kPreferredChinese = {"zh", "zh-CN", "zh-SG", "zh-Hans"};

// Copies the episode out in one short with_db call, so the network fetches that follow run outside
// it. The commands below all start here; fail throws, so the dereference is reached only when an
// episode was found.
Episode find_episode(AppState& s, const std::string& episode_id) {
  auto e = s.with_db([&](Db& db) { return episode_by_id(db, episode_id); });
  if (!e) fail("节目不存在");
  return std::move(*e);
}

// The written Chinese track to align, if the video has one.
std::optional<CaptionTrack> chinese_track(const std::vector<CaptionTrack>& tracks) {
  // Holds the fallback while the loop looks for a preferred code. Tracks "zh-TW", "zh-Hans" give
  // "zh-Hans"; "zh-TW", "zh-HK" give "zh-TW". The preferred codes are compared exactly, so another
  // spelling can only be the fallback.
  std::optional<CaptionTrack> first;
  for (const auto& t : tracks) {
    if (t.automatic || language_prefix(t.language) != "zh") continue;
    if (std::find(kPreferredChinese.begin(), kPreferredChinese.end(), t.language) != kPreferredChinese.end()) return t;
    if (!first) first = t;
  }
  return first;
}

void keep_chinese_track(AppState& s, const Transcript& t, const std::vector<CaptionTrack>& tracks) {
  auto zh = chinese_track(tracks);
  if (!zh) return;
  std::vector<Segment> cues;
  try {
    // The cues are cleaned but not merged: each is placed by its own midpoint, and a merged cue
    // could span several transcript lines.
    cues = clean_caption_lines(fetch_caption(*zh));
  } catch (const std::exception&) {
    return;  // the translation is a bonus; the transcript stands without it
  }
  auto slots = align_caption_cues(t.segments, cues);
  // Below the 60 % threshold nothing is written, so a sparse translation is not kept.
  if (!alignment_covers(slots)) return;
  Json list = Json::array();
  // A line without a translation becomes null instead of being left out, because entry i of the
  // list belongs to segment i.
  for (auto& slot : slots) list.push_back(slot ? Json(*slot) : Json(nullptr));
  s.with_db([&](Db& db) {
    blob_put(db, t.episode_id, "zh", dump_json(list));
    blob_put(db, t.episode_id, "zh-engine", "youtube");
  });
}

// A "quillnest" address answers with nested JSON that by_transcript_type unpacks, so it is kept
// away from the feed file readers here.
std::optional<std::string> feed_transcript_url(const Episode& e) {
  if (e.transcript_type && *e.transcript_type == "quillnest") return std::nullopt;
  return e.transcript_url;
}

// Step by transcript type, once no caption track or feed file gave lines.
std::optional<Transcript> by_transcript_type(const Episode& e) {
  const std::string type = e.transcript_type.value_or("");
  Transcript t;
  t.episode_id = e.id;
  if (type == "morvel") {
    if (!e.link) return std::nullopt;
    auto page = extract_episode_page(*e.link);
    if (!page.transcript) return std::nullopt;
    t.source = "morvel";
    t.language = "auto";
    // The page text has no times of its own, so they are laid out over the episode's duration, or
    // over one hour when that is unknown.
    t.segments = text_to_timed_segments(*page.transcript, e.duration.value_or(3600.0));
    return t;
  }
  if (type == "quillnest") {
    if (!e.transcript_url) return std::nullopt;
    Json body = fetch_http_body(*e.transcript_url);
    std::vector<Segment> pieces;
    const Json* segs = &body;
    // Walks data, then transcript, then segments. A missing key or a value that is not an object
    // leaves segs null, which ends in a transcript without segments; the caller treats that as
    // nothing found.
    for (const char* key : {"data", "transcript", "segments"}) {
      if (!segs || !segs->is_object()) {
        segs = nullptr;
        break;
      }
      auto it = segs->find(key);
      segs = it == segs->end() ? nullptr : &*it;
    }
    if (segs && segs->is_array()) pieces = parse_quillnest_segments(*segs);
    t.source = "quillnest";
    t.language = "en";
    t.segments = merge_caption_segments(pieces);
    return t;
  }
  return std::nullopt;
}

}  // namespace

Transcript apply_caption_track(AppState& s, const Episode& episode, const VideoInfo& info,
                               const CaptionTrack& track) {
  auto pieces = fetch_caption(track);
  Transcript t;
  t.episode_id = episode.id;
  t.source = track.automatic ? "youtube-auto" : "youtube";
  t.language = track.language;
  t.segments = merge_caption_segments(clean_caption_lines(pieces));
  // Returning before the save leaves whatever transcript the episode already had untouched.
  if (t.segments.empty()) return t;
  s.with_db([&](Db& db) { save_transcript(db, t); });
  // Runs after the merge, since the translation is aligned to exactly the segments that were
  // stored.
  if (language_prefix(track.language) != "zh") keep_chinese_track(s, t, info.tracks);
  return t;
}

}  // namespace vernair

namespace vernair::cmd {

Json youtube_tracks(AppHandle&, AppState& s, const std::string& episode_id) {
  Episode e = find_episode(s, episode_id);
  if (!e.video_id) return Json::array();
  return caption_track_list(fetch_video_info(*e.video_id).tracks);
}

Json use_youtube_track(AppHandle&, AppState& s, const std::string& episode_id, const std::string& language,
                       bool autogen) {
  Episode e = find_episode(s, episode_id);
  if (!e.video_id) fail("不是视频节目");
  VideoInfo info = fetch_video_info(*e.video_id);
  // Language alone is not enough: a video can have a written and an automatic track with the same
  // code.
  auto track = std::find_if(info.tracks.begin(), info.tracks.end(),
                            [&](const CaptionTrack& t) { return t.language == language && t.automatic == autogen; });
  if (track == info.tracks.end()) fail("没有这个语言的字幕");
  Transcript t = apply_caption_track(s, e, info, *track);
  if (t.segments.empty()) fail("这条字幕是空的");
  // The save above removed any earlier marker, so it is written now.
  s.with_db([&](Db& db) { blob_put(db, episode_id, "track-picked", "1"); });
  return transcript_json(t);
}

Json fetch_official_transcript(AppHandle&, AppState& s, const std::string& episode_id) {
  Episode e = find_episode(s, episode_id);
  std::optional<Transcript> found;
  if (e.video_id) {
    VideoInfo info = fetch_video_info(*e.video_id);
    // No track is chosen only when the video has none at all. Once one is chosen the answer is
    // final: an empty track gives null and the transcript type is not tried.
    if (auto track = choose_caption_track(info.tracks, info.audio_language, info.title, e.title)) {
      Transcript t = apply_caption_track(s, e, info, *track);  // stored there
      return t.segments.empty() ? Json(nullptr) : transcript_json(t);
    }
  } else if (auto url = feed_transcript_url(e)) {
    std::string body = fetch_with_retry(*url);
    // A type such as "application/json" selects the JSON reader; any other type, or none, is read
    // as WebVTT or SRT.
    bool json = e.transcript_type && e.transcript_type->find("json") != std::string::npos;
    auto pieces = json ? parse_json_transcript(body) : parse_vtt_srt(body);
    auto lines = merge_caption_segments(clean_caption_lines(pieces));
    if (!lines.empty()) found = Transcript{e.id, "rss", "auto", std::move(lines)};
  }
  if (!found) found = by_transcript_type(e);
  // An empty result is dropped before the save, so it cannot replace a stored transcript.
  if (!found || found->segments.empty()) return nullptr;
  s.with_db([&](Db& db) { save_transcript(db, *found); });
  return transcript_json(*found);
}

}  // namespace vernair::cmd
