// Opening folders, files and addresses with the desktop's own means, for the shell's
// AppHandle: the freedesktop file-manager interface over D-Bus, else `xdg-open` (found on
// the tool search path and started without a shell). Failures throw Failure with a Chinese
// text for the user.
#pragma once

#include <filesystem>
#include <string>

namespace vernair::opener {

// Opens a folder, file or address with the desktop's default application.
void open_default(const std::string& what);

// Shows the file selected in the desktop's file manager; where no file manager answers on
// D-Bus, its folder is opened instead.
void reveal(const std::filesystem::path& file);

}  // namespace vernair::opener
