#pragma once

#include "Platform/Net/HttpClient.hpp"
#include "Base/Error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// The model hub's base address and the builders of every hub URL the library requests; one
// setting or one environment variable redirects all hub traffic.
class ModelRegistry {
public:
    class Error : public vocalith::Error {
    public:
        enum class Case { invalidURL };
        explicit Error(std::string url);
        Case kind() const { return Case::invalidURL; }
        const std::string& url() const { return url_; }
        std::string plainText() const override;

    private:
        std::string url_;
    };

    static constexpr std::string_view defaultBaseURL = "https://huggingface.co";

    // The set value, else $REGISTRY_URL, else $MODEL_REGISTRY_URL, else the public hub; read anew
    // at every call.
    static std::string baseURL();
    // Set once before the first hub request; a set value can be replaced but not cleared.
    static void setBaseURL(std::string url);

    static std::string apiModels(std::string_view repo, std::string_view path);
    static std::string resolveModel(std::string_view repo, std::string_view path);
    static std::string apiDatasets(std::string_view repo, std::string_view path);
    static std::string resolveDataset(std::string_view repo, std::string_view path);
    static std::string resolveDatasetBase(std::string_view repo);

    // Proxies from "https_proxy" and "http_proxy" (lower case only); none when neither is valid.
    static std::optional<net::ProxySettings> configureProxySettings();
    // Host and port of one proxy URL; type is "HTTPS" or "HTTP". An invalid value is logged with
    // its user and password masked, and gives nothing.
    static std::optional<net::ProxySettings> parseProxyURL(std::string_view text, std::string_view type);

    // The text with the user information of a URL replaced by "***".
    static std::string maskingCredentials(std::string_view url);
};

}  // namespace vocalith
