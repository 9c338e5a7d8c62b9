#include "Platform/CoreML/PackedConvolution.hpp"

#include "Platform/CoreML/PackedMatmul.hpp"
#include "Platform/CoreML/TensorOps.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"
#include "Platform/CoreML/VectorMath.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <type_traits>

namespace coreml {

namespace {

using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;
using dims = dnnl::memory::dims;

// Geometries whose primitives are kept (input lengths vary with flexible shapes).
constexpr std::size_t kMostPlans = 16;
// Output channels in oneDNN's kernels' blocks: slices are cut at multiples of it.
constexpr int64_t kChannelBlock = 16;
// Input channels from which a transposed convolution's phases beat oneDNN's deconvolution: with
// fewer, each phase's product is too short to pay for spreading its output over the positions.
constexpr int64_t kLeastPhaseInChannels = 64;

int64_t roundUp(int64_t value, int64_t unit) { return (value + unit - 1) / unit * unit; }

// One image's channels [0, channels) of a plain tensor.
dnnl::memory::desc plainImage(int64_t channels, int64_t h, int64_t w) { return {{1, channels, h, w}, dt::f32, tag::nchw}; }

OneDnnPrimitive<dnnl::reorder> reorderBetween(const dnnl::memory::desc& from, const dnnl::memory::desc& to) {
    OneDnnPrimitive<dnnl::reorder> made;
    if (from == to) return made;
    const ThreadBudget::OneThread alone;
    made.desc = dnnl::reorder::primitive_desc(OneDnn::engine(), from, OneDnn::engine(), to, OneDnn::attributes());
    made.primitive = dnnl::reorder(made.desc);
    return made;
}

void move(const OneDnnPrimitive<dnnl::reorder>& reorder, const float* from, float* to) {
    OneDnnArguments arguments;
    arguments.add(DNNL_ARG_FROM, OneDnn::wrap(reorder.desc.src_desc(), from));
    arguments.add(DNNL_ARG_TO, OneDnn::wrap(reorder.desc.dst_desc(), to));
    reorder.execute(arguments);
}

// Per-thread buffers for activations in the primitive's layout: 0 the shared source (the
// caller's), 1 a tile's own source, 2 a tile's output, 3 the input with its ops applied (the caller's).
float* layoutScratch(int slot, std::size_t bytes) {
    thread_local std::vector<float> buffers[4];
    auto& buffer = buffers[slot];
    if (buffer.size() * sizeof(float) < bytes) buffer.resize(bytes / sizeof(float) + 16);
    return buffer.data();
}

}  // namespace

// What the tiles of one run read and write.
struct PackedConvolution::Run {
    const ConvolutionShape& shape;
    const float* x;
    float* out;
    const float* source;  // the shared source in the primitive's layout (moved, or as given channels last)
    int64_t sourceImage;  // floats per image there
    const float* residual;  // beside out, read by a fused add
    // Phased: the transposed run whose output the tiles spread over, and the first position of
    // the phases' output they start at.
    const ConvolutionShape* transposed = nullptr;
    int64_t phaseFirst = 0;
};

namespace {

// An op oneDNN applies as a convolution's post-op.
bool inKernel(const FusedOp& op) { return op.type != "add" && PackedMatmul::canFuse(op); }

// An op a tile applies to its written output, with the separate op's own arithmetic.
bool inTile(const FusedOp& op) { return op.type == "add" || op.type == "relu" || op.type == "leaky_relu"; }

}  // namespace

bool PackedConvolution::canFuse(const std::vector<FusedOp>& fused, const FusedOp& op, bool transposed) {
    if (op.type == "add" && std::any_of(fused.begin(), fused.end(), [](const FusedOp& done) { return done.type == "add"; })) return false;
    const bool kernelDone = transposed || std::any_of(fused.begin(), fused.end(), [](const FusedOp& done) { return !inKernel(done); });
    return kernelDone ? inTile(op) : inKernel(op) || inTile(op);
}

PackedConvolution::PackedConvolution(const float* weight, const float* bias, const ConvolutionShape& shape, std::vector<FusedOp> fused, ConvolutionLayout layout)
    : shape_(shape), layout_(layout), plainWeights_(weight, weight + shape.outChannels * (shape.inChannels / shape.groups) * shape.kH * shape.kW),
      plans_(kMostPlans) {
    if (bias != nullptr) bias_.assign(bias, bias + shape.outChannels);
    const auto tail = shape.transposed ? fused.begin() : std::find_if_not(fused.begin(), fused.end(), inKernel);
    kernelOps_.assign(fused.begin(), tail);
    tileOps_.assign(tail, fused.end());
    const bool residual = std::any_of(tileOps_.begin(), tileOps_.end(), [](const FusedOp& op) { return op.type == "add"; });
    if ((layout.channelsLastInput || layout.channelsLastOutput) && (shape.transposed || shape.groups != 1 || (residual && layout.channelsLastOutput)))
        throw std::invalid_argument("channels-last activations need a plain convolution without a fused residual");
    if (!std::all_of(layout.inputOps.begin(), layout.inputOps.end(), inTile))
        throw std::invalid_argument("a convolution's input takes only elementwise activations");
    if (shape.transposed && shape.groups == 1 && shape.kH == 1 && shape.inH == 1 && shape.dW == 1 && shape.sW > 1 && shape.kW % shape.sW == 0 &&
        shape.outChannels % kChannelBlock == 0 && shape.inChannels >= kLeastPhaseInChannels && !residual) {
        phaseWeights();
        // One tile per block of output channels, all its phases.
        for (int64_t first = 0; first < shape_.outChannels; first += kChannelBlock * phases_)
            slices_.push_back(Slice{first, kChannelBlock * phases_, 0, shape_.inChannels});
        plan(phased(shape).shape);
        return;
    }
    // About two slices per thread of the budget, of whole groups and whole channel blocks.
    const int64_t outPerGroup = shape.outChannels / shape.groups, inPerGroup = shape.inChannels / shape.groups;
    const int64_t unit = shape.groups == 1 ? kChannelBlock : std::lcm(outPerGroup, kChannelBlock);
    const int64_t width = std::min(shape.outChannels, roundUp(blockRowsFor(shape.outChannels, 1), unit));
    for (int64_t first = 0; first < shape.outChannels; first += width) {
        const int64_t count = std::min(width, shape.outChannels - first);
        if (shape.groups == 1) slices_.push_back(Slice{first, count, 0, shape.inChannels});
        else slices_.push_back(Slice{first, count, first / outPerGroup * inPerGroup, count / outPerGroup * inPerGroup});
    }
    plan(shape);
}

void PackedConvolution::phaseWeights() {
    const int64_t stride = shape_.sW, in = shape_.inChannels, out = shape_.outChannels, width = shape_.kW, taps = width / stride;
    std::vector<float> weights(plainWeights_.size()), bias;
    for (int64_t co = 0; co < out; ++co)
        for (int64_t r = 0; r < stride; ++r) {
            const int64_t channel = (co / kChannelBlock * stride + r) * kChannelBlock + co % kChannelBlock;
            for (int64_t ci = 0; ci < in; ++ci)
                for (int64_t tap = 0; tap < taps; ++tap)
                    weights[static_cast<std::size_t>((channel * in + ci) * taps + tap)] =
                        plainWeights_[static_cast<std::size_t>((ci * out + co) * width + r + (taps - 1 - tap) * stride)];
        }
    if (!bias_.empty()) {
        bias.resize(static_cast<std::size_t>(out * stride));
        for (int64_t channel = 0; channel < out * stride; ++channel)
            bias[static_cast<std::size_t>(channel)] = bias_[static_cast<std::size_t>(channel / (kChannelBlock * stride) * kChannelBlock + channel % kChannelBlock)];
    }
    plainWeights_ = std::move(weights);
    bias_ = std::move(bias);
    phases_ = stride;
    shape_.transposed = false;
    shape_.outChannels = out * stride;
    shape_.kW = taps;
    shape_.sW = 1;
}

PackedConvolution::Phased PackedConvolution::phased(const ConvolutionShape& s) const {
    // Output o reads, in phase r = (o + padLeft) mod stride, the inputs (o + padLeft) div stride − j
    // through taps r + j · stride: a regular convolution of kW / stride taps, flipped.
    const int64_t stride = phases_, taps = shape_.kW;
    const int64_t last = (s.outW - 1 + s.padLeft) / stride, first = std::min(s.padLeft / stride, taps - 1);
    ConvolutionShape c = shape_;
    c.batch = s.batch;
    c.inW = s.inW;
    c.padLeft = taps - 1 - first;
    c.outW = std::max(last - first + 1, s.inW + c.padLeft - taps + 1);
    c.padRight = c.outW + taps - 1 - c.padLeft - s.inW;
    return {c, first};
}

void PackedConvolution::scatterPhases(const Run& run, int64_t image, const Slice& slice, float* produced) const {
    const ConvolutionShape& t = *run.transposed;
    const int64_t length = run.shape.outW;
    applyFusedOps(tileOps_, produced, nullptr, length * slice.count);
    // Row q = m · stride + r of the tile (its position m's phase r) is output position first + q:
    // the tile's rows within the output, transposed into its channels' rows.
    const int64_t first = run.phaseFirst * phases_ - t.padLeft;
    const int64_t from = std::max<int64_t>(0, -first), to = std::min(length * phases_, t.outW - first);
    if (from >= to) return;
    float* out = run.out + (image * t.outChannels + slice.first / phases_) * t.outW + (first + from);
    VectorMath::transpose(produced + from * kChannelBlock, kChannelBlock, to - from, kChannelBlock, out, t.outW);
}

std::shared_ptr<const PackedConvolution::Plan> PackedConvolution::plan(const ConvolutionShape& s) const {
    const Key key{s.batch, s.inH, s.inW, s.kH, s.kW, s.padTop, s.padLeft, s.padBottom, s.padRight, s.outW, s.inRow, s.outRow};
    return plans_.get(key, [&] { return makePlan(s); });
}

PackedConvolution::Kernel PackedConvolution::kernel(const ConvolutionShape& s, const Slice& slice) const {
    const int64_t groups = s.groups == 1 ? 1 : slice.count / (s.outChannels / s.groups);
    const dims weights = s.groups == 1 ? dims{slice.count, s.inChannels, s.kH, s.kW}
                                       : dims{groups, slice.count / groups, slice.inCount / groups, s.kH, s.kW};
    const dnnl::memory::desc source(dims{1, slice.inCount, s.inH, s.inW}, dt::f32, layout_.channelsLastInput ? tag::nhwc : tag::any);
    // The phases' tiles are spread from channels last.
    const bool lastOut = phases_ > 1 || layout_.channelsLastOutput;
    const dnnl::memory::desc destination(dims{1, slice.count, s.outH, s.outW}, dt::f32, lastOut ? tag::nhwc : tag::any);
    const dnnl::memory::desc anyWeights(weights, dt::f32, tag::any), bias(dims{slice.count}, dt::f32, tag::a);
    const dims strides{s.sH, s.sW}, dilations{s.dH - 1, s.dW - 1}, padL{s.padTop, s.padLeft}, padR{s.padBottom, s.padRight};
    // The layouts and kernel a one-thread convolution prefers: oneDNN's choice may differ with the thread count.
    const ThreadBudget::OneThread alone;
    const dnnl::primitive_attr attributes = OneDnn::attributes(postOpsFor(kernelOps_, {}));
    const auto make = [&]<typename Op>(std::type_identity<Op>, dnnl::algorithm algorithm) {
        const auto kind = dnnl::prop_kind::forward_inference;
        const typename Op::primitive_desc desc(bias_.empty() ? typename Op::desc(kind, algorithm, source, anyWeights, destination, strides, dilations, padL, padR)
                                                             : typename Op::desc(kind, algorithm, source, anyWeights, bias, destination, strides, dilations, padL, padR),
                                               attributes, OneDnn::engine());
        return Kernel{desc, Op(desc)};
    };
    if (s.transposed) return make(std::type_identity<dnnl::deconvolution_forward>{}, dnnl::algorithm::deconvolution_direct);
    return make(std::type_identity<dnnl::convolution_forward>{}, dnnl::algorithm::convolution_direct);
}

PackedConvolution::TileShape PackedConvolution::tileShape(const ConvolutionShape& s, const Slice& slice) const {
    TileShape made;
    made.convolution = kernel(s, slice);
    const dnnl::primitive_desc& convolution = made.convolution.desc;
    // A tile of one group's slice moves its own input channels; the others share one moved source.
    // A run of positions of a plain input reads it through the input's rows.
    if (s.inRow != 0) {
        made.toSource = reorderBetween({{1, slice.inCount, s.inH, s.inW}, dt::f32, dims{slice.inCount * s.inRow, s.inRow, s.inW, 1}}, convolution.src_desc(0));
    } else if (s.groups > 1) {
        made.toSource = reorderBetween(plainImage(slice.inCount, s.inH, s.inW), convolution.src_desc(0));
    }
    const int64_t plane = s.outRow == 0 ? s.outH * s.outW : s.outRow;
    // Channels last, a slice's channels lie among the whole output's at every position.
    const dnnl::memory::desc written = layout_.channelsLastOutput
                                           ? dnnl::memory::desc({1, slice.count, s.outH, s.outW}, dt::f32, dims{shape_.outChannels * plane, 1, s.outW * shape_.outChannels, shape_.outChannels})
                                           : dnnl::memory::desc({1, slice.count, s.outH, s.outW}, dt::f32, dims{slice.count * plane, plane, s.outW, 1});
    if (phases_ == 1) made.fromDestination = reorderBetween(convolution.dst_desc(0), written);
    return made;
}

void PackedConvolution::planChunks(const ConvolutionShape& s, Plan& made) const {
    const dnnl::memory::desc source = made.shapes[0].convolution.desc.src_desc(0);
    const int64_t positions = s.inH * s.inW;
    // Channels last (oneDNN's choice on this machine), a run of positions lies in one piece, and
    // one per channel in the plain tensor: the image is moved as one row of positions, in chunks.
    // Any other layout is moved an image at a time.
    const bool channelsLast = source == dnnl::memory::desc(source.dims(), dt::f32, tag::nhwc);
    made.channelsLast = channelsLast;
    made.chunkPositions = channelsLast ? blockRowsFor(positions, s.batch) : positions;
    made.chunks = (positions + made.chunkPositions - 1) / made.chunkPositions;
    for (int last = 0; last < 2; ++last) {
        const int64_t count = last ? positions - (made.chunks - 1) * made.chunkPositions : made.chunkPositions;
        const dnnl::memory::desc plain({1, s.inChannels, 1, count}, dt::f32, dims{s.inChannels * positions, positions, positions, 1});
        made.chunkReorders[last] = channelsLast ? reorderBetween(plain, {{1, s.inChannels, 1, count}, dt::f32, tag::nhwc})
                                                : reorderBetween(plainImage(s.inChannels, s.inH, s.inW), source);
    }
}

dnnl::memory PackedConvolution::plainWeights(const Slice& slice) const {
    const int64_t inPerGroup = shape_.inChannels / shape_.groups, outPerGroup = shape_.outChannels / shape_.groups;
    const int64_t taps = shape_.kH * shape_.kW;
    const float* first = plainWeights_.data() + slice.first * inPerGroup * taps;
    if (shape_.transposed) {
        // [inChannels, outChannels / groups, kH, kW], read as the slice's [out, in] per group.
        if (shape_.groups == 1)
            return OneDnn::wrap({{slice.count, shape_.inChannels, shape_.kH, shape_.kW}, dt::f32, dims{taps, outPerGroup * taps, shape_.kW, 1}},
                                plainWeights_.data() + slice.first * taps);
        return OneDnn::wrap({{slice.count / outPerGroup, outPerGroup, inPerGroup, shape_.kH, shape_.kW}, dt::f32,
                             dims{inPerGroup * outPerGroup * taps, taps, outPerGroup * taps, shape_.kW, 1}},
                            first);
    }
    if (shape_.groups == 1) return OneDnn::wrap({{slice.count, shape_.inChannels, shape_.kH, shape_.kW}, dt::f32, tag::oihw}, first);
    return OneDnn::wrap({{slice.count / outPerGroup, outPerGroup, inPerGroup, shape_.kH, shape_.kW}, dt::f32, tag::goihw}, first);
}

void PackedConvolution::packWeights(Plan& made) const {
    std::vector<dnnl::memory> plain;
    PackedWeights::Layout layout;
    for (std::size_t i = 0; i < slices_.size(); ++i) {
        plain.push_back(plainWeights(slices_[i]));
        layout.push_back(made.shapes[i + 1 == slices_.size()].convolution.desc.weights_desc(0));
    }
    // Plans of one node almost always agree on the weights' layout.
    const bool same = packedSlices_ != nullptr && std::equal(layout.begin(), layout.end(), packedSlices_->slices().begin(),
                                                             [](const auto& want, const auto& have) { return want == have.get_desc(); });
    if (!same) {
        auto packed = std::make_shared<const WeightBlock>(layout);
        OneDnn::reorderEach(plain, packed->slices(), slices_.front().count * slices_.front().inCount * shape_.kH * shape_.kW * 4);
        packedSlices_ = std::move(packed);
    }
    made.weights = packedSlices_;
}

std::shared_ptr<const PackedConvolution::Plan> PackedConvolution::makePlan(const ConvolutionShape& s) const {
    auto made = std::make_shared<Plan>();
    made->shapes[0] = tileShape(s, slices_.front());
    made->shapes[1] = tileShape(s, slices_.back());
    made->sharedSource = s.groups == 1 && made->shapes[0].convolution.desc.src_desc(0) != plainImage(s.inChannels, s.inH, s.inW);
    if (made->sharedSource) planChunks(s, *made);
    packWeights(*made);
    return made;
}

void PackedConvolution::moveChunk(const Plan& plan, const Run& run, float* source, int64_t index) const {
    const ConvolutionShape& s = run.shape;
    const int64_t image = index / plan.chunks, first = index % plan.chunks * plan.chunkPositions;
    const bool last = first + plan.chunkPositions >= s.inH * s.inW;
    float* moved = source + image * run.sourceImage + first * s.inChannels;
    move(plan.chunkReorders[last], run.x + image * s.inChannels * s.inH * s.inW + first, moved);
    // Channels last, the chunk is one run of its positions' channels, still in cache.
    if (plan.channelsLast) applyFusedOps(layout_.inputOps, moved, nullptr, (last ? s.inH * s.inW - first : plan.chunkPositions) * s.inChannels);
}

const float* PackedConvolution::appliedInput(const ConvolutionShape& s, const float* x) const {
    const int64_t count = s.batch * s.inChannels * s.inH * s.inW;
    float* applied = layoutScratch(3, static_cast<std::size_t>(count) * sizeof(float));
    parallelRange(count, 1, [&](int64_t first, int64_t last) {
        std::copy(x + first, x + last, applied + first);
        applyFusedOps(layout_.inputOps, applied + first, nullptr, last - first);
    });
    return applied;
}

void PackedConvolution::runTile(const Plan& plan, const Run& run, int64_t index) const {
    const ConvolutionShape& s = run.shape;
    const auto slices = static_cast<int64_t>(slices_.size());
    const int64_t image = index / slices;
    const auto sliceIndex = static_cast<std::size_t>(index % slices);
    const Slice& slice = slices_[sliceIndex];
    const TileShape& shape = plan.shapes[sliceIndex + 1 == slices_.size()];
    const dnnl::primitive_desc& convolution = shape.convolution.desc;
    const float* source = run.source != nullptr ? run.source + image * run.sourceImage : run.x + (image * s.inChannels + slice.inFirst) * s.inH * s.inW;
    if (shape.toSource.primitive) {
        float* moved = layoutScratch(1, convolution.src_desc(0).get_size());
        move(shape.toSource, source, moved);
        source = moved;
    }
    const int64_t plane = s.outRow == 0 ? s.outH * s.outW : s.outRow;
    const int64_t offset = outputOffset(s, image, slice.first, plane);
    float* destination = run.out + offset;
    float* produced = shape.fromDestination.primitive || phases_ > 1 ? layoutScratch(2, convolution.dst_desc(0).get_size()) : destination;
    OneDnnArguments arguments;
    arguments.add(DNNL_ARG_SRC, OneDnn::wrap(convolution.src_desc(0), source));
    arguments.add(DNNL_ARG_WEIGHTS, plan.weights->slices()[sliceIndex]);
    arguments.add(DNNL_ARG_DST, OneDnn::wrap(convolution.dst_desc(0), produced));
    if (!bias_.empty()) arguments.add(DNNL_ARG_BIAS, OneDnn::wrap(convolution.weights_desc(1), bias_.data() + slice.first));
    shape.convolution.execute(arguments);
    if (phases_ > 1) return scatterPhases(run, image, slice, produced);
    if (shape.fromDestination.primitive) move(shape.fromDestination, produced, destination);
    finishTile(destination, run.residual != nullptr ? run.residual + offset : nullptr, slice.count, s.outH * s.outW, plane);
}

void applyFusedOps(const std::vector<FusedOp>& ops, float* values, const float* residual, int64_t count) {
    for (const FusedOp& op : ops) {
        if (op.type != "add") {
            applyActivation(op, values, count);
            continue;
        }
#pragma omp simd
        for (int64_t i = 0; i < count; ++i) values[i] += residual[i];
    }
}

int64_t PackedConvolution::outputOffset(const ConvolutionShape& s, int64_t image, int64_t channel, int64_t plane) const {
    return image * s.outChannels * plane + (layout_.channelsLastOutput ? channel : channel * plane);
}

void PackedConvolution::finishTile(float* out, const float* residual, int64_t count, int64_t positions, int64_t plane) const {
    if (tileOps_.empty()) return;
    if (layout_.channelsLastOutput) {
        for (int64_t position = 0; position < positions; ++position) applyFusedOps(tileOps_, out + position * shape_.outChannels, nullptr, count);
        return;
    }
    for (int64_t channel = 0; channel < count; ++channel)
        applyFusedOps(tileOps_, out + channel * plane, residual != nullptr ? residual + channel * plane : nullptr, positions);
}

namespace {

// The input a run of outputs [first, last) along one axis reads, [inFirst, inLast), and the
// padding before and after it there.
struct Window {
    int64_t inFirst, inLast, padBefore, padAfter;
};

Window windowOf(bool transposed, int64_t in, int64_t kernel, int64_t stride, int64_t dilation, int64_t padBefore, int64_t first, int64_t last) {
    const int64_t reach = (kernel - 1) * dilation;
    if (transposed) {
        // The inputs that scatter into [first, last).
        const int64_t inFirst = std::max<int64_t>(0, (first + padBefore - reach + stride - 1) / stride);
        const int64_t inLast = std::min(in, (last - 1 + padBefore) / stride + 1);
        const int64_t before = first + padBefore - inFirst * stride;
        return {inFirst, inLast, before, (inLast - inFirst - 1) * stride + reach + 1 - before - (last - first)};
    }
    // The window of [first, last), cut to the input.
    const int64_t from = first * stride - padBefore, to = (last - 1) * stride - padBefore + reach + 1;
    const int64_t inFirst = std::max<int64_t>(0, from), inLast = std::min(in, to);
    return {inFirst, inLast, inFirst - from, to - inLast};
}

}  // namespace

std::optional<PackedConvolution::Part> PackedConvolution::part(const ConvolutionShape& whole, int64_t first, int64_t last, bool moved) const {
    ConvolutionShape s = whole;
    s.outRow = whole.outH * whole.outW;
    s.inRow = moved ? 0 : whole.inH * whole.inW;
    int64_t inFirst = 0, outFirst = 0;
    if (whole.outH > 1) {
        const Window rows = windowOf(whole.transposed, whole.inH, whole.kH, whole.sH, whole.dH, whole.padTop, first, last);
        s.inH = rows.inLast - rows.inFirst, s.outH = last - first, s.padTop = rows.padBefore, s.padBottom = rows.padAfter;
        inFirst = rows.inFirst * whole.inW, outFirst = first * whole.outW;
    } else {
        const Window positions = windowOf(whole.transposed, whole.inW, whole.kW, whole.sW, whole.dW, whole.padLeft, first, last);
        s.inW = positions.inLast - positions.inFirst, s.outW = last - first, s.padLeft = positions.padBefore, s.padRight = positions.padAfter;
        inFirst = positions.inFirst, outFirst = first;
    }
    if (s.inH <= 0 || s.inW <= 0 || s.padTop < 0 || s.padBottom < 0 || s.padLeft < 0 || s.padRight < 0) return std::nullopt;
    Part made{s, inFirst, outFirst, plan(s)};
    // A part of a moved source reads it in place: channels last, one run of positions.
    if (moved && (!made.plan->sharedSource || !made.plan->channelsLast)) return std::nullopt;
    return made;
}

std::vector<PackedConvolution::Part> PackedConvolution::partsFor(const ConvolutionShape& s, const Plan& plan) const {
    // Runs long enough to keep a kernel's blocking; 1-D runs a multiple of the stride so that the
    // middle ones share one geometry (2-D runs of rows share it whatever their first row).
    constexpr int64_t kLeastPositions = 256;
    const auto slices = static_cast<int64_t>(slices_.size());
    const bool oneRow = s.inH == 1 && s.outH == 1 && s.kH == 1;
    const bool rows = s.outH > 1 && !s.transposed;
    if (s.batch != 1 || s.groups != 1 || s.outRow != 0 || (!oneRow && !rows) || ThreadBudget::total() == 1) return {};
    // A phased run's position gives a whole stride of output positions.
    const int64_t lineLength = rows ? s.outW : phases_;
    const int64_t lines = rows ? s.outH : s.outW, leastLines = (kLeastPositions + lineLength - 1) / lineLength;
    const int64_t wanted = std::min((2 * ThreadBudget::total() + slices - 1) / slices, lines / leastLines);
    if (wanted < 2) return {};
    const int64_t length = rows ? (lines + wanted - 1) / wanted : roundUp((lines + wanted - 1) / wanted, s.sW);
    std::vector<Part> parts;
    for (int64_t first = 0; first < lines; first += length) {
        auto made = part(s, first, std::min(lines, first + length), layout_.channelsLastInput || (plan.sharedSource && plan.channelsLast));
        if (!made) return {};
        parts.push_back(std::move(*made));
    }
    return parts;
}

void PackedConvolution::run(const ConvolutionShape& given, const float* x, float* out, const float* residual) const {
    // A phased transposed run is the convolution of its phases, spread as its tiles are written.
    const std::optional<Phased> phases = phases_ > 1 ? std::optional<Phased>(phased(given)) : std::nullopt;
    const ConvolutionShape& s = phases ? phases->shape : given;
    const auto planned = plan(s);
    const Plan& p = *planned;
    const std::vector<Part> parts = partsFor(s, p);
    const bool moved = layout_.channelsLastInput || (p.sharedSource && (parts.empty() || p.channelsLast));
    // Input ops run as the source is moved channels last; else on a copy of x first.
    if (!layout_.inputOps.empty() && (layout_.channelsLastInput || !p.sharedSource || !p.channelsLast)) x = appliedInput(s, x);
    Run run{s, x, out, nullptr, 0, residual, phases ? &given : nullptr, phases ? phases->first : 0};
    if (layout_.channelsLastInput) {
        // Already as the kernel reads it.
        run.source = x;
        run.sourceImage = s.inChannels * s.inH * s.inW;
    } else if (moved) {
        const std::size_t bytes = p.shapes[0].convolution.desc.src_desc(0).get_size();
        run.sourceImage = static_cast<int64_t>(bytes / sizeof(float));
        float* source = layoutScratch(0, bytes * static_cast<std::size_t>(s.batch));
        run.source = source;
        parallelRange(s.batch * p.chunks, s.inChannels * s.inH * s.inW / p.chunks, [&](int64_t first, int64_t last) {
            for (int64_t index = first; index < last; ++index) moveChunk(p, run, source, index);
        });
    }
    // Each output value reads a group's input channels through the kernel (each input value, when transposed).
    const int64_t positions = s.transposed ? s.inH * s.inW : s.outH * s.outW;
    const int64_t tileCost = slices_.front().count * (s.inChannels / s.groups) * s.kH * s.kW * positions;
    const auto slices = static_cast<int64_t>(slices_.size());
    if (parts.empty()) {
        parallelRange(s.batch * slices, tileCost, [&](int64_t first, int64_t last) {
            for (int64_t index = first; index < last; ++index) runTile(p, run, index);
        });
        return;
    }
    // Each part reads from its first input position: of the moved source (channels last) or of x.
    std::vector<Run> partRuns;
    partRuns.reserve(parts.size());
    for (const Part& part : parts)
        partRuns.push_back(Run{part.shape, x + part.inFirst, phases ? out : out + part.outFirst * (layout_.channelsLastOutput ? s.outChannels : 1),
                               moved ? run.source + part.inFirst * s.inChannels : nullptr,
                               run.sourceImage, residual != nullptr ? residual + part.outFirst : nullptr, run.transposed, run.phaseFirst + part.outFirst});
    const auto count = static_cast<int64_t>(parts.size());
    parallelRange(count * slices, tileCost / count, [&](int64_t first, int64_t last) {
        for (int64_t index = first; index < last; ++index) {
            const auto which = static_cast<std::size_t>(index / slices);
            runTile(*parts[which].plan, partRuns[which], index % slices);
        }
    });
}

}  // namespace coreml
