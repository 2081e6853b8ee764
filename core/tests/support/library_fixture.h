// A managed application over a fresh library database in a temporary folder, for tests that
// drive the library commands through the dispatcher.
#pragma once

#include "base/app.h"
#include "library/lib.h"
#include "library/library.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace vernair::test {

// A podcast show as its feed gives it; the feed address is under feeds.example, named by
// `feed` (else by the id).
inline Show podcast_show(const std::string& id, const std::string& title, const std::string& feed = "") {
  Show s;
  s.id = id;
  s.kind = "podcast";
  s.title = title;
  s.feed_url = "https://feeds.example/" + (feed.empty() ? id : feed);
  return s;
}

// An episode of the show; its id doubles as its guid.
inline Episode show_episode(const Show& show, const std::string& id, const std::string& title,
                            std::optional<long long> published = std::nullopt) {
  Episode e;
  e.id = id;
  e.show_id = show.id;
  e.guid = id;
  e.title = title;
  e.published = published;
  return e;
}

class LibraryApp {
 public:
  LibraryApp() : state_(std::make_shared<AppState>()) {
    state_->data_dir = dir_.path();
    state_->db = open_library(dir_.path());
    app_.manage(state_);
  }

  // Calls a command with JSON argument text, as the interface sends it.
  Answer run(const std::string& name, const std::string& args_text = "{}") {
    auto a = call(app_, name, Json::parse(args_text));
    if (!a) {
      ADD_FAILURE() << "unknown command " << name;
      return {};
    }
    return *a;
  }
  // The answer of a call that must succeed.
  Json ok(const std::string& name, const std::string& args_text = "{}") {
    auto a = run(name, args_text);
    EXPECT_TRUE(a.ok) << name << " " << args_text << " failed: " << dump_json(a.value);
    return a.value;
  }
  // The message of a call that must fail.
  std::string err(const std::string& name, const std::string& args_text = "{}") {
    auto a = run(name, args_text);
    EXPECT_FALSE(a.ok) << name << " " << args_text << " answered " << dump_json(a.value);
    return a.value.is_string() ? a.value.get<std::string>() : dump_json(a.value);
  }

  // Direct access for setting up rows; only while no command runs.
  Db& db() { return *state_->db; }
  AppState& state() { return *state_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  RecordingApp app_;
  std::shared_ptr<AppState> state_;
};

}  // namespace vernair::test
