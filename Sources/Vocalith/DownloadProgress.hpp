#pragma once

#include <functional>
#include <string>
#include <utility>

namespace vocalith {

// Where a hub download or model load stands; `DownloadUtils` names these as its own.
struct DownloadPhase {
    enum class Kind { downloading, compiling, listing };
    Kind kind = Kind::listing;
    int completedFiles = 0;
    int totalFiles = 0;
    std::string modelName;

    static DownloadPhase downloading(int completedFiles, int totalFiles) {
        return {Kind::downloading, completedFiles, totalFiles, {}};
    }
    static DownloadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }
    static DownloadPhase listing() { return {}; }
    bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
    double fractionCompleted = 0;
    DownloadPhase phase;
    bool operator==(const DownloadProgress&) const = default;

    // Called on the downloading thread, between steps and after every chunk written.
    using Handler = std::function<void(const DownloadProgress&)>;

    // Calls `handler`, when there is one, with the fraction and phase.
    static void report(const Handler& handler, double fraction, DownloadPhase phase) {
        if (handler) handler(DownloadProgress{fraction, std::move(phase)});
    }
};

}  // namespace vocalith
