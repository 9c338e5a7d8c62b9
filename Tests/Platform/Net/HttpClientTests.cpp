/*
 * Tests the HTTP client against a local TestHub server. GETs must return status and body and carry
 * only the header the request names. Downloads stream into a file with rising progress counts, and
 * a full device surfaces as a filesystem error. Transport failures map to distinct TransferError
 * codes, proxy variables in the environment are ignored, and an explicitly configured proxy
 * carries the request.
 */
#include "Platform/Net/HttpClient.hpp"

#include "Support/ScopedEnvironment.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TestHub.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

using net::HttpClient;
using net::HttpRequest;
using net::TransferError;
using vocalith::testing::ScopedEnvironment;
using testsupport::ScratchFolder;
using vocalith::testing::TestHub;

namespace {

const std::string repo = "Owner/repo";

// Reads in binary mode so the downloaded bytes compare exactly with what the hub served.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The timeout is given in seconds as a double, so 0.2 becomes a 200 ms duration.
HttpRequest requestFor(const TestHub& hub, const std::string& path, double timeoutSeconds = 10) {
    HttpRequest request;
    request.url = hub.baseURL() + path;
    request.timeout = std::chrono::duration<double>(timeoutSeconds);
    return request;
}

// A port on 127.0.0.1 that nothing listens on: bound, never listened, then closed.
int closedPort() {
    // The zeroed address has port 0, so bind lets the kernel pick a free port, which getsockname
    // then reads back; once the socket closes nothing listens there and a connect is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Returns the code of the TransferError the body throws; if the body returns normally the test
// gets a non-fatal failure and the result is other.
TransferError::Code codeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const TransferError& error) {
        return error.code();
    }
    ADD_FAILURE() << "no transfer error";
    return TransferError::Code::other;
}

}  // namespace

TEST(HttpClientTest, GetReturnsStatusAndBodyAndSendsOnlyTheGivenHeader) {
    TestHub hub;
    hub.addFile(repo, "a.txt", "hello");
    const HttpClient client;
    HttpRequest request = requestFor(hub, TestHub::filePath(repo, "a.txt"));
    request.header = {{"Authorization", "Bearer secret"}};
    const auto ok = client.get(request);
    EXPECT_EQ(ok.statusCode, 200);
    EXPECT_EQ(ok.body, "hello");

    const auto missing = client.get(requestFor(hub, TestHub::filePath(repo, "nope")));
    EXPECT_EQ(missing.statusCode, 404);

    // The hub records both requests in order; the second, made without a header, must not carry
    // the first one's Authorization.
    const auto seen = hub.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].authorization, "Bearer secret");
    EXPECT_FALSE(seen[1].authorization);
}

TEST(HttpClientTest, DownloadWritesTheBodyAndReportsGrowingByteCounts) {
    TestHub hub;
    const std::string body(4096, 'x');
    hub.addFile(repo, "big.bin", body);
    // Slowing the body spreads it over time, so the progress callback is expected to fire at least
    // twice.
    hub.injectFault(TestHub::filePath(repo, "big.bin"), TestHub::Fault::slowBody(std::chrono::milliseconds(25)));
    ScratchFolder folder;
    std::vector<std::pair<int64_t, int64_t>> progress;
    const auto response = HttpClient().download(requestFor(hub, TestHub::filePath(repo, "big.bin")), folder / "out",
                                                [&](int64_t written, int64_t expected) { progress.emplace_back(written, expected); });
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(readAll(folder / "out"), body);
    ASSERT_GE(progress.size(), 2u);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
    // The last report must be the whole body, 4096 bytes written against 4096 expected.
    EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>{4096, 4096}));
}

// A full disk says so: the failed write keeps its own cause.
TEST(HttpClientTest, AFullDiskIsReportedAsNoSpaceLeft) {
    TestHub hub;
    hub.addFile(repo, "big.bin", std::string(1 << 20, 'x'));
    try {
        HttpClient().download(requestFor(hub, TestHub::filePath(repo, "big.bin")), "/dev/full");
        ADD_FAILURE() << "written to a full device";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device) << error.what();
    }
}

TEST(HttpClientTest, TransportFailuresAreClassified) {
    TestHub hub;
    hub.addFile(repo, "f", std::string(2048, 'y'));
    const std::string file = TestHub::filePath(repo, "f");
    const HttpClient client;

    hub.injectFault(file, TestHub::Fault::dropConnection());
    EXPECT_EQ(codeOf([&] { client.get(requestFor(hub, file)); }), TransferError::Code::networkConnectionLost);

    // A 1.5 s pause against a 0.2 s timeout must end as timedOut.
    hub.injectFault(file, TestHub::Fault::slowBody(std::chrono::milliseconds(1500), 1));
    EXPECT_EQ(codeOf([&] { client.get(requestFor(hub, file, 0.2)); }), TransferError::Code::timedOut);

    hub.injectFault(file, TestHub::Fault::slowBody(std::chrono::milliseconds(150), 1));
    // Since this succeeds, the timeout limits each wait for data, not the transfer as a whole.
    EXPECT_EQ(client.get(requestFor(hub, file, 0.4)).body.size(), 2048u);  // 4 pieces: longer in all than the timeout

    HttpRequest refused;
    // No timeout is set here, so the request keeps its default while connecting to the port
    // closedPort found free.
    refused.url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
    EXPECT_EQ(codeOf([&] { client.get(refused); }), TransferError::Code::cannotConnectToHost);
}

TEST(HttpClientTest, ProxyVariablesOfTheEnvironmentAreNotUsedBehindTheClientsBack) {
    TestHub hub;
    hub.addFile(repo, "a.txt", "direct");
    ScopedEnvironment env;
    // Every proxy variable, in both cases, points at a port nobody listens on; if the client used
    // any of them the get would fail instead of returning the hub's body.
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedPort());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        env.set(name, deadProxy);
    }
    EXPECT_EQ(HttpClient().get(requestFor(hub, TestHub::filePath(repo, "a.txt"))).body, "direct");
}

TEST(HttpClientTest, ConfiguredProxyCarriesTheRequest) {
    TestHub proxy;
    const HttpClient client(net::ProxySettings{std::nullopt, net::ProxyEndpoint{"127.0.0.1", proxy.port()}});
    HttpRequest request;
    // The URL names a host other than the proxy hub, which must record the full URL as the request
    // target, the form an HTTP forward proxy receives.
    request.url = "http://model-hub.test/Owner/repo/resolve/main/a.txt";
    request.timeout = std::chrono::duration<double>(10);
    client.get(request);
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, request.url);
}
