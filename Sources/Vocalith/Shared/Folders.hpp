#pragma once

#include <filesystem>

namespace vocalith::Folders {

// The user's home folder: $HOME, else the password database entry.
std::filesystem::path home();

// The per-user data folder: $XDG_DATA_HOME when set to an absolute path, else ~/.local/share.
std::filesystem::path applicationSupport();

// Recognition model cache root: <data folder>/Vocalith/Models.
std::filesystem::path modelsRoot();

// Synthesis asset cache: ~/.cache/vocalith.
std::filesystem::path cacheRoot();

// Temporary folder: $TMPDIR when set, else /tmp.
std::filesystem::path temporary();

}  // namespace vocalith::Folders
