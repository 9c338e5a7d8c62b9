/*
 * Serves in-memory repositories over HTTP with cpp-httplib on a local port. Every request is
 * logged before routing; then the one GET route takes the next fault queued for the exact request
 * path, or else builds the normal answer from the repositories map, either a JSON listing or a
 * file's bytes. One mutex guards repositories, faults, gates and the request log, since handlers
 * run on server threads while the test adds files and reads the log. Held faults block a server
 * thread on a Gate until the test or the destructor opens it.
 */
#include "Support/TestHub.hpp"

#include "Base/Json.hpp"

#include <httplib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vocalith::testing {

namespace {

constexpr std::string_view apiPrefix = "/api/models/";
constexpr std::string_view treeMarker = "/tree/main";
constexpr std::string_view resolveMarker = "/resolve/main/";
constexpr size_t slowPiece = 512;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

// The defaults are the not-found answer, so each bare `return {}` in answerFor gives a plain-text
// 404.
struct TestHub::Answer {
    int status = 404;
    std::string body = "Entry not found";
    std::string contentType = "text/plain";
};

TestHub::Fault TestHub::Fault::httpStatus(int code, int times, std::string body) {
    Fault fault;
    fault.status = code;
    // An empty body is replaced by a generated one, so code 503 gives "error 503".
    fault.body = body.empty() ? "error " + std::to_string(code) : std::move(body);
    fault.times = times;
    return fault;
}

TestHub::Fault TestHub::Fault::html(std::string page, int times) {
    Fault fault;
    fault.status = 200;
    fault.body = std::move(page);
    fault.contentType = "text/html";
    fault.times = times;
    return fault;
}

TestHub::Fault TestHub::Fault::json(std::string body, int times) {
    Fault fault;
    fault.status = 200;
    fault.body = std::move(body);
    fault.contentType = "application/json";
    fault.times = times;
    return fault;
}

TestHub::Fault TestHub::Fault::dropConnection(int times) {
    Fault fault;
    fault.kind = Kind::dropConnection;
    fault.times = times;
    return fault;
}

TestHub::Fault TestHub::Fault::slowBody(std::chrono::milliseconds pause, int times) {
    Fault fault;
    fault.kind = Kind::slowBody;
    fault.pause = pause;
    fault.times = times;
    return fault;
}

TestHub::Fault TestHub::Fault::held(std::shared_ptr<Gate> gate, int times) {
    Fault fault;
    fault.kind = Kind::held;
    fault.gate = std::move(gate);
    fault.times = times;
    return fault;
}

bool TestHub::Gate::waitUntilReached(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return reached_; });
}

void TestHub::Gate::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    changed_.notify_all();
}

// Runs on a server thread: marks the gate reached and wakes waitUntilReached, then waits on the
// same condition variable until open() sets open_; the predicate keeps spurious wakeups from
// releasing it early.
void TestHub::Gate::hold() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
}

TestHub::TestHub() : server_(std::make_unique<httplib::Server>()) {
    // Every request is recorded before routing, also those no route takes (a proxy's absolute form).
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        Request record{request.path, request.target, std::nullopt, {}};
        for (const auto& [name, value] : request.headers) record.headers.emplace(name, value);
        if (request.has_header("Authorization")) record.authorization = request.get_header_value("Authorization");
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(record));
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        std::optional<Fault> fault = takeFault(request.path);
        // A held fault only delays: once the gate opens the fault is dropped, so the request gets
        // its normal answer below.
        if (fault && fault->kind == Fault::Kind::held) {
            fault->gate->hold();
            fault.reset();
        }
        if (fault && fault->kind == Fault::Kind::respond) {
            response.status = fault->status;
            response.set_content(fault->body, fault->contentType.c_str());
            return;
        }
        const Answer answer = answerFor(request.path);
        response.status = answer.status;
        if (!fault) {
            response.set_content(answer.body, answer.contentType.c_str());
            return;
        }
        // A fault left here is dropConnection or slowBody; both keep the normal status, so a
        // missing file still gets 404, and stream the normal body through a provider that shares
        // it by shared_ptr.
        auto body = std::make_shared<std::string>(answer.body);
        if (fault->kind == Fault::Kind::dropConnection) {
            response.set_content_provider(body->size(), answer.contentType,
                                          [body](size_t offset, size_t, httplib::DataSink& sink) {
                                              // Only the first call writes, half the body (a
                                              // 10-byte body sends 5 bytes); the next call, at a
                                              // nonzero offset, returns false and aborts the
                                              // response short of the announced length. A body
                                              // under 2 bytes sends nothing.
                                              if (offset > 0 || body->size() < 2) return false;
                                              sink.write(body->data(), body->size() / 2);
                                              return true;
                                          });
            return;
        }
        const auto pause = fault->pause;
        response.set_content_provider(body->size(), answer.contentType,
                                      [body, pause](size_t offset, size_t length, httplib::DataSink& sink) {
                                          // Each call pauses, then sends at most slowPiece bytes
                                          // from the offset; httplib calls again at the advanced
                                          // offset until the length is sent, so 1,300 bytes go out
                                          // as 512, 512 and 276.
                                          std::this_thread::sleep_for(pause);
                                          sink.write(body->data() + offset, std::min(length, slowPiece));
                                          return true;
                                      });
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    // A port of zero or below means binding failed.
    if (port_ <= 0) throw std::runtime_error("test hub could not bind to 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Polls in 1 ms steps for about five seconds at most, so the constructor returns only once the
    // server is running.
    for (int waited = 0; !server_->is_running(); ++waited) {
        if (waited > 5000) throw std::runtime_error("test hub did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TestHub::~TestHub() {
    {
        // Held handlers block server threads; opening every gate before stop() lets them finish so
        // the join can return.
        std::lock_guard lock(mutex_);
        for (const auto& gate : gates_) gate->open();
    }
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string TestHub::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestHub::serveFolder(const std::string& remotePath, const std::filesystem::path& folder) {
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        if (!item.is_regular_file()) continue;
        // generic_string gives '/' separators, so the stored key matches the path part of a
        // resolve URL.
        addFile(remotePath, std::filesystem::relative(item.path(), folder).generic_string(), readFile(item.path()));
    }
}

void TestHub::addFile(const std::string& remotePath, const std::string& path, std::string contents) {
    std::lock_guard lock(mutex_);
    repositories_[remotePath][path] = std::move(contents);
}

void TestHub::injectFault(const std::string& requestPath, Fault fault) {
    std::lock_guard lock(mutex_);
    // The gate is kept so the destructor can open it even when the test never does.
    if (fault.gate) gates_.push_back(fault.gate);
    faults_[requestPath].push_back(std::move(fault));
}

std::vector<TestHub::Request> TestHub::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t TestHub::requestCount(const std::string& path) const {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const Request& request : requests_) count += request.path == path ? 1 : 0;
    return count;
}

void TestHub::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::string TestHub::listingPath(const std::string& remotePath, const std::string& folder) {
    // ("Owner/name", "sub") gives "/api/models/Owner/name/tree/main/sub", the form answerFor
    // parses back.
    return std::string(apiPrefix) + remotePath + std::string(treeMarker) + (folder.empty() ? "" : "/" + folder);
}

std::string TestHub::filePath(const std::string& remotePath, const std::string& path) {
    return "/" + remotePath + std::string(resolveMarker) + path;
}

std::optional<TestHub::Fault> TestHub::takeFault(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto found = faults_.find(path);
    if (found == faults_.end() || found->second.empty()) return std::nullopt;
    Fault& first = found->second.front();
    Fault taken = first;
    // The copy is taken before the count drops, so the request that uses up the last time still
    // gets the fault. With times 2 the first call leaves 1 and the second erases it; a negative
    // count never changes, so that fault answers every later request.
    if (first.times > 0 && --first.times == 0) found->second.erase(found->second.begin());
    return taken;
}

TestHub::Answer TestHub::answerFor(const std::string& path) const {
    // A path that starts with the API prefix is a listing: "/api/models/Owner/name/tree/main/sub"
    // gives repository "Owner/name" and folder "sub".
    if (path.rfind(apiPrefix, 0) == 0) {
        const size_t tree = path.find(treeMarker);
        if (tree == std::string::npos) return {};
        const std::string remotePath = path.substr(apiPrefix.size(), tree - apiPrefix.size());
        std::string folder = path.substr(tree + treeMarker.size());
        // Text after the marker must start with '/', so "/tree/mainx" is not found rather than
        // read as a folder.
        if (!folder.empty() && folder.front() != '/') return {};
        if (!folder.empty()) folder.erase(0, 1);
        // listing locks mutex_ itself, which is why this branch takes no lock; locking here first
        // would lock the non-recursive mutex twice.
        std::string body = listing(remotePath, folder);
        if (body.empty()) return {404, R"({"error":"Entry not found"})", "application/json"};
        return {200, std::move(body), "application/json"};
    }
    const size_t resolve = path.find(resolveMarker);
    if (resolve == std::string::npos) return {};
    // "/Owner/name/resolve/main/a/b.bin" gives repository "Owner/name" and file "a/b.bin"; the
    // contents are copied out under the lock.
    const std::string remotePath = path.substr(1, resolve - 1);
    const std::string file = path.substr(resolve + resolveMarker.size());
    std::lock_guard lock(mutex_);
    const auto repository = repositories_.find(remotePath);
    if (repository == repositories_.end()) return {};
    const auto contents = repository->second.find(file);
    if (contents == repository->second.end()) return {};
    return {200, contents->second, "application/octet-stream"};
}

// The folder's direct children, folders and files, in path order; empty text when the folder
// does not exist.
std::string TestHub::listing(const std::string& remotePath, const std::string& folder) const {
    std::lock_guard lock(mutex_);
    const auto repository = repositories_.find(remotePath);
    if (repository == repositories_.end()) return {};
    // The trailing slash keeps folder "a" from matching files under "ab/".
    const std::string prefix = folder.empty() ? "" : folder + "/";
    Json entries = Json::array();
    std::set<std::string> folders;
    // The root always counts as found, so an existing but empty repository lists as "[]", while a
    // subfolder with no files below it gives empty text and so a 404.
    bool found = folder.empty();
    for (const auto& [path, contents] : repository->second) {
        if (path.rfind(prefix, 0) != 0) continue;
        found = true;
        const std::string rest = path.substr(prefix.size());
        const size_t slash = rest.find('/');
        if (slash == std::string::npos) {
            entries.push_back({{"type", "file"}, {"path", path}, {"size", contents.size()}});
        } else if (const std::string child = prefix + rest.substr(0, slash); folders.insert(child).second) {
            entries.push_back({{"type", "directory"}, {"path", child}, {"size", 0}});
        }
    }
    return found ? entries.dump() : std::string();
}

}  // namespace vocalith::testing
