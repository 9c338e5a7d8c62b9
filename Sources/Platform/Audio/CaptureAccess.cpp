/*
 * Tests capture access by doing what a capture would: opening and starting a short recording
 * stream on the default source, or resolving the default sink's monitor. The server connection and
 * stream close again when they go out of scope.
 */
#include "Platform/Audio/CaptureAccess.hpp"

#include "Platform/Audio/RecordStream.hpp"
#include "Platform/Audio/SoundServer.hpp"

namespace audio {

namespace {

constexpr uint32_t probeFragmentFrames = 1024;

}  // namespace

void CaptureAccess::checkMicrophone() {
    SoundServer server("engine access check");
    std::string source;
    try {
        source = server.defaultSource();
    } catch (const CaptureError& error) {
        if (error.kind() == CaptureError::Case::noInput) return;
        throw;
    }
    RecordStream probe(server, source, server.sourceFormat(source), probeFragmentFrames,
                       [](const float*, size_t) {}, nullptr);
    // Starting the stream is where the server accepts or refuses the recording.
    probe.start();
}

void CaptureAccess::checkSystemAudio() { SoundServer("engine access check").defaultSinkMonitor(); }

}  // namespace audio
