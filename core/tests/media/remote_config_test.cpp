// Detached minisign signatures and the signed remote configuration, with keys made inside
// the tests (libsodium and the minisign tool) and the download server on 127.0.0.1.
#include "app/setup.h"
#include "library/lib.h"
#include "net/net.h"
#include "net/signing.h"
#include "media/youtube.h"
#include "support/fake_http.h"
#include "support/minisign_keys.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

using namespace vernair;
using vernair::test::failure_of;
using vernair::test::SignOptions;
using vernair::test::TestKey;
using vernair::test::b64;
using vernair::test::sign;
using vernair::test::FakeHttp;
using vernair::test::RecordingApp;
using vernair::test::Reply;
using vernair::test::ScopedService;
using vernair::test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Both signature tests compare this text exactly. Changed data, the legacy form, a foreign key id
// and a tampered trusted comment all end in it, while input that cannot be decoded or parsed has
// its own message.
const std::string kBad = "界面更新的签名不对";

}  // namespace

TEST(Signature, TableOfGoodAndBadSignatures) {
  TestKey key, other;
  const std::string data = R"({"youtubeClients":[]})";
  const std::string good = sign(key, data);
  SignOptions legacy;
  // With prehashed off the signature is genuine but in the older form, which has to be refused as
  // firmly as a forged one.
  legacy.prehashed = false;
  SignOptions wrong_id;
  // Eight bytes is the length of a real key id, so the signature still parses and is refused for
  // the id, not for its shape.
  wrong_id.key_id = std::string(8, 'x');
  SignOptions tampered;
  tampered.shown_trusted = "timestamp:1766000000\tfile:other.json\thashed";
  // The other key's signature carries our key id: only the Ed25519 check can catch it.
  SignOptions same_id_other_key;
  same_id_other_key.key_id = key.id;

  struct Case {
    const char* name;
    std::string key, data, signature, failure;  // "" = verifies
  };
  // Positions in the Base64 messages count from one: in "not base64!" the space is character 4.
  // The rows go from outer to inner layers, each valid up to the fault it tests. In the unknown
  // algorithm row, 2 + 8 + 64 = 74 bytes is the proper length of a signature line, so only the
  // letters XX can be the reason.
  const std::vector<Case> cases = {
      {"good", key.public_text(), data, good, ""},
      {"one byte changed", key.public_text(), R"({"youtubeClients":[ ]})", good, kBad},
      {"trailing line feed and blanks", key.public_text(), data, "  " + good + "\n", ""},
      {"key with blanks", " " + key.public_text() + "\r\n", data, good, ""},
      {"legacy form", key.public_text(), data, sign(key, data, legacy), kBad},
      {"wrong key id", key.public_text(), data, sign(key, data, wrong_id), kBad},
      {"other key, same id", key.public_text(), data, sign(other, data, same_id_other_key), kBad},
      {"tampered trusted comment", key.public_text(), data, sign(key, data, tampered), kBad},
      {"signature not Base64", key.public_text(), data, "RUQ@", "Base64 解码失败：第 4 个字符无效"},
      {"signature padding", key.public_text(), data, "RUQ", "Base64 解码失败：长度或填充不对"},
      {"key not Base64", "not base64!", data, good, "Base64 解码失败：第 4 个字符无效"},
      {"not UTF-8", b64("\xff\xfe"), data, good, "Base64 解码后不是有效的 UTF-8 文本"},
      {"key text not a key", b64("hello"), data, good, "公钥无效：应为两行（注释行和密钥行）"},
      {"key line too short", b64("untrusted comment: k\n" + b64("Ed123") + "\n"), data, good, "公钥无效：密钥行长度不对"},
      {"signature text not a signature", key.public_text(), data, b64("hello\nworld\n"), "签名格式无效：应为四行"},
      {"signature line not Base64", key.public_text(), data,
       b64("untrusted comment: x\n!!!!\ntrusted comment: t\n" + b64(std::string(64, 'g')) + "\n"),
       "签名格式无效：签名行：Base64 解码失败：第 1 个字符无效"},
      {"unknown algorithm", key.public_text(), data,
       b64("untrusted comment: x\n" + b64("XX" + key.id + std::string(64, 's')) + "\ntrusted comment: t\n" +
           b64(std::string(64, 'g')) + "\n"),
       "签名格式无效：不支持的签名算法"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole message is compared, and failure_of gives "<no failure>" when the call returns
    // normally, so a row with an empty failure fails if anything is thrown.
    EXPECT_EQ(failure_of([&] { verify_detached_signature(c.key, c.data, c.signature); }),
              c.failure.empty() ? "<no failure>" : c.failure);
  }
}

TEST(Signature, SignaturesOfTheMinisignTool) {
  TempDir dir;
  // ASSERT_EQ needs a function returning void, so the lambda yields nothing; the tool's own output
  // is shown when its exit code is not 0.
  auto run = [&](std::vector<std::string> args) {
    auto r = vernair::test::run_program("minisign", args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  };
  // -W makes a key without a password; otherwise the tool would ask for one and the test could not
  // run unattended.
  run({"-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()});
  const std::string data = "{\"a\": 1}\n";
  vernair::test::write_file(dir / "config.json", data);
  run({"-S", "-s", (dir / "k.key").string(), "-m", (dir / "config.json").string(), "-t", "for tests"});
  // -l asks for the legacy form, and -x sends it to its own file so that it does not replace
  // config.json.minisig from the run before.
  run({"-S", "-l", "-s", (dir / "k.key").string(), "-m", (dir / "config.json").string(), "-x",
       (dir / "legacy.minisig").string()});
  std::string pub = b64(vernair::test::read_file(dir / "k.pub"));
  // The key file has a 56 byte comment line and a 56 character key line with its line feed, 113
  // bytes together. Base64 turns these into 38 groups of four, which is 152.
  EXPECT_EQ(pub.size(), 152u);
  EXPECT_EQ(failure_of([&] {
              verify_detached_signature(pub, data, b64(vernair::test::read_file(dir / "config.json.minisig")));
            }),
            "<no failure>");
  EXPECT_EQ(failure_of([&] {
              verify_detached_signature(pub, data, b64(vernair::test::read_file(dir / "legacy.minisig")));
            }),
            kBad);
  // The built-in updater key is a well-formed key that does not accept a stranger's signature.
  EXPECT_EQ(std::string(kUpdaterPublicKey).size(), 152u);
  EXPECT_EQ(failure_of([&] {
              verify_detached_signature(kUpdaterPublicKey, data,
                                        b64(vernair::test::read_file(dir / "config.json.minisig")));
            }),
            kBad);
}

namespace {

// The download server: the service table points at it while it lives.
struct DownloadServer {
  // The order of the two members matters: service reads http.base() while it is being built, and
  // on destruction the service entry goes before the server it points at.
  FakeHttp http;
  ScopedService service{"maker-download", http.base()};
};

// Each test gets a fresh key, directory and server, but the updater key and the client profiles
// belong to the whole process, so TearDown has to put them back.
class RemoteConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    replace_updater_public_key_for_tests(key.public_text());
    // Saved before setup_core, because setup can itself load profiles from a stored row.
    saved_profiles = youtube_client_profiles();
    state = setup_core(dir.path());
    app.manage(state);
  }
  void TearDown() override {
    restore_updater_public_key();
    // The profiles can only be set through a document, so the saved list is written back as one.
    // sdk is left out when it has no value, which keeps "absent" distinct from 0.
    Json restore = Json::object();
    restore["youtubeClients"] = Json::array();
    for (const auto& p : saved_profiles) {
      Json e = {{"name", p.name}, {"version", p.version}};
      if (p.sdk) e["sdk"] = *p.sdk;
      restore["youtubeClients"].push_back(e);
    }
    load_youtube_clients(restore);
  }

  // A fresh download server answers the document and its signature.
  void serve(const std::string& body, const std::string& signature) {
    // Assigning the new server directly would build it first and destroy the old one afterwards,
    // and the old service entry would then be undone on top of the new one.
    server.reset();  // its service entry goes with it
    server = std::make_unique<DownloadServer>();
    http().route("/tools/config.json", 200, body, "application/json");
    http().route("/tools/config.json.sig", 200, signature);
  }
  FakeHttp& http() { return server->http; }
  // No value means that the row does not exist, which is how the tests show that nothing was
  // stored.
  std::optional<std::string> stored() {
    return state->with_db([](Db& db) { return settings_get(db, "remote-config"); });
  }
  vernair::test::Answer refresh() { return *vernair::test::call(app, "refresh_config"); }
  // Worked out at each call, since serve() replaces the server and its address with it.
  std::string url() const { return server->http.base() + "/tools/config.json"; }

  TestKey key;
  TempDir dir;
  // Present from the start, without routes, for tests that never call serve(). Being declared
  // after dir, the server, app and state are all destroyed before the directory is removed.
  std::unique_ptr<DownloadServer> server = std::make_unique<DownloadServer>();
  RecordingApp app;
  std::shared_ptr<AppState> state;
  std::vector<YouTubeClient> saved_profiles;
};

const std::string kDocument = R"({
  "youtubeClients": [
    {"name": "TVHTML5", "version": "7.20250120", "sdk": 0},
    {"name": "MWEB", "version": "2.2025"}
  ],
  "notice": {"zh": "你好"}
}
)";

}  // namespace

TEST_F(RemoteConfig, VerifiedDocumentIsAppliedStoredAndAppliedAgainAtStart) {
  serve(kDocument, sign(key, kDocument));
  auto a = refresh();
  EXPECT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, Json(nullptr));
  // An sdk of 0 must stay a value, while the missing one in MWEB becomes nullopt.
  const std::vector<YouTubeClient> want = {{"TVHTML5", "7.20250120", 0u}, {"MWEB", "2.2025", std::nullopt}};
  EXPECT_EQ(youtube_client_profiles(), want);
  // The row holds the parsed document written out again: blanks are gone, the unknown "notice" is
  // kept, and the members stay in document order, not sorted.
  EXPECT_EQ(stored(), R"({"youtubeClients":[{"name":"TVHTML5","version":"7.20250120","sdk":0},)"
                      R"({"name":"MWEB","version":"2.2025"}],"notice":{"zh":"你好"}})");

  // The next start reads the row before anything else needs the profiles.
  load_youtube_clients(Json::parse(R"({"youtubeClients":[{"name":"WEB","version":"1"}]})"));
  // WEB was loaded in between, so the two expected profiles can only have come from the stored
  // row.
  auto again = setup_core(dir.path());
  EXPECT_EQ(youtube_client_profiles(), want);
}

TEST_F(RemoteConfig, NothingIsAppliedOrStoredUnlessTheDocumentVerifiesAndParses) {
  // The stray closing brace is the 21st character, the column that the expected message names.
  const std::string not_json = "{\"youtubeClients\": [}";
  const std::string other_doc = R"({"youtubeClients":[{"name":"EVIL","version":"1"}]})";
  struct Case {
    const char* name;
    std::string body, signature, failure;
  };
  // The two JSON rows carry valid signatures, so they pass the signature check and fail only in
  // parsing; 300 nested arrays exceed the limit of 256.
  const std::vector<Case> cases = {
      // The refusal names the document that was refused.
      {"one byte changed", other_doc, sign(key, other_doc + " "), "远程配置的签名不对"},
      {"legacy form", other_doc, [&] { SignOptions o; o.prehashed = false; return sign(key, other_doc, o); }(),
       "远程配置的签名不对"},
      {"signed but not JSON", not_json, sign(key, not_json), "远程配置不是有效的 JSON（parse error at line 1, column 21"},
      {"signed but nested too deep", std::string(300, '[') + std::string(300, ']'),
       sign(key, std::string(300, '[') + std::string(300, ']')), "远程配置不是有效的 JSON（嵌套超过 256 层）"},
      {"signature file not Base64", other_doc, "%%%", "Base64 解码失败：第 1 个字符无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.body, c.signature);
    auto before = youtube_client_profiles();
    auto a = refresh();
    EXPECT_FALSE(a.ok);
    // Only the start is compared, because the parser adds its own details after the column.
    EXPECT_THAT(a.value.get<std::string>(), StartsWith(c.failure));
    // The cases share one database, so this also shows that no earlier case left a row.
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(youtube_client_profiles(), before);
  }
}

TEST_F(RemoteConfig, DocumentWithoutClientsIsStoredAndProfilesStay) {
  const std::string doc = R"({"feature": true})";
  serve(doc, sign(key, doc));
  auto before = youtube_client_profiles();
  EXPECT_TRUE(refresh().ok);
  EXPECT_EQ(stored(), R"({"feature":true})");
  EXPECT_EQ(youtube_client_profiles(), before);
}

TEST_F(RemoteConfig, MissingKeyAndFailedRequests) {
  replace_updater_public_key_for_tests(std::nullopt);
  EXPECT_EQ(refresh().value, "缺少更新公钥");
  // The missing key is noticed before any request is sent.
  EXPECT_EQ(http().hits("/tools/config.json"), 0);
  replace_updater_public_key_for_tests(key.public_text());

  // The document is asked for once, without the retries of the signature request.
  http().script("/tools/config.json", {{503, "busy", "text/plain", {}, 0}, {200, kDocument, "application/json", {}, 0}});
  // A retry would have taken the queued 200 and gone on to the signature, so the 503 in the answer
  // shows that there was none.
  EXPECT_EQ(refresh().value, "请求失败（503）：" + url());
  EXPECT_EQ(http().hits("/tools/config.json"), 1);
  EXPECT_EQ(http().hits("/tools/config.json.sig"), 0);

  // The signature request has them: a 404 ends at once with its own URL.
  EXPECT_EQ(refresh().value, "请求失败（404）：" + url() + ".sig");
  EXPECT_EQ(http().hits("/tools/config.json.sig"), 1);
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(RemoteConfig, OversizedDocumentsAreRefused) {
  // The padding alone is 1048576 bytes and the JSON around it adds 10, so the body is just over
  // the limit. It is correctly signed, which leaves size as the only reason to refuse it.
  std::string big = "{\"pad\":\"" + std::string(size_t{1} << 20, 'x') + "\"}";
  serve(big, sign(key, big));
  EXPECT_EQ(refresh().value, "响应内容过大（超过 1 MB）：" + url());

  // 20480 characters of well-formed Base64 exceed the 16 KB limit, so the size is reported and not
  // a decoding error.
  serve(kDocument, std::string(size_t{20} << 10, 'A'));
  EXPECT_EQ(refresh().value, "响应内容过大（超过 16 KB）：" + url() + ".sig");
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(RemoteConfig, UnreachableServerGivesTheNetworkMessage) {
  // Overrides the fixture's entry for this test only; it is destroyed before the fixture's own
  // server.
  ScopedService s("maker-download", "http://127.0.0.1:" + std::to_string(vernair::test::closed_port()));
  // With a proxy set in the environment the request could go there instead, and the failure would
  // not be the refused connection expected below.
  vernair::test::ScopedEnv p1{"http_proxy", std::nullopt}, p2{"all_proxy", std::nullopt};
  store_proxy("");
  EXPECT_THAT(refresh().value.get<std::string>(), StartsWith("连不上 127.0.0.1：连接被拒绝"));
}
