#pragma once

namespace engine {

// The engine's three standard descriptors as a host may hand them over: any of them closed, or
// pipes whose reader goes away.
class StandardStreams {
public:
    // Opens /dev/null onto a closed descriptor 0, 1 or 2, so that no file opened later (a lock
    // file, say) takes their number and receives log lines or events; ignores SIGPIPE, so a host
    // that closes the standard-error pipe cannot kill the process; and keeps the logger's
    // fallback off standard output, which carries only JSON lines.
    static void prepare();
};

}  // namespace engine
