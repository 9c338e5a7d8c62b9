#pragma once

#include "Platform/Audio/SoundServer.hpp"

namespace audio {

// Whether this process may capture audio. Linux asks no permission: access means the sound
// server lets the process record.
class CaptureAccess {
public:
    // Opens and closes a recording of the default source. Throws CaptureError when the server
    // cannot be reached or refuses the recording. A server without any source does not refuse
    // access: there is just no input, which starting a capture reports.
    static void checkMicrophone();
    // Resolves the monitor of the default sink; throws CaptureError when it cannot.
    static void checkSystemAudio();
};

}  // namespace audio
