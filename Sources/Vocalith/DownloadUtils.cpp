#include "Vocalith/DownloadUtils.hpp"

#include "Vocalith/HubListing.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/RepositoryLock.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Folders.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/PartialFile.hpp"
#include "Vocalith/Shared/SystemInfo.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace vocalith {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

std::atomic<bool> offlineFlag{false};

std::mutex sleepMutex;
DownloadUtils::SleepFunction& sleepFunction() {
    static DownloadUtils::SleepFunction sleep = [](std::chrono::nanoseconds wait) { std::this_thread::sleep_for(wait); };
    return sleep;
}

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += separator;
        out += names[i];
    }
    return out;
}

// ["a", "b"]: the standard list notation of log lines.
std::string listNotation(const std::vector<std::string>& names) {
    std::vector<std::string> quoted;
    quoted.reserve(names.size());
    for (const std::string& name : names) quoted.push_back(Error::quoted(name));
    return "[" + joined(quoted, ", ") + "]";
}

struct TokenVariable {
    std::string name;
    std::string value;
};

// The first token variable with a non-empty value, and its name.
std::optional<TokenVariable> tokenVariable() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return TokenVariable{name, value};
    }
    return std::nullopt;
}

// The access token never reaches a log line or an error text, even when a server echoes it.
std::string redactToken(std::string text) {
    const auto token = DownloadUtils::huggingFaceToken();
    if (!token) return text;
    for (size_t at = text.find(*token); at != std::string::npos; at = text.find(*token, at + 3)) {
        text.replace(at, token->size(), "***");
    }
    return text;
}

// The first `count` UTF-8 characters of a text.
std::string firstCharacters(std::string_view text, size_t count) {
    size_t end = 0;
    for (size_t seen = 0; end < text.size() && seen < count; ++seen) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return std::string(text.substr(0, end));
}

std::string trimmedWhitespace(std::string_view text) {
    const char* space = " \t\n\r\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// Percent-encoding with the characters a URL path may hold as they are.
std::string percentEncodedPath(std::string_view path) {
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/";
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || allowed.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        }
    }
    return out;
}

bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

void report(const DownloadUtils::ProgressHandler& handler, double fraction, DownloadUtils::DownloadPhase phase) {
    if (handler) handler(DownloadUtils::DownloadProgress{fraction, std::move(phase)});
}

bool existsAt(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

void createEmptyFile(const fs::path& path) { std::ofstream touch(path, std::ios::binary); }

bool isAtOrBelow(const fs::path& path, const fs::path& root) {
    const fs::path a = fs::absolute(path).lexically_normal();
    const fs::path b = fs::absolute(root).lexically_normal();
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // trailing separator
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

// The path of a listed file below the entry's cache folder: a leading sub-path is dropped.
std::string localPath(const std::string& listed, const std::optional<std::string>& subPath) {
    if (subPath && listed.rfind(*subPath + "/", 0) == 0) return listed.substr(subPath->size() + 1);
    return listed;
}

// One download without retry (the sub-folder mirror): status errors as the retrying path has them.
void downloadOnce(const net::HttpRequest& request, const std::string& path, const fs::path& file) {
    const net::HttpResponse response = DownloadUtils::sharedSession().download(request, file);
    if (DownloadUtils::isRateLimitStatus(response.statusCode)) {
        throw DownloadUtils::HuggingFaceDownloadError::rateLimited(response.statusCode,
                                                                   "Rate limited while downloading " + path);
    }
    if (!isSuccessStatus(response.statusCode)) {
        throw DownloadUtils::HuggingFaceDownloadError::downloadFailed(path, response.statusCode);
    }
}

// A body cut short (or padded) is a lost connection: retried, never cached.
void checkReceivedSize(const fs::path& file, const std::string& path, int64_t expectedSize) {
    if (expectedSize < 0) return;
    const auto received = static_cast<int64_t>(fs::file_size(file));
    if (received == expectedSize) return;
    throw net::TransferError(net::TransferError::Code::networkConnectionLost,
                             "Received " + std::to_string(received) + " bytes of " + path + ", expected " +
                                 std::to_string(expectedSize));
}

// Files ".NAME.partial-*" that an interrupted download left in the repository folder.
void removeLeftoverPartials(const fs::path& folder) {
    std::vector<fs::path> leftovers;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".") && name.find(".partial-") != std::string::npos && it->is_regular_file(error)) {
            leftovers.push_back(it->path());
        }
    }
    for (const fs::path& leftover : leftovers) {
        logger().info("Removing an interrupted download: " + leftover.string());
        fs::remove(leftover, error);
    }
}

// The sum of the listed sizes, refusing a sum beyond what a byte count can hold.
int64_t totalListedBytes(const std::vector<HubListedFile>& files) {
    int64_t total = 0;
    for (const HubListedFile& file : files) {
        if (__builtin_add_overflow(total, std::max<int64_t>(file.size, 0), &total)) {
            throw DownloadUtils::HuggingFaceDownloadError::invalidListing("", "the listed sizes add up beyond any disk");
        }
    }
    return total;
}

std::string formatMilliseconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

}  // namespace

// MARK: errors

DownloadUtils::OfflineError::OfflineError(Case kind, std::string description)
    : Error(std::move(description)), kind_(kind) {}

DownloadUtils::OfflineError DownloadUtils::OfflineError::networkDisabled(std::string operation) {
    OfflineError error(Case::networkDisabled, "Vocalith offline mode: " + operation + " blocked");
    error.operation_ = std::move(operation);
    return error;
}

DownloadUtils::OfflineError DownloadUtils::OfflineError::modelMissing(std::string repo, std::vector<std::string> missing) {
    OfflineError error(Case::modelMissing,
                       "Vocalith offline mode: required models missing for " + repo + ": " + joined(missing, ", "));
    error.repo_ = std::move(repo);
    error.missing_ = std::move(missing);
    return error;
}

std::string DownloadUtils::OfflineError::plainText() const {
    if (kind_ == Case::networkDisabled) return caseWithValue("networkDisabled", "operation: " + quoted(operation_));
    std::vector<std::string> names;
    for (const std::string& name : missing_) names.push_back(quoted(name));
    return caseWithValue("modelMissing", "repo: " + quoted(repo_) + ", missing: [" + joined(names, ", ") + "]");
}

DownloadUtils::HuggingFaceDownloadError::HuggingFaceDownloadError(Case kind, std::string description)
    : Error(std::move(description)), kind_(kind) {}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::rateLimited(int statusCode,
                                                                                             std::string message) {
    HuggingFaceDownloadError error(Case::rateLimited, "Hugging Face rate limit encountered: " + message);
    error.statusCode_ = statusCode;
    error.message_ = std::move(message);
    return error;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::downloadFailed(std::string path,
                                                                                                int httpStatus) {
    const std::string underlying = "The operation couldn\u2019t be completed. (HTTP error " + std::to_string(httpStatus) + ".)";
    HuggingFaceDownloadError error(Case::downloadFailed, "Failed to download " + path + ": " + underlying);
    error.statusCode_ = httpStatus;
    error.path_ = std::move(path);
    error.underlyingDomain_ = "HTTP";
    return error;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::modelNotFound(std::string path) {
    HuggingFaceDownloadError error(Case::modelNotFound, "Model file not found: " + path);
    error.path_ = std::move(path);
    return error;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::htmlErrorResponse(std::string path,
                                                                                                   std::string snippet) {
    HuggingFaceDownloadError error(Case::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + path +
                                                                " (rate limit or server issue): " + snippet);
    error.path_ = std::move(path);
    error.snippet_ = std::move(snippet);
    return error;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::invalidResponse() {
    return HuggingFaceDownloadError(Case::invalidResponse, "Received an invalid response from Hugging Face.");
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::invalidListing(std::string path,
                                                                                                std::string reason) {
    const std::string where = path.empty() ? "the repository root" : path;
    HuggingFaceDownloadError error(Case::invalidListing, "Invalid listing of " + where + ": " + reason);
    error.path_ = std::move(path);
    error.message_ = std::move(reason);
    return error;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::invalidToken(std::string variable) {
    HuggingFaceDownloadError error(Case::invalidToken,
                                   "The access token in " + variable + " holds control characters and is not used");
    error.message_ = std::move(variable);
    return error;
}

std::string DownloadUtils::HuggingFaceDownloadError::plainText() const {
    switch (kind_) {
    case Case::rateLimited:
        return caseWithValue("rateLimited", "statusCode: " + std::to_string(statusCode_) + ", message: " + quoted(message_));
    case Case::downloadFailed:
        return caseWithValue("downloadFailed", "path: " + quoted(path_) + ", underlying: Error Domain=HTTP Code=" +
                                                   std::to_string(statusCode_) + " \"(null)\"");
    case Case::modelNotFound: return caseWithValue("modelNotFound", "path: " + quoted(path_));
    case Case::htmlErrorResponse:
        return caseWithValue("htmlErrorResponse", "path: " + quoted(path_) + ", snippet: " + quoted(snippet_));
    case Case::invalidResponse: return "invalidResponse";
    case Case::invalidListing:
        return caseWithValue("invalidListing", "path: " + quoted(path_) + ", reason: " + quoted(message_));
    case Case::invalidToken: return caseWithString("invalidToken", message_);
    }
    return "invalidResponse";
}

DownloadUtils::ModelFileError::ModelFileError(Case kind, fs::path path, std::string description)
    : Error(std::move(description)), kind_(kind), path_(std::move(path)) {}

std::string DownloadUtils::ModelFileError::plainText() const {
    return caseWithString(kind_ == Case::fileNoSuchFile ? "fileNoSuchFile" : "fileReadCorruptFile", description());
}

// MARK: settings and transfer

const net::HttpClient& DownloadUtils::sharedSession() {
    static const net::HttpClient session(ModelRegistry::configureProxySettings().value_or(net::ProxySettings{}));
    return session;
}

bool DownloadUtils::enforceOffline() { return offlineFlag.load(); }

void DownloadUtils::setEnforceOffline(bool offline) { offlineFlag.store(offline); }

void DownloadUtils::setSleepFunction(SleepFunction sleep) {
    std::lock_guard lock(sleepMutex);
    sleepFunction() = std::move(sleep);
}

std::optional<std::string> DownloadUtils::huggingFaceToken() {
    if (auto found = tokenVariable()) return std::move(found->value);
    return std::nullopt;
}

net::HttpRequest DownloadUtils::hubRequest(const std::string& url) {
    net::HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::duration<double>(DownloadConfig::defaultConfig().timeout);
    if (auto token = tokenVariable()) {
        const bool control = std::any_of(token->value.begin(), token->value.end(), [](unsigned char c) {
            return c < 0x20 || c == 0x7f;
        });
        if (control) throw HuggingFaceDownloadError::invalidToken(token->name);
        request.header = {{"Authorization", "Bearer " + token->value}};
    }
    return request;
}

net::HttpResponse DownloadUtils::fetchWithAuth(const std::string& url) {
    if (enforceOffline()) throw OfflineError::networkDisabled("fetchWithAuth(" + url + ")");
    return sharedSession().get(hubRequest(url));
}

void DownloadUtils::validateJSONResponse(const std::string& body, const std::string& path) {
    if (!isValidUtf8(body)) return;
    const std::string trimmed = trimmedWhitespace(body);
    std::string lower = trimmed;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (trimmed.starts_with("<") || lower.find("<!doctype html") != std::string::npos) {
        throw HuggingFaceDownloadError::htmlErrorResponse(path, redactToken(firstCharacters(trimmed, 100)));
    }
}

bool DownloadUtils::isRateLimitStatus(int status) { return status == 429 || status == 503; }

bool DownloadUtils::isRetryableDownloadError(const std::exception& error) {
    if (const auto* transfer = dynamic_cast<const net::TransferError*>(&error)) {
        using C = net::TransferError::Code;
        return transfer->code() != C::cancelled && transfer->code() != C::other;
    }
    if (const auto* hub = dynamic_cast<const HuggingFaceDownloadError*>(&error)) {
        if (hub->kind() == HuggingFaceDownloadError::Case::rateLimited) return true;
        return hub->kind() == HuggingFaceDownloadError::Case::downloadFailed && hub->underlyingDomain() == "HTTP" &&
               hub->statusCode() >= 500 && hub->statusCode() <= 599;
    }
    return false;
}

void DownloadUtils::backOff(int attempt, double minBackoff, const std::string& what, const std::exception& error) {
    const double delay = minBackoff * std::pow(2.0, attempt - 1);
    char delayText[32];
    std::snprintf(delayText, sizeof delayText, "%.2f", delay);
    logger().warning(redactToken("Download attempt " + std::to_string(attempt) + " for " + what +
                                 " failed: " + error.what() + ". Retrying in " + delayText + "s."));
    SleepFunction sleep;
    {
        std::lock_guard lock(sleepMutex);
        sleep = sleepFunction();
    }
    sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay)));
}

void DownloadUtils::downloadFileWithRetry(const net::HttpRequest& request, const std::string& path, const fs::path& file,
                                          int64_t expectedSize, const net::ByteProgress& onProgress, int maxAttempts,
                                          double minBackoff) {
    for (int attempt = 1;; ++attempt) {
        try {
            const net::HttpResponse response = sharedSession().download(request, file, onProgress);
            if (DownloadUtils::isRateLimitStatus(response.statusCode)) {
                throw HuggingFaceDownloadError::rateLimited(response.statusCode, "Rate limited while downloading " + path);
            }
            if (!isSuccessStatus(response.statusCode)) {
                throw HuggingFaceDownloadError::downloadFailed(path, response.statusCode);
            }
            checkReceivedSize(file, path, expectedSize);
            return;
        } catch (const std::exception& error) {
            if (attempt >= maxAttempts || !isRetryableDownloadError(error)) throw;
            backOff(attempt, minBackoff, path, error);
        }
    }
}

std::string DownloadUtils::fetchHuggingFaceFile(const std::string& url, const std::string& description, int maxAttempts,
                                                double minBackoff) {
    if (enforceOffline()) throw OfflineError::networkDisabled("fetchHuggingFaceFile(" + description + ")");
    const net::HttpRequest request = hubRequest(url);
    for (int attempt = 1;; ++attempt) {
        try {
            net::HttpResponse response = sharedSession().get(request);
            if (DownloadUtils::isRateLimitStatus(response.statusCode)) {
                throw HuggingFaceDownloadError::rateLimited(response.statusCode,
                                                            "HTTP " + std::to_string(response.statusCode));
            }
            if (!isSuccessStatus(response.statusCode)) throw HuggingFaceDownloadError::invalidResponse();
            return std::move(response.body);
        } catch (const std::exception& error) {
            if (attempt >= std::max(maxAttempts, 1)) throw;
            backOff(attempt, minBackoff, description, error);
        }
    }
}

// MARK: repository download

void DownloadUtils::downloadRepo(Repo repo, const fs::path& destination, const std::optional<std::string>& variant,
                                 const ModelNames::NameSet& additionalModelNames,
                                 const ProgressHandler& progressHandler) {
    const std::string folderName = repo.folderName();
    if (enforceOffline()) throw OfflineError::networkDisabled("downloadRepo(" + folderName + ")");
    logger().info("Downloading " + folderName + " from HuggingFace...");
    const fs::path repoFolder = destination / folderName;
    fs::create_directories(repoFolder);
    const RepositoryLock lock(destination, folderName);
    removeLeftoverPartials(repoFolder);

    ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    const std::optional<std::string> subPath = repo.subPath();
    std::vector<std::string> prefixes;
    for (const std::string& name : required) prefixes.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");

    report(progressHandler, 0.0, DownloadPhase::listing());
    std::vector<HubListedFile> files = HubListing::listRepository(repo, HubListing(subPath, prefixes), subPath.value_or(""));
    if (subPath) {
        const auto missing = HubListing::missingCompanions(required, files);
        if (!missing.empty()) HubListing::appendRootFiles(repo, missing, files);
    }

    const int count = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(count) + " files to download");
    const int64_t totalBytes = totalListedBytes(files);
    int64_t completedBytes = 0;

    for (int i = 0; i < count; ++i) {
        const HubListedFile& file = files[i];
        const fs::path target = repoFolder / localPath(file.path, subPath);
        if (existsAt(target)) {
            completedBytes += std::max<int64_t>(file.size, 0);
            continue;
        }
        createDirectoryRobustly(target.parent_path(), destination);
        if (file.size == 0) {
            createEmptyFile(target);
            continue;
        }
        net::ByteProgress onBytes;
        if (progressHandler && totalBytes >= 1) {
            onBytes = [&, i](int64_t written, int64_t) {
                const double fraction = static_cast<double>(completedBytes + written) * 0.5 / static_cast<double>(totalBytes);
                report(progressHandler, std::min(0.5, fraction), DownloadPhase::downloading(i, count));
            };
        }
        PartialFile partial(target);
        const net::HttpRequest request =
            hubRequest(ModelRegistry::resolveModel(repo.remotePath(), percentEncodedPath(file.path)));
        downloadFileWithRetry(request, file.path, partial.path(), file.size, onBytes, 4, 1.0);
        partial.moveInto(target);

        completedBytes += std::max<int64_t>(file.size, 0);
        if ((i + 1) % 10 == 0 || i + 1 == count) {
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " files");
        }
        const double fraction = totalBytes >= 1 ? static_cast<double>(completedBytes) * 0.5 / static_cast<double>(totalBytes)
                                                : (i + 1) * 0.5 / count;
        report(progressHandler, fraction, DownloadPhase::downloading(i + 1, count));
    }

    for (const std::string& name : required) {
        if (!existsAt(repoFolder / name)) throw HuggingFaceDownloadError::modelNotFound(name);
    }
    logger().info("Downloaded all required models for " + folderName);
}

void DownloadUtils::downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& destination,
                                         const ProgressHandler& progressHandler, const SkipPredicate& shouldSkip) {
    const std::string folderName = repo.folderName();
    if (enforceOffline()) {
        throw OfflineError::networkDisabled("downloadSubdirectory(" + folderName + "/" + subdirectory + ")");
    }
    const RepositoryLock lock(destination, subdirectory);
    report(progressHandler, 0.0, DownloadPhase::listing());
    const std::vector<HubListedFile> files = HubListing::listSubdirectory(repo, subdirectory, shouldSkip);

    const int count = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(count) + " files in " + subdirectory);
    report(progressHandler, count == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, count));

    for (int k = 1; k <= count; ++k) {
        const HubListedFile& file = files[k - 1];
        const fs::path target = destination / file.path;
        const auto reportDone = [&] {
            report(progressHandler, static_cast<double>(k) / count, DownloadPhase::downloading(k, count));
        };
        if (existsAt(target)) {
            reportDone();
            continue;
        }
        fs::create_directories(target.parent_path());
        if (file.size == 0) {
            createEmptyFile(target);
        } else {
            PartialFile partial(target);
            downloadOnce(hubRequest(ModelRegistry::resolveModel(repo.remotePath(), percentEncodedPath(file.path))),
                         file.path, partial.path());
            checkReceivedSize(partial.path(), file.path, file.size);
            partial.moveInto(target);
        }
        reportDone();
        if (k % 5 == 0 || k == count) {
            logger().info("Downloaded " + std::to_string(k) + "/" + std::to_string(count) + " " + subdirectory + " files");
        }
    }
    logger().info("Downloaded " + subdirectory + " from " + folderName);
}

void DownloadUtils::createDirectoryRobustly(const fs::path& target, const fs::path& root) {
    const fs::path absoluteTarget = fs::absolute(target).lexically_normal();
    fs::path current = "/";
    for (const fs::path& component : absoluteTarget.relative_path()) {
        if (component.empty()) continue;
        current /= component;
        std::error_code ignored;
        const fs::file_status status = fs::status(current, ignored);
        if (fs::is_directory(status)) continue;
        if (!fs::exists(status)) {
            fs::create_directories(absoluteTarget);
            return;
        }
        if (!isAtOrBelow(current, root)) {
            throw fs::filesystem_error("A file blocks directory creation outside the models folder", current,
                                       std::make_error_code(std::errc::not_a_directory));
        }
        logger().warning("Removing file blocking directory creation: " + current.string());
        fs::remove(current);
        fs::create_directory(current);
    }
}

// MARK: loading and repair

std::map<std::string, std::shared_ptr<coreml::MLModel>> DownloadUtils::loadModels(
    Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory, coreml::MLComputeUnits computeUnits,
    const std::optional<std::string>& variant, const ProgressHandler& progressHandler) {
    const coreml::MLModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    std::map<std::string, std::shared_ptr<coreml::MLModel>> models;
    loadModelBundles(repo, modelNames, directory, variant, progressHandler,
                     [&](const std::string& name, const fs::path& bundle) {
                         models[name] = coreml::MLModel::load(bundle, configuration);
                     });
    return models;
}

void DownloadUtils::loadModelBundles(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                                     const std::optional<std::string>& variant, const ProgressHandler& progressHandler,
                                     const BundleLoader& load) {
    SystemInfo::logOnce(logger());
    // Without a lock (a read-only cache) only a complete cache loads: a download takes the lock
    // itself and fails with the file system's reason.
    const auto lock = RepositoryLock::unlessReadOnly(directory, repo.folderName());
    if (!lock) logger().info("The models folder " + directory.string() + " is read-only; loading without its lock");
    bool damaged = false;
    try {
        loadModelsOnce(repo, modelNames, directory, variant, progressHandler, load, damaged);
        return;
    } catch (const std::exception& error) {
        if (enforceOffline()) {
            logger().warning("Offline mode: load failed and re-download blocked. " + Error::plainTextOf(error));
            throw;
        }
        // Only a damaged cache is worth deleting; a hub or network failure would delete good files.
        if (!damaged) throw;
        logger().warning("First load failed: " + Error::plainTextOf(error));
        logger().info("Deleting cache and re-downloading\u2026");
    }
    const fs::path folder = directory / repo.folderName();
    std::error_code removal;
    const auto removed = fs::remove_all(folder, removal);
    if (removal) {
        logger().warning("Failed to delete cache: " + removal.message());
        logger().info("Will attempt to overwrite during re-download");
    } else if (removed > 0) {
        logger().info("Successfully deleted corrupted cache at " + folder.string());
    }
    bool damagedAgain = false;
    loadModelsOnce(repo, modelNames, directory, variant, progressHandler, load, damagedAgain);
}

void DownloadUtils::loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                                   const std::optional<std::string>& variant, const ProgressHandler& progressHandler,
                                   const BundleLoader& load, bool& damaged) {
    SystemInfo::logOnce(logger());
    fs::create_directories(directory);
    const std::string folderName = repo.folderName();
    const fs::path folder = directory / folderName;
    const ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    ModelNames::NameSet additional;
    for (const std::string& name : modelNames) {
        if (!required.contains(name)) additional.insert(name);
    }
    std::vector<std::string> missing;
    for (const ModelNames::NameSet* names : std::initializer_list<const ModelNames::NameSet*>{&required, &additional}) {
        for (const std::string& name : *names) {
            if (!existsAt(folder / name)) missing.push_back(name);
        }
    }
    std::sort(missing.begin(), missing.end());

    if (missing.empty()) {
        logger().info("Found " + folderName + " locally, no download needed");
        report(progressHandler, 0.5, DownloadPhase::downloading(0, 0));
    } else if (enforceOffline()) {
        logger().error("Offline mode: required models missing at " + folder.string() + ": " + listNotation(missing));
        throw OfflineError::modelMissing(folderName, missing);
    } else {
        logger().info("Models not found in cache at " + folder.string());
        downloadRepo(repo, directory, variant, additional, progressHandler);
    }

    const size_t total = modelNames.size();
    for (size_t i = 0; i < total; ++i) {
        const std::string& name = modelNames[i];
        const fs::path bundle = folder / name;
        damaged = true;
        if (!existsAt(bundle)) {
            throw ModelFileError(ModelFileError::Case::fileNoSuchFile, bundle, "Model file not found: " + name);
        }
        if (!fs::is_directory(bundle)) {
            throw ModelFileError(ModelFileError::Case::fileReadCorruptFile, bundle, "Model path is not a directory: " + name);
        }
        if (!existsAt(bundle / "coremldata.bin")) {
            logger().error("Missing coremldata.bin in " + name);
            throw ModelFileError(ModelFileError::Case::fileReadCorruptFile, bundle / "coremldata.bin",
                                 "Missing coremldata.bin in model: " + name);
        }
        damaged = false;
        report(progressHandler, 0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(total),
               DownloadPhase::compiling(name));
        const auto start = std::chrono::steady_clock::now();
        damaged = true;
        load(name, bundle);
        damaged = false;
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
        logger().info("Compiled model " + name + " in " + formatMilliseconds(elapsed.count()) + " ms :: " +
                      SystemInfo::summary());
    }
    report(progressHandler, 1.0, DownloadPhase::compiling(""));
}

void DownloadUtils::clearModelCache(Repo repo, const fs::path& directory) {
    std::error_code ignored;
    fs::remove_all(directory / repo.folderName(), ignored);
}

void DownloadUtils::clearAllModelCaches() {
    std::error_code ignored;
    fs::remove_all(Folders::applicationSupport() / "Vocalith" / "Models", ignored);
    fs::remove_all(Folders::cacheRoot(), ignored);
    logger().info("All model caches cleared");
}

}  // namespace vocalith
