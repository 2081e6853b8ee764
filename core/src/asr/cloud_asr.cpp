/*
 * Turns audio samples into timed text by posting WAV chunks to an HTTP recognition service.
 * cloud_recognize finds the key, builds one Recognizer, cuts the samples with cut_chunks and
 * starts up to three worker threads that take chunks from a shared counter. Each worker calls
 * recognize, which sends the request, retries passing failures and reads the reply into segments,
 * moved from the chunk's clock to that of the whole audio. The calling thread meanwhile reports
 * progress and watches for cancellation. Once the workers have ended, it joins the results in time
 * order or throws the first failure.
 */
#include "asr/cloud_asr.h"

#include "ai/cloud.h"
#include "library/image.h"
#include "library/keys.h"
#include "library/lib.h"
#include "net/net.h"
#include "base/runtime.h"


#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace vernair {

namespace {

using namespace std::chrono_literals;

constexpr double kSampleRate = 16000;
// Services limit requests per key; three uploads at a time keeps long episodes quick
// without tripping most rate limits.
constexpr size_t kInFlight = 3;
// One try and three retries: pauses 1 s, 2 s, 4 s unless the service names its own wait.
constexpr int kAttempts = 4;
// Caps a wait named by the service; the pauses chosen here stay well below it.
constexpr auto kLongestPause = 30s;
// A tail shorter than this holds no words; it rides with the chunk before it instead of
// being sent alone (some services refuse such short audio).
constexpr double kShortestTailSecs = 1.0;
// A service may think about a long chunk for a while before it answers.
constexpr auto kReplyTimeout = 300s;
constexpr size_t kExcerptChars = 200;
// Stands in when a service's chunk_secs is zero, negative or not finite.
constexpr double kDefaultChunkSecs = 60;

constexpr const char* kNeedKey = "请先在设置里填写这个识别服务的 API Key";
constexpr const char* kNeedAddress = "请先在设置里填写这个识别服务的接口地址";
constexpr const char* kUnreadable = "返回内容无法解析";

// Volcengine's flash recognition: resource, and the status codes of its reply header.
constexpr const char* kFlashResource = "volc.bigasr.auc_turbo";
constexpr const char* kFlashOk = "20000000";
constexpr const char* kFlashSilence = "20000003";

// first and count slice the sample buffer; start and end give the same range in seconds and are
// filled in once count is final.
struct Chunk {
  size_t first = 0;  // first sample
  size_t count = 0;
  double start = 0;  // seconds
  double end = 0;
};

// Cuts total samples into chunks of chunk_secs. With 60 s chunks, 60.5 s of audio is 968000
// samples: the tail of 8000 is under 16000, so it joins the first chunk, which then ends at 60.5.
std::vector<Chunk> cut_chunks(size_t total, double chunk_secs) {
  if (!std::isfinite(chunk_secs) || chunk_secs <= 0) chunk_secs = kDefaultChunkSecs;
  // A length that rounds to zero samples would leave the loop below without a step, hence the
  // floor of 1.
  const auto size = std::max<size_t>(1, static_cast<size_t>(std::llround(chunk_secs * kSampleRate)));
  const auto shortest = static_cast<size_t>(kShortestTailSecs * kSampleRate);
  std::vector<Chunk> chunks;
  for (size_t first = 0; first < total; first += size) {
    size_t count = std::min(size, total - first);
    // A short piece with no chunk before it is still sent by itself, so half a second of audio
    // gives one chunk.
    if (count < shortest && !chunks.empty()) {
      chunks.back().count += count;
      break;
    }
    chunks.push_back({first, count});
  }
  for (auto& c : chunks) {
    c.start = static_cast<double>(c.first) / kSampleRate;
    c.end = static_cast<double>(c.first + c.count) / kSampleRate;
  }
  return chunks;
}


// A service may echo what it was sent; its key never reaches a message.
std::string redact(std::string text, const std::string& key) {
  // An empty key would match at position 0 on each pass and the loop below would not end.
  if (key.empty()) return text;
  for (size_t pos; (pos = text.find(key)) != std::string::npos;) text.replace(pos, key.size(), "***");
  return text;
}

// The pointer reaches into v, so it holds only while v lives unchanged. Null covers a value that
// is no object, a missing name and a member that is no string.
const std::string* string_member(const Json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<double> number_member(const Json& v, const char* name) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(name);
  if (it == v.end() || !it->is_number()) return std::nullopt;
  double d = it->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The first characters of a text, white space collapsed.
std::string excerpt(std::string_view raw) {
  // Invalid bytes are replaced first, so next_char walks valid UTF-8 and the cut falls between
  // characters.
  std::string text = lossy_utf8(raw);
  std::string out;
  size_t chars = 0;
  bool space = false;
  for (size_t i = 0; i < text.size() && chars < kExcerptChars;) {
    size_t start = i;
    char32_t c = next_char(text, i);
    if (is_unicode_space(c)) {
      // White space is only noted here and written as one space before the next visible character,
      // so leading and trailing runs vanish.
      space = !out.empty();
      continue;
    }
    if (space) {
      out += ' ';
      ++chars;
      space = false;
    }
    out.append(text, start, i - start);
    ++chars;
  }
  if (chars >= kExcerptChars) out += "…";
  return out;
}

// What the service said went wrong: its own error text when the body carries one.
std::string error_detail(const HttpResponse& r) {
  Json v = parse_outside_json_or_discarded(r.body);
  if (v.is_object()) {
    if (auto e = v.find("error"); e != v.end()) {
      if (const auto* m = string_member(*e, "message"); m && !trim(*m).empty()) return excerpt(*m);
      if (e->is_string() && !trim(e->get_ref<const std::string&>()).empty()) return excerpt(e->get_ref<const std::string&>());
    }
    // Services differ in where they put the reason. These names are tried in order after "error";
    // then come the reply header, the raw body and finally the reason for the status.
    for (const char* name : {"message", "msg", "detail", "error_msg"})
      if (const auto* m = string_member(v, name); m && !trim(*m).empty()) return excerpt(*m);
  }
  if (auto h = r.headers.find("x-api-message"); h != r.headers.end() && !trim(h->second).empty()) return excerpt(h->second);
  std::string body = excerpt(r.body);
  return body.empty() ? status_reason(r.status) : body;
}

// A failure worth another try after a pause.
struct Retryable : Failure {
  // An empty wait leaves recognize to its own doubling pauses.
  Retryable(const std::string& message, std::optional<std::chrono::milliseconds> wait)
      : Failure(message), wait(wait) {}
  std::optional<std::chrono::milliseconds> wait;
};

// Reads the header as a number of seconds; a missing, negative or unparsable value gives nullopt.
std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& r) {
  auto h = r.headers.find("retry-after");
  if (h == r.headers.end()) return std::nullopt;
  auto secs = parse_decimal_strict(trim(h->second));
  if (!secs || *secs < 0) return std::nullopt;
  // The first cap keeps the product within the integer's range, the second holds it to
  // kLongestPause: "120" gives 120000 ms, then 30 s.
  auto ms = std::chrono::milliseconds(static_cast<long long>(std::min(*secs, 3600.0) * 1000));
  return std::min<std::chrono::milliseconds>(ms, kLongestPause);
}

// Does not return: 429 and 500 to 599 are thrown as Retryable so that recognize tries again, other
// statuses as a plain Failure that ends the chunk.
void fail_status(const HttpResponse& r) {
  std::string message = fmt("识别服务出错（{}）：{}", r.status, error_detail(r));
  if (r.status == 429 || (r.status >= 500 && r.status <= 599)) throw Retryable(message, retry_after(r));
  fail(message);
}

// Moves times from the chunk's clock to the whole audio's. An end before its start is raised to
// the start: in a chunk starting at 60, 5 to 4 becomes 65 to 65.
Segment shifted(const Chunk& c, double start, double end, std::string text) {
  return {c.start + start, c.start + std::max(start, end), std::move(text)};
}

bool blank(const std::string& s) { return trim(s).empty(); }

// Segments when the reply has them, else its text shared out over the chunk.
std::vector<Segment> read_openai_reply(const HttpResponse& r, const Chunk& c) {
  Json v = parse_outside_json_or_discarded(r.body);
  if (!v.is_object()) fail(fmt("识别服务出错（{}）：{}", r.status, kUnreadable));
  std::vector<Segment> out;
  // A non-empty array settles the answer even if each entry is skipped as blank or untimed, so the
  // result may be empty without the plain text being consulted.
  if (auto s = v.find("segments"); s != v.end() && s->is_array() && !s->empty()) {
    for (const auto& seg : *s) {
      auto start = number_member(seg, "start");
      auto end = number_member(seg, "end");
      const auto* text = string_member(seg, "text");
      if (!start || !end || !text || blank(*text)) continue;
      out.push_back(shifted(c, *start, *end, *text));
    }
    return out;
  }
  const auto* text = string_member(v, "text");
  if (!text) fail(fmt("识别服务出错（{}）：{}", r.status, kUnreadable));
  // Without timed segments, the sentences get times within the chunk's own range.
  return split_timed_sentences(*text, c.start, c.end);
}

// Volcengine answers {"result":{"text":…,"utterances":[{"start_time":ms,"end_time":ms,"text":…}]}}.
std::vector<Segment> read_flash_reply(const HttpResponse& r, const Chunk& c) {
  auto code = r.headers.find("x-api-status-code");
  if (code != r.headers.end()) {
    std::string value = trim(code->second);
    // Silence is a normal answer with no segments; treating it as an error would fail the whole
    // episode over one quiet chunk.
    if (value == kFlashSilence) return {};
    if (value != kFlashOk) {
      std::string message = fmt("识别服务出错（{}）：{}", value, error_detail(r));
      // Its 5xxxxxxx codes are the service's own trouble (busy, internal), as HTTP 5xx.
      if (value.starts_with('5')) throw Retryable(message, std::nullopt);
      fail(message);
    }
  }
  Json v = parse_outside_json_or_discarded(r.body);
  if (!v.is_object()) fail(fmt("识别服务出错（{}）：{}", r.status, kUnreadable));
  auto result = v.find("result");
  // An object without a result counts as no speech, unlike a body that is not a JSON object, which
  // fails.
  if (result == v.end() || !result->is_object()) return {};
  std::vector<Segment> out;
  if (auto u = result->find("utterances"); u != result->end() && u->is_array() && !u->empty()) {
    for (const auto& utt : *u) {
      auto start = number_member(utt, "start_time");
      auto end = number_member(utt, "end_time");
      const auto* text = string_member(utt, "text");
      if (!start || !end || !text || blank(*text)) continue;
      // Milliseconds become seconds before the shift: start_time 1500 in a chunk starting at 60
      // gives 61.5.
      out.push_back(shifted(c, *start / 1000, *end / 1000, *text));
    }
    return out;
  }
  if (const auto* text = string_member(*result, "text")) return split_timed_sentences(*text, c.start, c.end);
  return {};
}

// Holds the settled key, address and language for one service and turns a chunk into segments. Its
// const methods change no member, so the workers share one instance without a lock. service_ is a
// reference: the CloudAsr must outlive the Recognizer.
class Recognizer {
 public:
  Recognizer(const CloudAsr& service, std::string key, const std::string& language)
      : service_(service), key_(std::move(key)) {
    // Trailing slashes are dropped below, so paths can be appended with their own slash and an
    // address ending in "/v1/" still passes the "/v1" test.
    base_ = trim(service.base_url);
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
    if (base_.empty()) fail(kNeedAddress);
    std::string lang = trim(language);
    // For a blank language or "auto", language_ stays empty and the request leaves the field out.
    if (!lang.empty() && lang != "auto") language_ = language_prefix(lang);
  }

  // One chunk, retried on 429, 5xx and a lost connection; `stop` ends it with "已取消".
  std::vector<Segment> recognize(const std::vector<float>& samples, const Chunk& c, const std::atomic<bool>& stop) const {
    // The audio is encoded once and the same request is sent again on a retry.
    HttpRequest req = request_for(pcm_to_wav(samples.data() + c.first, c.count, static_cast<uint32_t>(kSampleRate)));
    req.options.cancel = &stop;
    req.options.read_timeout = kReplyTimeout;
    // The key must not follow a redirect to another host.
    req.options.follow_redirects = false;
    for (int attempt = 1;; ++attempt) {
      std::optional<std::chrono::milliseconds> wait;
      std::string message;
      try {
        if (service_.protocol == "doubao") {
          // Each attempt is a new request to the service.
          for (auto& [name, value] : req.headers)
            if (name == "X-Api-Request-Id") value = random_uuid_v4();
        }
        return read_reply(http_request(current_http_client(), req), c);
      } catch (const Retryable& r) {
        // Retryable derives from Failure, so its handler has to come before the one for Failure,
        // or a busy service would end the chunk on the first try.
        message = r.what();
        wait = r.wait;
      } catch (const NetFailure& f) {
        // Kind::Other is final; the remaining kinds leave wait empty and go on to the retry below.
        if (f.error.kind == NetError::Kind::Other) throw Failure(redact(f.what(), key_));
        message = f.what();
      } catch (const Failure& f) {
        throw Failure(redact(f.what(), key_));
      }
      if (attempt >= kAttempts) throw Failure(redact(message, key_));
      auto pause = wait.value_or(std::chrono::milliseconds(1000 << (attempt - 1)));
      // A pause cut short by stop ends the chunk as cancelled instead of starting another attempt.
      if (runtime::sleep_unless(pause, &stop)) fail(kCancelled);
    }
  }

 private:
  HttpRequest request_for(std::string wav) const {
    HttpRequest req;
    req.method = "POST";
    if (service_.protocol == "doubao") {
      req.url = base_ + "/auc/bigmodel/recognize/flash";
      req.headers = {{"Content-Type", "application/json"},
                     {"X-Api-Resource-Id", kFlashResource},
                     {"X-Api-Request-Id", random_uuid_v4()},
                     {"X-Api-Sequence", "-1"}};
      if (!key_.empty()) req.headers.emplace_back("X-Api-Key", key_);
      // The flash service finds the language itself.
      req.body = dump_json(Json{{"user", {{"uid", "vernair"}}},
                                {"audio", {{"format", "wav"}, {"data", base64_encode(wav)}}},
                                {"request", {{"model_name", model_or("bigmodel")}, {"enable_itn", true}, {"enable_punc", true}}}});
      return req;
    }
    // DeepSeek's recognition takes the OpenAI form under its versioned root.
    std::string root = base_;
    // The version is added only when the address lacks it, so both forms of the address reach the
    // same path.
    if (service_.protocol == "deepseek" && !root.ends_with("/v1")) root += "/v1";
    req.url = root + "/audio/transcriptions";
    if (!key_.empty()) req.headers.emplace_back("Authorization", "Bearer " + key_);
    std::string model = model_or(service_.protocol == "deepseek" ? "asr" : "whisper-1");
    // Timed segments come only in verbose_json, which only the Whisper family accepts; the
    // others answer plain text, shared out over the chunk.
    bool verbose = to_lower_ascii(model).find("whisper") != std::string::npos;
    req.multipart.push_back({"file", std::move(wav), "", "audio.wav", "audio/wav"});
    req.multipart.push_back({"model", model, "", "", ""});
    // This choice decides which branch of read_openai_reply applies: verbose_json can bring a
    // segments array, while json leaves just the text.
    req.multipart.push_back({"response_format", verbose ? "verbose_json" : "json", "", "", ""});
    if (verbose) req.multipart.push_back({"timestamp_granularities[]", "segment", "", "", ""});
    if (!language_.empty()) req.multipart.push_back({"language", language_, "", "", ""});
    return req;
  }

  // Redirects are not followed, so a 3xx reply lands in fail_status too and ends the chunk without
  // a retry.
  std::vector<Segment> read_reply(const HttpResponse& r, const Chunk& c) const {
    if (r.status < 200 || r.status > 299) fail_status(r);
    return service_.protocol == "doubao" ? read_flash_reply(r, c) : read_openai_reply(r, c);
  }

  std::string model_or(const char* fallback) const {
    std::string m = trim(service_.model);
    return m.empty() ? fallback : m;
  }

  const CloudAsr& service_;
  std::string key_;
  std::string base_;
  std::string language_;
};

// Answers an empty key for a service that needs none, and request_for then sends no key header.
// Otherwise a missing or blank key throws before audio is prepared.
std::string service_key(const CloudAsr& service) {
  if (!service.needs_key) return "";
  std::optional<std::string> key = read_api_key("asr." + service.id);
  // DeepSeek's recognition takes the same key as its chat models.
  if ((!key || blank(*key)) && (service.id == "deepseek" || service.protocol == "deepseek"))
    key = read_api_key("deepseek");
  if (!key || blank(*key)) fail(kNeedKey);
  // Trimmed, so stray white space reaches neither the header nor the text that redact searches
  // for.
  return trim(*key);
}

}  // namespace

std::vector<Segment> cloud_recognize(const CloudAsr& service, const std::vector<float>& samples_16k,
                                     const std::string& language, const std::function<void(const CloudProgress&)>& progress,
                                     const std::atomic<bool>& cancel) {
  const std::string key = service_key(service);
  const Recognizer recognizer(service, key, language);
  if (cancel.load()) fail(kCancelled);
  const std::vector<Chunk> chunks = cut_chunks(samples_16k.size(), service.chunk_secs);
  if (chunks.empty()) return {};

  // What the workers and the calling thread share. The mutex guards the plain members; stop is
  // atomic because running requests and the Joiner use it without the lock.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    size_t next = 0;
    size_t running = 0;
    size_t finished_samples = 0;
    std::vector<double> shares;  // recognised share after each finished chunk, not yet reported
    std::exception_ptr error;  // the first failure
    std::atomic<bool> stop{false};
    std::vector<std::vector<Segment>> results;
  } s;
  s.results.resize(chunks.size());

  auto work = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard g(s.m);
        if (s.stop || s.next >= chunks.size()) break;
        // Claiming the index under the lock gives each chunk to one worker, which later fills the
        // slot of the same index in results.
        i = s.next++;
      }
      try {
        auto segments = recognizer.recognize(samples_16k, chunks[i], s.stop);
        std::lock_guard g(s.m);
        s.results[i] = std::move(segments);
        s.finished_samples += chunks[i].count;
        // Shares count samples, not chunks, and grow in whatever order chunks finish: for 150 s
        // cut into 60, 60 and 30, the last one finishing first reports 0.2.
        s.shares.push_back(static_cast<double>(s.finished_samples) / static_cast<double>(samples_16k.size()));
      } catch (...) {
        std::lock_guard g(s.m);
        // Setting stop makes the other workers fail as well; keeping the first error stops those
        // follow-up failures from hiding the cause.
        if (!s.error) s.error = std::current_exception();
        s.stop = true;
      }
      s.cv.notify_all();
    }
    {
      // Lowered under the mutex, so the waiting thread cannot miss the last worker between testing
      // its condition and going to sleep.
      std::lock_guard g(s.m);
      --s.running;
    }
    s.cv.notify_all();
  };

  std::vector<std::thread> workers;
  // Stops and joins the threads on each way out, including exceptions. It is declared after s and
  // workers, so it is destroyed before them, while the threads' references are still valid.
  struct Joiner {
    Shared& s;
    std::vector<std::thread>& workers;
    ~Joiner() {
      s.stop = true;
      for (auto& t : workers)
        if (t.joinable()) t.join();
    }
  } joiner{s, workers};
  const size_t count = std::min(kInFlight, chunks.size());
  // Set before the first thread starts; otherwise the loop below could see zero and finish at
  // once.
  s.running = count;
  for (size_t i = 0; i < count; ++i) workers.emplace_back(work);

  // Declared after joiner, so an exception releases the mutex before the join; workers need it to
  // end.
  std::unique_lock lk(s.m);
  for (;;) {
    // Nothing signals the condition when cancel is set, so the wait wakes at least every 50 ms to
    // look at it.
    s.cv.wait_for(lk, 50ms, [&] { return !s.shares.empty() || s.running == 0; });
    if (cancel.load()) s.stop = true;
    std::vector<double> shares;
    shares.swap(s.shares);
    // Every worker leaves its last share before it ends, so none is left behind.
    const bool over = s.running == 0;
    // The callback runs without the lock, so a slow one does not hold up workers storing results.
    // After a stop no more progress is reported.
    if (!s.stop && progress && !shares.empty()) {
      lk.unlock();
      for (double share : shares) progress(CloudProgress{share});
      lk.lock();
    }
    if (over) break;
  }
  lk.unlock();
  // Tested before the error, because cancelling makes running requests fail and those failures
  // would otherwise be shown.
  if (cancel.load()) fail(kCancelled);
  if (s.error) std::rethrow_exception(s.error);

  std::vector<Segment> out;
  for (auto& r : s.results) out.insert(out.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
  // Nothing holds a service's times within its chunk, so neighbours may overlap; the stable sort
  // keeps chunk order for equal starts.
  std::stable_sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
  return out;
}

}  // namespace vernair
