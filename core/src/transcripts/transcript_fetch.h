// Ready-made transcripts taken into the library: a video's caption track (with its Chinese
// track kept as the translation) and the official transcripts of feeds and the maker.
#pragma once

#include "base/app.h"
#include "library/library.h"
#include "library/transcript.h"
#include "media/youtube.h"

namespace vernair {

// Downloads the track, cleans and merges it and stores it as the episode's transcript. When
// the video also has a Chinese track written by people (and the chosen one is not Chinese),
// that track is aligned to the stored lines and kept as `zh` / `zh-engine` "youtube" if it
// reaches 60 % of them. Answers the transcript; one without segments was not stored.
// Throws Failure("字幕下载失败"), or the database's error (the transcript stays stored when
// only the translation could not be written).
Transcript apply_caption_track(AppState& state, const Episode& episode, const VideoInfo& info,
                               const CaptionTrack& track);

}  // namespace vernair
