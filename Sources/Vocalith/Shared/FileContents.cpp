#include "Vocalith/Shared/FileContents.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vocalith {

std::string FileContents::read(const std::filesystem::path& path) {
    std::error_code status;
    if (std::filesystem::is_directory(path, status))
        throw std::system_error(std::make_error_code(std::errc::is_a_directory), "cannot read " + path.string());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot read " + path.string());
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
    return std::move(contents).str();
}

}  // namespace vocalith
