/*
 * Checks the installed package end to end. The install goes to a scratch prefix whose name holds a
 * space, and the models go into a scratch home made from the test bundles. ScratchModelCache
 * points this process's HOME and XDG folders at that home. It hands the same folders, plus a
 * registry address where nothing listens, to each child, so models resolve to the files
 * placeModels wrote. The three examples are built as separate projects, transcribe also through
 * pkg-config, and run as child processes. Their output is compared with a fixed transcript, a
 * reference diarization and an in-process synthesis.
 */
#include "Support/AudioTestFiles.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/DiarizerTestBundles.hpp"
#include "Support/OfflineDiarizerTestBundles.hpp"
#include "Support/PocketTtsTestBundles.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TdtTestBundles.hpp"

#include "Vocalith/Diarizer/DiarizationDER.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testsupport::DiarizerTurn;
using testsupport::ProcessResult;

// One limit for every child process, the examples' own runs included, not only the builds.
constexpr auto buildTimeout = std::chrono::minutes(10);

// Everything a user's machine would have in its model cache after a first run, made of the
// project's small test bundles, so the examples run with no hub at all.
class ScratchModelCache {
public:
    // Points this process's own lookups at the scratch home too, so placeModels and the in-process
    // synthesis use the same folders the children get.
    explicit ScratchModelCache(const fs::path& home) : home_(home) {
        environment_.set("HOME", home.string());
        environment_.set("XDG_DATA_HOME", (home / "data").string());
        environment_.set("XDG_CACHE_HOME", (home / "cache").string());
    }

    // What the example programs get: the same folders, and a hub address where nothing listens.
    testsupport::ChildProcess::EnvironmentChanges childEnvironment() const {
        return {{"HOME", home_.string()},
                {"XDG_DATA_HOME", (home_ / "data").string()},
                {"XDG_CACHE_HOME", (home_ / "cache").string()},
                {"REGISTRY_URL", "http://127.0.0.1:1"}};
    }

    static fs::path pocketTtsRoot() { return vocalith::TtsCacheDirectory::ensure(); }

    // Writes the parakeet v2, diarizer and English PocketTTS bundles where the library's default
    // lookups look. The TTS pack goes below the folder that TtsCacheDirectory::ensure returns.
    void placeModels() const {
        using vocalith::Repo;
        const fs::path models = vocalith::OfflineDiarizerModels::defaultModelsDirectory();
        testsupport::TdtTestBundles::write(models / Repo(Repo::parakeetV2).folderName(), vocalith::AsrModelVersion::v2);
        testsupport::OfflineDiarizerTestBundles::write(models / Repo(Repo::diarizer).folderName());
        testsupport::PocketTtsTestBundles::writeLanguagePack(
            pocketTtsRoot() / vocalith::PocketTtsConstants::defaultModelsSubdirectory / Repo(Repo::pocketTts).folderName() /
                vocalith::PocketTtsLanguages::repoSubdirectory(vocalith::PocketTtsLanguage::english),
            vocalith::PocketTtsModelPlacement::gpu);
    }

private:
    fs::path home_;
    vocalith::testing::ScopedEnvironment environment_;
};

ProcessResult run(std::vector<std::string> arguments, const testsupport::ChildProcess::EnvironmentChanges& environment = {}) {
    // Every run, build or example, shares the same timeout, and the third field is left empty.
    return testsupport::runToEnd({std::move(arguments), environment, {}}, buildTimeout);
}

void expectSuccess(const ProcessResult& result, const std::string& what) {
    std::string output;
    // Joins the captured output lines so a failure message shows the whole output next to standard
    // error.
    for (const auto& line : result.lines) output += line + "\n";
    EXPECT_EQ(result.status, 0) << what << "\n" << output << result.standardError;
}

// Installs the build into `prefix`, then configures and builds one example as its own project
// against the installed package; the example's program.
fs::path buildExample(const std::string& name, const fs::path& prefix, const fs::path& scratch) {
    // Each example gets its own build folder under the scratch folder, so the configure runs share
    // no cache.
    const fs::path build = scratch / ("build-" + name);
    expectSuccess(run({VOCALITH_CMAKE_COMMAND, "-S", std::string(VOCALITH_SOURCE_DIR) + "/examples/" + name, "-B", build.string(),
                       "-G", VOCALITH_CMAKE_GENERATOR, "-DCMAKE_PREFIX_PATH=" + prefix.string()}),
                  "configuring " + name);
    expectSuccess(run({VOCALITH_CMAKE_COMMAND, "--build", build.string()}), "building " + name);
    // The program is expected to be named after the example and to sit at the top of its build
    // folder.
    return build / name;
}

// The same example built by hand with the flags the installed pkg-config file gives, the way the
// README shows: pkg-config escapes spaces in what it prints, so its words are read back with eval.
fs::path buildWithPkgConfig(const std::string& name, const fs::path& prefix, const fs::path& scratch) {
    const fs::path program = scratch / ("pkg-config-" + name);
    // In an sh -c call, $0, $1 and $2 are the first three words after the script: the compiler,
    // the source and the program path.
    const std::string build = "compiler=$0 source=$1 program=$2\n"
                              "eval \"set -- $(pkg-config --cflags --libs vocalith)\"\n"
                              "exec \"$compiler\" \"$source\" -o \"$program\" \"$@\"";
    // PKG_CONFIG_PATH points at the installed .pc file, so pkg-config finds the package only in
    // the scratch prefix.
    expectSuccess(run({"/bin/sh", "-c", build, VOCALITH_CXX_COMPILER,
                       std::string(VOCALITH_SOURCE_DIR) + "/examples/" + name + "/main.cpp", program.string()},
                      {{"PKG_CONFIG_PATH", (prefix / "lib/pkgconfig").string()}}),
                  "building " + name + " through pkg-config");
    return program;
}

// The example's "<speaker> <start> <end>" lines as segments.
std::vector<vocalith::DERSpeakerSegment> printedSegments(const std::vector<std::string>& lines) {
    std::vector<vocalith::DERSpeakerSegment> segments;
    for (const auto& line : lines) {
        std::istringstream fields(line);
        vocalith::DERSpeakerSegment segment;
        // Each line must hold three whitespace-separated fields. A failed parse is reported
        // together with the line itself.
        EXPECT_TRUE(fields >> segment.speaker >> segment.start >> segment.end) << line;
        segments.push_back(segment);
    }
    return segments;
}

std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// A user's road: install, build the three examples against the installed package alone, and
// run each on known audio or text with the models already in the cache. The prefix holds a
// space, as a user's folder may.
TEST(InstalledExamplesTest, TheExamplesBuildAgainstTheInstalledPackageAndRun) {
    testsupport::ScratchFolder scratch;
    const fs::path prefix = scratch / "install prefix";
    // Installs from the existing build directory. The files listed next cover the engine program,
    // the static library, both package descriptions and two sample headers.
    expectSuccess(run({VOCALITH_CMAKE_COMMAND, "--install", VOCALITH_BUILD_DIR, "--prefix", prefix.string()}), "installing");
    for (const char* installed : {"bin/engine", "lib/libvocalith.a", "lib/cmake/Vocalith/VocalithConfig.cmake", "lib/pkgconfig/vocalith.pc",
                                  "include/vocalith/Vocalith/ASR/Parakeet/AsrManager.hpp", "include/vocalith/Base/Error.hpp"})
        EXPECT_TRUE(fs::exists(prefix / installed)) << installed;
    // Only the three library header trees may be installed, so any other folder under
    // include/vocalith fails the check.
    std::set<std::string> headerFolders;
    for (const auto& entry : fs::directory_iterator(prefix / "include/vocalith")) headerFolders.insert(entry.path().filename());
    EXPECT_EQ(headerFolders, (std::set<std::string>{"Base", "Platform", "Vocalith"})) << "no test or tool headers";

    ScratchModelCache cache(scratch / "home");
    cache.placeModels();

    // The speech file is a 16 kHz mono float WAV that TdtTestBundles::audio makes from the v2
    // blank id and the tokens 5, 6 and 7. Both builds must print exactly the line hello world for
    // it.
    const double blank = vocalith::AsrModelVersion(vocalith::AsrModelVersion::v2).blankId();
    testsupport::writeFloatWav(scratch / "speech.wav",
                               testsupport::TdtTestBundles::audio({{blank, 2, 0}, {5, 2, 1}, {6, 2, 2}, {7, 1, 1}, {blank, 3, 0}},
                                                                  vocalith::AsrModelVersion::v2),
                               16000, 1);
    // The CMake build and the pkg-config build of transcribe run on the same file and must give
    // the same single line.
    for (const fs::path& transcribe : {buildExample("transcribe", prefix, scratch.path()),
                                       buildWithPkgConfig("transcribe", prefix, scratch.path())}) {
        const ProcessResult transcript = run({transcribe.string(), (scratch / "speech.wav").string()}, cache.childEnvironment());
        expectSuccess(transcript, transcribe.filename().string());
        EXPECT_EQ(transcript.lines, std::vector<std::string>{"hello world"});
    }

    const fs::path diarize = buildExample("diarize", prefix, scratch.path());
    // Four turns alternating between speakers 0 and 1. The reference segments for the error rate
    // come from the same list.
    const std::vector<DiarizerTurn> turns = {{0, 8.0}, {1, 7.0}, {0, 9.0}, {1, 8.0}};
    testsupport::writeFloatWav(scratch / "meeting.wav", testsupport::DiarizerTestBundles::audio(turns), 16000, 1);
    const ProcessResult speakers = run({diarize.string(), (scratch / "meeting.wav").string()}, cache.childEnvironment());
    expectSuccess(speakers, "diarize");
    const auto segments = printedSegments(speakers.lines);
    std::set<std::string> ids;
    for (const auto& segment : segments) ids.insert(segment.speaker);
    // Exactly two distinct speaker labels must appear, whatever names the example gives them.
    EXPECT_EQ(ids.size(), 2u);
    const auto der = vocalith::DiarizationDER::compute(testsupport::StreamingDiarizerTestBundles::referenceSegments(turns), segments, 0.01, 0.5);
    // The diarization error rate against the reference must stay under 3 percent.
    EXPECT_LT(der.der, 0.03);

    const fs::path synthesize = buildExample("synthesize", prefix, scratch.path());
    const ProcessResult spoken = run({synthesize.string(), "hello world", (scratch / "hello.wav").string()}, cache.childEnvironment());
    expectSuccess(spoken, "synthesize");
    // The same sentence through the library in this process gives the WAV's expected length.
    vocalith::DownloadUtils::setEnforceOffline(true);
    vocalith::PocketTtsManager inProcess;
    inProcess.initialize();
    const std::vector<uint8_t> expected = inProcess.synthesize("hello world");
    vocalith::DownloadUtils::setEnforceOffline(false);
    const std::string written = fileBytes(scratch / "hello.wav");
    // More than 44 bytes means the synthesis holds samples beyond a 44-byte WAV header. The
    // example's file must match it in size and start with the RIFF tag.
    EXPECT_GT(expected.size(), 44u);
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_EQ(written.substr(0, 4), "RIFF");
}
