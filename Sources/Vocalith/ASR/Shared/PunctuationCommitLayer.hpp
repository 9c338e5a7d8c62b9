#pragma once

#include "Vocalith/ASR/Shared/CommitLayerUpdate.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vocalith {

// Splits a streaming recognizer's running transcript into committed text, which never changes
// again, and a ghost tail that later partial results may still rewrite. Text is committed up to the
// last punctuation mark of a partial, at an end of utterance, on request, or after a quiet period
// without new partial text. Operations run one at a time; the quiet period runs on a timer thread
// of the layer's own, which the destructor stops.
class PunctuationCommitLayer {
public:
    // Runs under the layer's lock (from an operation or from the timer thread): it must not call
    // back into the layer.
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // `punctuationMarks` holds user-perceived characters; canonically equivalent spellings count
    // as the same mark. Throws std::invalid_argument for a quiet period that is not a finite,
    // non-negative number of seconds, or for a mark that is not exactly one character.
    PunctuationCommitLayer(double debounceTimeout, const std::vector<std::string>& punctuationMarks,
                           bool commitOnTimeout);
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    // Feeds the latest partial text, taken as the part not yet committed.
    CommitLayerUpdate processPartialText(std::string_view text);
    // Commits the ghost text at an end of utterance.
    CommitLayerUpdate processEOU();
    CommitLayerUpdate manualCommit();
    void reset();
    void setUpdateCallback(UpdateCallback callback);

private:
    using Clock = std::chrono::steady_clock;

    void invalidatePendingCommit();
    void startPendingCommit();
    CommitLayerUpdate commitGhostText(CommitReason reason);
    CommitLayerUpdate publish(std::optional<CommitReason> reason);
    void runTimer();

    const std::chrono::nanoseconds debounceTimeout_;
    const std::vector<std::string> punctuationMarks_;  // canonical decompositions
    const bool commitOnTimeout_;

    std::mutex mutex_;
    std::condition_variable timerWake_;
    std::string committedText_;
    std::string ghostText_;
    uint64_t debounceGeneration_ = 0;
    // The pending quiet-period commit: when it is due and the generation it belongs to.
    std::optional<Clock::time_point> pendingDeadline_;
    uint64_t pendingGeneration_ = 0;
    bool stopping_ = false;
    UpdateCallback updateCallback_;
    std::thread timer_;
};

}  // namespace vocalith
