/*
 * Runs `work` against a fresh, empty holder, then hands each gathered text in order to its
 * callback, if one was set, whether `work` returned or threw.
 */
#include "Vocalith/ASR/Parakeet/Streaming/PendingPartials.hpp"

namespace vocalith {

void PendingPartials::gather(const std::function<void(PendingPartials&)>& work) {
    PendingPartials partials;
    try {
        work(partials);
    } catch (...) {
        partials.deliver();
        throw;
    }
    partials.deliver();
}

void PendingPartials::deliver() const {
    if (!callback) return;
    for (const std::string& text : texts) callback(text);
}

}  // namespace vocalith
