#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TdtConfig.hpp"

namespace vocalith {

const TdtConfig& TdtConfig::defaultConfig() {
    static const TdtConfig config{};
    return config;
}

}  // namespace vocalith
