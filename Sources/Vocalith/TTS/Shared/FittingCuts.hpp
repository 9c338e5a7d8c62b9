#pragma once

#include <cstddef>
#include <functional>

namespace vocalith::FittingCuts {

// How many of `cutCount` ascending cuts end a head of text that fits, where `fitsAt(i)` tells
// whether the head up to cut i fits and a longer head never fits when a shorter one does not.
// The search gallops from the first cut, then bisects, so the heads it tries are at most about
// twice the longest fitting one, however many cuts follow.
size_t count(size_t cutCount, const std::function<bool(size_t index)>& fitsAt);

}  // namespace vocalith::FittingCuts
