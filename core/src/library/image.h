// Exported images and the XDG user folders they go to.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vernair {

// The folder of an entry ("DOWNLOAD", "DESKTOP", ...) in the user-dirs file under
// XDG_CONFIG_HOME (default ~/.config); nullopt when the entry is missing.
std::optional<std::filesystem::path> xdg_user_dir(std::string_view entry);

// Strict standard Base64 (canonical padding, no white space); throws Failure with the
// decoder's message.
std::string base64_decode_strict(std::string_view in);
std::string base64_encode(std::string_view bytes);

}  // namespace vernair
