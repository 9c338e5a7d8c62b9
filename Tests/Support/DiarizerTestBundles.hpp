#pragma once

#include "Vocalith/Diarizer/Core/DiarizerModels.hpp"
#include "Vocalith/Diarizer/DiarizationDER.hpp"
#include "Vocalith/Diarizer/Diarizer.hpp"
#include "Vocalith/Diarizer/DiarizerTimeline.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class ToyProgram;

// One stretch of test audio: `voice` (0, 1 or 2; −1 for silence) for `seconds`.
struct DiarizerTurn {
    int voice = -1;
    double seconds = 0;
};

// Tiny online-diarizer bundles with the real names, types and shapes: "pyannote_segmentation"
// ("audio" [1, 1, 160000] → "segments" [1, 589, 7]) and "wespeaker_v2" ("waveform" [3, 160000]
// and "mask" [3, 589] → "embedding" [3, 256]), whose outputs are known functions of the audio:
//
// - A synthetic voice v is a tone of exactly `cycles(v)` periods per 270-sample segmentation
//   frame (0.016875 s), so frame f (samples 270·f … 270·f + 269) holds whole periods and the
//   three voices are orthogonal within every frame.
// - Both models measure each voice's energy e_v per frame by projecting the frame onto the
//   voice's sine and cosine, scaled so that a voice at `amplitude` gives 1.
// - Segmentation scores each powerset class as Σ (e_v − 0.25) over its voices (class 0 scores
//   0), so the argmax marks exactly the voices louder than half the amplitude, at most two.
// - Embedding row r is Σ_f mask[r, f] · e(f) mapped through a fixed 256 × 3 matrix whose
//   columns are seeded random unit vectors: one voice alone always gives the direction of its
//   column, far (cosine distance ≈ 1) from the other voices'.
class DiarizerTestBundles {
public:
    static constexpr int frames = 589;
    static constexpr int frameSamples = 270;
    static constexpr int chunkSamples = 160000;
    static constexpr float amplitude = 0.5f;
    static constexpr double frameSeconds = 0.016875;

    static constexpr float activeEnergy = 0.25f;  // half the amplitude, squared

    static int cycles(int voice);

    // The graph pieces of the bundles, for other bundles of the same voices. Per-frame voice
    // energies [rows, 589, 3] of `signal` (`shape`, rows of at least 159,030 samples in the last
    // dimension; a leading −1 is a flexible batch) plus `bias`; and the seven powerset scores of
    // such energies (less 0.25 each), named `name`.
    static std::string voiceEnergies(ToyProgram& p, const std::string& signal, const std::vector<int64_t>& shape,
                                     const std::vector<float>& bias);
    static std::string powersetScores(ToyProgram& p, const std::string& energies, int64_t rows, const std::string& name);

    // Writes both bundles into `repositoryFolder` under their real file names.
    static void write(const std::filesystem::path& repositoryFolder);
    static void writeSegmentation(const std::filesystem::path& bundle);
    static void writeEmbedding(const std::filesystem::path& bundle);

    // The bundles of `repositoryFolder` loaded straight from disk.
    static vocalith::DiarizerModels load(const std::filesystem::path& repositoryFolder);

    // Audio of the turns (16 kHz unless a multiple of it is given), in order; each voice's phase
    // runs on through silence and turns.
    static std::vector<float> audio(const std::vector<DiarizerTurn>& turns, int sampleRate = 16000);
    // The embedding direction of one voice (unit length).
    static std::vector<float> voiceDirection(int voice);

    // The published models' geometry with seeded random weights, for measuring throughput:
    // segmentation as a sinc-style strided convolution front end (80 filters of 251 taps, stride
    // 10, then two 60-channel convolutions, each followed by pooling by three) and four
    // bidirectional 128-wide LSTM layers with two linear layers before the 7 classes; the
    // embedding as a 80-band learned filter bank (400 taps, stride 160) feeding a 34-layer
    // residual network (32 to 256 channels, blocks 3, 4, 6, 3) over all three rows, pooled by
    // the mask into mean and standard deviation and projected to 256 values.
    static void writeFullSizeSegmentation(const std::filesystem::path& bundle);
    static void writeFullSizeEmbedding(const std::filesystem::path& bundle);

    // The offline pipeline's four bundles at the same geometry: segmentation over a flexible
    // batch of 1 to 32 windows, `speechBias` added to the single-speaker scores so that windows
    // hold speech; the filter bank alone ("audio" [1, 1, 160000] → "fbank_features"
    // [1, 80, 998]); the residual embedding network over those features pooled by "weights"
    // [1, 589]; PLDA as two linear layers 256 → 256 → 128 over a flexible batch.
    static void writeFullSizeOfflineSegmentation(const std::filesystem::path& bundle, float speechBias);
    static void writeFullSizeFBank(const std::filesystem::path& bundle);
    static void writeFullSizeOfflineEmbedding(const std::filesystem::path& bundle);
    static void writeFullSizePldaRho(const std::filesystem::path& bundle);
};

// Tiny streaming end-to-end diarizer bundles over the same voices, with the real feature names,
// types and shapes. Speaker slot v (v < 3) hears voice v: each voice is a tone, so it owns one
// band of the log-mel front end, and the slot's probability is a steep logistic of that band's
// level, midway between the voice's own level there and the loudest level any other voice or
// silence reaches there (measured with the diarizers' own front ends). Slot 3 stays silent.
class StreamingDiarizerTestBundles {
public:
    // The turns as reference segments labelled "voice<v>", and a timeline's finalized segments
    // labelled "slot<s>", for the diarization error rate.
    static std::vector<vocalith::DERSpeakerSegment> referenceSegments(const std::vector<DiarizerTurn>& turns);
    static std::vector<vocalith::DERSpeakerSegment> timelineSegments(const vocalith::DiarizerTimeline& timeline);

    enum class SortformerVariant {
        standard,
        plainNames,       // outputs without the "_out" suffix
        halfEmbeddings,   // chunk embeddings as fp16
        missingEmbeddings,
        failsOnVoice2,    // a chunk that holds voice 2 fails the prediction
    };

    // "chunk" [1, chunkMelFrames, 128], "chunk_lengths", "spkcache" [1, spkcacheLen, 512],
    // "spkcache_lengths", "fifo" [1, fifoLen, 512], "fifo_lengths" → "speaker_preds_out"
    // [1, spkcacheLen + fifoLen + chunk frames, 4] (valid cache rows, valid FIFO rows, the chunk's
    // frames, then padding), "chunk_pre_encoder_lengths_out" = ceil(chunk_lengths / 8) and
    // "chunk_pre_encoder_embs_out" [1, chunk frames, 512]. An embedding holds the mean level of
    // each slot's band over its 8 mel frames, and every row's prediction is read from its
    // embedding, so the cache and FIFO rows carry the voices they hold. The memories count too: a
    // voice that a valid cache or FIFO row holds above its threshold gets 6 added to its slot's
    // logits, so a quiet stretch of it (`sortformerQuietScale`) is heard only while remembered.
    static void writeSortformer(const std::filesystem::path& bundle, const vocalith::SortformerConfig& config,
                                SortformerVariant variant = SortformerVariant::standard);
    // The factor that makes a voice's samples quiet: its slot's logit is −3 (probability 0.05)
    // without a memory of it, +3 (0.95) with one.
    static float sortformerQuietScale(int voice);

    enum class LSEENDVariant {
        standard,
        noConfig,       // without the "config" metadata entry
        failsOnVoice2,  // a chunk that holds voice 2 fails the prediction
        swappedScales,  // "enc_scale_new" is the old "dec_scale" and "dec_scale_new" the old "enc_scale"
        probsTooLong,   // the state outputs come first, then a "probs" one frame longer than its array
    };

    // The "config" of the LS-EEND test bundle: 5 frames of 0.1 s per call, 4 speakers, 32 mel
    // bands, context 9, delay 2, width 4 (two heads), two encoder and decoder layers.
    static std::string lseendConfig();
    // "features", the six state inputs and "valid_mask" → "probs" [1, 5, 4] and the six "…_new"
    // states. Output frame t of a call is the logistic of the band levels of its 10 mel frames,
    // delayed by two frames through the "cnn_window" state. The levels are recovered from the
    // front end's normalised ones with the running mean that "dec_kv" carries (streams start in
    // silence); "enc_scale" counts the calls, and "dec_scale" row 0 is added to every logit.
    static void writeLSEEND(const std::filesystem::path& bundle, LSEENDVariant variant = LSEENDVariant::standard);

    // The published models' geometry with seeded random weights, for measuring throughput.
    // Sortformer over `config`'s input shapes: a pre-encoder of three stride-2 convolutions (256
    // channels, the last two depthwise then pointwise) and a linear layer to 512 values per
    // encoder frame, a 17-layer conformer encoder at width 512 (8 heads, feed-forward 2048,
    // kernel 9) over the cache, FIFO and chunk rows, and an 18-layer transformer at width 192
    // (8 heads, feed-forward 768) before the four speaker probabilities.
    static void writeFullSizeSortformer(const std::filesystem::path& bundle, const vocalith::SortformerConfig& config);
    // The "config" of the full-size LS-EEND: one 100 ms frame per call from 15 spliced frames of
    // 23 mel bands at 8 kHz, width 256 (4 heads), 4 encoder and 2 decoder layers, 4 speakers.
    static std::string fullSizeLSEENDConfig();
    // Retention layers (each state row decays and takes in the call's key-value product), a
    // convolution over the encoder's cache per encoder layer, a convolution over the CNN window
    // that delays the frame, and decoder layers over one attractor row per speaker slot whose
    // products with the frame give "probs".
    static void writeFullSizeLSEEND(const std::filesystem::path& bundle);
};

// Two voices at their turns: a diarization error rate below 3 % (0.5 s collar), with voice v in
// speaker slot v and no other speaker.
void expectVoicesAtTheirTurns(const vocalith::DiarizerTimeline& timeline, const std::vector<DiarizerTurn>& turns);

// Pushes the audio through the diarizer in pieces of `piece` samples (at `rate` when given),
// processing after each, and finalizes the session.
void streamInPieces(vocalith::Diarizer& diarizer, const std::vector<float>& audio, size_t piece,
                    std::optional<double> rate = std::nullopt);

// The audio with one sample in a thousand no audio: NaN, infinity, minus infinity and 1e30 in
// turn.
std::vector<float> withNonAudioSamples(std::vector<float> audio);

// The turns' audio with non-audio samples among it, as a whole recording, in pieces and in pieces
// at 48 kHz, gives a timeline whose every probability is finite, with the voices at their turns.
void expectNonAudioTakenAsSilence(const std::function<std::unique_ptr<vocalith::Diarizer>()>& make,
                                  const std::vector<DiarizerTurn>& turns);

}  // namespace testsupport
