#pragma once

#include "engine/CLIOptions.hpp"
#include "engine/PercentGate.hpp"

#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/AsrModelVersion.hpp"
#include "Vocalith/Repo.hpp"
#include "Base/Json.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace engine {

// The one-pass commands: `transcribe` (a file through the batch recognizer), `stream` (a file
// fed piece by piece through the unified streaming recognizer, as live audio would be) and
// `info` (the state of the two batch models' cache folders).
class Commands {
public:
    // One batch model the engine knows: its catalogue entry and its name in events.
    struct TdtModel {
        vocalith::AsrModelVersion version;
        vocalith::Repo repo;
        std::string name;
    };

    static void transcribe(const CLIOptions& options);
    static void stream(const CLIOptions& options);
    static void info();

    // "--model v3" (exactly) selects version 3; anything else version 2.
    static TdtModel modelFor(const CLIOptions& options);

    // The "info" event for the current cache root.
    static vocalith::Json infoEvent();

    // The "final" event of a result; "tokens" when asked for and the result has timings.
    static vocalith::Json finalEvent(const vocalith::ASRResult& result, double audioSeconds,
                                     bool withTokens);

    // The "final" event of a transcription; "tokens" only when given.
    static vocalith::Json finalEvent(const std::string& text, float confidence,
                                     double audioSeconds, double processingSeconds,
                                     const std::optional<vocalith::Json>& tokens);

    // The "final" event of `stream`: no confidence, no tokens (timings went out on their own).
    static vocalith::Json streamFinalEvent(const std::string& text, double audioSeconds, double processingSeconds);

    // A file's length in frames over its own sample rate (not the recognizer's 16 kHz).
    // Throws the audio file error when it cannot be opened.
    static double audioSeconds(const std::filesystem::path& file);

    // Audio seconds over processing seconds to one decimal, 0 when nothing was measured.
    static double speedup(double audioSeconds, double processingSeconds);

    // A progress handler that emits "download" each time the gate lets a percent through.
    static std::function<void(double)> downloadReporter(std::shared_ptr<PercentGate> gate);

    // Emits a "final" event; a final result that cannot be written is a failure of the run,
    // never a silent success.
    static void emitFinal(const vocalith::Json& event);

private:
    static vocalith::Json describe(const TdtModel& model);
};

}  // namespace engine
