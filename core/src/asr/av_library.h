// FFmpeg's decoding libraries, opened the first time audio is decoded. Linked directly they
// would load at every start, some sixty libraries with them, for a decoder most sessions
// never run.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace vernair {

#define VERNAIR_AV_FUNCTIONS(X)                                                                     \
  X(av_channel_layout_check) X(av_channel_layout_compare) X(av_channel_layout_copy)                \
  X(av_channel_layout_default) X(av_channel_layout_uninit) X(av_dict_free) X(av_dict_set)          \
  X(av_find_best_stream) X(av_frame_alloc) X(av_frame_free) X(av_frame_unref) X(av_log_set_level)  \
  X(av_opt_set_double) X(av_packet_alloc) X(av_packet_free) X(av_packet_unref) X(av_read_frame)    \
  X(avcodec_alloc_context3) X(avcodec_find_decoder) X(avcodec_free_context) X(avcodec_get_name)    \
  X(avcodec_open2) X(avcodec_parameters_to_context) X(avcodec_receive_frame)                       \
  X(avcodec_send_packet) X(avformat_alloc_context) X(avformat_close_input)                         \
  X(avformat_find_stream_info) X(avformat_open_input) X(swr_alloc_set_opts2) X(swr_convert)        \
  X(swr_free) X(swr_get_out_samples) X(swr_init)

// The functions the decoder calls, by their own names.
struct AvLibrary {
#define VERNAIR_AV_MEMBER(name) decltype(&::name) name = nullptr;
  VERNAIR_AV_FUNCTIONS(VERNAIR_AV_MEMBER)
#undef VERNAIR_AV_MEMBER
};

// Opens the libraries once, with the major versions the build was compiled against; throws
// Failure when they or one of the functions cannot be found.
const AvLibrary& av();

}  // namespace vernair
