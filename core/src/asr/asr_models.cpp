// The speech-model catalogue, the models folder and other applications' copies, and the
// model commands.
#include "asr/asr_models.h"

#include "base/commands.h"
#include "base/model.h"
#include "media/offline.h"
#include "base/services.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

namespace vernair {

namespace fs = std::filesystem;

namespace {

// The leading slash matters because the download appends this path directly to a service base
// address.
std::string whisper_path(const std::string& file) { return "/ggerganov/whisper.cpp/resolve/main/" + file; }

}  // namespace

// Built on the first call and constant afterwards, so pointers into it stay valid for the rest of
// the program. The values after the engine are the exact byte size, SHA-1 and SHA-256; nullopt or
// an empty string means that value is not compared after a download.
const std::vector<ModelEntry>& model_catalogue() {
  // Digests as the whisper.cpp project publishes them for its converted models.
  static const std::vector<ModelEntry> c = {
      {"qwen3-asr", "Qwen3-ASR", "中英文都很准，推荐", 960, "qwen3-asr-0.6b-q8_0.gguf",
       "/cstr/qwen3-asr-0.6b-GGUF/resolve/main/qwen3-asr-0.6b-q8_0.gguf", AsrEngine::Qwen3, std::nullopt, "", ""},
      {"whisper-tiny", "Whisper Tiny", "最小最快，准确度一般", 75, "ggml-tiny.bin", whisper_path("ggml-tiny.bin"),
       AsrEngine::Whisper, std::nullopt, "bd577a113a864445d4c299885e0cb97d4ba92b5f", ""},
      {"whisper-base", "Whisper Base", "小巧，适合试用", 142, "ggml-base.bin", whisper_path("ggml-base.bin"),
       AsrEngine::Whisper, std::nullopt, "465707469ff3a37a2b9b8d8f89f2f99de7299dac", ""},
      {"whisper-small", "Whisper Small", "速度和准确度均衡", 466, "ggml-small.bin", whisper_path("ggml-small.bin"),
       AsrEngine::Whisper, std::nullopt, "55356645c2b361a969dfd0ef2c5a50d530afd8d5", ""},
      {"whisper-medium", "Whisper Medium", "更准，需要较多内存", 1533, "ggml-medium.bin",
       whisper_path("ggml-medium.bin"), AsrEngine::Whisper, std::nullopt, "fd9727b6e1217c2f614f9b698455c4ffd82463b4",
       ""},
      {"whisper-large-v3-turbo-q5", "Whisper Large v3 Turbo（量化版）", "多语言很准，体积小一半", 547,
       "ggml-large-v3-turbo-q5_0.bin", whisper_path("ggml-large-v3-turbo-q5_0.bin"), AsrEngine::Whisper,
       std::nullopt, "e050f7970618a659205450ad97eb95a18d69c9ee", ""},
      {"whisper-large-v3-turbo", "Whisper Large v3 Turbo", "多语言最准，需要较多内存和时间", 1624,
       "ggml-large-v3-turbo.bin", whisper_path("ggml-large-v3-turbo.bin"), AsrEngine::Whisper, std::nullopt,
       "4af2b29d7ec73d781377bfd1758ca957a807e941", ""},
  };
  return c;
}

// Returns a pointer into the static catalogue, so the caller must not free it; null means the id
// is not a catalogue id.
const ModelEntry* find_catalogue_model(const std::string& id) {
  for (auto& m : model_catalogue())
    if (m.id == id) return &m;
  return nullptr;
}

fs::path models_dir(const fs::path& data_dir) { return data_dir / "models"; }

bool plain_model_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // An embedded NUL is refused because a std::string can carry one while system calls end the path
  // there. Two dots are refused anywhere, so "a..b.bin" fails as well as "../b.bin".
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos || name.find("..") != std::string::npos)
    return false;
  return true;
}

namespace {

// Follows symbolic links, so a link to a regular file counts. Any error, including a missing file,
// gives false instead of an exception.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool ends_with(const std::string& s, std::string_view tail) {
  // The size test must come first: with a tail longer than the string, the unsigned subtraction
  // would wrap and compare would throw.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A file of the models folder that can be a model: not hidden, not a partial download.
bool model_file_candidate(const std::string& name) {
  if (name.empty() || name[0] == '.' || ends_with(name, ".part") || ends_with(name, ".tmp")) return false;
  std::string lower = to_lower_ascii(name);
  return ends_with(lower, ".bin") || ends_with(lower, ".gguf");
}

AsrEngine engine_of_file(const std::string& name) {
  std::string lower = to_lower_ascii(name);
  // Needs both the suffix and the word: "My-Qwen3.GGUF" gives Qwen3, while "qwen3.bin" and
  // "other.gguf" give Whisper.
  return ends_with(lower, ".gguf") && lower.find("qwen3") != std::string::npos ? AsrEngine::Qwen3 : AsrEngine::Whisper;
}

// ---- other applications' folders --------------------------------------------------------

struct FoundCopy {
  std::string app;
  std::string file;  // catalogue file name it matches
  fs::path path;
};

struct Elsewhere {
  std::string app;
  std::string format;
};

// Copies can be used in place by resolve_entry; elsewhere entries are only reported to the user
// through asr_elsewhere.
struct ScanResult {
  std::vector<FoundCopy> copies;
  std::vector<Elsewhere> elsewhere;
};

std::mutex g_scan_mutex;
// Guarded by g_scan_mutex. Nullopt means not scanned yet, which differs from a scan that found
// nothing.
std::optional<ScanResult> g_scan;

fs::path home_dir() {
  const char* h = std::getenv("HOME");
  // An unset, empty or relative HOME gives an empty path, which makes the scan return nothing
  // instead of searching below the working directory.
  return h && *h == '/' ? fs::path(h) : fs::path();
}

// Calls fn for each direct entry, without descending. A missing or unreadable folder yields no
// calls, and an error while advancing ends the loop quietly, so callers need not test that the
// folder exists.
template <class F> void each_entry(const fs::path& dir, F&& fn) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) fn(*it);
}

void add_copy(ScanResult& r, const std::string& app, const fs::path& file) {
  std::string name = file.filename().string();
  // Only exact catalogue file names of Whisper entries are taken, so a renamed model in another
  // application's folder is ignored.
  for (auto& m : model_catalogue())
    if (m.engine == AsrEngine::Whisper && m.file == name && is_file(file)) {
      for (auto& c : r.copies)
        if (c.file == name) return;  // the first application found keeps it
      r.copies.push_back({app, name, file});
    }
}

void add_elsewhere(ScanResult& r, const std::string& app, const std::string& format) {
  // Several matching folders of one application, such as two sizes of the same model, collapse
  // into one row.
  for (auto& e : r.elsewhere)
    if (e.app == app && e.format == format) return;
  r.elsewhere.push_back({app, format});
}

ScanResult scan_other_apps() {
  ScanResult r;
  fs::path home = home_dir();
  if (home.empty()) return r;
  // Buzz keeps whisper.cpp models in the same form under their usual names.
  each_entry(home / ".cache" / "Buzz" / "models", [&](const fs::directory_entry& e) { add_copy(r, "Buzz", e.path()); });
  // The Hugging Face cache: the whisper.cpp repository's files are usable as they are;
  // Qwen3-ASR there is the original checkpoint, which CrispASR cannot read.
  fs::path hub = home / ".cache" / "huggingface" / "hub";
  // Each snapshot is a folder of its own, hence the nested walk. The files in it are usually links
  // into the cache's blob store, which is_file follows.
  each_entry(hub / "models--ggerganov--whisper.cpp" / "snapshots", [&](const fs::directory_entry& snap) {
    each_entry(snap.path(), [&](const fs::directory_entry& e) { add_copy(r, "Hugging Face", e.path()); });
  });
  each_entry(hub, [&](const fs::directory_entry& e) {
    std::string n = to_lower_ascii(e.path().filename().string());
    // rfind with position 0 is a prefix test: "models--Qwen--Qwen3-ASR-0.6B" matches once lowered,
    // whatever follows the prefix.
    if (n.rfind("models--qwen--qwen3-asr", 0) == 0) add_elsewhere(r, "Hugging Face", "safetensors");
  });
  each_entry(home / ".cache" / "modelscope" / "hub" / "models" / "Qwen", [&](const fs::directory_entry& e) {
    std::string n = to_lower_ascii(e.path().filename().string());
    if (n.rfind("qwen3-asr", 0) == 0) add_elsewhere(r, "ModelScope", "safetensors");
  });
  return r;
}

ScanResult current_scan() {
  // The lock is held during the scan itself, so simultaneous first callers wait and share one
  // result. A copy is returned so that callers can loop over it without the lock while drop_copy
  // changes the cached one.
  std::lock_guard g(g_scan_mutex);
  if (!g_scan) g_scan = scan_other_apps();
  return *g_scan;
}

// The other application's copy is no longer used (its file stays where it is).
void drop_copy(const std::string& file) {
  std::lock_guard g(g_scan_mutex);
  if (!g_scan) return;
  auto& c = g_scan->copies;
  c.erase(std::remove_if(c.begin(), c.end(), [&](const FoundCopy& x) { return x.file == file; }), c.end());
}

// The file in the models folder wins over another application's copy. When neither exists, path
// still names the place in the models folder and installed stays false.
ResolvedModel resolve_entry(const fs::path& data_dir, const ModelEntry& m, const ScanResult& scan) {
  ResolvedModel r{m.id, m.name, m.engine, models_dir(data_dir) / m.file, false, std::nullopt};
  if (is_file(r.path)) {
    r.installed = true;
    return r;
  }
  for (auto& c : scan.copies)
    if (c.file == m.file && is_file(c.path)) {
      r.path = c.path;
      r.installed = true;
      r.from = c.app;
    }
  return r;
}

int size_mb_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  // Adding half a mebibyte before the shift rounds to the nearest one: 1,572,864 bytes (1.5 MiB)
  // plus 524,288 is 2,097,152, which gives 2. An unreadable size gives 0.
  return ec ? 0 : static_cast<int>((n + (1 << 19)) >> 20);
}

}  // namespace

std::optional<ResolvedModel> resolve_model(const fs::path& data_dir, const std::string& id) {
  // A catalogue id gives a result even when its file is absent, so callers must look at installed
  // before using path.
  if (auto* m = find_catalogue_model(id)) return resolve_entry(data_dir, *m, current_scan());
  if (id.rfind("file:", 0) != 0) return std::nullopt;
  std::string name = id.substr(5);
  // Five characters are the length of "file:". The name is checked before it is joined to the
  // folder: "file:../x.bin" leaves "../x.bin", which is refused.
  if (!plain_model_file_name(name) || !model_file_candidate(name)) return std::nullopt;
  ResolvedModel r{id, name, engine_of_file(name), models_dir(data_dir) / name, false, std::nullopt};
  r.installed = is_file(r.path);
  if (!r.installed) return std::nullopt;  // a file id names a file that is there
  return r;
}

void forget_model_scan() {
  std::lock_guard g(g_scan_mutex);
  g_scan.reset();
}

// ---- downloads ------------------------------------------------------------------------

namespace {

// Lets unique_ptr release the OpenSSL contexts on every way out of file_digests, including the
// exceptions thrown by fail.
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Digests of a file, read in pieces (models are hundreds of megabytes).
std::pair<std::string, std::string> file_digests(const fs::path& p, const std::atomic<bool>& cancel) {
  // Both digests are computed in one pass over the file, and returned with SHA-1 first.
  std::unique_ptr<EVP_MD_CTX, MdFree> s1(EVP_MD_CTX_new()), s256(EVP_MD_CTX_new());
  if (!s1 || !s256 || !EVP_DigestInit_ex(s1.get(), EVP_sha1(), nullptr) ||
      !EVP_DigestInit_ex(s256.get(), EVP_sha256(), nullptr))
    fail("无法校验下载的模型");
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("无法校验下载的模型");
  std::vector<char> buf(1 << 20);
  while (in) {
    if (cancel.load()) fail(kCancelled);
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count. A 2.5 MiB file is hashed as 1, 1 and 0.5 MiB; a size that is an exact multiple of the
    // buffer ends with a read of 0.
    auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    EVP_DigestUpdate(s1.get(), buf.data(), n);
    EVP_DigestUpdate(s256.get(), buf.data(), n);
  }
  // Reaching the end also sets eof and fail, so only bad tells a real read error from a normal
  // finish.
  if (in.bad()) fail("无法校验下载的模型");
  auto hex = [](EVP_MD_CTX* c) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(c, out, &len);
    return hex_lower(out, len);
  };
  return {hex(s1.get()), hex(s256.get())};
}

// At most one event per 200 ms, plus the last one.
class ModelEvents {
 public:
  ModelEvents(AppHandle& app, std::string id) : app_(app), id_(std::move(id)) {}
  // `force` for the first and the last event; the first bytes are always shown.
  void progress(uint64_t received, std::optional<uint64_t> total, bool force = false) {
    auto now = std::chrono::steady_clock::now();
    // Until some bytes have arrived nothing is held back, so the first data shows even right after
    // the forced opening event. Later unforced calls within 200 ms of the last event are dropped.
    if (!force && got_bytes_ && now - at_ < std::chrono::milliseconds(200)) return;
    if (received > 0) got_bytes_ = true;
    app_.emit("model-download",
              Json{{"id", id_}, {"received", received}, {"total", total ? Json(*total) : Json(nullptr)}});
    at_ = now;
  }

 private:
  AppHandle& app_;
  std::string id_;
  bool got_bytes_ = false;
  std::chrono::steady_clock::time_point at_;
};

}  // namespace

void download_catalogue_model(AppHandle& app, AppState& s, const ModelEntry& entry, bool mirror_first,
                              const std::atomic<bool>& cancel) {
  fs::path dir = models_dir(s.data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fail(fmt("无法创建模型文件夹：{}", ec.message()));
  const fs::path dest = dir / entry.file;
  fs::path part = dest;
  part += ".part";

  std::vector<std::string> bases = {service_base("hf-hub"), service_base("hf-mirror")};
  // Only the order changes; the other source remains as the fallback.
  if (mirror_first) std::swap(bases[0], bases[1]);

  ModelEvents events(app, entry.id);
  events.progress(0, entry.bytes, true);
  std::string last_error = "下载失败";
  // Each source is asked once: a file that fails its digest would only come again, and
  // every try costs the whole model's download.
  bool mismatch = false;
  for (auto& base : bases) {
    if (cancel.load()) fail(kCancelled);
    uint64_t got = 0;
    try {
      // download_with_progress finishes "x.part.part" as "x.part": the model itself only
      // gets its name once its size and digests are right.
      got = download_with_progress(base + entry.hub_path, part, &cancel,
                                   [&](uint64_t r, std::optional<uint64_t> t) { events.progress(r, t ? t : entry.bytes); });
    } catch (const Failure& f) {
      // A cancelled download must leave the loop here, otherwise it would be taken for a failed
      // source and the next one would start.
      if (cancel.load() || f.what() == std::string(kCancelled)) fail(kCancelled);
      last_error = f.what();
      // Messages that already begin with the word for download are kept as they are; others are
      // wrapped so that the user sees which action failed.
      if (last_error.rfind("下载", 0) != 0) last_error = fmt("下载失败（{}）", last_error);
      continue;
    } catch (const std::exception& e) {
      last_error = fmt("下载失败（{}）", e.what());
      continue;
    }
    bool ok = true;
    // A wrong size settles the matter, so the slow hashing is skipped.
    if (entry.bytes && got != *entry.bytes) {
      ok = false;
      last_error = "下载不完整";
    } else if (!entry.sha1.empty() || !entry.sha256.empty()) {
      auto [d1, d256] = file_digests(part, cancel);
      if ((!entry.sha1.empty() && d1 != entry.sha1) || (!entry.sha256.empty() && d256 != entry.sha256)) {
        ok = false;
        mismatch = true;
      }
    }
    if (!ok) {
      fs::remove(part, ec);
      continue;
    }
    // The rename stays within one folder, so no data is copied. Since resolve_entry takes the
    // presence of the final name as installed, that name must not appear any earlier.
    fs::rename(part, dest, ec);
    if (ec) {
      fs::remove(part, ec);
      fail(fmt("无法保存模型文件：{}", ec.message()));
    }
    // The received size doubles as the total, so the last event shows completion even when no
    // total was known before.
    events.progress(got, got, true);
    return;
  }
  fs::remove(part, ec);
  // A digest mismatch from either source takes precedence over last_error, even if the other
  // source failed for a different reason.
  if (mismatch) fail("下载的模型文件校验不符，已删除。镜像和模型仓库各试了一次，都没有得到完好的文件，请稍后再试");
  fail(last_error);
}

namespace cmd {

Json asr_models(AppHandle&, AppState& s) {
  // One scan serves the whole list, so all rows come from the same state.
  ScanResult scan = current_scan();
  Json out = Json::array();
  for (auto& m : model_catalogue()) {
    ResolvedModel r = resolve_entry(s.data_dir, m, scan);
    out.push_back(Json{{"id", m.id},
                       {"name", m.name},
                       {"sizeMb", m.size_mb},
                       {"note", m.note},
                       {"installed", r.installed},
                       {"from", r.from ? Json(*r.from) : Json(nullptr)}});
  }
  // Other model files the user put into the folder.
  std::vector<std::string> names;
  each_entry(models_dir(s.data_dir), [&](const fs::directory_entry& e) {
    std::string name = e.path().filename().string();
    if (!model_file_candidate(name) || !is_file(e.path())) return;
    // Catalogue files already have their row above and would otherwise appear twice.
    for (auto& m : model_catalogue())
      if (m.file == name) return;
    names.push_back(name);
  });
  // Directory order is unspecified; sorting keeps the list stable between calls.
  std::sort(names.begin(), names.end());
  for (auto& name : names) {
    out.push_back(Json{{"id", "file:" + lossy_utf8(name)},
                       {"name", lossy_utf8(name)},
                       {"sizeMb", size_mb_of(models_dir(s.data_dir) / name)},
                       {"note", "本机的模型文件"},
                       {"installed", true},
                       {"from", nullptr}});
  }
  return out;
}

Json asr_elsewhere(AppHandle&) {
  Json out = Json::array();
  for (auto& e : current_scan().elsewhere) out.push_back(Json{{"app", e.app}, {"format", e.format}});
  return out;
}

// Only clears the cache; the next command that needs the scan runs it again. This also brings back
// copies that delete_model had dropped, if their files still exist.
Json rescan_models(AppHandle&) {
  forget_model_scan();
  return nullptr;
}

Json delete_model(AppHandle&, AppState& s, const std::string& id) {
  fs::path target;
  if (auto* m = find_catalogue_model(id)) {
    target = models_dir(s.data_dir) / m->file;
    // Without this, the entry could still show as installed through another application's copy
    // after its own file is deleted.
    drop_copy(m->file);
  } else if (id.rfind("file:", 0) == 0 && plain_model_file_name(id.substr(5))) {
    target = models_dir(s.data_dir) / id.substr(5);
  } else {
    fail("未知模型");
  }
  std::error_code ec;
  // symlink_status looks at the link itself, so a link in the models folder is removed without
  // touching its target, and a dangling link can be removed too.
  auto st = fs::symlink_status(target, ec);
  if (ec || !fs::exists(st)) return nullptr;  // already gone
  // fs::remove would delete an empty folder, so directories are refused first.
  if (fs::is_directory(st)) fail("未知模型");
  fs::remove(target, ec);
  if (ec) fail(fmt("无法删除模型文件：{}", ec.message()));
  return nullptr;
}

Json download_model(AppHandle& app, AppState& s, const std::string& id, bool mirror_first) {
  const ModelEntry* m = find_catalogue_model(id);
  if (!m) fail("未知模型");
  // Two downloads of one model would write the same ".part" file.
  static std::mutex start_mutex;
  // The check and the creation of the guard must happen under one lock, or two calls could both
  // pass the check. It is released before the transfer so that other models can start downloading
  // meanwhile.
  std::unique_lock start(start_mutex);
  if (s.jobs.contains("model:" + id)) fail("这个模型正在下载");
  JobGuard job(s, "model:" + id);
  start.unlock();
  download_catalogue_model(app, s, *m, mirror_first, *job.flag());
  return nullptr;
}

}  // namespace cmd

}  // namespace vernair
