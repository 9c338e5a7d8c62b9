#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace vocalith {

// Why text moved from the ghost tail into the committed text.
struct CommitReason {
    // The mark (one user-perceived character, as spelled in the partial text) that triggered it.
    struct Punctuation {
        std::string mark;
        bool operator==(const Punctuation&) const = default;
    };
    struct DebounceTimeout {
        bool operator==(const DebounceTimeout&) const = default;
    };
    struct ManualCommit {
        bool operator==(const ManualCommit&) const = default;
    };
    struct EndOfUtterance {
        bool operator==(const EndOfUtterance&) const = default;
    };
    using Value = std::variant<Punctuation, DebounceTimeout, ManualCommit, EndOfUtterance>;

    Value value;
    bool operator==(const CommitReason&) const = default;
};

// One state of the commit layer: text that no longer changes, the tentative tail and the two together.
struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    std::string totalText;
    // Absent for a partial text without a mark and for a reset.
    std::optional<CommitReason> lastCommitReason;
    std::chrono::system_clock::time_point timestamp;
};

}  // namespace vocalith
