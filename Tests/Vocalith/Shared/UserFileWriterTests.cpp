#include "Vocalith/Shared/UserFileWriter.hpp"

#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sets the process umask for one scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

fs::perms modeOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// A new file gets 0666 less the umask, as a plain create would; a replaced file keeps its mode.
TEST(UserFileWriterTest, NewFilesGetThePlainCreateModeAndReplacedFilesKeepTheirs) {
    testsupport::ScratchFolder folder;
    const struct {
        mode_t umask;
        fs::perms expected;
    } cases[] = {{022, static_cast<fs::perms>(0644)}, {027, static_cast<fs::perms>(0640)}, {0, static_cast<fs::perms>(0666)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.umask);
        const ScopedUmask mask(c.umask);
        const auto target = folder / ("new-" + std::to_string(c.umask));
        UserFileWriter::write(target, "audio");
        EXPECT_EQ(readAll(target), "audio");
        EXPECT_EQ(modeOf(target), c.expected);
    }
    const auto kept = folder / "kept.wav";
    std::ofstream(kept) << "old";
    fs::permissions(kept, static_cast<fs::perms>(0604), fs::perm_options::replace);
    UserFileWriter::write(kept, "new");
    EXPECT_EQ(readAll(kept), "new");
    EXPECT_EQ(modeOf(kept), static_cast<fs::perms>(0604));
}

// A folder at the path, or a link to one, is refused with an error naming it, and nothing in it
// is touched; no temporary file is left beside it.
TEST(UserFileWriterTest, AFolderAtThePathIsRefusedAndKept) {
    testsupport::ScratchFolder folder;
    fs::create_directories(folder / "Recordings");
    std::ofstream(folder / "Recordings" / "note.txt") << "precious";
    fs::create_directory_symlink(folder / "Recordings", folder / "link");
    for (const auto* name : {"Recordings", "link"}) {
        SCOPED_TRACE(name);
        try {
            UserFileWriter::write(folder / name, "audio");
            ADD_FAILURE();
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.path1(), folder / name);
            EXPECT_EQ(error.code(), std::make_error_code(std::errc::is_a_directory));
        }
    }
    EXPECT_EQ(readAll(folder / "Recordings" / "note.txt"), "precious");
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"Recordings", "link"}));
}

}  // namespace
}  // namespace vocalith
