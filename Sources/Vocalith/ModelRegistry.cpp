/*
 * Builds every hub address from one base, chosen at each call from a value set in code, two
 * environment variables or a built-in default. Each address is checked to parse with libcurl
 * before it is handed out. The same file reads proxy endpoints from the lower-case proxy variables
 * and masks user information in URLs before they reach logs or error text. The only shared state
 * is the set base address, guarded by a mutex.
 */
#include "Vocalith/ModelRegistry.hpp"

#include "Vocalith/Shared/AppLogger.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace vocalith {

namespace {

// Function-local statics exist before their first use, whatever order other static objects are
// initialised in.
std::mutex& baseMutex() {
    static std::mutex mutex;
    return mutex;
}

// Empty until setBaseURL runs; read and written only under baseMutex.
std::optional<std::string>& customBaseURL() {
    static std::optional<std::string> value;
    return value;
}

const AppLogger& logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using ParsedUrl = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

ParsedUrl parseUrl(const std::string& text) {
    ParsedUrl url(curl_url());
    // CURLU_NON_SUPPORT_SCHEME lets a scheme libcurl cannot fetch still parse; an allocation
    // failure and a parse error both give nullptr.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return nullptr;
    }
    return url;
}

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    CurlText text(raw);
    return std::string(text.get());
}

// Only checks that the whole text parses; the thrown error keeps the text, masked only in its
// message.
std::string checkedURL(std::string text) {
    if (!parseUrl(text)) throw ModelRegistry::Error(text);
    return text;
}

}  // namespace

// The text reaches error events: credentials in the address are masked as in log lines.
ModelRegistry::Error::Error(std::string url)
    : vocalith::Error("Invalid URL construction: " + maskingCredentials(url)), url_(std::move(url)) {}

// Unlike the other error enumerations, this one renders itself as its own sentence.
std::string ModelRegistry::Error::plainText() const { return description(); }

std::string ModelRegistry::baseURL() {
    {
        // The lock covers only the read of the set value; the environment is read outside it.
        std::lock_guard lock(baseMutex());
        if (customBaseURL()) return *customBaseURL();
    }
    if (const char* value = std::getenv("REGISTRY_URL")) return value;
    if (const char* value = std::getenv("MODEL_REGISTRY_URL")) return value;
    return std::string(defaultBaseURL);
}

void ModelRegistry::setBaseURL(std::string url) {
    std::lock_guard lock(baseMutex());
    customBaseURL() = std::move(url);
}

std::string ModelRegistry::apiModels(std::string_view repo, std::string_view path) {
    return checkedURL(baseURL() + "/api/models/" + std::string(repo) + "/" + std::string(path));
}

std::string ModelRegistry::resolveModel(std::string_view repo, std::string_view path) {
    return checkedURL(baseURL() + "/" + std::string(repo) + "/resolve/main/" + std::string(path));
}

std::string ModelRegistry::apiDatasets(std::string_view repo, std::string_view path) {
    return checkedURL(baseURL() + "/api/datasets/" + std::string(repo) + "/" + std::string(path));
}

std::string ModelRegistry::resolveDataset(std::string_view repo, std::string_view path) {
    return checkedURL(baseURL() + "/datasets/" + std::string(repo) + "/resolve/main/" + std::string(path));
}

std::string ModelRegistry::resolveDatasetBase(std::string_view repo) {
    // Unlike the builders above, this one is not checked, so it never throws.
    return baseURL() + "/datasets/" + std::string(repo) + "/resolve/main";
}

std::optional<net::ProxySettings> ModelRegistry::configureProxySettings() {
    net::ProxySettings settings;
    if (const char* value = std::getenv("https_proxy")) {
        if (auto parsed = parseProxyURL(value, "HTTPS")) settings.https = parsed->https;
    }
    if (const char* value = std::getenv("http_proxy")) {
        if (auto parsed = parseProxyURL(value, "HTTP")) settings.http = parsed->http;
    }
    // A variable that is set but invalid is skipped, so one valid variable is enough to return
    // settings.
    if (!settings.https && !settings.http) return std::nullopt;
    return settings;
}

std::optional<net::ProxySettings> ModelRegistry::parseProxyURL(std::string_view text, std::string_view type) {
    const std::string value(text);
    const ParsedUrl url = parseUrl(value);
    const std::optional<std::string> host = url ? urlPart(url.get(), CURLUPART_HOST) : std::nullopt;
    const std::optional<std::string> port = url ? urlPart(url.get(), CURLUPART_PORT) : std::nullopt;
    if (!host || host->empty() || !port) {
        logger().warning("Invalid " + std::string(type) + " proxy URL: " + maskingCredentials(value));
        return std::nullopt;
    }
    const net::ProxyEndpoint endpoint{*host, std::atoi(port->c_str())};
    net::ProxySettings settings;
    // A type other than "HTTPS" or "HTTP" gives nothing here, after parsing and without a warning.
    if (type == "HTTPS") {
        settings.https = endpoint;
    } else if (type == "HTTP") {
        settings.http = endpoint;
    } else {
        return std::nullopt;
    }
    logger().info("Configured " + std::string(type) + " proxy: " + endpoint.host + ":" + std::to_string(endpoint.port));
    return settings;
}

std::string ModelRegistry::maskingCredentials(std::string_view url) {
    const size_t scheme = url.find("://");
    // Without "://" the authority is taken to start at the text's first character.
    const size_t authorityStart = scheme == std::string_view::npos ? 0 : scheme + 3;
    const size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
    const size_t at = url.substr(authorityStart, authorityEnd - authorityStart).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string masked(url.substr(0, authorityStart));
    masked += "***";
    masked += url.substr(authorityStart + at);
    return masked;
}

}  // namespace vocalith
