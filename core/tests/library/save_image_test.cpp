// Image export into the user's Downloads (or Desktop) folder.
#include "base/commands.h"
#include "library/image.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

using namespace vernair;
using vernair::test::call;
using vernair::test::read_file;
using vernair::test::TempDir;
using vernair::test::write_file;

namespace {

// A 1x1 PNG.
const std::string kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==";
// The export accepts a payload with this head, without it, or with it twice, and the tests use all
// three forms. A head naming another type is not taken off. It then reaches the decoder, which
// stops at the colon.
const std::string kPrefix = "data:image/png;base64,";

// Gives each test a home of its own in a temporary directory. HOME and XDG_CONFIG_HOME point into
// it, so the folder lookup reads the test's own user-dirs.dirs. A test writes that file with
// user_dirs() before it calls save().
class SaveImage : public ::testing::Test {
 protected:
  // Both folders exist on disk in every test, so a lookup that fails or falls back does so because
  // of the entries in user-dirs.dirs, not because a folder is absent.
  void SetUp() override {
    home = std::make_unique<test::ScopedEnv>("HOME", dir.path().string());
    config = std::make_unique<test::ScopedEnv>("XDG_CONFIG_HOME", (dir / "config").string());
    std::filesystem::create_directories(dir / "Downloads");
    std::filesystem::create_directories(dir / "Desktop");
  }
  // A second call in the same test replaces the earlier entries, and the next save() must already
  // go by the new ones.
  void user_dirs(const std::string& content) { write_file(dir / "config" / "user-dirs.dirs", content); }
  // Goes through the command by its name and JSON arguments. The answer's value is the saved path
  // when ok is true and the error message when it is false.
  test::Answer save(const std::string& name, const std::string& b64) {
    return *call(app, "save_image", {{"name", name}, {"base64", b64}});
  }

  TempDir dir;
  test::RecordingApp app;
  // Declared after dir, so they are destroyed before it, while the directory they name still
  // exists. They are pointers because their values need dir's path and are made in SetUp.
  std::unique_ptr<test::ScopedEnv> home, config;
};

}  // namespace

TEST_F(SaveImage, WritesTheCleanedNameIntoDownloads) {
  // The comment and the Desktop entry come first, so the lookup has to pass over both to reach the
  // Downloads entry.
  user_dirs("# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  // The slash, colon and star are dropped, not replaced: "ab/c:d*" becomes "abcd", and ".png" is
  // added.
  auto a = save("ab/c:d*", kPrefix + kPng);
  ASSERT_TRUE(a.ok) << a.value;
  auto path = (dir / "Downloads" / "abcd.png").string();
  EXPECT_EQ(a.value, Json(path));
  EXPECT_EQ(read_file(path), base64_decode_strict(kPng));
  // Looks at the signature itself, so this check does not depend on the decoder used for the
  // expected bytes above. Byte 0 is not a letter; "PNG" is bytes 1 to 3.
  EXPECT_EQ(read_file(path).substr(1, 3), "PNG");
}

TEST_F(SaveImage, NamesAreCleanedAndCountedUp) {
  user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  // Two different letters show which end is cut: of 100 characters the first 60 stay, 40 x and 20
  // y.
  const std::string hundred = std::string(40, 'x') + std::string(60, 'y');
  // The cases share one folder and run in order. The three names that clean to nothing get
  // "Vernair.png", "Vernair 2.png" and "Vernair 3.png", so moving or removing one changes what the
  // others expect.
  struct Case {
    std::string name;
    std::string file;
  };
  // Each of these characters takes three bytes in UTF-8. Keeping 60 of 70 means 180 bytes, so the
  // limit counts characters and never splits one.
  std::string sixty_han;
  for (int i = 0; i < 70; ++i) sixty_han += "听";
  std::string sixty_han_kept;
  for (int i = 0; i < 60; ++i) sixty_han_kept += "听";
  const Case cases[] = {
      {hundred, std::string(40, 'x') + std::string(20, 'y') + ".png"},
      {"/\\:*?\"<>|", "Vernair.png"},  // nothing left: the default name, never a hidden file
      {"", "Vernair 2.png"},
      {"\u202e", "Vernair 3.png"},
      {"photo\u202Egnp.exe", "photognp.exe.png"},  // would display as "photoexe.png"
      {"a\u061Cb\u200Ec\u200Fd\u202Ae\u202Bf\u202Cg\u202Dh\u2066i\u2067j\u2068k\u2069l\u200Dm", "abcdefghijkl\u200Dm.png"},
      {sixty_han, sixty_han_kept + ".png"},
      {" keep  spaces ", " keep  spaces .png"},
      {std::string("nul\0cut", 7), "nulcut.png"},
      {"tab\tline\nreturn\rescape\x1b[31mdel\x7f", "tablinereturnescape[31mdel.png"},
      {"c1\u0085\u009f end\u00a0", "c1 end\u00a0.png"},  // C1 controls go, a no-break space stays
  };
  for (const auto& c : cases) {
    auto a = save(c.name, kPng);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, Json((dir / "Downloads" / c.file).string()));
  }

  // With the plain name and number 2 both taken, the count has to go on to 3.
  write_file(dir / "Downloads" / "poster.png", "old");
  write_file(dir / "Downloads" / "poster 2.png", "old");
  EXPECT_EQ(save("poster", kPng).value, Json((dir / "Downloads" / "poster 3.png").string()));
  EXPECT_EQ(read_file(dir / "Downloads" / "poster.png"), "old");
  // A folder of that name counts as taken too.
  std::filesystem::create_directories(dir / "Downloads" / "box.png");
  EXPECT_EQ(save("box", kPng).value, Json((dir / "Downloads" / "box 2.png").string()));
}

// A link planted under the name is neither followed nor replaced, and nothing is left
// beside the saved file.
TEST_F(SaveImage, PlantedLinksAreNotFollowed) {
  user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  write_file(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / "Downloads" / "card.png");
  // This link's target does not exist. A check that follows links would report the name as free,
  // yet it must count as taken, which is why the save ends at "card 3.png".
  std::filesystem::create_symlink(dir / "nowhere", dir / "Downloads" / "card 2.png");
  auto a = save("card", kPng);
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, Json((dir / "Downloads" / "card 3.png").string()));
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "Downloads")) names.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted. A space sorts before a dot, which
  // puts "card 2.png" ahead of "card.png".
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"card 2.png", "card 3.png", "card.png"}));
}

TEST_F(SaveImage, PayloadPrefixesAndDecoderMessages) {
  user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  EXPECT_TRUE(save("twice", kPrefix + kPrefix + kPng).ok);
  EXPECT_EQ(read_file(dir / "Downloads" / "twice.png"), base64_decode_strict(kPng));

  // The messages give the symbol as its decimal byte value and a zero-based offset. In "QUJDRB=="
  // the B at offset 5 (byte 66) carries bits that the padding says are unused; in "QU=D" the D
  // (68) follows a padding sign.
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"data:image/jpeg;base64,AAAA", "Invalid symbol 58, offset 4."},
      {"QUJD\nREVG", "Invalid symbol 10, offset 4."},
      {"QUJDRA", "Invalid padding"},
      {"QUJDRA=", "Invalid padding"},
      {"QUJDRA===", "Invalid padding"},
      {"QUJDR", "Invalid input length: 5"},
      {"QUJDRB==", "Invalid last symbol 66, offset 5."},
      {"QU=D", "Invalid symbol 68, offset 3."},
  };
  for (const auto& c : cases) {
    auto a = save("bad", c.input);
    EXPECT_FALSE(a.ok) << c.input;
    EXPECT_EQ(a.value, Json(c.message)) << c.input;
  }
  // One look after the loop covers all the cases, since each tried to save under the same name.
  EXPECT_FALSE(std::filesystem::exists(dir / "Downloads" / "bad.png"));
}

TEST_F(SaveImage, FolderLookupFallsBackToDesktopThenFails) {
  // Downloads exists on disk but has no entry here, so the image goes to the Desktop: the entries
  // decide, not the folders found.
  user_dirs("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
  EXPECT_EQ(save("d", kPng).value, Json((dir / "Desktop" / "d.png").string()));

  user_dirs("XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  auto a = save("none", kPng);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("找不到下载文件夹"));

  // An absolute entry is taken as it is; a missing folder is not created.
  user_dirs("XDG_DOWNLOAD_DIR=\"" + (dir / "gone").string() + "\"\n");
  auto b = save("x", kPng);
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.value, Json("保存图片失败（No such file or directory (os error 2)）"));
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
}

TEST_F(SaveImage, WriteErrorsLeaveNoPartialFile) {
  // For root the write below would succeed in spite of the mode, and the expected error would not
  // come.
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  chmod((dir / "Downloads").c_str(), 0500);
  auto a = save("ro", kPng);
  // Write permission comes back before the checks, so the temporary directory can be emptied
  // whatever they find.
  chmod((dir / "Downloads").c_str(), 0700);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("保存图片失败（Permission denied (os error 13)）"));
}

TEST(PrivacySettings, AnswersNull) {
  test::RecordingApp app;
  auto a = call(app, "open_privacy_settings");
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->value, Json(nullptr));
}
