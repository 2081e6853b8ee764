// Every command body the dispatcher can reach, with its typed arguments. Arguments are read
// by the dispatcher (dispatch.cpp); bodies live in the module that owns the concern.
// A body answers its JSON result or throws Failure with the user-facing message.
#pragma once

#include "base/app.h"
#include "base/common.h"

#include <optional>
#include <string>
#include <vector>

namespace vernair {

// needs_key starts true here but false in CloudAsr, so code that leaves it unset gets opposite
// behaviour from the two structs.
struct Provider {
  std::string id;
  std::string protocol;  // "openai", "anthropic" or "cli"
  std::string base_url;
  std::string model;
  // A provider that needs no key (a model on this machine) never waits on the keyring.
  bool needs_key = true;
};

struct Message {
  std::string role;
  std::string content;
};

// A cloud recognition service as cloud_recognize takes it. The recognizer keeps a reference, so
// the object must live until that call returns.
struct CloudAsr {
  // Names the stored key, "asr." + id; the id "deepseek" may also fall back to the chat key.
  std::string id;
  // Compared exactly and with case, so "Doubao" would be handled as OpenAI-compatible.
  std::string protocol;  // "doubao", "deepseek", anything else: OpenAI-compatible
  // Trimmed and stripped of trailing slashes before a path is appended; a blank address fails
  // before anything is sent.
  std::string base_url;
  // Blank picks a default by protocol: "bigmodel", "asr" or "whisper-1". On the OpenAI form, a
  // name containing "whisper" also asks for timed segments.
  std::string model;
  // Zero, a negative or a non-finite value means 60 seconds.
  double chunk_secs = 0;
  // When false, no key is looked up and none is sent, even if one is stored.
  bool needs_key = false;
};

namespace cmd {

// Library (settings, blobs, shows, episodes, progress, listening log)
Json get_settings(AppHandle&, AppState&);
// The settings come as raw JSON, so the signature promises nothing about their shape. As for each
// body using with_db: its mutex is not recursive, so a function run inside it must not call
// another body that takes the lock.
Json set_settings(AppHandle&, AppState&, const Json& settings);
Json get_blob(AppHandle&, AppState&, const std::string& episode_id, const std::string& kind);
Json set_blob(AppHandle&, AppState&, const std::string& episode_id, const std::string& kind, const std::string& data);
Json list_shows(AppHandle&, AppState&);
// An absent show_id or limit arrives as nullopt, which is distinct from an empty string or 0.
Json list_episodes(AppHandle&, AppState&, const std::optional<std::string>& show_id, std::optional<long long> limit);
Json recent_episodes(AppHandle&, AppState&);
Json get_episode(AppHandle&, AppState&, const std::string& id);
Json set_progress(AppHandle&, AppState&, const std::string& id, double seconds);
Json remove_show(AppHandle&, AppState&, const std::string& id);
Json log_listen(AppHandle&, AppState&, const std::string& episode_id, const std::string& show_id, double seconds,
                bool translated);
Json listening_stats(AppHandle&, AppState&, const std::string& since);
Json search_show(AppHandle&, AppState&, const std::string& show_id, const std::string& query);
// Takes no AppState. Such a body can reach the library only through the handle's state(), which is
// null until setup has handed it over.
Json search_podcasts(AppHandle&, const std::string& term, const std::optional<std::string>& country);

// Subscribing and shows
Json add_subscription(AppHandle&, AppState&, const std::string& input);
Json preview_show(AppHandle&, AppState&, const std::string& input);
Json cached_show(AppHandle&, AppState&, const std::string& input);
Json refresh_show(AppHandle&, AppState&, const std::string& id);
// Where a body mixes network requests and the library, with_db belongs around the database steps
// alone, since other threads wait on its mutex.
Json refresh_all(AppHandle&, AppState&);
Json export_opml(AppHandle&, AppState&);
Json morvel_detail(AppHandle&, AppState&, const std::string& episode_id);
Json full_notes(AppHandle&, AppState&, const std::string& episode_id);

// Files, storage and keys
Json list_downloads(AppHandle&, AppState&);
Json delete_download(AppHandle&, AppState&, const std::string& episode_id);
Json reveal_download(AppHandle&, AppState&, const std::string& episode_id);
Json clear_downloads(AppHandle&, AppState&);
Json clear_temp(AppHandle&, AppState&);
Json storage_info(AppHandle&, AppState&);
Json open_data_folder(AppHandle&, AppState&, const std::string& kind);
// Cloud recognition looks its key up as "asr." + service id, so a key meant for it has to be
// stored under that name.
Json set_api_key(AppHandle&, const std::string& provider, const std::string& key);
Json has_api_key(AppHandle&, const std::string& provider);

// Application core
Json cancel_job(AppHandle&, AppState&, const std::string& id);
Json save_image(AppHandle&, const std::string& name, const std::string& base64);
Json open_privacy_settings(AppHandle&);
Json set_menu_labels(AppHandle&, const std::vector<std::string>& labels);
Json set_page_storage(AppHandle&, AppState&, const std::string& origin, const Json& items);
Json ui_ready(AppHandle&, AppState&);
Json ui_check(AppHandle&, AppState&);
Json refresh_config(AppHandle&, AppState&);

// Media tools and YouTube
Json download_episode(AppHandle&, AppState&, const std::string& episode_id);
Json prepare_youtube(AppHandle&, AppState&);
// fresh has three states, absent, false and true; testing the optional itself tells whether it was
// given, not its value.
Json youtube_stream(AppHandle&, AppState&, const std::string& video_id, const std::optional<std::string>& mode,
                    std::optional<bool> fresh);
Json youtube_subscriptions(AppHandle&, AppState&, const std::string& browser);

// Transcription
Json transcribe(AppHandle&, AppState&, const std::string& episode_id, const std::string& model,
                const std::string& language, const std::optional<CloudAsr>& cloud);
Json asr_models(AppHandle&, AppState&);
Json asr_elsewhere(AppHandle&);
Json delete_model(AppHandle&, AppState&, const std::string& id);
// The registry lists a model job as "model:" + model, so cancelling one takes the prefixed name,
// not the bare id.
Json download_model(AppHandle&, AppState&, const std::string& id, bool mirror_first);
Json rescan_models(AppHandle&);

// Transcripts, translation and sharing
Json load_transcript(AppHandle&, AppState&, const std::string& episode_id);
Json fetch_official_transcript(AppHandle&, AppState&, const std::string& episode_id);
Json youtube_tracks(AppHandle&, AppState&, const std::string& episode_id);
Json use_youtube_track(AppHandle&, AppState&, const std::string& episode_id, const std::string& language, bool autogen);
Json translate_texts(AppHandle&, AppState&, const std::vector<std::string>& texts,
                     const std::optional<std::string>& target);
Json shared_transcript(AppHandle&, AppState&, const std::string& episode_id);
Json shared_exists(AppHandle&, AppState&, const std::vector<std::string>& episode_ids);
Json share_translation(AppHandle&, AppState&, const std::string& episode_id, const std::string& engine,
                       const std::string& model);
Json share_guide(AppHandle&, AppState&, const std::string& episode_id, const std::string& text,
                 const std::string& model);
Json shared_guide(AppHandle&, AppState&, const std::string& episode_id);

// AI assistants
Json llm_chat(AppHandle&, AppState&, const std::string& request_id, const Provider& provider,
              const std::string& system, const std::vector<Message>& messages, std::optional<uint32_t> max_tokens,
              std::optional<bool> json_mode);
// Takes the whole Provider, as llm_chat does, so address and protocol come with the call.
Json list_models(AppHandle&, const Provider& provider);
Json local_agents(AppHandle&);
Json probe_agent(AppHandle&, const std::string& kind);
Json agent_models(AppHandle&, const std::string& kind);
Json warm_agent(AppHandle&, const std::string& kind);
Json tts_speak(AppHandle&, const std::string& text, const std::string& voice, const std::optional<std::string>& resource);

}  // namespace cmd
}  // namespace vernair
