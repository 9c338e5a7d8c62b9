#pragma once

#include <filesystem>
#include <string>
#include <vector>
#include <string_view>

namespace testsupport {

// A private folder of its own under the temporary folder, removed with everything in it
// when the value goes away. Each test makes its own, so tests can run in parallel.
class ScratchFolder {
public:
    explicit ScratchFolder(std::string_view prefix = "vocalith-test");
    ~ScratchFolder();

    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return path_ / relative;
    }
    // Names of the entries in the folder, sorted.
    std::vector<std::string> entries() const;

private:
    std::filesystem::path path_;
};

}  // namespace testsupport
