/*
 * Counts the leading cuts for which fitsAt holds: it gallops over probes 0, 1, 3, 7, 15 and so on
 * until one fails, then bisects the range the gallop left between the last fit and that failure.
 */
#include "Vocalith/TTS/Shared/FittingCuts.hpp"

namespace vocalith::FittingCuts {

size_t count(size_t cutCount, const std::function<bool(size_t index)>& fitsAt) {
    size_t low = 0, high = cutCount;
    for (size_t probe = 0, stride = 1; probe < cutCount; probe += stride, stride *= 2) {
        if (!fitsAt(probe)) {
            high = probe;
            break;
        }
        low = probe + 1;
    }
    // For example, with 10 cuts that fit at 0…4, probes 0, 1 and 3 fit (low 4) and 7 fails (high
    // 7); bisecting then tries 5 (fails) and 4 (fits) and returns 5.
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (fitsAt(middle)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

}  // namespace vocalith::FittingCuts
