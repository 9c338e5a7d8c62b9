#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vocalith::testing {

// A model hub on 127.0.0.1 (port chosen by the system) for tests: it serves repositories as the
// public hub does ("/api/models/<owner>/<name>/tree/main[/<folder>]" listings as JSON arrays of
// {"path", "type", "size"}, files under "/<owner>/<name>/resolve/main/<path>"), records every
// request, and answers chosen requests with faults. Point the library at it with
// `REGISTRY_URL=<baseURL()>`.
class TestHub {
public:
    // Where held answers wait until the test opens it. The hub opens its gates when it goes away,
    // so a test that fails early never leaves a request hanging.
    class Gate {
    public:
        // Blocks until a held request has reached the gate; false when none came within `limit`.
        bool waitUntilReached(std::chrono::seconds limit = std::chrono::seconds(30));
        // Lets every held request (and any later one) answer.
        void open();

    private:
        friend class TestHub;
        void hold();

        std::mutex mutex_;
        std::condition_variable changed_;
        bool reached_ = false;
        bool open_ = false;
    };

    // What a faulty answer does instead of the normal one.
    struct Fault {
        enum class Kind {
            respond,         // the given status, body and content type
            dropConnection,  // announces the full length, sends half the body, closes the connection
            slowBody,        // the normal answer, sent in small pieces with a pause before each
            held,            // the normal answer, once the gate is open
        };
        Kind kind = Kind::respond;
        int status = 500;
        std::string body;
        std::string contentType = "text/plain";
        std::chrono::milliseconds pause{0};
        // How many matching requests get the fault; negative: all of them.
        int times = 1;
        std::shared_ptr<Gate> gate;

        static Fault httpStatus(int code, int times = 1, std::string body = {});
        static Fault html(std::string page, int times = 1);
        static Fault json(std::string body, int times = -1);
        static Fault dropConnection(int times = 1);
        static Fault slowBody(std::chrono::milliseconds pause, int times = -1);
        static Fault held(std::shared_ptr<Gate> gate, int times = 1);
    };

    struct Request {
        std::string path;    // decoded request path, as the server routes it
        std::string target;  // the request line's target as sent
        std::optional<std::string> authorization;
        std::multimap<std::string, std::string> headers;
    };

    TestHub();
    ~TestHub();
    TestHub(const TestHub&) = delete;
    TestHub& operator=(const TestHub&) = delete;

    std::string baseURL() const;
    int port() const { return port_; }

    // Serves every file below `folder` as repository `remotePath` ("Owner/name"), adding to what
    // the repository already holds.
    void serveFolder(const std::string& remotePath, const std::filesystem::path& folder);
    void addFile(const std::string& remotePath, const std::string& path, std::string contents);

    // Faults for one request path (e.g. "/api/models/Owner/name/tree/main"), used in order.
    void injectFault(const std::string& requestPath, Fault fault);

    std::vector<Request> requests() const;
    size_t requestCount(const std::string& path) const;
    void clearRequests();

    // Request paths of a repository's listing and of one of its files.
    static std::string listingPath(const std::string& remotePath, const std::string& folder = "");
    static std::string filePath(const std::string& remotePath, const std::string& path);

private:
    struct Answer;
    std::optional<Fault> takeFault(const std::string& path);
    Answer answerFor(const std::string& path) const;
    std::string listing(const std::string& remotePath, const std::string& folder) const;

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, std::string>> repositories_;
    std::map<std::string, std::vector<Fault>> faults_;
    std::vector<std::shared_ptr<Gate>> gates_;
    std::vector<Request> requests_;
};

}  // namespace vocalith::testing
