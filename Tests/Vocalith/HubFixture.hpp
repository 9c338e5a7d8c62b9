#pragma once

#include "Support/AssetDamage.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TestHub.hpp"
#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/Shared/Folders.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace vocalith::testing {

// A test hub that the library talks to through REGISTRY_URL, a private data folder as
// XDG_DATA_HOME, no token, no proxy, online, and back-off waits recorded instead of slept.
class HubFixture : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("REGISTRY_URL", hub.baseURL());
        env.set("XDG_DATA_HOME", data.path().string());
        env.set("HOME", (data / "home").string());
        for (const char* name : {"MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN",
                                 "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
            env.unset(name);
        }
        DownloadUtils::setEnforceOffline(false);
        DownloadUtils::setSleepFunction([this](std::chrono::nanoseconds wait) {
            std::lock_guard lock(waitsMutex);
            waits.push_back(std::chrono::duration<double>(wait).count());
        });
    }

    void TearDown() override {
        DownloadUtils::setEnforceOffline(false);
        DownloadUtils::setSleepFunction([](std::chrono::nanoseconds) {});
    }

    std::filesystem::path modelsRoot() const { return Folders::modelsRoot(); }

    // A compiled bundle as the hub publishes it: a folder of three files.
    void addBundle(const std::string& remote, const std::string& path) {
        hub.addFile(remote, path + "/coremldata.bin", "coreml data of " + path);
        hub.addFile(remote, path + "/model.mil", "program of " + path);
        hub.addFile(remote, path + "/weights/weight.bin", std::string(1000, 'w'));
    }

    static std::string readAll(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    static void writeFile(const std::filesystem::path& path, const std::string& contents) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << contents;
    }

    // Request paths of file downloads only (listings excluded), in order.
    std::vector<std::string> fileRequests() const {
        std::vector<std::string> out;
        for (const auto& request : hub.requests()) {
            if (request.path.find("/resolve/main/") != std::string::npos) out.push_back(request.path);
        }
        return out;
    }

    // Since the last clear, at least one file was fetched and every one lies below `prefix`.
    void expectOnlyFetchedBelow(const std::string& prefix) const {
        const auto fetched = fileRequests();
        EXPECT_FALSE(fetched.empty());
        for (const std::string& path : fetched) EXPECT_EQ(path.rfind(prefix, 0), 0u) << path << " was fetched as well";
    }

    // For `tries`, the library talks to a second hub serving `remote` from a copy of `published`
    // whose `asset` (a path below it) carries `damage`. Returns how many of that hub's requests
    // `counted` accepts; REGISTRY_URL points back at the test hub after.
    size_t fetchesFromDamagedHub(const std::string& remote, const std::filesystem::path& published,
                                 const std::filesystem::path& asset, testsupport::AssetDamage damage,
                                 const std::function<void()>& tries,
                                 const std::function<bool(const std::string&)>& counted) {
        return fetchesFromDamagedHub(
            remote, published, asset, [&](const std::filesystem::path& copy) { testsupport::damageAsset(copy, damage); }, tries,
            counted);
    }

    // The same, with the asset harmed by `damage` (given its path in the copy).
    size_t fetchesFromDamagedHub(const std::string& remote, const std::filesystem::path& published,
                                 const std::filesystem::path& asset, const std::function<void(const std::filesystem::path&)>& damage,
                                 const std::function<void()>& tries,
                                 const std::function<bool(const std::string&)>& counted) {
        const testsupport::ScratchFolder copy("vocalith-damaged-hub");
        testsupport::copyFolder(published, copy.path());
        damage(copy / asset);
        TestHub damagedHub;
        damagedHub.serveFolder(remote, copy.path());
        env.set("REGISTRY_URL", damagedHub.baseURL());
        tries();
        env.set("REGISTRY_URL", hub.baseURL());
        size_t fetches = 0;
        for (const auto& request : damagedHub.requests()) fetches += counted(request.path);
        return fetches;
    }

    // Offline, `load` fails and asks the hub for nothing.
    void expectOfflineLoadFetchesNothing(const std::function<void()>& load) {
        hub.clearRequests();
        DownloadUtils::setEnforceOffline(true);
        EXPECT_ANY_THROW(load());
        DownloadUtils::setEnforceOffline(false);
        EXPECT_TRUE(hub.requests().empty());
    }

    // `load` fails with an `Error` each of `times` tries; `check` examines each error.
    template <class Error>
    static void expectEachLoadFails(int times, const std::function<void()>& load,
                                    const std::function<void(const Error&)>& check) {
        for (int attempt = 0; attempt < times; ++attempt) {
            try {
                load();
                ADD_FAILURE() << "a damaged asset loaded";
            } catch (const Error& error) {
                check(error);
            }
        }
    }

    std::vector<double> recordedWaits() {
        std::lock_guard lock(waitsMutex);
        return waits;
    }

    TestHub hub;
    testsupport::ScratchFolder data;
    ScopedEnvironment env;
    std::mutex waitsMutex;
    std::vector<double> waits;
};

}  // namespace vocalith::testing
