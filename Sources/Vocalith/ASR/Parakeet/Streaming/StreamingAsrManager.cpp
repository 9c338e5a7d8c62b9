#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"

namespace vocalith {

// Out of line, so each interface has one home for its type information.
StreamingAsrManager::~StreamingAsrManager() = default;
StreamingAsrTokenTimestampProvider::~StreamingAsrTokenTimestampProvider() = default;
StreamingAsrRawTokenProvider::~StreamingAsrRawTokenProvider() = default;
StreamingAsrEouProvider::~StreamingAsrEouProvider() = default;

}  // namespace vocalith
