#pragma once

namespace vocalith {

// The two live input channels: the microphone and the system's audio output.
enum class AudioSource { microphone, system };

}  // namespace vocalith
