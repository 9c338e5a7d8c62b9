#pragma once

#include "Vocalith/ASR/Parakeet/ASRConfig.hpp"

namespace vocalith {

// The configuration of models whose blank token is 1024: the given configuration with its blank
// id forced to 1024. Those models decode with TdtDecoderV3 built on this configuration.
struct TdtDecoderV2 {
    static constexpr int blankId = 1024;

    explicit TdtDecoderV2(const ASRConfig& config);

    ASRConfig config;
};

}  // namespace vocalith
