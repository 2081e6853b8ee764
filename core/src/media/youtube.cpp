#include "media/youtube.h"

#include "base/services.h"

#include <initializer_list>
#include <mutex>
#include <shared_mutex>

namespace vernair {

namespace {
std::shared_mutex g_profiles_mutex;
// Built-in defaults, used until a verified remote configuration names others.
std::vector<YouTubeClient> g_profiles = {
    {"ANDROID_VR", "1.62.27", 32},
    {"IOS", "20.10.4", std::nullopt},
    {"WEB", "2.20250312.04.00", std::nullopt},
};

std::once_flag g_vcrt_once;
std::optional<std::filesystem::path> g_vcrt;

// The mobile clients are answered only when the agent matches the client they claim to be.
std::optional<std::string> user_agent_for(const YouTubeClient& c) {
  if (c.name == "ANDROID_VR")
    return "com.google.android.apps.youtube.vr.oculus/" + c.version +
           " (Linux; U; Android 12L; eureka-user Build/SQ3A.220605.009.A1) gzip";
  if (c.name == "ANDROID") return "com.google.android.youtube/" + c.version + " (Linux; U; Android 12) gzip";
  if (c.name == "IOS")
    return "com.google.ios.youtube/" + c.version + " (iPhone16,2; U; CPU iOS 18_3_2 like Mac OS X;)";
  return std::nullopt;
}

std::string player_body(const YouTubeClient& c, const std::string& video_id) {
  Json client = {{"clientName", c.name}, {"clientVersion", c.version}, {"hl", "en"}, {"gl", "US"}};
  if (c.sdk) client["androidSdkVersion"] = *c.sdk;
  Json body = {{"context", {{"client", client}}}, {"videoId", video_id}, {"contentCheckOk", true}, {"racyCheckOk", true}};
  return dump_json(body);
}

// The user's message for a reply whose video this client may not play; none when it may.
std::optional<std::string> playability_problem(const Json& reply) {
  std::string status = json_text_at(reply, {"playabilityStatus", "status"}).value_or("OK");
  if (status == "OK") return std::nullopt;
  std::string reason = json_text_at(reply, {"playabilityStatus", "reason"}).value_or("");
  std::string lower = to_lower_ascii(reason);
  if (status == "LOGIN_REQUIRED") {
    if (lower.find("bot") != std::string::npos)
      return "YouTube 暂时拦截了这次请求（要求验证不是机器人），请稍后再试，或换一个网络或代理";
    return "这个视频需要登录 YouTube 才能观看（可能有年龄限制或是私享视频）";
  }
  if (status == "ERROR") return "这个视频不存在或已经不可用";
  if (reason.empty()) return "YouTube 不允许播放这个视频";
  return "YouTube 不允许播放这个视频（" + reason + "）";
}

// "en.4", "de-DE.3": the language before the format's own number, as a prefix.
std::optional<std::string> original_audio_language(const Json& reply) {
  const Json* formats = json_at(reply, {"streamingData", "adaptiveFormats"});
  if (!formats || !formats->is_array()) return std::nullopt;
  for (const Json& f : *formats) {
    const Json* track = json_at(f, {"audioTrack"});
    if (!track || !track->is_object()) continue;
    const Json* is_default = json_at(*track, {"audioIsDefault"});
    if (!is_default || !is_default->is_boolean() || !is_default->get<bool>()) continue;
    std::string id = json_text_at(*track, {"id"}).value_or("");
    std::string lang = language_prefix(id.substr(0, id.find('.')));
    if (!lang.empty()) return lang;
  }
  return std::nullopt;
}

// Caption addresses point at YouTube's own origin (or are relative to it); they are read
// against the service table's YouTube address, the one place that names it.
std::string caption_address(const std::string& url) {
  static const std::string kOrigin = "https://www.youtube.com";
  if (url.rfind("/", 0) == 0 && url.rfind("//", 0) != 0) return service_base("youtube") + url;
  if (url.rfind(kOrigin + "/", 0) == 0) return service_base("youtube") + url.substr(kOrigin.size());
  return url;
}

VideoInfo video_info_from(const Json& reply, const std::string& video_id) {
  const Json& d = *json_at(reply, {"videoDetails"});
  VideoInfo info;
  info.video_id = video_id;
  info.title = json_text_at(d, {"title"}).value_or("");
  info.author = json_text_at(d, {"author"}).value_or("");
  info.description = json_text_at(d, {"shortDescription"}).value_or("");
  if (auto len = json_text_at(d, {"lengthSeconds"})) info.duration = parse_decimal_strict(trim(*len));
  info.audio_language = original_audio_language(reply);

  const Json* list = json_at(reply, {"captions", "playerCaptionsTracklistRenderer", "captionTracks"});
  bool token_bound = false;
  if (list && list->is_array()) {
    for (const Json& t : *list) {
      auto url = json_text_at(t, {"baseUrl"});
      if (!url) continue;
      // These addresses answer an empty document unless a proof-of-origin token is added.
      if (url->find("exp=xpe") != std::string::npos) {
        token_bound = true;
        continue;
      }
      CaptionTrack track;
      track.base_url = caption_address(*url);
      track.language = json_text_at(t, {"languageCode"}).value_or("");
      if (track.language.empty()) track.language = "und";
      track.automatic = json_text_at(t, {"kind"}) == std::optional<std::string>("asr");
      info.tracks.push_back(std::move(track));
    }
  }
  if (info.tracks.empty()) {
    if (auto problem = playability_problem(reply)) info.captions_note = *problem;
    else if (token_bound) info.captions_note = "YouTube 要求额外的验证（PO 令牌）才给这个视频的字幕，暂时读不到";
    else info.captions_note = "这个视频没有字幕（上传者可能关闭了字幕）";
  }
  return info;
}

}  // namespace

VideoInfo fetch_video_info(const std::string& video_id, const RequestOptions& opts) {
  const std::string url = service_base("youtube") + "/youtubei/v1/player?prettyPrint=false";
  std::optional<VideoInfo> fallback;   // details without a playable video
  std::optional<std::string> problem;  // the first reason YouTube gave
  for (const YouTubeClient& client : youtube_client_profiles()) {
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.emplace_back("Content-Type", "application/json");
    if (auto ua = user_agent_for(client)) req.headers.emplace_back("User-Agent", *ua);
    req.body = player_body(client, video_id);
    req.options = opts;
    if (!req.options.total_timeout) req.options.total_timeout = std::chrono::seconds(30);
    HttpResponse resp;
    try {
      resp = http_request(req);
    } catch (const NetFailure& e) {
      // Every profile asks the same host: one failed connection answers for all of them.
      fail(std::string("连不上 YouTube（国内需要设置代理）：") + e.what());
    } catch (const Failure& f) {
      if (std::string_view(f.what()) == kCancelled) throw;
      continue;
    }
    if (resp.status < 200 || resp.status > 299) continue;
    auto reply = parse_json_text(decode_body_text(resp));
    if (!reply || !reply->is_object()) continue;
    auto bad = playability_problem(*reply);
    if (bad && !problem) problem = bad;
    const Json* details = json_at(*reply, {"videoDetails"});
    if (!details || !details->is_object()) continue;
    if (!bad) return video_info_from(*reply, video_id);
    if (!fallback) fallback = video_info_from(*reply, video_id);
  }
  if (fallback) return std::move(*fallback);
  if (problem) fail("YouTube 没有返回视频信息：" + *problem);
  fail("YouTube 没有返回视频信息");
}

void load_youtube_clients(const Json& config) {
  auto clients = youtube_clients_from_value(config);
  if (clients.empty()) return;
  std::unique_lock g(g_profiles_mutex);
  g_profiles = std::move(clients);
}

std::vector<YouTubeClient> youtube_client_profiles() {
  std::shared_lock g(g_profiles_mutex);
  return g_profiles;
}

void set_vcrt_dir(const std::filesystem::path& dir) {
  std::call_once(g_vcrt_once, [&] { g_vcrt = dir; });
}

std::optional<std::filesystem::path> vcrt_dir() {
  // Readers only ever see the value after call_once has completed.
  return g_vcrt;
}

}  // namespace vernair
