/*
 * Turns one fuzz input into what a reader takes: the raw bytes viewed as text, cut at
 * `partSeparator` into a set number of parts, or written out as files. `writeParts` builds on
 * `parts` and `writeFile`, and `scratch` gives the folder that the file-reading targets share.
 * `readOrRefuse` wraps every reader call, so that ordinary refusals end quietly and allocation
 * failures fail the run.
 */
#include "Fuzz/Support/FuzzInput.hpp"

#include "Support/ScratchFolder.hpp"

#include <fstream>
#include <new>
#include <stdexcept>

namespace fuzzsupport {

namespace fs = std::filesystem;

std::string_view text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

std::vector<std::string_view> parts(std::string_view input, size_t count) {
    std::vector<std::string_view> found;
    size_t begin = 0;
    // The loop makes at most `count - 1` cuts: with count 2, "a SEP b SEP c" gives "a" and "b SEP
    // c". With count 0 or 1, or with no separator, the whole input comes back as a single part.
    for (size_t end; found.size() + 1 < count && (end = input.find(partSeparator, begin)) != std::string_view::npos;
         begin = end + partSeparator.size()) {
        found.push_back(input.substr(begin, end - begin));
    }
    found.push_back(input.substr(begin));
    return found;
}

void writeParts(const fs::path& folder, std::string_view input, std::initializer_list<std::string_view> names) {
    // The folder is cleared first so that files from an earlier input with more parts cannot
    // outlive it.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const auto pieces = parts(input, names.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        const fs::path file = folder / names.begin()[i];
        fs::create_directories(file.parent_path());
        writeFile(file, pieces[i]);
    }
}

const fs::path& scratch() {
    // This is a function-local static: it is built on the first call and destroyed at process
    // exit, so every input in one run reuses the same folder.
    static const testsupport::ScratchFolder folder("vocalith-fuzz");
    return folder.path();
}

void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!stream) throw std::runtime_error("cannot write " + path.string());
}

void readOrRefuse(const std::function<void()>& reader) {
    try {
        reader();
    } catch (const std::length_error&) {
        // std::length_error and std::bad_alloc both derive from std::exception, so they must be
        // caught and rethrown before the general handler swallows them.
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
    }
}

}  // namespace fuzzsupport
