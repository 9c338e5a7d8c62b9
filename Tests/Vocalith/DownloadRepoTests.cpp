/*
 * Exercises the repository downloader against a local test hub. The tests cover which files a repo
 * download fetches or skips, reuse of files already on disk, access-token headers, retries with
 * doubling waits, and checks of body length. They also cover cleanup of partial files, listings
 * that loop or nest too deep, listed paths that leave the repository, repair of folders, offline
 * mode, redaction of the token, mirroring of a subdirectory, and two processes sharing one
 * download. HubFixture supplies the hub, environment control, the recorded retry waits and the
 * models root. Each test adds files or faults to the hub, runs DownloadUtils, and then checks the
 * folder on disk, the hub's request log and the error thrown.
 */
#include "HubFixture.hpp"

#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/HubListing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using vocalith::DownloadUtils;
using vocalith::Repo;
using vocalith::testing::HubFixture;
using vocalith::testing::TestHub;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

using HubError = DownloadUtils::HuggingFaceDownloadError;
using Phase = DownloadUtils::DownloadPhase;

// Repository ids on the test hub for the two repos the tests download.
const std::string v2 = "Brackwater/parakeet-tdt-0.6b-v2-coreml";
const std::string eou = "Brackwater/parakeet-realtime-eou-120m-coreml";

// Returns the caught E by value. Any other exception is recorded as a failure and rethrown. If
// nothing is thrown, the helper records a failure and throws logic_error, so the caller never goes
// on with a made-up error.
template <typename E>
E thrownBy(const std::function<void()>& body) {
    try {
        body();
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected error: " << other.what();
        throw;
    }
    ADD_FAILURE() << "nothing thrown";
    throw std::logic_error("nothing thrown");
}

// Collects every file under the folder whose name contains ".partial-", which is how temporary
// download files are spotted. A folder that doesn't exist yields an empty list.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (item.path().filename().string().find(".partial-") != std::string::npos) out.push_back(item.path());
    }
    return out;
}

class DownloadRepoTest : public HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        // addBundle gives each bundle three files (coremldata.bin, weights/weight.bin and
        // model.mil), which is why the request count below is 4 x 3 plus the other files.
        for (const char* bundle : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}) {
            addBundle(v2, bundle);
        }
        hub.addFile(v2, "parakeet_vocab.json", R"(["a","b"])");
        // README.md and the extras folder are on the hub but must never be fetched; the three
        // files around them must be, and empty.json must appear on disk without a request.
        hub.addFile(v2, "README.md", "not needed");
        hub.addFile(v2, "notes.txt", "metadata");
        hub.addFile(v2, "read me.txt", "spaced name");
        hub.addFile(v2, "extras/big.bin", std::string(5000, 'x'));
        hub.addFile(v2, "empty.json", "");
    }

    fs::path v2Folder() const { return modelsRoot() / "parakeet-tdt-0.6b-v2"; }

    // Records every progress callback in order; the nullopt and {} arguments leave the
    // downloader's defaults in place.
    std::vector<DownloadUtils::DownloadProgress> download(Repo repo = Repo::parakeetV2) {
        std::vector<DownloadUtils::DownloadProgress> progress;
        DownloadUtils::downloadRepo(repo, modelsRoot(), std::nullopt, {},
                                    [&](const DownloadUtils::DownloadProgress& p) { progress.push_back(p); });
        return progress;
    }
};

}  // namespace

TEST_F(DownloadRepoTest, FetchesTheRequiredFilesAndMetadataButNothingElse) {
    const auto progress = download();

    for (const char* bundle : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}) {
        EXPECT_EQ(readAll(v2Folder() / bundle / "coremldata.bin"), std::string("coreml data of ") + bundle);
        EXPECT_EQ(readAll(v2Folder() / bundle / "weights/weight.bin"), std::string(1000, 'w'));
    }
    EXPECT_EQ(readAll(v2Folder() / "parakeet_vocab.json"), R"(["a","b"])");
    EXPECT_EQ(readAll(v2Folder() / "notes.txt"), "metadata");
    EXPECT_EQ(readAll(v2Folder() / "read me.txt"), "spaced name");
    EXPECT_TRUE(fs::exists(v2Folder() / "empty.json"));
    EXPECT_FALSE(fs::exists(v2Folder() / "README.md"));
    EXPECT_FALSE(fs::exists(v2Folder() / "extras"));

    const auto files = fileRequests();
    // 12 bundle files plus the vocabulary and the two notes make 15. The empty file is created
    // locally but never requested, although progress still counts it (16 below).
    EXPECT_EQ(files.size(), 15u);  // 4 bundles x 3 files, the vocabulary, two notes; not the empty file
    EXPECT_THAT(files, ::testing::Contains(TestHub::filePath(v2, "read me.txt")));
    EXPECT_THAT(files, Not(::testing::Contains(TestHub::filePath(v2, "README.md"))));
    EXPECT_THAT(files, Not(::testing::Contains(TestHub::filePath(v2, "empty.json"))));
    // The root is listed once and the weights subfolder once. Folders that aren't needed, such as
    // extras, are never listed.
    EXPECT_EQ(hub.requestCount(TestHub::listingPath(v2)), 1u);
    EXPECT_EQ(hub.requestCount(TestHub::listingPath(v2, "Encoder.mlmodelc/weights")), 1u);
    EXPECT_EQ(hub.requestCount(TestHub::listingPath(v2, "extras")), 0u);
    // With no token variable set by the fixture, no request carries an Authorization header.
    for (const auto& request : hub.requests()) {
        EXPECT_FALSE(request.authorization) << request.path;
        EXPECT_EQ(request.headers.count("Authorization"), 0u);
    }
    EXPECT_TRUE(leftovers(v2Folder()).empty());

    ASSERT_FALSE(progress.empty());
    // Progress opens at 0 in the listing phase and closes at downloading(16, 16). For this
    // whole-repo call the fraction only ever grows, and it stops at 0.5.
    EXPECT_EQ(progress.front(), (DownloadUtils::DownloadProgress{0.0, Phase::listing()}));
    EXPECT_EQ(progress.back().phase, Phase::downloading(16, 16));
    EXPECT_DOUBLE_EQ(progress.back().fractionCompleted, 0.5);
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].fractionCompleted, progress[i - 1].fractionCompleted);
        EXPECT_LE(progress[i].fractionCompleted, 0.5);
    }
}

TEST_F(DownloadRepoTest, FilesAlreadyOnDiskAreNotFetchedAgain) {
    download();
    hub.clearRequests();
    // The local copy differs from the hub's, yet the second run keeps it: a file's presence on
    // disk, not its content, decides whether it is fetched.
    writeFile(v2Folder() / "notes.txt", "kept");
    download();
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_EQ(readAll(v2Folder() / "notes.txt"), "kept");
}

TEST_F(DownloadRepoTest, AccessTokenHeader) {
    // The three token variables are tried in this order, and the first one that is non-empty wins.
    // If all are empty, no Authorization header is sent.
    const struct {
        const char* hfToken;
        const char* hubToken;
        const char* apiToken;
        std::optional<std::string> header;
    } cases[] = {
        {"tok", "other", nullptr, "Bearer tok"},
        {"", "second", "third", "Bearer second"},  // an empty variable counts as absent
        {nullptr, nullptr, "third", "Bearer third"},
        {"", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto setOrUnset = [&](const char* name, const char* value) {
            // A null entry unsets the variable, so each case starts only from its own values.
            value ? env.set(name, value) : env.unset(name);
        };
        setOrUnset("HF_TOKEN", c.hfToken);
        setOrUnset("HUGGING_FACE_HUB_TOKEN", c.hubToken);
        setOrUnset("HUGGINGFACEHUB_API_TOKEN", c.apiToken);
        hub.clearRequests();
        DownloadUtils::fetchWithAuth(hub.baseURL() + TestHub::listingPath(v2));
        const auto seen = hub.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].authorization, c.header);
    }
}

TEST_F(DownloadRepoTest, EveryRequestOfADownloadCarriesTheToken) {
    env.set("HF_TOKEN", "secret-token");
    download();
    // The token is sent with every request, listings included.
    for (const auto& request : hub.requests()) EXPECT_EQ(request.authorization, "Bearer secret-token") << request.path;
}

TEST_F(DownloadRepoTest, SubFolderEntryStripsItsFolderAndTakesMissingCompanionsFromTheRoot) {
    for (const char* bundle : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"}) {
        addBundle(eou, std::string("160ms/") + bundle);
        addBundle(eou, std::string("320ms/") + bundle);
    }
    hub.addFile(eou, "vocab.json", "{}");
    hub.addFile(eou, "160ms/config.json", "{\"x\":1}");
    hub.addFile(eou, "160ms/readme.md", "skip");
    DownloadUtils::downloadRepo(Repo::parakeetEou160, modelsRoot());

    const fs::path folder = modelsRoot() / "parakeet-eou-streaming/160ms";
    EXPECT_EQ(readAll(folder / "streaming_encoder.mlmodelc/model.mil"), "program of 160ms/streaming_encoder.mlmodelc");
    EXPECT_EQ(readAll(folder / "vocab.json"), "{}");
    EXPECT_EQ(readAll(folder / "config.json"), "{\"x\":1}");
    EXPECT_FALSE(fs::exists(folder / "readme.md"));
    EXPECT_FALSE(fs::exists(folder / "160ms"));
    EXPECT_EQ(hub.requestCount(TestHub::listingPath(eou, "160ms")), 1u);
    EXPECT_EQ(hub.requestCount(TestHub::listingPath(eou)), 1u);  // the root, for the missing vocabulary
    for (const auto& path : fileRequests()) EXPECT_THAT(path, Not(HasSubstr("320ms"))) << path;
}

TEST_F(DownloadRepoTest, RateLimitedFileIsRetriedFourTimesWithDoublingWaits) {
    const std::string path = "Encoder.mlmodelc/model.mil";
    // The first four requests for this file get 503, so every attempt fails.
    hub.injectFault(TestHub::filePath(v2, path), TestHub::Fault::httpStatus(503, 4));
    ::testing::internal::CaptureStderr();
    const auto error = thrownBy<HubError>([&] { download(); });
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(error.kind(), HubError::Case::rateLimited);
    EXPECT_EQ(error.statusCode(), 503);
    EXPECT_EQ(error.message(), "Rate limited while downloading " + path);
    EXPECT_STREQ(error.what(), ("Hugging Face rate limit encountered: Rate limited while downloading " + path).c_str());
    // Four attempts in all, with waits of 1, 2 and 4 seconds between them. Only attempts 1 to 3
    // log a warning, since the last attempt has no retry to announce.
    EXPECT_EQ(hub.requestCount(TestHub::filePath(v2, path)), 4u);
    EXPECT_EQ(recordedWaits(), (std::vector<double>{1.0, 2.0, 4.0}));
    const std::string attempt = "] [WARN] [Vocalith.DownloadUtils] Download attempt ";
    const std::string reason = " for " + path + " failed: Hugging Face rate limit encountered: Rate limited while downloading " + path;
    EXPECT_THAT(err, HasSubstr(attempt + "1" + reason + ". Retrying in 1.00s.\n"));
    EXPECT_THAT(err, HasSubstr(attempt + "2" + reason + ". Retrying in 2.00s.\n"));
    EXPECT_THAT(err, HasSubstr(attempt + "3" + reason + ". Retrying in 4.00s.\n"));
    EXPECT_THAT(err, Not(HasSubstr(attempt + "4")));
    // Neither the file nor any partial file is left after the last failure.
    EXPECT_FALSE(fs::exists(v2Folder() / path));
    EXPECT_TRUE(leftovers(v2Folder()).empty());
}

// 500, 502, 429 and a dropped connection are retried up to four attempts; 404 and 403 fail on the
// first request. A count of -1 makes the fault apply to every request.
TEST_F(DownloadRepoTest, RetryDecisionByAnswer) {
    const std::string path = "Decoder.mlmodelc/model.mil";
    const struct {
        const char* label;
        TestHub::Fault fault;
        size_t requests;
        std::vector<double> waits;
        bool succeeds;
    } cases[] = {
        {"500 then 200", TestHub::Fault::httpStatus(500, 1), 2, {1.0}, true},
        {"429 twice then 200", TestHub::Fault::httpStatus(429, 2), 3, {1.0, 2.0}, true},
        {"dropped connection then 200", TestHub::Fault::dropConnection(1), 2, {1.0}, true},
        {"404", TestHub::Fault::httpStatus(404, -1), 1, {}, false},
        {"403", TestHub::Fault::httpStatus(403, -1), 1, {}, false},
        {"502 always", TestHub::Fault::httpStatus(502, -1), 4, {1.0, 2.0, 4.0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh hub for each case, reached through REGISTRY_URL, so request counts and faults
        // don't carry over between cases.
        TestHub caseHub;
        env.set("REGISTRY_URL", caseHub.baseURL());
        for (const char* bundle : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}) {
            caseHub.addFile(v2, std::string(bundle) + "/model.mil", "p");
        }
        caseHub.injectFault(TestHub::filePath(v2, path), c.fault);
        // Clears files from the previous case; otherwise a file already on disk would be skipped
        // and never requested.
        fs::remove_all(v2Folder());
        {
            // The recorded waits are guarded by waitsMutex, so they are cleared under the lock.
            std::lock_guard lock(waitsMutex);
            waits.clear();
        }
        bool succeeded = true;
        try {
            DownloadUtils::downloadRepo(Repo::parakeetV2, modelsRoot());
        } catch (const HubError& error) {
            succeeded = false;
            // 429 and 503 give rateLimited, and a dropped connection has no status, so only the
            // other HTTP answers are checked as downloadFailed with the HTTP domain.
            if (c.fault.status != 429 && c.fault.status != 503 && c.fault.kind == TestHub::Fault::Kind::respond) {
                EXPECT_EQ(error.kind(), HubError::Case::downloadFailed);
                EXPECT_EQ(error.statusCode(), c.fault.status);
                EXPECT_EQ(error.underlyingDomain(), "HTTP");
            }
        }
        EXPECT_EQ(succeeded, c.succeeds);
        EXPECT_EQ(caseHub.requestCount(TestHub::filePath(v2, path)), c.requests);
        EXPECT_EQ(recordedWaits(), c.waits);
        EXPECT_EQ(fs::exists(v2Folder() / path), c.succeeds);
    }
}

// A body of another length than the listing gives is a failed attempt, retried like a dropped
// connection, and never cached.
TEST_F(DownloadRepoTest, ABodyOfAnotherLengthThanListedIsAFailedDownload) {
    const std::string path = "Decoder.mlmodelc/model.mil";
    // Answers 200 with the 3-byte body "cut" once. The listing gives the file 27 bytes ("program
    // of " is 11 bytes and "Decoder.mlmodelc" is 16), so the first attempt fails and the retry
    // after 1 s succeeds.
    hub.injectFault(TestHub::filePath(v2, path), TestHub::Fault::httpStatus(200, 1, "cut"));
    download();
    EXPECT_EQ(readAll(v2Folder() / path), "program of Decoder.mlmodelc");
    EXPECT_EQ(hub.requestCount(TestHub::filePath(v2, path)), 2u);
    EXPECT_EQ(recordedWaits(), (std::vector<double>{1.0}));

    fs::remove_all(v2Folder());
    hub.clearRequests();
    hub.injectFault(TestHub::filePath(v2, path), TestHub::Fault::httpStatus(200, -1, "cut"));
    // When every body is cut, the four attempts end in a TransferError of lost connection, and
    // nothing is kept at the destination or as a partial file.
    const auto error = thrownBy<net::TransferError>([&] { download(); });
    EXPECT_EQ(error.code(), net::TransferError::Code::networkConnectionLost);
    EXPECT_STREQ(error.what(), ("Received 3 bytes of " + path + ", expected 27").c_str());
    EXPECT_EQ(hub.requestCount(TestHub::filePath(v2, path)), 4u);
    EXPECT_FALSE(fs::exists(v2Folder() / path));
    EXPECT_TRUE(leftovers(v2Folder()).empty());
}

TEST_F(DownloadRepoTest, PartialFilesOfAnInterruptedDownloadGoWithTheNextOne) {
    download();
    // These two follow the dot-prefixed ".partial-" form of the downloader's own temporary files
    // and are removed by the next run. The third name only contains ".partial-" and is left alone.
    writeFile(v2Folder() / ".parakeet_vocab.json.partial-Ab12Cd", "half");
    writeFile(v2Folder() / "Encoder.mlmodelc/weights/.weight.bin.partial-x1y2z3", "half");
    writeFile(v2Folder() / "notes.partial-kept.txt", "not ours");
    download();
    EXPECT_EQ(leftovers(v2Folder()), std::vector<std::string>{(v2Folder() / "notes.partial-kept.txt").string()});
}

// A listing that holds itself, or nests without end, fails after a bounded number of requests.
TEST_F(DownloadRepoTest, ListingsThatLoopOrNestWithoutEndFailClearly) {
    const std::string self = TestHub::listingPath(v2, "Encoder.mlmodelc");
    // The Encoder listing names itself as a directory inside itself. That listing is fetched once,
    // and then the download fails as an invalid listing.
    hub.injectFault(self, TestHub::Fault::json(R"([{"type":"directory","path":"Encoder.mlmodelc"}])"));
    auto error = thrownBy<HubError>([&] { download(); });
    EXPECT_EQ(error.kind(), HubError::Case::invalidListing);
    EXPECT_STREQ(error.what(), "Invalid listing of Encoder.mlmodelc: the folder is listed inside itself");
    EXPECT_EQ(error.plainText(),
              R"(invalidListing(path: "Encoder.mlmodelc", reason: "the folder is listed inside itself"))");
    EXPECT_EQ(hub.requestCount(self), 1u);

    TestHub deep;
    // A separate hub, so the self-listing fault above doesn't apply here.
    env.set("REGISTRY_URL", deep.baseURL());
    std::string folder = "Decoder.mlmodelc";
    deep.injectFault(TestHub::listingPath(v2), TestHub::Fault::json(R"([{"type":"directory","path":")" + folder + R"("}])"));
    // Builds a chain of directories, each holding only the next one, deeper than
    // HubListing::maxDepth allows.
    for (int level = 0; level <= vocalith::HubListing::maxDepth; ++level) {
        const std::string inner = folder + "/a";
        deep.injectFault(TestHub::listingPath(v2, folder),
                         TestHub::Fault::json(R"([{"type":"directory","path":")" + inner + R"("}])"));
        folder = inner;
    }
    error = thrownBy<HubError>([&] { download(); });
    EXPECT_EQ(error.kind(), HubError::Case::invalidListing);
    EXPECT_THAT(error.what(), HasSubstr(": folders nest more than 64 deep"));
    // The download stops after 65 requests whatever depth the hub offers, which bounds the work a
    // hostile or broken listing can cause.
    EXPECT_EQ(deep.requests().size(), 65u);
}

TEST_F(DownloadRepoTest, ATokenHoldingControlCharactersIsRefusedAndNeverSent) {
    // Tokens holding CR, LF or DEL are refused before any request is sent. The error names the
    // variable but not its value.
    for (const char* token : {"abc\r\nX-Injected: 1", "abc\n", "a\x7f"}) {
        env.set("HF_TOKEN", token);
        hub.clearRequests();
        const auto error = thrownBy<HubError>([&] { download(); });
        EXPECT_EQ(error.kind(), HubError::Case::invalidToken);
        EXPECT_STREQ(error.what(), "The access token in HF_TOKEN holds control characters and is not used");
        EXPECT_TRUE(hub.requests().empty());
    }
}

TEST_F(DownloadRepoTest, ListingFailuresAreNotRetried) {
    const std::string root = TestHub::listingPath(v2);
    {
        // A rate-limited listing is not retried: one request, and a rateLimited error.
        hub.injectFault(root, TestHub::Fault::httpStatus(429, 1));
        const auto error = thrownBy<HubError>([&] { download(); });
        EXPECT_EQ(error.kind(), HubError::Case::rateLimited);
        EXPECT_EQ(error.statusCode(), 429);
        EXPECT_EQ(error.message(), "Rate limited while listing files");
        EXPECT_EQ(hub.requestCount(root), 1u);
    }
    {
        const std::string page = "  \n<!DOCTYPE html><html><head><title>Too many requests</title></head><body>" +
                                 std::string(200, 'z') + "</body></html>";
        hub.injectFault(root, TestHub::Fault::html(page));
        const auto error = thrownBy<HubError>([&] { download(); });
        EXPECT_EQ(error.kind(), HubError::Case::htmlErrorResponse);
        // The leading two spaces and newline (3 characters) are dropped and the next 100
        // characters are kept as the snippet. The root listing has an empty path, hence "for  (".
        EXPECT_EQ(error.snippet(), page.substr(3, 100));
        EXPECT_STREQ(error.what(), ("HuggingFace returned HTML instead of JSON for  (rate limit or server issue): " +
                                    page.substr(3, 100)).c_str());
    }
    {
        // A JSON object where an array of entries is expected is an invalid response.
        hub.injectFault(root, TestHub::Fault::json(R"({"error":"gone"})", 1));
        EXPECT_EQ(thrownBy<HubError>([&] { download(); }).kind(), HubError::Case::invalidResponse);
    }
    EXPECT_TRUE(fileRequests().empty());
}

TEST_F(DownloadRepoTest, HtmlGuard) {
    // A body counts as HTML if it starts, after whitespace, with a tag, or if it contains a
    // doctype anywhere in any case. Plain text passes, and so do bytes that are not UTF-8.
    const struct { const char* body; bool html; } cases[] = {
        {"[]", false},
        {"plain words without markup", false},
        {"  \t<html>", true},
        {"[{\"path\":\"x\"}] <!DOCTYPE HTML>", true},
        {"\xff\xfe<html>", false},  // not UTF-8: passes the guard
    };
    for (const auto& c : cases) {
        bool thrown = false;
        try {
            DownloadUtils::validateJSONResponse(c.body, "p");
        } catch (const HubError& error) {
            thrown = error.kind() == HubError::Case::htmlErrorResponse;
        }
        EXPECT_EQ(thrown, c.html) << c.body;
    }
}

TEST_F(DownloadRepoTest, AMissingRequiredFileIsModelNotFound) {
    // This hub lacks the JointDecision bundle, so the download fails with the first missing
    // required bundle named.
    TestHub partialHub;
    env.set("REGISTRY_URL", partialHub.baseURL());
    for (const char* bundle : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc"}) {
        partialHub.addFile(v2, std::string(bundle) + "/coremldata.bin", "d");
    }
    const auto error = thrownBy<HubError>([&] { download(); });
    EXPECT_EQ(error.kind(), HubError::Case::modelNotFound);
    EXPECT_STREQ(error.what(), "Model file not found: JointDecision.mlmodelc");
}

TEST_F(DownloadRepoTest, ListedPathsOutsideTheRepositoryAreNeverWritten) {
    // Entries that climb out with "..", absolute paths, paths climbing out of a bundle, and a ".."
    // directory are all skipped. Only notes.txt is fetched, and the skipped paths are logged to
    // stderr.
    const std::string listing =
        R"([{"type":"file","path":"../escaped.json","size":4},)"
        R"({"type":"file","path":"/absolute.json","size":4},)"
        R"({"type":"file","path":"Encoder.mlmodelc/../../../outside.json","size":4},)"
        R"({"type":"directory","path":".."},)"
        R"({"type":"file","path":"notes.txt","size":8}])";
    hub.injectFault(TestHub::listingPath(v2), TestHub::Fault::json(listing));
    for (const char* path : {"../escaped.json", "/absolute.json", "Encoder.mlmodelc/../../../outside.json"}) {
        hub.addFile(v2, path, "evil");
    }
    ::testing::internal::CaptureStderr();
    // The listing replaced by the fault names no bundle, so the required bundles are missing and
    // the download still throws after fetching notes.txt.
    EXPECT_THROW(download(), HubError);  // the bundles were not listed, so they are missing
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(readAll(v2Folder() / "notes.txt"), "metadata");
    EXPECT_EQ(fileRequests(), std::vector<std::string>{TestHub::filePath(v2, "notes.txt")});
    // No file anywhere under the test's data folder may hold the content served at the escaping
    // paths.
    for (const auto& item : fs::recursive_directory_iterator(data.path())) {
        EXPECT_NE(readAll(item.path()), "evil") << item.path();
    }
    EXPECT_FALSE(fs::exists(modelsRoot() / "escaped.json"));
    EXPECT_FALSE(fs::exists("/absolute.json"));
    EXPECT_THAT(err, HasSubstr("../escaped.json"));
}

TEST_F(DownloadRepoTest, AKilledDownloadLeavesNothingAtTheDestination) {
    const std::string slow = "Encoder.mlmodelc/weights/weight.bin";
    hub.addFile(v2, slow, std::string(20000, 'w'));
    hub.injectFault(TestHub::filePath(v2, slow), TestHub::Fault::slowBody(std::chrono::milliseconds(50), 1));

    // The download runs in a forked child, so SIGKILL ends it at once and none of its cleanup
    // runs.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            DownloadUtils::downloadRepo(Repo::parakeetV2, modelsRoot());
        } catch (...) {
        }
        ::_exit(0);
    }
    // Waits up to 5 s (500 x 10 ms) for the slow file to be requested, then another 200 ms while
    // its body is being received, before killing the child.
    for (int i = 0; i < 500 && hub.requestCount(TestHub::filePath(v2, slow)) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    // The half-received file never reaches its final path. The next download sees no file there
    // and fetches the whole 20000 bytes.
    EXPECT_FALSE(fs::exists(v2Folder() / slow));
    download();
    EXPECT_EQ(readAll(v2Folder() / slow), std::string(20000, 'w'));
}

TEST_F(DownloadRepoTest, AFileBlockingAFolderIsReplacedInsideTheModelsRoot) {
    // A plain file sits where a bundle folder must go. The downloader removes it, logs a warning,
    // and creates the folder.
    writeFile(v2Folder() / "Encoder.mlmodelc", "stale file where a bundle belongs");
    ::testing::internal::CaptureStderr();
    download();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_directory(v2Folder() / "Encoder.mlmodelc"));
    EXPECT_EQ(readAll(v2Folder() / "Encoder.mlmodelc/coremldata.bin"), "coreml data of Encoder.mlmodelc");
    EXPECT_THAT(err, HasSubstr("[WARN] [Vocalith.DownloadUtils] Removing file blocking directory creation: " +
                               (v2Folder() / "Encoder.mlmodelc").string() + "\n"));
}

TEST_F(DownloadRepoTest, FolderRepairNeverDeletesAboveTheModelsRoot) {
    const fs::path blocker = data / "outside";
    writeFile(blocker, "user file");
    const fs::path root = blocker / "Models";
    // The blocking file lies above the models root, so it is not removed: creation fails with
    // filesystem_error and the user's file stays as it was.
    EXPECT_THROW(DownloadUtils::createDirectoryRobustly(root / "repo" / "bundle", root), fs::filesystem_error);
    EXPECT_EQ(readAll(blocker), "user file");

    // A file at the models root itself counts as inside the root, so it is replaced by a folder.
    const fs::path fileAtRoot = data / "OtherModels";
    writeFile(fileAtRoot, "x");
    DownloadUtils::createDirectoryRobustly(fileAtRoot / "a", fileAtRoot);
    EXPECT_TRUE(fs::is_directory(fileAtRoot / "a"));
}

TEST_F(DownloadRepoTest, OfflineModeSendsNothingAndCreatesNothing) {
    DownloadUtils::setEnforceOffline(true);
    using Offline = DownloadUtils::OfflineError;
    const std::string listing = hub.baseURL() + TestHub::listingPath(v2);
    // Each network entry point throws networkDisabled naming the call and its target, before
    // sending any request or creating any folder.
    const struct { std::function<void()> call; std::string text; } cases[] = {
        {[&] { download(); }, "Vocalith offline mode: downloadRepo(parakeet-tdt-0.6b-v2) blocked"},
        {[&] { DownloadUtils::downloadSubdirectory(Repo::kokoro, "voices", modelsRoot()); },
         "Vocalith offline mode: downloadSubdirectory(kokoro/voices) blocked"},
        {[&] { DownloadUtils::fetchWithAuth(listing); }, "Vocalith offline mode: fetchWithAuth(" + listing + ") blocked"},
        {[&] { DownloadUtils::fetchHuggingFaceFile(listing, "the listing"); },
         "Vocalith offline mode: fetchHuggingFaceFile(the listing) blocked"},
    };
    for (const auto& c : cases) {
        const auto error = thrownBy<Offline>(c.call);
        EXPECT_EQ(error.kind(), Offline::Case::networkDisabled);
        EXPECT_EQ(error.what(), c.text);
    }
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(v2Folder()));
}

TEST_F(DownloadRepoTest, FetchHuggingFaceFileRetriesEveryFailure) {
    const std::string url = hub.baseURL() + TestHub::filePath(v2, "parakeet_vocab.json");
    // Unlike a repo download, this call retries a 404. Three attempts with a base wait of 0.5 s
    // wait 0.5 and then 1.0, and the three 404s are used up, so the next call gets the file.
    hub.injectFault(TestHub::filePath(v2, "parakeet_vocab.json"), TestHub::Fault::httpStatus(404, 3));
    EXPECT_EQ(thrownBy<HubError>([&] { DownloadUtils::fetchHuggingFaceFile(url, "vocab", 3, 0.5); }).kind(),
              HubError::Case::invalidResponse);
    EXPECT_EQ(recordedWaits(), (std::vector<double>{0.5, 1.0}));
    EXPECT_EQ(DownloadUtils::fetchHuggingFaceFile(url, "vocab"), R"(["a","b"])");

    hub.injectFault(TestHub::filePath(v2, "parakeet_vocab.json"), TestHub::Fault::httpStatus(429, 1));
    // With a single attempt, a 429 fails at once with no wait, and the message is just the status.
    const auto limited = thrownBy<HubError>([&] { DownloadUtils::fetchHuggingFaceFile(url, "vocab", 1, 1.0); });
    EXPECT_EQ(limited.message(), "HTTP 429");
}

TEST_F(DownloadRepoTest, TheTokenNeverAppearsInErrorsOrLogLines) {
    env.set("HF_TOKEN", "hf_SECRETVALUE");
    // The HTML page echoes the token. The error text shows *** in its place, in what() and in
    // plainText().
    hub.injectFault(TestHub::listingPath(v2), TestHub::Fault::html("<html>your token hf_SECRETVALUE is rate limited</html>"));
    const auto error = thrownBy<HubError>([&] { download(); });
    EXPECT_THAT(error.what(), Not(HasSubstr("hf_SECRETVALUE")));
    EXPECT_THAT(error.plainText(), Not(HasSubstr("hf_SECRETVALUE")));
    EXPECT_THAT(error.what(), HasSubstr("your token *** is rate limited"));
}

TEST_F(DownloadRepoTest, SubdirectoryMirrorWithSkipAndProgress) {
    const std::string kokoro = "Brackwater/kokoro-82m-coreml";
    hub.addFile(kokoro, "voices/af.bin", "af");
    hub.addFile(kokoro, "voices/bf.bin", "bf");
    hub.addFile(kokoro, "voices/skip/x.bin", "x");
    hub.addFile(kokoro, "voices/zero.bin", "");
    hub.addFile(kokoro, "other.bin", "o");
    std::vector<DownloadUtils::DownloadProgress> progress;
    // The skip callback receives folder paths, so voices/skip is never even listed. other.bin lies
    // outside voices and is ignored. The empty zero.bin is created and counted among the 3 files,
    // and progress runs from 0 to 1.0 in thirds.
    DownloadUtils::downloadSubdirectory(
        Repo::kokoro, "voices", data / "tts",
        [&](const DownloadUtils::DownloadProgress& p) { progress.push_back(p); },
        [](const std::string& path) { return path == "voices/skip"; });

    EXPECT_EQ(readAll(data / "tts/voices/af.bin"), "af");
    EXPECT_EQ(readAll(data / "tts/voices/bf.bin"), "bf");
    EXPECT_TRUE(fs::exists(data / "tts/voices/zero.bin"));
    EXPECT_FALSE(fs::exists(data / "tts/voices/skip"));
    EXPECT_FALSE(fs::exists(data / "tts/other.bin"));
    EXPECT_EQ(hub.requestCount(TestHub::listingPath(kokoro, "voices/skip")), 0u);
    const std::vector<DownloadUtils::DownloadProgress> expected = {
        {0.0, Phase::listing()},
        {0.0, Phase::downloading(0, 3)},
        {1.0 / 3, Phase::downloading(1, 3)},
        {2.0 / 3, Phase::downloading(2, 3)},
        {1.0, Phase::downloading(3, 3)},
    };
    EXPECT_EQ(progress, expected);

    hub.injectFault(TestHub::filePath(kokoro, "voices/cf.bin"), TestHub::Fault::httpStatus(500, -1));
    hub.addFile(kokoro, "voices/cf.bin", "cf");
    // The subdirectory mirror doesn't retry: a 500 fails after one request with no wait.
    const auto error = thrownBy<HubError>([&] { DownloadUtils::downloadSubdirectory(Repo::kokoro, "voices", data / "tts"); });
    EXPECT_EQ(error.kind(), HubError::Case::downloadFailed);
    EXPECT_EQ(hub.requestCount(TestHub::filePath(kokoro, "voices/cf.bin")), 1u);
    EXPECT_TRUE(recordedWaits().empty());

    // A body of another length than listed fails the mirror too, and is not kept.
    hub.addFile(kokoro, "voices/cg.bin", "cg");
    hub.injectFault(TestHub::filePath(kokoro, "voices/cg.bin"), TestHub::Fault::httpStatus(200, -1, "cut short"));
    // The skip callback also receives file paths, so cf.bin is passed over here and the cut-short
    // cg.bin fails the mirror with a lost connection, leaving no file behind.
    const auto lost = thrownBy<net::TransferError>(
        [&] { DownloadUtils::downloadSubdirectory(Repo::kokoro, "voices", data / "tts", {}, [](const std::string& path) {
                  return path == "voices/cf.bin";
              }); });
    EXPECT_EQ(lost.code(), net::TransferError::Code::networkConnectionLost);
    EXPECT_FALSE(fs::exists(data / "tts/voices/cg.bin"));
}

TEST_F(DownloadRepoTest, TwoProcessesDownloadingTheSameRepositoryTakeTurns) {
    // Slow weight bodies keep each download running long enough for the two processes to overlap.
    for (const char* bundle : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}) {
        hub.injectFault(TestHub::filePath(v2, std::string(bundle) + "/weights/weight.bin"),
                        TestHub::Fault::slowBody(std::chrono::milliseconds(20)));
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        try {
            DownloadUtils::downloadRepo(Repo::parakeetV2, modelsRoot());
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    download();
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Every file was requested exactly once across both processes, so one process waited for the
    // other and then found the files already on disk.
    for (const auto& path : fileRequests()) EXPECT_EQ(hub.requestCount(path), 1u) << path;
    EXPECT_EQ(readAll(v2Folder() / "Decoder.mlmodelc/weights/weight.bin"), std::string(1000, 'w'));
    EXPECT_TRUE(leftovers(v2Folder()).empty());
}
