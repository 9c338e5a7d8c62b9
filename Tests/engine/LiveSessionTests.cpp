#include "LiveSupport.hpp"

#include "engine/LiveSession.hpp"
#include "Support/DescriptorCapture.hpp"

#include <unistd.h>

using engine::LiveSession;
using engine::Stopper;

// A session whose start-up fails after its captures started leaves none of them running (in
// serve the process lives on, and nothing would ever stop them).
TEST_F(LiveFixture, AStartUpFailureAfterTheCapturesStartedClosesThem) {
    vocalith::testing::ScopedEnvironment scoped;
    for (const auto& [name, value] : environment(false)) {
        if (value) {
            scoped.set(name, *value);
        } else {
            scoped.unset(name);
        }
    }
    Stopper stopper;
    std::string failure;
    const std::string events = testsupport::captureDescriptor(STDOUT_FILENO, [&] {
        try {
            LiveSession::run("both", false, std::nullopt, nullptr, nullptr, stopper);
        } catch (const std::exception& error) {
            failure = error.what();
        }
    });
    EXPECT_FALSE(failure.empty());
    EXPECT_NE(events.find(R"({"channels":["mic","system"],"event":"ready","mode":"live"})"), std::string::npos);
    EXPECT_EQ(events.find("transcribing"), std::string::npos);
    EXPECT_EQ(server.recordingStreams(), std::vector<std::string>{});
}
