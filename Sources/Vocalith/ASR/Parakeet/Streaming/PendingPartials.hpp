#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vocalith {

// Partial transcripts a streaming recognizer gathers while it holds its lock, handed to the
// callback only once the lock is released, so a callback may call back into the recognizer.
class PendingPartials {
public:
    using Callback = std::function<void(const std::string& transcript)>;

    // Runs `work` (which takes and releases the lock) and then hands out what it gathered, also
    // when it fails: partials of the chunks processed before the failure are not lost.
    static void gather(const std::function<void(PendingPartials&)>& work);

    Callback callback;
    std::vector<std::string> texts;

private:
    void deliver() const;
};

}  // namespace vocalith
