// Downloads, the data folder's storage figures and its clean-up, on real folders.
#include "app/setup.h"
#include "library/lib.h"
#include "library/storage.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace vernair;
using vernair::test::call;
using vernair::test::RecordingApp;
using vernair::test::TempDir;
using vernair::test::write_file;
namespace fs = std::filesystem;

namespace {

// Sets the access and the modification time alike. With AT_SYMLINK_NOFOLLOW a link gets the time
// itself and its target keeps its own.
void set_mtime(const fs::path& p, long long sec, long nsec = 0) {
  timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  // ASSERT_EQ returns from this helper alone, so after a failure here the calling test still runs
  // on, with the failure recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A set-up data folder (database included) with the commands' state handed over.
struct Fixture {
  // Declared first and so destroyed last: the app and the state it holds are gone before the
  // folder is removed.
  TempDir dir;
  RecordingApp app;
  fs::path data;
  // The data folder lies one level below the temp folder, which lets a test put files beside it
  // and check that commands leave them alone.
  explicit Fixture(const std::string& sub = "data") : data(dir / sub) { app.manage(setup_core(data)); }
  // Builds a path and creates nothing. A name such as "sub/b.mp3" reaches a nested file, and ""
  // gives the folder itself.
  fs::path dl(const std::string& name) const { return data / "downloads" / name; }
  test::Answer run(const std::string& name, const Json& args = Json::object()) { return *call(app, name, args); }
};

// Opens and reveals nothing; answers what a desktop without a file manager would say.
class FailingOpener : public RecordingApp {
 public:
  // This text and the one below must arrive in the answer unchanged; OpenerFailuresReachTheUser
  // compares them whole.
  void open_with_default(const std::string&) override { fail("没有找到可以打开它的程序"); }
  void reveal_in_file_manager(const fs::path&) override { fail("打开失败（xdg-open 退出码 4）"); }
};

// Keeps the order and any repeated id, so one comparison checks both the sorting and which files
// were listed.
std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r["episodeId"].get<std::string>());
  return out;
}

}  // namespace

// Nine entries go into the folder and two come out, ep1.m4a and old.mp3. Each of the others breaks
// one rule for a finished download.
TEST(Downloads, OnlyFinishedFilesAreListed) {
  Fixture f;
  write_file(f.dl("ep1.m4a"), "abcd");
  // 123456789 ns is 123.456789 ms, and the fraction is cut: savedAt becomes 1700000000 * 1000 +
  // 123.
  set_mtime(f.dl("ep1.m4a"), 1700000000, 123456789);
  write_file(f.dl("ep1.m4a.part"), "partial");
  write_file(f.dl(".hidden.mp3"), "h");
  write_file(f.dl(".m4a"), "h");
  write_file(f.dl("noext"), "n");
  // The byte 0xff cannot occur in UTF-8, so this name has no valid JSON form. The entry is left
  // out and the rest of the list still arrives.
  write_file(f.dl("bad\xff.mp3"), "not utf-8");
  // The name passes as audio, so it takes a look at the file type to keep the folder out.
  fs::create_directories(f.dl("folder.mp3"));
  fs::create_symlink(f.data / "gone.mp3", f.dl("dangling.mp3"));
  // A clock before 1970 reads as 0.
  write_file(f.dl("old.mp3"), "xyz");
  // One day before the epoch, which would be -86400000 in milliseconds.
  set_mtime(f.dl("old.mp3"), -86400);

  auto a = f.run("list_downloads");
  ASSERT_TRUE(a.ok) << a.value;
  Json first = Json::object();
  first["episodeId"] = "ep1";
  first["path"] = f.dl("ep1.m4a").string();
  first["bytes"] = 4;
  first["savedAt"] = 1700000000123LL;
  ASSERT_EQ(a.value.size(), 2u) << a.value;
  EXPECT_EQ(dump_json(a.value[0]), dump_json(first));  // member order included
  EXPECT_EQ(a.value[1]["episodeId"], "old");
  EXPECT_EQ(a.value[1]["savedAt"], 0);
}

TEST(Downloads, MissingFolderListsNothing) {
  Fixture f;
  auto a = f.run("list_downloads");
  ASSERT_TRUE(a.ok);
  // A missing folder gives an empty array, neither null nor a failure.
  EXPECT_EQ(a.value, Json::array());
}

// Files are matched by name without extension, so ep.mp3 and ep.m4a share the id "ep". Sorted by
// time, 1700000000, 1650000000 and 1600000000 give ep, other, ep, and a delete takes the first
// match alone.
TEST(Downloads, NewestFileOfAnEpisodeComesFirstAndIsTheOneDeleted) {
  Fixture f;
  write_file(f.dl("ep.mp3"), "older");
  set_mtime(f.dl("ep.mp3"), 1600000000);
  write_file(f.dl("ep.m4a"), "newer");
  set_mtime(f.dl("ep.m4a"), 1700000000);
  write_file(f.dl("other.mp3"), "middle");
  set_mtime(f.dl("other.mp3"), 1650000000);

  auto listed = f.run("list_downloads");
  EXPECT_EQ(ids(listed.value), (std::vector<std::string>{"ep", "other", "ep"}));
  EXPECT_EQ(listed.value[0]["path"], f.dl("ep.m4a").string());

  auto del = f.run("delete_download", {{"episodeId", "ep"}});
  ASSERT_TRUE(del.ok) << del.value;
  EXPECT_TRUE(del.value.is_null());
  EXPECT_FALSE(fs::exists(f.dl("ep.m4a")));
  EXPECT_TRUE(fs::exists(f.dl("ep.mp3")));
  EXPECT_TRUE(fs::exists(f.dl("other.mp3")));

  // With ep.m4a gone, the older ep.mp3 is now what the id "ep" stands for.
  auto again = f.run("list_downloads");
  EXPECT_EQ(ids(again.value), (std::vector<std::string>{"other", "ep"}));
  EXPECT_EQ(again.value[1]["path"], f.dl("ep.mp3").string());
}

TEST(Downloads, IdsWithoutAFileTouchNothing) {
  Fixture f;
  write_file(f.dl("ep.m4a"), "kept");
  write_file(f.data / "outside.mp3", "not a download");
  write_file(f.dir / "far.mp3", "not a download");
  // An id must equal a listed name exactly: "EP" differs in case and "ep.m4a" carries the
  // extension. "../outside" joined to the downloads folder, or "downloads/../../far" joined to the
  // data folder, would lead to the two files planted above.
  for (std::string id : {"missing", "EP", "ep.m4a", "", "../outside", "downloads/../../far", "..", "/etc/passwd"}) {
    SCOPED_TRACE(id);
    // Deleting what is not there succeeds with null, while revealing it fails, since there is
    // nothing to show.
    auto del = f.run("delete_download", {{"episodeId", id}});
    ASSERT_TRUE(del.ok) << del.value;
    EXPECT_TRUE(del.value.is_null());
    auto rev = f.run("reveal_download", {{"episodeId", id}});
    EXPECT_FALSE(rev.ok);
    EXPECT_EQ(rev.value, "没有找到下载的文件");
  }
  EXPECT_TRUE(fs::exists(f.dl("ep.m4a")));
  EXPECT_TRUE(fs::exists(f.data / "outside.mp3"));
  EXPECT_TRUE(fs::exists(f.dir / "far.mp3"));
  // The failed reveals must end before the opener is called.
  EXPECT_TRUE(f.app.opened().empty());
}

TEST(Downloads, DeletingALinkedDownloadKeepsItsTarget) {
  Fixture f;
  write_file(f.dir / "elsewhere.m4a", "precious");
  // The folder has to exist before a link can be made in it.
  fs::create_directories(f.dl(""));
  fs::create_symlink(f.dir / "elsewhere.m4a", f.dl("ep.m4a"));
  ASSERT_EQ(ids(f.run("list_downloads").value), std::vector<std::string>{"ep"});
  EXPECT_TRUE(f.run("delete_download", {{"episodeId", "ep"}}).ok);
  // symlink_status looks at the link itself. A plain exists would follow it and also say false if
  // the target had been deleted and the link left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.dl("ep.m4a"))));
  EXPECT_EQ(test::read_file(f.dir / "elsewhere.m4a"), "precious");
}

TEST(Downloads, RevealShowsTheResolvedFile) {
  TempDir top;
  fs::create_directories(top / "real");
  fs::create_directory_symlink(top / "real", top / "alias");
  RecordingApp app;
  app.manage(setup_core(top / "alias"));
  write_file(top / "real" / "downloads" / "ep.m4a", "x");

  auto a = *call(app, "reveal_download", {{"episodeId", "ep"}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_TRUE(a.value.is_null());
  // The expected path goes through canonical too, because the temp folder may itself lie behind a
  // link.
  EXPECT_EQ(app.opened(), std::vector<std::string>{"reveal:" + fs::canonical(top / "real" / "downloads" / "ep.m4a").string()});
}

TEST(Downloads, OpenerFailuresReachTheUser) {
  TempDir dir;
  FailingOpener app;
  app.manage(setup_core(dir / "data"));
  write_file(dir / "data" / "downloads" / "ep.m4a", "x");
  auto rev = *call(app, "reveal_download", {{"episodeId", "ep"}});
  EXPECT_FALSE(rev.ok);
  EXPECT_EQ(rev.value, "打开失败（xdg-open 退出码 4）");
  auto open = *call(app, "open_data_folder", {{"kind", "downloads"}});
  EXPECT_FALSE(open.ok);
  EXPECT_EQ(open.value, "没有找到可以打开它的程序");
}

// The kind is compared exactly, case included. Anything but the two known words opens the data
// folder and still succeeds; the text is not joined to a path, so "../../etc" leads nowhere else.
TEST(DataFolder, KindChoosesAmongFixedFoldersOnly) {
  struct Case {
    std::string kind;
    std::string folder;  // under the data folder; "" = the data folder itself
  };
  for (const Case& c : std::vector<Case>{{"downloads", "downloads"},
                                         {"models", "models"},
                                         {"Downloads", ""},
                                         {"MODELS", ""},
                                         {"downloads/", ""},
                                         {"", ""},
                                         {"../../etc", ""},
                                         {"work", ""}}) {
    SCOPED_TRACE(c.kind);
    // A new fixture for each case keeps opened() down to the one call being checked.
    Fixture f;
    auto a = f.run("open_data_folder", {{"kind", c.kind}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value.is_null());
    fs::path want = c.folder.empty() ? f.data : f.data / c.folder;
    EXPECT_EQ(f.app.opened(), std::vector<std::string>{want.string()});
    EXPECT_TRUE(fs::is_directory(want));
  }
}

TEST(DataFolder, AFileInThePlaceOfTheFolderIsReported) {
  Fixture f;
  write_file(f.data / "models", "a file, not a folder");
  auto a = f.run("open_data_folder", {{"kind", "models"}});
  EXPECT_FALSE(a.ok);
  // Just the fixed part of the message is compared; the reason and the number around it come from
  // the system.
  EXPECT_NE(a.value.get<std::string>().find("(os error "), std::string::npos) << a.value;
  EXPECT_TRUE(f.app.opened().empty());
  EXPECT_EQ(test::read_file(f.data / "models"), "a file, not a folder");
}

TEST(StorageInfo, FreshInstallationCountsOnlyTheLibrary) {
  Fixture f;
  uint64_t db = 0;
  // SQLite may keep recent pages in the side files next to the database, so the library figure
  // covers all three. Those that do not exist add nothing.
  for (const char* name : {"vernair.db", "vernair.db-wal", "vernair.db-shm"})
    if (fs::exists(f.data / name)) db += fs::file_size(f.data / name);
  // Without this, a library figure of 0 could match an equally empty sum.
  ASSERT_GT(db, 0u);
  auto a = f.run("storage_info");
  ASSERT_TRUE(a.ok) << a.value;
  // The {} takes the value of db. Comparing the text also fixes the member order and rules out
  // extra members.
  EXPECT_EQ(dump_json(a.value), fmt(R"({"downloads":0,"models":0,"library":{},"temp":0})", db));
}

// A link counts with its own size, which is the length of the path text it holds. Following either
// one would add the 100000 bytes of huge.bin.
TEST(StorageInfo, SumsEverythingBelowWithoutFollowingLinks) {
  Fixture f;
  write_file(f.dl("a.m4a"), std::string(10, 'a'));
  write_file(f.dl("sub/deeper/b.mp3"), std::string(20, 'b'));
  write_file(f.dl("c.m4a.part"), std::string(5, 'c'));
  write_file(f.dir / "big/huge.bin", std::string(100000, 'x'));
  std::string file_target = (f.dir / "big/huge.bin").string();
  std::string dir_target = (f.dir / "big").string();
  fs::create_symlink(file_target, f.dl("link.m4a"));
  fs::create_directory_symlink(dir_target, f.dl("linkdir"));
  write_file(f.data / "models/ggml.bin", std::string(7, 'm'));
  write_file(f.data / "work/job/tmp.wav", std::string(3, 'w'));
  // Not part of any figure.
  write_file(f.data / "bin/tool", std::string(50, 't'));
  write_file(f.data / "ui/state.json", std::string(60, 's'));

  auto a = f.run("storage_info");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["downloads"], 10 + 20 + 5 + file_target.size() + dir_target.size());
  EXPECT_EQ(a.value["models"], 7);
  EXPECT_EQ(a.value["temp"], 3);

  // Nothing is remembered between calls.
  write_file(f.data / "work/job/more.wav", std::string(4, 'w'));
  EXPECT_EQ(f.run("storage_info").value["temp"], 7);
}

// Clearing a folder that does not exist succeeds. Otherwise the folder itself goes, with nested
// and partial files, and its neighbours stay.
TEST(Cleanup, ClearDownloadsRemovesOnlyTheDownloadsFolder) {
  Fixture f;
  auto missing = f.run("clear_downloads");
  ASSERT_TRUE(missing.ok) << missing.value;
  EXPECT_TRUE(missing.value.is_null());

  write_file(f.dl("a.m4a"), "a");
  write_file(f.dl("sub/b.m4a.part"), "b");
  write_file(f.data / "models/m.bin", "m");
  auto a = f.run("clear_downloads");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_FALSE(fs::exists(f.data / "downloads"));
  EXPECT_TRUE(fs::exists(f.data / "models/m.bin"));
  EXPECT_TRUE(fs::exists(f.data / "vernair.db"));

  // A plain file in its place is left alone.
  write_file(f.data / "downloads", "file");
  EXPECT_TRUE(f.run("clear_downloads").ok);
  EXPECT_EQ(test::read_file(f.data / "downloads"), "file");
}

TEST(Cleanup, ClearDownloadsThroughALinkKeepsWhatItPointsTo) {
  Fixture f;
  write_file(f.dir / "mine/keep.m4a", "keep");
  fs::create_directory_symlink(f.dir / "mine", f.data / "downloads");
  EXPECT_TRUE(f.run("clear_downloads").ok);
  // The link is gone, not just emptied; the target folder keeps its file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.data / "downloads")));
  EXPECT_EQ(test::read_file(f.dir / "mine/keep.m4a"), "keep");
}

TEST(Cleanup, ClearTemp) {
  Fixture f;
  auto missing = f.run("clear_temp");
  ASSERT_TRUE(missing.ok) << missing.value;
  EXPECT_TRUE(missing.value.is_null());

  write_file(f.data / "work/job/a.wav", "a");
  write_file(f.dl("keep.m4a"), "k");
  EXPECT_TRUE(f.run("clear_temp").ok);
  EXPECT_FALSE(fs::exists(f.data / "work"));
  EXPECT_TRUE(fs::exists(f.dl("keep.m4a")));

  // Unlike clear_downloads, which accepts a plain file in the folder's place, this command reports
  // it. Error 20 is ENOTDIR, and the file stays.
  write_file(f.data / "work", "plain file");
  auto file = f.run("clear_temp");
  EXPECT_FALSE(file.ok);
  EXPECT_EQ(file.value, "清空临时文件失败（Not a directory (os error 20)）");
  EXPECT_EQ(test::read_file(f.data / "work"), "plain file");
}
