#pragma once

#include <filesystem>
#include <string_view>

namespace vocalith::UserFileWriter {

// Writes `bytes` to a file a caller named (synthesized audio, a saved voice), through a temporary
// file renamed into place. A folder at the path is refused with a filesystem error naming it and
// left as it is. A new file gets the mode a plain create gives; a replaced file keeps its mode.
// A symbolic link at the path (or a chain of them) stays: its target is written, beside which the
// temporary file lives, and a dangling link's target is created.
void write(const std::filesystem::path& destination, std::string_view bytes);

}  // namespace vocalith::UserFileWriter
