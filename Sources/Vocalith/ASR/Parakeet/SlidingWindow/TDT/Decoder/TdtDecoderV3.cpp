/*
 * Runs greedy token-and-duration decoding over one encoder window with CoreML prediction and joint
 * models. decodeWithTimings rejects windows that are too short and picks the start frame from an
 * override, the time jump carried from the previous window, and a context adjustment. It then
 * builds a Run that owns the per-call tensors. Run asks the joint network for a token, probability
 * and duration bin at each frame, skipping frames by duration and feeding each emitted token back
 * through the prediction network, whose LSTM state lives in a working copy. On the last chunk a
 * flush tries extra emissions near the end. writeBack then stores the state, last token and
 * leftover frame jump in the caller's state for the next window.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/CancellationError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.hpp"
#include "Vocalith/Shared/ANEMemoryUtils.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/TokenLanguageFilter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vocalith {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

float clampProbability(float p) {
    // NaN or infinite probabilities become 0; others are clamped to [0, 1].
    if (!std::isfinite(p)) return 0.0f;
    return std::max(std::min(p, 1.0f), 0.0f);
}

// Frames to advance after a decision: a token advances by its duration, a blank by at least one.
int skipFor(int label, int blank, int duration) {
    // A token keeps duration 0, which means another emission at the same frame; a blank with
    // duration 0 or 1 still moves one frame.
    if (label != blank) return duration;
    return duration >= 2 ? duration : 1;
}

bool isPunctuation(int token) {
    const auto& tokens = ASRConstants::punctuationTokens;
    return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

// The piece without its word-start marks.
std::string withoutWordBoundaries(const std::string& piece) {
    std::string out;
    out.reserve(piece.size());
    const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
    // Removes every occurrence of the mark, not only a leading one.
    for (size_t i = 0; i < piece.size();) {
        if (piece.compare(i, mark.size(), mark) == 0) {
            i += mark.size();
        } else {
            out.push_back(piece[i++]);
        }
    }
    return out;
}

// Keeps a token inside the requested language's script by choosing again among the top-K.
void tokenLanguageFilter(int& label, float& score, const TdtJointDecision& decision,
                         const std::optional<Language>& language, const TdtDecoderV3::Vocabulary* vocabulary,
                         int blankId) {
    // The label is left as it is for blanks, when no language is requested, or when the vocabulary
    // or top-K lists are missing.
    if (label == blankId || !language || !vocabulary || !decision.topKIds || !decision.topKLogits) return;
    if (decision.topKIds->empty() || vocabulary->empty()) return;
    const auto piece = vocabulary->find(label);
    if (piece == vocabulary->end()) return;
    const std::string text = withoutWordBoundaries(piece->second);
    // A piece that is only boundary marks is not script-checked.
    if (text.empty()) return;
    const Script wanted = script(*language);
    if (TokenLanguageFilter::matches(text, wanted)) return;
    // When no top-K candidate fits the script, the original label stands.
    const auto choice = TokenLanguageFilter::filterTopK(*decision.topKIds, *decision.topKLogits, *vocabulary, wanted);
    if (!choice) return;
    label = choice->tokenId;
    score = clampProbability(choice->probability);
}

// The prediction network's input: the token buffers and the working state's current tensors.
class PredictionInput : public coreml::MLFeatureProvider {
public:
    // state_ is read on each featureValue call, so predictions always see the working state's
    // current hidden and cell tensors.
    PredictionInput(MLMultiArrayPtr targets, MLMultiArrayPtr targetLength, const TdtDecoderState& state)
        : targets_(std::move(targets)), targetLength_(std::move(targetLength)), state_(state) {}

    std::vector<std::string> featureNames() const override { return {"c_in", "h_in", "target_length", "targets"}; }

    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override {
        if (name == "targets") return coreml::MLFeatureValue::multiArray(targets_);
        if (name == "target_length") return coreml::MLFeatureValue::multiArray(targetLength_);
        if (name == "h_in") return coreml::MLFeatureValue::multiArray(state_.hiddenState);
        if (name == "c_in") return coreml::MLFeatureValue::multiArray(state_.cellState);
        return std::nullopt;
    }

    // predict writes the token into this single slot before each prediction.
    int32_t* targetSlot() const { return targets_->data<int32_t>(); }

private:
    MLMultiArrayPtr targets_;
    MLMultiArrayPtr targetLength_;
    const TdtDecoderState& state_;
};

MLMultiArrayPtr makeInt32(std::vector<int64_t> shape) {
    return MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
}

// One token is fed per prediction, so the length is always 1.
MLMultiArrayPtr targetLengthOfOne() {
    MLMultiArrayPtr length = makeInt32({1});
    length->data<int32_t>()[0] = 1;
    return length;
}

// Tensors the decoder fills itself get the aligned, row-padded layout.
MLMultiArrayPtr makeAlignedFloat32(std::vector<int64_t> shape) {
    return ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
}

}  // namespace

// One decoding call: its buffers, loop variables and the hypothesis being built.
class TdtDecoderV3::Run {
public:
    // working_ is declared before predictionInput_, so it is fully constructed before
    // predictionInput_ binds a reference to it.
    Run(TdtDecoderV3& decoder, const Window& window, const EncoderFrameView& frames, const coreml::MLModel& decoderModel,
        const coreml::MLModel& jointModel, TdtDecoderState& state, const std::stop_token& stop)
        : decoder_(decoder),
          tdt_(decoder.config_.tdtConfig()),
          blank_(tdt_.blankId),
          window_(window),
          frames_(frames),
          decoderModel_(decoderModel),
          jointModel_(jointModel),
          state_(state),
          working_(state),
          stop_(stop),
          effectiveLength_(std::min(window.actualAudioFrames, window.encoderSequenceLength)),
          lastFrame_(effectiveLength_ - 1),
          encoderStep_(makeAlignedFloat32({1, decoder.config_.encoderHiddenSize(), 1})),
          decoderStep_(makeAlignedFloat32({1, ASRConstants::decoderHiddenSize, 1})),
          tokenIdOut_(makeInt32({1, 1, 1})),
          tokenProbOut_(MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32)),
          durationOut_(makeInt32({1, 1, 1})),
          jointInput_(encoderStep_, decoderStep_),
          predictionInput_(makeInt32({1, 1}), targetLengthOfOne(), working_) {
        // Room for the token cap plus one frame's worth of extra symbols; negative settings count
        // as 0.
        const size_t expected = static_cast<size_t>(std::max(tdt_.maxTokensPerChunk, 0) + std::max(tdt_.maxSymbolsPerStep, 0));
        hypothesis_.ySequence.reserve(expected);
        hypothesis_.timestamps.reserve(expected);
        hypothesis_.tokenDurations.reserve(expected);
        hypothesis_.tokenConfidences.reserve(expected);
    }

    // Order matters: priming seeds the cached projection, the loop and flush emit tokens, and
    // writeBack must come last to publish the working state.
    TdtHypothesis decode(int startFrame) {
        t_ = startFrame;
        lastToken_ = state_.lastToken;
        primeIfFresh();
        mainLoop();
        if (window_.isLastChunk) {
            flush();
            state_.predictorOutput.reset();
        }
        writeBack();
        return std::move(hypothesis_);
    }

private:
    void primeIfFresh() {
        // Fresh means neither a previous token nor a cached projection; the tensors are cleared
        // and the blank's projection becomes the starting condition.
        if (state_.lastToken || state_.predictorOutput) return;
        state_.clearTensors();
        state_.predictorOutput = predict(blank_);
    }

    void mainLoop() {
        const bool needsTopK = window_.language.has_value();
        while (t_ < effectiveLength_) {
            CancellationError::check(stop_);
            prepareDecoderStep(lastToken_.value_or(blank_));
            Step step = evaluate(safe(t_), needsTopK, true);
            // A zero-duration token is allowed once per frame; if a symbol was already emitted at
            // this frame it is forced to advance one frame.
            if (step.label != blank_ && step.duration == 0) {
                step.duration = (t_ == lastEmissionFrame_ && symbols_ > 0) ? 1 : 0;
            }
            int skip = skipFor(step.label, blank_, step.duration);
            int next = t_ + skip;
            // Blanks do not change the prediction network's state, so the prepared decoder step is
            // reused while skipping ahead.
            while (next < effectiveLength_ && step.label == blank_) {
                CancellationError::check(stop_);
                t_ = next;
                step = evaluate(safe(t_), needsTopK, true);
                skip = skipFor(step.label, blank_, step.duration);
                next = t_ + skip;
            }
            // A token whose advance reaches the window end is not recorded; t_ moves past the end,
            // the loop stops, and the overshoot becomes timeJump.
            if (next >= effectiveLength_ || step.label == blank_) {
                t_ = next;
                continue;
            }
            // With a cap of 100 the 101st token is dropped and decoding of this window stops.
            if (++emissions_ > tdt_.maxTokensPerChunk) {
                t_ = next;
                break;
            }
            // The recorded duration is the skip, which is 0 for a same-frame emission.
            record(step.label, step.score, window_.globalFrameOffset + t_, skip);
            hypothesis_.lastToken = step.label;
            state_.predictorOutput = predict(step.label);
            advanceAfterEmission(next);
            lastToken_ = step.label;
        }
    }

    void advanceAfterEmission(int next) {
        // With maxSymbolsPerStep 2, the first emission at a new frame sets symbols_ to 1, and a
        // second one at that frame raises it to 2 and forces an advance.
        if (t_ == lastEmissionFrame_) {
            ++symbols_;
            if (symbols_ >= tdt_.maxSymbolsPerStep) {
                forceAdvance(next);
            } else {
                t_ = next;
            }
        } else if (tdt_.maxSymbolsPerStep > 1) {
            symbols_ = 1;
            lastEmissionFrame_ = t_;
            t_ = next;
        } else {
            forceAdvance(next);
        }
    }

    void forceAdvance(int next) {
        // Steps one frame past next, clamped to the last valid frame, and resets the per-frame
        // symbol count.
        t_ = std::min(lastFrame_, next + 1);
        symbols_ = 0;
        lastEmissionFrame_ = -1;
    }

    void flush() {
        // Makes up to maxSymbolsPerStep attempts and stops after consecutiveBlankLimit blanks in a
        // row.
        if (tdt_.maxSymbolsPerStep < 1) return;
        const bool needsTopK = window_.language.has_value();
        const int count = frames_.count();
        // Attempts cycle through u, the last valid frame and the one before it, each clamped to
        // count − 1; with effectiveLength 50 those are u, 49 and 48.
        const int frameChoices[3] = {0, std::min(count - 1, lastFrame_), std::min(count - 1, std::max(effectiveLength_ - 2, 0))};
        int u = t_;
        int blanks = 0;
        for (int attempt = 0; attempt < tdt_.maxSymbolsPerStep; ++attempt) {
            if (blanks >= tdt_.consecutiveBlankLimit) break;
            CancellationError::check(stop_);
            prepareDecoderStep(lastToken_.value_or(blank_));
            const int frame = attempt % 3 == 0 ? std::min(count - 1, u) : frameChoices[attempt % 3];
            // Language and blocklist filters are not applied during the flush.
            const Step step = evaluate(frame, needsTopK, false);
            if (step.label == blank_) {
                ++blanks;
            } else {
                record(step.label, step.score, window_.globalFrameOffset + std::min(lastFrame_, u), step.duration);
                hypothesis_.lastToken = step.label;
                lastToken_ = step.label;
                state_.predictorOutput = predict(step.label);
                blanks = 0;
            }
            // u advances by the duration, or by 1 for durations under 2, and never past
            // effectiveLength_.
            u = std::min(effectiveLength_, u + (step.duration >= 2 ? step.duration : 1));
        }
    }

    void writeBack() {
        state_.hiddenState = working_.hiddenState;
        state_.cellState = working_.cellState;
        state_.lastToken = lastToken_;
        // After a punctuation token the cached projection is dropped, so the next window
        // recomputes it from the LSTM state.
        if (lastToken_ && isPunctuation(*lastToken_)) state_.predictorOutput.reset();
        // With t_ 52 and effectiveLength 50 the jump is 2, which startFrame adds to the next
        // window's context adjustment; the last chunk carries none.
        state_.timeJump = window_.isLastChunk ? std::nullopt : std::optional<int>(t_ - effectiveLength_);
        hypothesis_.decState = working_;
    }

    struct Step {
        int label;
        float score;
        int duration;
    };

    // One joint evaluation with the decoder step in place, filtered when asked.
    Step evaluate(int frame, bool needsTopK, bool applyFilters) {
        TdtJointDecision decision = decoder_.modelInference_.runJointPrepared(
            frames_, frame, jointModel_, encoderStep_->data<float>(), encoderStep_->strides()[1], jointInput_,
            tokenIdOut_, tokenProbOut_, durationOut_, needsTopK);
        // Duration is filled in after filtering, from the joint's duration bin mapped through the
        // configured bins.
        Step step{decision.tokenId, clampProbability(decision.probability), 0};
        if (applyFilters) {
            tokenLanguageFilter(step.label, step.score, decision, window_.language, window_.vocabulary, blank_);
            applyBlocklistIfWanted(step, decision);
        }
        step.duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt_.durationBins);
        return step;
    }

    void applyBlocklistIfWanted(Step& step, const TdtJointDecision& decision) const {
        const auto& language = window_.language;
        // Applied only for Latin-script languages other than English that have top-K data and a
        // vocabulary.
        if (!language || script(*language) != Script::latin || *language == Language::english) return;
        if (!decision.topKIds || !decision.topKLogits || !window_.vocabulary) return;
        applyEnglishBlocklist(step.label, step.score, *decision.topKIds, *decision.topKLogits, *window_.vocabulary,
                              blank_);
    }

    // The projection to condition on: the cached one, else a fresh run that is not cached.
    void prepareDecoderStep(int token) {
        const MLMultiArrayPtr projection = state_.predictorOutput ? state_.predictorOutput : predict(token);
        TdtModelInference::normalizeDecoderProjection(*projection, decoderStep_);
    }

    // Runs the prediction network on `token`, writing the new LSTM state over the working tensors.
    MLMultiArrayPtr predict(int token) {
        predictionInput_.targetSlot()[0] = token;
        auto& backings = decoder_.modelInference_.predictionOptions.outputBackings;
        // The output backings make the model write h_out and c_out into the working tensors; the
        // map is rebuilt only when it does not already name them.
        if (backings.size() != 2 || backings["h_out"] != working_.hiddenState || backings["c_out"] != working_.cellState) {
            backings = {{"h_out", working_.hiddenState}, {"c_out", working_.cellState}};
        }
        const auto output = decoderModel_.prediction(predictionInput_, decoder_.modelInference_.predictionOptions);
        working_.update(*output);
        auto value = output->featureValue("decoder");
        MLMultiArrayPtr projection = value ? value->multiArrayValue() : nullptr;
        // A missing or non-array decoder output throws.
        if (!projection) throw ASRError::processingFailed("Invalid decoder output");
        return projection;
    }

    void record(int label, float score, int globalFrame, int duration) {
        const auto& gate = window_.emitTokensAfterGlobalFrame;
        // Tokens before the gate frame are not recorded, although the caller still feeds them to
        // the prediction network.
        if (gate && globalFrame < *gate) return;
        hypothesis_.ySequence.push_back(label);
        hypothesis_.score += score;
        hypothesis_.timestamps.push_back(globalFrame);
        hypothesis_.tokenConfidences.push_back(score);
        hypothesis_.tokenDurations.push_back(duration);
    }

    // Clamps a frame index to the last valid frame.
    int safe(int t) const { return std::min(lastFrame_, t); }

    TdtDecoderV3& decoder_;
    const TdtConfig& tdt_;
    const int blank_;
    const Window& window_;
    const EncoderFrameView& frames_;
    const coreml::MLModel& decoderModel_;
    const coreml::MLModel& jointModel_;
    TdtDecoderState& state_;
    TdtDecoderState working_;
    const std::stop_token& stop_;
    const int effectiveLength_;
    const int lastFrame_;
    MLMultiArrayPtr encoderStep_;
    MLMultiArrayPtr decoderStep_;
    MLMultiArrayPtr tokenIdOut_;
    MLMultiArrayPtr tokenProbOut_;
    MLMultiArrayPtr durationOut_;
    ReusableJointInputProvider jointInput_;
    PredictionInput predictionInput_;
    TdtHypothesis hypothesis_;
    // Current frame; lastEmissionFrame_ is −1 when no frame has a pending symbol count.
    int t_ = 0;
    std::optional<int> lastToken_;
    int symbols_ = 0;
    int lastEmissionFrame_ = -1;
    int emissions_ = 0;
};

TdtDecoderV3::TdtDecoderV3(ASRConfig config, AppLogger logger) : logger_(std::move(logger)), config_(std::move(config)) {}

namespace {
int startFrame(const TdtDecoderV3::Window& window, const TdtDecoderState& state) {
    // An override wins; otherwise, with no carried jump, the context adjustment is used alone.
    if (window.initialTimeIndexOverride) return *window.initialTimeIndexOverride;
    if (!state.timeJump) return window.contextFrameAdjustment;
    // A zero jump with zero adjustment restarts at the standard overlap; otherwise a jump of 2
    // with adjustment −4 gives max(0, −2) = 0.
    if (*state.timeJump == 0 && window.contextFrameAdjustment == 0) return ASRConstants::standardOverlapFrames;
    return std::max(0, *state.timeJump + window.contextFrameAdjustment);
}

TdtHypothesis emptyHypothesis(const TdtDecoderState& state) {
    TdtHypothesis hypothesis;
    hypothesis.decState = state;
    return hypothesis;
}
}  // namespace

TdtHypothesis TdtDecoderV3::decodeWithTimings(const Window& window, const coreml::MLModel& decoderModel,
                                              const coreml::MLModel& jointModel, TdtDecoderState& decoderState,
                                              const std::stop_token& stop) {
    // Windows shorter than 2 frames, or starting past the usable frames, return the caller's state
    // unchanged with no tokens.
    if (window.encoderSequenceLength < 2) return emptyHypothesis(decoderState);
    const EncoderFrameView frames(window.encoderOutput, window.encoderSequenceLength, config_.encoderHiddenSize());
    const int start = startFrame(window, decoderState);
    if (start >= std::min(window.actualAudioFrames, window.encoderSequenceLength)) {
        return emptyHypothesis(decoderState);
    }
    Run run(*this, window, frames, decoderModel, jointModel, decoderState, stop);
    return run.decode(start);
}

const std::unordered_set<int>& TdtDecoderV3::englishBlocklistIds() {
    // A local static, built once on the first call and shared afterwards.
    static const std::unordered_set<int> ids = {
        506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974, 5831, 1647, 3109, 924,
        4020, 4250, 1714, 4908, 4223, 6167, 2783, 4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491,
        3592, 2681, 1960, 547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726,
    };
    return ids;
}

void TdtDecoderV3::applyEnglishBlocklist(int& label, float& score, std::span<const int> topKIds,
                                         std::span<const float> topKLogits, const Vocabulary& vocabulary,
                                         int blankId) {
    const auto& blocked = englishBlocklistIds();
    // Only a non-blank label in the blocklist is replaced.
    if (label == blankId || !blocked.contains(label)) return;
    const size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return;
    std::optional<size_t> best;
    for (size_t i = 0; i < n; ++i) {
        const int id = topKIds[i];
        // With an empty vocabulary every candidate is skipped and the label is kept.
        if (id == blankId || blocked.contains(id) || vocabulary.empty()) continue;
        const auto piece = vocabulary.find(id);
        if (piece == vocabulary.end()) continue;
        const std::string text = withoutWordBoundaries(piece->second);
        // A candidate qualifies when its piece without boundary marks is Latin script or empty.
        if (!text.empty() && !TokenLanguageFilter::matches(text, Script::latin)) continue;
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;
    }
    if (!best) return;
    label = topKIds[*best];
    float maximum = -std::numeric_limits<float>::infinity();
    for (float logit : topKLogits) maximum = std::max(maximum, logit);
    float sum = 0;
    for (float logit : topKLogits) sum += std::exp(logit - maximum);
    // Score is the softmax of the chosen logit over all top-K logits, shifted by the maximum to
    // avoid overflow; logits 2, 1, 0 with 2 chosen give 1 / (1 + 0.368 + 0.135) ≈ 0.665.
    score = sum > 0 ? std::exp(topKLogits[*best] - maximum) / sum : 0.0f;
}

}  // namespace vocalith
