// Offline episode downloads: the streamed download to a ".part" file and the
// download_episode command (a podcast's audio over HTTP, a YouTube video's through yt-dlp).
#include "base/commands.h"
#include "library/library.h"
#include "net/net.h"
#include "media/offline.h"
#include "library/storage.h"
#include "media/ytdlp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace vernair {

namespace fs = std::filesystem;

namespace {

bool is_2xx(long status) { return status >= 200 && status < 300; }

// Closes the descriptor and removes the ".part" file unless the download was completed.
struct PartFile {
  fs::path path;
  int fd = -1;
  bool keep = false;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (!keep) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
};

std::optional<uint64_t> announced_size(const HttpResponse& r) {
  // A coded body arrives decoded, so its announced size says nothing about what we get.
  auto enc = r.headers.find("content-encoding");
  if (enc != r.headers.end() && !enc->second.empty() && to_lower_ascii(enc->second) != "identity") return std::nullopt;
  auto it = r.headers.find("content-length");
  if (it == r.headers.end() || it->second.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : it->second) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

[[noreturn]] void fail_write(int err) { fail(fmt("无法写入下载文件：{}", std::strerror(err))); }

}  // namespace

uint64_t download_with_progress(const std::string& url, const fs::path& dest, const std::atomic<bool>* cancel,
                                const ByteProgress& on_progress, std::string* content_type) {
  if (cancel && cancel->load()) fail(kCancelled);
  PartFile part;
  part.path = dest;
  part.path += ".part";
  // A fresh file of our own: whatever lies under the name (a left-over, or a link planted
  // to make the download overwrite another file) goes first and is never followed.
  ::unlink(part.path.c_str());
  part.fd = ::open(part.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (part.fd < 0) fail_write(errno);

  long status = 0;
  bool head = false;
  std::optional<uint64_t> total;
  uint64_t received = 0;
  int write_error = 0;

  HttpRequest req;
  req.url = url;
  req.options.cancel = cancel;
  req.options.max_body = 0;
  req.options.connect_timeout = std::chrono::seconds(20);
  req.options.read_timeout = std::chrono::seconds(60);
  req.on_head = [&](const HttpResponse& r) {
    head = true;
    status = r.status;
    if (is_2xx(status)) total = announced_size(r);
    if (content_type)
      if (auto it = r.headers.find("content-type"); it != r.headers.end()) *content_type = it->second;
  };
  // The client hands over small pieces; the file gets them in larger writes.
  std::string buffer;
  constexpr size_t kFlushAt = size_t{1} << 20;
  buffer.reserve(kFlushAt);
  auto flush = [&] {
    std::string_view data = buffer;
    while (!data.empty()) {
      ssize_t n = ::write(part.fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = errno;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    buffer.clear();
    return true;
  };
  req.on_chunk = [&](std::string_view data) {
    if (!is_2xx(status)) return false;  // an error page is not the media
    buffer.append(data);
    received += data.size();
    if (buffer.size() >= kFlushAt && !flush()) return false;
    if (on_progress) on_progress(received, total);
    return true;
  };

  HttpResponse resp;
  try {
    resp = http_request(req);
  } catch (const NetFailure& e) {
    // The body had begun and then broke off: what we have is not the whole file.
    if (head && is_2xx(status) && e.error.kind == NetError::Kind::Request) fail("下载不完整");
    throw;
  }
  if (!write_error && is_2xx(resp.status)) flush();
  if (write_error) fail_write(write_error);
  if (!is_2xx(resp.status)) fail(fmt("下载失败（{}）", resp.status));
  if (total && received != *total) fail("下载不完整");
  if (cancel && cancel->load()) fail(kCancelled);

  // On disk before it gets the name that says "complete".
  if (::fsync(part.fd) != 0) fail_write(errno);
  int fd = part.fd;
  part.fd = -1;
  if (::close(fd) != 0) fail_write(errno);
  std::error_code ec;
  fs::rename(part.path, dest, ec);
  if (ec) fail(fmt("无法保存下载文件：{}", ec.message()));
  part.keep = true;
  return received;
}

namespace {

// The media files a player here takes, by extension and by type.
struct MediaKind {
  const char* ext;
  std::initializer_list<const char*> types;
};
const MediaKind kMediaKinds[] = {
    {"mp3", {"audio/mpeg", "audio/mp3", "audio/x-mp3", "audio/mpeg3", "audio/x-mpeg"}},
    {"m4a", {"audio/mp4", "audio/x-m4a", "audio/m4a", "audio/aacp"}},
    {"m4b", {}},
    {"aac", {"audio/aac", "audio/x-aac"}},
    {"ogg", {"audio/ogg", "application/ogg", "audio/vorbis"}},
    {"oga", {}},
    {"opus", {"audio/opus"}},
    {"wav", {"audio/wav", "audio/x-wav", "audio/wave", "audio/vnd.wave"}},
    {"flac", {"audio/flac", "audio/x-flac"}},
    {"webm", {"audio/webm", "video/webm"}},
    {"weba", {}},
    {"mka", {"audio/x-matroska"}},
    {"mp4", {"video/mp4"}},
    {"m4v", {"video/x-m4v"}},
    {"mov", {"video/quicktime"}},
    {"mkv", {"video/x-matroska"}},
};

}  // namespace

std::string media_extension(const std::string& url, const std::string& content_type) {
  std::string_view u = url;
  if (auto cut = u.find_first_of("?#"); cut != std::string_view::npos) u = u.substr(0, cut);
  if (auto scheme = u.find("://"); scheme != std::string_view::npos) {
    u = u.substr(scheme + 3);
    auto slash = u.find('/');
    u = slash == std::string_view::npos ? std::string_view() : u.substr(slash);
  }
  auto slash = u.rfind('/');
  std::string_view name = slash == std::string_view::npos ? u : u.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    std::string ext = to_lower_ascii(name.substr(dot + 1));
    for (const auto& k : kMediaKinds)
      if (ext == k.ext) return ext;
  }
  std::string type = to_lower_ascii(trim(content_type.substr(0, content_type.find(';'))));
  for (const auto& k : kMediaKinds)
    for (const char* t : k.types)
      if (type == t) return k.ext;
  return "mp3";
}

bool usable_as_file_stem(const std::string& id) {
  if (id.empty() || id[0] == '.') return false;
  return id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

namespace {

// Offline events, at most one per percent or per 250 ms, so a fast download does not flood
// the page.
class OfflineEvents {
 public:
  OfflineEvents(AppHandle& app, std::string id) : app_(app), id_(std::move(id)) {}

  void progress(std::optional<double> fraction) {
    auto now = std::chrono::steady_clock::now();
    if (fraction) fraction = std::clamp(*fraction, 0.0, 1.0);
    bool due = !sent_ || now - at_ >= std::chrono::milliseconds(250) ||
               (fraction && (!last_ || *fraction - *last_ >= 0.01));
    if (!due) return;
    send(fraction);
    at_ = now;
  }

  void done() {
    if (!sent_ || last_ != std::optional<double>(1.0)) send(1.0);
  }

 private:
  void send(std::optional<double> fraction) {
    app_.emit("offline", Json{{"episodeId", id_}, {"progress", fraction ? Json(*fraction) : Json(nullptr)}});
    sent_ = true;
    last_ = fraction;
  }

  AppHandle& app_;
  std::string id_;
  bool sent_ = false;
  std::optional<double> last_;
  std::chrono::steady_clock::time_point at_;
};

}  // namespace

namespace cmd {

Json download_episode(AppHandle& app, AppState& s, const std::string& episode_id) {
  auto ep = s.with_db([&](Db& db) { return episode_by_id(db, episode_id); });
  if (!ep) fail("节目不存在");
  // The id names the file; one that could leave the folder or hide the file is not used.
  if (!usable_as_file_stem(ep->id)) fail("这集的 id 不能用作文件名，无法下载");
  std::string audio = ep->audio_url ? trim(*ep->audio_url) : "";
  std::string video = ep->video_id ? trim(*ep->video_id) : "";
  if (audio.empty() && video.empty()) fail("这集没有音频地址");

  // Two downloads of one episode would write the same ".part" file.
  std::string job_id = "dl:" + ep->id;
  if (s.jobs.contains(job_id)) fail("这一集正在下载");
  JobGuard job(s, job_id);

  fs::path dir = s.data_dir / "downloads";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fail(fmt("无法创建下载文件夹：{}", ec.message()));

  OfflineEvents events(app, ep->id);
  fs::path file;
  if (!audio.empty()) {
    // Named after the address first; when the address names no media file the answer's
    // type decides, and the finished file is renamed to match.
    file = dir / (ep->id + "." + media_extension(audio));
    std::string type;
    download_with_progress(
        audio, file, job.flag().get(),
        [&](uint64_t got, std::optional<uint64_t> total) {
          events.progress(total && *total > 0 ? std::optional<double>(double(got) / double(*total)) : std::nullopt);
        },
        &type);
    fs::path typed = dir / (ep->id + "." + media_extension(audio, type));
    if (typed != file) {
      fs::rename(file, typed, ec);
      if (ec) fail(fmt("无法保存下载文件：{}", ec.message()));
      file = typed;
    }
  } else {
    file = download_youtube_audio(s.data_dir, video, dir / ep->id, job.flag().get(),
                                  [&](std::optional<double> f) { events.progress(f); });
  }
  auto record = download_record_of(file);
  if (!record) fail("下载的文件读不到");
  events.done();
  return to_json(*record);
}

}  // namespace cmd

}  // namespace vernair
