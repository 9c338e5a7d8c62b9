#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

namespace vocalith {

// A whole file mapped read-only into memory; unmapped when the last holder lets go.
class MappedFile {
public:
    // Throws std::system_error naming the failed call when the file cannot be opened or mapped.
    static std::shared_ptr<const MappedFile> map(const std::filesystem::path& path);
    // The file open on `descriptor` (which stays open and the caller's); `path` names it in errors.
    static std::shared_ptr<const MappedFile> map(int descriptor, const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::byte* data() const { return data_; }
    size_t size() const { return size_; }

private:
    MappedFile(const std::byte* data, size_t size) : data_(data), size_(size) {}

    const std::byte* data_;
    size_t size_;
};

}  // namespace vocalith
