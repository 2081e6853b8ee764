// Command bodies whose subsystem is still being built. Each answers the same message;
// a body leaves this list when its module defines it.
#include "commands.h"

namespace vernair::cmd {

namespace {
// Leaves only by the exception that fail raises, and [[noreturn]] tells the compiler so. The
// bodies below promise a Json but have no return statement; without the attribute the compiler
// would see each of them running off its end, which is undefined behaviour for a function that
// returns a value.
[[noreturn]] void not_yet() { fail("功能尚未完成"); }
}  // namespace

// Parameters stay unnamed because no body reads them. Their types still have to match the
// declarations callers use, or the definition becomes a separate overload and the declared command
// has no body at link time.
Json search_show(AppHandle&, AppState&, const std::string&, const std::string&) { not_yet(); }
Json add_subscription(AppHandle&, AppState&, const std::string&) { not_yet(); }
Json preview_show(AppHandle&, AppState&, const std::string&) { not_yet(); }
Json cached_show(AppHandle&, AppState&, const std::string&) { not_yet(); }
Json refresh_show(AppHandle&, AppState&, const std::string&) { not_yet(); }
Json refresh_all(AppHandle&, AppState&) { not_yet(); }
Json export_opml(AppHandle&, AppState&) { not_yet(); }
Json full_notes(AppHandle&, AppState&, const std::string&) { not_yet(); }
Json youtube_stream(AppHandle&, AppState&, const std::string&, const std::optional<std::string>&, std::optional<bool>) { not_yet(); }
Json youtube_subscriptions(AppHandle&, AppState&, const std::string&) { not_yet(); }
Json transcribe(AppHandle&, AppState&, const std::string&, const std::string&, const std::string&, const std::optional<CloudAsr>&) { not_yet(); }
Json asr_models(AppHandle&, AppState&) { not_yet(); }
Json asr_elsewhere(AppHandle&) { not_yet(); }
Json delete_model(AppHandle&, AppState&, const std::string&) { not_yet(); }
Json download_model(AppHandle&, AppState&, const std::string&, bool) { not_yet(); }
Json rescan_models(AppHandle&) { not_yet(); }
Json fetch_official_transcript(AppHandle&, AppState&, const std::string&) { not_yet(); }
Json youtube_tracks(AppHandle&, AppState&, const std::string&) { not_yet(); }
Json use_youtube_track(AppHandle&, AppState&, const std::string&, const std::string&, bool) { not_yet(); }

}  // namespace vernair::cmd
