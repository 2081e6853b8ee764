// translate_texts against fake translate endpoints on 127.0.0.1.
#include "app/setup.h"
#include "library/lib.h"
#include "base/model.h"
#include "support/fake_http.h"
#include "support/test_support.h"
#include "transcripts/translate.h"

#include <gtest/gtest.h>

using namespace vernair;
using vernair::test::call;

namespace {

// Answers every line of the request text with "译" + the line, as the endpoints do.
// A line equal to `blank` comes back as an empty line.
std::string reply_for(const std::string& text, const std::string& prefix, const std::string& blank = "\x01") {
  // The first item of the reply is the list of entries, each with the translation first and the
  // source line second. For "a\nb" the entries begin with "译a\n" and "译b".
  Json entries = Json::array();
  size_t from = 0;
  // A text with n line breaks gives n + 1 entries, and an empty text still gives one.
  while (true) {
    size_t nl = text.find('\n', from);
    std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    std::string piece = line == blank ? "" : prefix + line;
    // The line break goes back on each piece but the last, so joining the pieces restores the line
    // layout that the caller counts.
    entries.push_back(Json::array({piece + (nl == std::string::npos ? "" : "\n"), line, nullptr}));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return Json::array({entries, nullptr, "en"}).dump();
}

// Drives the translate_texts command against two fake services and a real database in a temporary
// folder. The handlers record what they were sent, and the switches at the end of the class choose
// how they answer.
class Translate : public ::testing::Test {
 protected:
  void SetUp() override {
    app.manage(setup_core(dir.path()));
    pub.server().Post("/translate_a/single", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's own threads, so the records are written under the lock.
      std::lock_guard g(m);
      public_targets.push_back(req.target);
      public_bodies.push_back(req.body);
      // The request is recorded before it is refused, so public_bodies counts failed requests too.
      // With a value of 2 the first request is answered and later ones get 500.
      if (public_fail_from && public_bodies.size() >= *public_fail_from) {
        res.status = 500;
        return;
      }
      std::string q = req.get_param_value("q");
      // The added line makes the reply one line longer than the question, so lines can no longer
      // be matched to texts.
      res.set_content(split_reply ? reply_for(q + "\nextra", "译") : reply_for(q, "译", blank_line), "application/json");
    });
    maker.server().Get("/api/tr", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(m);
      maker_targets.push_back(req.target);
      maker_queries.push_back(req.get_param_value("q"));
      if (maker_status != 200) {
        res.status = maker_status;
        return;
      }
      res.set_content(reply_for(req.get_param_value("q"), "译"), "application/json");
    });
  }
  test::Answer translate(const Json& texts, std::optional<std::string> target = std::nullopt) {
    Json args = {{"texts", texts}};
    // Without a target the argument is left out altogether, so the command's own default, zh-CN,
    // is what gets tested.
    if (target) args["target"] = *target;
    return *call(app, "translate_texts", args);
  }
  std::optional<std::string> cache(const std::string& target, const std::string& text) {
    return app.state()->with_db([&](Db& db) { return tr_cache_get(db, tr_cache_key(target, text)); });
  }

  // Members are built from top to bottom and destroyed in reverse: the folder outlives the app
  // whose database lies in it, and both servers exist before their addresses are registered.
  test::TempDir dir;
  test::RecordingApp app;
  test::FakeHttp pub, maker;
  test::ScopedService s1{"translate-public", pub.base()}, s2{"maker-translate", maker.base()};
  std::mutex m;
  std::vector<std::string> public_targets, public_bodies, maker_targets, maker_queries;
  // Counts from 1; empty means that no request is refused.
  std::optional<size_t> public_fail_from;
  bool split_reply = false;
  // A control character that no text here contains, so no line is blanked unless a test sets this.
  std::string blank_line = "\x01";
  int maker_status = 200;
};

}  // namespace

TEST_F(Translate, SendsTheExactRequestAndCachesUnderTheFullText) {
  // The break inside the first text becomes a blank, since breaks separate the texts of a batch.
  // The blank text is answered with "" and not sent.
  auto a = translate(Json::array({"Hello\nworld", "  ", "Second"}));
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, Json::array({"译Hello world", "", "译Second"}));
  ASSERT_EQ(public_targets.size(), 1u);
  EXPECT_EQ(public_targets[0], "/translate_a/single?client=gtx&sl=auto&dt=t&tl=zh-CN");
  // Form encoding writes a blank as + and a line break as %0A, so the body holds two lines for two
  // texts.
  EXPECT_EQ(public_bodies[0], "q=Hello+world%0ASecond");
  // The key is the text as the caller gave it, with its line break, not the flattened form that
  // was sent.
  EXPECT_EQ(cache("zh-CN", "Hello\nworld"), "译Hello world");
  EXPECT_EQ(cache("zh-CN", "  "), std::nullopt);

  // A second call is answered from the cache without any request.
  EXPECT_EQ(translate(Json::array({"Second", "Hello\nworld"})).value, Json::array({"译Second", "译Hello world"}));
  EXPECT_EQ(public_targets.size(), 1u);
  // Nothing to translate: no request at all.
  EXPECT_EQ(translate(Json::array()).value, Json::array());
  EXPECT_EQ(public_targets.size(), 1u);
}

TEST_F(Translate, TargetsKeepTheirOwnCache) {
  translate(Json::array({"Hi"}));
  auto a = translate(Json::array({"Hi"}), "ja");
  EXPECT_EQ(a.value, Json::array({"译Hi"}));
  // The second request shows that the cached zh-CN answer did not serve the ja call.
  EXPECT_EQ(public_targets.size(), 2u);
  EXPECT_EQ(public_targets[1], "/translate_a/single?client=gtx&sl=auto&dt=t&tl=ja");
  EXPECT_TRUE(cache("ja", "Hi"));
}

TEST_F(Translate, MisalignedRepliesAreAskedOneByOne) {
  split_reply = true;  // every reply has one line too many
  // The batch reply has three lines for two texts.
  auto a = translate(Json::array({"a", "b"}));
  ASSERT_TRUE(a.ok) << a.value;
  // One batch request, then one per text; a one-text reply keeps its whole (trimmed) text.
  EXPECT_EQ(public_bodies, (std::vector<std::string>{"q=a%0Ab", "q=a", "q=b"}));
  EXPECT_EQ(a.value, Json::array({"译a\n译extra", "译b\n译extra"}));
}

TEST_F(Translate, PublicFailureMovesTheRestToTheMakerInSmallBatches) {
  public_fail_from = 2;  // the second request fails
  std::vector<std::string> texts;
  // Two texts of 3000 characters do not fit into one public batch, so the a's go alone and are
  // answered, and the b's form the request that fails.
  for (int i = 0; i < 3; ++i) texts.push_back(std::string(3000, static_cast<char>('a' + i)));
  texts.push_back("short one");
  texts.push_back("short two");
  auto a = translate(Json(texts));
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(public_bodies.size(), 2u);  // the first batch, then the failing one; never again
  EXPECT_EQ(a.value[0], Json("译" + texts[0]));
  // 3000 characters go to the maker in pieces of at most 300, short texts batched together.
  for (const auto& q : maker_queries) EXPECT_LE(q.size(), 300u) << q.size();
  // The two 3000-character texts were sent before this, each cut into pieces; the short ones still
  // fit together in one query.
  EXPECT_EQ(maker_queries.back(), "short one\nshort two");
  EXPECT_EQ(maker_targets.front().rfind("/api/tr?tl=zh-CN&q=", 0), 0u);
  EXPECT_EQ(a.value[3], Json("译short one"));
  auto long_tr = a.value[1].get<std::string>();
  // The fake service marks each piece, so the answer begins with one mark and the first 300
  // letters.
  EXPECT_EQ(long_tr.find("译" + std::string(300, 'b')), 0u);  // the whole text, piece after piece
}

TEST_F(Translate, MakerFailureFailsTheCallAndCachesNothing) {
  // The public service refuses from its first request, so the maker's status is the one the
  // message names.
  public_fail_from = 1;
  maker_status = 502;
  auto a = translate(Json::array({"x", "y"}));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("翻译失败（翻译服务返回 502），请检查网络或在设置里配置代理"));
  EXPECT_FALSE(cache("zh-CN", "x"));
}

TEST_F(Translate, LongTextsAreTranslatedWholeInPieces) {
  std::string words;
  while (words.size() < 4000) words += "word ";
  // The loop stops at exactly 4000 characters, 500 over the size of one piece.
  auto a = translate(Json::array({words}));
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(public_bodies.size(), 2u);  // two pieces of at most 3500 characters, each its own batch
  EXPECT_EQ(a.value[0].get<std::string>().find("译word"), 0u);
  // The joined answer is one cache entry under the whole text, not one per piece.
  EXPECT_EQ(cache("zh-CN", words), a.value[0].get<std::string>());
}

TEST_F(Translate, AnEmptyTranslationIsAnsweredButNeverCached) {
  // The line "b" now comes back empty while "a" is translated as usual.
  blank_line = "b";
  auto a = translate(Json::array({"a", "b"}));
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, Json::array({"译a", ""}));
  EXPECT_TRUE(cache("zh-CN", "a"));
  EXPECT_FALSE(cache("zh-CN", "b"));
  // Asked again next time, and kept once it comes back.
  blank_line = "\x01";
  EXPECT_EQ(translate(Json::array({"a", "b"})).value, Json::array({"译a", "译b"}));
  // Just "b" is sent, because "a" is answered from the cache.
  EXPECT_EQ(public_bodies.back(), "q=b");
  EXPECT_EQ(cache("zh-CN", "b"), "译b");
}

TEST(SplitBatches, BudgetAndSeparators) {
  // Separators count towards the budget: 4 + 1 + 4 = 9 fits, but adding "cc" would make 12,
  // although the letters alone come to exactly 10.
  auto b = split_batches({"aaaa", "bbbb", "cc", "dddddddddddd"}, 10);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], (std::vector<std::string>{"aaaa", "bbbb"}));
  EXPECT_EQ(b[1], (std::vector<std::string>{"cc"}));
  EXPECT_EQ(b[2], (std::vector<std::string>{"dddddddddd"}));  // cut to the budget
  // A break inside a text would read as a separator and shift the answers, so it becomes a blank.
  EXPECT_EQ(split_batches({"a\nb"}, 10)[0][0], "a b");
  EXPECT_TRUE(split_batches({}, 10).empty());
}

TEST(ReadGoogleReply, Shapes) {
  // Entries whose first item is not a string, and entries that are not arrays, are passed over:
  // "你" and "好" remain.
  EXPECT_EQ(read_google_reply(Json::parse(R"([[["你","a"],["好","b"],[5],"x"],null])")), "你好");
  // An empty translation reads as no reply rather than as an empty string, just like a reply of
  // the wrong shape.
  EXPECT_EQ(read_google_reply(Json::parse(R"([[[""]]])")), std::nullopt);
  EXPECT_EQ(read_google_reply(Json::parse(R"({"a":1})")), std::nullopt);
}
