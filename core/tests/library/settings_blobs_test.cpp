// Settings, blobs, the translation cache, ids and the remote list of YouTube clients.
#include "library/lib.h"
#include "support/library_fixture.h"
#include "base/model.h"
#include "net/net.h"

#include <gtest/gtest.h>

#include <regex>

using namespace vernair;
using vernair::test::LibraryApp;

namespace {

// The proxy slot and the cookie browser are process-wide: put them back after each test.
class ProcessSettings : public ::testing::Test {
 protected:
  // Runs after a failed assertion too. It calls the setters directly, so it needs no open library.
  void TearDown() override {
    store_proxy("");
    set_cookie_browser("");
  }
};

}  // namespace

// The count is in hex digits, not bytes: 40 is the whole 20-byte digest, and the shorter "abc"
// results are the start of that same text.
TEST(ShortHash, IsThePrefixOfTheSha1Digest) {
  struct Case {
    const char* text;
    size_t n;
    const char* want;
  };
  const Case cases[] = {
      {"abc", 24, "a9993e364706816aba3e2571"},
      {"abc", 16, "a9993e364706816a"},
      {"abc", 40, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", 20, "da39a3ee5e6b4b0d3255"},
      {"听岸", 16, "bf4fc301eaf90aa7"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_hash(c.text, c.n), c.want) << c.text << " " << c.n;
}

TEST(ShortHash, TranslationCacheKeyJoinsTargetBarAndSource) {
  // The exact joined form matters because stored translations are found again only by this key.
  // Another separator or length would miss every row already in the cache.
  EXPECT_EQ(tr_cache_key("zh-CN", "Hello"), short_hash("zh-CN|Hello", 24));
  EXPECT_NE(tr_cache_key("ja", "Hello"), tr_cache_key("zh-CN", "Hello"));
  // The source text is hashed unchanged, spaces included.
  EXPECT_NE(tr_cache_key("zh-CN", "Hello "), tr_cache_key("zh-CN", "Hello"));
}

TEST_F(ProcessSettings, SettingsAreStoredSortedAndReadBackWhole) {
  LibraryApp lib;
  // With nothing saved yet the answer is null, not an error or an empty object.
  EXPECT_EQ(lib.ok("get_settings"), nullptr);

  EXPECT_EQ(lib.ok("set_settings", R"({"settings":{"b":1,"a":2}})"), nullptr);
  EXPECT_EQ(dump_json(lib.ok("get_settings")), R"({"a":2,"b":1})");

  // Nested objects are sorted too; numbers keep their exact values.
  lib.ok("set_settings",
         R"({"settings":{"z":{"y":[3,{"d":0.1,"c":1e300}],"x":18446744073709551615},"proxy":"","ytCookiesBrowser":"firefox","Ä":true,"B":null}})");
  // Reads the stored text itself, so order and number form are checked before any parsing. Keys
  // sort by their bytes: "B" comes before the lower-case names, and "Ä", whose first UTF-8 byte is
  // above ASCII, comes last. 18446744073709551615 is the largest unsigned 64-bit value; passing
  // through a double would round it.
  EXPECT_EQ(settings_get(lib.db(), "app"),
            R"({"B":null,"proxy":"","ytCookiesBrowser":"firefox","z":{"x":18446744073709551615,"y":[3,{"c":1e+300,"d":0.1}]},"Ä":true})");
  EXPECT_EQ(cookie_browser(), "firefox");
  EXPECT_EQ(dump_json(lib.ok("get_settings")),
            R"({"B":null,"proxy":"","ytCookiesBrowser":"firefox","z":{"x":18446744073709551615,"y":[3,{"c":1e+300,"d":0.1}]},"Ä":true})");
}

// Each save sets both process-wide values afresh from the object it was given. They are not merged
// with those of the save before.
TEST_F(ProcessSettings, ProxyAndCookieBrowserFollowEverySave) {
  LibraryApp lib;
  lib.ok("set_settings", R"({"settings":{"proxy":"http://127.0.0.1:9","ytCookiesBrowser":"chrome"}})");
  EXPECT_EQ(current_proxy_url(), "http://127.0.0.1:9");
  EXPECT_EQ(cookie_browser(), "chrome");

  // A value that is not an object clears both and is stored as it is.
  lib.ok("set_settings", R"({"settings":"just text"})");
  EXPECT_EQ(current_proxy_url(), "");
  EXPECT_EQ(cookie_browser(), "");
  EXPECT_EQ(settings_get(lib.db(), "app"), R"("just text")");
  EXPECT_EQ(lib.ok("get_settings"), "just text");

  // Members of another kind count as absent; the object is still stored whole.
  lib.ok("set_settings", R"({"settings":{"proxy":"http://127.0.0.1:9","ytCookiesBrowser":"edge"}})");
  // The save just before set real values, so the empty results below show that a number and a list
  // clear them, not that they were never set.
  lib.ok("set_settings", R"({"settings":{"proxy":5,"ytCookiesBrowser":["edge"],"theme":"dark"}})");
  EXPECT_EQ(current_proxy_url(), "");
  EXPECT_EQ(cookie_browser(), "");
  EXPECT_EQ(dump_json(lib.ok("get_settings")), R"({"proxy":5,"theme":"dark","ytCookiesBrowser":["edge"]})");

  // An explicit null is a value and is stored as the text "null". Leaving the settings key out is
  // an error.
  EXPECT_EQ(lib.ok("set_settings", R"({"settings":null})"), nullptr);
  EXPECT_EQ(settings_get(lib.db(), "app"), "null");
  EXPECT_NE(lib.err("set_settings", "{}").find("missing required key settings"), std::string::npos);
}

TEST_F(ProcessSettings, RejectedProxyChangesNothing) {
  LibraryApp lib;
  lib.ok("set_settings", R"({"settings":{"proxy":"http://127.0.0.1:9","ytCookiesBrowser":"chrome","a":1}})");
  // The cookie browser in this save is acceptable by itself. It must still not be applied, so the
  // proxy has to be checked before either value or the stored row changes.
  EXPECT_EQ(lib.err("set_settings", R"({"settings":{"proxy":"ftp://127.0.0.1:21","ytCookiesBrowser":"firefox"}})"),
            "代理地址无效：不支持的协议 ftp");
  EXPECT_EQ(dump_json(lib.ok("get_settings")), R"({"a":1,"proxy":"http://127.0.0.1:9","ytCookiesBrowser":"chrome"})");
  EXPECT_EQ(cookie_browser(), "chrome");
  EXPECT_EQ(current_proxy_url(), "http://127.0.0.1:9");
}

TEST_F(ProcessSettings, StoredTextThatIsNotJsonReadsAsNull) {
  LibraryApp lib;
  // In turn: a cut-off object, plain words, two documents, text after a document, and no text.
  // Each reads as null instead of failing, so a damaged row does not make get_settings an error.
  for (const char* stored : {"{\"a\":", "not json", "{} {}", "{\"a\":1} x", ""}) {
    settings_put(lib.db(), "app", stored);
    EXPECT_EQ(lib.ok("get_settings"), nullptr) << stored;
  }
  // White space around a single document is allowed, unlike the extra text above.
  settings_put(lib.db(), "app", " {\"a\":1}\n ");
  EXPECT_EQ(dump_json(lib.ok("get_settings")), R"({"a":1})");
}

TEST_F(ProcessSettings, DatabaseFailuresAnswerSqliteText) {
  LibraryApp lib;
  // Dropping the tables under the open connection makes each command below fail inside SQLite. The
  // checks search for SQLite's words within the message, so text around them does not matter.
  lib.db().exec("DROP TABLE settings; DROP TABLE blobs;");
  EXPECT_NE(lib.err("get_settings").find("no such table: settings"), std::string::npos);
  // The proxy and cookie browser are applied before the write fails, and stay applied.
  EXPECT_NE(lib.err("set_settings", R"({"settings":{"ytCookiesBrowser":"brave"}})").find("no such table: settings"),
            std::string::npos);
  // Unlike a rejected proxy, a failed write undoes nothing: "brave" is in force although it was
  // never stored.
  EXPECT_EQ(cookie_browser(), "brave");
  EXPECT_NE(lib.err("get_blob", R"({"episodeId":"e","kind":"zh"})").find("no such table: blobs"), std::string::npos);
  EXPECT_NE(lib.err("set_blob", R"({"episodeId":"e","kind":"zh","data":"x"})").find("no such table: blobs"),
            std::string::npos);
}

TEST(Blobs, OneTextPerOwnerAndKind) {
  LibraryApp lib;
  EXPECT_EQ(lib.ok("get_blob", R"({"episodeId":"ep1","kind":"zh"})"), nullptr);

  lib.ok("set_blob", R"({"episodeId":"ep1","kind":"zh","data":"[\"一\"]"})");
  // The same owner and kind again, so this text replaces the first. The two saves after it differ
  // in kind or in owner and must leave it alone.
  lib.ok("set_blob", R"({"episodeId":"ep1","kind":"zh","data":"[\"二\",null]"})");
  lib.ok("set_blob", R"({"episodeId":"ep1","kind":"chat","data":"hello"})");
  lib.ok("set_blob", R"({"episodeId":"ep2","kind":"zh","data":""})");

  EXPECT_EQ(lib.ok("get_blob", R"({"episodeId":"ep1","kind":"zh"})"), "[\"二\",null]");
  EXPECT_EQ(lib.ok("get_blob", R"({"episodeId":"ep1","kind":"chat"})"), "hello");
  // The empty text is a stored value, not a missing one.
  EXPECT_EQ(lib.ok("get_blob", R"({"episodeId":"ep2","kind":"zh"})"), "");
  EXPECT_EQ(lib.ok("get_blob", R"({"episodeId":"ep2","kind":"chat"})"), nullptr);
  EXPECT_EQ(blob_get(lib.db(), "ep1", "zh"), "[\"二\",null]");

  // The owner need not be an episode: a text stored under a show's id is read back through the
  // same episodeId argument.
  blob_put(lib.db(), "show1", "show-json", "{}");
  EXPECT_EQ(lib.ok("get_blob", R"({"episodeId":"show1","kind":"show-json"})"), "{}");
}

TEST(TranslationCache, KeysReadAndReplace) {
  LibraryApp lib;
  auto key = tr_cache_key("zh-CN", "Hello");
  EXPECT_EQ(tr_cache_get(lib.db(), key), std::nullopt);
  tr_cache_put(lib.db(), key, "你好");
  tr_cache_put(lib.db(), tr_cache_key("ja", "Hello"), "こんにちは");
  EXPECT_EQ(tr_cache_get(lib.db(), key), "你好");
  // Replaces the text under this key only; the Japanese entry for the same source has another key
  // and is checked again below.
  tr_cache_put(lib.db(), key, "您好");
  EXPECT_EQ(tr_cache_get(lib.db(), key), "您好");
  EXPECT_EQ(tr_cache_get(lib.db(), tr_cache_key("ja", "Hello")), "こんにちは");
}

TEST(InstallId, IsMadeOnceAndKeptWhateverItsForm) {
  LibraryApp lib;
  std::string id = install_id(lib.db());
  // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  EXPECT_EQ(install_id(lib.db()), id);
  EXPECT_EQ(settings_get(lib.db(), "install"), id);

  LibraryApp other;
  EXPECT_NE(install_id(other.db()), id);
  // Whatever text is stored is returned unchanged. Checking its form and making a new id would
  // change the identity of an existing installation.
  settings_put(other.db(), "install", "kept as it is");
  EXPECT_EQ(install_id(other.db()), "kept as it is");

  // An unusable table still answers an id (a fresh one each time).
  other.db().exec("DROP TABLE settings");
  std::string a = install_id(other.db()), b = install_id(other.db());
  // 32 hex digits and four dashes. With no table to keep it in, the id cannot be remembered, so
  // the two calls differ.
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
}

// An entry needs a text name and a text version, or it is left out. A bad sdk costs only the sdk:
// with -3 the entry stays, without a number.
TEST(YouTubeClients, OnlyWellFormedEntriesInListOrder) {
  using C = YouTubeClient;
  struct Case {
    const char* what;
    Json config;
    std::vector<C> want;
  };
  Json built_in_code = Json::object();
  // The literal 7 is held as a signed integer, while the parser holds non-negative integers as
  // unsigned. Both kinds must be accepted as an sdk.
  built_in_code["youtubeClients"] = Json::array({Json{{"name", "X"}, {"version", "9"}, {"sdk", 7}}});
  // For the low 32 bits: 4294967297 is 2^32 + 1, so 1 remains. 30.0 and 3e1 are whole in value but
  // parse as floating point, and so give no sdk.
  const Case cases[] = {
      {"the documented mix",
       Json::parse(R"({"youtubeClients":[{"name":"A","version":"1"},{"name":"B"},5,{"name":"C","version":"2","sdk":-3},{"name":"D","version":"3","sdk":30}]})"),
       {C{"A", "1", std::nullopt}, C{"C", "2", std::nullopt}, C{"D", "3", 30u}}},
      {"sdk written with a fraction, an exponent or as text",
       Json::parse(R"({"youtubeClients":[{"name":"A","version":"1","sdk":30.0},{"name":"B","version":"1","sdk":3e1},{"name":"C","version":"1","sdk":"30"},{"name":"D","version":"1","sdk":null}]})"),
       {C{"A", "1", std::nullopt}, C{"B", "1", std::nullopt}, C{"C", "1", std::nullopt}, C{"D", "1", std::nullopt}}},
      {"sdk keeps its low 32 bits", Json::parse(R"({"youtubeClients":[{"name":"A","version":"1","sdk":4294967297}]})"),
       {C{"A", "1", 1u}}},
      {"texts are copied untrimmed, extra members ignored",
       Json::parse(R"({"youtubeClients":[{"name":" A ","version":"","extra":{}},{"name":1,"version":"1"},[]]})"),
       {C{" A ", "", std::nullopt}}},
      {"a value built in code", built_in_code, {C{"X", "9", 7u}}},
      {"no list", Json::parse(R"({"youtubeClients":{"name":"A","version":"1"}})"), {}},
      {"not an object", Json::parse(R"([{"name":"A","version":"1"}])"), {}},
  };
  // Whole lists are compared, so a wrong order or an extra entry fails as well as a wrong field.
  for (const auto& c : cases) EXPECT_EQ(youtube_clients_from_value(c.config), c.want) << c.what;
}
