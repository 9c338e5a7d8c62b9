#pragma once

#include "Support/ScopedEnvironment.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TestHub.hpp"
#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/Shared/Folders.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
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
