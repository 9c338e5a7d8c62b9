#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/ModelRegistry.hpp"

#include "Support/ScopedEnvironment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using vocalith::DownloadUtils;
using vocalith::ModelRegistry;
using vocalith::testing::ScopedEnvironment;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class ModelRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"REGISTRY_URL", "MODEL_REGISTRY_URL", "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY"}) {
            env.unset(name);
        }
    }
    ScopedEnvironment env;
};

}  // namespace

TEST_F(ModelRegistryTest, UrlBuilders) {
    const std::string repo = "Brackwater/parakeet-tdt-0.6b-v3-coreml";
    EXPECT_EQ(ModelRegistry::apiModels(repo, "tree/main"),
              "https://huggingface.co/api/models/Brackwater/parakeet-tdt-0.6b-v3-coreml/tree/main");
    env.set("REGISTRY_URL", "http://hub.local:8080");
    EXPECT_EQ(ModelRegistry::resolveModel(repo, "a/b.bin"),
              "http://hub.local:8080/Brackwater/parakeet-tdt-0.6b-v3-coreml/resolve/main/a/b.bin");
    EXPECT_EQ(ModelRegistry::apiDatasets("o/d", "tree/main"), "http://hub.local:8080/api/datasets/o/d/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDataset("o/d", "x.json"), "http://hub.local:8080/datasets/o/d/resolve/main/x.json");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("o/d"), "http://hub.local:8080/datasets/o/d/resolve/main");
    env.set("REGISTRY_URL", "http://hub.local/");
    EXPECT_EQ(ModelRegistry::apiModels("o/r", "tree/main"), "http://hub.local//api/models/o/r/tree/main");
}

TEST_F(ModelRegistryTest, BaseAddressPrecedence) {
    env.set("MODEL_REGISTRY_URL", "http://second");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://second");
    env.set("REGISTRY_URL", "http://first");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://first");
    env.set("REGISTRY_URL", "");  // present counts, even empty
    EXPECT_EQ(ModelRegistry::baseURL(), "");
    try {
        ModelRegistry::apiModels("o/r", "tree/main");
        ADD_FAILURE() << "an address without scheme and host parsed";
    } catch (const ModelRegistry::Error& error) {
        EXPECT_EQ(error.url(), "/api/models/o/r/tree/main");
        EXPECT_STREQ(error.what(), "Invalid URL construction: /api/models/o/r/tree/main");
        EXPECT_EQ(error.plainText(), error.what());  // it renders itself, unlike the enumerations
    }
    // The set value wins over both variables; it is process-wide, so it is tried in a child process.
    EXPECT_EXIT(
        {
            ModelRegistry::setBaseURL("http://set");
            std::exit(ModelRegistry::apiModels("o/r", "tree/main") == "http://set/api/models/o/r/tree/main" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ModelRegistryTest, ProxySettings) {
    EXPECT_FALSE(ModelRegistry::configureProxySettings());
    env.set("HTTPS_PROXY", "http://proxy:3128");
    EXPECT_FALSE(ModelRegistry::configureProxySettings());  // only lower-case names count

    env.set("https_proxy", "http://proxy.example:3128");  // its scheme is ignored
    env.set("http_proxy", "http://plain.example:8080");
    const auto both = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(both);
    EXPECT_EQ(both->https, (net::ProxyEndpoint{"proxy.example", 3128}));
    EXPECT_EQ(both->http, (net::ProxyEndpoint{"plain.example", 8080}));

    env.set("https_proxy", "http://proxy.example");
    ::testing::internal::CaptureStderr();
    const auto onlyHttp = ModelRegistry::configureProxySettings();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(onlyHttp);
    EXPECT_FALSE(onlyHttp->https);
    EXPECT_THAT(err, HasSubstr("] [WARN] [Vocalith.ModelRegistry] Invalid HTTPS proxy URL: http://proxy.example\n"));
}

TEST_F(ModelRegistryTest, InvalidProxyIsLoggedWithoutItsCredentials) {
    const struct { const char* value; const char* logged; } cases[] = {
        {"http://alice:s3cret@proxy.example", "http://***@proxy.example"},
        {"http://alice:s3cret@proxy.example/path", "http://***@proxy.example/path"},
        {"alice:s3cret@", "***@"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(ModelRegistry::parseProxyURL(c.value, "HTTP"));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr(std::string("Invalid HTTP proxy URL: ") + c.logged + "\n"));
        EXPECT_THAT(err, Not(HasSubstr("s3cret")));
    }
    EXPECT_FALSE(ModelRegistry::parseProxyURL("http://proxy:1", "SOCKS"));
}

// Runs in a child process: the shared session is made once per process.
void checkProxiesAreReadOnce() {
    const net::ProxySettings first = DownloadUtils::sharedSession().proxies();
    ::setenv("https_proxy", "http://127.0.0.1:10", 1);
    const net::ProxySettings later = DownloadUtils::sharedSession().proxies();
    const net::ProxyEndpoint expected{"127.0.0.1", 9};
    std::exit(first.https == expected && later == first ? 0 : 1);
}

TEST_F(ModelRegistryTest, SharedSessionReadsProxiesOnce) {
    // A fresh process: a forked one would inherit a session an earlier test already made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    env.set("https_proxy", "http://127.0.0.1:9");
    EXPECT_EXIT(checkProxiesAreReadOnce(), ::testing::ExitedWithCode(0), "");
}
