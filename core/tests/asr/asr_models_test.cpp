// Speech models through the commands: the catalogue and the models folder, copies in other
// applications' folders, and downloads from a fake model hub and mirror on 127.0.0.1.
#include "asr/asr_models.h"
#include "library/lib.h"
#include "base/model.h"
#include "base/services.h"
#include "support/fake_http.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace vernair;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Hub and mirror are asked for the same path, so one constant serves the routes and the hit counts
// of both fakes. The last part of the path is also the name the finished file gets in the models
// folder.
const char* kQwenPath = "/cstr/qwen3-asr-0.6b-GGUF/resolve/main/qwen3-asr-0.6b-q8_0.gguf";
const char* kTinyPath = "/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin";

// Read whole into a string so that tests can compare bytes and sizes. The qwen3-asr entry accepts
// these bytes as a good download while the whisper-tiny entry refuses them by digest, and the
// tests below lean on both outcomes.
std::string fixture_model() { return test::read_file(test::fixture("asr/for-tests-ggml-tiny.bin")); }

// Hidden and half-finished files are listed too, so an empty result shows that a failed download
// left no partial file behind. The error_code overloads turn a folder that does not exist into an
// empty list instead of an exception. Sorting is needed because directory order is unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A managed app over a fresh data folder, with HOME pointing at an empty folder so no real
// application's models are seen, and the hub and mirror pointing at fakes.
struct ModelApp {
  // Declaration order matters here: home must exist before home_env reads its path, and hub and
  // mirror before the two services read their base addresses. Destruction runs the other way
  // round, so the overrides go before the things they point at.
  test::TempDir dir, home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::RecordingApp app;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  test::FakeHttp hub, mirror;
  test::ScopedService hub_service{"hf-hub", hub.base()};
  test::ScopedService mirror_service{"hf-mirror", mirror.base()};

  // The library is opened before the state is handed to the app, so commands find it ready. The
  // remembered scan belongs to the process rather than to this object, so it is dropped here and
  // again in the destructor; otherwise one test would see the copies found under another test's
  // HOME.
  ModelApp() {
    state->data_dir = dir.path();
    state->db = open_library(dir.path());
    app.manage(state);
    forget_model_scan();
  }
  ~ModelApp() { forget_model_scan(); }
  test::Answer run(const std::string& name, const Json& args = Json::object()) { return *test::call(app, name, args); }
  fs::path models() const { return dir.path() / "models"; }
  // Runs the listing command afresh on each call, so the result shows the state of the folders at
  // that moment. An id that is not listed gives a JSON null, whose fields read as null and so fail
  // a comparison with true or false instead of crashing the test.
  Json model(const std::string& id) {
    auto a = run("asr_models");
    EXPECT_TRUE(a.ok);
    for (auto& m : a.value)
      if (m["id"] == id) return m;
    return nullptr;
  }
  // Keeps the order in which the events were emitted, which the progress checks need. It may be
  // called while a download is still running on another thread, as the cancel test does when it
  // polls.
  std::vector<Json> download_events(const std::string& id) const {
    std::vector<Json> out;
    for (auto& [name, payload] : app.events())
      if (name == "model-download" && payload["id"] == id) out.push_back(payload);
    return out;
  }
};

// Announces `announced` bytes, sends `body` and hangs up.
void short_body(test::FakeHttp& http, const std::string& path, std::string body, size_t announced) {
  // The handler runs after this function has returned, so path and body cannot be borrowed: both
  // lambdas hold their own copy of the body.
  http.server().Get(path, [body, announced](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(announced, "application/octet-stream", [body](size_t offset, size_t, httplib::DataSink& sink) {
      // Returning false ends the transfer. The first call writes the body and stops, so with 1000
      // bytes sent and a larger Content-Length announced the client sees the connection close
      // early.
      if (offset > 0) return false;
      sink.write(body.data(), body.size());
      return false;
    });
  });
}

}  // namespace

TEST(AsrModels, CatalogueListsEveryModelWithItsFields) {
  ModelApp m;
  auto a = m.run("asr_models");
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.value.size(), model_catalogue().size());
  EXPECT_EQ(a.value[0]["id"], "qwen3-asr");
  EXPECT_EQ(a.value[0]["sizeMb"], 960);
  for (auto& e : a.value) {
    SCOPED_TRACE(dump_json(e));
    std::vector<std::string> keys;
    for (auto& [k, v] : e.items()) keys.push_back(k);
    // Compares the keys as an ordered list, so a renamed, added, missing or moved field fails the
    // test, not just a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "sizeMb", "note", "installed", "from"}));
    EXPECT_EQ(e["installed"], false);
    EXPECT_TRUE(e["from"].is_null());
    EXPECT_FALSE(e["name"].get<std::string>().empty());
  }
  EXPECT_EQ(m.run("asr_elsewhere").value, Json::array());
}

TEST(AsrModels, DownloadInstallsAndDeleteRemoves) {
  ModelApp m;
  const std::string body = fixture_model();
  // The failing hub serves both halves of the test: in the first a request to it would show up in
  // its hit count, in the second it forces the fallback to the mirror.
  m.hub.route(kQwenPath, 503, "busy");
  m.mirror.route(kQwenPath, 200, body, "application/octet-stream");

  // Mirror first: the hub is never asked.
  auto a = m.run("download_model", {{"id", "qwen3-asr"}, {"mirrorFirst", true}});
  ASSERT_TRUE(a.ok) << dump_json(a.value);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(m.mirror.hits(kQwenPath), 1);
  EXPECT_EQ(m.hub.hits(kQwenPath), 0);
  EXPECT_EQ(names_in(m.models()), std::vector<std::string>{"qwen3-asr-0.6b-q8_0.gguf"});
  EXPECT_EQ(test::read_file(m.models() / "qwen3-asr-0.6b-q8_0.gguf"), body);
  EXPECT_EQ(m.model("qwen3-asr")["installed"], true);
  // The job is registered under "model:" plus the id, the same key cancel_job takes. It must be
  // gone when the command returns, because a download of a model that is already running is
  // refused.
  EXPECT_FALSE(m.state->jobs.contains("model:qwen3-asr"));

  auto ev = m.download_events("qwen3-asr");
  ASSERT_GE(ev.size(), 2u);
  uint64_t last = 0;
  for (auto& e : ev) {
    // Equal values are allowed, so two events may report the same count, but progress must not go
    // back. The last event has to reach the full size.
    EXPECT_GE(e["received"].get<uint64_t>(), last);
    last = e["received"].get<uint64_t>();
  }
  EXPECT_EQ(ev.back()["received"], body.size());
  EXPECT_EQ(ev.back()["total"], body.size());

  EXPECT_TRUE(m.run("delete_model", {{"id", "qwen3-asr"}}).ok);
  EXPECT_EQ(m.model("qwen3-asr")["installed"], false);
  EXPECT_EQ(names_in(m.models()), std::vector<std::string>{});
  // Deleting what is not there is no error.
  EXPECT_TRUE(m.run("delete_model", {{"id", "qwen3-asr"}}).ok);

  // Hub first, and the mirror after the hub fails.
  a = m.run("download_model", {{"id", "qwen3-asr"}, {"mirrorFirst", false}});
  ASSERT_TRUE(a.ok) << dump_json(a.value);
  EXPECT_EQ(m.hub.hits(kQwenPath), 1);
  // Hit counts add up over the whole test: one from the mirror-first download above and one from
  // this fallback.
  EXPECT_EQ(m.mirror.hits(kQwenPath), 2);
  EXPECT_EQ(m.model("qwen3-asr")["installed"], true);
}

TEST(AsrModels, FailedDownloadsLeaveNothingInstalled) {
  ModelApp m;
  const std::string body = fixture_model();
  // Both sources must fall short, otherwise the second would complete the download and hide the
  // failure of the first.
  short_body(m.hub, kQwenPath, body.substr(0, 1000), body.size());
  short_body(m.mirror, kQwenPath, body.substr(0, 1000), body.size());
  // The real digest of ggml-tiny.bin is in the catalogue: the test model is refused.
  m.hub.route(kTinyPath, 200, body, "application/octet-stream");
  m.mirror.route(kTinyPath, 200, body, "application/octet-stream");

  struct Case {
    std::string id;
    std::string message;
  } cases[] = {
      {"qwen3-asr", "下载不完整"},
      {"whisper-tiny", "下载的模型文件校验不符，已删除。镜像和模型仓库各试了一次，都没有得到完好的文件，请稍后再试"},
      {"no-such-model", "未知模型"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto a = m.run("download_model", {{"id", c.id}, {"mirrorFirst", true}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.message);
    // The listing includes .part files, so this also requires the partial file to be cleaned up,
    // for the short body as well as for the refused digest.
    EXPECT_EQ(names_in(m.models()), std::vector<std::string>{});
    EXPECT_FALSE(m.state->jobs.contains("model:" + c.id));
  }
  EXPECT_EQ(m.model("whisper-tiny")["installed"], false);
  // One hit on each source shows that a short answer from the mirror leads on to the hub, and that
  // neither is asked again.
  EXPECT_EQ(m.hub.hits(kQwenPath), 1);
  EXPECT_EQ(m.mirror.hits(kQwenPath), 1);
  // A file failing its digest is fetched once from each source, never again.
  EXPECT_EQ(m.hub.hits(kTinyPath), 1);
  EXPECT_EQ(m.mirror.hits(kTinyPath), 1);
}

TEST(AsrModels, SizeAndDigestChecksOfAnEntry) {
  ModelApp m;
  const std::string body = fixture_model();
  m.hub.route("/m.bin", 200, body, "application/octet-stream");
  // A made-up entry, passed straight to download_catalogue_model because the command looks models
  // up by id in the catalogue. Its size and digests start out unset and are filled in for each
  // row.
  ModelEntry base{"t", "T", "", 1, "m.bin", "/m.bin", AsrEngine::Whisper, std::nullopt, "", ""};
  std::atomic<bool> cancel{false};

  // Each failing row fills in a single value, and a wrong one, so a check that stops working shows
  // up as the one row that no longer throws. The first row sets all three correctly.
  struct Case {
    const char* name;
    std::optional<uint64_t> bytes;
    std::string sha1, sha256;
    bool ok;
  } cases[] = {
      {"right digests and size", body.size(), sha1_hex(body), sha256_hex(body), true},
      {"wrong size", body.size() + 1, "", "", false},
      {"wrong sha1", std::nullopt, sha1_hex("other"), "", false},
      {"wrong sha256", std::nullopt, "", sha256_hex("other"), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelEntry e = base;
    e.bytes = c.bytes;
    e.sha1 = c.sha1;
    e.sha256 = c.sha256;
    std::error_code ec;
    // The first row leaves m.bin behind. Without this the next row would find it and fail its
    // check for an empty folder.
    fs::remove_all(m.models(), ec);
    if (c.ok) {
      EXPECT_NO_THROW(download_catalogue_model(m.app, *m.state, e, false, cancel));
      EXPECT_EQ(names_in(m.models()), std::vector<std::string>{"m.bin"});
    } else {
      EXPECT_THROW(download_catalogue_model(m.app, *m.state, e, false, cancel), Failure);
      EXPECT_EQ(names_in(m.models()), std::vector<std::string>{});
    }
  }
}

TEST(AsrModels, CancelStopsADownloadAndASecondOneIsRefused) {
  ModelApp m;
  m.mirror.stall_body(kQwenPath, std::string(50000, 'g'), "application/octet-stream");
  m.hub.route(kQwenPath, 200, fixture_model(), "application/octet-stream");
  // The command blocks until the download ends, so it needs a thread of its own. m is declared
  // earlier and so outlives the task, which holds it by reference.
  auto running = std::async(std::launch::async, [&] {
    return m.run("download_model", {{"id", "qwen3-asr"}, {"mirrorFirst", true}});
  });
  // Waits up to 500 times 10 ms, about 5 s, for a second progress event. By then the transfer is
  // under way, so the cancel hits a running download and not one about to start.
  for (int i = 0; i < 500 && m.download_events("qwen3-asr").size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(m.download_events("qwen3-asr").size(), 2u);
  EXPECT_EQ(m.run("download_model", {{"id", "qwen3-asr"}, {"mirrorFirst", true}}).value, "这个模型正在下载");
  EXPECT_TRUE(m.run("cancel_job", {{"id", "model:qwen3-asr"}}).ok);
  // The fake's body stalls, so the download cannot finish by itself: the cancel has to break into
  // the wait for more data.
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto a = running.get();
  EXPECT_EQ(a.value, kCancelled);
  EXPECT_EQ(m.hub.hits(kQwenPath), 0) << "a cancelled download tries no second source";
  EXPECT_EQ(names_in(m.models()), std::vector<std::string>{});
}

TEST(AsrModels, FilesOfTheFolderAndDeleteStaysInside) {
  ModelApp m;
  fs::create_directories(m.models());
  // 3 << 20 is 3,145,728 bytes, which the listing must report as 3 MB. The three files after it
  // must stay unlisted, which is why the count below grows by one and not by four.
  test::write_file(m.models() / "my-model.bin", std::string(3 << 20, 'x'));
  test::write_file(m.models() / "half.bin.part", "x");
  test::write_file(m.models() / ".hidden.bin", "x");
  test::write_file(m.models() / "notes.txt", "x");
  test::write_file(m.dir.path() / "outside.bin", "keep");

  auto a = m.run("asr_models");
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.value.size(), model_catalogue().size() + 1);
  auto& f = a.value.back();
  EXPECT_EQ(f["id"], "file:my-model.bin");
  EXPECT_EQ(f["name"], "my-model.bin");
  EXPECT_EQ(f["sizeMb"], 3);
  EXPECT_EQ(f["installed"], true);

  // Ids that would leave the folder, name a subfolder or name nothing. The explicit length of 8
  // keeps the NUL inside the string; without it the text would end at "file:x", which is a valid
  // name, and the case would test nothing.
  for (const std::string& bad : std::vector<std::string>{"file:../outside.bin", "file:a/b.bin", "file:..\\outside.bin", "file:..", "file:",
                          std::string("file:x\0y", 8), "nonsense"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(m.run("delete_model", {{"id", bad}}).value, "未知模型");
  }
  EXPECT_EQ(test::read_file(m.dir.path() / "outside.bin"), "keep");
  EXPECT_TRUE(m.run("delete_model", {{"id", "file:my-model.bin"}}).ok);
  // A well-formed name without a file succeeds, unlike the malformed ids above: deleting is
  // repeatable, but an id must still be acceptable.
  EXPECT_TRUE(m.run("delete_model", {{"id", "file:never-there.bin"}}).ok);
  EXPECT_EQ(names_in(m.models()), (std::vector<std::string>{".hidden.bin", "half.bin.part", "notes.txt"}));
}

TEST(AsrModels, OtherApplicationsCopiesAreScannedOnceUntilRescan) {
  ModelApp m;
  fs::path buzz = m.home.path() / ".cache" / "Buzz" / "models";
  fs::create_directories(buzz);
  test::write_file(buzz / "ggml-base.bin", fixture_model());
  // An empty folder with this name is enough for asr_elsewhere to report the format. It does not
  // count as an installed model.
  fs::create_directories(m.home.path() / ".cache" / "huggingface" / "hub" / "models--Qwen--Qwen3-ASR-1.7B");

  auto base = m.model("whisper-base");
  EXPECT_EQ(base["installed"], true);
  EXPECT_EQ(base["from"], "Buzz");
  EXPECT_EQ(m.run("asr_elsewhere").value, (Json::array({Json{{"app", "Hugging Face"}, {"format", "safetensors"}}})));
  auto r = resolve_model(m.dir.path(), "whisper-base");
  ASSERT_TRUE(r);
  // The other application's file is used in place: the path leads into its folder and nothing is
  // copied into ours.
  EXPECT_EQ(r->path, buzz / "ggml-base.bin");

  // Found copies are remembered: a new one shows only after a rescan.
  test::write_file(buzz / "ggml-small.bin", "x");
  EXPECT_EQ(m.model("whisper-small")["installed"], false);
  EXPECT_TRUE(m.run("rescan_models").ok);
  // The file holds a single "x", so copies are matched by name and place, not by content.
  EXPECT_EQ(m.model("whisper-small")["from"], "Buzz");

  // "No longer use it": the other application's file stays.
  EXPECT_TRUE(m.run("delete_model", {{"id", "whisper-base"}}).ok);
  EXPECT_TRUE(fs::exists(buzz / "ggml-base.bin"));
  EXPECT_EQ(m.model("whisper-base")["installed"], false);

  // A copy of our own wins over another application's.
  fs::create_directories(m.models());
  test::write_file(m.models() / "ggml-small.bin", "own");
  // No rescan is needed here: our own models folder is read on each listing, and only the finds in
  // other applications' folders are remembered.
  auto small = m.model("whisper-small");
  EXPECT_EQ(small["installed"], true);
  EXPECT_TRUE(small["from"].is_null());
}
