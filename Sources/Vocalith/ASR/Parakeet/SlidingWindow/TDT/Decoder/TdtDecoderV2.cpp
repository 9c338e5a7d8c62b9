/*
 * Returns the given configuration with its TDT blank id set to TdtDecoderV2::blankId, making a
 * modified copy only when the id differs.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.hpp"

namespace vocalith {

namespace {
ASRConfig withV2Blank(const ASRConfig& config) {
    if (config.tdtConfig().blankId == TdtDecoderV2::blankId) return config;
    TdtConfig tdt = config.tdtConfig();
    tdt.blankId = TdtDecoderV2::blankId;
    return config.withTdtConfig(tdt);
}
}  // namespace

TdtDecoderV2::TdtDecoderV2(const ASRConfig& config) : config(withV2Blank(config)) {}

}  // namespace vocalith
