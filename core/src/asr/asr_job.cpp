// The transcription job: `transcribe` and its engines.
#include "asr/asr_job.h"

#include "asr/asr.h"
#include "asr/asr_context.h"
#include "asr/asr_models.h"
#include "asr/cloud_asr.h"
#include "base/commands.h"
#include "library/lib.h"
#include "library/library.h"
#include "base/model.h"
#include "media/offline.h"
#include "base/process.h"
#include "transcripts/shared.h"
#include "library/storage.h"
#include "media/ytdlp.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace vernair {

namespace fs = std::filesystem;

namespace {

// Guards g_worker_program, so it may be set and read on different threads.
std::mutex g_worker_mutex;
fs::path g_worker_program;

}  // namespace

// A program set through set_asr_worker_program wins; otherwise the running executable serves as
// its own worker. If the link cannot be read, the link path itself is returned.
fs::path asr_worker_program() {
  {
    std::lock_guard g(g_worker_mutex);
    if (!g_worker_program.empty()) return g_worker_program;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("/proc/self/exe") : exe;
}

void set_asr_worker_program(const fs::path& program) {
  std::lock_guard g(g_worker_mutex);
  // An empty path brings the default back.
  g_worker_program = program;
}

// The copy in the data folder comes before those in the tool search folders. Both tests in
// `usable` are needed, since a directory can pass the X_OK check too. The error code keeps a
// missing file from throwing.
std::optional<fs::path> find_crispasr(const fs::path& data_dir) {
  auto usable = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  fs::path own = data_dir / "bin" / "crispasr";
  if (usable(own)) return own;
  for (auto& dir : tool_search_dirs())
    if (usable(dir / "crispasr")) return dir / "crispasr";
  return std::nullopt;
}

// Sorts one output line into a timed segment, a progress report or plain text. An empty line, or a
// timed line with an unreadable time or no text, gives the default CrispLine, so its brackets
// never end up in the transcript text.
CrispLine parse_crisp_line(std::string_view raw) {
  CrispLine out;
  std::string line = trim(lossy_utf8(raw));
  if (line.empty()) return out;
  if (line[0] == '[') {
    auto arrow = line.find("-->");
    auto close = line.find(']');
    // A bracket without an arrow inside, such as "[music]", is no time range and goes on to the
    // tests below.
    if (arrow != std::string::npos && close != std::string::npos && arrow < close) {
      auto a = parse_cue_time(trim(std::string_view(line).substr(1, arrow - 1)));
      // For "[1.5 --> 4.0] Hi" the arrow is at 5 and the bracket at 12, so this takes 4 characters
      // from position 8: " 4.0".
      auto b = parse_cue_time(trim(std::string_view(line).substr(arrow + 3, close - arrow - 3)));
      std::string text = trim(std::string_view(line).substr(close + 1));
      if (a && b && !text.empty()) {
        out.kind = CrispLine::Kind::Segment;
        // An end before the start is raised to it: 5.0 to 4.0 becomes 5.0 to 5.0, never a negative
        // length.
        out.segment = {*a, std::max(*a, *b), text};
      }
      return out;
    }
  }
  // The marker is 11 characters long and may stand anywhere in the line. "progress =  42%" gives
  // 0.42; without a readable number before the percent sign the line counts as text.
  if (auto p = line.find("progress = "); p != std::string::npos) {
    std::string_view rest = std::string_view(line).substr(p + 11);
    auto pct = rest.find('%');
    if (pct != std::string_view::npos) {
      if (auto v = parse_decimal_strict(trim(rest.substr(0, pct)))) {
        out.kind = CrispLine::Kind::Progress;
        out.progress = std::clamp(*v / 100.0, 0.0, 1.0);
        return out;
      }
    }
  }
  out.kind = CrispLine::Kind::Text;
  out.text = line;
  return out;
}

namespace {

// The `asr` events of one job. Progress within a stage is sent when it moved by a percent
// or 250 ms passed, so a fast engine does not flood the page.
class AsrEvents {
 public:
  // The mutex is needed because the two reader threads of run_recogniser can both report progress.
  // `app` is held by reference and must outlive this object.
  AsrEvents(AppHandle& app, std::string id) : app_(app), id_(std::move(id)) {}

  void stage(const std::string& stage, double progress, const std::optional<std::string>& message = std::nullopt) {
    std::lock_guard g(m_);
    progress = std::clamp(progress, 0.0, 1.0);
    auto now = std::chrono::steady_clock::now();
    // A new stage or message is sent at once, even when progress falls back to 0. Within the same
    // stage and message a lower value is never sent. From 0.50, a step to 0.505 waits for the 250
    // ms while 0.52 goes out directly, and reaching 1.0 is not held back.
    bool due = stage != stage_ || message != message_ || progress - progress_ >= 0.01 ||
               (progress > progress_ && now - at_ >= std::chrono::milliseconds(250)) ||
               (progress == 1.0 && progress_ < 1.0);
    if (!due) return;
    // Updated only when an event is sent, so small steps add up against the last value the page
    // saw.
    stage_ = stage;
    message_ = message;
    progress_ = progress;
    at_ = now;
    send(stage, progress, message, nullptr);
  }

  void segment(const Segment& s) {
    std::lock_guard g(m_);
    // Segments are not throttled, and they carry the progress last sent.
    send("segment", progress_, std::nullopt, segment_json(s));
  }

  void done() {
    std::lock_guard g(m_);
    send("done", 1.0, std::nullopt, nullptr);
  }

 private:
  void send(const std::string& stage, double progress, const std::optional<std::string>& message, Json segment) {
    app_.emit("asr", Json{{"episodeId", id_},
                          {"stage", stage},
                          {"progress", progress},
                          {"message", message ? Json(*message) : Json(nullptr)},
                          {"segment", std::move(segment)}});
  }

  AppHandle& app_;
  std::string id_;
  std::mutex m_;
  std::string stage_;
  std::optional<std::string> message_;
  double progress_ = 0;
  std::chrono::steady_clock::time_point at_;
};

// The job's own folder under `work`, removed with everything in it when the job ends.
class WorkDir {
 public:
  // The folder name depends only on the episode, and its old content is deleted here. The job must
  // therefore be registered first, or it could wipe the folder of a running one.
  WorkDir(const fs::path& data_dir, const std::string& episode_id)
      : path_(data_dir / "work" / ("asr-" + short_hash(episode_id, 16))) {
    std::error_code ec;
    fs::remove_all(path_, ec);  // whatever a crashed run left
    // This call overwrites the error code of the removal, so only a folder that cannot be created
    // fails the job.
    fs::create_directories(path_, ec);
    if (ec) fail(fmt("无法创建临时文件夹：{}", ec.message()));
  }
  ~WorkDir() {
    // The error code form does not throw for file system errors, which matters while another
    // exception is unwinding.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct ChildEnd {
  proc::ExitStatus status;
  std::string err_tail;  // the last lines of standard error
};

// Runs a recogniser: standard output line by line to `on_out`, standard error kept for the
// failure message and passed to `on_err`. The cancel flag is polled every 300 ms; when it is
// set the process group is killed and reaped, and the run fails with "已取消".
ChildEnd run_recogniser(const proc::SpawnOptions& opts, const std::atomic<bool>& cancel,
                        const std::function<void(const std::string&)>& on_out,
                        const std::function<void(const std::string&)>& on_err) {
  proc::Child child;
  try {
    child = proc::Child::spawn(opts);
  } catch (const std::system_error& e) {
    // Turns a failed start into the Failure text that the user sees.
    fail(fmt("无法启动识别程序：{}", e.code().message()));
  }
  child.close_stdin();

  proc::Interrupt stop;
  std::mutex m;
  std::condition_variable cv;
  int readers_done = 0;
  std::string err_tail;
  std::exception_ptr out_error;

  // Runs on one thread per pipe. `on_out` and `on_err` can therefore run at the same time, and
  // both are called without holding `m`, so state they share needs its own lock.
  auto reader = [&](int fd, bool is_out) {
    proc::LineReader r(fd, &stop);
    std::string line;
    while (r.next(line) == proc::LineReader::Status::Line) {
      try {
        if (is_out) {
          on_out(line);
        } else {
          on_err(line);
          std::lock_guard g(m);
          err_tail += line;
          err_tail += '\n';
          // Cuts in lumps instead of at each line: 4100 bytes shrink to the last 2000. The cut may
          // fall inside a line, so only the end of this text is reliable.
          if (err_tail.size() > 4000) err_tail.erase(0, err_tail.size() - 2000);
        }
      } catch (...) {
        std::lock_guard g(m);
        // An exception leaving a thread would end the program. The first one is kept for the
        // caller, and reading goes on so that the recogniser does not block on a full pipe.
        if (!out_error) out_error = std::current_exception();
      }
    }
    std::lock_guard g(m);
    ++readers_done;
    cv.notify_all();
  };
  // Both pipes are drained at the same time. Read one after the other, the child could fill the
  // second and wait forever.
  std::thread out_thread(reader, child.stdout_fd(), true);
  std::thread err_thread(reader, child.stderr_fd(), false);

  bool killed = false;
  std::optional<proc::ExitStatus> st;
  // wait_for gives nothing while the child still runs, so each empty answer is a chance to look at
  // the cancel flag.
  while (!(st = child.wait_for(std::chrono::milliseconds(300)))) {
    if (cancel.load()) {
      child.kill_and_wait();
      st = child.try_wait();
      killed = true;
      break;
    }
  }
  {
    // A helper the recogniser started may still hold the pipes: the readers get a moment
    // for the last lines, then are stopped.
    std::unique_lock g(m);
    // The wait ends early once both readers are done, and a killed run does not wait at all. The
    // lock must be gone before the joins, because a finishing reader takes it to count itself.
    cv.wait_for(g, std::chrono::seconds(killed ? 0 : 2), [&] { return readers_done == 2; });
  }
  // Fired before the joins: a reader blocked on a pipe that a helper keeps open would otherwise
  // never return. The threads use locals of this function, so they must be joined before it
  // leaves.
  stop.fire();
  out_thread.join();
  err_thread.join();
  // The flag is read again because the child may have ended by itself just as the job was
  // cancelled. Cancelling also takes precedence over an error from a callback.
  if (killed || cancel.load()) fail(kCancelled);
  if (out_error) std::rethrow_exception(out_error);
  return {st.value_or(proc::ExitStatus{}), err_tail};
}

// Trailing blank lines are trimmed first, so "a\nb\n\n" gives "b". The cut at 300 bytes can split
// a character, which lossy_utf8 then cleans up.
std::string last_line(const std::string& text) {
  std::string t = trim(text);
  auto nl = t.rfind('\n');
  std::string l = trim(nl == std::string::npos ? t : t.substr(nl + 1));
  if (l.size() > 300) l = lossy_utf8(std::string_view(l).substr(0, 300)) + "…";
  return l;
}

struct Recognised {
  std::vector<Segment> segments;
  std::string language;  // "" = as asked
};

std::vector<std::pair<std::string, std::optional<std::string>>> child_env() {
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string path = tool_path_env();
  if (!path.empty()) env.emplace_back("PATH", path);
  return env;
}

// The whisper engine: this executable as the worker, reporting JSON lines.
Recognised run_whisper_worker(AsrEvents& ev, const fs::path& audio, const ResolvedModel& model,
                              const std::string& language, const RecognitionContext& ctx,
                              const std::atomic<bool>& cancel) {
  proc::SpawnOptions o;
  o.program = asr_worker_program().string();
  // The worker insists on exactly four arguments after the switch, in this order. The prompt is
  // passed even when empty, since leaving it out would make the worker exit with an argument
  // error.
  o.args = {"--asr-worker", audio.string(), model.path.string(), language, ctx.prompt};
  o.env = child_env();
  o.in = proc::Stdio::Null;

  Recognised out;
  std::mutex m;
  std::optional<std::string> error;
  bool finished = false;
  auto on_out = [&](const std::string& line) {
    auto v = parse_json_text(line);
    // Lines that are not JSON objects with a text `type` are skipped, so stray output does not
    // fail the job.
    if (!v || !v->is_object() || !v->contains("type") || !(*v)["type"].is_string()) return;
    const std::string type = (*v)["type"].get<std::string>();
    if (type == "progress" && (*v)["progress"].is_number()) {
      ev.stage("transcribe", (*v)["progress"].get<double>());
    } else if (type == "segment" && (*v)["text"].is_string() && (*v)["start"].is_number() && (*v)["end"].is_number()) {
      Segment s{(*v)["start"].get<double>(), (*v)["end"].get<double>(), (*v)["text"].get<std::string>()};
      {
        std::lock_guard g(m);
        out.segments.push_back(s);
      }
      ev.segment(s);
    } else if (type == "done") {
      // Only this line marks the result as complete; the exit code alone is not enough below.
      std::lock_guard g(m);
      finished = true;
      if ((*v)["language"].is_string()) out.language = (*v)["language"].get<std::string>();
    } else if (type == "error" && (*v)["message"].is_string()) {
      std::lock_guard g(m);
      error = (*v)["message"].get<std::string>();
    }
  };
  ChildEnd end = run_recogniser(o, cancel, on_out, [](const std::string&) {});
  // Comes before the exit code test, because a worker that reports an error also exits with 1 and
  // its own message says more.
  if (error) fail(*error);
  // Exit code 0 without a "done" line also fails, so a transcript that broke off early is not
  // taken as finished.
  if (!finished || end.status.code != 0) {
    if (end.status.signal) fail(fmt("识别进程异常退出（信号 {}）", end.status.signal));
    fail(fmt("识别进程异常退出（退出码 {}）", end.status.code));
  }
  return out;
}

// The Qwen3-ASR engine: CrispASR on a 16 kHz mono WAV.
Recognised run_crispasr(AsrEvents& ev, const fs::path& crispasr, const fs::path& audio, const fs::path& work,
                        const ResolvedModel& model, const std::string& language, const RecognitionContext& ctx,
                        const std::atomic<bool>& cancel) {
  // Decodes the audio to a WAV in the work folder, runs the tool on it and gathers its output.
  // Timed lines become segments at once; plain text is collected and serves only when no timed
  // line came.
  ev.stage("transcribe", 0, "正在解码音频");
  std::vector<float> samples = decode_audio_16k_mono(audio, &cancel);
  // 480000 samples at 16000 per second make 30 seconds.
  const double duration = static_cast<double>(samples.size()) / kAsrSampleRate;
  fs::path wav = work / "audio-16k.wav";
  write_wav_16k_mono(wav, samples);
  samples = {};
  // Stage and progress are unchanged, but the message is gone, so the event is still sent and the
  // decoding note disappears.
  ev.stage("transcribe", 0);

  proc::SpawnOptions o;
  o.program = crispasr.string();
  o.args = {"--backend", "qwen3", "-m", model.path.string(), "-f", wav.string(), "-l", language};
  // The option is left out altogether when there is no prompt.
  if (!ctx.prompt.empty()) {
    o.args.push_back("--prompt");
    o.args.push_back(ctx.prompt);
  }
  o.env = child_env();
  // Files the tool writes to its current folder disappear with the work folder.
  o.cwd = work;
  o.in = proc::Stdio::Null;

  Recognised out;
  std::mutex m;
  std::string text;
  // Handles standard error, where only progress counts. Other lines still reach err_tail and can
  // explain a failure.
  auto progress = [&](const std::string& line) {
    auto l = parse_crisp_line(line);
    if (l.kind == CrispLine::Kind::Progress) ev.stage("transcribe", l.progress);
  };
  auto on_out = [&](const std::string& line) {
    auto l = parse_crisp_line(line);
    if (l.kind == CrispLine::Kind::Segment) {
      {
        std::lock_guard g(m);
        out.segments.push_back(l.segment);
      }
      ev.segment(l.segment);
      // A segment ending at 45 s of 180 s reports 0.25. The test avoids dividing by zero, and
      // stage() clamps an end beyond the audio.
      if (duration > 0) ev.stage("transcribe", l.segment.end / duration);
    } else if (l.kind == CrispLine::Kind::Progress) {
      ev.stage("transcribe", l.progress);
    } else if (l.kind == CrispLine::Kind::Text) {
      std::lock_guard g(m);
      if (!text.empty()) text += ' ';
      text += l.text;
    }
  };
  ChildEnd end = run_recogniser(o, cancel, on_out, progress);
  if (end.status.code != 0) {
    // The last line of standard error is the reason given; the signal or exit code stands in when
    // the tool wrote nothing.
    std::string why = last_line(end.err_tail);
    if (why.empty())
      why = end.status.signal ? fmt("信号 {}", end.status.signal) : fmt("退出码 {}", end.status.code);
    fail(fmt("Qwen3-ASR 识别失败：{}", why));
  }
  // Without timed lines the whole text is spread over the audio sentence by sentence.
  if (out.segments.empty() && !text.empty()) out.segments = split_timed_sentences(text, 0, std::max(duration, 1.0));
  return out;
}

// The episode's audio as a local file: the offline download as it is, else fetched into the
// work folder.
fs::path fetch_audio(AppState& s, AsrEvents& ev, const Episode& ep, const fs::path& work, const std::atomic<bool>& cancel) {
  // Tries the offline download first, then the audio address, then the video. Blank addresses
  // count as missing, and an episode with none of the three fails.
  ev.stage("download", 0);
  if (auto d = find_download(s.data_dir, ep.id)) return d->file;
  std::string url = ep.audio_url ? trim(*ep.audio_url) : "";
  std::string video = ep.video_id ? trim(*ep.video_id) : "";
  if (!url.empty()) {
    fs::path file = work / ("audio." + media_extension(url));
    download_with_progress(url, file, &cancel, [&](uint64_t got, std::optional<uint64_t> total) {
      // Without a known total no share can be worked out, so the bar stays where it is.
      if (total && *total > 0) ev.stage("download", static_cast<double>(got) / static_cast<double>(*total));
    });
    return file;
  }
  if (!video.empty()) {
    std::error_code ec;
    std::optional<std::string> message;
    if (!fs::exists(ytdlp_path(s.data_dir), ec)) message = "正在准备 YouTube 下载工具";
    // With the tool present this repeats the event above and is not sent. With a message it is,
    // and the first progress call without one clears it again.
    ev.stage("download", 0, message);
    return download_youtube_audio(s.data_dir, video, work / "audio", &cancel, [&](std::optional<double> f) {
      ev.stage("download", f.value_or(0));
    });
  }
  fail("这集没有音频地址");
}

// Only one `transcribe` of an episode at a time: the check and the registration are one
// step.
std::mutex g_start_mutex;

}  // namespace

namespace cmd {

// Runs a job from lookup to saved transcript. Anything that fails before the save leaves by
// exception, and the locals clean up on the way out.
Json transcribe(AppHandle& app, AppState& s, const std::string& episode_id, const std::string& model_id,
                const std::string& language_arg, const std::optional<CloudAsr>& cloud) {
  auto ep = s.with_db([&](Db& db) { return episode_by_id(db, episode_id); });
  if (!ep) fail("节目不存在");

  // Comes before the model checks, so a shared transcript can be used without any model installed.
  if (auto hit = fetch_shared_transcript(s, *ep)) {
    AsrEvents(app, ep->id).done();
    return transcript_json(*hit);
  }

  std::optional<ResolvedModel> model;
  // `model` stays empty only for a cloud job, and the engine branches below rely on that when they
  // dereference it.
  if (!cloud) {
    model = resolve_model(s.data_dir, model_id);
    if (!model) fail("未知模型");
    if (!model->installed) fail("请先下载识别模型");
  }
  std::unique_lock start(g_start_mutex);
  if (s.jobs.contains(ep->id)) fail("这一集正在转写");
  JobGuard job(s, ep->id);
  // Released once the job is registered, so other episodes can start while this one runs.
  start.unlock();
  const std::atomic<bool>& cancel = *job.flag();

  const std::string language = trim(language_arg).empty() ? "auto" : trim(language_arg);
  AsrEvents ev(app, ep->id);
  // Declared after the guard and so destroyed before it: the folder is gone before the guard is,
  // and a following job of the same episode cannot lose its new folder.
  WorkDir work(s.data_dir, ep->id);
  fs::path audio = fetch_audio(s, ev, *ep, work.path(), cancel);
  job.check();
  ev.stage("transcribe", 0);

  auto [settings, ctx_blob] = s.with_db([&](Db& db) {
    std::optional<Json> st;
    // Settings that cannot be parsed leave `st` empty, and the context is then built without them.
    if (auto text = settings_get(db, "app")) st = parse_json_text(*text);
    return std::make_pair(st, blob_get(db, ep->id, "ctx"));
  });
  // Used by the two local engines; the cloud call is not given it.
  RecognitionContext ctx = build_recognition_context(*ep, settings, ctx_blob);

  Recognised rec;
  // The two sources differ for Qwen3: the transcript is saved as "whisper", while the asr-meta
  // blob and the upload say "qwen3".
  std::string source, meta_source, model_name;
  if (cloud) {
    source = meta_source = "cloud";
    model_name = cloud->model;
    ev.stage("transcribe", 0, "正在解码音频");
    std::vector<float> samples = decode_audio_16k_mono(audio, &cancel);
    ev.stage("transcribe", 0, "云端识别中");
    rec.segments = cloud_recognize(*cloud, samples, language,
                                   [&](const CloudProgress& p) { ev.stage("transcribe", p.share, "云端识别中"); }, cancel);
  } else if (model->engine == AsrEngine::Qwen3) {
    source = "whisper";
    meta_source = "qwen3";
    model_name = model->name;
    auto tool = find_crispasr(s.data_dir);
    if (!tool) fail("找不到 Qwen3-ASR 识别程序 crispasr：请把它放进 PATH 或数据文件夹的 bin 文件夹");
    rec = run_crispasr(ev, *tool, audio, work.path(), *model, language, ctx, cancel);
  } else {
    source = meta_source = "whisper";
    model_name = model->name;
    rec = run_whisper_worker(ev, audio, *model, language, ctx, cancel);
  }
  job.check();

  std::vector<Segment> lines = merge_caption_segments(clean_caption_lines(rec.segments));
  // Checked before saving, so a run without any text does not replace a transcript already stored.
  if (lines.empty()) fail("没有识别出文字（可能是纯音乐或静音）");
  // The language asked for wins, then the one the worker reported: "auto" with a reported "en"
  // saves "en". Only the whisper worker reports one, so the other engines keep "auto".
  std::string lang = language != "auto" ? language : !rec.language.empty() ? rec.language : "auto";
  Transcript saved{ep->id, source, lang, std::move(lines)};
  s.with_db([&](Db& db) {
    save_transcript(db, saved);
    blob_put(db, ep->id, "asr-meta", dump_json(Json{{"source", meta_source}, {"model", model_name}}));
  });
  ev.stage("transcribe", 1.0);
  // Sent after the save, so a listener that loads the transcript on "done" finds it.
  ev.done();
  // The upload starts only after the result is stored and announced, and is left out when
  // app.state() gives nothing.
  if (auto state = app.state()) start_shared_upload(app, state, *ep, saved, meta_source, model_name);
  return transcript_json(saved);
}

}  // namespace cmd

}  // namespace vernair
