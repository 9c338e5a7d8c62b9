/*
 * Reads one regular file whole into a string, refusing directories and special files before
 * opening it.
 */
#include "Vocalith/Shared/FileContents.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vocalith {

std::string FileContents::read(const std::filesystem::path& path) {
    // No FIFO, device or socket: one with no writer would block the open forever, a device never end.
    using Type = std::filesystem::file_type;
    // The non-throwing status call lets a missing path fall through to the open, which reports it.
    std::error_code status;
    const auto type = std::filesystem::status(path, status).type();
    if (type == Type::directory)
        throw std::system_error(std::make_error_code(std::errc::is_a_directory), "cannot read " + path.string());
    if (type == Type::fifo || type == Type::character || type == Type::block || type == Type::socket)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a regular file: " + path.string());
    std::ifstream in(path, std::ios::binary);
    // ENOENT stands in when the open failed without setting errno.
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot read " + path.string());
    std::ostringstream contents;
    // An empty file yields an empty string: only the output stream records that nothing was
    // copied, so `in` is not bad.
    contents << in.rdbuf();
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
    return std::move(contents).str();
}

}  // namespace vocalith
