#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

// One fuzz input as the reader under test sees it.
namespace fuzzsupport {

// Marks where one file ends and the next begins when a reader takes several (a bundle's program
// and weights): printable, so the seed corpora stay readable, and unlikely inside any of them.
inline constexpr std::string_view partSeparator = "\n@@vocalith-fuzz-part@@\n";

// The input's bytes as text.
std::string_view text(const uint8_t* data, size_t size);

// The input cut at its first `count - 1` separators; the last part takes the rest.
std::vector<std::string_view> parts(std::string_view input, size_t count);

// The parts written as the named files below `folder` (made anew each time; a name may hold
// folders): the first part to the first name and so on. Files without a part are not written.
void writeParts(const std::filesystem::path& folder, std::string_view input,
                std::initializer_list<std::string_view> names);

// A private folder of this process under the temporary folder, removed when it ends, for the
// readers that open files.
const std::filesystem::path& scratch();

void writeFile(const std::filesystem::path& path, std::string_view bytes);

// Runs a reader on the input. An exception is the reader refusing it with an error the caller
// reports, the expected outcome for most inputs; but std::length_error and std::bad_alloc mean a
// size read from the input reached an allocation, and escape to fail the run.
void readOrRefuse(const std::function<void()>& reader);

}  // namespace fuzzsupport
