// Interface bundles over the air: the state file, boot step, watchdog, ui_ready and the
// signed update check against a fake download server.
#include "app/setup.h"
#include "library/lib.h"
#include "base/model.h"
#include "shell/ota_bundle.h"
#include "net/signing.h"
#include "support/fake_http.h"
#include "support/minisign_keys.h"
#include "support/tar_archive.h"
#include "support/test_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

using namespace vernair;
using vernair::test::call;
using vernair::test::Entry;
using vernair::test::make_archive;
using vernair::test::read_file;
using vernair::test::TempDir;
using vernair::test::write_file;
namespace fs = std::filesystem;

namespace {

void put_state(const fs::path& data, const UiState& s) { save_ui_state(data, s); }

// The text names the build, and index.html is the file whose absence makes the boot step drop a
// build.
void make_build(const fs::path& data, uint64_t b) { write_file(ui_build_dir(data, b) / "index.html", "<p>" + std::to_string(b)); }

}  // namespace

// The positional UiState values here and below read committed, booting, staged, failed, max_seen.
TEST(UiState, FreshForeignAndWrittenForms) {
  TempDir dir;
  EXPECT_EQ(load_ui_state(dir.path()), UiState{});
  // A state written under another shell version is discarded whole: neither the committed 4 nor
  // max_seen 4 survives.
  write_file(dir / "ui/state.json", R"({"shell":"0.1.0","committed":4,"failed":[],"max_seen":4})");
  EXPECT_EQ(load_ui_state(dir.path()), UiState{});
  // One member of the wrong type resets everything, not just that member.
  write_file(dir / "ui/state.json", R"({"shell":"0.2.8","committed":"4","failed":[],"max_seen":4})");
  EXPECT_EQ(load_ui_state(dir.path()), UiState{});
  // A null member and an absent one both load as unset, and an unknown member is ignored.
  write_file(dir / "ui/state.json", R"({"shell":"0.2.8","staged":null,"failed":[3],"max_seen":9,"extra":1})");
  EXPECT_EQ(load_ui_state(dir.path()), (UiState{std::nullopt, std::nullopt, std::nullopt, {3}, 9}));

  save_ui_state(dir.path(), UiState{4, std::nullopt, 6, {1, 2}, 6});
  // Compared byte for byte: unset builds are written as null instead of being left out, and the
  // member order is fixed.
  EXPECT_EQ(read_file(dir / "ui/state.json"),
            "{\n  \"shell\": \"0.2.8\",\n  \"committed\": 4,\n  \"booting\": null,\n  \"staged\": 6,\n  \"failed\": [\n"
            "    1,\n    2\n  ],\n  \"max_seen\": 6\n}");
  save_ui_state(dir.path(), UiState{});
  EXPECT_NE(read_file(dir / "ui/state.json").find("\"failed\": []"), std::string::npos);
}

TEST(UiBootStep, TransitionsTable) {
  struct Case {
    const char* name;
    UiState before;
    std::vector<uint64_t> builds_on_disk;
    UiState after;
    std::optional<uint64_t> served;
  };
  // In the last row build 4 is still booting, so its trial was never confirmed: it moves to
  // failed, 5 takes its place as booting and is served, and 3 stays committed to fall back on.
  // max_seen stays the same in every row, even when the build it came from is dropped.
  const Case cases[] = {
      {"nothing installed", {}, {}, {}, std::nullopt},
      {"staged becomes booting", {std::nullopt, std::nullopt, 5, {}, 5}, {5}, {std::nullopt, 5, std::nullopt, {}, 5}, 5},
      {"left-over booting fails, committed served", {4, 5, std::nullopt, {}, 5}, {4, 5}, {4, std::nullopt, std::nullopt, {5}, 5}, 4},
      {"staged that failed before is dropped", {4, std::nullopt, 6, {6}, 6}, {4, 6}, {4, std::nullopt, std::nullopt, {6}, 6}, 4},
      {"staged without index.html is dropped", {std::nullopt, std::nullopt, 7, {}, 7}, {}, {std::nullopt, std::nullopt, std::nullopt, {}, 7}, std::nullopt},
      {"committed without index.html is cleared", {4, std::nullopt, std::nullopt, {}, 4}, {}, {std::nullopt, std::nullopt, std::nullopt, {}, 4}, std::nullopt},
      {"committed in failed is cleared", {4, std::nullopt, std::nullopt, {4}, 4}, {4}, {std::nullopt, std::nullopt, std::nullopt, {4}, 4}, std::nullopt},
      {"booting and staged together", {3, 4, 5, {}, 5}, {3, 4, 5}, {3, 5, std::nullopt, {4}, 5}, 5},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put_state(dir.path(), c.before);
    for (auto b : c.builds_on_disk) make_build(dir.path(), b);
    // The state and the folders must be on disk before this call. The result is then checked
    // twice, as the state read back and as the folder returned.
    auto served = ui_bundle_boot_check(dir.path());
    EXPECT_EQ(load_ui_state(dir.path()), c.after) << c.name;
    EXPECT_EQ(served, c.served ? std::optional<fs::path>(ui_build_dir(dir.path(), *c.served)) : std::nullopt) << c.name;
  }
  // With nothing installed there is nothing to change, yet the boot step still leaves a state file
  // behind.
  TempDir fresh;
  ui_bundle_boot_check(fresh.path());
  EXPECT_TRUE(fs::exists(fresh / "ui/state.json"));
}

TEST(UiReady, ConfirmsTheTrialAndSweeps) {
  TempDir dir;
  test::RecordingApp app;
  app.manage(setup_core(dir / "data"));
  fs::path data = dir / "data";
  // Build 4 is committed and 5 is on trial. ui_ready commits 5 and clears booting, after which 3
  // and 4 are no longer named by the state and their folders go.
  put_state(data, UiState{4, 5, std::nullopt, {}, 5});
  for (uint64_t b : {3, 4, 5}) make_build(data, b);
  fs::create_directories(data / "ui/7.tmp");
  fs::create_directories(data / "ui/notes");
  // Begins with digits but is not a build number, so the sweep must keep it, as it keeps the notes
  // folder.
  write_file(data / "ui/12a", "x");
  auto a = call(app, "ui_ready");
  ASSERT_TRUE(a->ok);
  EXPECT_EQ(dump_json(a->value), R"({"shell":"0.2.8","build":5})");
  EXPECT_EQ(load_ui_state(data), (UiState{5, std::nullopt, std::nullopt, {}, 5}));
  EXPECT_TRUE(fs::exists(data / "ui/5"));
  for (const char* gone : {"ui/3", "ui/4", "ui/7.tmp"}) EXPECT_FALSE(fs::exists(data / gone)) << gone;
  for (const char* kept : {"ui/notes", "ui/12a", "ui/state.json"}) EXPECT_TRUE(fs::exists(data / kept)) << kept;

  // Without any installed build the command still answers, with null as the build.
  TempDir empty;
  test::RecordingApp app2;
  app2.manage(setup_core(empty.path()));
  EXPECT_EQ(dump_json(call(app2, "ui_ready")->value), R"({"shell":"0.2.8","build":null})");
}

TEST(UiWatchdog, UnconfirmedTrialFallsBackAndReloads) {
  TempDir dir;
  test::RecordingApp app;
  put_state(dir.path(), UiState{4, 5, std::nullopt, {}, 5});
  make_build(dir.path(), 4);
  make_build(dir.path(), 5);
  // Shared with the watchdog, which changes the served folder while the test holds the same
  // object.
  auto serving = std::make_shared<UiServeDir>(ui_build_dir(dir.path(), 5));
  start_ui_bundle_watchdog(app, dir.path(), serving, std::chrono::milliseconds(50));
  // Waits up to two seconds (200 times 10 ms) for a 50 ms watchdog, and stops at the first reload.
  // The checks after it rely on the folder and the state being switched before the reload is asked
  // for.
  for (int i = 0; i < 200 && app.reloads == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(app.reloads, 1);
  EXPECT_EQ(serving->get(), ui_build_dir(dir.path(), 4));
  EXPECT_EQ(load_ui_state(dir.path()), (UiState{4, std::nullopt, std::nullopt, {5}, 5}));

  // Without a committed build the embedded files come back; a confirmed trial is left alone.
  TempDir d2;
  put_state(d2.path(), UiState{std::nullopt, 5, std::nullopt, {}, 5});
  UiServeDir dir2(ui_build_dir(d2.path(), 5));
  // Called directly, without the timer. The reload count goes on from the 1 of the first half, so
  // this call makes it 2.
  ui_bundle_watchdog_fire(app, d2.path(), dir2);
  EXPECT_EQ(dir2.get(), std::nullopt);
  EXPECT_EQ(app.reloads, 2);
  // The first call ended the trial, so this one finds nothing booting and must not reload again.
  ui_bundle_watchdog_fire(app, d2.path(), dir2);
  EXPECT_EQ(app.reloads, 2);
}

TEST(UnpackBundle, RefusesHostileArchives) {
  struct Case {
    const char* name;
    std::string archive;
    const char* message_part;
  };
  // 300 MiB of one letter shrinks to a small archive, so only a limit on the unpacked size can
  // refuse it.
  std::string bomb_content(300u << 20, 'a');
  // Several rows put a valid index.html first, so the refusal has to come in the middle of
  // unpacking and not just at the first entry.
  const Case cases[] = {
      {"parent folder", make_archive({{"index.html", "x"}, {"../evil", "x"}}), "不安全的路径"},
      {"absolute path", make_archive({{"/tmp/vernair-evil", "x"}}), "不安全的路径"},
      {"symbolic link", make_archive({{"index.html", "x"}, {"pw", "/etc/passwd", Entry::Symlink}}), "链接"},
      {"hard link", make_archive({{"index.html", "x"}, {"hl", "index.html", Entry::Hardlink}}), "链接"},
      {"device-like entry", make_archive({{"fifo", "", Entry::Fifo}}), "不支持的条目"},
      {"plain tar", make_archive({{"index.html", "x"}}, true), "不是 gzip"},
      {"inflates past the cap", make_archive({{"index.html", "x"}, {"big.bin", bomb_content}}), "太大"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Nested two levels deep so that an escape stays inside the temporary folder: "../evil" from
    // here would land in ui/evil, which is checked below along with the level above it.
    fs::path dest = dir / "ui/9.tmp";
    fs::create_directories(dest);
    try {
      unpack_ui_bundle(c.archive, dest);
      // Reached only if nothing was thrown. It records the failure without ending the loop, so the
      // remaining rows still run.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const Failure& f) {
      EXPECT_NE(std::string(f.what()).find(c.message_part), std::string::npos) << c.name << ": " << f.what();
    }
    EXPECT_FALSE(fs::exists(dir / "ui/evil")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "evil")) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/vernair-evil")) << c.name;
    EXPECT_FALSE(fs::exists(dest / "pw")) << c.name;
  }
  TempDir ok;
  // Names that start with "./" and explicit folder entries are accepted, and both spellings end up
  // under the same destination.
  unpack_ui_bundle(make_archive({{"./assets", "", Entry::Dir}, {"./index.html", "<p>"}, {"assets/a.js", "1"}}), ok.path());
  EXPECT_EQ(read_file(ok / "index.html"), "<p>");
  EXPECT_EQ(read_file(ok / "assets/a.js"), "1");
}

namespace {

// Runs the real ui_check command against a local server. The handlers read the manifest, signature
// and bundle when a request arrives, so a test changes the offer by assigning these fields between
// checks.
class UiCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    app.manage(setup_core(dir / "data"));
    // The replaced key outlives the fixture object, so TearDown has to restore it or later tests
    // would verify against this one.
    replace_updater_public_key_for_tests(key.public_text());
    server.server().Get("/tools/ui/manifest.json", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(manifest, "application/json");
    });
    server.server().Get("/tools/ui/manifest.json.sig", [this](const httplib::Request&, httplib::Response& r) {
      // With no signature set, the current manifest is signed on each request. A test can
      // therefore edit the manifest freely and still reach the checks that come after the
      // signature.
      r.set_content(signature.empty() ? test::sign(key, manifest) : signature, "text/plain");
    });
    server.server().Get("/bundle.tgz", [this](const httplib::Request&, httplib::Response& r) {
      // A delay here holds several checks in their download at once, so that they reach the
      // staging step together.
      std::this_thread::sleep_for(std::chrono::milliseconds(bundle_delay_ms.load()));
      r.set_content(bundle, "application/gzip");
    });
  }
  void TearDown() override { restore_updater_public_key(); }

  // Describes the archive truthfully first and then lets extra overwrite members, so a test can
  // make exactly one of them wrong, such as the size.
  void offer(uint64_t build, const std::string& archive, Json extra = Json::object()) {
    bundle = archive;
    Json m = {{"shell", "0.2.8"}, {"build", build}, {"url", server.base() + "/bundle.tgz"},
              {"sha256", sha256_hex(archive)}, {"size", archive.size()}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    manifest = m.dump();
  }
  test::Answer check() { return *call(app, "ui_check"); }
  fs::path data() { return dir / "data"; }

  TempDir dir;
  test::RecordingApp app;
  test::TestKey key;
  test::FakeHttp server;
  // Must be declared after the server, since members are initialised in order and this one needs
  // the server's address.
  test::ScopedService svc{"maker-download", server.base()};
  test::ScopedEnv no_env{"VERNAIR_UI_MANIFEST", std::nullopt};
  std::string manifest, signature, bundle;
  // Atomic because the test writes it while the server's own thread reads it.
  std::atomic<int> bundle_delay_ms{0};
  const std::string good = make_archive({{"index.html", "<p>new"}, {"assets/app.js", "x"}});
};

}  // namespace

TEST_F(UiCheck, StagesANewBuildOnceAndRollsBack) {
  offer(8, good);
  auto a = check();
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, Json("staged:8"));
  EXPECT_EQ(read_file(data() / "ui/8/index.html"), "<p>new");
  // Staging raises max_seen to 8 at once, before the build has ever been started.
  EXPECT_EQ(load_ui_state(data()), (UiState{std::nullopt, std::nullopt, 8, {}, 8}));
  EXPECT_FALSE(fs::exists(data() / "ui/8.tmp"));
  EXPECT_EQ(check().value, Json("none"));  // the same build again

  offer(9, good);
  EXPECT_EQ(check().value, Json("staged:9"));
  EXPECT_FALSE(fs::exists(data() / "ui/8"));  // the previously staged build is swept

  // The rollback names the staged build itself. It clears staged and removes the folder but keeps
  // max_seen at 9, which is why the plain offer of 9 further down is declined.
  offer(9, good, {{"rollback", true}});
  EXPECT_EQ(check().value, Json("rollback"));
  EXPECT_EQ(load_ui_state(data()), (UiState{std::nullopt, std::nullopt, std::nullopt, {}, 9}));
  EXPECT_FALSE(fs::exists(data() / "ui/9"));
  EXPECT_EQ(check().value, Json("none"));  // nothing left to roll back
  offer(9, good);
  EXPECT_EQ(check().value, Json("none"));  // not newer than max_seen
}

TEST_F(UiCheck, DeclinesWithoutFailing) {
  struct Case {
    const char* name;
    Json extra;
    UiState state;
  };
  // Each row offers build 8 in a form that would otherwise be staged. The failed row keeps
  // max_seen at 0, so only the failed list can be what stops it.
  const Case cases[] = {
      {"another application version", {{"shell", "0.3.0"}}, {}},
      {"a build that failed before", Json::object(), {std::nullopt, std::nullopt, std::nullopt, {8}, 0}},
      {"rollout 0", {{"rollout", 0}}, {}},
      {"not newer than committed", Json::object(), {8, std::nullopt, std::nullopt, {}, 8}},
  };
  for (const auto& c : cases) {
    // Overwrites the state left by the previous row, so the rows do not depend on their order.
    save_ui_state(data(), c.state);
    offer(8, good, c.extra);
    auto a = check();
    EXPECT_EQ(a.value, Json("none")) << c.name;
    EXPECT_FALSE(fs::exists(data() / "ui/8")) << c.name;
  }
}

TEST_F(UiCheck, FailureTexts) {
  // Besides the text, each failure must leave the state untouched. Had a failed check raised
  // max_seen to 8, the next offer of 8 would answer "none" and hide the failure being tested.
  auto expect_failure = [&](const char* name, const std::string& message) {
    auto a = check();
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, Json(message)) << name;
    EXPECT_EQ(load_ui_state(data()), UiState{}) << name;
  };
  offer(8, good, {{"size", 0}});
  expect_failure("size 0", "界面更新包大小不对");
  // One byte more than 40 MiB: 40 * 1024 * 1024 is 41943040.
  offer(8, good, {{"size", 41943041}});
  expect_failure("size over 40 MiB", "界面更新包大小不对");
  offer(8, good, {{"sha256", std::string(64, '0')}});
  expect_failure("digest", "界面更新包校验失败");
  // The digest still fits the whole archive here, so only the promised length, one byte short, can
  // cause the refusal.
  offer(8, good, {{"size", good.size() - 1}});
  expect_failure("body longer than promised", "界面更新包校验失败");
  // An index.html one folder down does not count.
  offer(8, make_archive({{"site/index.html", "x"}}));
  expect_failure("no index.html at the top", "界面更新包缺少 index.html");
  EXPECT_FALSE(fs::exists(data() / "ui/8.tmp"));
  // A bundle refused half-way is not left unpacked until the next start.
  offer(8, make_archive({{"index.html", "x"}, {"assets/a.js", std::string(4096, 'a')}, {"../evil", "x"}}));
  EXPECT_FALSE(check().ok);
  EXPECT_FALSE(fs::exists(data() / "ui/8.tmp"));
  EXPECT_EQ(load_ui_state(data()), UiState{});
  offer(8, good);
  // Replaces the manifest text by hand, because a Json object cannot hold the same member twice.
  // It is signed on request as usual, so the format check is what fails.
  manifest = R"({"shell":"0.2.8","build":8,"build":9})";
  expect_failure("member twice", "界面更新清单格式不对");
  manifest = R"({"shell":"0.2.8","build":"8"})";
  expect_failure("text build", "界面更新清单格式不对");
  manifest = R"({"shell":"0.2.8","build":8,"rollout":256})";
  expect_failure("rollout above 255", "界面更新清单格式不对");
  offer(8, good);
  // Signed with a freshly made key over the current manifest, so it has to come after the offer.
  // The text is intact and only the key is wrong.
  signature = test::sign(test::TestKey{}, manifest);
  auto bad = check();
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, Json("界面更新的签名不对"));
  // Empty again, so the server returns to signing with the right key and the next failure is due
  // to the missing public key alone.
  signature.clear();

  replace_updater_public_key_for_tests(std::nullopt);
  EXPECT_EQ(check().value, Json("缺少更新公钥"));
}

TEST_F(UiCheck, UpperCaseDigestMatchesAndRolloutIsStable) {
  offer(8, good);
  Json m = Json::parse(manifest);
  m["sha256"] = to_lower_ascii(m["sha256"].get<std::string>());
  // Changes the letters inside the parsed manifest through a pointer to its string. The result is
  // written back and signed anew, so only the letter case differs from the archive's real digest.
  for (auto& ch : *m["sha256"].get_ptr<std::string*>()) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  manifest = m.dump();
  EXPECT_EQ(check().value, Json("staged:8"));
  // The first check created this file. The second must keep using it, although a line feed is
  // added in between.
  std::string id = read_file(data() / "ui/install-id");
  EXPECT_EQ(id.size(), 36u);
  // A trailing line feed does not change the identity.
  write_file(data() / "ui/install-id", id + "\n");
  offer(9, good);
  EXPECT_EQ(check().value, Json("staged:9"));
  EXPECT_EQ(trim(read_file(data() / "ui/install-id")), id);
}

// A link planted as the identity file is never followed: its target is neither read as the
// identity nor created outside the data folder; the link itself gives way to a fresh file.
TEST_F(UiCheck, AnIdentityFilePlantedAsALinkIsNotFollowed) {
  test::TempDir outside;
  write_file(outside / "known", "planted-identity");
  struct Case {
    const char* name;
    fs::path target;
  };
  const Case cases[] = {{"to a missing file", outside / "created"}, {"to an existing file", outside / "known"}};
  // Goes up with each pass, because a build already staged would answer "none" instead of
  // "staged".
  uint64_t build = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(data() / "ui");
    // Removes the identity left by the pass before, so the link can be created in its place. On
    // the first pass there may be nothing to remove, which is not an error.
    fs::remove(data() / "ui/install-id");
    fs::create_symlink(c.target, data() / "ui/install-id");
    offer(build, good);
    EXPECT_EQ(check().value, Json(fmt("staged:{}", build)));
    ++build;
    // A regular file has to stand where the link was, holding a new identity of 36 characters and
    // not the 16 of "planted-identity".
    EXPECT_FALSE(fs::is_symlink(data() / "ui/install-id"));
    std::string id = read_file(data() / "ui/install-id");
    EXPECT_EQ(id.size(), 36u) << id;
  }
  EXPECT_FALSE(fs::exists(outside / "created"));
  EXPECT_EQ(read_file(outside / "known"), "planted-identity");
}

namespace {

// A bundle of many files, so that unpacking it takes a while.
std::vector<Entry> many_files(int n) {
  std::vector<Entry> files{{"index.html", "<p>many"}};
  // The letter changes with the index and repeats after 26 files (0 gives 'a', 27 gives 'b'), so
  // content written to a neighbouring file would show.
  for (int i = 0; i < n; ++i) files.push_back({"assets/f" + std::to_string(i) + ".js", std::string(512, 'a' + i % 26)});
  return files;
}

void expect_complete(const fs::path& build_dir, const std::vector<Entry>& files) {
  for (const auto& f : files) EXPECT_EQ(read_file(build_dir / f.path), f.content) << f.path;
}

}  // namespace

// Checks started together in one process all download at once; exactly one stages the
// build, complete, and the others find nothing newer.
TEST_F(UiCheck, ConcurrentChecksInOneProcessStageOnce) {
  auto files = many_files(300);
  offer(8, make_archive(files));
  // Long enough for all four checks to be downloading before the first one stages. Without it the
  // later ones might see the new state early and never compete.
  bundle_delay_ms = 300;
  std::vector<std::future<test::Answer>> running;
  for (int i = 0; i < 4; ++i) running.push_back(std::async(std::launch::async, [this] { return check(); }));
  // A multiset, because any of the four may win. Failures go in with a prefix, so the mismatch
  // message shows their text.
  std::multiset<std::string> answers;
  for (auto& f : running) {
    auto a = f.get();
    answers.insert(a.ok ? a.value.get<std::string>() : "failed: " + a.value.dump());
  }
  EXPECT_EQ(answers, (std::multiset<std::string>{"none", "none", "none", "staged:8"}));
  expect_complete(data() / "ui/8", files);
  EXPECT_FALSE(fs::exists(data() / "ui/8.tmp"));
  EXPECT_EQ(load_ui_state(data()), (UiState{std::nullopt, std::nullopt, 8, {}, 8}));
}

// The same with a second process on the same data folder.
TEST_F(UiCheck, ConcurrentChecksInTwoProcessesStageOnce) {
  auto files = many_files(300);
  offer(8, make_archive(files));
  bundle_delay_ms = 300;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Only the calling thread lives on in the child, so both processes download from the server that
  // keeps running in the parent.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child calls ota_check directly, sends its answer through the pipe and leaves with _exit,
  // which skips destructors. A normal exit path could run the fixture's clean-up and remove the
  // data folder that the parent is still using.
  if (child == 0) {
    ::close(fds[0]);
    std::string r;
    try {
      r = ota_check(data(), key.public_text());
    } catch (const std::exception& e) {
      r = std::string("failed: ") + e.what();
    }
    (void)!::write(fds[1], r.data(), r.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string mine;
  try {
    mine = ota_check(data(), key.public_text());
  } catch (const std::exception& e) {
    mine = std::string("failed: ") + e.what();
  }
  std::string theirs;
  char buf[256];
  // Ends when every write end of the pipe is closed, which is why the parent closed its own copy
  // before reading.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) theirs.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ((std::multiset<std::string>{mine, theirs}), (std::multiset<std::string>{"none", "staged:8"}));
  expect_complete(data() / "ui/8", files);
  EXPECT_FALSE(fs::exists(data() / "ui/8.tmp"));
  EXPECT_EQ(load_ui_state(data()).staged, std::optional<uint64_t>(8));
}

// ui_ready called over and over while a check unpacks never sweeps the check's folder.
TEST_F(UiCheck, ReadyDuringACheckLeavesItsFolderAlone) {
  // Ten times as many files as in the tests above, so that many ui_ready calls fall within one
  // unpacking.
  auto files = many_files(3000);
  offer(8, make_archive(files));
  std::atomic<bool> done{false};
  std::thread ready([&] {
    while (!done) call(app, "ui_ready");
  });
  auto a = check();
  done = true;
  // Joined before the first ASSERT, since an ASSERT returns from the test at once and destroying a
  // thread that is still joinable ends the process.
  ready.join();
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, Json("staged:8"));
  expect_complete(data() / "ui/8", files);
  // Once no check runs, left-overs go as before.
  fs::create_directories(data() / "ui/7.tmp");
  // The same call that spared the folder of a running check now removes 7.tmp, while the staged
  // build 8 stays.
  call(app, "ui_ready");
  EXPECT_FALSE(fs::exists(data() / "ui/7.tmp"));
  EXPECT_TRUE(fs::exists(data() / "ui/8/index.html"));
}

// ui_check, ui_ready and the watchdog racing over one state file never leave it unreadable.
TEST(UiStateStress, ConcurrentWritersKeepTheFileReadable) {
  TempDir dir;
  test::RecordingApp app;
  std::atomic<bool> stop{false};
  std::atomic<int> unreadable{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        update_ui_state(dir.path(), [&](UiState& s) {
          // Raises the value it was given, so two overlapping updates that both started from the
          // same number would lose one.
          s.max_seen += 1;
          // Odd threads set booting and even ones clear it, so the length of the file keeps
          // changing and a half-written file would be likely to fail parsing.
          if (t % 2) s.booting = static_cast<uint64_t>(i);
          else s.booting.reset();
          return true;
        });
    });
  threads.emplace_back([&] {
    while (!stop) {
      std::string text = read_file(dir / "ui/state.json");
      // Empty text is not counted, because the reader may run before the first write.
      if (!text.empty() && !parse_json_text(text)) ++unreadable;
    }
  });
  // Joins only the four writers. The reader, last in the list, has to keep reading until they are
  // done and is stopped afterwards.
  for (int t = 0; t < 4; ++t) threads[static_cast<size_t>(t)].join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(unreadable, 0);
  // Four threads with 200 updates each, starting from 0.
  EXPECT_EQ(load_ui_state(dir.path()).max_seen, 800u);  // no update was lost
}
