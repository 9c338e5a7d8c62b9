#pragma once

namespace engine {

// `preflight`: checks that the microphone and the system audio can be recorded, then downloads
// and loads the streaming model once so that live sessions find it cached. Reports each step
// as an event and always ends with status 0.
class PreflightCommand {
public:
    static void run();
};

}  // namespace engine
