/*
 * Fetches the model ids a provider offers and turns text into a Base64 WAV through a speech
 * service. Both requests read a key, switch redirects off, set a total time limit and note the
 * status in a head callback, so a transfer that breaks after the headers can still be judged by
 * its status. The status is checked before any content is used. Speech arrives as lines of JSON
 * whose audio pieces are joined, converted to float samples and wrapped by pcm_to_wav.
 */
#include "ai/cloud.h"

#include "library/image.h"
#include "library/keys.h"
#include "library/lib.h"
#include "net/net.h"
#include "base/services.h"


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vernair {

namespace {

constexpr const char* kAnthropicVersion = "2023-06-01";
constexpr std::chrono::seconds kModelListTimeout{20};
constexpr std::chrono::seconds kSpeechTimeout{180};
constexpr size_t kMaxSpeechChars = 1000;
constexpr uint32_t kSpeechRate = 24000;
constexpr const char* kDefaultSpeechResource = "seed-tts-2.0";
// Besides 0, the one answer code that speak_text does not treat as a refusal.
constexpr long long kSpeechStreamEnd = 20000000;


// Keys must never reach a message: a service may echo what it was sent.
std::string redact(std::string text, const std::string& key) {
  // An empty key would be found at position 0 forever. From four characters up, each replacement
  // by "***" shortens the text, so the loop ends.
  if (key.size() < 4) return text;
  for (size_t pos; (pos = text.find(key)) != std::string::npos;) text.replace(pos, key.size(), "***");
  return text;
}

size_t char_count(std::string_view utf8) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "你好a" has 7 bytes and
  // counts as 3.
  return static_cast<size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void strip_suffix_repeatedly(std::string& s, std::string_view suffix) {
  while (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
}

void put_u16(std::string& out, uint16_t v) {
  // WAV fields are little-endian; writing byte by byte gives that order on any host.
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put_u32(std::string& out, uint32_t v) {
  // Lowest byte first: 24000 is 0x5DC0 and becomes C0 5D 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string status_reason(long status) {
  const char* phrase = http_reason_phrase(status);
  return phrase ? phrase : "<unknown status code>";
}

std::string pcm_to_wav(const float* samples, size_t count, uint32_t sample_rate) {
  const uint32_t data_size = static_cast<uint32_t>(2 * count);
  std::string out;
  out.reserve(44 + 2 * count);
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes, so the 44-byte header contributes 36.
  put_u32(out, 36 + data_size);
  out += "WAVE";
  out += "fmt ";
  // Length of the format fields up to "data": 2 + 2 + 4 + 4 + 2 + 2 bytes.
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, sample_rate);
  // Bytes per second, at two bytes for each mono sample: 48000 for a rate of 24000.
  put_u32(out, sample_rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_size);
  for (size_t i = 0; i < count; ++i) {
    float v = samples[i];
    int16_t s = 0;
    // NaN passes through clamp and has no defined integer conversion, hence the test first. The
    // cast truncates: 0.5 gives 16383, and -1 gives -32767.
    if (!std::isnan(v)) s = static_cast<int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
    put_u16(out, static_cast<uint16_t>(s));
  }
  return out;
}

std::vector<std::string> list_provider_models(const Provider& provider) {
  // A missing entry is not an error here: the request goes out with an empty key and the service
  // decides.
  std::string key = provider.needs_key ? read_api_key(provider.id).value_or("") : "";

  std::string base = trim(provider.base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Users may have entered the full chat address. Trailing slashes had to go first for the suffix
  // to match: "host/v1/chat/completions/" ends up as "host/v1".
  strip_suffix_repeatedly(base, "/chat/completions");
  strip_suffix_repeatedly(base, "/messages");

  HttpRequest req;
  if (provider.protocol == "anthropic") {
    if (base.empty()) base = service_base("anthropic");
    // Adds "/v1" only when it is absent, so "host" and "host/v1" lead to the same address.
    std::string version = base.ends_with("/v1") ? base : base + "/v1";
    req.url = version + "/models?limit=100";
    req.headers.emplace_back("x-api-key", key);
    req.headers.emplace_back("anthropic-version", kAnthropicVersion);
  } else {
    req.url = base + "/models";
    if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  }
  req.options.total_timeout = kModelListTimeout;
  req.options.follow_redirects = false;
  long status = 0;
  bool head_seen = false;
  req.on_head = [&](const HttpResponse& r) {
    head_seen = true;
    status = r.status;
  };

  Json body;
  try {
    HttpResponse resp = http_request(current_http_client(), req);
    status = resp.status;
    body = parse_outside_json_or_discarded(resp.body);
    // On a success status, a body that does not parse therefore gives an empty list rather than an
    // error.
    if (body.is_discarded()) body = nullptr;
  } catch (const Failure& f) {
    // A body that could not be read counts as null; a request that never got an answer
    // fails with the client's own words.
    if (!head_seen) fail(redact(f.what(), key));
  }

  if (status < 200 || status > 299) fail(fmt("获取模型列表失败（{} {}）", status, status_reason(status)));

  const Json* list = nullptr;
  if (body.is_object()) {
    // "data" is preferred and "models" is the fallback; within an entry, "id" likewise goes before
    // "name". Entries with neither as a string are skipped.
    if (auto d = body.find("data"); d != body.end() && d->is_array()) list = &*d;
    else if (auto m = body.find("models"); m != body.end() && m->is_array()) list = &*m;
  }
  std::vector<std::string> ids;
  if (list) {
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      if (auto id = e.find("id"); id != e.end() && id->is_string()) ids.push_back(id->get<std::string>());
      else if (auto name = e.find("name"); name != e.end() && name->is_string()) ids.push_back(name->get<std::string>());
    }
  }
  // unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string speak_text(const std::string& text, const std::string& voice, const std::optional<std::string>& resource,
                       const std::string& key_name, const std::string& fallback_key_name) {
  // A missing or unreadable entry falls back to the same vendor's recognition key; one
  // stored empty does not.
  auto key = read_api_key(key_name);
  if (!key) key = read_api_key(fallback_key_name);
  if (!key || key->empty()) fail("请先在设置里填写豆包语音的 API Key");

  std::string spoken = trim(text);
  size_t chars = char_count(spoken);
  // The limit applies to characters of the trimmed text, not bytes, so text of white space alone
  // is refused before any request is sent.
  if (chars == 0 || chars > kMaxSpeechChars) fail("每次朗读 1–1000 个字");

  HttpRequest req;
  req.method = "POST";
  req.url = service_base("volcengine-speech") + "/api/v3/tts/unidirectional";
  req.headers = {
      {"Content-Type", "application/json"},
      {"X-Api-Key", *key},
      {"X-Api-Resource-Id", resource && !resource->empty() ? *resource : kDefaultSpeechResource},
      {"X-Api-Request-Id", random_uuid_v4()},
  };
  req.body = dump_json(Json{{"req_params",
                             {{"text", spoken},
                              {"speaker", voice},
                              {"audio_params", {{"format", "pcm"}, {"sample_rate", kSpeechRate}}}}}});
  req.options.total_timeout = kSpeechTimeout;
  req.options.follow_redirects = false;
  long status = 0;
  bool head_seen = false;
  req.on_head = [&](const HttpResponse& r) {
    head_seen = true;
    status = r.status;
  };

  std::string body;
  try {
    HttpResponse resp = http_request(current_http_client(), req);
    status = resp.status;
    body = std::move(resp.body);
  } catch (const NetFailure& f) {
    // A timeout counts as unreachable even after the headers came. Any other break under an error
    // status falls through to the status check below, which reports that status instead.
    if (!head_seen || f.error.kind == NetError::Kind::Timeout) fail("连不上豆包语音服务");
    if (status >= 200 && status <= 299) fail(redact(f.what(), *key));
  } catch (const Failure& f) {
    if (!head_seen) throw;
    if (status >= 200 && status <= 299) fail(redact(f.what(), *key));
  }
  if (status < 200 || status > 299)
    fail(fmt("豆包语音合成返回 HTTP {} {}（检查 Key 与音色）", status, status_reason(status)));

  std::string audio;
  size_t start = 0;
  // With <=, a body ending in a line feed gives one last empty line, which is skipped. A last line
  // without a line feed is still read, because nl is then set to the body's end.
  while (start <= body.size()) {
    size_t nl = body.find('\n', start);
    if (nl == std::string::npos) nl = body.size();
    std::string line = trim(std::string_view(body).substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    Json v = parse_outside_json_or_discarded(line);
    if (v.is_discarded()) fail("豆包返回了无法解析的音频");
    // Stays 0, which counts as success, when the line has no integer code.
    long long code = 0;
    if (auto c = v.find("code"); v.is_object() && c != v.end()) {
      if (c->is_number_unsigned()) {
        auto u = c->get<unsigned long long>();
        if (u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) code = static_cast<long long>(u);
      } else if (c->is_number_integer()) {
        code = c->get<long long>();
      }
    }
    if (code != 0 && code != kSpeechStreamEnd) {
      std::string message = "检查 Key、模型和音色";
      if (auto m = v.find("message"); m != v.end() && m->is_string()) message = m->get<std::string>();
      fail(redact(fmt("豆包拒绝了合成请求（{}）：{}", code, message), *key));
    }
    if (v.is_object()) {
      if (auto d = v.find("data"); d != v.end() && d->is_string()) {
        const auto& b64 = d->get_ref<const std::string&>();
        // Four Base64 characters carry at most three bytes.
        audio.reserve(audio.size() + b64.size() / 4 * 3);
        try {
          audio += base64_decode_strict(b64);
        } catch (const Failure&) {
          // One damaged piece fails the whole request, so the caller never gets audio with a gap.
          fail("音频数据损坏");
        }
      }
    }
  }
  if (audio.size() < 2) fail("豆包没有返回音频");

  // Pairs are formed only after all pieces are joined, so a sample split between two lines stays
  // whole. An odd last byte is dropped.
  std::vector<float> samples(audio.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    auto lo = static_cast<unsigned char>(audio[2 * i]);
    auto hi = static_cast<unsigned char>(audio[2 * i + 1]);
    // Low byte first, then reinterpreted as signed: bytes 00 80 form 0x8000, which is -32768 and
    // becomes -1.0.
    auto s = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    samples[i] = static_cast<float>(s) / 32768.0f;
  }
  // The rate must equal the one asked for in the request, or the speech would play at the wrong
  // speed and pitch.
  return base64_encode(pcm_to_wav(samples.data(), samples.size(), kSpeechRate));
}

namespace cmd {

Json list_models(AppHandle&, const Provider& provider) { return list_provider_models(provider); }

Json tts_speak(AppHandle&, const std::string& text, const std::string& voice, const std::optional<std::string>& resource) {
  // Leaves both key names at their declared defaults.
  return speak_text(text, voice, resource);
}

}  // namespace cmd
}  // namespace vernair
