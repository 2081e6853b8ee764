// A fake YouTube player endpoint: answers each client profile with a recorded player reply
// (or a status), and keeps the requests in the order they came.
#pragma once

#include "support/fake_http.h"
#include "support/test_support.h"
#include "media/youtube.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vernair::test {

// The recorded player replies in the fixtures folder, by short name ("youtube", "po_token_required", ...).
inline std::string player_fixture(const std::string& name) {
  return read_file(fixture(name == "youtube" ? "youtube/youtube.innertube.json.static"
                                             : "youtube/youtube_" + name + ".innertube.json.static"));
}

// Sets the client profiles for a scope and restores the previous ones.
class ScopedProfiles {
 public:
  explicit ScopedProfiles(const std::vector<YouTubeClient>& profiles) : saved_(youtube_client_profiles()) {
    load_youtube_clients(config(profiles));
  }
  ~ScopedProfiles() { load_youtube_clients(config(saved_)); }

 private:
  static Json config(const std::vector<YouTubeClient>& profiles) {
    Json list = Json::array();
    for (const auto& p : profiles) {
      Json e = {{"name", p.name}, {"version", p.version}};
      if (p.sdk) e["sdk"] = *p.sdk;
      list.push_back(e);
    }
    return Json{{"youtubeClients", list}};
  }
  std::vector<YouTubeClient> saved_;
};

struct PlayerAnswer {
  int status = 200;
  std::string body;
};

class FakePlayer {
 public:
  FakePlayer() : service_("youtube", http_.base()) {
    http_.server().Post("/youtubei/v1/player", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(m_);
      Json body = Json::parse(req.body, nullptr, false);
      bodies_.push_back(body);
      std::string client = body.is_discarded() ? "" : body["context"]["client"].value("clientName", "");
      auto it = answers_.find(client);
      if (it == answers_.end()) it = answers_.find("*");
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      res.set_content(it->second.body, "application/json");
    });
  }

  // The answer for one client name; "*" answers every client without its own.
  void answer(const std::string& client, PlayerAnswer a) {
    std::lock_guard g(m_);
    answers_[client] = std::move(a);
  }
  void answer_fixture(const std::string& client, const std::string& fixture_name) {
    answer(client, {200, player_fixture(fixture_name)});
  }

  std::vector<Json> bodies() const {
    std::lock_guard g(m_);
    return bodies_;
  }
  std::vector<std::string> clients() const {
    std::vector<std::string> out;
    for (const auto& b : bodies()) out.push_back(b.is_discarded() ? "" : b["context"]["client"].value("clientName", ""));
    return out;
  }
  int requests() const { return static_cast<int>(bodies().size()); }
  FakeHttp& http() { return http_; }

 private:
  FakeHttp http_;
  ScopedService service_;
  mutable std::mutex m_;
  std::map<std::string, PlayerAnswer> answers_;
  std::vector<Json> bodies_;
};

}  // namespace vernair::test
