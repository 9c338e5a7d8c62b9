/*
 * Runs HTTP GET requests through libcurl's easy interface, putting the body in a string (get) or a
 * file (download). Both fill a Sink and pass it to perform, which sets up one handle per request:
 * redirects only to http and https, a proxy picked from the settings by the URL's scheme, and a
 * timeout counted from the last bytes that moved. A failed transfer becomes a TransferError by
 * libcurl code, and a failed write a filesystem_error; HTTP status codes, error codes included,
 * are returned, not thrown.
 */
#include "Platform/Net/HttpClient.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

namespace net {

namespace {

void initialiseCurlOnce() {
    static std::once_flag once;
    // curl_global_init is not thread-safe, so call_once runs it once even when several threads
    // start transfers together.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

TransferError::Code classify(CURLcode code, long osErrno) {
    using C = TransferError::Code;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return C::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return C::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
        // A refusal points at the host; an unreachable or down network means the machine has no
        // route at all.
        return (osErrno == ENETUNREACH || osErrno == ENETDOWN) ? C::notConnectedToInternet
                                                                : C::cannotConnectToHost;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return C::networkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return C::secureConnectionFailed;
    case CURLE_REMOTE_FILE_NOT_FOUND: return C::resourceUnavailable;
    case CURLE_ABORTED_BY_CALLBACK: return C::cancelled;
    default: return C::other;
    }
}

std::string proxyText(const ProxyEndpoint& proxy) {
    return "http://" + proxy.host + ":" + std::to_string(proxy.port);
}

// Where a write callback sends the body, and how far it has come.
struct Sink {
    // get sets `memory` and download sets `file`; writeBody uses the string whenever it is set.
    std::string* memory = nullptr;
    std::FILE* file = nullptr;
    const ByteProgress* onProgress = nullptr;
    CURL* handle = nullptr;
    int64_t written = 0;
    int writeError = 0;  // errno of a failed write to the file
    // The timeout counts from the last bytes that moved, so a long transfer that keeps going
    // is never cut off, while a stalled one is.
    std::chrono::steady_clock::duration idleLimit{};
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    curl_off_t lastTotal = 0;
    bool idleTimedOut = false;
};

int watchIdleTime(void* user, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                  curl_off_t uploaded) {
    auto& sink = *static_cast<Sink*>(user);
    // The counters are summed only to see whether anything moved: any change, a total becoming
    // known included, restarts the idle clock. With a 30 s limit, 31 s of unchanged counters
    // returns 1, and libcurl aborts the transfer.
    const curl_off_t total = downloadTotal + downloaded + uploadTotal + uploaded;
    const auto now = std::chrono::steady_clock::now();
    if (total != sink.lastTotal) {
        sink.lastTotal = total;
        sink.lastActivity = now;
        return 0;
    }
    if (now - sink.lastActivity > sink.idleLimit) {
        sink.idleTimedOut = true;
        return 1;
    }
    return 0;
}

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    const size_t bytes = size * count;
    if (sink.memory != nullptr) {
        sink.memory->append(data, bytes);
    } else if (errno = 0; std::fwrite(data, 1, bytes, sink.file) != bytes) {
        sink.writeError = errno != 0 ? errno : EIO;
        return 0;
    }
    sink.written += static_cast<int64_t>(bytes);
    if (sink.onProgress != nullptr && *sink.onProgress) {
        // The expected length is -1 when the server sent none, and the callback then gets -1 as
        // its total.
        curl_off_t expected = -1;
        curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
        (*sink.onProgress)(sink.written, expected < 0 ? -1 : static_cast<int64_t>(expected));
    }
    return bytes;
}

HttpResponse perform(const HttpRequest& request, const ProxySettings& proxies, Sink& sink) {
    initialiseCurlOnce();
    CurlHandle handle(curl_easy_init());
    if (!handle) throw TransferError(TransferError::Code::other, "Could not create a transfer handle");
    CURL* curl = handle.get();
    sink.handle = curl;
    char errorText[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for its name-lookup timeouts, as a multithreaded program
    // needs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout);
    sink.idleLimit = timeout;
    // At least 1 ms, since libcurl reads a connect timeout of 0 as its own default.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(timeout.count(), 1)));
    // Progress callbacks are off by default, and watchIdleTime runs only with them on.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watchIdleTime);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Credentials are not passed on to another host that a redirect leads to.
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

    // An empty proxy text turns off the transport's own use of proxy variables.
    const std::string httpsProxy = proxies.https ? proxyText(*proxies.https) : std::string();
    const std::string httpProxy = proxies.http ? proxyText(*proxies.http) : std::string();
    const bool secure = request.url.rfind("https:", 0) == 0;
    curl_easy_setopt(curl, CURLOPT_PROXY, secure ? httpsProxy.c_str() : httpProxy.c_str());
    // An empty no-proxy list lets no host bypass the chosen proxy, whatever the environment says.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");

    // At most one extra header line; the list lives until perform returns, past the transfer that
    // reads it.
    HeaderList headers;
    if (request.header) {
        const std::string line = request.header->first + ": " + request.header->second;
        headers.reset(curl_slist_append(nullptr, line.c_str()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    }

    const CURLcode result = curl_easy_perform(curl);
    // The write's own cause (a full disk says so) rather than a generic input/output error.
    if (sink.writeError != 0) {
        throw std::filesystem::filesystem_error("Could not write downloaded data",
                                                std::error_code(sink.writeError, std::generic_category()));
    }
    if (result != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
        const std::string detail = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
        // An abort by watchIdleTime would otherwise classify as cancelled, so the flag turns it
        // into a timeout.
        if (sink.idleTimedOut) throw TransferError(TransferError::Code::timedOut, "The request timed out.");
        throw TransferError(classify(result, osErrno), detail);
    }
    long status = 0;
    // The status goes back unchecked, error codes included; the callers fill in the body.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{static_cast<int>(status), {}};
}

}  // namespace

TransferError::TransferError(Code code, std::string message) : Error(std::move(message)), code_(code) {}

std::string_view TransferError::caseName(Code code) {
    switch (code) {
    case Code::timedOut: return "timedOut";
    case Code::cannotConnectToHost: return "cannotConnectToHost";
    case Code::cannotFindHost: return "cannotFindHost";
    case Code::networkConnectionLost: return "networkConnectionLost";
    case Code::notConnectedToInternet: return "notConnectedToInternet";
    case Code::secureConnectionFailed: return "secureConnectionFailed";
    case Code::resourceUnavailable: return "resourceUnavailable";
    case Code::cancelled: return "cancelled";
    case Code::other: return "other";
    }
    // Reached only by a value outside the enumerators.
    return "other";
}

std::string TransferError::plainText() const { return caseWithString(caseName(code_), description()); }

HttpClient::HttpClient(ProxySettings proxies) : proxies_(std::move(proxies)) {}

HttpResponse HttpClient::get(const HttpRequest& request) const {
    std::string body;
    Sink sink;
    sink.memory = &body;
    HttpResponse response = perform(request, proxies_, sink);
    // The body is moved in after perform, whose response carries an empty one.
    response.body = std::move(body);
    return response;
}

HttpResponse HttpClient::download(const HttpRequest& request, const std::filesystem::path& file,
                                  const ByteProgress& onProgress) const {
    // "wb" truncates an existing file; errno from fopen gives the cause when opening fails.
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(file.c_str(), "wb"));
    if (!out) {
        throw std::filesystem::filesystem_error("Could not open download file", file,
                                                std::error_code(errno, std::generic_category()));
    }
    Sink sink;
    sink.file = out.get();
    sink.onProgress = &onProgress;
    HttpResponse response = perform(request, proxies_, sink);
    // Flushing here surfaces a failure to write the last buffered bytes, which the closer,
    // discarding fclose's result, would lose. A transfer that throws leaves the partly written
    // file in place.
    if (std::fflush(out.get()) != 0) {
        throw std::filesystem::filesystem_error("Could not write download file", file,
                                                std::error_code(errno, std::generic_category()));
    }
    return response;
}

}  // namespace net
