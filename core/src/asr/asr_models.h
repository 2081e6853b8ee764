// Speech models: the built-in catalogue, the model files in the data folder's `models`,
// copies that other applications keep, and downloads from the model hub or its mirror.
#pragma once

#include "base/app.h"
#include "base/common.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vernair {

// The program that runs a model: the worker (whisper.cpp models in ggml form) or
// CrispASR (Qwen3-ASR in GGUF form).
enum class AsrEngine { Whisper, Qwen3 };

struct ModelEntry {
  std::string id;
  std::string name;  // Chinese display texts
  std::string note;
  int size_mb = 0;
  std::string file;      // file name in the models folder
  std::string hub_path;  // path on the model hub and its mirror, from "/"
  AsrEngine engine = AsrEngine::Whisper;
  std::optional<uint64_t> bytes;  // exact size, when known
  std::string sha1;               // lower-case hex digests, when known
  std::string sha256;
};

const std::vector<ModelEntry>& model_catalogue();
const ModelEntry* find_catalogue_model(const std::string& id);

std::filesystem::path models_dir(const std::filesystem::path& data_dir);

// A model id as the transcription job needs it.
struct ResolvedModel {
  std::string id;
  std::string name;
  AsrEngine engine = AsrEngine::Whisper;
  std::filesystem::path path;  // where the file is (or would be, when not installed)
  bool installed = false;
  std::optional<std::string> from;  // another application whose copy is used
};

// A catalogue id or "file:" + a file name in the models folder; nullopt for an unknown
// id (including a file name that could leave the folder).
std::optional<ResolvedModel> resolve_model(const std::filesystem::path& data_dir, const std::string& id);

// Whether a name can only mean a file directly inside the models folder.
bool plain_model_file_name(const std::string& name);

// Downloads an entry into the models folder as `file` + ".part", checks its size and
// digests when the entry has them, and only then renames it. Mirror first or hub first,
// the other one after a failure. Emits `model-download`. Throws Failure.
void download_catalogue_model(AppHandle& app, AppState& s, const ModelEntry& entry, bool mirror_first,
                              const std::atomic<bool>& cancel);

// Forgets the scan of other applications' folders.
void forget_model_scan();

}  // namespace vernair
