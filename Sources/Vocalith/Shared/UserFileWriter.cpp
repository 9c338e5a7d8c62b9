#include "Vocalith/Shared/UserFileWriter.hpp"

#include "Vocalith/Shared/PartialFile.hpp"

#include <system_error>

namespace vocalith::UserFileWriter {

namespace fs = std::filesystem;

void write(const fs::path& destination, std::string_view bytes) {
    std::error_code ec;
    const fs::file_status existing = fs::status(destination, ec);
    if (fs::is_directory(existing))
        throw fs::filesystem_error("Cannot write a file over a folder", destination, std::make_error_code(std::errc::is_a_directory));
    PartialFile partial(destination, PartialFile::Access::userFile);
    partial.write(bytes);
    if (fs::is_regular_file(existing)) fs::permissions(partial.path(), existing.permissions(), fs::perm_options::replace);
    partial.renameOnto(destination);
}

}  // namespace vocalith::UserFileWriter
