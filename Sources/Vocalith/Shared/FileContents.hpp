#pragma once

#include <filesystem>
#include <string>

namespace vocalith {

// Whole files read into memory for the loaders of small description files (vocabularies,
// tokenizer descriptions).
struct FileContents {
    FileContents() = delete;

    // The file's bytes; std::system_error naming the path when it cannot be opened or read, or
    // is no regular file.
    static std::string read(const std::filesystem::path& path);
};

}  // namespace vocalith
