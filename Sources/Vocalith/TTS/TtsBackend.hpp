#pragma once

namespace vocalith {

// The synthesis engines of the library.
enum class TtsBackend { pocketTts, kokoroAne, styletts2, supertonic3 };

}  // namespace vocalith
