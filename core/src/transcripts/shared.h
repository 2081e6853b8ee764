// The shared-transcript service: share keys, the five exchanges (transcript lookup,
// existence query, transcript upload, guide upload, guide lookup) and the operations the
// transcription job uses before and after recognising an episode.
//
// Lookups never fail: every problem counts as nothing found. Uploads fail with
// "shared transcripts: HTTP 404 Not Found" style texts, or the HTTP layer's own text.
// Nothing is retried, and no lock is held while a request is in flight.
#pragma once

#include "base/app.h"
#include "base/common.h"
#include "base/db.h"
#include "library/library.h"
#include "library/transcript.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vernair {

// The episode's keys in this order: "yt:"+video id, "mv:"+guid (maker's transcript types
// only), "guid:"+sha1(guid), "audio:"+sha1(audio address). Nothing is normalised.
std::vector<std::string> share_keys(const Episode& episode);

// "key=yt%3Aabc&key=guid%3A…": every key percent-encoded byte by byte, in order.
std::string share_key_query(const std::vector<std::string>& keys);

// The translation that goes along with an upload (the form of the `zh` blob).
struct SharedTranslation {
  std::string lang;    // "zh-CN"
  std::string engine;  // "google" or "llm"
  std::string model;   // "" = not sent
  std::vector<std::optional<std::string>> items;  // one per segment
};

// What upload_shared_transcript sends.
struct SharedUpload {
  std::vector<std::string> keys;
  std::string title;
  std::string show;  // "" when the episode has none
  double duration = 1.0;
  std::string source;  // "whisper", "qwen3" or "cloud"
  std::string model;   // recognition model, may be ""
  std::string language;
  std::vector<Segment> segments;
  std::optional<SharedTranslation> translation;
  std::string install;
};

// The request bodies, byte for byte (compact JSON).
std::string transcript_upload_body(const SharedUpload& u);
std::string exists_body(const std::vector<std::string>& keys);
std::string guide_upload_body(const std::vector<std::string>& keys, const std::string& install,
                              const std::string& model, const std::string& show, const std::string& text,
                              const std::string& title);

// "shared transcripts: HTTP " / "shared guides: HTTP " + code + " " + reason phrase.
std::string share_status_text(const std::string& what, long status);

// Seconds of an upload: the larger of the episode's duration and the last line's end,
// at least 1.0.
double upload_duration(const Episode& episode, const std::vector<Segment>& segments);

// Sharing is off only when the stored settings object's `shareTranscripts` is false.
// The caller holds the database lock; read failures mean on.
bool sharing_enabled(Db& db);

// Time limits of the exchanges, each covering the whole exchange.
struct ShareTimeLimits {
  std::chrono::milliseconds lookup{8000};  // transcript lookup, existence query, guide lookup
  std::chrono::milliseconds upload{30000};
  std::chrono::milliseconds guide_upload{20000};
};
ShareTimeLimits share_time_limits();
// Tests shorten the limits; the defaults come back when the returned guard ends.
class ScopedShareTimeLimits {
 public:
  explicit ScopedShareTimeLimits(ShareTimeLimits limits);
  ~ScopedShareTimeLimits();
  ScopedShareTimeLimits(const ScopedShareTimeLimits&) = delete;

 private:
  ShareTimeLimits old_;
};

// Looks the episode up on the service and, on a hit, stores it as the episode's transcript
// (source "shared:"+the reply's source) with its Chinese translation as `zh` when usable.
// Answers the stored transcript, or nullopt: no keys, nothing found, any failure, or the
// episode already has a transcript (a lookup never replaces one). Takes the database lock
// itself (not held on entry); never throws.
std::optional<Transcript> fetch_shared_transcript(AppState& state, const Episode& episode);

// Sends the upload (30 s) and answers the reply's `action` ("" when it has none).
// Throws Failure: "shared transcripts: HTTP …", the HTTP layer's text, or an unreadable
// reply's text.
std::string upload_shared_transcript(const SharedUpload& upload);

// The upload after a finished recognition: keys, duration, the transcript as given and the
// cached "zh-CN" translations (engine "google", no model) when at least 60 % of the lines
// have one. Nullopt when sharing is off or the episode has no keys. Caller holds the lock.
std::optional<SharedUpload> recognition_upload(Db& db, const Episode& episode, const Transcript& transcript,
                                               const std::string& source, const std::string& model);

// The background upload of a finished recognition: builds recognition_upload under the lock
// and sends it on a task of its own; on success emits "shared-upload" with the action text
// as payload. Every failure is dropped silently. Returns at once; `app` must outlive the
// task (the process's handle does).
//
// The transcription job uses the two like this:
//   if (auto hit = fetch_shared_transcript(state, episode)) return transcript_json(*hit);
//   … recognise, save_transcript(db, saved) …
//   start_shared_upload(app, app.state(), episode, saved, "qwen3" | "whisper" | "cloud", model_name);
void start_shared_upload(AppHandle& app, std::shared_ptr<AppState> state, Episode episode, Transcript transcript,
                         std::string source, std::string model);

}  // namespace vernair
