// Video information from the player endpoint, against recorded player replies served by a
// fake on 127.0.0.1.
#include "media/youtube.h"
#include "support/youtube_fake.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vernair;
using vernair::test::FakePlayer;
using vernair::test::PlayerAnswer;
using vernair::test::ScopedProfiles;
using vernair::test::ScopedService;

namespace {

const std::vector<YouTubeClient> kProfiles = {{"ANDROID_VR", "1.62.27", 32}, {"IOS", "20.10.4", std::nullopt},
                                              {"WEB", "2.20250312.04.00", std::nullopt}};

std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Failure& f) {
    return f.what();
  }
  ADD_FAILURE() << "expected a failure";
  return "";
}

std::vector<std::string> languages(const VideoInfo& info) {
  std::vector<std::string> out;
  for (const auto& t : info.tracks) out.push_back(t.language + (t.automatic ? "(auto)" : ""));
  return out;
}

class VideoInfoTest : public ::testing::Test {
 protected:
  ScopedProfiles profiles{kProfiles};
  FakePlayer player;
};

}  // namespace

TEST_F(VideoInfoTest, ReadsDetailsAndCaptionTracksOfAPlayableVideo) {
  player.answer_fixture("*", "youtube");
  VideoInfo info = fetch_video_info("GJLlxj_dtq8");
  EXPECT_EQ(info.video_id, "GJLlxj_dtq8");
  EXPECT_EQ(info.title, "Surface Go Review - It’s Awesome");
  EXPECT_EQ(info.author, "Dave2D");
  EXPECT_EQ(info.description.rfind("Dave2D review of the Microsoft Surface Go.", 0), 0u);
  EXPECT_NE(info.description.find('\n'), std::string::npos) << "the description is kept as given";
  EXPECT_EQ(info.duration, 316.0);
  EXPECT_EQ(languages(info), (std::vector<std::string>{"zh", "cs", "en", "en(auto)", "de", "hi", "ja", "ko", "es"}));
  // Caption addresses are read on the service table's YouTube address (here the fake).
  EXPECT_EQ(info.tracks[0].base_url.rfind(player.http().base() + "/api/timedtext?v=GJLlxj_dtq8&", 0), 0u)
      << info.tracks[0].base_url;
  EXPECT_FALSE(info.audio_language);
  EXPECT_FALSE(info.captions_note);
  EXPECT_EQ(player.clients(), (std::vector<std::string>{"ANDROID_VR"})) << "a playable reply ends the search";
}

TEST_F(VideoInfoTest, SendsEachProfileAsItsClient) {
  player.answer("*", {500, "{}"});
  failure_of([] { fetch_video_info("abcdefghijk"); });
  auto bodies = player.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (size_t i = 0; i < bodies.size(); ++i) {
    const Json& client = bodies[i]["context"]["client"];
    EXPECT_EQ(bodies[i]["videoId"], "abcdefghijk");
    EXPECT_EQ(client["clientName"], kProfiles[i].name);
    EXPECT_EQ(client["clientVersion"], kProfiles[i].version);
    EXPECT_EQ(client.contains("androidSdkVersion"), kProfiles[i].sdk.has_value());
  }
  EXPECT_EQ(bodies[0]["context"]["client"]["androidSdkVersion"], 32);
}

TEST_F(VideoInfoTest, TokenBoundCaptionAddressesAreLeftOut) {
  player.answer_fixture("*", "po_token_required");
  VideoInfo info = fetch_video_info("GJLlxj_dtq8");
  // The written English track needs a token; the automatic English track stays.
  EXPECT_EQ(languages(info), (std::vector<std::string>{"zh", "cs", "en(auto)", "de", "hi", "ja", "ko", "es"}));
  for (const auto& t : info.tracks) EXPECT_EQ(t.base_url.find("exp=xpe"), std::string::npos);
}

// Replies whose video cannot be read by any profile: the same reply for every client.
TEST_F(VideoInfoTest, PlayabilityProblemsGiveClearMessages) {
  struct Case {
    std::string fixture;
    std::string message;
  };
  const std::string none = "YouTube 没有返回视频信息：";
  for (const Case& c : std::vector<Case>{
           {"request_blocked", none + "YouTube 暂时拦截了这次请求（要求验证不是机器人），请稍后再试，或换一个网络或代理"},
           {"unplayable", none + "YouTube 不允许播放这个视频（Custom Reason）"},
           {"video_unavailable", none + "这个视频不存在或已经不可用"},
       }) {
    SCOPED_TRACE(c.fixture);
    FakePlayer p;
    p.answer_fixture("*", c.fixture);
    EXPECT_EQ(failure_of([] { fetch_video_info("xxxxxxxxxxx"); }), c.message);
    EXPECT_EQ(p.requests(), 3) << "every profile is asked";
  }
}

// Replies that carry the video's details without captions: the details are answered and the
// reason for the missing tracks is given.
TEST_F(VideoInfoTest, DetailsWithoutCaptionsSayWhy) {
  struct Case {
    std::string fixture;
    std::string title;
    std::string note;
    int requests;
  };
  for (const Case& c : std::vector<Case>{
           {"age_restricted", "Laura Branigan - Self Control (Moreno J Remix) Age-restricted",
            "这个视频需要登录 YouTube 才能观看（可能有年龄限制或是私享视频）", 3},
           {"transcripts_disabled", "Angèle - Eels x Richard Cocciante | A Take Away Show",
            "这个视频没有字幕（上传者可能关闭了字幕）", 1},
       }) {
    SCOPED_TRACE(c.fixture);
    FakePlayer p;
    p.answer_fixture("*", c.fixture);
    VideoInfo info = fetch_video_info("xxxxxxxxxxx");
    EXPECT_EQ(info.title.substr(0, c.title.size()), c.title);
    EXPECT_FALSE(info.description.empty());
    EXPECT_TRUE(info.duration);
    EXPECT_TRUE(info.tracks.empty());
    EXPECT_EQ(info.captions_note, c.note);
    EXPECT_EQ(p.requests(), c.requests);
  }
}

TEST_F(VideoInfoTest, LaterProfilesAreTriedUntilOneCanPlay) {
  player.answer_fixture("ANDROID_VR", "request_blocked");
  player.answer_fixture("IOS", "age_restricted");
  player.answer_fixture("WEB", "ww1_nl_en");
  VideoInfo info = fetch_video_info("F1xioXWb8CY");
  EXPECT_EQ(info.author, "The Great War");
  EXPECT_EQ(info.duration, 1509.0);
  EXPECT_EQ(languages(info), (std::vector<std::string>{"en", "en(auto)"}));
  EXPECT_EQ(player.clients(), (std::vector<std::string>{"ANDROID_VR", "IOS", "WEB"}));

  // Details without a playable video still beat no details at all.
  FakePlayer second;
  second.answer_fixture("ANDROID_VR", "age_restricted");
  second.answer_fixture("IOS", "video_unavailable");
  second.answer("WEB", {403, "forbidden"});
  EXPECT_EQ(fetch_video_info("Njp5uhTorCo").author, "Moreno J Remixes");
}

TEST_F(VideoInfoTest, NoUsableReplyIsNoVideoInformation) {
  player.answer("ANDROID_VR", {500, "{}"});
  player.answer("IOS", {200, "not json"});
  player.answer("WEB", {200, R"({"playabilityStatus":{"status":"OK"}})"});
  EXPECT_EQ(failure_of([] { fetch_video_info("xxxxxxxxxxx"); }), "YouTube 没有返回视频信息");
}

TEST_F(VideoInfoTest, UnreachableYouTubeAsksForAProxy) {
  ScopedService closed("youtube", "http://127.0.0.1:" + std::to_string(vernair::test::closed_port()));
  std::string m = failure_of([] { fetch_video_info("xxxxxxxxxxx"); });
  EXPECT_EQ(m.rfind("连不上 YouTube（国内需要设置代理）：", 0), 0u) << m;
  EXPECT_GT(m.size(), std::string("连不上 YouTube（国内需要设置代理）：").size());
}

TEST_F(VideoInfoTest, ReadsTheReplyLeniently) {
  Json reply = Json::parse(R"({
    "playabilityStatus": {"status": "OK"},
    "videoDetails": {"lengthSeconds": "about an hour"},
    "streamingData": {"adaptiveFormats": [
      {"itag": 140},
      {"itag": 251, "audioTrack": {"id": "fr.2", "audioIsDefault": false}},
      {"itag": 250, "audioTrack": {"id": "de-DE.3", "audioIsDefault": true}}]},
    "captions": {"playerCaptionsTracklistRenderer": {"captionTracks": [
      {"languageCode": "en"},
      {"baseUrl": 42},
      {"baseUrl": "https://c.example/a", "kind": "asr"},
      {"baseUrl": "https://c.example/b", "languageCode": "pt-BR", "kind": "standard"},
      {"baseUrl": "/api/timedtext?v=x&lang=fr", "languageCode": "fr"}]}}})");
  player.answer("*", {200, reply.dump()});
  VideoInfo info = fetch_video_info("xxxxxxxxxxx");
  EXPECT_EQ(info.title, "");
  EXPECT_EQ(info.author, "");
  EXPECT_EQ(info.description, "");
  EXPECT_FALSE(info.duration);
  EXPECT_EQ(info.audio_language, "de");
  ASSERT_EQ(info.tracks.size(), 3u);
  EXPECT_EQ(info.tracks[0].base_url, "https://c.example/a");
  EXPECT_EQ(info.tracks[2].base_url, player.http().base() + "/api/timedtext?v=x&lang=fr");
  EXPECT_EQ(languages(info), (std::vector<std::string>{"und(auto)", "pt-BR", "fr"}));
}
