// Text translation without an account: the public translate endpoint first, the maker's
// endpoint when that fails, every result kept in the translation cache.
#pragma once

#include "base/common.h"

#include <optional>
#include <string>
#include <vector>

namespace vernair {

// Texts joined into one request of at most `budget` characters (each text's line breaks
// made spaces; a text longer than the budget is cut for sending).
std::vector<std::vector<std::string>> split_batches(const std::vector<std::string>& texts, size_t budget);

// The concatenated pieces of a translate reply ([[["piece",…],…],…]), or nullopt when the
// shape does not match or the translation is empty.
std::optional<std::string> read_google_reply(const Json& reply);

}  // namespace vernair
