// The recognition context of one episode: hot words that help a recogniser spell names and
// terms right, and the initial prompt built from them.
#pragma once

#include "base/common.h"
#include "library/library.h"

#include <optional>
#include <string>
#include <vector>

namespace vernair {

struct RecognitionContext {
  std::vector<std::string> hot_words;  // in order of importance, each once (ignoring case)
  std::string prompt;                  // "" when there are no hot words
};

// The settings' `terms` first (a text of comma/newline-separated words, or a list of texts
// or of {src} records), then the `src` of every term of the episode's `ctx` blob, then the
// names found in the show notes when `useShowNotes` is not false. Anything unreadable is
// skipped; this never fails.
RecognitionContext build_recognition_context(const Episode& episode, const std::optional<Json>& settings,
                                             const std::optional<std::string>& ctx_blob);

// Names and terms of a show-notes text (markup removed): words with capitals inside or
// runs of capitalised words that do not merely start a sentence, and acronyms; at most
// `limit`, in order of first appearance.
std::vector<std::string> note_names(const std::string& notes, size_t limit);

}  // namespace vernair
