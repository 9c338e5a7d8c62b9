#include "Vocalith/Shared/UserFileWriter.hpp"

#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// Names of every entry below `root`, relative and sorted, links shown with their targets.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = entry.path().lexically_relative(root).string();
        if (entry.is_symlink()) name += " -> " + fs::read_symlink(entry.path()).string();
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A link at the path stays a link: the file it leads to (through a chain, a relative target, or
// to a file not there yet) is written in place, keeping its mode, and no temporary file is left
// beside the link or the target.
TEST(UserFileWriterTest, ALinkAtThePathIsWrittenThrough) {
    const struct {
        const char* label;
        std::vector<std::pair<std::string, std::string>> links;  // link → target, made in order
        std::string written;                                     // the file holding the bytes after
    } cases[] = {
        {"absolute target", {{"speech.wav", "@/store/real.wav"}}, "store/real.wav"},
        {"relative target", {{"speech.wav", "store/real.wav"}}, "store/real.wav"},
        {"relative to the link's folder", {{"out/speech.wav", "../store/real.wav"}}, "store/real.wav"},
        {"chain", {{"speech.wav", "hop.wav"}, {"hop.wav", "store/real.wav"}}, "store/real.wav"},
        {"dangling", {{"speech.wav", "store/new.wav"}}, "store/new.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::ScratchFolder folder;
        fs::create_directories(folder / "store");
        fs::create_directories(folder / "out");
        std::ofstream(folder / "store" / "real.wav") << "old";
        fs::permissions(folder / "store" / "real.wav", static_cast<fs::perms>(0604), fs::perm_options::replace);
        for (const auto& [link, target] : c.links) {
            fs::create_symlink(target.starts_with("@") ? fs::path(folder.path().string() + target.substr(1)) : fs::path(target), folder / link);
        }
        const std::vector<std::string> before = tree(folder.path());
        const fs::path destination = folder / c.links.front().first;
        UserFileWriter::write(destination, "audio");
        EXPECT_EQ(readAll(folder / c.written), "audio");
        EXPECT_EQ(readAll(destination), "audio");
        EXPECT_TRUE(fs::is_symlink(destination));
        if (c.written == "store/real.wav") {
            EXPECT_EQ(tree(folder.path()), before);
            EXPECT_EQ(modeOf(folder / c.written), static_cast<fs::perms>(0604));
        } else {
            std::vector<std::string> after = before;
            after.push_back(c.written);
            std::sort(after.begin(), after.end());
            EXPECT_EQ(tree(folder.path()), after);
        }
    }
}

// A link that cannot be written through (into a missing folder, or round in a loop) fails with
// a filesystem error and leaves every link as it was.
TEST(UserFileWriterTest, ALinkThatLeadsNowhereFailsAndStays) {
    testsupport::ScratchFolder folder;
    fs::create_symlink("missing/real.wav", folder / "lost.wav");
    fs::create_symlink("round.wav", folder / "loop.wav");
    fs::create_symlink("loop.wav", folder / "round.wav");
    const std::vector<std::string> before = tree(folder.path());
    for (const char* name : {"lost.wav", "loop.wav"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(UserFileWriter::write(folder / name, "audio"), fs::filesystem_error);
        EXPECT_EQ(tree(folder.path()), before);
    }
    try {
        UserFileWriter::write(folder / "loop.wav", "audio");
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.path1(), folder / "loop.wav");
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
}

}  // namespace
}  // namespace vocalith
