#pragma once

#include <string>

namespace vocalith::TtsVoiceName {

// The voice name without anything but Unicode letters, numbers and "_", so that a name can
// never lead a voice file's path out of its folder.
std::string sanitizedVoiceName(const std::string& name);

}  // namespace vocalith::TtsVoiceName
