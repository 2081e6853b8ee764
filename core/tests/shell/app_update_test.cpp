// Updates of the installed application: version order, the check over two endpoints, the
// download (broken transfers included) and the swap of an installed tree, with every
// refusal leaving that tree as it was.
#include "base/model.h"
#include "shell/app_update.h"
#include "support/fake_http.h"
#include "support/minisign_keys.h"
#include "support/tar_archive.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

using namespace vernair;
using vernair::test::Entry;
using vernair::test::make_archive;
using vernair::test::read_file;
using vernair::test::ScopedEnv;
using vernair::test::TempDir;
using vernair::test::write_file;
namespace fs = std::filesystem;

namespace {

std::string release_json(const std::string& version) {
  return R"({"identifier": "ai.morvel.vernair", "version": ")" + version + "\"}";
}

// The installed prefix packed, as scripts/package.sh makes it.
std::vector<Entry> release_entries(const std::string& inner_version) {
  return {
      {"bin", "", Entry::Dir},
      {"bin/vernair", "../lib/vernair/vernair", Entry::Symlink},
      {"lib/vernair", "", Entry::Dir},
      {"lib/vernair/vernair", "#!/bin/sh\necho " + inner_version + "\n", Entry::File, 0755},
      {"lib/vernair/vernair-call", "call " + inner_version, Entry::File, 0755},
      {"lib/vernair/release.json", release_json(inner_version)},
      {"lib/vernair/resources/page.txt", "page " + inner_version},
      {"lib/vernair/current", "resources/page.txt", Entry::Symlink},
      {"share/applications/ai.morvel.vernair.desktop", "[Desktop Entry]\n"},
  };
}

// Every entry under a folder: file contents, link targets, folders.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "/";
    else out[rel] = sha256_hex(read_file(it->path()));
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

class AppUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix = root.path() / "prefix";
    tree = prefix / "lib" / "vernair";
    write_file(tree / "vernair", "#!/bin/sh\necho 0.2.8\n");
    fs::permissions(tree / "vernair", fs::perms(0755));
    write_file(tree / "vernair-call", "call 0.2.8");
    write_file(tree / "only-in-old", "old");
    write_file(tree / "release.json", release_json("0.2.8"));
    fs::create_directories(prefix / "bin");
    fs::create_symlink("../lib/vernair/vernair", prefix / "bin" / "vernair");
    work = root.path() / "data" / "work" / "app-update";
  }

  // A release of `archive` served at /release.tar.gz, signed by the test key.
  AppRelease release_for(const std::string& archive, const std::string& version = "0.2.9") {
    AppRelease r;
    r.version = version;
    r.url = server.base() + "/release.tar.gz";
    r.signature = test::sign(key, archive);
    r.sha256 = sha256_hex(archive);
    r.size = archive.size();
    return r;
  }

  InstalledTree installed() { return *installed_tree_of(tree / "vernair"); }

  void download_and_install(const AppRelease& r) {
    fs::path file = download_app_update(r, work, key.public_text());
    install_app_update(file, r, installed(), key.public_text());
  }

  TempDir root;
  fs::path prefix, tree, work;
  test::TestKey key;
  test::FakeHttp server;
};

}  // namespace

TEST(AppVersions, CompareAsVersionsNotAsText) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  const Case cases[] = {
      {"0.2.9", "0.2.8", 1},
      {"0.2.10", "0.2.9", 1},  // numbers, not characters
      {"0.3.0", "0.2.99", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.2.8", "0.2.9", -1},
      {"0.2.8", "0.2.8", 0},
      {"1.0", "1.0.0", 0},
      {"v0.2.9", "0.2.9", 0},
      {"0.2.9+build.7", "0.2.9", 0},
      {"0.2.9-beta.1", "0.2.9", -1},  // a pre-release comes before its release
      {"0.2.9-beta.2", "0.2.9-beta.10", -1},
      {"0.2.9-alpha", "0.2.9-beta", -1},
      {"0.2.9-1", "0.2.9-alpha", -1},
      {"0.2.9-beta", "0.2.8", 1},
      {"0.2.x", "0.2.8", std::nullopt},
      {"", "0.2.8", std::nullopt},
      {"1..2", "0.2.8", std::nullopt},
      {"0.2.8", "-1", std::nullopt},
      {"0.2.9-", "0.2.8", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = compare_versions(c.a, c.b);
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    ASSERT_EQ(got.has_value(), c.order.has_value());
    if (got) {
      EXPECT_EQ(*got < 0 ? -1 : *got > 0 ? 1 : 0, *c.order);
    }
  }
}

TEST(AppUpdateCheck, SecondEndpointAnswersWhenTheFirstFails) {
  test::FakeHttp second;
  int dead_port;
  {
    test::FakeHttp gone;
    dead_port = gone.port();
  }
  ScopedEnv first_env("VERNAIR_BASE_MAKER_DOWNLOAD", "http://127.0.0.1:" + std::to_string(dead_port));
  ScopedEnv second_env("VERNAIR_BASE_GITHUB", second.base());
  auto manifest = [&](const std::string& version) {
    return Json{{"version", version},
                {"notes", "新功能"},
                {"pub_date", "2026-12-28T00:00:00Z"},
                {"platforms",
                 {{release_platform(),
                   {{"url", second.base() + "/a.tar.gz"}, {"signature", "c2ln"}, {"size", 10},
                    {"sha256", std::string(64, 'a')}}}}}}
        .dump();
  };
  const std::string path = "/morvel-ai/vernair/releases/latest/download/latest.json";

  second.route(path, 200, manifest("0.2.9"), "application/json");
  auto found = check_app_update("0.2.8");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "0.2.9");
  EXPECT_EQ(found->notes, "新功能");
  EXPECT_EQ(found->size, 10u);

  // Never the same version, never an older one.
  test::FakeHttp same, older;
  for (auto [srv, version] : {std::pair<test::FakeHttp*, std::string>{&same, "0.2.8"}, {&older, "0.2.7"}}) {
    ScopedEnv env("VERNAIR_BASE_GITHUB", srv->base());
    srv->route(path, 200, manifest(version), "application/json");
    EXPECT_FALSE(check_app_update("0.2.8")) << version;
  }

  // Reached, but neither publishes a release yet.
  {
    test::FakeHttp empty;
    ScopedEnv a("VERNAIR_BASE_MAKER_DOWNLOAD", empty.base());
    ScopedEnv b("VERNAIR_BASE_GITHUB", empty.base());
    EXPECT_FALSE(check_app_update("0.2.8"));
  }

  test::FakeHttp other_machine;
  ScopedEnv env("VERNAIR_BASE_GITHUB", other_machine.base());
  other_machine.route(path, 200, R"({"version":"0.3.0","platforms":{"windows-x86_64":{}}})", "application/json");
  try {
    check_app_update("0.2.8");
    ADD_FAILURE() << "a manifest without this platform was taken";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "更新信息里没有适合这台电脑的安装包");
  }
}

TEST(AppUpdateCheck, TheLimitCoversBothEndpoints) {
  test::FakeHttp first, second;
  first.stall("/download/latest.json");
  ScopedEnv a("VERNAIR_BASE_MAKER_DOWNLOAD", first.base());
  ScopedEnv b("VERNAIR_BASE_GITHUB", second.base());
  try {
    check_app_update("0.2.8", std::chrono::milliseconds(700));
    ADD_FAILURE() << "a stalled endpoint answered";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "连不上更新服务器，请检查网络后再试");
  }
  EXPECT_EQ(first.hits("/download/latest.json"), 1);
}

TEST_F(AppUpdate, InstallSwapsTheWholeTree) {
  std::string archive = make_archive(release_entries("0.2.9"));
  server.route("/release.tar.gz", 200, archive, "application/gzip");
  auto before_bin = fs::read_symlink(prefix / "bin" / "vernair");
  std::vector<std::string> events;
  DownloadEvents ev;
  uint64_t received = 0;
  ev.started = [&](uint64_t total) { events.push_back("Started " + std::to_string(total)); };
  ev.progress = [&](uint64_t n) { received += n; };
  ev.finished = [&] { events.push_back("Finished"); };
  AppRelease r = release_for(archive);
  fs::path file = download_app_update(r, work, key.public_text(), ev);
  EXPECT_EQ(events, (std::vector<std::string>{"Started " + std::to_string(archive.size()), "Finished"}));
  EXPECT_EQ(received, archive.size());
  EXPECT_EQ(names_in(work), std::vector<std::string>{file.filename().string()});

  install_app_update(file, r, installed(), key.public_text());
  EXPECT_EQ(read_file(tree / "vernair"), "#!/bin/sh\necho 0.2.9\n");
  EXPECT_EQ(installed().version, "0.2.9");
  EXPECT_FALSE(fs::exists(tree / "only-in-old"));
  EXPECT_EQ(fs::read_symlink(tree / "current"), "resources/page.txt");
  EXPECT_EQ(test::run_program((tree / "vernair").string(), {}).out, "0.2.9\n");
  // Only the application's tree changes; nothing is left beside it.
  EXPECT_EQ(fs::read_symlink(prefix / "bin" / "vernair"), before_bin);
  EXPECT_EQ(names_in(prefix / "lib"), std::vector<std::string>{"vernair"});
}

TEST_F(AppUpdate, EveryRefusalLeavesTheInstalledTreeAsItWas) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::function<void(AppRelease&, const std::string& archive)> change;
    const char* message;
  };
  auto entries_plus = [](std::vector<Entry> extra, const std::string& inner = "0.2.9") {
    auto e = release_entries(inner);
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  test::TestKey other_key;
  const Case cases[] = {
      {"no signature", release_entries("0.2.9"), [](AppRelease& r, auto&) { r.signature = ""; }, "更新缺少有效的签名"},
      {"unreadable signature", release_entries("0.2.9"), [](AppRelease& r, auto&) { r.signature = "bm90IGEgc2lnbmF0dXJl"; },
       "更新缺少有效的签名"},
      {"forged signature", release_entries("0.2.9"),
       [&](AppRelease& r, auto&) { r.signature = test::sign(key, "another archive"); }, "更新的签名不对"},
      {"signed by another key", release_entries("0.2.9"),
       [&](AppRelease& r, const std::string& a) { r.signature = test::sign(other_key, a); },
       "更新不是用 Vernair 的密钥签名的"},
      {"size the manifest did not give", release_entries("0.2.9"), [](AppRelease& r, auto&) { r.size -= 7; },
       "更新包的大小不对"},
      {"hash the manifest did not give", release_entries("0.2.9"),
       [](AppRelease& r, auto&) { r.sha256 = sha256_hex("something else"); }, "更新包的校验值不对"},
      {"an older build under a newer name", release_entries("0.2.7"), nullptr, "更新包的版本不比现在的新，不会安装"},
      {"the same build again", release_entries("0.2.8"), nullptr, "更新包的版本不比现在的新，不会安装"},
      {"a path that climbs out", entries_plus({{"lib/vernair/../../../evil", "x"}}), nullptr,
       "更新包里有指向安装文件夹以外的路径"},
      {"an absolute path", entries_plus({{"/tmp/vernair-evil", "x"}}), nullptr, "更新包里有指向安装文件夹以外的路径"},
      {"a link out of the tree", entries_plus({{"lib/vernair/etc", "../../../../etc", Entry::Symlink}}), nullptr,
       "更新包里有指向安装文件夹以外的链接"},
      {"an absolute link", entries_plus({{"lib/vernair/etc", "/etc", Entry::Symlink}}), nullptr,
       "更新包里有指向安装文件夹以外的链接"},
      {"a link that climbs after descending", entries_plus({{"lib/vernair/up", "resources/../../..", Entry::Symlink}}),
       nullptr, "更新包里有指向安装文件夹以外的链接"},
      {"a file written through a link", entries_plus({{"lib/vernair/current/x", "x"}}), nullptr,
       "更新包里有指向安装文件夹以外的链接"},
      {"a hard link", entries_plus({{"lib/vernair/hard", "lib/vernair/vernair", Entry::Hardlink}}), nullptr,
       "更新包里有不支持的条目"},
      {"no application inside", {{"lib/vernair/release.json", release_json("0.2.9")}}, nullptr, "更新包里没有 Vernair"},
      {"a disk too small for it", release_entries("0.2.9"), [](AppRelease& r, auto&) { r.size = uint64_t{1} << 50; },
       "磁盘空间不够，放不下这次更新"},
  };
  const auto before = snapshot(prefix);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = make_archive(c.entries);
    test::FakeHttp own;
    own.route("/release.tar.gz", 200, archive, "application/gzip");
    AppRelease r = release_for(archive);
    r.url = own.base() + "/release.tar.gz";
    if (c.change) c.change(r, archive);
    try {
      download_and_install(r);
      ADD_FAILURE() << "installed";
    } catch (const Failure& f) {
      EXPECT_STREQ(f.what(), c.message);
    }
    EXPECT_EQ(snapshot(prefix), before);
    fs::remove_all(work);
  }
}

TEST_F(AppUpdate, RefusedDownloadsLeaveNothingInTheTemporaryFolder) {
  std::string archive = make_archive(release_entries("0.2.9"));
  AppRelease r = release_for(archive);
  r.signature = test::sign(key, "forged");
  server.route("/release.tar.gz", 200, archive, "application/gzip");
  EXPECT_THROW(download_app_update(r, work, key.public_text()), Failure);
  EXPECT_TRUE(names_in(work).empty());
}

// A transfer cut in the middle goes on from where it stopped; a server that ignores the
// range starts it again; one that always stops short ends in a refusal and no file.
TEST_F(AppUpdate, InterruptedDownloads) {
  std::string archive = make_archive(release_entries("0.2.9"));
  const size_t cut = archive.size() / 2;
  std::vector<std::string> ranges;
  enum Mode { Resume, IgnoreRange, AlwaysShort } mode = Resume;
  int requests = 0;
  std::mutex m;
  server.server().Get("/release.tar.gz", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(m);
    ++requests;
    ranges.push_back(req.get_header_value("Range"));
    // The test server answers ranges by itself; one that ignores them is made by dropping
    // what it read of the header.
    if (mode != Resume) const_cast<httplib::Request&>(req).ranges.clear();
    bool cut_short = mode == AlwaysShort || requests == 1;
    res.set_content_provider(archive.size(), "application/gzip",
                             [&archive, cut_short, cut](size_t offset, size_t, httplib::DataSink& sink) {
                               size_t end = cut_short ? cut : archive.size();
                               if (offset < end) sink.write(archive.data() + offset, end - offset);
                               return !cut_short;  // false drops the connection mid-answer
                             });
  });
  AppRelease r = release_for(archive);

  fs::path file = download_app_update(r, work, key.public_text());
  EXPECT_EQ(read_file(file), archive);
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(cut) + "-"}));

  mode = IgnoreRange;
  requests = 0;
  ranges.clear();
  uint64_t progress = 0;
  DownloadEvents ev;
  ev.progress = [&](uint64_t n) { progress += n; };
  file = download_app_update(r, work, key.public_text(), ev);
  EXPECT_EQ(read_file(file), archive);
  EXPECT_EQ(ranges.size(), 2u);
  EXPECT_EQ(progress, cut + archive.size());  // the bytes fetched, counted once each

  mode = AlwaysShort;
  requests = 0;
  try {
    download_app_update(r, work, key.public_text());
    ADD_FAILURE() << "a short download was taken";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "更新没有下载完整，请稍后再试");
  }
  EXPECT_EQ(requests, 3);
  EXPECT_TRUE(names_in(work).empty());
}

// A system package's tree is not the user's to change: the refusal says how to update.
TEST_F(AppUpdate, ATreeThatCannotBeWrittenIsNotTouched) {
  auto refusal = [](const InstalledTree& t) -> std::string {
    try {
      require_writable(t);
      return "";
    } catch (const Failure& f) {
      return f.what();
    }
  };
  std::string message;
  const InstalledTree t = installed();
  if (::geteuid() == 0) {
    // Root writes anywhere: the check runs as an unprivileged user in a child.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      std::string m = refusal(t);
      if (::write(fds[1], m.data(), m.size()) < 0) ::_exit(3);
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    fs::permissions(prefix / "lib", fs::perms(0555));
    message = refusal(t);
    fs::permissions(prefix / "lib", fs::perms(0755));
  }
  EXPECT_EQ(message, "Vernair 装在没有写权限的位置（比如系统软件包），请用安装它的软件包管理器更新，或去官网下载新版本");
}

TEST(AppUpdateTree, OnlyAnInstalledTreeCounts) {
  TempDir dir;
  write_file(dir / "build/vernair", "x");
  EXPECT_FALSE(installed_tree_of(dir / "build/vernair"));
  write_file(dir / "lib/vernair/release.json", release_json("not a version"));
  EXPECT_FALSE(installed_tree_of(dir / "lib/vernair/vernair"));
  write_file(dir / "lib/vernair/release.json", release_json("0.2.8"));
  EXPECT_EQ(installed_tree_of(dir / "lib/vernair/vernair")->version, "0.2.8");
}
