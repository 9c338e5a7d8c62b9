#pragma once

#include "Platform/CoreML/OneDnn.hpp"
#include "Platform/CoreML/OpContext.hpp"
#include "Platform/CoreML/PackedWeights.hpp"
#include "Platform/CoreML/PlanCache.hpp"

#include <dnnl.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace coreml {

// The geometry of one 2-D convolution (1-D runs with height 1). A transposed one scatters input
// position i through tap k to output position i·stride − padBefore + k·dilation; its pads are
// what the full scatter loses at either end.
struct ConvolutionShape {
    int64_t batch = 1, inChannels = 0, inH = 1, inW = 1, outChannels = 0, outH = 1, outW = 1;
    int64_t kH = 1, kW = 1, sH = 1, sW = 1, dH = 1, dW = 1, padTop = 0, padLeft = 0, padBottom = 0, padRight = 0;
    int64_t groups = 1;
    bool transposed = false;
    // Positions between the input's and the output's channels, when they are runs of positions
    // (1-D) or of rows (2-D) of a larger input and output (0: whole images of inH × inW and
    // outH × outW).
    int64_t inRow = 0, outRow = 0;
};

// Activations kept channels last between two convolutions ([N, H, W, C]): a convolution
// reading such an input reads it in place, one writing such an output skips the move back to
// channels first. Neither applies to a transposed or grouped convolution, nor an output with a
// fused residual add.
struct ConvolutionLayout {
    bool channelsLastInput = false, channelsLastOutput = false;
    // Activations applied to x as the convolution reads it, as its source is moved into the
    // kernel's layout (where it is not, on a copy).
    std::vector<FusedOp> inputOps;
};

// conv (and conv_transpose) on oneDNN's convolution (deconvolution) primitive. The output channels are cut into slices (whole groups
// of a grouped convolution), each slice's weights packed on their own in the layout a one-thread
// primitive prefers. A run's tiles, one image by one slice each, are shared out over the calling
// thread's WorkerTeam, each a one-thread convolution with the moves of its activations into and
// out of the primitive's layout around it; a source every slice reads whole is moved once, in
// chunks of positions shared out the same way. A long 1-D image with too few slices to keep the
// team busy (the narrow layers late in a vocoder) is also cut into runs of output positions, and
// a 2-D one into runs of output rows (the wide, shallow layers early in an image network), each
// a convolution of its own over the input it reads. Fused ops run in the tile: the leading
// activations as oneDNN post-ops of a convolution, the rest (a residual add and what follows it,
// and every op of a transposed convolution) on the tile's output as it is written, so that none
// costs a pass over the whole output of its own. Primitives are made per input geometry on first
// use and kept (the last few geometries'). A 1-D transposed one whose kernel is a whole number
// of strides, over enough input channels, runs as the regular convolution of its phases (each output position's stride phase
// reads its own taps of the kernel, a few strides of input wide), whose output tiles are spread
// over the output's positions as they are written: oneDNN's own deconvolution of that shape
// runs at a fraction of its convolution's speed.
class PackedConvolution {
public:
    // `weight` [outChannels, inChannels / groups, kH, kW] ([inChannels, outChannels / groups, kH, kW]
    // when transposed) and `bias` (may be null) are copied.
    PackedConvolution(const float* weight, const float* bias, const ConvolutionShape& shape, std::vector<FusedOp> fused, ConvolutionLayout layout = {});

    // `residual` (of the output's shape) is read by a fused add.
    void run(const ConvolutionShape& shape, const float* x, float* out, const float* residual = nullptr) const;

    // Whether `op` may follow the ops `fused` already on a convolution (`transposed`: on a
    // transposed one), giving the same values as the separate op would.
    static bool canFuse(const std::vector<FusedOp>& fused, const FusedOp& op, bool transposed);

private:
    // Output channels [first, first + count), reading input channels [inFirst, inFirst + inCount).
    struct Slice {
        int64_t first, count, inFirst, inCount;
    };
    using Reorder = OneDnnPrimitive<dnnl::reorder>;
    // A one-thread convolution or deconvolution primitive.
    struct Kernel {
        dnnl::primitive_desc desc;
        dnnl::primitive primitive;

        void execute(OneDnnArguments& arguments) const { OneDnn::execute(primitive, desc, arguments); }
    };
    // The one-thread convolution of one slice shape, with the moves of its own input slice and of
    // its output out of the primitive's layouts (empty where the plain layout serves).
    struct TileShape {
        Kernel convolution;
        Reorder toSource, fromDestination;
    };
    // One geometry's tiles: `shapes[1]` serves the last slice. With a shared source (one group)
    // in another layout, each image is moved first in chunks of `chunkPositions` positions (of
    // height × width), and `chunkReorders[1]` moves the last.
    struct Plan {
        TileShape shapes[2];
        PackedWeights::Copy weights;  // one memory per slice
        bool sharedSource = false;
        bool channelsLast = false;  // the shared source's layout: one run of positions per image
        int64_t chunkPositions = 0, chunks = 0;
        Reorder chunkReorders[2];
    };
    struct Run;
    // The regular convolution of a transposed run's phases: its output channel
    // (block · stride + r) · 16 + c, position m holds the run's output channel block · 16 + c at
    // position (first + m) · stride + r − padLeft.
    struct Phased {
        ConvolutionShape shape;
        int64_t first;
    };
    Phased phased(const ConvolutionShape& transposed) const;
    // The kernel of the phases, their channels in blocks as above ([outChannels · stride,
    // inChannels, kW / stride]), from the transposed kernel ([inChannels, outChannels, kW]).
    void phaseWeights();
    // Spreads a tile of the phases (positions by channels) over its output channels' rows.
    void scatterPhases(const Run& run, int64_t image, const Slice& slice, float* produced) const;
    // A run of output positions (1-D) or rows (2-D) of a larger convolution, a convolution of its
    // own geometry: its output and input start `outFirst` and `inFirst` positions into the
    // larger one's.
    struct Part {
        ConvolutionShape shape;
        int64_t inFirst, outFirst;
        std::shared_ptr<const Plan> plan;
    };
    using Key = std::array<int64_t, 12>;

    std::shared_ptr<const Plan> plan(const ConvolutionShape& shape) const;
    std::shared_ptr<const Plan> makePlan(const ConvolutionShape& shape) const;
    TileShape tileShape(const ConvolutionShape& shape, const Slice& slice) const;
    Kernel kernel(const ConvolutionShape& shape, const Slice& slice) const;
    // The source moves of a shared source in `made`'s layout.
    void planChunks(const ConvolutionShape& shape, Plan& made) const;
    // The slices' packed weights for `made`'s layouts, shared with the latest plan's when they agree.
    void packWeights(Plan& made) const;
    // Moves one chunk of the run's input into `source`, the shared source, and applies the input ops there.
    void moveChunk(const Plan& plan, const Run& run, float* source, int64_t index) const;
    // The runs of positions a run of `whole` is cut into (none: it runs whole).
    std::vector<Part> partsFor(const ConvolutionShape& whole, const Plan& plan) const;
    // The part of `whole` writing output positions (1-D) or rows (2-D) [first, last), reading the
    // whole's moved source (channels last) or, when not `moved`, its plain input; none where its
    // geometry is not a plain one.
    std::optional<Part> part(const ConvolutionShape& whole, int64_t first, int64_t last, bool moved) const;
    void runTile(const Plan& plan, const Run& run, int64_t index) const;
    // x with the input ops applied, in per-thread scratch.
    const float* appliedInput(const ConvolutionShape& shape, const float* x) const;
    // The tile ops on `count` output channels of `positions` values each, `plane` apart (channels
    // last: `positions` runs of `count` values, a whole output's channels apart).
    void finishTile(float* out, const float* residual, int64_t count, int64_t positions, int64_t plane) const;
    // Where output channel `channel` of image `image` starts, in an output of `plane` positions per channel.
    int64_t outputOffset(const ConvolutionShape& shape, int64_t image, int64_t channel, int64_t plane) const;
    // The slice's weights as given ([count, inChannels / groups, kH, kW], by group when grouped).
    dnnl::memory plainWeights(const Slice& slice) const;

    ConvolutionShape shape_;  // the channels, kernel and groups every run shares (of the phases' convolution when phased)
    int64_t phases_ = 1;      // the stride of a transposed convolution run as its phases
    ConvolutionLayout layout_;
    std::vector<float> plainWeights_;
    std::vector<float> bias_;
    std::vector<FusedOp> kernelOps_;  // oneDNN's post-ops
    std::vector<FusedOp> tileOps_;    // applied to each tile's output after it is written
    std::vector<Slice> slices_;
    // The slices' weights in the layouts of the latest plan (made under plans_'s lock).
    mutable PackedWeights::Copy packedSlices_;
    mutable PlanCache<Key, Plan> plans_;
};

// Applies fused ops in order to `count` values in place, a residual add reading `residual`.
void applyFusedOps(const std::vector<FusedOp>& ops, float* values, const float* residual, int64_t count);

}  // namespace coreml
