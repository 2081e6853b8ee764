// Local speech recognition: audio decoding to 16 kHz mono and the worker process that
// `vernair --asr-worker AUDIO MODEL LANGUAGE PROMPT` runs.
//
// Worker protocol: one compact JSON object per line on standard output, in this order.
//   {"type":"progress","progress":0.25}
//       share of the audio recognised so far, 0 to 1; the first one (0.0) is written once
//       the audio is decoded and the model is loaded, then whenever the share grows.
//   {"type":"segment","start":1.5,"end":4.0,"text":"Hello there."}
//       one recognised line as soon as it appears; times in seconds from the start of the
//       audio, text trimmed and never empty.
//   {"type":"done","language":"en"}
//       last line of a finished job: the language used, or the one detected for "auto".
//       Exit code 0.
//   {"type":"error","message":"找不到识别模型文件"}
//       last line of a failed job, a Chinese text to show as it stands. Exit code 1.
// A wrong argument count writes "参数错误" to standard error (no JSON) and exits 1.
// Diagnostics of the recognition library go to standard error only.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace vernair {

inline constexpr int kAsrSampleRate = 16000;

// Decodes the first audio stream of a file (MP3, AAC, FLAC, Vorbis, Opus, PCM or ADPCM in
// MP4, Matroska/WebM, Ogg, WAV or a bare MP3/AAC/FLAC stream) to 16 kHz mono float samples.
// Throws Failure with a Chinese message when the file cannot be read; kCancelled when
// `cancel` becomes true while decoding.
std::vector<float> decode_audio_16k_mono(const std::filesystem::path& file,
                                         const std::atomic<bool>* cancel = nullptr);

// Writes samples as a 16 kHz mono 16-bit PCM WAV file (through a temporary name, so a
// reader never sees half a file). Throws Failure when it cannot be written.
void write_wav_16k_mono(const std::filesystem::path& file, const std::vector<float>& samples);

// Runs one recognition job; args are everything after the switch (exactly four: audio path,
// model path, language or "auto", initial prompt). Answers the process exit code.
int asr_worker_main(const std::vector<std::string>& args);

}  // namespace vernair
