// The command dispatcher: name lookup, argument reading and placement of every command.
#include "app/setup.h"
#include "app/dispatch.h"
#include "base/services.h"
#include "support/fake_http.h"
#include "library/lib.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

using namespace vernair;
using vernair::test::call;
using vernair::test::RecordingApp;
using vernair::test::TempDir;

namespace {

// Fixture for tests that need a managed state: a temporary folder and an app that holds the state
// set up in it. Members are destroyed in reverse order, so app goes before the folder its state
// was opened in; keep dir declared first.
class DispatchTest : public ::testing::Test {
 protected:
  // Googletest builds a new fixture object for each test and calls this before the body, so blobs
  // and settings stored by one test are not found by the next.
  void SetUp() override { app.manage(setup_core(dir.path())); }
  TempDir dir;
  RecordingApp app;
};

}  // namespace

// Every command: does it take the state, and is it answered on the calling thread?
TEST(CommandTable, EveryRowHasItsPlacementAndStateUse) {
  // name -> "main"/"task" + "+state"
  const std::map<std::string, std::string> want = {
      {"add_subscription", "task+state"}, {"agent_models", "task"}, {"asr_elsewhere", "main"},
      {"asr_models", "task+state"}, {"cached_show", "main+state"}, {"cancel_job", "main+state"},
      {"clear_downloads", "task+state"}, {"clear_temp", "task+state"}, {"delete_download", "main+state"},
      {"delete_model", "main+state"}, {"download_episode", "task+state"}, {"download_model", "task+state"},
      {"export_opml", "main+state"}, {"fetch_official_transcript", "task+state"}, {"full_notes", "task+state"},
      {"get_blob", "main+state"}, {"get_episode", "task+state"}, {"get_settings", "main+state"},
      {"has_api_key", "task"}, {"list_downloads", "main+state"}, {"list_episodes", "task+state"},
      {"list_models", "task"}, {"list_shows", "task+state"}, {"listening_stats", "main+state"},
      {"llm_chat", "task+state"}, {"load_transcript", "main+state"}, {"local_agents", "task"},
      {"log_listen", "main+state"}, {"morvel_detail", "task+state"}, {"open_data_folder", "main+state"},
      {"open_privacy_settings", "main"}, {"prepare_youtube", "task+state"}, {"preview_show", "task+state"},
      {"probe_agent", "task"}, {"recent_episodes", "task+state"}, {"refresh_all", "task+state"},
      {"refresh_config", "task+state"}, {"refresh_show", "task+state"}, {"remove_show", "main+state"},
      {"rescan_models", "main"}, {"reveal_download", "main+state"}, {"save_image", "main"},
      {"search_podcasts", "task"}, {"search_show", "task+state"}, {"set_api_key", "main"},
      {"set_blob", "main+state"}, {"set_menu_labels", "main"}, {"set_page_storage", "main+state"}, {"set_progress", "main+state"},
      {"set_settings", "main+state"}, {"share_guide", "task+state"}, {"share_translation", "task+state"},
      {"shared_exists", "task+state"}, {"shared_guide", "task+state"}, {"shared_transcript", "task+state"},
      {"storage_info", "task+state"}, {"transcribe", "task+state"}, {"translate_texts", "task+state"},
      {"tts_speak", "task"}, {"ui_check", "task+state"}, {"ui_ready", "main+state"},
      {"use_youtube_track", "task+state"}, {"warm_agent", "task"}, {"youtube_stream", "task+state"},
      {"youtube_subscriptions", "task+state"}, {"youtube_tracks", "task+state"},
  };
  // Keyed by name, so the order of rows in the table does not matter to the comparison.
  std::map<std::string, std::string> got;
  for (const auto& c : command_table())
    got[std::string(c.name)] = std::string(c.main ? "main" : "task") + (c.state ? "+state" : "");
  // Comparing whole maps makes a missing row, an extra row and a changed placement fail alike; a
  // new command therefore needs its entry in want.
  EXPECT_EQ(got, want);
  // Two rows with the same name would collapse into one key of got and could still equal want. The
  // row count shows such a duplicate, and it has to grow together with the list above.
  EXPECT_EQ(command_table().size(), 66u);
}

// Where a command runs is observable: main-thread commands answer before dispatch returns.
// The app has no managed state and the arguments arrive as bytes, so every call is refused
// before its body could do anything; the few bodies without state or arguments are harmless
// with an empty tool path.
TEST(CommandPlacement, MainCommandsAnswerInlineAndTasksLater) {
  test::TempDir empty;
  // These overrides must stay in scope for the whole loop, since some bodies without state or
  // arguments do run and would otherwise see the real PATH and HOME.
  test::ScopedEnv path("PATH", empty.path().string());
  test::ScopedEnv home("HOME", empty.path().string());
  RecordingApp app;
  for (const auto& c : command_table()) {
    std::thread::id answered_on;
    // Task commands set this from another thread while the loop below polls it, so it has to be
    // atomic.
    std::atomic<bool> answered{false};
    auto me = std::this_thread::get_id();
    // The callback holds references to locals of this iteration, so the iteration must not end
    // before the answer has arrived.
    bool handled = dispatch_command(app, std::string(c.name), Json("not an object"), [&](bool, const Json&) {
      // Written before the flag is set: the atomic store publishes this plain variable to the
      // waiting thread. With the two lines swapped, the test could read the id while it is still
      // being written.
      answered_on = std::this_thread::get_id();
      answered = true;
    }, /*bytes_payload=*/true);
    // An unhandled name never calls back, so the wait below would spin forever; the assertion
    // leaves the test first. The wait has no time limit of its own.
    ASSERT_TRUE(handled) << c.name;
    while (!answered) std::this_thread::yield();
    // For a main command the flag is already set when dispatch returns and the wait ends at once.
    // For a task the id must differ from the caller's, even if the answer came quickly.
    if (c.main) EXPECT_EQ(answered_on, me) << c.name;
    else EXPECT_NE(answered_on, me) << c.name;
  }
}

// Lookup is by exact name: a different case, a trailing space, camelCase and the empty string all
// miss. A miss is reported by the return value alone, and the callback stays uncalled.
TEST_F(DispatchTest, UnknownNamesAreNotHandled) {
  for (std::string name : {"Get_blob", "get_blob ", "", "getBlob", "GET_SETTINGS", "nonexistent_command"}) {
    bool touched = false;
    EXPECT_FALSE(dispatch_command(app, name, Json::object(), [&](bool, const Json&) { touched = true; })) << name;
    EXPECT_FALSE(touched);
    // The caller turns the false result into this text. The name goes in unchanged, so the empty
    // name gives two spaces between "Command" and "not found".
    EXPECT_EQ(not_found_message(name), "Command " + name + " not found");
  }
}

// Each error has a fixed frame with key and command, followed by the reason. The reason tells an
// absent key from a null one, and a wrong type from a number out of range.
TEST_F(DispatchTest, ArgumentErrorsNameTheKeyTheCommandAndTheReason) {
  // One refused call; message is the complete expected text, not a fragment of it.
  struct Case {
    const char* command;
    Json args;
    const char* message;
  };
  // A whole number too large for its type is an invalid value, a fraction an invalid type:
  // 4294967296 is one above the u32 maximum of 4294967295, while 2.5 is no i64 at all. Faults
  // inside provider or labels are reported under the outer key. An array in place of the argument
  // object counts as having no keys, and mirrorFirst may not be null.
  const Case cases[] = {
      {"get_blob", Json::object({{"kind", "zh"}}),
       "invalid args `episodeId` for command `get_blob`: command get_blob missing required key episodeId"},
      {"get_blob", Json::object({{"episodeId", nullptr}, {"kind", "zh"}}),
       "invalid args `episodeId` for command `get_blob`: invalid type: null, expected a string"},
      {"get_blob", Json::object({{"episodeId", 5}, {"kind", "zh"}}),
       "invalid args `episodeId` for command `get_blob`: invalid type: integer `5`, expected a string"},
      {"list_episodes", Json::object({{"limit", 2.5}}),
       "invalid args `limit` for command `list_episodes`: invalid type: floating point `2.5`, expected i64"},
      {"list_episodes", Json::object({{"showId", 7}}),
       "invalid args `showId` for command `list_episodes`: invalid type: integer `7`, expected a string"},
      {"llm_chat",
       Json::object({{"requestId", "r"},
                     {"provider", {{"id", "x"}, {"protocol", "openai"}, {"baseUrl", "u"}, {"model", "m"}}},
                     {"messages", Json::array()}}),
       "invalid args `system` for command `llm_chat`: command llm_chat missing required key system"},
      {"llm_chat",
       Json::object({{"requestId", "r"},
                     {"provider", {{"id", "x"}, {"protocol", "openai"}, {"model", "m"}}},
                     {"system", ""}, {"messages", Json::array()}}),
       "invalid args `provider` for command `llm_chat`: missing field `baseUrl`"},
      {"llm_chat",
       Json::object({{"requestId", "r"},
                     {"provider", {{"id", "x"}, {"protocol", "openai"}, {"baseUrl", "u"}, {"model", "m"}}},
                     {"system", ""}, {"messages", Json::array()}, {"maxTokens", 4294967296ull}}),
       "invalid args `maxTokens` for command `llm_chat`: invalid value: integer `4294967296`, expected u32"},
      {"llm_chat",
       Json::object({{"requestId", "r"},
                     {"provider", {{"id", "x"}, {"protocol", "openai"}, {"baseUrl", "u"}, {"model", "m"}}},
                     {"system", ""}, {"messages", Json::array()}, {"maxTokens", -1}}),
       "invalid args `maxTokens` for command `llm_chat`: invalid value: integer `-1`, expected u32"},
      {"log_listen", Json::object({{"episodeId", "e"}, {"showId", "s"}, {"seconds", "30"}, {"translated", false}}),
       "invalid args `seconds` for command `log_listen`: invalid type: string \"30\", expected f64"},
      {"download_model", Json::object({{"id", "m"}, {"mirrorFirst", nullptr}}),
       "invalid args `mirrorFirst` for command `download_model`: invalid type: null, expected a boolean"},
      {"transcribe", Json::object({{"episodeId", "e"}, {"language", "auto"}}),
       "invalid args `model` for command `transcribe`: command transcribe missing required key model"},
      {"set_menu_labels", Json::object({{"labels", Json::array({"a", 1})}}),
       "invalid args `labels` for command `set_menu_labels`: invalid type: integer `1`, expected a string"},
      {"set_settings", Json::object(),
       "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
      {"cancel_job", Json::array(),
       "invalid args `id` for command `cancel_job`: command cancel_job missing required key id"},
  };
  for (const auto& c : cases) {
    auto a = call(app, c.command, c.args);
    // The result is dereferenced below, so an empty one has to end the test here.
    ASSERT_TRUE(a) << c.command;
    EXPECT_FALSE(a->ok) << c.command;
    // Errors travel as a JSON string, hence the wrapping of the expected text before comparing.
    EXPECT_EQ(a->value, Json(c.message)) << c.command;
  }
}

TEST_F(DispatchTest, BytesPayloadIsRefusedAtTheFirstKey) {
  // Starts as true so that a callback that never ran fails the check below.
  bool ok = true;
  Json v;
  // get_blob is a main command and answers before dispatch returns, so ok and v can be read
  // without waiting.
  dispatch_command(app, "get_blob", Json(), [&](bool o, const Json& j) { ok = o; v = j; }, true);
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, Json("invalid args `episodeId` for command `get_blob`: command get_blob expected a value for key "
                    "episodeId but the IPC call used a bytes payload"));
}

// Optional arguments that are absent or null reach the body as absent; the stub bodies of
// unbuilt subsystems answer their message only after the arguments were read.
TEST_F(DispatchTest, OptionalArgumentsMayBeMissingOrNull) {
  // The bodies run for real: every outside service is a port that refuses, tools are absent.
  std::vector<std::unique_ptr<test::ScopedService>> offline;
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port());
  // Each override is kept in the vector until the test ends; a temporary here would restore the
  // service before any command ran.
  for (const auto& name : service_names()) offline.push_back(std::make_unique<test::ScopedService>(name, refused));
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path().string());
  const Json provider = {{"id", "x"}, {"protocol", "openai"}, {"baseUrl", "u"}, {"model", "m"}};
  // No expected result is listed, because the bodies may succeed or fail while offline.
  struct Case {
    const char* command;
    Json args;
  };
  // Several commands appear both with an optional key left out and with it set to null. The limit
  // of -1 shows that a negative i64 gets through argument reading, unlike the u32 maxTokens.
  const Case cases[] = {
      {"list_episodes", Json::object()},
      {"list_episodes", Json::object({{"showId", nullptr}, {"limit", nullptr}})},
      {"list_episodes", Json::object({{"limit", -1}})},
      {"search_podcasts", Json::object({{"term", "x"}})},
      {"translate_texts", Json::object({{"texts", Json::array()}, {"target", nullptr}})},
      {"llm_chat", Json::object({{"requestId", "r"}, {"provider", provider}, {"system", "s"}, {"messages", Json::array()}})},
      {"transcribe", Json::object({{"episodeId", "e"}, {"model", "m"}, {"language", "auto"}, {"cloud", nullptr}})},
      {"transcribe", Json::object({{"episodeId", "e"}, {"model", "m"}, {"language", "auto"}})},
      {"youtube_stream", Json::object({{"videoId", "v"}, {"mode", nullptr}})},
      {"tts_speak", Json::object({{"text", "t"}, {"voice", "v"}})},
  };
  for (const auto& c : cases) {
    auto a = call(app, c.command, c.args);
    ASSERT_TRUE(a);
    // A failure is acceptable as long as it comes from the body; the "invalid args" prefix would
    // mean that the arguments were refused.
    if (!a->ok) {
      std::string m = a->value.get<std::string>();
      EXPECT_EQ(m.find("invalid args"), std::string::npos) << c.command << ": " << m;
    }
  }
}

TEST(DispatchWithoutState, CommandsNeedingStateAreRefusedUntilSetupHandsItOver) {
  // manage is not called on this app, unlike in the fixture, so it has no state to hand to a
  // command.
  RecordingApp app;
  auto a = call(app, "get_settings");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value, Json(state_not_managed_message("get_settings")));
  // The line above compares with the same function that makes the message, so this check pins part
  // of the wording independently.
  EXPECT_NE(a->value.get<std::string>().find("`state`"), std::string::npos);
  // Commands without state still run.
  auto b = call(app, "open_privacy_settings");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->ok);
  EXPECT_EQ(b->value, Json(nullptr));
}

TEST_F(DispatchTest, BlobsRoundTripAndMissingIsNull) {
  // A blob that was never stored is a success with null, not an error.
  auto missing = call(app, "get_blob", {{"episodeId", "e1"}, {"kind", "zh"}});
  EXPECT_TRUE(missing->ok);
  EXPECT_EQ(missing->value, Json(nullptr));

  // The text is itself JSON, with a null, escaped quotes and non-ASCII characters. It has to come
  // back as the same string, neither parsed nor escaped again.
  const std::string text = "[\"第一句\",null,\"他说：\\\"好\\\"\"]";
  EXPECT_TRUE(call(app, "set_blob", {{"episodeId", "e1"}, {"kind", "zh"}, {"data", text}})->ok);
  EXPECT_EQ(call(app, "get_blob", {{"episodeId", "e1"}, {"kind", "zh"}})->value, Json(text));

  // An empty text replaces the earlier one and stays distinct from null, which stands for a blob
  // that does not exist.
  EXPECT_TRUE(call(app, "set_blob", {{"episodeId", "e1"}, {"kind", "zh"}, {"data", ""}})->ok);
  EXPECT_EQ(call(app, "get_blob", {{"episodeId", "e1"}, {"kind", "zh"}})->value, Json(""));
  // The kind must match in full: "zh-engine" does not find what was stored under "zh".
  EXPECT_EQ(call(app, "get_blob", {{"episodeId", "e1"}, {"kind", "zh-engine"}})->value, Json(nullptr));
}

TEST_F(DispatchTest, SettingsAreStoredWholeWithSortedMembers) {
  EXPECT_EQ(call(app, "get_settings")->value, Json(nullptr));
  // The members are sent as b, a and read back in sorted order. Saving also passes
  // ytCookiesBrowser on to the cookie browser setting, checked below.
  EXPECT_TRUE(call(app, "set_settings", {{"settings", {{"b", 1}, {"a", 2}, {"ytCookiesBrowser", "firefox"}}}})->ok);
  auto v = call(app, "get_settings")->value;
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "ytCookiesBrowser"}));
  EXPECT_EQ(cookie_browser(), "firefox");

  // A JSON string is stored as it is and clears the cookie browser.
  EXPECT_TRUE(call(app, "set_settings", {{"settings", "plain"}})->ok);
  EXPECT_EQ(call(app, "get_settings")->value, Json("plain"));
  EXPECT_EQ(cookie_browser(), "");

  // A stored text that is not JSON reads as null.
  app.state()->with_db([](Db& db) { settings_put(db, "app", "{broken"); });
  // The broken text went in through settings_put, past the command, because set_settings takes a
  // JSON value and "plain" above came back as a proper JSON string.
  EXPECT_EQ(call(app, "get_settings")->value, Json(nullptr));
}

TEST_F(DispatchTest, MenuLabelsTakeTheFirstText) {
  // Only the first label is used; "Other" has no effect on the recorded one.
  EXPECT_TRUE(call(app, "set_menu_labels", {{"labels", Json::array({"Settings…", "Other"})}})->ok);
  EXPECT_EQ(app.label(), "Settings…");
  // An empty list is accepted and leaves the previous label in place rather than clearing it.
  EXPECT_TRUE(call(app, "set_menu_labels", {{"labels", Json::array()}})->ok);
  EXPECT_EQ(app.label(), "Settings…");
}
