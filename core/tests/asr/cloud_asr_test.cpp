// Cloud recognition against fake services on 127.0.0.1: the three request forms, chunking
// and time offsets, bounded concurrency, retries, failures, keys and cancelling.
#include "asr/cloud_asr.h"
#include "library/image.h"
#include "library/keys.h"
#include "support/fake_http.h"
#include "support/test_keys.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

using namespace vernair;

namespace {

constexpr int kRate = 16000;

// Each second of audio has its own level, so the fake can tell where a chunk starts.
std::vector<float> numbered_audio(double secs) {
  // Rounded to the nearest sample, so 40.5 s gives exactly 648,000 samples and lengths can be
  // compared without a tolerance.
  std::vector<float> s(static_cast<size_t>(std::llround(secs * kRate)));
  // i / kRate is an integer division and gives the second. The added 1 keeps second 0 from being
  // silent: it has level 1/256, and second 20 has 21/256. Levels stay below full scale up to 255
  // s; longer audio would clip and its seconds could no longer be told apart.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(static_cast<double>(i / kRate + 1) / 256.0);
  return s;
}

// What one request carried, as the fake read it.
struct Upload {
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::map<std::string, std::string> fields;   // multipart fields other than the file
  std::string filename, file_type;
  Json json;         // the JSON body (Volcengine form)
  // Stays at -1 when no readable WAV came with the request, so it cannot be taken for a chunk that
  // starts at 0.
  int first_second = -1;  // where the audio starts, read from its level
  double secs = 0;        // its length
  bool wav = false;       // a 16 kHz mono 16-bit WAV
};

// Builds the value from the highest byte down. The cast to unsigned char keeps bytes above 127
// from being sign-extended over the others. The caller must make sure that four bytes follow the
// offset.
uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void read_wav(const std::string& w, Upload& u) {
  // 46 bytes are the 44-byte header and one 16-bit sample, which is read below. Anything shorter
  // or of another kind leaves the upload's defaults, with wav false.
  if (w.size() < 46 || w.compare(0, 4, "RIFF") != 0 || w.compare(8, 4, "WAVE") != 0) return;
  // Several 16-bit fields are read in pairs: at offset 20 the low half is the PCM tag and the high
  // half the channel count, and the high half at 32 is the bits per sample. The data size at 40
  // must cover exactly the rest of the body, so a chunk with a stale length is caught.
  u.wav = le32(w, 24) == static_cast<uint32_t>(kRate) && (le32(w, 20) & 0xFFFF) == 1 && (le32(w, 20) >> 16) == 1 &&
          (le32(w, 32) >> 16) == 16 && le32(w, 40) == w.size() - 44;
  u.secs = static_cast<double>(w.size() - 44) / 2 / kRate;
  auto first = static_cast<int16_t>(static_cast<unsigned char>(w[44]) | (static_cast<unsigned char>(w[45]) << 8));
  // Undoes the level of numbered_audio: a chunk from second 20 starts with about 21/256 * 32767,
  // or 2688, which turns back into 21 and then 20. Neighbouring seconds lie 128 steps apart, so
  // the rounding to 16 bits does not matter.
  u.first_second = static_cast<int>(std::lround(first / 32767.0 * 256)) - 1;
}

// A recognition service: records uploads, counts requests in flight and answers through
// `answer` (given the upload and the request's number, from 0).
class FakeAsr {
 public:
  using Answer = std::function<test::Reply(const Upload&, int)>;

  // Both request forms end in the same handler, which tells them apart by the body. The handler
  // keeps a pointer to this object, so the fake must stay where it was built.
  FakeAsr() {
    for (std::string path : {"/v1/audio/transcriptions", "/api/v3/auc/bigmodel/recognize/flash"}) {
      srv.server().Post(path, [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    }
  }

  std::string base() const { return srv.base(); }
  std::vector<Upload> uploads() const {
    std::lock_guard g(m_);
    return uploads_;
  }
  // The peak over the life of the fake, not the present number. It takes no lock, so the tests ask
  // for it after the recognition has returned.
  int most_in_flight() const { return most_; }

  test::FakeHttp srv;
  // Called from the server's threads, possibly for several requests at once, so an answer should
  // depend on its arguments alone. Tests exchange it between two recognitions, not during one.
  // Without it the default reply is sent.
  Answer answer;
  int delay_ms = 0;

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    Upload u;
    u.path = req.path;
    // Header names ignore case, so they are stored in lower case and the tests can look them up
    // under one spelling.
    for (const auto& [k, v] : req.headers) u.headers[to_lower_ascii(k)] = v;
    for (const auto& [name, part] : req.files) {
      if (name == "file") {
        u.filename = part.filename;
        u.file_type = part.content_type;
        read_wav(part.content, u);
      } else {
        u.fields[name] = part.content;
      }
    }
    // No multipart parts means the JSON form, with the audio as base64 inside it. A body that does
    // not parse is kept as a discarded value, and the tests then fail on what they look for.
    if (req.files.empty()) {
      u.json = Json::parse(req.body, nullptr, false);
      if (u.json.is_object() && u.json["audio"]["data"].is_string())
        read_wav(base64_decode_strict(u.json["audio"]["data"].get<std::string>()), u);
    }
    int n;
    {
      // Number, record and in-flight count change under one lock, so n is also the position of
      // this upload in the list. The upload is recorded before the delay, which lets a test see
      // that a request has arrived while it is still unanswered.
      std::lock_guard g(m_);
      n = static_cast<int>(uploads_.size());
      uploads_.push_back(u);
      most_ = std::max(most_, ++in_flight_);
    }
    // Sleeps without the lock; holding it would queue the requests behind one another and hide how
    // many the engine sends at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    test::Reply r;
    if (answer) r = answer(u, n);
    {
      std::lock_guard g(m_);
      // Counted down before the reply leaves. If it came later, the client's next request could
      // arrive first and the peak would read 4 although just 3 were open.
      --in_flight_;
    }
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k.c_str(), v);
    res.set_content(r.body, r.type.c_str());
  }

  mutable std::mutex m_;
  std::vector<Upload> uploads_;
  int in_flight_ = 0;
  int most_ = 0;
};

// Takes the body, type and headers by value and moves them in. The small helpers below build on
// it.
test::Reply reply(int status, std::string body, std::string type = "application/json",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  test::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.type = std::move(type);
  r.headers = std::move(headers);
  return r;
}

test::Reply json_reply(const Json& v, int status = 200) { return reply(status, v.dump()); }

// Two timed lines per chunk, times relative to the chunk.
test::Reply verbose_lines(const Upload& u, int) {
  // The segments must win over "whole", which no expected result contains. The leading blanks in
  // the texts are deliberate: they have to reach the result unchanged.
  return json_reply({{"text", "whole"},
                     {"segments",
                      {{{"start", 0.0}, {"end", 2.0}, {"text", fmt(" first of {}", u.first_second)}},
                       {{"start", 2.5}, {"end", 4.0}, {"text", fmt(" second of {}", u.first_second)}}}}});
}

// Text only: the engine shares it out over the chunk.
test::Reply text_only(const Upload& u, int) {
  // The two sentences are equally long, so an even share by length gives each half of the chunk: 0
  // to 10 and 10 to 20 for a 20 s chunk.
  return json_reply({{"text", fmt("Alpha {}. Gamma {}.", u.first_second, u.first_second)}});
}

CloudAsr service(const std::string& protocol, const std::string& base, double chunk_secs = 20,
                 const std::string& model = "Qwen/Qwen3-ASR-1.7B", bool needs_key = false, std::string id = "") {
  static int n = 0;
  // Process id and counter make a new id for each service, so a key stored for another one, or by
  // a test run at the same time, is not found under it.
  if (id.empty()) id = fmt("vernair-test-{}-svc-{}", ::getpid(), ++n);
  return CloudAsr{id, protocol, base, model, chunk_secs, needs_key};
}

struct Outcome {
  std::vector<Segment> segments;
  std::vector<double> shares;
  std::string error;  // the failure message, "" when it succeeded
};

// Turns the engine's callback and exceptions into one value that can be compared. Only Failure
// becomes an error text; another exception escapes and fails the test.
Outcome recognize(const CloudAsr& svc, const std::vector<float>& audio, const std::string& language = "auto",
              const std::atomic<bool>* cancel = nullptr) {
  // The engine takes the flag by reference, so a call without one needs an object that stays
  // valid. It is shared by all such calls and is not changed.
  static const std::atomic<bool> never{false};
  Outcome r;
  try {
    r.segments = cloud_recognize(svc, audio, language, [&](const CloudProgress& p) { r.shares.push_back(p.share); },
                                 cancel ? *cancel : never);
  } catch (const Failure& f) {
    r.error = f.what();
  }
  return r;
}

// A recognition key stored under "asr." + id for the test's scope.
class AsrKey {
 public:
  // The id must be the one in the service under test, so the service is made first and its id
  // passed on.
  AsrKey(std::string id, const std::string& secret) : name_("asr." + std::move(id)) {
    open_key_entry(name_).set_secret(secret);
  }
  ~AsrKey() {
    // An exception that left a destructor would end the whole test program, so a key that cannot
    // be removed is passed over.
    try {
      open_key_entry(name_).delete_secret();
    } catch (const std::exception&) {
    }
  }

 private:
  std::string name_;
};

}  // namespace

TEST(CloudAsrEngine, OpenAiFormInChunksWithShiftedTimes) {
  // 95 s in 20 s chunks: four full ones and a 15 s tail.
  struct Case {
    std::string model, format;
    FakeAsr::Answer answer;
    std::vector<Segment> first_chunk;  // the lines of the first chunk
  };
  for (const Case& c : std::vector<Case>{
           {"whisper-large-v3", "verbose_json", verbose_lines, {{0, 2, " first of 0"}, {2.5, 4, " second of 0"}}},
           {"Qwen/Qwen3-ASR-1.7B", "json", text_only, {{0, 10, "Alpha 0."}, {10, 20, "Gamma 0."}}},
       }) {
    SCOPED_TRACE(c.model);
    FakeAsr fake;
    // Keeps requests open long enough to overlap. With immediate answers the peak of three checked
    // below might not be reached.
    fake.delay_ms = 150;
    fake.answer = c.answer;
    // The trailing slash and blank in the address must not show up in the request path, and
    // "en-US" has to be cut down to "en".
    Outcome r = recognize(service("openai", fake.base() + "/v1/ ", 20, c.model), numbered_audio(95), "en-US");
    ASSERT_EQ(r.error, "");

    auto ups = fake.uploads();
    ASSERT_EQ(ups.size(), 5u);
    std::set<int> starts;
    for (Upload u : ups) {
      EXPECT_EQ(u.path, "/v1/audio/transcriptions");
      EXPECT_TRUE(u.wav);
      EXPECT_EQ(u.filename, "audio.wav");
      EXPECT_EQ(u.file_type, "audio/wav");
      EXPECT_EQ(u.fields["model"], c.model);
      EXPECT_EQ(u.fields["response_format"], c.format);
      EXPECT_EQ(u.fields.count("timestamp_granularities[]"), c.format == "verbose_json" ? 1u : 0u);
      EXPECT_EQ(u.fields["language"], "en");
      EXPECT_EQ(u.headers.count("authorization"), 0u) << "a service without a key gets none";
      // 95 s are four chunks of 20 s and the one from second 80, which holds the remaining 15 s.
      EXPECT_DOUBLE_EQ(u.secs, u.first_second == 80 ? 15.0 : 20.0) << u.first_second;
      starts.insert(u.first_second);
    }
    // Compared as a set, because parallel requests arrive in no fixed order. With five uploads and
    // five different starts, no chunk was sent twice.
    EXPECT_EQ(starts, (std::set<int>{0, 20, 40, 60, 80}));
    EXPECT_EQ(fake.most_in_flight(), 3);

    ASSERT_EQ(r.segments.size(), 10u);
    EXPECT_EQ(std::vector<Segment>(r.segments.begin(), r.segments.begin() + 2), c.first_chunk);
    for (size_t k = 0; k < 5; ++k) {
      // The results must follow the audio, whatever order the answers came in: pair k belongs to
      // the chunk that starts at 20 * k seconds, and its text names that second.
      double off = 20.0 * static_cast<double>(k);
      const Segment& a = r.segments[2 * k];
      const Segment& b = r.segments[2 * k + 1];
      EXPECT_NE(a.text.find(std::to_string(20 * k)), std::string::npos) << a.text;
      EXPECT_NE(b.text.find(std::to_string(20 * k)), std::string::npos) << b.text;
      EXPECT_DOUBLE_EQ(a.start, off);
      // With times from the service the second line ends 4 s into its chunk. With text alone it
      // runs to the chunk's end, which for the last one is 95 and not 100.
      if (c.format == "verbose_json") EXPECT_DOUBLE_EQ(b.end, off + 4);
      else EXPECT_DOUBLE_EQ(b.end, k == 4 ? 95.0 : off + 20);
    }

    // The count is five although requests overlap, and the shares must come in rising order and
    // end at exactly 1.
    ASSERT_EQ(r.shares.size(), 5u) << "one report per finished chunk";
    EXPECT_TRUE(std::is_sorted(r.shares.begin(), r.shares.end()));
    EXPECT_GT(r.shares.front(), 0);
    EXPECT_DOUBLE_EQ(r.shares.back(), 1.0);
  }
}

TEST(CloudAsrEngine, ChunkBoundaries) {
  struct Case {
    double audio, chunk;
    std::vector<double> lengths;
  };
  for (const Case& c : std::vector<Case>{
           {40, 20, {20, 20}},        // exact multiple: no empty tail
           {40.5, 20, {20, 20.5}},    // a tail under a second rides with the last chunk
           {41.5, 20, {20, 20, 1.5}},
           {0.5, 20, {0.5}},          // short audio is still sent
           {130, 0, {60, 60, 10}},    // no length set: a minute
           {12, 600, {12}},
       }) {
    SCOPED_TRACE(fmt("{} s in {} s", c.audio, c.chunk));
    FakeAsr fake;
    // The text-only form fills each chunk to its end, so the end of the last segment shows that
    // the chunks together cover all of the audio.
    fake.answer = text_only;
    Outcome r = recognize(service("openai", fake.base() + "/v1", c.chunk), numbered_audio(c.audio));
    ASSERT_EQ(r.error, "");
    auto ups = fake.uploads();
    // Arrival order is not fixed, so the uploads are sorted by where their audio starts before the
    // lengths are compared with the table.
    std::sort(ups.begin(), ups.end(), [](const Upload& a, const Upload& b) { return a.first_second < b.first_second; });
    std::vector<double> lengths;
    for (const auto& u : ups) lengths.push_back(u.secs);
    EXPECT_EQ(lengths, c.lengths);
    ASSERT_FALSE(r.segments.empty());
    EXPECT_DOUBLE_EQ(r.segments.back().end, c.audio);
  }

  // No audio: nothing to send, nothing recognised.
  FakeAsr fake;
  Outcome r = recognize(service("openai", fake.base() + "/v1"), {});
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.segments.empty());
  EXPECT_TRUE(fake.uploads().empty());
}

TEST(CloudAsrEngine, VolcengineFlashForm) {
  FakeAsr fake;
  fake.delay_ms = 150;
  fake.answer = [](const Upload& u, int) {
    // An HTTP success whose header code marks the chunk as silent. It must count as an empty
    // result, not as a failure or an unreadable reply.
    if (u.first_second == 40) return reply(200, "{}", "application/json", {{"X-Api-Status-Code", "20000003"}});
    // These times are in milliseconds and relative to the chunk: 500 in the chunk at 20 s has to
    // become 20.5 s.
    Json utt = Json::array({{{"start_time", 500}, {"end_time", 2500}, {"text", fmt("one at {}", u.first_second)}},
                            {{"start_time", 3000}, {"end_time", 4200}, {"text", fmt("two at {}", u.first_second)}}});
    return reply(200, Json{{"audio_info", {{"duration", 20000}}}, {"result", {{"text", "one two"}, {"utterances", utt}}}}.dump(),
                       "application/json", {{"X-Api-Status-Code", "20000000"}, {"X-Api-Message", "OK"}});
  };
  Outcome r = recognize(service("doubao", fake.base() + "/api/v3", 20, "bigmodel"), numbered_audio(95));
  ASSERT_EQ(r.error, "");

  auto ups = fake.uploads();
  ASSERT_EQ(ups.size(), 5u);
  std::set<std::string> request_ids;
  for (Upload u : ups) {
    EXPECT_EQ(u.path, "/api/v3/auc/bigmodel/recognize/flash");
    EXPECT_TRUE(u.wav);
    EXPECT_EQ(u.json["request"]["model_name"], "bigmodel");
    EXPECT_EQ(u.headers["x-api-resource-id"], "volc.bigasr.auc_turbo");
    EXPECT_EQ(u.headers["x-api-sequence"], "-1");
    EXPECT_EQ(u.headers.count("x-api-key"), 0u);
    request_ids.insert(u.headers["x-api-request-id"]);
  }
  // Five different values: a request id must not be reused from one chunk to the next.
  EXPECT_EQ(request_ids.size(), 5u);
  EXPECT_LE(fake.most_in_flight(), 3);

  // The silent chunk at 40 s gives no lines; the others are shifted by their offsets.
  std::vector<Segment> want;
  for (double off : {0, 20, 60, 80}) {
    want.push_back({off + 0.5, off + 2.5, fmt("one at {}", static_cast<int>(off))});
    want.push_back({off + 3.0, off + 4.2, fmt("two at {}", static_cast<int>(off))});
  }
  EXPECT_EQ(r.segments, want);

  // Its own failure codes come in its reply header.
  fake.answer = [](const Upload&, int) {
    // The body holds no message, so the text has to come from the X-Api-Message header, while the
    // number shown is the HTTP status.
    return reply(400, R"({"header":{}})", "application/json",
                       {{"X-Api-Status-Code", "45000151"}, {"X-Api-Message", "invalid audio format"}});
  };
  EXPECT_EQ(recognize(service("doubao", fake.base() + "/api/v3", 20, "bigmodel"), numbered_audio(5)).error,
            "识别服务出错（400）：invalid audio format");
  // Here HTTP reports success and the header code alone tells of the failure. That code then takes
  // the place of the HTTP status in the message.
  fake.answer = [](const Upload&, int) {
    return reply(200, "{}", "application/json",
                       {{"X-Api-Status-Code", "45000001"}, {"X-Api-Message", "invalid request"}});
  };
  EXPECT_EQ(recognize(service("doubao", fake.base() + "/api/v3", 20, "bigmodel"), numbered_audio(5)).error,
            "识别服务出错（45000001）：invalid request");
}

TEST(CloudAsrEngine, RetriesBusyAnswersAndReportsFailures) {
  // One row is a script of replies to a single 10 s chunk. The number of requests is checked next
  // to the message, as a retry too many or too few would not show in the text.
  struct Case {
    std::string name;
    std::vector<test::Reply> replies;  // in turn for the one chunk; the last repeats
    std::string error;
    size_t requests;
  };
  Upload at_zero;
  at_zero.first_second = 0;
  test::Reply ok = text_only(at_zero, 0);
  // A Retry-After of 0 asks for no pause, which keeps the row with four requests quick.
  test::Reply busy = reply(429, R"({"error":{"message":"rate limited"}})", "application/json", {{"Retry-After", "0"}});
  test::Reply down = reply(503, "<html>\n  <b>Service   Unavailable</b>\n</html>", "text/html");
  for (const Case& c : std::vector<Case>{
           {"429 then 200", {busy, ok}, "", 2},
           {"503 then 200", {down, ok}, "", 2},
           {"429 every time", {busy}, "识别服务出错（429）：rate limited", 4},
           {"401 is not retried", {reply(401, R"({"error":{"message":"Invalid API Key"}})")},
            "识别服务出错（401）：Invalid API Key", 1},
           {"plain-text error", {reply(400, "  bad\n\nfile  ", "text/plain")}, "识别服务出错（400）：bad file", 1},
           {"empty error", {reply(404, "", "text/plain")}, "识别服务出错（404）：Not Found", 1},
           {"unreadable success", {reply(200, "<html>", "text/html")}, "识别服务出错（200）：返回内容无法解析", 1},
       }) {
    SCOPED_TRACE(c.name);
    FakeAsr fake;
    // Request n gets reply n, and from the end of the list on the last one repeats. A single 429
    // therefore answers all four attempts: the first and three retries.
    fake.answer = [&](const Upload&, int n) { return c.replies[std::min<size_t>(n, c.replies.size() - 1)]; };
    Outcome r = recognize(service("openai", fake.base() + "/v1"), numbered_audio(10));
    // The message comes from the JSON error, or from the plain body with its blanks and line
    // breaks reduced to single spaces, or from the standard text of the status when the body is
    // empty.
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(fake.uploads().size(), c.requests);
    if (c.error.empty()) {
      EXPECT_EQ(r.segments, (std::vector<Segment>{{0, 5, "Alpha 0."}, {5, 10, "Gamma 0."}}));
    }
  }

  // One failing chunk fails the whole recognition, and no further chunks start.
  FakeAsr fake;
  // Requests overlap, so other chunks are on their way when the one at 20 s fails. 200 s in 10 s
  // chunks would be 20 requests; fewer must arrive.
  fake.delay_ms = 100;
  fake.answer = [](const Upload& u, int) {
    // This error has its message at the top level and not inside "error"; both shapes must be
    // understood.
    if (u.first_second == 20) return reply(400, R"({"message":"audio too long"})");
    return text_only(u, 0);
  };
  Outcome r = recognize(service("openai", fake.base() + "/v1", 10), numbered_audio(200));
  EXPECT_EQ(r.error, "识别服务出错（400）：audio too long");
  EXPECT_LT(fake.uploads().size(), 20u);
}

TEST(CloudAsrEngine, CancelEndsTheRun) {
  // During requests in flight.
  {
    FakeAsr fake;
    // Far longer than the polling below, so the cancel arrives while all three requests still wait
    // for their answers.
    fake.delay_ms = 2000;
    fake.answer = text_only;
    std::atomic<bool> cancel{false};
    std::thread t([&] {
      while (fake.uploads().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancel = true;
    });
    Outcome r = recognize(service("openai", fake.base() + "/v1"), numbered_audio(95), "auto", &cancel);
    // Joined before the fake and the flag go out of scope, since the thread uses both by
    // reference.
    t.join();
    EXPECT_EQ(r.error, "已取消");
    EXPECT_EQ(fake.uploads().size(), 3u) << "no chunk starts after the cancel";
  }
  // During the pause before a retry.
  {
    FakeAsr fake;
    fake.answer = [](const Upload&, int) { return reply(503, "busy", "text/plain"); };
    std::atomic<bool> cancel{false};
    std::thread t([&] {
      while (fake.uploads().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Gives the 503 time to reach the engine, so the cancel falls into the pause before the
      // retry and not into the request itself.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel = true;
    });
    Outcome r = recognize(service("openai", fake.base() + "/v1"), numbered_audio(10), "auto", &cancel);
    t.join();
    EXPECT_EQ(r.error, "已取消");
    // A second upload would mean that the retry was sent in spite of the cancel.
    EXPECT_EQ(fake.uploads().size(), 1u);
  }
  // Before anything was sent.
  {
    FakeAsr fake;
    std::atomic<bool> cancel{true};
    EXPECT_EQ(recognize(service("openai", fake.base() + "/v1"), numbered_audio(10), "auto", &cancel).error, "已取消");
    EXPECT_TRUE(fake.uploads().empty());
  }
}

TEST(CloudAsrEngine, MissingAddressIsReportedBeforeAnyRequest) {
  // An address made of blanks counts as missing, so it must be trimmed before it is checked.
  EXPECT_EQ(recognize(service("openai", "  "), numbered_audio(5)).error, "请先在设置里填写这个识别服务的接口地址");
}

TEST(CloudAsrKeys, KeyGoesOnlyToItsServiceAndNeverIntoAMessage) {
  REQUIRE_KEYRING();
  const std::string secret = "sk-asr-SECRET-7731";
  struct Case {
    std::string protocol, base_path, header, value;
  };
  for (const Case& c : std::vector<Case>{
           {"openai", "/v1", "authorization", "Bearer " + secret},
           {"doubao", "/api/v3", "x-api-key", secret},
       }) {
    SCOPED_TRACE(c.protocol);
    FakeAsr fake;
    CloudAsr svc = service(c.protocol, fake.base() + c.base_path, 20, "m", true);
    // Stored under the id of this service and removed at the end of the loop's round, so the
    // second protocol starts without the first one's key.
    AsrKey key(svc.id, secret);
    // One body for both protocols: the text stands at the top level for the OpenAI form and under
    // "result" for the Volcengine form.
    fake.answer = [&](const Upload&, int) { return json_reply({{"text", "ok."}, {"result", {{"text", "ok."}}}}); };
    Outcome r = recognize(svc, numbered_audio(5));
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(fake.uploads().size(), 1u);
    EXPECT_EQ(fake.uploads()[0].headers[c.header], c.value);

    // A service that echoes the key back.
    fake.answer = [&](const Upload&, int) {
      // Services do quote the key in such errors, and the message is shown to the user. The key
      // must be replaced by asterisks and the rest of the text kept.
      return json_reply({{"error", {{"message", "Incorrect API key provided: " + secret}}}}, 401);
    };
    EXPECT_EQ(recognize(svc, numbered_audio(5)).error, "识别服务出错（401）：Incorrect API key provided: ***");

    // A redirect is not followed: the key stays with the service's own address.
    test::FakeHttp elsewhere;
    // Accepts any POST, so a redirect that was followed would succeed and be seen both in the hit
    // counts and in the missing error.
    elsewhere.server().Post(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    fake.answer = [&](const Upload& u, int) {
      // 307 asks a client to repeat the same method and body at the new address, so following it
      // would send the audio there too, and possibly the key header.
      return reply(307, "", "text/plain", {{"Location", elsewhere.base() + u.path}});
    };
    EXPECT_EQ(recognize(svc, numbered_audio(5)).error, "识别服务出错（307）：Temporary Redirect");
    // The redirect keeps the request path, which differs by protocol, so both possible paths are
    // counted.
    EXPECT_EQ(elsewhere.hits("/v1/audio/transcriptions") + elsewhere.hits("/api/v3/auc/bigmodel/recognize/flash"), 0);
  }
}

TEST(CloudAsrKeys, MissingKeyStopsBeforeAnyRequest) {
  REQUIRE_KEYRING();
  for (std::string protocol : {"openai", "doubao"}) {
    FakeAsr fake;
    CloudAsr svc = service(protocol, fake.base() + "/v1", 20, "m", true);
    EXPECT_EQ(recognize(svc, numbered_audio(5)).error, "请先在设置里填写这个识别服务的 API Key");
    {
      // A stored key of blanks must be treated like no key at all, not sent as an empty
      // credential.
      AsrKey blank(svc.id, "   ");
      EXPECT_EQ(recognize(svc, numbered_audio(5)).error, "请先在设置里填写这个识别服务的 API Key");
    }
    // Covers both attempts above, the one without a key and the one with blanks.
    EXPECT_TRUE(fake.uploads().empty());
  }
}

TEST(CloudAsrKeys, DeepSeekTakesItsChatKeyWhenItsOwnIsMissing) {
  REQUIRE_KEYRING();
  // The chat key has a fixed name; never touch one the keyring already holds.
  if (read_api_key("deepseek")) GTEST_SKIP() << "a DeepSeek key is stored in this keyring";
  // Made after the skip check, so its destructor cannot delete a key that was in the keyring
  // before. It also cleans up when a fatal assertion ends the test early.
  struct ChatKey {
    ChatKey() { open_key_entry("deepseek").set_secret("sk-chat-deepseek-1"); }
    ~ChatKey() {
      try {
        open_key_entry("deepseek").delete_secret();
      } catch (const std::exception&) {
      }
    }
  } chat_key;

  FakeAsr fake;
  fake.answer = text_only;
  // The API root without a version: the request goes under /v1.
  CloudAsr svc = service("deepseek", fake.base(), 60, "asr", true);
  Outcome r = recognize(svc, numbered_audio(10));
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(fake.uploads().size(), 1u);
  Upload u = fake.uploads()[0];
  EXPECT_EQ(u.path, "/v1/audio/transcriptions");
  EXPECT_EQ(u.fields["model"], "asr");
  EXPECT_EQ(u.headers["authorization"], "Bearer sk-chat-deepseek-1");
  EXPECT_EQ(r.segments, (std::vector<Segment>{{0, 5, "Alpha 0."}, {5, 10, "Gamma 0."}}));

  // Its own key wins when there is one.
  {
    // Stored under "asr." plus the service's id, an entry apart from the chat key, which is still
    // there. The request must carry this one.
    AsrKey own(svc.id, "sk-asr-deepseek-2");
    ASSERT_EQ(recognize(svc, numbered_audio(10)).error, "");
    EXPECT_EQ(fake.uploads().back().headers["authorization"], "Bearer sk-asr-deepseek-2");
  }
  // Other services never take the DeepSeek key.
  EXPECT_EQ(recognize(service("openai", fake.base() + "/v1", 60, "m", true), numbered_audio(10)).error,
            "请先在设置里填写这个识别服务的 API Key");
}
