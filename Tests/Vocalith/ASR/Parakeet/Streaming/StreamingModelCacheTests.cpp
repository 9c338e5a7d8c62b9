#include "Vocalith/HubFixture.hpp"

#include "Support/EouTestBundles.hpp"
#include "Support/NemotronTestBundles.hpp"
#include "Support/UnifiedTestBundles.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Vocalith/ModelNames.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vocalith::testing {
namespace {

namespace fs = std::filesystem;

// A streaming model family as the cache sees it: its repository, the files its hub publishes,
// a fresh recognizer loading from a models root, the cached files a damage aims at, and for a
// family published as sub-folders of one repository, the sub-folder it loads.
struct Family {
    std::string name;
    Repo repo;
    std::function<void(const fs::path& published)> publish;
    std::function<void(const fs::path& modelsRoot)> load;
    std::string vocabulary;
    std::string joint;
    std::string encoder;
    std::string subfolder = {};
};

std::vector<Family> families() {
    return {
        {"unified", Repo::parakeetUnified,
         [](const fs::path& published) { testsupport::UnifiedTestBundles::write(published); },
         [](const fs::path& root) {
             StreamingUnifiedAsrManager manager(std::nullopt, UnifiedConfig::standard(), UnifiedEncoderPrecision::int8);
             manager.loadModels(root, std::nullopt, {});
         },
         std::string(ModelNames::ParakeetUnified::vocab), std::string(ModelNames::ParakeetUnified::jointDecisionFile),
         ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8)},
        {"end of utterance", Repo::parakeetEou160,
         [](const fs::path& published) { testsupport::EouTestBundles::write(published / "160ms"); },
         [](const fs::path& root) {
             StreamingEouAsrManager manager(coreml::MLModelConfiguration{}, StreamingChunkSize::ms160, 1280);
             manager.loadModels(root, std::nullopt, {});
         },
         std::string(ModelNames::ParakeetEOU::vocab), std::string(ModelNames::ParakeetEOU::jointFile),
         std::string(ModelNames::ParakeetEOU::encoderFile)},
        {"nemotron", Repo::nemotronStreaming560,
         [](const fs::path& published) {
             testsupport::NemotronTestBundles::writeEnglish(published / subdirectory(NemotronChunkSize::ms560));
         },
         [](const fs::path& root) {
             StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
             manager.loadModels(root, std::nullopt, {});
         },
         std::string(ModelNames::NemotronStreaming::tokenizer), std::string(ModelNames::NemotronStreaming::jointFile),
         std::string(ModelNames::NemotronStreaming::encoderInt8File)},
        // Its only decode model is the fused one, so losing it leaves no decode path.
        {"nemotron multilingual", Repo::nemotronMultilingual,
         [](const fs::path& published) {
             testsupport::NemotronTestBundles::writeMultilingual(published / "latin" / "160ms", {.decodeModels = {"decoder_joint"}});
         },
         [](const fs::path& root) { StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared("fr", 160, root); },
         "tokenizer.json", "decoder_joint.mlmodelc", "encoder.mlmodelc", "latin/160ms"},
    };
}

// What an unlucky user leaves in a cache folder, and the file that must come back whole.
struct Damage {
    std::string name;
    std::function<void(const fs::path& folder, const Family& family)> apply;
    std::function<std::string(const Family& family)> restored;
};

void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

void cutInHalf(const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }

std::vector<Damage> damages() {
    const auto vocabulary = [](const Family& family) { return family.vocabulary; };
    const auto jointProgram = [](const Family& family) { return family.joint + "/model.mil"; };
    return {
        {"vocabulary deleted", [](const fs::path& folder, const Family& f) { fs::remove(folder / f.vocabulary); }, vocabulary},
        {"vocabulary garbled",
         [](const fs::path& folder, const Family& f) { writeText(folder / f.vocabulary, "{\"1\": "); },
         vocabulary},
        {"joint deleted", [](const fs::path& folder, const Family& f) { fs::remove_all(folder / f.joint); }, jointProgram},
        {"joint program truncated", [](const fs::path& folder, const Family& f) { cutInHalf(folder / f.joint / "model.mil"); },
         jointProgram},
        {"encoder weights missing",
         [](const fs::path& folder, const Family& f) { fs::remove_all(folder / f.encoder / "weights"); },
         [](const Family& f) { return f.encoder + "/weights/weight.bin"; }},
        {"vocabulary download killed",
         [](const fs::path& folder, const Family& f) {
             fs::remove(folder / f.vocabulary);
             writeText(folder / ("." + f.vocabulary + ".partial-killed"), "half a vocab");
         },
         vocabulary},
    };
}

std::vector<fs::path> partialFiles(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename().string().find(".partial-") != std::string::npos) found.push_back(entry.path());
    }
    return found;
}

class StreamingModelCacheTest : public HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        for (const Family& family : families()) {
            const fs::path published = data / "published" / family.name;
            family.publish(published);
            hub.serveFolder(family.repo.remotePath(), published);
        }
    }

    fs::path cacheFolder(const Family& family) const { return modelsRoot() / family.repo.folderName() / family.subfolder; }

    fs::path publishedFile(const Family& family, const std::string& name) const {
        return data / "published" / family.name / remotePrefix(family) / name;
    }

    // Where the family's files lie in its hub repository.
    static std::string remotePrefix(const Family& family) {
        if (!family.subfolder.empty()) return family.subfolder + "/";
        return family.repo.subPath() ? *family.repo.subPath() + "/" : "";
    }
};

// A damaged streaming cache repairs itself as the batch models' does: what is missing is fetched,
// what does not load makes the folder be fetched again, and no partial file stays behind.
TEST_F(StreamingModelCacheTest, ADamagedCacheIsRepairedOnTheNextLoad) {
    for (const Family& family : families()) {
        SCOPED_TRACE(family.name);
        family.load(modelsRoot());
        for (const Damage& damage : damages()) {
            SCOPED_TRACE(damage.name);
            damage.apply(cacheFolder(family), family);
            hub.clearRequests();
            EXPECT_NO_THROW(family.load(modelsRoot()));
            EXPECT_FALSE(fileRequests().empty()) << "nothing was fetched again";
            const std::string file = damage.restored(family);
            EXPECT_TRUE(readAll(cacheFolder(family) / file) == readAll(publishedFile(family, file))) << file << " is not whole";
            EXPECT_TRUE(partialFiles(cacheFolder(family)).empty());
        }
    }
}

// Two first loads on one empty cache: the second waits for the first one's download instead of
// loading a folder that is still being filled, and each file is fetched once.
TEST_F(StreamingModelCacheTest, TwoFirstLoadsOnOneEmptyCacheBothSucceedAndFetchEachFileOnce) {
    for (const Family& family : families()) {
        SCOPED_TRACE(family.name);
        // The encoder's program comes slowly, so the second load starts while the first one is
        // still downloading: the encoder's folder is there, the bundles after it are not.
        hub.injectFault(TestHub::filePath(family.repo.remotePath(), remotePrefix(family) + family.encoder + "/model.mil"),
                        TestHub::Fault::slowBody(std::chrono::milliseconds(100), 1));
        hub.clearRequests();
        std::exception_ptr failures[2];
        std::thread first([&] {
            try {
                family.load(modelsRoot());
            } catch (...) {
                failures[0] = std::current_exception();
            }
        });
        const fs::path started = cacheFolder(family) / family.encoder / "coremldata.bin";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::thread second([&] {
            try {
                family.load(modelsRoot());
            } catch (...) {
                failures[1] = std::current_exception();
            }
        });
        first.join();
        second.join();
        for (const std::exception_ptr& failure : failures) {
            try {
                if (failure) std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        }
        std::map<std::string, int> fetched;
        for (const std::string& path : fileRequests()) ++fetched[path];
        for (const auto& [path, count] : fetched) EXPECT_EQ(count, 1) << path;
    }
}

}  // namespace
}  // namespace vocalith::testing
