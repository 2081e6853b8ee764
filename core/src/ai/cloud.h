// Cloud AI services reached over HTTP: the model lists of language-model providers and
// speech synthesis for read-aloud.
//
// Everything here blocks its calling thread; run it from a task.
#pragma once

#include "base/commands.h"
#include "base/common.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vernair {

// A mono 16-bit PCM WAV file (44-byte header, then the samples) of samples nominally in
// -1..1; values outside are clamped, NaN becomes silence.
std::string pcm_to_wav(const float* samples, size_t count, uint32_t sample_rate);

// The standard reason phrase of an HTTP status ("Unauthorized"), "<unknown status code>"
// for a code without one.
std::string status_reason(long status);

// The model ids a provider offers, sorted, without duplicates.
std::vector<std::string> list_provider_models(const Provider& provider);

// Speech synthesis: the WAV file of the spoken text as Base64. The key is read under
// `key_name`, falling back to `fallback_key_name` when that entry cannot be read.
std::string speak_text(const std::string& text, const std::string& voice, const std::optional<std::string>& resource,
                       const std::string& key_name = "tts.doubao", const std::string& fallback_key_name = "asr.doubao");

}  // namespace vernair
