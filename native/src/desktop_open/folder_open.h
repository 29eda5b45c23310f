#pragma once
// The client's own road to the desktop's file manager: the folder that holds a
// file the client wrote itself (a finished download). No page reaches it, so it
// widens nothing a page may open; the scheme scope is for what pages ask.
#include <filesystem>
#include <optional>
#include <string>

namespace ew {

// The folder to hand to the opener: the parent of an absolute `file`, made
// lexically normal; nothing for a relative path or one without a parent.
std::optional<std::string> containing_folder(const std::filesystem::path& file);

// Queues that folder for the desktop's opener, in the client's own lane, and
// returns at once; false when there is no folder.
bool open_containing_folder(const std::filesystem::path& file);

}  // namespace ew
