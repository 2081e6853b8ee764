// Audio decoding to 16 kHz mono and the `--asr-worker` process, run as the real executable.
#include "asr/asr.h"
#include "support/test_support.h"
#include "support/tone_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

namespace vernair {
namespace {

namespace fs = std::filesystem;
using test::encode_tone;
using test::TempDir;

// ---------------------------------------------------------------------------------------
// Making test audio

void run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto r = test::run_program(program, args);
  // A fatal assertion leaves just this helper, not the test that called it. A caller that must not
  // go on with a missing file has to ask HasFatalFailure itself, as the format test does.
  ASSERT_EQ(r.exit_code, 0) << program << ": " << r.err;
}

// Spoken English from espeak-ng (22.05 kHz mono WAV).
fs::path make_speech(const TempDir& dir, const std::string& name = "speech.wav") {
  fs::path out = dir / name;
  run_ok("espeak-ng", {"-w", out.string(), "Hello there. This is a short recording for the "
                                           "speech recognition worker."});
  return out;
}

// Sign changes per second: a 440 Hz tone has 880 when the rate conversion is right.
double crossings_per_second(const std::vector<float>& s) {
  // Zero counts as positive, so a sample lying exactly on the axis does not add a crossing of its
  // own. Two seconds at 16 kHz are 32,000 samples; 1,760 sign changes in them give 880 per second.
  // An empty input divides zero by zero, and the resulting NaN fails the comparison in the test.
  int n = 0;
  for (size_t i = 1; i < s.size(); ++i)
    if ((s[i - 1] < 0) != (s[i] < 0)) ++n;
  return n / (static_cast<double>(s.size()) / kAsrSampleRate);
}

// Empty when the build does not name a whisper.cpp folder or the sample is not in it. Callers then
// leave that case out instead of failing.
std::optional<fs::path> jfk_sample() {
#ifdef VERNAIR_WHISPER_DIR
  fs::path p = fs::path(VERNAIR_WHISPER_DIR) / "samples" / "jfk.mp3";
  if (fs::exists(p)) return p;
#endif
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Decoding

// 138,240 samples at 48 kHz (2.88 s) fill whole MP3, AAC and Opus frames: 46,080 at 16 kHz.
constexpr int kToneRate = 48000;
// 138,240 is 120 MP3 frames of 1152 samples, 135 AAC frames of 1024 and 144 Opus frames of 960.
// Another value would leave a part-filled last frame for some codec, and the decoded length would
// then include padding.
constexpr int kToneSamples = 138240;
// Exactly a third of kToneSamples, so the conversion from 48 kHz needs no rounding. It has to
// change together with the two constants above.
constexpr size_t kToneAt16k = 46080;

// One row of the format table: make writes the audio to the path it is given, and the decoder then
// reads that path. The file name is more than a label, because sox chooses the output format by
// its extension.
struct DecodeCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* file;
  size_t expected;   // samples at 16 kHz
  size_t tolerance;  // where the container cannot say how much encoder padding to drop
};

TEST(AsrDecode, FormatsGiveTheirLengthAt16kHzMono) {
  TempDir dir;
  // Expected lengths are seconds times 16,000, whatever the source rate: 1.5 s at 44.1 kHz gives
  // 24,000 and 2 s at 8 kHz gives 32,000. The widest tolerance, 800 samples, is 50 ms.
  const std::vector<DecodeCase> cases = {
      {"wav pcm16 stereo 44.1k",
       [](const fs::path& p) { run_ok("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", p.string(), "synth", "1.5", "sine", "440"}); },
       "tone.wav", 24000, 2},
      {"wav pcm 8-bit mono 8k",
       [](const fs::path& p) { run_ok("sox", {"-n", "-r", "8000", "-c", "1", "-b", "8", p.string(), "synth", "2", "sine", "440"}); },
       "tone8.wav", 32000, 2},
      {"wav ima adpcm",
       [](const fs::path& p) { run_ok("sox", {"-n", "-r", "22050", "-c", "1", "-e", "ima-adpcm", p.string(), "synth", "2", "sine", "440"}); },
       "adpcm.wav", 32000, 400},
      {"wav mu-law",
       [](const fs::path& p) { run_ok("sox", {"-n", "-r", "8000", "-c", "1", "-e", "u-law", p.string(), "synth", "2", "sine", "440"}); },
       "ulaw.wav", 32000, 2},
      {"flac",
       [](const fs::path& p) { run_ok("sox", {"-n", "-r", "48000", "-c", "2", p.string(), "synth", "2", "sine", "440"}); },
       "tone.flac", 32000, 2},
      {"ogg vorbis",
       [](const fs::path& p) { run_ok("sox", {"-n", "-r", "44100", "-c", "2", p.string(), "synth", "2", "sine", "440"}); },
       "tone.ogg", 32000, 16},
      {"mp3", [](const fs::path& p) { encode_tone(p, "libmp3lame", kToneRate, 2, kToneSamples); },
       "tone.mp3", kToneAt16k, 32},
      {"mp4 aac", [](const fs::path& p) { encode_tone(p, "aac", kToneRate, 2, kToneSamples); },
       "tone.m4a", kToneAt16k, 32},
      {"ogg opus", [](const fs::path& p) { encode_tone(p, "libopus", kToneRate, 1, kToneSamples); },
       "tone.opus", kToneAt16k, 32},
      {"webm opus", [](const fs::path& p) { encode_tone(p, "libopus", kToneRate, 2, kToneSamples); },
       "tone.webm", kToneAt16k, 32},
      {"matroska mp3", [](const fs::path& p) { encode_tone(p, "libmp3lame", 44100, 1, 44100 * 2); },
       "tone.mka", 32000, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir / c.file;
    c.make(file);
    // Stops when the encoder failed; otherwise the decoder would be blamed for a file that was not
    // written.
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<float> s = decode_audio_16k_mono(file);
    EXPECT_NEAR(static_cast<double>(s.size()), static_cast<double>(c.expected), static_cast<double>(c.tolerance));
    // The length alone would not show a stream resampled from an assumed rate. Treating 48 kHz
    // audio as 44.1 kHz gives about 809 crossings per second, well outside the 26 that three
    // percent allow.
    EXPECT_NEAR(crossings_per_second(s), 880.0, 880.0 * 0.03);
    float peak = 0;
    for (float x : s) peak = std::max(peak, std::fabs(x));
    // The lower bound rules out silence and badly scaled samples. The upper one leaves a little
    // room above full scale, since lossy codecs may overshoot.
    EXPECT_GT(peak, 0.3f);
    EXPECT_LE(peak, 1.05f);
  }
}

TEST(AsrDecode, RealSpeechRecordings) {
  TempDir dir;
  // espeak-ng's own WAV: its length from the header, turned into 16 kHz samples.
  fs::path speech = make_speech(dir);
  // sox converts the same recording, which gives a sample count that does not depend on the
  // decoder under test. soxi -s then prints that count and nothing else.
  fs::path resampled = dir / "speech16.wav";
  run_ok("sox", {speech.string(), "-r", "16000", "-c", "1", "-b", "16", resampled.string()});
  auto r = test::run_program("soxi", {"-s", resampled.string()});
  ASSERT_EQ(r.exit_code, 0);
  const double expected = std::stod(r.out);
  // Two resamplers may treat the ends differently, so 8 samples, half a millisecond, are allowed.
  // The file that is already at 16 kHz needs no conversion and gets a single sample.
  EXPECT_NEAR(static_cast<double>(decode_audio_16k_mono(speech).size()), expected, 8);
  EXPECT_NEAR(static_cast<double>(decode_audio_16k_mono(resampled).size()), expected, 1);

  if (auto jfk = jfk_sample()) {
    // The sample is 11 s of speech.
    std::vector<float> s = decode_audio_16k_mono(*jfk);
    EXPECT_NEAR(s.size() / static_cast<double>(kAsrSampleRate), 11.0, 0.1);
  }
}

TEST(AsrDecode, UnreadableInputsFailWithAMessage) {
  TempDir dir;
  fs::path wav = dir / "real.wav";
  // This file must itself be decodable. The playlists below name it, so a decoder that followed
  // them would succeed and be caught by the "decoded" failure.
  run_ok("sox", {"-n", "-r", "16000", "-c", "1", wav.string(), "synth", "1", "sine", "440"});
  test::write_file(dir / "text.mp3", "这不是音频，只是一段文字。\n");
  test::write_file(dir / "empty.wav", "");
  // Playlist-style files name other files (or addresses); they must not be followed.
  test::write_file(dir / "list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" +
                                          wav.string() + "\n#EXT-X-ENDLIST\n");
  test::write_file(dir / "list.ffconcat", "ffconcat version 1.0\nfile '" + wav.string() + "'\n");
  // A well-formed WAV without a single sample.
  run_ok("sox", {"-n", "-r", "16000", "-c", "1", (dir / "silent.wav").string(), "trim", "0", "0"});
  // A WAV cut right after its header: the data it promises is not there.
  test::write_file(dir / "header-only.wav", test::read_file(wav).substr(0, 44));
  // A folder with an audio name gets the same message as a missing file, so the check must ask for
  // a regular file and not just for existence.
  fs::create_directory(dir / "folder.mp3");
  // A codec outside the supported set, in a supported container.
  run_ok("sox", {"-n", "-r", "8000", "-c", "1", "-e", "gsm-full-rate", (dir / "gsm.wav").string(), "synth", "1", "sine", "440"});

  const std::vector<std::pair<fs::path, std::string>> cases = {
      {dir / "missing.mp3", "找不到音频文件"},
      {dir / "folder.mp3", "找不到音频文件"},
      {dir / "empty.wav", "音频文件是空的"},
      {dir / "text.mp3", "无法读取音频文件"},
      {dir / "list.m3u8", "无法读取音频文件"},
      {dir / "list.ffconcat", "无法读取音频文件"},
      {dir / "silent.wav", "音频文件里没有声音数据"},
      {dir / "header-only.wav", "无法读取音频文件"},
      {dir / "gsm.wav", "不支持这种音频编码（gsm_ms）"},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(file.filename().string());
    // Failure is the one type caught: another exception escapes and fails the test. The message is
    // searched for as a part of the text, so the decoder may add detail around it.
    try {
      decode_audio_16k_mono(file);
      ADD_FAILURE() << "decoded";
    } catch (const Failure& f) {
      EXPECT_NE(std::string(f.what()).find(message), std::string::npos) << f.what();
    }
  }
}

TEST(AsrDecode, CancelFlagStopsDecoding) {
  TempDir dir;
  fs::path wav = dir / "a.wav";
  run_ok("sox", {"-n", "-r", "16000", "-c", "1", wav.string(), "synth", "1", "sine", "440"});
  // Set before the call, so the result does not depend on how fast a one-second file decodes.
  std::atomic<bool> cancel{true};
  try {
    decode_audio_16k_mono(wav, &cancel);
    ADD_FAILURE() << "decoded";
  } catch (const Failure& f) {
    // The whole text must match here, unlike the messages above, because a cancel is recognised by
    // this constant.
    EXPECT_STREQ(f.what(), kCancelled);
  }
}

TEST(AsrDecode, WavWriterRoundTrips) {
  TempDir dir;
  // 48,007 samples: three seconds and seven more, so a writer that works in round blocks must
  // still write out the rest.
  std::vector<float> samples(16000 * 3 + 7);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * 440.0 * i / 16000));
  samples[10] = 3.0f;  // out of range: clipped, not wrapped
  samples[11] = -3.0f;
  // NaN has no meaning as an integer sample. It has to come back as exact silence, which the check
  // on back[12] asks for.
  samples[12] = NAN;
  fs::path out = dir / "out.wav";
  write_wav_16k_mono(out, samples);
  // The temporary name must be gone once the writer returns, leaving just the finished file.
  EXPECT_FALSE(fs::exists(dir / "out.wav.tmp"));
  // A 44-byte header and two bytes per sample: 44 + 48,007 * 2 = 96,058.
  EXPECT_EQ(fs::file_size(out), 44 + samples.size() * 2);

  auto r = test::run_program("soxi", {out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Sample Rate    : 16000"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Channels       : 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Precision      : 16-bit"), std::string::npos) << r.out;

  std::vector<float> back = decode_audio_16k_mono(out);
  ASSERT_EQ(back.size(), samples.size());
  EXPECT_NEAR(back[10], 1.0f, 1e-3);
  EXPECT_NEAR(back[11], -1.0f, 1e-3);
  EXPECT_EQ(back[12], 0.0f);
  // Starts past the three altered samples. The tolerance of 1/16000 is about two steps of 16-bit
  // audio, so rounding passes but a shift by one sample does not. The stride of 997 is no multiple
  // of the tone's period, so different phases are compared.
  for (size_t i = 100; i < samples.size(); i += 997) EXPECT_NEAR(back[i], samples[i], 1.0 / 16000);

  // The writer reports a missing parent folder and does not create it.
  EXPECT_THROW(write_wav_16k_mono(dir / "no-such-folder" / "x.wav", samples), Failure);
}

// ---------------------------------------------------------------------------------------
// The worker process

struct WorkerRun {
  int exit_code = -1;
  std::string err;
  std::vector<Json> lines;
};

// Starts the real executable with --asr-worker in front of the arguments and splits its standard
// output into JSON lines. Broken output is recorded as a test failure but does not stop the
// parsing, so a caller still sees the exit code, stderr and the lines that could be read.
WorkerRun run_worker(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"--asr-worker"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test::run_program(VERNAIR_BIN, argv);
  WorkerRun w;
  w.exit_code = r.exit_code;
  w.err = r.err;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "last line not terminated";
    // The last line without its newline is still parsed, after the failure above has been noted.
    // start then moves past the end of the text and the loop stops.
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(start, end - start);
    start = end + 1;
    // With exceptions switched off, bad text comes back as a discarded value, so the failure can
    // show the line itself.
    Json j = Json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    if (j.is_discarded()) continue;
    EXPECT_TRUE(j.is_object() && j.contains("type")) << line;
    w.lines.push_back(j);
  }
  return w;
}

// Counts of one, two and five are covered with the entry switch.
TEST(AsrWorker, WrongArgumentCountsAreRefused) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a.wav", "m.bin", "auto"}}) {
    SCOPED_TRACE(args.size());
    WorkerRun w = run_worker(args);
    EXPECT_EQ(w.exit_code, 1);
    // A usage error goes to stderr as plain text and leaves stdout empty, while failures of a
    // proper call are reported as a JSON line on stdout.
    EXPECT_TRUE(w.lines.empty());
    EXPECT_EQ(trim(w.err), "参数错误");
  }
}

TEST(AsrWorker, FailuresEndWithOneErrorLine) {
  TempDir dir;
  fs::path speech = make_speech(dir);
  const std::string model = test::fixture("asr/for-tests-ggml-tiny.bin").string();
  test::write_file(dir / "notes.txt", "just some text, not audio\n");
  test::write_file(dir / "empty.mp3", "");
  test::write_file(dir / "model.txt", "this is not a model\n");
  // A real model file cut short, as an interrupted download leaves it.
  std::string full = test::read_file(model);
  test::write_file(dir / "cut.bin", full.substr(0, full.size() / 2));
  // A header whose sizes are out of bounds.
  std::string bad = full;
  // The four bytes together form one 32-bit value, 0x7f7f7f7f. It is the same in either byte order
  // and stays positive when read as signed. The rest of the file is intact, so the refusal can
  // come from this value alone.
  bad[52] = '\x7f';
  bad[53] = '\x7f';
  bad[54] = '\x7f';
  bad[55] = '\x7f';
  test::write_file(dir / "bad-header.bin", bad);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // Each row spoils one input and keeps the others good, so the message can be traced to it. These
  // four rows run in both builds: a missing model file has to be reported even when no engine is
  // compiled in.
  std::vector<Case> cases = {
      {"missing audio", {(dir / "nope.wav").string(), model, "auto", ""}, "找不到音频文件"},
      {"text as audio", {(dir / "notes.txt").string(), model, "auto", ""}, "无法读取音频文件"},
      {"zero-length audio", {(dir / "empty.mp3").string(), model, "auto", ""}, "音频文件是空的"},
      {"missing model", {speech.string(), (dir / "none.bin").string(), "auto", ""}, "找不到识别模型文件"},
  };
#ifdef VERNAIR_HAVE_WHISPER
  for (const char* f : {"model.txt", "cut.bin", "bad-header.bin"})
    cases.push_back({f, {speech.string(), (dir / f).string(), "en", ""}, "识别模型文件无效或已损坏"});
  cases.push_back({"unknown language", {speech.string(), model, "klingon", ""}, "不支持的识别语言"});
#else
  cases.push_back({"no engine", {speech.string(), model, "auto", ""}, "whisper.cpp"});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRun w = run_worker(c.args);
    EXPECT_EQ(w.exit_code, 1) << w.err;
    // Exactly one line also means that no progress was reported before the error: the inputs and
    // the model are checked first.
    ASSERT_EQ(w.lines.size(), 1u);
    EXPECT_EQ(w.lines[0].value("type", ""), "error");
    EXPECT_NE(w.lines[0].value("message", "").find(c.message), std::string::npos) << w.lines[0].dump();
  }
}

#ifdef VERNAIR_HAVE_WHISPER
// Checks the shape of every line and the order: progress and segments, then one last line.
void expect_well_formed(const WorkerRun& w) {
  // A fatal failure here ends this helper but not its caller, which is why the caller checks the
  // number of lines again before it indexes them.
  ASSERT_FALSE(w.lines.empty());
  // Below any valid share, so a first report of 0.0 passes the strict comparison. From then on
  // each report must be greater than the one before; a repeated value fails.
  double last_progress = -1;
  for (size_t i = 0; i < w.lines.size(); ++i) {
    const Json& l = w.lines[i];
    const std::string type = l.value("type", "");
    // Progress and segment lines must not be last, and done and error must be. Together the two
    // rules demand exactly one closing line.
    const bool last = i + 1 == w.lines.size();
    if (type == "progress") {
      ASSERT_TRUE(l["progress"].is_number()) << l.dump();
      double p = l["progress"].get<double>();
      EXPECT_GE(p, 0.0);
      EXPECT_LE(p, 1.0);
      EXPECT_GT(p, last_progress) << "progress goes back";
      last_progress = p;
      EXPECT_FALSE(last) << "no final line";
    } else if (type == "segment") {
      ASSERT_TRUE(l["start"].is_number() && l["end"].is_number() && l["text"].is_string()) << l.dump();
      EXPECT_LE(l["start"].get<double>(), l["end"].get<double>());
      EXPECT_FALSE(l["text"].get<std::string>().empty());
      EXPECT_FALSE(last) << "no final line";
    } else if (type == "done") {
      EXPECT_TRUE(last) << "lines after the final one";
      ASSERT_TRUE(l["language"].is_string());
      EXPECT_FALSE(l["language"].get<std::string>().empty());
    } else if (type == "error") {
      EXPECT_TRUE(last) << "lines after the error";
      ASSERT_TRUE(l["message"].is_string());
    } else {
      ADD_FAILURE() << "unknown line " << l.dump();
    }
  }
}

TEST(AsrWorker, RecognitionRunsToTheFinalLine) {
  TempDir dir;
  fs::path speech = make_speech(dir);
  fs::path ogg = dir / "speech.ogg";
  run_ok("sox", {speech.string(), ogg.string()});
  const std::string tiny = test::fixture("asr/for-tests-ggml-tiny.bin").string();
  const std::string tiny_en = test::fixture("asr/for-tests-ggml-tiny.en.bin").string();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string language;  // expected in the final line; empty: any detected one
  };
  // The German row gives a language that does not match the English speech: the final line must
  // carry the language that was asked for, not a detected one. The ogg row also takes compressed
  // audio through the whole worker.
  std::vector<Case> cases = {
      {"wav, detection", {speech.string(), tiny, "auto", ""}, ""},
      {"ogg, given language and prompt", {ogg.string(), tiny, "de", "Podcast, 播客, Gespräch"}, "de"},
      {"english-only model", {speech.string(), tiny_en, "en", "Hello."}, "en"},
  };
  if (auto jfk = jfk_sample()) cases.push_back({"jfk mp3", {jfk->string(), tiny, "en", ""}, "en"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRun w = run_worker(c.args);
    EXPECT_EQ(w.exit_code, 0) << w.err;
    expect_well_formed(w);
    // Fatal, because the last check reads the line before the final one and would otherwise index
    // before the start.
    ASSERT_GE(w.lines.size(), 2u);
    EXPECT_EQ(w.lines.front().value("type", ""), "progress");
    EXPECT_EQ(w.lines.front()["progress"].get<double>(), 0.0);
    const Json& done = w.lines.back();
    EXPECT_EQ(done.value("type", ""), "done");
    if (!c.language.empty()) {
      EXPECT_EQ(done.value("language", ""), c.language);
    }
    // Full progress has to be reported straight before the done line. A segment in that place has
    // no progress field, so the default of -1.0 makes the check fail.
    EXPECT_EQ(w.lines[w.lines.size() - 2].value("progress", -1.0), 1.0);
  }
}
#endif

}  // namespace
}  // namespace vernair
