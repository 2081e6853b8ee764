// The transcription job end to end through `transcribe`: the shared service, the audio
// fetched from a fake server, the real worker process with the test model, fake CrispASR
// scripts on the tool path, cancellation and the refused second job. Nothing leaves
// 127.0.0.1.
#include "asr/asr_context.h"
#include "asr/asr_job.h"
#include "asr/asr_models.h"
#include "asr/av_library.h"
#include "library/lib.h"
#include "library/library.h"
#include "base/services.h"
#include "library/transcript.h"
#include "support/fake_http.h"
#include "support/test_support.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace vernair;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The install name that makes the model id `qwen3-asr` count as downloaded. Its content can be a
// dummy word, because the scripts standing in for CrispASR do not open the model.
const std::string kQwenFile = "qwen3-asr-0.6b-q8_0.gguf";

// Directory order is unspecified, so the names are sorted before a test compares them. A folder
// that does not exist gives an empty list, so comparing with an empty vector accepts both a
// removed work folder and an emptied one.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The `error_code` forms of the constructor and of `increment` keep a missing or vanishing
  // folder from throwing; an error simply ends the loop.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ASSERT_EQ leaves just this function, which is why it returns void. The caller goes on after a
// failure, so `make_tone` still returns its path when sox failed and later checks may fail as a
// consequence.
void run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto r = test::run_program(program, args);
  ASSERT_EQ(r.exit_code, 0) << program << ": " << r.err;
}

// A managed app with a fresh data folder, a fake sharing service (nothing shared unless a
// test says so), a fake media server and an empty tool folder at the head of PATH.
struct AsrApp {
  // Member order matters: the two environment settings take their values from these folders, and
  // `share_service` takes its address from `share`. Destruction runs the other way, so the
  // settings end before the folders they point to.
  test::TempDir dir, home, tools;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  // The system folders stay on the path for sox, espeak-ng and the shell commands in the scripts.
  // The tool folder comes first, so a script placed there is chosen over an installed program of
  // the same name.
  test::ScopedEnv path_env{"PATH", tools.path().string() + ":/usr/bin:/bin"};
  test::RecordingApp app;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  test::FakeHttp share, media;
  test::ScopedService share_service{"maker-share", share.base()};

  AsrApp() {
    state->data_dir = dir.path();
    state->db = open_library(dir.path());
    app.manage(state);
    // Local recognition starts a separate program as its worker. The test binary does not play
    // that part, so the application binary is named here.
    set_asr_worker_program(VERNAIR_BIN);
    // The model scan is held outside this object. It is dropped here and again in the destructor,
    // so that no test is answered from the models folder of another.
    forget_model_scan();
  }
  ~AsrApp() { forget_model_scan(); }

  test::Answer run(const std::string& name, const Json& args) { return *test::call(app, name, args); }
  // Blocks until the job has ended, so a test that acts on a running job has to call it from
  // another thread. The null `cloud` selects recognition on this machine.
  test::Answer transcribe(const std::string& id, const std::string& model = "qwen3-asr") {
    return run("transcribe", {{"episodeId", id}, {"model", model}, {"language", "auto"}, {"cloud", nullptr}});
  }
  // The guid is derived from the id because all episodes here belong to the same show and need to
  // stay distinct. An absent `audio` gives an episode without an audio address.
  void add(const std::string& id, std::optional<std::string> audio, std::optional<std::string> notes = std::nullopt) {
    Episode e;
    e.id = id;
    e.show_id = kSingleShowId;
    e.guid = "guid-" + id;
    e.title = "Episode " + id;
    e.audio_url = std::move(audio);
    e.notes = std::move(notes);
    upsert_episodes(*state->db, {e});
  }
  void install(const std::string& file, const std::string& content) {
    fs::create_directories(dir.path() / "models");
    test::write_file(dir.path() / "models" / file, content);
  }
  // An executable script in the tool folder.
  void tool(const std::string& name, const std::string& script) {
    fs::path p = tools.path() / name;
    test::write_file(p, script);
    // Without the execute bit the script could not be started. Calling `tool` again with the same
    // name replaces the script, which lets one test go through several behaviours.
    fs::permissions(p, fs::perms::owner_all);
  }
  // Audio served at /<name>: a WAV made by sox or espeak-ng.
  std::string serve_audio(const std::string& name, const fs::path& file) {
    // The file is read now and served from memory, so later changes to it do not reach the server.
    media.route("/" + name, 200, test::read_file(file), "audio/wav");
    return media.base() + "/" + name;
  }
  // Keeps the order in which the events were recorded and drops those of other episodes.
  std::vector<Json> asr_events(const std::string& id) const {
    std::vector<Json> out;
    for (auto& [name, payload] : app.events())
      if (name == "asr" && payload["episodeId"] == id) out.push_back(payload);
    return out;
  }
  fs::path work() const { return dir.path() / "work"; }
};

// The rate of 22050 Hz is deliberately not the 16000 Hz handed to the recogniser, so a check on
// the rate shows that a conversion took place.
fs::path make_tone(const test::TempDir& dir, double secs = 3) {
  fs::path p = dir / "tone.wav";
  run_ok("sox", {"-n", "-r", "22050", "-c", "1", "-b", "16", p.string(), "synth", std::to_string(secs), "sine", "300"});
  return p;
}

fs::path make_speech(const test::TempDir& dir) {
  fs::path raw = dir / "speech-raw.wav", out = dir / "speech.wav";
  run_ok("espeak-ng", {"-w", raw.string(), "Hello there. This is a short recording for the recognition job."});
  run_ok("sox", {raw.string(), "-r", "16000", "-c", "1", "-b", "16", out.string()});
  return out;
}

// A CrispASR stand-in: records its arguments and a copy of the audio it was given, reports
// progress on standard error and two timed lines on standard output.
std::string fake_crispasr(const fs::path& record) {
  // The arguments are written one per line, so a test can look for a switch and its value as
  // `-l\nauto\n`. The loop shifts through them until it meets `-f` and copies the file named next;
  // the copy is needed because the job empties its work folder before the test can look. The
  // record path is put in single quotes, so it must not contain one.
  return "#!/bin/sh\n"
         "printf '%s\\n' \"$@\" > '" + (record / "args").string() + "'\n"
         "while [ $# -gt 0 ]; do [ \"$1\" = -f ] && cp \"$2\" '" + (record / "input.wav").string() + "'; shift; done\n"
         "echo 'crispasr: progress = 30%' >&2\n"
         "echo '[00:00:00.000 --> 00:00:01.200]  Hello there,'\n"
         "echo '[00:00:01.200 --> 00:00:02.800]  and welcome to the show.'\n"
         "echo 'crispasr: progress = 100%' >&2\n";
}

// Folds repeats of a stage into one entry but keeps a later return to it: download, download,
// transcribe, segment, segment, transcribe becomes download, transcribe, segment, transcribe.
std::vector<std::string> stages(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (auto& e : events) {
    std::string s = e["stage"].get<std::string>();
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  return out;
}

}  // namespace

TEST(Transcribe, MessagesOfTheRoad) {
  AsrApp a;
  a.add("no-audio", std::nullopt);
  a.add("with-audio", a.media.base() + "/x.wav");
  // With this model in place, the `no-audio` case cannot be answered with the request to download
  // a model first.
  a.install(kQwenFile, "model");

  // A `file:` model that steps out of the models folder gets the same answer as an unknown name or
  // a file that is not there.
  struct Case {
    std::string id, model, message;
  } cases[] = {
      {"missing", "qwen3-asr", "节目不存在"},
      {"with-audio", "whisper-9000", "未知模型"},
      {"with-audio", "file:../vernair.db", "未知模型"},
      {"with-audio", "file:not-there.bin", "未知模型"},
      {"with-audio", "whisper-base", "请先下载识别模型"},
      {"no-audio", "qwen3-asr", "这集没有音频地址"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.model);
    auto r = a.transcribe(c.id, c.model);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.message);
    // A refused run must release its id. Four cases share `with-audio`, and a leftover entry would
    // turn the next answer into the one for a running job.
    EXPECT_FALSE(a.state->jobs.contains(c.id));
  }
  EXPECT_EQ(names_in(a.work()), std::vector<std::string>{});
}

TEST(Transcribe, ASharedTranscriptIsStoredAndAnsweredAtOnce) {
  AsrApp a;
  a.add("ep", a.media.base() + "/never.wav");
  a.share.route("/api/v1/transcripts", 200,
                R"({"language":"en","source":"whisper","segments":[{"start":0.5,"end":2,"text":"Hi there."}]})",
                "application/json");
  // No model is needed when the service has the transcript.
  auto r = a.transcribe("ep", "whisper-base");
  ASSERT_TRUE(r.ok) << dump_json(r.value);
  // The source named by the service is kept behind a `shared:` prefix, so the origin stays visible
  // in the stored transcript.
  EXPECT_EQ(r.value["source"], "shared:whisper");
  EXPECT_EQ(r.value["segments"].size(), 1u);
  auto ev = a.asr_events("ep");
  // A single event, already at `done`, means that neither the download nor the transcribe stage
  // was entered.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["stage"], "done");
  EXPECT_EQ(ev[0]["progress"], 1.0);
  EXPECT_EQ(a.media.hits("/never.wav"), 0);
  auto stored = a.run("load_transcript", {{"episodeId", "ep"}});
  EXPECT_EQ(stored.value["source"], "shared:whisper");
}

TEST(Transcribe, Qwen3ThroughCrispAsrGivesEventsInOrderAndStoresTheTranscript) {
  AsrApp a;
  test::TempDir audio, record;
  a.add("ep", a.serve_audio("ep.wav", make_tone(audio)),
        "<p>Sam Altman talks with the Verge about OpenAI and GPT-5.</p>");
  // The settings, the stored context and the show notes each supply different words, so the prompt
  // checked below shows which sources were used and in what order.
  settings_put(*a.state->db, "app", R"({"terms":"Vernair, 听岸","useShowNotes":true})");
  blob_put(*a.state->db, "ep", "ctx", R"({"summary":"","terms":[{"src":"Megaspeed","zh":"Megaspeed"}]})");
  a.install(kQwenFile, "model");
  a.tool("crispasr", fake_crispasr(record.path()));

  auto r = a.transcribe("ep");
  ASSERT_TRUE(r.ok) << dump_json(r.value);
  EXPECT_EQ(r.value["episodeId"], "ep");
  // The transcript says `whisper` although Qwen3 made it; the actual engine is kept apart in the
  // `asr-meta` record checked below.
  EXPECT_EQ(r.value["source"], "whisper");
  EXPECT_EQ(r.value["language"], "auto");
  // The two printed lines are joined into one stored segment, while the events still carry them
  // one by one.
  ASSERT_EQ(r.value["segments"].size(), 1u) << dump_json(r.value);
  EXPECT_EQ(r.value["segments"][0]["text"], "Hello there, and welcome to the show.");

  // download, then transcribe with its lines (progress reports and lines come on two
  // streams, so they may interleave), then done.
  auto ev = a.asr_events("ep");
  auto order = stages(ev);
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order[0], "download");
  EXPECT_EQ(order[1], "transcribe");
  EXPECT_EQ(order.back(), "done");
  // The bound `i + 1` leaves out the last entry, which is `done`. Between the first two stages and
  // that one, segments and progress reports may alternate freely.
  for (size_t i = 2; i + 1 < order.size(); ++i) EXPECT_TRUE(order[i] == "segment" || order[i] == "transcribe") << order[i];
  std::vector<std::string> lines;
  for (auto& e : ev) {
    SCOPED_TRACE(dump_json(e));
    EXPECT_GE(e["progress"].get<double>(), 0.0);
    EXPECT_LE(e["progress"].get<double>(), 1.0);
    if (e["stage"] == "segment") lines.push_back(e["segment"]["text"]);
    else EXPECT_TRUE(e["segment"].is_null());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Hello there,", "and welcome to the show."}));
  EXPECT_EQ(ev.back()["progress"], 1.0);

  // The stored transcript, its recognition record, the context and the 16 kHz mono WAV.
  EXPECT_EQ(a.run("load_transcript", {{"episodeId", "ep"}}).value, r.value);
  EXPECT_EQ(blob_get(*a.state->db, "ep", "asr-meta"), R"({"source":"qwen3","model":"Qwen3-ASR"})");
  std::string args = test::read_file(record.path() / "args");
  EXPECT_NE(args.find("--backend\nqwen3\n-m\n" + (a.dir.path() / "models" / kQwenFile).string()), std::string::npos) << args;
  EXPECT_NE(args.find("-l\nauto\n"), std::string::npos) << args;
  // Settings terms come first, then the context, then names found in the notes. The markup is
  // gone, and "the Verge" gives just `Verge`.
  EXPECT_NE(args.find("--prompt\nVernair, 听岸, Megaspeed, Sam Altman, Verge, OpenAI, GPT-5\n"), std::string::npos) << args;
  auto soxi = test::run_program("soxi", {(record.path() / "input.wav").string()});
  EXPECT_NE(soxi.out.find("Sample Rate    : 16000"), std::string::npos) << soxi.out;
  EXPECT_NE(soxi.out.find("Channels       : 1"), std::string::npos) << soxi.out;
  EXPECT_EQ(names_in(a.work()), std::vector<std::string>{});
  EXPECT_FALSE(a.state->jobs.contains("ep"));

  // Sharing is on by default: the new transcript goes to the service in the background.
  for (int i = 0; i < 300 && a.share.hits("/api/v1/transcripts") < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(a.share.hits("/api/v1/transcripts"), 2);  // the lookup, then the upload
}

TEST(Transcribe, CrispAsrWithoutTimesAndItsFailures) {
  AsrApp a;
  test::TempDir audio;
  std::string url = a.serve_audio("ep.wav", make_tone(audio, 4));
  // With sharing off, these runs neither ask the service nor send it anything.
  settings_put(*a.state->db, "app", R"({"shareTranscripts":false})");
  a.add("plain", url);
  a.add("broken", url);
  a.add("silent", url);
  a.install(kQwenFile, "model");

  // Untimed text is spread over the audio sentence by sentence.
  a.tool("crispasr", "#!/bin/sh\necho 'First sentence here. Second one follows.'\n");
  auto r = a.transcribe("plain");
  ASSERT_TRUE(r.ok) << dump_json(r.value);
  auto& segs = r.value["segments"];
  ASSERT_GE(segs.size(), 1u);
  EXPECT_EQ(segs[0]["start"], 0.0);
  // The tone lasts 4 seconds, so the untimed sentences have to fill 0 to 4; the tolerance allows
  // for rounding in the decoded length.
  EXPECT_NEAR(segs.back()["end"].get<double>(), 4.0, 0.01);

  // Of the two lines on standard error, the one with the error reaches the user, not the loading
  // note before it.
  a.tool("crispasr", "#!/bin/sh\necho 'loading model' >&2\necho 'error: model file is not GGUF' >&2\nexit 3\n");
  EXPECT_EQ(a.transcribe("broken").value, "Qwen3-ASR 识别失败：error: model file is not GGUF");

  // A clean exit without text is still a failed job, with a message of its own.
  a.tool("crispasr", "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(a.transcribe("silent").value, "没有识别出文字（可能是纯音乐或静音）");

  // The system folders remain on the path, so this step relies on no `crispasr` being installed
  // there.
  fs::remove(a.tools.path() / "crispasr");
  auto missing = a.transcribe("silent");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("crispasr"), std::string::npos);
  EXPECT_EQ(names_in(a.work()), std::vector<std::string>{});
  // The failed run leaves no recognition record behind.
  EXPECT_FALSE(blob_get(*a.state->db, "broken", "asr-meta"));
}

TEST(Transcribe, CancelKillsTheRecogniserAndASecondJobIsRefused) {
  AsrApp a;
  test::TempDir audio, record;
  a.add("ep", a.serve_audio("ep.wav", make_tone(audio)));
  a.install(kQwenFile, "model");
  fs::path pid_file = record.path() / "pid";
  // `$$` is the shell's own process id, written before the first line so that it is there once the
  // segment arrives. The `sleep` is a child of the shell and shares its standard output, so ending
  // the shell alone would leave the pipe open for up to 30 seconds.
  a.tool("crispasr", "#!/bin/sh\necho $$ > '" + pid_file.string() +
                         "'\necho '[00:00:00.000 --> 00:00:01.000]  Started.'\nsleep 30\necho done\n");

  // Declared after `a`, so an early return from a failed ASSERT waits in the future's destructor
  // for the job to end before the app state goes away.
  auto running = std::async(std::launch::async, [&] { return a.transcribe("ep"); });
  auto has_segment = [&] {
    for (auto& e : a.asr_events("ep"))
      if (e["stage"] == "segment") return true;
    return false;
  };
  // Waits up to 10 seconds. A segment event proves that the script is running and has written its
  // id, so the cancellation hits a live recogniser.
  for (int i = 0; i < 1000 && !has_segment(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(has_segment());
  // Shows that files exist during the run, which gives the empty folder checked after the
  // cancellation its meaning.
  EXPECT_FALSE(names_in(a.work()).empty());

  EXPECT_EQ(a.transcribe("ep").value, "这一集正在转写");

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(a.run("cancel_job", {{"id", "ep"}}).ok);
  // The bounded wait comes before `get`, which would otherwise hang the test if the cancellation
  // had no effect. Less than 5 seconds also rules out that the job merely sat out the 30 second
  // sleep.
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto r = running.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, kCancelled);

  pid_t pid = std::stoi(test::read_file(pid_file));
  // Signal 0 delivers nothing and just asks whether the process exists. A killed child that nobody
  // has waited for still exists, so this also requires the job to have reaped it.
  EXPECT_NE(::kill(pid, 0), 0) << "the recogniser is still there";
  EXPECT_EQ(names_in(a.work()), std::vector<std::string>{});
  EXPECT_FALSE(a.state->jobs.contains("ep"));
  EXPECT_EQ(a.run("load_transcript", {{"episodeId", "ep"}}).value, nullptr);
}

TEST(Transcribe, TheWorkerWithTheTestModelRecognisesNothing) {
  AsrApp a;
  test::TempDir audio;
  a.add("ep", a.serve_audio("speech.wav", make_speech(audio)));
  settings_put(*a.state->db, "app", R"({"shareTranscripts":false})");
  // Unlike the Qwen runs, this one needs real model content, because the actual worker loads it.
  a.install("ggml-tiny.bin", test::read_file(test::fixture("asr/for-tests-ggml-tiny.bin")));

  auto r = a.transcribe("ep", "whisper-tiny");
  EXPECT_FALSE(r.ok);
#ifdef VERNAIR_HAVE_WHISPER
  EXPECT_EQ(r.value, "没有识别出文字（可能是纯音乐或静音）");
  auto ev = a.asr_events("ep");
  // The job ends in an error, so there is no `done` even though the progress reached 1.0.
  EXPECT_EQ(stages(ev), (std::vector<std::string>{"download", "transcribe"}));
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["progress"], 1.0);  // the worker reported its whole run
#else
  EXPECT_EQ(r.value, "这个版本没有内置本地语音识别（构建时缺少 whisper.cpp）");
#endif
  EXPECT_EQ(names_in(a.work()), std::vector<std::string>{});
  EXPECT_FALSE(a.state->jobs.contains("ep"));
}

// The developer tool runs local recognition as the application does: it starts itself as
// the worker.
TEST(Transcribe, TheCallToolRunsLocalRecognitionLikeTheApplication) {
  test::TempDir dir, audio;
  {
    // The inner block releases the library before the tool, a separate process, opens the same
    // folder.
    auto db = open_library(dir.path());
    Episode e;
    e.id = "ep";
    e.show_id = kSingleShowId;
    e.guid = "guid-ep";
    e.title = "Episode ep";
    // Nothing is expected to answer at this address. A run that ignored the downloaded file would
    // fail on the fetch and give a different message.
    e.audio_url = "http://127.0.0.1:9/never-asked.wav";
    upsert_episodes(*db, {e});
    settings_put(*db, "app", R"({"shareTranscripts":false})");
  }
  fs::create_directories(dir.path() / "downloads");
  fs::copy_file(make_speech(audio), dir.path() / "downloads" / "ep.wav");
  fs::create_directories(dir.path() / "models");
  test::write_file(dir.path() / "models" / "ggml-tiny.bin", test::read_file(test::fixture("asr/for-tests-ggml-tiny.bin")));
  auto r = test::run_program(VERNAIR_CALL_BIN, {"--data-dir", dir.path().string(), "transcribe",
                                                R"({"episodeId":"ep","model":"whisper-tiny","language":"auto","cloud":null})"});
  // An error answer makes the tool exit with 1 and goes to standard output as `err` and a JSON
  // string, not to standard error.
  EXPECT_EQ(r.exit_code, 1) << r.err;
#ifdef VERNAIR_HAVE_WHISPER
  EXPECT_EQ(r.out, "err \"没有识别出文字（可能是纯音乐或静音）\"\n") << r.err;
  // The decoding libraries open only now, so a system without them starts and says what
  // is missing here (stand-ins that are no libraries come first on the search path).
  test::TempDir broken;
  // The major version comes from the headers this test was built with, so each name matches the
  // one the loader looks for.
  for (const char* name : {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
                           "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
                           "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
                           "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)})
    test::write_file(broken.path() / name, "not a library");
  // The same command as before with another search path. Getting an `err` answer instead of a
  // loader failure shows that the tool started without these libraries.
  auto without = test::run_program(VERNAIR_CALL_BIN, {"--data-dir", dir.path().string(), "transcribe",
                                                      R"({"episodeId":"ep","model":"whisper-tiny","language":"auto","cloud":null})"},
                                   {{"LD_LIBRARY_PATH", broken.path().string()}});
  EXPECT_EQ(without.exit_code, 1) << without.err;
  EXPECT_EQ(without.out, "err \"本机缺少音频解码组件，无法解码音频\"\n") << without.err;
#else
  EXPECT_EQ(r.out, "err \"这个版本没有内置本地语音识别（构建时缺少 whisper.cpp）\"\n") << r.err;
#endif
  // The worker switch alone behaves like the application's.
  auto w = test::run_program(VERNAIR_CALL_BIN, {"--asr-worker", "a"});
  EXPECT_EQ(w.exit_code, 1);
  EXPECT_EQ(w.err, "参数错误\n");
}

TEST(Transcribe, AnOfflineDownloadIsUsedAsItIs) {
  AsrApp a;
  test::TempDir audio, record;
  a.add("ep", a.media.base() + "/not-asked.wav");
  settings_put(*a.state->db, "app", R"({"shareTranscripts":false})");
  fs::create_directories(a.dir.path() / "downloads");
  // A download is found by the episode id as its file name.
  fs::copy_file(make_tone(audio), a.dir.path() / "downloads" / "ep.wav");
  a.install(kQwenFile, "model");
  a.tool("crispasr", fake_crispasr(record.path()));
  auto r = a.transcribe("ep");
  ASSERT_TRUE(r.ok) << dump_json(r.value);
  EXPECT_EQ(a.media.hits("/not-asked.wav"), 0);
  // The download belongs to the user, so clearing up after the job must leave it alone.
  EXPECT_TRUE(fs::exists(a.dir.path() / "downloads" / "ep.wav"));
}

TEST(RecognitionContext, TermsContextAndShowNotes) {
  Episode ep;
  ep.id = "e";
  // Sentence openers such as "This", "The" and "Listen" and the words inside the link must not
  // become hot words, while mixed case such as `iPhone` must.
  ep.notes = "<p>This week Lex Fridman meets Jensen Huang of NVIDIA. The talk covers CUDA, "
             "iPhone sales and https://Example.com/Link. Listen on YouTube!</p>";
  // In the second case the text splits at the full-width comma, the ideographic comma and the line
  // break. `alpha` repeats `Alpha` apart from case and is dropped, as is `beta` from the context;
  // the entry without `src` is skipped, which leaves Alpha, Beta, Gamma, Delta. In the third, the
  // number in the list and the unparsable context are ignored without an error.
  struct Case {
    const char* name;
    std::optional<Json> settings;
    std::optional<std::string> ctx;
    std::vector<std::string> words;
  } cases[] = {
      {"notes only", std::nullopt, std::nullopt,
       {"Lex Fridman", "Jensen Huang", "NVIDIA", "CUDA", "iPhone", "YouTube"}},
      {"terms as text, ctx terms, notes off", Json{{"terms", "Alpha，Beta、alpha\nGamma"}, {"useShowNotes", false}},
       R"({"terms":[{"src":"Delta","zh":"德尔塔"},{"src":"beta","zh":"贝塔"},{"zh":"no source"}]})",
       {"Alpha", "Beta", "Gamma", "Delta"}},
      {"terms as a list", Json{{"terms", Json::array({"One", Json{{"src", "Two"}}, 3})}, {"useShowNotes", false}},
       "not json", {"One", "Two"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rc = build_recognition_context(ep, c.settings, c.ctx);
    EXPECT_EQ(rc.hot_words, c.words);
    std::string prompt;
    for (auto& w : c.words) prompt += (prompt.empty() ? "" : ", ") + w;
    EXPECT_EQ(rc.prompt, prompt);
  }
  // An episode without notes, settings or context gives an empty prompt.
  Episode plain;
  EXPECT_EQ(build_recognition_context(plain, std::nullopt, std::nullopt).prompt, "");
}

TEST(CrispAsrOutput, LinesAreRead) {
  auto seg = parse_crisp_line("[00:01:02.500 --> 00:01:04.000]   Hello.  ");
  EXPECT_EQ(seg.kind, CrispLine::Kind::Segment);
  // 1 minute and 2.5 seconds is 62.5, and 1 minute and 4 seconds is 64; the blanks around the text
  // are trimmed.
  EXPECT_EQ(seg.segment, (Segment{62.5, 64.0, "Hello."}));
  // Times without text do not count as a segment, so no empty line reaches the transcript.
  EXPECT_EQ(parse_crisp_line("[00:00:01.000 --> 00:00:02.000]").kind, CrispLine::Kind::Other);
  // The percentage is found behind a different program prefix too, and 45 becomes the fraction
  // 0.45 that the events use.
  auto p = parse_crisp_line("whisper_print_progress_callback: progress = 45%");
  EXPECT_EQ(p.kind, CrispLine::Kind::Progress);
  EXPECT_DOUBLE_EQ(p.progress, 0.45);
  EXPECT_EQ(parse_crisp_line("  plain words ").text, "plain words");
  EXPECT_EQ(parse_crisp_line("   ").kind, CrispLine::Kind::Other);
}

TEST(Transcribe, ACloudServiceRecognisesTheDecodedAudio) {
  AsrApp a;
  test::TempDir audio;
  a.add("ep", a.serve_audio("ep.wav", make_tone(audio)));
  settings_put(*a.state->db, "app", R"({"shareTranscripts":false})");
  test::FakeHttp cloud;
  // The reply has text but no times, so the job has to place the segment itself. The handler's
  // path is the configured base address, which ends in `/v1`, plus the rest of the route.
  cloud.server().Post("/v1/audio/transcriptions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"text":"Cloud words here."})", "application/json");
  });
  // No local model is installed: a cloud run needs none.
  auto r = a.run("transcribe", {{"episodeId", "ep"},
                                {"model", "qwen3-asr"},
                                {"language", "en"},
                                {"cloud", {{"id", "local-server"},
                                           {"protocol", "openai"},
                                           {"baseUrl", cloud.base() + "/v1"},
                                           {"model", "Qwen/Qwen3-ASR-0.6B"},
                                           {"chunkSecs", 60},
                                           {"needsKey", false}}}});
  ASSERT_TRUE(r.ok) << dump_json(r.value);
  EXPECT_EQ(r.value["source"], "cloud");
  EXPECT_EQ(r.value["language"], "en");
  EXPECT_EQ(r.value["segments"][0]["text"], "Cloud words here.");
  // The record names the model of the cloud settings, not the `qwen3-asr` passed beside it.
  EXPECT_EQ(blob_get(*a.state->db, "ep", "asr-meta"), R"({"source":"cloud","model":"Qwen/Qwen3-ASR-0.6B"})");
  bool said = false;
  // The notice may come with any of the events, so the whole list is searched.
  for (auto& e : a.asr_events("ep")) said = said || e["message"] == "云端识别中";
  EXPECT_TRUE(said);
  EXPECT_EQ(a.asr_events("ep").back()["stage"], "done");
}
