#pragma once

#include <mutex>
#include <optional>

namespace engine {

// Lets a download-progress percent through only when it rises, so the "download" events of
// one run never fall or repeat, whichever threads deliver the reports. The first report
// always passes, also at 0.
class PercentGate {
public:
    // The whole percent of the fraction (truncated, clamped to 0..100) when it is above the
    // last one let through; nothing otherwise, and nothing for NaN.
    std::optional<int> advance(double fraction);

private:
    std::mutex lock_;
    int lastPercent_ = -1;
};

}  // namespace engine
