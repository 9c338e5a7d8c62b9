/*
 * Builds, sends and judges single requests to the hub, and retries them. Process-wide state is an
 * atomic offline flag, a replaceable sleep function guarded by a mutex, and the logger and
 * transport, each made on first use. Downloads go through `downloadFile` inside `retrying`, which
 * calls `backOff` between failed attempts and retries only what `isRetryableDownloadError`
 * accepts. `fetchHuggingFaceFile` follows the same loop for bodies kept in memory, but retries
 * every failure. Any text that may reach a log or an error message first passes through
 * `redactToken`.
 */
#include "Vocalith/HubRequests.hpp"

#include "Vocalith/ModelRegistry.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

namespace vocalith {

namespace fs = std::filesystem;

namespace {

// Atomic, so the offline switch can be flipped on one thread while downloads read it on others.
std::atomic<bool> offlineFlag{false};

// Guards only the copy in or out of the sleep function, never the sleep itself.
std::mutex sleepMutex;
// A function-local static, so the default real sleep exists before any caller can replace or use
// it.
HubRequests::SleepFunction& sleepFunction() {
    static HubRequests::SleepFunction sleep = [](std::chrono::nanoseconds wait) { std::this_thread::sleep_for(wait); };
    return sleep;
}

// The variable's name is kept beside its value so an invalid token can be reported by name,
// without its value.
struct TokenVariable {
    std::string name;
    std::string value;
};

// The first token variable with a non-empty value, and its name.
std::optional<TokenVariable> tokenVariable() {
    // The order of this list is the precedence: the first variable set to a non-empty value wins,
    // and later ones are not read.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return TokenVariable{name, value};
    }
    return std::nullopt;
}

// The access token never reaches a log line or an error text, even when a server echoes it.
std::string redactToken(std::string text) {
    const auto token = HubRequests::huggingFaceToken();
    if (!token) return text;
    // The search resumes three bytes past each replacement, after the inserted "***", so the
    // marker is never rescanned. The loop ends when no copy of the token is left.
    for (size_t at = text.find(*token); at != std::string::npos; at = text.find(*token, at + 3)) {
        text.replace(at, token->size(), "***");
    }
    return text;
}

// The first `count` UTF-8 characters of a text.
std::string firstCharacters(std::string_view text, size_t count) {
    size_t end = 0;
    // Each step takes one lead byte and then every following continuation byte (10xxxxxx). For
    // example, "é" (two bytes) counts as one character, so a cut never splits a character.
    for (size_t seen = 0; end < text.size() && seen < count; ++seen) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return std::string(text.substr(0, end));
}

std::string trimmedWhitespace(std::string_view text) {
    const char* space = " \t\n\r\v\f";
    const size_t first = text.find_first_not_of(space);
    // An all-whitespace or empty text becomes empty.
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The length comes only from the lead byte's high bits: 0xxxxxxx is 1, 110xxxxx 2,
        // 1110xxxx 3, 11110xxx 4. Any other lead byte, or a sequence running past the end, fails.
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
    // Letters, digits, these unreserved and sub-delimiter characters, ":", "@" and "/" pass
    // through unchanged. Keeping "/" leaves sub-folders as separate path segments, so "a b/c.json"
    // becomes "a%20b/c.json".
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/";
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || allowed.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            char escaped[4];
            // Four bytes: "%", two upper-case hex digits and the terminating NUL.
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        }
    }
    return out;
}

bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

// A body cut short (or padded) is a lost connection: retried, never cached.
void checkReceivedSize(const fs::path& file, const std::string& path, int64_t expectedSize) {
    // A negative expected size means the length is unknown, so no check is made.
    if (expectedSize < 0) return;
    const auto received = static_cast<int64_t>(fs::file_size(file));
    if (received == expectedSize) return;
    throw net::TransferError(net::TransferError::Code::networkConnectionLost,
                             "Received " + std::to_string(received) + " bytes of " + path + ", expected " +
                                 std::to_string(expectedSize));
}

// The retry predicate of `fetchHuggingFaceFile`: every failure is retried until attempts run out.
bool retryAnything(const std::exception&) { return true; }

}  // namespace

const AppLogger& HubRequests::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

const net::HttpClient& HubRequests::sharedSession() {
    // Proxy settings are read once, when the session is first used. Later changes to them do not
    // reach this session.
    static const net::HttpClient session(ModelRegistry::configureProxySettings().value_or(net::ProxySettings{}));
    return session;
}

bool HubRequests::enforceOffline() { return offlineFlag.load(); }

void HubRequests::setEnforceOffline(bool offline) { offlineFlag.store(offline); }

void HubRequests::setSleepFunction(SleepFunction sleep) {
    std::lock_guard lock(sleepMutex);
    sleepFunction() = std::move(sleep);
}

std::optional<std::string> HubRequests::huggingFaceToken() {
    if (auto found = tokenVariable()) return std::move(found->value);
    return std::nullopt;
}

net::HttpRequest HubRequests::hubRequest(const std::string& url) {
    net::HttpRequest request;
    request.url = url;
    // The default timeout is 1800 seconds.
    request.timeout = std::chrono::duration<double>(DownloadConfig::defaultConfig().timeout);
    // The environment is read again on every request, so a token set or changed later is picked
    // up.
    if (auto token = tokenVariable()) {
        const bool control = std::any_of(token->value.begin(), token->value.end(), [](unsigned char c) {
            return c < 0x20 || c == 0x7f;
        });
        if (control) throw HuggingFaceDownloadError::invalidToken(token->name);
        request.header = {{"Authorization", "Bearer " + token->value}};
    }
    return request;
}

net::HttpRequest HubRequests::fileRequest(Repo repo, const std::string& path) {
    return hubRequest(ModelRegistry::resolveModel(repo.remotePath(), percentEncodedPath(path)));
}

net::HttpResponse HubRequests::fetchWithAuth(const std::string& url) {
    // Fails before any request is built, so no token is read and nothing reaches the network.
    if (enforceOffline()) throw OfflineError::networkDisabled("fetchWithAuth(" + url + ")");
    return sharedSession().get(hubRequest(url));
}

void HubRequests::validateJSONResponse(const std::string& body, const std::string& path) {
    // A body that fails the UTF-8 check is not judged here and passes through.
    if (!isValidUtf8(body)) return;
    const std::string trimmed = trimmedWhitespace(body);
    std::string lower = trimmed;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // An answer counts as HTML when it starts with "<" after trimming, or when it holds "<!doctype
    // html" in any letter case. Only the first 100 characters go into the error, redacted.
    if (trimmed.starts_with("<") || lower.find("<!doctype html") != std::string::npos) {
        throw HuggingFaceDownloadError::htmlErrorResponse(path, redactToken(firstCharacters(trimmed, 100)));
    }
}

bool HubRequests::isRateLimitStatus(int status) { return status == 429 || status == 503; }

bool HubRequests::isRetryableDownloadError(const std::exception& error) {
    if (const auto* transfer = dynamic_cast<const net::TransferError*>(&error)) {
        using C = net::TransferError::Code;
        // Every transfer failure is retried except a cancellation and the catch-all code.
        return transfer->code() != C::cancelled && transfer->code() != C::other;
    }
    if (const auto* hub = dynamic_cast<const HuggingFaceDownloadError*>(&error)) {
        if (hub->kind() == HuggingFaceDownloadError::Case::rateLimited) return true;
        // Only HTTP 5xx download failures are retried. Other statuses, such as 404, fail at once.
        return hub->kind() == HuggingFaceDownloadError::Case::downloadFailed && hub->underlyingDomain() == "HTTP" &&
               hub->statusCode() >= 500 && hub->statusCode() <= 599;
    }
    return false;
}

void HubRequests::backOff(int attempt, double minBackoff, const std::string& what, const std::exception& error) {
    // The wait doubles with each attempt. For example, with minBackoff 1.0, attempt 3 waits 1.0 ×
    // 2² = 4.00 s.
    const double delay = minBackoff * std::pow(2.0, attempt - 1);
    char delayText[32];
    std::snprintf(delayText, sizeof delayText, "%.2f", delay);
    logger().warning(redactToken("Download attempt " + std::to_string(attempt) + " for " + what +
                                 " failed: " + error.what() + ". Retrying in " + delayText + "s."));
    // The function is copied under the lock and called after it is released. A long sleep
    // therefore never blocks `setSleepFunction` or another thread's back-off.
    SleepFunction sleep;
    {
        std::lock_guard lock(sleepMutex);
        sleep = sleepFunction();
    }
    sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay)));
}

void HubRequests::downloadFile(const net::HttpRequest& request, const std::string& path, const fs::path& file,
                               int64_t expectedSize, const net::ByteProgress& onProgress) {
    const net::HttpResponse response = sharedSession().download(request, file, onProgress);
    // Checked before the general 2xx test, because 429 and 503 also lie outside 2xx and would
    // otherwise become `downloadFailed`.
    if (isRateLimitStatus(response.statusCode)) {
        throw HuggingFaceDownloadError::rateLimited(response.statusCode, "Rate limited while downloading " + path);
    }
    if (!isSuccessStatus(response.statusCode)) throw HuggingFaceDownloadError::downloadFailed(path, response.statusCode);
    // The length is compared only after a successful status.
    checkReceivedSize(file, path, expectedSize);
}

template <class Attempt>
auto HubRequests::retrying(int maxAttempts, double minBackoff, const std::string& what,
                           bool (*retryable)(const std::exception&), const Attempt& attempt) {
    // `number` counts attempts from 1. The loop ends only by returning a result or by rethrowing.
    for (int number = 1;; ++number) {
        try {
            return attempt();
        } catch (const std::exception& error) {
            // With `maxAttempts` at 1 or less, the first failure is rethrown at once. The bare
            // `throw` keeps the error's dynamic type for callers.
            if (number >= maxAttempts || !retryable(error)) throw;
            backOff(number, minBackoff, what, error);
        }
    }
}

void HubRequests::downloadFileWithRetry(const net::HttpRequest& request, const std::string& path, const fs::path& file,
                                        int64_t expectedSize, const net::ByteProgress& onProgress, int maxAttempts,
                                        double minBackoff) {
    retrying(maxAttempts, minBackoff, path, isRetryableDownloadError,
             [&] { downloadFile(request, path, file, expectedSize, onProgress); });
}

std::string HubRequests::fetchHuggingFaceFile(const std::string& url, const std::string& description, int maxAttempts,
                                              double minBackoff) {
    // The offline check runs once, before the first attempt, not again between retries.
    if (enforceOffline()) throw OfflineError::networkDisabled("fetchHuggingFaceFile(" + description + ")");
    const net::HttpRequest request = hubRequest(url);
    return retrying(maxAttempts, minBackoff, description, retryAnything, [&] {
        net::HttpResponse response = sharedSession().get(request);
        if (isRateLimitStatus(response.statusCode)) {
            throw HuggingFaceDownloadError::rateLimited(response.statusCode, "HTTP " + std::to_string(response.statusCode));
        }
        // Any other non-2xx status becomes `invalidResponse`. Since `retryAnything` accepts it, a
        // 404 is still tried `maxAttempts` times.
        if (!isSuccessStatus(response.statusCode)) throw HuggingFaceDownloadError::invalidResponse();
        return std::move(response.body);
    });
}

}  // namespace vocalith
