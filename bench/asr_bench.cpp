// Speech recognition figures: decoding speed of long episode audio, and the worker process
// against whisper.cpp's own command-line example on the same audio and model.
//   asr_bench [--minutes N] [--runs N] [--keep]   (--keep leaves the made files in place)
// No real speech model can be fetched here, so the comparison uses a model of the tiny
// architecture with random weights, written in whisper.cpp's file format.
#include "asr/asr.h"
#include "../core/tests/support/tone_encoder.h"

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Two measurements share one scratch directory that main creates and normally removes. The first
// encodes tones to compressed files and times decode_audio_16k_mono on them inside this process.
// The second, compiled only when both whisper macros are defined, writes a model of random weights
// and then times two child programs on it through timed_run, which hands them this process's
// environment. Figures go to standard output; a missed target is printed beside its figure and
// does not change the exit code.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes a copy because it sorts. The list must not be empty, which main ensures by raising the run
// count to at least 1. With an even count it answers the upper middle value: for 4 runs, index 2
// of the sorted times.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void bench_decoding(const fs::path& dir, int minutes) {
  struct Kind {
    const char* label;
    const char* file;
    const char* encoder;
    int rate, channels, bit_rate;
  };
  const Kind kinds[] = {
      {"MP3 128 kbit/s 44.1 kHz stereo", "episode.mp3", "libmp3lame", 44100, 2, 128000},
      {"AAC (MP4) 128 kbit/s 44.1 kHz stereo", "episode.m4a", "aac", 44100, 2, 128000},
  };
  // Kept as a double because it is both the sample count's factor and the dividend of the speed.
  // At the default 60 minutes it is 3600, so 44.1 kHz gives 158,760,000 samples per channel.
  const double secs = minutes * 60.0;
  for (const auto& k : kinds) {
    fs::path file = dir / k.file;
    auto t0 = Clock::now();
    vernair::test::encode_tone(file, k.encoder, k.rate, k.channels, static_cast<long>(secs * k.rate),
                               k.bit_rate);
    std::printf("  made %d min of %s in %.1f s (%.0f MB)\n", minutes, k.label, seconds_since(t0),
                fs::file_size(file) / 1e6);
    std::vector<double> times;
    size_t n = 0;
    // The faster of two runs is reported, so a first run slowed by cold caches does not set the
    // figure.
    for (int run = 0; run < 2; ++run) {
      t0 = Clock::now();
      n = vernair::decode_audio_16k_mono(file).size();
      times.push_back(seconds_since(t0));
    }
    double best = *std::min_element(times.begin(), times.end());
    // Speed is audio length over decoding time: 3600 s decoded in 18 s is exactly the 200x target.
    std::printf("decode %-38s %7.2f s for %.0f s of audio: %6.0fx real time (target >= 200x), "
                "%zu samples\n",
                k.label, best, secs, secs / best, n);
  }
}

#if defined(VERNAIR_WHISPER_CLI) && defined(VERNAIR_BIN)

// IEEE half precision from single precision (round to nearest even is not needed for
// random weights; truncation keeps the value within a half-unit).
uint16_t to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  // Moves the exponent from single precision's bias of 127 to half precision's 15. For 1.0f the
  // stored exponent 127 becomes 15 and the mantissa is 0, giving 0x3C00.
  const int32_t exp = static_cast<int32_t>((x >> 23) & 0xff) - 127 + 15;
  const uint32_t mant = x & 0x7fffffu;
  // Magnitudes below 2^-14 would need a subnormal half; they become a zero that keeps its sign.
  if (exp <= 0) return static_cast<uint16_t>(sign);
  // Too large for a half: answers the largest finite value, 65504, with the sign, so no infinity
  // or NaN gets into the weights.
  if (exp >= 31) return static_cast<uint16_t>(sign | 0x7bffu);
  return static_cast<uint16_t>(sign | static_cast<uint32_t>(exp) << 10 | mant >> 13);
}

// The header, mel filters and vocabulary of the test model (the tiny architecture),
// followed by every tensor the tiny model has, filled with small random values.
void write_random_tiny_model(const fs::path& fixture, const fs::path& out) {
  std::ifstream in(fixture, std::ios::binary);
  std::string head((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first twelve 32-bit integers of the file, 48 bytes. They are copied out, changed and
  // copied back with memcpy, which avoids reading integers through a char pointer. The tensor
  // shapes below come from these numbers, so they agree with the header that is written.
  int32_t h[12];
  std::memcpy(h, head.data(), sizeof h);
  const int n_vocab = h[1], n_audio_ctx = h[2], state = h[3], n_audio_layer = h[5],
            n_text_ctx = h[6], n_text_layer = h[9], n_mels = h[10];
  h[11] = 1;  // 16-bit weights, like the published tiny model
  std::memcpy(head.data(), h, sizeof h);

  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o.write(head.data(), static_cast<std::streamsize>(head.size()));
  // A fixed seed makes each run of the benchmark draw the same sequence of weights, so times from
  // different runs can be compared.
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  // Appends one tensor record: number of dimensions, name length, element type (1 for 16-bit, 0
  // for 32-bit), the dimensions, the name without a terminator, then the values. The loader reads
  // the records in sequence, so this field order must not change. Each value is offset plus noise
  // within plus or minus scale.
  auto tensor = [&](const std::string& name, std::vector<int32_t> ne, bool half, float scale,
                    float offset = 0.0f) {
    const int32_t dims = static_cast<int32_t>(ne.size());
    const int32_t len = static_cast<int32_t>(name.size());
    const int32_t type = half ? 1 : 0;
    o.write(reinterpret_cast<const char*>(&dims), 4);
    o.write(reinterpret_cast<const char*>(&len), 4);
    o.write(reinterpret_cast<const char*>(&type), 4);
    long count = 1;
    for (int32_t d : ne) {
      o.write(reinterpret_cast<const char*>(&d), 4);
      count *= d;
    }
    o.write(name.data(), len);
    std::vector<char> buf;
    buf.reserve(static_cast<size_t>(count) * (half ? 2 : 4));
    for (long i = 0; i < count; ++i) {
      float v = offset + scale * noise(rng);
      if (half) {
        uint16_t b = to_half(v);
        buf.insert(buf.end(), reinterpret_cast<char*>(&b), reinterpret_cast<char*>(&b) + 2);
      } else {
        buf.insert(buf.end(), reinterpret_cast<char*>(&v), reinterpret_cast<char*>(&v) + 4);
      }
    }
    o.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  };
  // Scaling by one over the square root of the width keeps sums over a whole row of weights near
  // the size of their inputs. For a width of 384 it is about 0.051.
  const float w = 1.0f / std::sqrt(static_cast<float>(state));
  // Writes the tensors of one transformer block. The prefix p ends in a dot, so names come out
  // like "decoder.blocks.0.cross_attn.query.weight". Only decoder blocks pass cross as true, which
  // adds a second attention set that looks at the encoder's output.
  auto block = [&](const std::string& p, bool cross) {
    const std::vector<std::string> parts =
        cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"};
    // Normalisation weights are drawn around 1.0, here 0.95 to 1.05, so the layer roughly passes
    // its input on; around 0 it would wipe the signal out.
    tensor(p + "mlp_ln.weight", {state}, false, 0.05f, 1.0f);
    tensor(p + "mlp_ln.bias", {state}, false, 0.02f);
    tensor(p + "mlp.0.weight", {state, 4 * state}, true, w);
    tensor(p + "mlp.0.bias", {4 * state}, false, 0.02f);
    tensor(p + "mlp.2.weight", {4 * state, state}, true, w / 2);
    tensor(p + "mlp.2.bias", {state}, false, 0.02f);
    for (const auto& a : parts) {
      tensor(p + a + "_ln.weight", {state}, false, 0.05f, 1.0f);
      tensor(p + a + "_ln.bias", {state}, false, 0.02f);
      tensor(p + a + ".query.weight", {state, state}, true, w);
      tensor(p + a + ".query.bias", {state}, false, 0.02f);
      // The key projection has no bias in the Whisper architecture, so none is written for it.
      tensor(p + a + ".key.weight", {state, state}, true, w);
      tensor(p + a + ".value.weight", {state, state}, true, w);
      tensor(p + a + ".value.bias", {state}, false, 0.02f);
      tensor(p + a + ".out.weight", {state, state}, true, w);
      tensor(p + a + ".out.bias", {state}, false, 0.02f);
    }
  };
  tensor("encoder.positional_embedding", {state, n_audio_ctx}, false, 0.1f);
  tensor("encoder.conv1.weight", {3, n_mels, state}, true, 0.1f);
  tensor("encoder.conv1.bias", {1, state}, false, 0.02f);
  tensor("encoder.conv2.weight", {3, state, state}, true, w);
  tensor("encoder.conv2.bias", {1, state}, false, 0.02f);
  tensor("encoder.ln_post.weight", {state}, false, 0.05f, 1.0f);
  tensor("encoder.ln_post.bias", {state}, false, 0.02f);
  for (int i = 0; i < n_audio_layer; ++i) block("encoder.blocks." + std::to_string(i) + ".", false);
  tensor("decoder.positional_embedding", {state, n_text_ctx}, false, 0.1f);
  tensor("decoder.token_embedding.weight", {state, n_vocab}, true, 0.1f);
  tensor("decoder.ln.weight", {state}, false, 0.05f, 1.0f);
  tensor("decoder.ln.bias", {state}, false, 0.02f);
  for (int i = 0; i < n_text_layer; ++i) block("decoder.blocks." + std::to_string(i) + ".", true);
}

// Runs a program with its output thrown away; answers the wall time, or -1 on failure.
double timed_run(const std::vector<std::string>& argv_s) {
  // The pointers refer to the strings in argv_s, which outlive the child's start. The closing null
  // is required by posix_spawn, and the const_cast only satisfies its parameter type.
  std::vector<char*> argv;
  for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid;
  // Takes argv[0] as a path and does not search PATH. Failure comes back as the return value, not
  // through errno.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double t = seconds_since(t0);
  // The time covers the child's whole life, including start-up and model loading. Death by a
  // signal or a non-zero exit code counts as failure, so a quick crash cannot pass for a quick
  // run.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

void bench_worker_against_cli(const fs::path& dir, int runs) {
  fs::path audio = fs::path(VERNAIR_WHISPER_DIR) / "samples" / "jfk.mp3";
  fs::path model = dir / "ggml-tiny-random.bin";
  write_random_tiny_model(fs::path(VERNAIR_FIXTURES) / "asr" / "for-tests-ggml-tiny.bin", model);
  std::printf("  random tiny model: %.0f MB; audio: %s\n", fs::file_size(model) / 1e6,
              audio.filename().c_str());
  // The same settings on both sides: greedy decoding, English, the worker's thread count.
  const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) - 1, 1, 8);
  const std::vector<std::string> worker = {VERNAIR_BIN, "--asr-worker", audio.string(),
                                           model.string(), "en", ""};
  // "-bs 1" sets a beam of one, and "-np" stops the example printing anything but its results.
  const std::vector<std::string> cli = {VERNAIR_WHISPER_CLI, "-m", model.string(), "-f",
                                        audio.string(), "-l", "en", "-t", std::to_string(threads),
                                        "-bs", "1", "-np"};
  std::vector<double> tw, tc;
  for (int i = 0; i < runs; ++i) {  // interleaved, so drifts in machine load hit both
    double a = timed_run(worker), b = timed_run(cli);
    // One failed run ends the comparison without a ratio, since the lists would no longer hold
    // matching pairs.
    if (a < 0 || b < 0) {
      std::printf("worker vs cli: a run failed (worker %s, cli %s)\n", a < 0 ? "failed" : "ok",
                  b < 0 ? "failed" : "ok");
      return;
    }
    tw.push_back(a);
    tc.push_back(b);
  }
  const double w = median(tw), c = median(tc);
  const double wb = *std::min_element(tw.begin(), tw.end()), cb = *std::min_element(tc.begin(), tc.end());
  std::printf("worker vs whisper-cli (%d threads, %d runs each): median worker %.2f s, cli %.2f s, "
              "ratio %.3f; best worker %.2f s, cli %.2f s, ratio %.3f (target <= 1.10)\n",
              threads, runs, w, c, w / c, wb, cb, wb / cb);
}

#endif

}  // namespace

int main(int argc, char** argv) {
  int minutes = 60, runs = 5;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Unknown arguments, and an option with its value missing, are ignored. A value that is not a
    // number reads as 0 and is raised to 1.
    if (a == "--keep") keep = true;
    else if (a == "--minutes" && i + 1 < argc) minutes = std::max(1, std::atoi(argv[++i]));
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vernair-asr-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  try {
    bench_decoding(dir, minutes);
#if defined(VERNAIR_WHISPER_CLI) && defined(VERNAIR_BIN)
    bench_worker_against_cli(dir, runs);
#else
    std::printf("worker vs whisper-cli: skipped (built without whisper.cpp)\n");
#endif
  } catch (const std::exception& e) {
    std::printf("bench failed: %s\n", e.what());
    if (!keep) fs::remove_all(dir);
    return 1;
  }
  if (keep)
    std::printf("files kept in %s\n", dir.c_str());
  else
    fs::remove_all(dir);
  return 0;
}
