/*
 * Holds the name of the recommended voice as a compile-time string.
 */
#pragma once

#include <string_view>

namespace vocalith::TtsConstants {

inline constexpr std::string_view recommendedVoice = "af_heart";

}  // namespace vocalith::TtsConstants
