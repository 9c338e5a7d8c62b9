#include "Vocalith/Shared/PartialFile.hpp"

#include "Support/ScratchFolder.hpp"
#include "Vocalith/Shared/FileContents.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

// Whatever stands at the partial file's name once it exists (a link to another file, another
// file) is never written: the bytes go to the file the partial file created, and a second write
// replaces them there.
TEST(PartialFileTest, WritesGoToTheFileItCreatedNotToWhatStandsAtItsName) {
    testsupport::ScratchFolder folder;
    const fs::path victim = folder / "victim.txt";
    std::ofstream(victim) << "precious";
    const struct {
        const char* label;
        bool asLink;
    } cases[] = {{"a link to another file", true}, {"another file", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path destination = folder / "out.wav";
        PartialFile partial(destination);
        const fs::path created = folder / "created";
        fs::rename(partial.path(), created);
        if (c.asLink) {
            fs::create_symlink(victim, partial.path());
        } else {
            std::ofstream(partial.path()) << "stranger";
        }
        partial.write("a longer first content");
        partial.write("audio");
        EXPECT_EQ(FileContents::read(victim), "precious");
        EXPECT_EQ(FileContents::read(created), "audio");
        if (!c.asLink) {
            EXPECT_EQ(FileContents::read(partial.path()), "stranger");
        }
        fs::remove(created);
    }
}

}  // namespace
}  // namespace vocalith
