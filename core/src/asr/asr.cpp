#include "asr/asr.h"

#include "asr/av_library.h"

#include "base/common.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>


#ifdef VERNAIR_HAVE_WHISPER
#include <whisper.h>
#endif

namespace vernair {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Audio decoding

namespace {

struct FormatCloser {
  void operator()(AVFormatContext* f) const { av().avformat_close_input(&f); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { av().avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av().av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av().av_frame_free(&f); }
};
struct SwrFreer {
  void operator()(SwrContext* s) const { av().swr_free(&s); }
};

// Containers and codecs the decoder accepts. Episode audio comes from outside, so only
// plain local files are opened: playlist-like demuxers (HLS, concat) could otherwise make
// the decoder read other files or the network on the file's say-so.
constexpr const char* kFormatWhitelist = "mov,mp4,m4a,matroska,webm,ogg,wav,mp3,aac,flac";

bool codec_supported(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_OPUS:
      return true;
    default:
      break;
  }
  // FFmpeg numbers all PCM variants, then all ADPCM variants, in two consecutive blocks.
  return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_AMR_NB;
}

int interrupt_cb(void* opaque) {
  auto* cancel = static_cast<const std::atomic<bool>*>(opaque);
  return cancel && cancel->load() ? 1 : 0;
}

// Resamples decoded frames into the output; rebuilt when a stream changes its layout,
// rate or sample format midway (chained Ogg streams do).
class Resampler {
 public:
  explicit Resampler(std::vector<float>& out) : out_(out) {}

  void feed(const AVFrame* f) {
    AVChannelLayout layout{};
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av().av_channel_layout_check(&f->ch_layout) == 0)
      av().av_channel_layout_default(&layout, f->ch_layout.nb_channels > 0 ? f->ch_layout.nb_channels : 1);
    else
      av().av_channel_layout_copy(&layout, &f->ch_layout);
    if (!swr_ || f->format != fmt_ || f->sample_rate != rate_ ||
        av().av_channel_layout_compare(&layout, &layout_) != 0) {
      flush();
      AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
      SwrContext* s = nullptr;
      if (av().swr_alloc_set_opts2(&s, &mono, AV_SAMPLE_FMT_FLT, kAsrSampleRate, &layout,
                              static_cast<AVSampleFormat>(f->format), f->sample_rate, 0,
                              nullptr) < 0 ||
          // Mixing down must not push correlated channels past full scale (stereo would
          // otherwise reach 1.41): scale the matrix so its weights add up to at most one.
          av().av_opt_set_double(s, "rematrix_maxval", 1.0, 0) < 0 || av().swr_init(s) < 0) {
        av().swr_free(&s);
        av().av_channel_layout_uninit(&layout);
        fail("无法解码这个音频文件（无法转换采样率）");
      }
      swr_.reset(s);
      fmt_ = f->format;
      rate_ = f->sample_rate;
      av().av_channel_layout_uninit(&layout_);
      layout_ = layout;
    } else {
      av().av_channel_layout_uninit(&layout);
    }
    convert(const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
  }

  // Drains the samples the resampler still holds.
  void flush() {
    if (swr_) convert(nullptr, 0);
  }

  ~Resampler() { av().av_channel_layout_uninit(&layout_); }

 private:
  void convert(const uint8_t** in, int n_in) {
    int room = av().swr_get_out_samples(swr_.get(), n_in);
    if (room <= 0) return;
    size_t old = out_.size();
    out_.resize(old + static_cast<size_t>(room));
    auto* dst = reinterpret_cast<uint8_t*>(out_.data() + old);
    int n = av().swr_convert(swr_.get(), &dst, room, in, n_in);
    out_.resize(old + static_cast<size_t>(std::max(n, 0)));
  }

  std::vector<float>& out_;
  std::unique_ptr<SwrContext, SwrFreer> swr_;
  int fmt_ = -1;
  int rate_ = 0;
  AVChannelLayout layout_{};
};

}  // namespace

std::vector<float> decode_audio_16k_mono(const fs::path& file, const std::atomic<bool>* cancel) {
  av().av_log_set_level(AV_LOG_ERROR);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) fail("找不到音频文件");
  if (fs::file_size(file, ec) == 0) fail("音频文件是空的");

  AVFormatContext* raw = av().avformat_alloc_context();
  if (!raw) fail("内存不足，无法解码音频");
  raw->interrupt_callback.callback = interrupt_cb;
  raw->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(cancel);
  AVDictionary* opts = nullptr;
  av().av_dict_set(&opts, "protocol_whitelist", "file", 0);
  av().av_dict_set(&opts, "format_whitelist", kFormatWhitelist, 0);
  // "file:" keeps a colon in the name from being read as another protocol.
  std::string url = "file:" + file.string();
  int rc = av().avformat_open_input(&raw, url.c_str(), nullptr, &opts);
  av().av_dict_free(&opts);
  if (rc < 0) {
    if (cancel && cancel->load()) fail(kCancelled);
    fail("无法读取音频文件（不是支持的音频格式）");
  }
  std::unique_ptr<AVFormatContext, FormatCloser> input(raw);
  if (av().avformat_find_stream_info(input.get(), nullptr) < 0) {
    if (cancel && cancel->load()) fail(kCancelled);
    fail("无法读取音频文件（文件已损坏）");
  }

  const int stream_index = av().av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream_index < 0) fail("文件里没有音轨");
  AVStream* stream = input->streams[stream_index];
  const AVCodecID codec_id = stream->codecpar->codec_id;
  const AVCodec* codec = codec_supported(codec_id) ? av().avcodec_find_decoder(codec_id) : nullptr;
  if (!codec) fail(fmt("不支持这种音频编码（{}）", av().avcodec_get_name(codec_id)));
  for (unsigned i = 0; i < input->nb_streams; ++i)
    if (static_cast<int>(i) != stream_index) input->streams[i]->discard = AVDISCARD_ALL;

  std::unique_ptr<AVCodecContext, CodecFreer> dec(av().avcodec_alloc_context3(codec));
  if (!dec || av().avcodec_parameters_to_context(dec.get(), stream->codecpar) < 0 ||
      av().avcodec_open2(dec.get(), codec, nullptr) < 0)
    fail("无法解码这个音频文件");

  std::vector<float> out;
  if (input->duration > 0) {
    // Room for the stated length up front (capped, the header may lie) saves regrowing.
    double secs = std::min(static_cast<double>(input->duration) / AV_TIME_BASE, 6.0 * 3600);
    out.reserve(static_cast<size_t>(secs * kAsrSampleRate) + kAsrSampleRate);
  }
  Resampler resampler(out);
  std::unique_ptr<AVPacket, PacketFreer> pkt(av().av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av().av_frame_alloc());
  if (!pkt || !frame) fail("内存不足，无法解码音频");

  auto drain = [&] {
    while (true) {
      int r = av().avcodec_receive_frame(dec.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) return;  // a damaged frame: skip it, keep the rest of the audio
      if (frame->nb_samples > 0) resampler.feed(frame.get());
      av().av_frame_unref(frame.get());
    }
  };

  while (true) {
    if (cancel && cancel->load()) fail(kCancelled);
    int r = av().av_read_frame(input.get(), pkt.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      if (cancel && cancel->load()) fail(kCancelled);
      break;  // a read error: keep what was decoded up to it
    }
    if (pkt->stream_index == stream_index) {
      // A damaged packet (common in long MP3s) is skipped rather than failing the job.
      av().avcodec_send_packet(dec.get(), pkt.get());
      drain();
    }
    av().av_packet_unref(pkt.get());
  }
  av().avcodec_send_packet(dec.get(), nullptr);
  drain();
  resampler.flush();

  if (out.empty()) fail("音频文件里没有声音数据");
  return out;
}

void write_wav_16k_mono(const fs::path& file, const std::vector<float>& samples) {
  const uint64_t data_bytes = samples.size() * 2;
  if (data_bytes > 0xFFFFFFFFull - 36) fail("音频太长，无法写成 WAV 文件");
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    if (!o) fail(fmt("无法写入音频文件：{}", file.string()));
    auto u32 = [&](uint32_t v) {
      unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
      o.write(reinterpret_cast<const char*>(b), 4);
    };
    auto u16 = [&](uint16_t v) {
      unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
      o.write(reinterpret_cast<const char*>(b), 2);
    };
    o.write("RIFF", 4);
    u32(static_cast<uint32_t>(36 + data_bytes));
    o.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(kAsrSampleRate);
    u32(kAsrSampleRate * 2);
    u16(2);
    u16(16);
    o.write("data", 4);
    u32(static_cast<uint32_t>(data_bytes));
    std::vector<unsigned char> buf;
    buf.reserve(1 << 16);
    for (size_t i = 0; i < samples.size(); ++i) {
      float x = samples[i];
      if (!std::isfinite(x)) x = 0;
      auto v = static_cast<int16_t>(std::lrint(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
      auto u = static_cast<uint16_t>(v);
      buf.push_back(static_cast<unsigned char>(u));
      buf.push_back(static_cast<unsigned char>(u >> 8));
      if (buf.size() >= (1 << 16)) {
        o.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
        buf.clear();
      }
    }
    o.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    o.flush();
    if (!o) {
      o.close();
      std::error_code ec;
      fs::remove(tmp, ec);
      fail(fmt("无法写入音频文件：{}", file.string()));
    }
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    fail(fmt("无法写入音频文件：{}", file.string()));
  }
}

// ---------------------------------------------------------------------------------------
// The worker

namespace {

void emit_line(const Json& line) {
  std::string text = dump_json(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void emit_error(const std::string& message) {
  Json line = Json::object();
  line["type"] = "error";
  line["message"] = message;
  emit_line(line);
}

#ifdef VERNAIR_HAVE_WHISPER

// The recognition library trusts the model file's sizes and counts; a damaged or foreign
// file would make it allocate without bound or write past its buffers. This walks the
// file's structure (header, mel filters, vocabulary, tensor records) against the file
// size first, so only a well-formed file reaches it.
bool model_file_well_formed(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const int64_t size = static_cast<int64_t>(in.tellg());
  in.seekg(0);
  int64_t pos = 0;
  auto i32 = [&](int32_t& v) {
    unsigned char b[4];
    if (!in.read(reinterpret_cast<char*>(b), 4)) return false;
    v = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                             static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
    pos += 4;
    return true;
  };
  auto skip = [&](int64_t n) {
    if (n < 0 || pos + n > size) return false;
    in.seekg(n, std::ios::cur);
    pos += n;
    return static_cast<bool>(in);
  };
  auto within = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };

  int32_t magic = 0;
  if (!i32(magic) || static_cast<uint32_t>(magic) != 0x67676d6cu) return false;  // "ggml"
  int32_t h[11];
  for (auto& v : h)
    if (!i32(v)) return false;
  const int32_t n_vocab = h[0], n_audio_ctx = h[1], n_audio_state = h[2], n_audio_head = h[3],
                n_audio_layer = h[4], n_text_ctx = h[5], n_text_state = h[6], n_text_head = h[7],
                n_text_layer = h[8], n_mels = h[9];
  if (!within(n_vocab, 1, 200000) || !within(n_audio_ctx, 1, 8192) ||
      !within(n_audio_state, 1, 8192) || !within(n_audio_head, 1, 256) ||
      !within(n_audio_layer, 1, 256) || !within(n_text_ctx, 1, 8192) ||
      !within(n_text_state, 1, 8192) || !within(n_text_head, 1, 256) ||
      !within(n_text_layer, 1, 256) || !within(n_mels, 1, 512) || h[10] < 0)
    return false;
  if (n_audio_state != n_text_state || n_audio_state % n_audio_head != 0 ||
      n_text_state % n_text_head != 0)
    return false;

  int32_t n_mel = 0, n_fft = 0;
  if (!i32(n_mel) || !i32(n_fft) || !within(n_mel, 0, 512) || !within(n_fft, 0, 4096)) return false;
  if (!skip(int64_t{n_mel} * n_fft * 4)) return false;

  int32_t words = 0;
  if (!i32(words) || !within(words, 0, 200000)) return false;
  for (int32_t i = 0; i < words; ++i) {
    int32_t len = 0;
    if (!i32(len) || !within(len, 0, 4096) || !skip(len)) return false;
  }

  // Tensor records until the end; the library stops at fewer than 12 bytes left.
  while (size - pos >= 12) {
    int32_t n_dims = 0, name_len = 0, ttype = 0;
    if (!i32(n_dims) || !i32(name_len) || !i32(ttype)) return false;
    if (!within(n_dims, 1, 4) || !within(name_len, 1, 1024) || !within(ttype, 0, GGML_TYPE_COUNT - 1))
      return false;
    const auto type = static_cast<ggml_type>(ttype);
    const int64_t type_size = static_cast<int64_t>(ggml_type_size(type));
    const int64_t block = ggml_blck_size(type);
    if (type_size <= 0 || block <= 0) return false;
    int64_t elements = 1;
    for (int32_t d = 0; d < n_dims; ++d) {
      int32_t ne = 0;
      if (!i32(ne) || ne <= 0) return false;
      elements *= ne;
      if (elements > (int64_t{1} << 34)) return false;
    }
    // The library counts elements in 32 bits.
    if (elements > INT32_MAX || elements % block != 0) return false;
    if (!skip(name_len) || !skip(elements / block * type_size)) return false;
  }
  return true;
}

// Library diagnostics: warnings and errors to standard error, the chatter dropped.
void whisper_log(ggml_log_level level, const char* text, void*) {
  static bool last_shown = false;
  bool show = level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR ||
              (level == GGML_LOG_LEVEL_CONT && last_shown);
  if (level != GGML_LOG_LEVEL_CONT) last_shown = show;
  if (show) std::fputs(text, stderr);
}

struct RunState {
  int last_percent = -1;
  std::string carry;  // the start of a character that the previous segment cut in two
};

// Length of `s` without a trailing, incomplete UTF-8 sequence.
size_t complete_utf8_prefix(const std::string& s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

void on_progress(whisper_context*, whisper_state*, int percent, void* user) {
  auto* rs = static_cast<RunState*>(user);
  percent = std::clamp(percent, 0, 100);
  if (percent <= rs->last_percent) return;
  rs->last_percent = percent;
  Json line = Json::object();
  line["type"] = "progress";
  line["progress"] = percent / 100.0;
  emit_line(line);
}

void on_segments(whisper_context*, whisper_state* state, int n_new, void* user) {
  auto* rs = static_cast<RunState*>(user);
  const int total = whisper_full_n_segments_from_state(state);
  for (int i = std::max(0, total - n_new); i < total; ++i) {
    // Tokens are byte pieces, so a segment can end inside a multi-byte character; its
    // first bytes move on to the next segment instead of turning into U+FFFD.
    std::string raw = rs->carry + whisper_full_get_segment_text_from_state(state, i);
    size_t keep = complete_utf8_prefix(raw);
    rs->carry = raw.substr(keep);
    raw.resize(keep);
    std::string text = trim(lossy_utf8(raw));
    if (text.empty()) continue;
    Json line = Json::object();
    line["type"] = "segment";
    // The library counts time in hundredths of a second.
    line["start"] = static_cast<double>(whisper_full_get_segment_t0_from_state(state, i)) / 100.0;
    line["end"] = static_cast<double>(whisper_full_get_segment_t1_from_state(state, i)) / 100.0;
    line["text"] = text;
    emit_line(line);
  }
}

int recognition_threads() {
  // Leave one core to the interface; beyond eight the CPU backend gains little.
  int n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n - 1, 1, 8);
}

struct ContextFreer {
  void operator()(whisper_context* c) const { whisper_free(c); }
};

int run_job(const std::string& audio, const std::string& model, const std::string& language,
            const std::string& prompt) {
  whisper_log_set(whisper_log, nullptr);
  const bool auto_language = language.empty() || language == "auto";
  if (!auto_language && whisper_lang_id(language.c_str()) < 0) {
    emit_error(fmt("不支持的识别语言：{}", language));
    return 1;
  }
  std::error_code ec;
  if (!fs::is_regular_file(model, ec)) {
    emit_error("找不到识别模型文件");
    return 1;
  }
  if (!model_file_well_formed(model)) {
    emit_error("识别模型文件无效或已损坏，请重新下载");
    return 1;
  }

  std::vector<float> samples = decode_audio_16k_mono(audio);
  if (samples.size() > static_cast<size_t>(INT32_MAX)) {  // the library counts in int
    emit_error("音频太长，无法识别");
    return 1;
  }

  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  std::unique_ptr<whisper_context, ContextFreer> ctx;
  try {
    ctx.reset(whisper_init_from_file_with_params(model.c_str(), cparams));
  } catch (const std::bad_alloc&) {
    emit_error("内存不足，无法加载识别模型");
    return 1;
  } catch (const std::exception&) {
    ctx.reset();
  }
  if (!ctx) {
    emit_error("识别模型文件无效或已损坏，请重新下载");
    return 1;
  }

  RunState rs;
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = recognition_threads();
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.print_special = false;
  p.translate = false;
  p.language = auto_language ? "auto" : language.c_str();
  p.initial_prompt = prompt.empty() ? nullptr : prompt.c_str();
  p.new_segment_callback = on_segments;
  p.new_segment_callback_user_data = &rs;
  p.progress_callback = on_progress;
  p.progress_callback_user_data = &rs;

  on_progress(ctx.get(), nullptr, 0, &rs);
  int rc;
  try {
    rc = whisper_full(ctx.get(), p, samples.data(), static_cast<int>(samples.size()));
  } catch (const std::bad_alloc&) {
    emit_error("内存不足，识别中断");
    return 1;
  }
  if (rc != 0) {
    emit_error(fmt("识别失败（{}）", rc));
    return 1;
  }
  on_progress(ctx.get(), nullptr, 100, &rs);

  int lang_id = whisper_full_lang_id(ctx.get());
  const char* lang = lang_id >= 0 ? whisper_lang_str(lang_id) : nullptr;
  Json done = Json::object();
  done["type"] = "done";
  done["language"] = lang ? std::string(lang) : (auto_language ? std::string("auto") : language);
  emit_line(done);
  return 0;
}

#else

int run_job(const std::string& audio, const std::string& model, const std::string&,
            const std::string&) {
  // Same order of checks as the full build, so the audio and model messages agree.
  std::error_code ec;
  if (!fs::is_regular_file(model, ec)) {
    emit_error("找不到识别模型文件");
    return 1;
  }
  decode_audio_16k_mono(audio);
  emit_error("这个版本没有内置本地语音识别（构建时缺少 whisper.cpp）");
  return 1;
}

#endif

}  // namespace

int asr_worker_main(const std::vector<std::string>& args) {
  if (args.size() != 4) {
    std::fputs("参数错误\n", stderr);
    return 1;
  }
  try {
    return run_job(args[0], args[1], args[2], args[3]);
  } catch (const Failure& f) {
    emit_error(f.what());
  } catch (const std::bad_alloc&) {
    emit_error("内存不足，识别中断");
  } catch (const std::exception& e) {
    emit_error(fmt("识别失败：{}", e.what()));
  }
  return 1;
}

}  // namespace vernair
