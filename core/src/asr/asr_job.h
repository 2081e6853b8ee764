// The transcription job behind `transcribe`: shared transcript first, then the episode's
// audio, one recognition engine (the worker process, CrispASR or a cloud service), the
// clean-up and the one writer.
#pragma once

#include "library/transcript.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vernair {

// The program started with `--asr-worker`: this executable, unless replaced (tests run the
// job inside a test binary and point it at the application).
std::filesystem::path asr_worker_program();
void set_asr_worker_program(const std::filesystem::path& program);

// CrispASR, from the data folder's `bin` or the tool search path; nullopt when missing.
std::optional<std::filesystem::path> find_crispasr(const std::filesystem::path& data_dir);

// One line of CrispASR's output: a timed line "[00:00:01.000 --> 00:00:04.200]  text",
// a progress report ("… progress = 40%"), or untimed text.
struct CrispLine {
  enum class Kind { Segment, Progress, Text, Other } kind = Kind::Other;
  Segment segment;
  double progress = 0;
  std::string text;
};
CrispLine parse_crisp_line(std::string_view line);

}  // namespace vernair
