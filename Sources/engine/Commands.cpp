/*
 * Runs the one-pass commands. transcribe loads a batch TDT model set, downloading it with progress
 * events when needed, runs the whole file through the batch manager and emits one "final". stream
 * loads the unified streaming recognizer, resamples the file and feeds it in 4000-sample pieces,
 * emitting partials and timings as they appear and a "final" with a speedup figure. info reports
 * each batch model's cache folder and whether it exists. The static builders for "final", "info"
 * and "download" events return JSON, and the commands emit it.
 */
#include "engine/Commands.hpp"

#include "engine/AudioSupport.hpp"
#include "engine/Events.hpp"
#include "engine/Timings.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/AsrModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderState.hpp"
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <system_error>
#include <thread>

namespace engine {

namespace {

const Commands::TdtModel version2{vocalith::AsrModelVersion::v2, vocalith::Repo::parakeetV2,
                                  "parakeet-tdt-0.6b-v2"};
const Commands::TdtModel version3{vocalith::AsrModelVersion::v3, vocalith::Repo::parakeetV3,
                                  "parakeet-tdt-0.6b-v3"};

// Both batch models have a two-layer prediction network.
constexpr int decoderLayers = 2;

// Loads the model set, downloading what the cache lacks; both steps feed one gate, so the
// "download" events rise across download and loading.
vocalith::AsrModels loadModels(const Commands::TdtModel& model) {
    // The reporter holds the gate by shared pointer, and both the download and the load call go
    // through the same progress handler.
    const auto report = Commands::downloadReporter(std::make_shared<PercentGate>());
    const vocalith::AsrModels::ProgressHandler progress =
        [report](const vocalith::DownloadUtils::DownloadProgress& update) {
            report(update.fractionCompleted);
        };
    const auto precision = vocalith::ParakeetEncoderPrecision::int8;
    const std::filesystem::path folder =
        vocalith::AsrModels::download(std::nullopt, false, model.version, precision, progress);
    return vocalith::AsrModels::load(folder, std::nullopt, model.version, precision, std::nullopt,
                                     progress);
}

// The model name carried by stream's "status" and "ready" events.
const std::string unifiedModelName = "parakeet-unified-en-0.6b";
// 250 ms of 16 kHz audio per piece, as a live buffer would bring it.
constexpr size_t streamPieceSamples = 4000;
// Equals one piece's length (4000 samples / 16000 Hz = 0.25 s), so "--realtime" feeds at about
// live pace plus processing time.
constexpr std::chrono::milliseconds realtimePause{250};

void emitTimings(vocalith::StreamingUnifiedAsrManager& manager) {
    const std::vector<vocalith::TokenTiming> timings = manager.consumeTokenTimings();
    if (!timings.empty()) Events::emit({{"event", "timings"}, {"tokens", Timings::payload(timings)}});
}

}  // namespace

Commands::TdtModel Commands::modelFor(const CLIOptions& options) {
    // With no "--model", the empty optional never equals "v3", so the result is version 2; "V3" or
    // "3" also give version 2.
    return options.value("model") == "v3" ? version3 : version2;
}

void Commands::transcribe(const CLIOptions& options) {
    const std::filesystem::path file = options.requireFile();
    const TdtModel model = modelFor(options);
    // The status goes out before loading, which may include a download.
    Events::emit({{"event", "status"}, {"stage", "loading_models"}, {"model", model.name}});
    const vocalith::AsrModels models = loadModels(model);
    const auto manager = vocalith::AsrManager::make(vocalith::ASRConfig::defaultConfig());
    manager->loadModels(models);
    Events::emit({{"event", "ready"}, {"model", model.name}});
    // A fresh decoder state for this one file, sized for the two-layer prediction network.
    vocalith::TdtDecoderState state(decoderLayers);
    const vocalith::ASRResult result = manager->transcribe(file, state, std::nullopt);
    // The audio length is measured by reopening the file at its own sample rate, independently of
    // the recognizer.
    emitFinal(finalEvent(result, audioSeconds(file), options.hasFlag("timings")));
}

void Commands::stream(const CLIOptions& options) {
    const std::filesystem::path file = options.requireFile();
    const bool realtime = options.hasFlag("realtime");
    Events::emit({{"event", "status"}, {"stage", "loading_models"}, {"model", unifiedModelName}});
    vocalith::StreamingUnifiedAsrManager manager(std::nullopt, vocalith::UnifiedConfig::standard(),
                                                 vocalith::UnifiedEncoderPrecision::int8);
    manager.loadModels(std::nullopt, std::nullopt, {});
    // Called from inside the recognizer's processing, which the lock-guarded writer serialises.
    manager.setPartialTranscriptCallback(
        [](const std::string& text) { Events::emit({{"event", "partial"}, {"text", text}}); });
    Events::emit({{"event", "ready"}, {"model", unifiedModelName}});

    // A file that reports a length mismatch stops the run with an invalid-audio-data error before
    // any samples are resampled.
    if (const auto mismatch = audio::AudioFile(file).lengthMismatch()) throw vocalith::ASRError::invalidAudioData(*mismatch);
    const std::vector<float> samples = vocalith::AudioConverter(std::nullopt, false).resampleAudioFile(file);
    // The clock starts after loading, so processingSeconds includes the realtime pauses; with
    // "--realtime" the speedup stays near 1 or below.
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < samples.size(); at += streamPieceSamples) {
        // The last piece takes what is left: 10000 samples give pieces of 4000, 4000 and 2000.
        const size_t count = std::min(streamPieceSamples, samples.size() - at);
        const audio::PCMBufferPtr piece = AudioSupport::makePCMBuffer(std::span<const float>(samples).subspan(at, count));
        manager.appendAudio(*piece);
        manager.processBufferedAudio();
        // Timings are drained after every piece so they go out as soon as the recognizer produces
        // them.
        emitTimings(manager);
        if (realtime) std::this_thread::sleep_for(realtimePause);
    }
    // finish flushes the audio still held in the recognizer; the timings it yields are emitted
    // right after.
    const std::string text = manager.finish();
    emitTimings(manager);
    const double processingSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The resampled samples are at 16 kHz, so 48000 samples give 3 s.
    const double audioSeconds = static_cast<double>(samples.size()) / 16000.0;
    emitFinal(streamFinalEvent(text, audioSeconds, processingSeconds));
}

vocalith::Json Commands::streamFinalEvent(const std::string& text, double audioSeconds, double processingSeconds) {
    return {{"event", "final"},
            {"text", text},
            {"audioSeconds", audioSeconds},
            {"processingSeconds", processingSeconds},
            {"speedup", speedup(audioSeconds, processingSeconds)}};
}

vocalith::Json Commands::describe(const TdtModel& model) {
    const std::filesystem::path folder =
        vocalith::MLModelConfigurationUtils::defaultModelsDirectory(model.repo);
    std::error_code error;
    // The error_code overload of exists reports false, rather than throwing, when the folder
    // cannot be checked.
    return {{"model", model.name},
            {"cacheDir", folder.string()},
            {"downloaded", std::filesystem::exists(folder, error)}};
}

vocalith::Json Commands::infoEvent() {
    return {{"event", "info"}, {"models", vocalith::Json::array({describe(version2), describe(version3)})}};
}

void Commands::info() { Events::emit(infoEvent()); }

double Commands::audioSeconds(const std::filesystem::path& file) {
    const audio::AudioFile audioFile(file);
    return static_cast<double>(audioFile.length()) / audioFile.processingFormat().sampleRate();
}

double Commands::speedup(double audioSeconds, double processingSeconds) {
    // The negated test also catches zero, negative and NaN times and returns 0 instead of
    // dividing.
    if (!(processingSeconds > 0)) return 0;
    // For example, 10 s of audio in 3 s gives 3.33…, which becomes 3.3.
    return Timings::roundTo(audioSeconds / processingSeconds, 1);
}

vocalith::Json Commands::finalEvent(const vocalith::ASRResult& result, double audioSeconds,
                                    bool withTokens) {
    std::optional<vocalith::Json> tokens;
    // Tokens are included only when asked for and when the result carries timings; otherwise the
    // key is left out.
    if (withTokens && result.tokenTimings) tokens = Timings::payload(*result.tokenTimings);
    return finalEvent(result.text, result.confidence, audioSeconds, result.processingTime, tokens);
}

vocalith::Json Commands::finalEvent(const std::string& text, float confidence,
                                    double audioSeconds, double processingSeconds,
                                    const std::optional<vocalith::Json>& tokens) {
    vocalith::Json event = {{"event", "final"},
                            {"text", text},
                            {"confidence", vocalith::jsonFloat(confidence)},
                            {"audioSeconds", audioSeconds},
                            {"processingSeconds", processingSeconds},
                            {"speedup", speedup(audioSeconds, processingSeconds)}};
    // With no tokens the key is absent, not null.
    if (tokens) event["tokens"] = *tokens;
    return event;
}

std::function<void(double)> Commands::downloadReporter(std::shared_ptr<PercentGate> gate) {
    return [gate = std::move(gate)](double fraction) {
        // advance yields a percent only when the gate lets one through, and it goes out as a
        // fraction again: 42 becomes 0.42.
        if (const auto percent = gate->advance(fraction)) {
            Events::emit({{"event", "download"}, {"progress", *percent / 100.0}});
        }
    };
}

void Commands::emitFinal(const vocalith::Json& event) {
    // Events::emit returning false means the event was not written; for a "final" event that
    // becomes an exception, so the run fails.
    if (!Events::emit(event)) throw EventEncodingError("final");
}

}  // namespace engine
