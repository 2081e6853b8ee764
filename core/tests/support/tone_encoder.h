// Writes test audio with FFmpeg's own encoders (the `ffmpeg` command is not installed):
// a 440 Hz tone at half scale, encoded into the container the file extension names.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace vernair::test {

// The length is counted in samples per channel, so 48000 at a rate of 48000 is one second, mono or
// stereo. Failures throw after the FFmpeg objects are freed.
inline void encode_tone(const std::filesystem::path& path, const char* encoder, int rate,
                        int channels, long samples, int bit_rate = 96000) {
  auto check = [&](int rc, const char* what) {
    if (rc < 0) throw std::runtime_error(std::string("encode_tone: ") + what + " failed for " + path.string());
  };
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
  if (!codec) throw std::runtime_error(std::string("encode_tone: no encoder ") + encoder);
  AVFormatContext* oc = nullptr;
  check(avformat_alloc_output_context2(&oc, nullptr, nullptr, path.c_str()), "container");
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Used on both the normal and the failing path. The file is closed only if avio_open got as far
  // as setting pb.
  auto cleanup = [&] {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&enc);
    if (oc && oc->pb) avio_closep(&oc->pb);
    avformat_free_context(oc);
  };
  try {
    AVStream* st = avformat_new_stream(oc, nullptr);
    enc->sample_rate = rate;
    av_channel_layout_default(&enc->ch_layout, channels);
    // Takes the first sample format the encoder lists. The fill loop below handles float, 16-bit
    // and 32-bit samples, planar or interleaved, and throws for others.
    enc->sample_fmt = codec->sample_fmts[0];
    enc->bit_rate = bit_rate;
    enc->time_base = AVRational{1, rate};
    // Some containers keep the codec's setup data in their own header instead of in the stream.
    // The encoder has to know this before it is opened.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(enc, codec, nullptr), "encoder");
    check(avcodec_parameters_from_context(st->codecpar, enc), "parameters");
    st->time_base = enc->time_base;
    check(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), "open");
    check(avformat_write_header(oc, nullptr), "header");

    auto write_packets = [&] {
      // One frame sent may yield no packet or several, so this takes packets until the encoder has
      // none ready.
      while (avcodec_receive_packet(enc, pkt) == 0) {
        // Writing the header may have changed the stream's time base, so packet times are
        // converted from the encoder's.
        av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
        pkt->stream_index = st->index;
        check(av_interleaved_write_frame(oc, pkt), "write");
      }
    };
    // Encoders that take frames of any length report 0, and 1024 is used for them.
    const int frame_size = enc->frame_size > 0 ? enc->frame_size : 1024;
    const AVSampleFormat sf = enc->sample_fmt;
    const bool planar = av_sample_fmt_is_planar(sf);
    const AVSampleFormat packed = av_get_packed_sample_fmt(sf);
    for (long done = 0; done < samples;) {
      // The last frame holds the rest: 2500 samples in frames of 1024 go out as 1024, 1024 and
      // 452.
      const int n = static_cast<int>(std::min<long>(frame_size, samples - done));
      frame->nb_samples = n;
      frame->format = sf;
      frame->sample_rate = rate;
      av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
      check(av_frame_get_buffer(frame, 0), "frame");
      for (int i = 0; i < n; ++i) {
        // The phase follows the position in the whole tone, not in the frame, so the wave has no
        // jump where frames meet.
        const double v = 0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(done + i) / rate);
        for (int c = 0; c < channels; ++c) {
          // Planar formats have one buffer per channel, interleaved ones a single buffer: in
          // stereo, sample 3 of channel 1 sits at index 3 * 2 + 1 = 7.
          uint8_t* base = frame->extended_data[planar ? c : 0];
          const int idx = planar ? i : i * channels + c;
          switch (packed) {
            case AV_SAMPLE_FMT_FLT: reinterpret_cast<float*>(base)[idx] = static_cast<float>(v); break;
            case AV_SAMPLE_FMT_S16: reinterpret_cast<int16_t*>(base)[idx] = static_cast<int16_t>(v * 32767); break;
            case AV_SAMPLE_FMT_S32: reinterpret_cast<int32_t*>(base)[idx] = static_cast<int32_t>(v * 2147483647.0); break;
            default: throw std::runtime_error("encode_tone: unexpected sample format");
          }
        }
      }
      // With a time base of 1/rate, the timestamp is simply the number of samples before this
      // frame.
      frame->pts = done;
      check(avcodec_send_frame(enc, frame), "encode");
      write_packets();
      // Lets go of this frame's buffer so that the next round can set up the same AVFrame afresh.
      av_frame_unref(frame);
      done += n;
    }
    // A null frame tells the encoder that the input has ended. The packets it held back must be
    // written before the trailer.
    avcodec_send_frame(enc, nullptr);
    write_packets();
    check(av_write_trailer(oc), "trailer");
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
}

}  // namespace vernair::test
