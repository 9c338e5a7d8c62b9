#include "Vocalith/Shared/AssetDownloader.hpp"

#include "Support/ScratchFolder.hpp"
#include "Support/TestHub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using vocalith::AssetDownloader;
using vocalith::AppLogger;
using vocalith::testing::TestHub;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

const std::string repo = "Brackwater/kokoro-82m-coreml";

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class AssetDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override { hub.addFile(repo, "us_lexicon_cache.json", R"({"hello":["h"]})"); }

    AssetDownloader::Descriptor lexicon(bool skipIfExists, AssetDownloader::TransferMode mode = AssetDownloader::TransferMode::data(
                                                               AssetDownloader::defaultDataWriter())) const {
        return {"us_lexicon_cache.json", hub.baseURL() + TestHub::filePath(repo, "us_lexicon_cache.json"),
                folder / "a/b/us_lexicon_cache.json", skipIfExists, std::move(mode)};
    }

    TestHub hub;
    testsupport::ScratchFolder folder;
    net::HttpClient session;
    AppLogger logger{"AssetTest"};
};

}  // namespace

TEST_F(AssetDownloaderTest, FetchesIntoAMissingFolderChainAndSkipsWhenPresent) {
    const fs::path destination = AssetDownloader::ensure(lexicon(true), session, logger);
    EXPECT_EQ(destination, folder / "a/b/us_lexicon_cache.json");
    EXPECT_EQ(readAll(destination), R"({"hello":["h"]})");
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"a"});

    std::ofstream(destination) << "local";
    hub.clearRequests();
    AssetDownloader::ensure(lexicon(true), session, logger);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(readAll(destination), "local");

    AssetDownloader::ensure(lexicon(false), session, logger);
    EXPECT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(readAll(destination), R"({"hello":["h"]})");
}

TEST_F(AssetDownloaderTest, FileModeMoverReplacesTheDestination) {
    fs::create_directories(folder / "a/b");
    std::ofstream(folder / "a/b/us_lexicon_cache.json") << "old";
    const auto mode = AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover());
    const fs::path destination = AssetDownloader::ensure(lexicon(false, mode), session, logger);
    EXPECT_EQ(readAll(destination), R"({"hello":["h"]})");
    for (const auto& item : fs::directory_iterator(folder / "a/b")) {
        EXPECT_EQ(item.path().filename(), "us_lexicon_cache.json");  // no temporary file left behind
    }
}

TEST_F(AssetDownloaderTest, StatusDecidesSuccess) {
    const struct { int status; bool succeeds; } cases[] = {{200, true}, {299, true}, {300, false}, {404, false}, {503, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        fs::remove_all(folder / "a");
        fs::create_directories(folder / "a/b");
        std::ofstream(folder / "a/b/us_lexicon_cache.json") << "untouched";
        for (auto mode : {AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()),
                          AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover())}) {
            hub.injectFault(TestHub::filePath(repo, "us_lexicon_cache.json"), TestHub::Fault::httpStatus(c.status, 1, "body"));
            try {
                AssetDownloader::ensure(lexicon(false, mode), session, logger);
                EXPECT_TRUE(c.succeeds);
                EXPECT_EQ(readAll(folder / "a/b/us_lexicon_cache.json"), "body");
                std::ofstream(folder / "a/b/us_lexicon_cache.json") << "untouched";
            } catch (const AssetDownloader::Error& error) {
                EXPECT_FALSE(c.succeeds);
                EXPECT_EQ(error.statusCode(), c.status);
                EXPECT_EQ(error.what(), "Unexpected response (status " + std::to_string(c.status) +
                                            ") while downloading us_lexicon_cache.json");
                EXPECT_EQ(readAll(folder / "a/b/us_lexicon_cache.json"), "untouched");
            }
        }
    }
}

TEST_F(AssetDownloaderTest, FetchData) {
    const std::string url = hub.baseURL() + TestHub::filePath(repo, "us_lexicon_cache.json");
    EXPECT_EQ(AssetDownloader::fetchData(url, "lexicon", session, logger), R"({"hello":["h"]})");
    hub.injectFault(TestHub::filePath(repo, "us_lexicon_cache.json"), TestHub::Fault::httpStatus(404));
    EXPECT_THROW(AssetDownloader::fetchData(url, "lexicon", session, logger), AssetDownloader::Error);
}
