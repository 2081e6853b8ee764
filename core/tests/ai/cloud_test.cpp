// Model lists and speech synthesis against fake services on 127.0.0.1, and the WAV writer.
#include "ai/cloud.h"
#include "library/image.h"
#include "support/fake_http.h"
#include "support/test_keys.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vernair;
using vernair::test::call;

namespace {

// Checks model listing and speech synthesis end to end against a local HTTP server, and the WAV
// writer directly. Each fixture registers handlers that record every request in seen and answer
// from fields a test may change first, so a test sets the reply, makes the call, then inspects
// both the result and what was sent. The byte helpers read and build little-endian data, letting
// samples be compared as numbers. Tests that store keys start that part with REQUIRE_KEYRING.
uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  // Starts at the highest byte and shifts down to the lowest; the unsigned cast stops bytes of
  // 0x80 and above from sign-extending over the rest. Bytes 80 3E 00 00 read as 16000.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
uint16_t u16_at(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
// Sample i sits past the fixed 44-byte header, two bytes each; the cast back to signed restores
// negative values.
int16_t sample_at(const std::string& wav, size_t i) { return static_cast<int16_t>(u16_at(wav, 44 + 2 * i)); }

// Emits the low byte first. Going through uint16_t keeps the shift free of sign bits: -2 is 0xFFFE
// and becomes FE FF.
std::string pcm_bytes(const std::vector<int16_t>& samples) {
  std::string b;
  for (int16_t s : samples) {
    b += static_cast<char>(static_cast<uint16_t>(s) & 0xFF);
    b += static_cast<char>(static_cast<uint16_t>(s) >> 8);
  }
  return b;
}

struct Listing {
  std::string target;  // path and query
  std::map<std::string, std::string> headers;
};

class Models : public ::testing::Test {
 protected:
  void SetUp() override {
    // One handler serves every address the tests expect a base to resolve to; a listing sent
    // anywhere else gets a 404 and fails the test.
    for (std::string path : {"/models", "/v1/models", "/api/v1/models"}) {
      srv.server().Get(path, [this](const httplib::Request& req, httplib::Response& res) {
        // Handlers run on the server's threads, so the lock guards the push. Tests read seen and
        // change the reply fields only between calls.
        std::lock_guard g(m);
        Listing l{req.target, {}};
        // Header names are case-insensitive, so they are stored in lower case and looked up that
        // way.
        for (const auto& [k, v] : req.headers) l.headers[to_lower_ascii(k)] = v;
        seen.push_back(std::move(l));
        res.status = status;
        res.set_content(body, type.c_str());
      });
    }
  }
  // An empty id uses a key name under which the test has stored nothing, so the request carries no
  // key.
  test::Answer list(const std::string& protocol, const std::string& base, const std::string& id = "") {
    return *call(app, "list_models",
                 {{"provider", {{"id", id.empty() ? keys.name("p") : id}, {"protocol", protocol}, {"baseUrl", base}, {"model", ""}}}});
  }

  test::RecordingApp app;
  test::TestKeys keys;
  test::FakeHttp srv;
  std::mutex m;
  std::vector<Listing> seen;
  int status = 200;
  // Unsorted and with a repeated id, so the default reply also exercises sorting and removal of
  // duplicates.
  std::string body = R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"}]})";
  std::string type = "application/json";
};

}  // namespace

TEST_F(Models, AddressesFollowTheChatBase) {
  // Points the built-in anthropic address at the fake server for this test; the case with an empty
  // base depends on it.
  test::ScopedService origin("anthropic", srv.base());
  struct Case {
    std::string protocol, base, target;
  };
  // Spaces and trailing slashes are trimmed, and chat endings are removed even when repeated or
  // when they belong to the other protocol. What remains gets /models. For anthropic a base
  // without a version gains /v1 first, so the bare server address gives /v1/models, while /api/v1/
  // gives /api/v1/models.
  for (const Case& c : std::vector<Case>{
           {"openai", srv.base() + "/v1/chat/completions", "/v1/models"},
           {"openai", " " + srv.base() + "/v1/ ", "/v1/models"},
           {"cli", srv.base() + "/api/v1/chat/completions/chat/completions", "/api/v1/models"},
           {"openai", srv.base() + "/v1/messages", "/v1/models"},
           {"anthropic", srv.base(), "/v1/models?limit=100"},
           {"anthropic", "", "/v1/models?limit=100"},
           {"anthropic", srv.base() + "/v1/messages", "/v1/models?limit=100"},
           {"anthropic", srv.base() + "/api/v1/", "/api/v1/models?limit=100"},
       }) {
    SCOPED_TRACE(c.protocol + " " + c.base);
    // Each case expects exactly one request, so the record starts empty.
    seen.clear();
    auto a = list(c.protocol, c.base);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, Json::array({"a", "b"}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.target);
    if (c.protocol == "anthropic") {
      EXPECT_EQ(seen[0].headers["anthropic-version"], "2023-06-01");
      // operator[] also yields an empty string for an absent header, so this accepts a header that
      // is empty or not sent. The checks with count demand that it is absent.
      EXPECT_EQ(seen[0].headers["x-api-key"], "");
    } else {
      EXPECT_EQ(seen[0].headers.count("x-api-key"), 0u);
    }
    EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  }
}

TEST_F(Models, StoredKeysGoWithTheRequest) {
  REQUIRE_KEYRING();
  std::string id = keys.stored("models", "sk-list-key");
  ASSERT_TRUE(list("openai", srv.base() + "/v1", id).ok);
  ASSERT_TRUE(list("anthropic", srv.base(), id).ok);
  // The same stored key travels as a bearer token for openai and as x-api-key for anthropic.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-list-key");
  EXPECT_EQ(seen[1].headers["x-api-key"], "sk-list-key");
  EXPECT_EQ(seen[1].headers.count("authorization"), 0u);
}

TEST_F(Models, RepliesAreReadLeniently) {
  struct Case {
    std::string body;
    Json want;
  };
  // An id wins over a name, and a name serves only when there is no id; numeric ids and bare
  // strings are skipped. When data is not an array, models is read instead. Sorting is by byte,
  // which puts capitals first. A body of another shape, or one that is not JSON, gives an empty
  // list and still succeeds.
  for (const Case& c : std::vector<Case>{
           {R"({"models":[{"name":"x"}]})", Json::array({"x"})},
           {R"({"data":[{"id":"keep","name":"not this"},{"name":"n"},{"id":5},"str",{"id":"B"}]})",
            Json::array({"B", "keep", "n"})},
           {R"({"data":{"id":"x"},"models":[{"id":"m"}]})", Json::array({"m"})},
           {R"({"data":[]})", Json::array()},
           {R"([{"id":"a"}])", Json::array()},
           {"<html><body>models</body></html>", Json::array()},
           {"", Json::array()},
           {R"({"data":[{"id":"ab"},{"id":"a"},{"id":"b"},{"id":"Z"}]})", Json::array({"Z", "a", "ab", "b"})},
       }) {
    SCOPED_TRACE(c.body);
    body = c.body;
    auto a = list("openai", srv.base());
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, c.want);
  }
}

TEST_F(Models, FailuresNameTheStatusOrTheClientsWords) {
  // The exact comparisons below show that the service's own error text is not passed on to the
  // user.
  body = R"({"error":{"message":"secret detail"}})";
  for (const auto& [code, want] : std::vector<std::pair<int, std::string>>{
           {401, "获取模型列表失败（401 Unauthorized）"},
           {404, "获取模型列表失败（404 Not Found）"},
           {503, "获取模型列表失败（503 Service Unavailable）"},
           {599, "获取模型列表失败（599 <unknown status code>）"},
       }) {
    status = code;
    auto a = list("openai", srv.base());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, want);
  }
  // With no listener there is no status to report. Only the start of the message is compared,
  // since the rest is the client's own wording.
  auto refused = list("openai", fmt("http://127.0.0.1:{}", test::closed_port()));
  EXPECT_FALSE(refused.ok);
  std::string m = refused.value.get<std::string>();
  EXPECT_TRUE(m.starts_with("连不上 127.0.0.1")) << m;
}

// ---- speech synthesis ------------------------------------------------------------------

TEST(Wav, HeaderAndSampleConversion) {
  // A null pointer is accepted with a count of zero and gives a bare header.
  std::string empty = pcm_to_wav(nullptr, 0, 16000);
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(empty.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes: 44 - 8 = 36.
  EXPECT_EQ(u32_at(empty, 4), 36u);
  EXPECT_EQ(empty.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(empty, 16), 16u);
  EXPECT_EQ(u16_at(empty, 20), 1u);
  EXPECT_EQ(u16_at(empty, 22), 1u);
  EXPECT_EQ(u32_at(empty, 24), 16000u);
  // Byte rate is rate times 2 bytes for one 16-bit channel: 16000 * 2 = 32000.
  EXPECT_EQ(u32_at(empty, 28), 32000u);
  EXPECT_EQ(u16_at(empty, 32), 2u);
  EXPECT_EQ(u16_at(empty, 34), 16u);
  EXPECT_EQ(empty.substr(36, 4), "data");
  EXPECT_EQ(u32_at(empty, 40), 0u);

  // Input is clamped to -1..1, scaled by 32767 and truncated toward zero: 0.5 gives 16383.5,
  // stored as 16383. The lowest value is therefore -32767, not -32768. NaN becomes silence and
  // infinity clamps to full scale.
  std::vector<float> in = {0.0f, 1.0f, -1.0f, 2.5f, -7.0f, 0.5f, -0.5f, 0.99999f,
                           std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  std::vector<int16_t> want = {0, 32767, -32767, 32767, -32767, 16383, -16383, 32766, 0, 32767};
  std::string wav = pcm_to_wav(in.data(), in.size(), 24000);
  ASSERT_EQ(wav.size(), 44 + 2 * in.size());
  EXPECT_EQ(u32_at(wav, 4), 36 + 2 * in.size());
  EXPECT_EQ(u32_at(wav, 40), 2 * in.size());
  EXPECT_EQ(u32_at(wav, 28), 48000u);
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(sample_at(wav, i), want[i]) << i;
}

namespace {

struct Spoken {
  Json body;
  std::map<std::string, std::string> headers;
};

class Speech : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.server().Post("/api/v3/tts/unidirectional", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(m);
      // Parsing without exceptions turns a malformed body into a discarded value, which then fails
      // the comparison in the test instead of throwing inside the handler.
      Spoken s{Json::parse(req.body, nullptr, false), {}};
      for (const auto& [k, v] : req.headers) s.headers[to_lower_ascii(k)] = v;
      seen.push_back(std::move(s));
      res.status = status;
      res.set_content(reply, "application/json");
    });
  }
  // A reply line carrying audio bytes.
  static std::string audio_line(const std::string& bytes) {
    // The trailing newline matters: the reply is a sequence of JSON objects, one per line.
    return Json{{"code", 0}, {"message", ""}, {"data", base64_encode(bytes)}}.dump() + "\n";
  }
  std::string speak(const std::string& text, std::optional<std::string> resource = std::nullopt) {
    // Key names are read at call time, so a test can assign primary or fallback just before
    // speaking.
    return speak_text(text, "zh_female_test", resource, primary, fallback);
  }
  // Returns the message of the expected Failure. Other exception types pass through and fail the
  // test.
  std::string failure(const std::string& text) {
    try {
      speak(text);
    } catch (const Failure& f) {
      return f.what();
    }
    ADD_FAILURE() << "no failure";
    return "";
  }
  // The samples of an answered WAV (Base64).
  static std::vector<int16_t> samples_of(const std::string& b64) {
    std::string wav = base64_decode_strict(b64);
    EXPECT_EQ(u32_at(wav, 24), 24000u);
    std::vector<int16_t> out;
    // Requires both bytes of a sample to be present, so a header alone yields no samples.
    for (size_t i = 0; 44 + 2 * i + 1 < wav.size(); ++i) out.push_back(sample_at(wav, i));
    return out;
  }

  test::TestKeys keys;
  test::FakeHttp srv;
  // Declared after srv because its initializer needs the server's address; members are built in
  // this order and destroyed in reverse.
  test::ScopedService service{"volcengine-speech", srv.base()};
  std::string primary = keys.name("tts");
  std::string fallback = keys.name("asr");
  std::mutex m;
  std::vector<Spoken> seen;
  int status = 200;
  // Two samples, then a closing line without audio whose code also counts as success.
  std::string reply = audio_line(pcm_bytes({100, -100})) + R"({"code":20000000,"message":"ok"})" + "\n";
};

}  // namespace

TEST_F(Speech, SendsTheTextVoiceAndKeyAndAnswersAWav) {
  REQUIRE_KEYRING();
  primary = keys.stored("tts", "tts-key-1234");
  auto wav = speak("  你好，世界 \n");
  // Samples pass through floats, divided by 32768 and multiplied by 32767, then truncated: 100
  // becomes 99.997 and ends as 99.
  EXPECT_EQ(samples_of(wav), (std::vector<int16_t>{99, -99}));
  ASSERT_EQ(seen.size(), 1u);
  // The text arrives trimmed of surrounding whitespace, with the inner punctuation untouched.
  EXPECT_EQ(seen[0].body, (Json{{"req_params",
                                 {{"text", "你好，世界"},
                                  {"speaker", "zh_female_test"},
                                  {"audio_params", {{"format", "pcm"}, {"sample_rate", 24000}}}}}}));
  EXPECT_EQ(seen[0].headers["x-api-key"], "tts-key-1234");
  EXPECT_EQ(seen[0].headers["x-api-resource-id"], "seed-tts-2.0");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  std::string rid = seen[0].headers["x-api-request-id"];
  // The request id has the form of a random UUID: 36 characters, with the version digit at index
  // 14.
  EXPECT_EQ(rid.size(), 36u);
  EXPECT_EQ(rid[14], '4');

  // An empty resource is treated like none and gets the default; a given one is sent unchanged.
  speak("again", "");
  speak("again", "seed-tts-1.0");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].headers["x-api-resource-id"], "seed-tts-2.0");
  EXPECT_EQ(seen[2].headers["x-api-resource-id"], "seed-tts-1.0");
  EXPECT_NE(seen[1].headers["x-api-request-id"], rid);
}

TEST_F(Speech, KeyFallsBackToTheRecognitionKeyOnlyWhenMissing) {
  EXPECT_EQ(failure("hi"), "请先在设置里填写豆包语音的 API Key");
  EXPECT_EQ(failure(""), "请先在设置里填写豆包语音的 API Key");  // the key comes first
  REQUIRE_KEYRING();
  fallback = keys.stored("asr", "asr-key-5678");
  speak("hi");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["x-api-key"], "asr-key-5678");

  // A stored but empty key counts as present, so the fallback is not tried even though it still
  // holds a key. The unchanged count below shows that nothing was sent.
  primary = keys.stored("tts-empty", "");
  EXPECT_EQ(failure("hi"), "请先在设置里填写豆包语音的 API Key");
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(Speech, TextLengthIsCountedInCharacters) {
  REQUIRE_KEYRING();
  primary = keys.stored("tts", "tts-key-1234");
  // Each of these characters takes 3 bytes in UTF-8, so 3000 bytes pass while 1001 characters do
  // not.
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "字";
  EXPECT_NO_THROW(speak(thousand));
  EXPECT_EQ(failure(thousand + "字"), "每次朗读 1–1000 个字");
  // The ideographic space is trimmed too, leaving zero characters.
  EXPECT_EQ(failure(" \n\t\u3000 "), "每次朗读 1–1000 个字");
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(Speech, RepliesAndTheirFailures) {
  REQUIRE_KEYRING();
  primary = keys.stored("tts", "tts-key-1234");
  struct Case {
    std::string name;
    std::string reply;
    std::optional<std::vector<int16_t>> samples;  // none: fails with `message`
    std::string message;
  };
  std::string three = pcm_bytes({32767, -32768, 1}).substr(0, 5);  // two samples and one odd byte
  // Blank lines are skipped and audio from all lines is joined; an odd last byte is dropped, so a
  // single byte counts as no audio. A refusal or an unreadable line fails the call even after good
  // audio. A message that is not a string gives way to the general hint, and a code too large for
  // a signed 64-bit integer is taken as 0, hence success.
  for (const Case& c : std::vector<Case>{
           {"pieces over many lines", "\n" + audio_line(pcm_bytes({1, 16384})) + "\n  \n" + audio_line(pcm_bytes({32767})) +
                                          audio_line("") + R"({"code":20000000})" + "\n",
            std::vector<int16_t>{0, 16383, 32766}, ""},
           {"odd byte dropped", audio_line(three), std::vector<int16_t>{32766, -32767}, ""},
           {"three bytes", audio_line(pcm_bytes({1000}) + "x"), std::vector<int16_t>{999}, ""},
           {"no code counts as success", Json{{"data", base64_encode(pcm_bytes({-2}))}}.dump(),
            std::vector<int16_t>{-1}, ""},
           {"refusal", audio_line(pcm_bytes({5})) + R"({"code":45000001,"message":"speaker not permitted"})",
            std::nullopt, "豆包拒绝了合成请求（45000001）：speaker not permitted"},
           {"refusal without message", R"({"code":-3,"message":7})", std::nullopt, "豆包拒绝了合成请求（-3）：检查 Key、模型和音色"},
           {"huge code counts as 0", R"({"code":18446744073709551615,"data":"AQA="})", std::vector<int16_t>{0}, ""},
           {"not json", audio_line(pcm_bytes({5})) + "{oops\n", std::nullopt, "豆包返回了无法解析的音频"},
           {"bad base64", R"({"code":0,"data":"AQ=A"})", std::nullopt, "音频数据损坏"},
           {"one byte", audio_line("x"), std::nullopt, "豆包没有返回音频"},
           {"nothing", R"({"code":20000000})", std::nullopt, "豆包没有返回音频"},
       }) {
    SCOPED_TRACE(c.name);
    reply = c.reply;
    if (c.samples) {
      EXPECT_EQ(samples_of(speak("hi")), *c.samples);
    } else {
      EXPECT_EQ(failure("hi"), c.message);
    }
  }
}

TEST_F(Speech, HttpFailures) {
  REQUIRE_KEYRING();
  primary = keys.stored("tts", "tts-key-1234");
  // The reply body still holds good audio, so the status alone causes the failure.
  status = 403;
  EXPECT_EQ(failure("hi"), "豆包语音合成返回 HTTP 403 Forbidden（检查 Key 与音色）");
  status = 500;
  EXPECT_EQ(failure("hi"), "豆包语音合成返回 HTTP 500 Internal Server Error（检查 Key 与音色）");
  // Overrides the fixture's address until the end of the test, so the connection itself is
  // refused.
  test::ScopedService gone("volcengine-speech", fmt("http://127.0.0.1:{}", test::closed_port()));
  EXPECT_EQ(failure("hi"), "连不上豆包语音服务");
}

TEST(SpeechCommand, RefusesBlankTextWithoutAKey) {
  // Through the command: the fixed key names hold nothing in a test keyring, so the key
  // message comes first.
  if (test::have_session_bus() && (read_api_key("tts.doubao") || read_api_key("asr.doubao")))
    GTEST_SKIP() << "a speech key is stored in this keyring";
  test::RecordingApp app;
  // A null resource is accepted as none given, and the thrown failure comes back as an answer that
  // is not ok, with the message as its value.
  auto a = *call(app, "tts_speak", {{"text", "hi"}, {"voice", "v"}, {"resource", nullptr}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "请先在设置里填写豆包语音的 API Key");
}
