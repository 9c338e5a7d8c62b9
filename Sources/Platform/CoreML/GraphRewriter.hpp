#pragma once

#include "Platform/CoreML/OpContext.hpp"

#include <functional>
#include <optional>
#include <vector>

namespace coreml {

// The rewrite stage between parsing and preparing: each rewrite turns a pattern of nodes into
// fewer nodes computing the same values (to fp32 rounding), only where no other node or
// function output reads the values it removes.
class GraphRewriter {
public:
    struct Program {
        std::vector<Node>& nodes;
        std::vector<int> outputs;                                   // function outputs (value ids)
        std::function<const Tensor*(int)> constant;                 // a constant value, else null
        std::function<const Tensor*(int)> described;                // a constant's type and shape (data may be null), else null
        std::function<const std::string*(int)> text;                // a constant string, else null
        std::function<const Shape*(int)> declaredShape;             // the program's declared shape, else null
        std::function<int(const Shape&, std::vector<float>)> addConstant;
        std::function<int(const Shape&)> addValue;                  // a new computed value of that declared shape
    };

    explicit GraphRewriter(Program program) : p_(std::move(program)) {}

    // All rewrites, in the order that lets each build on the last.
    void run();

    // A transpose of the last two axes of a rank-3 value, read only by a 1-D pointwise conv or
    // reading only such a conv's output, is absorbed into the conv's input or output layout.
    int foldLayoutTransposes();
    // A transpose of a rank-3 computed value (directly or through a reshape), read only by a
    // matmul as its y, is absorbed into the matmul, which reads y through strides: attention's
    // per-head products read the key and value caches where they are.
    int foldTransposesIntoMatmuls();
    // A slice_update of x padded with rows (a concat on the first axis), whose result is read
    // only by a slice back to x's own rows, writes x directly, dropping what falls in the
    // padding: a cache written a row per step is then written where it lies, never copied.
    int foldPaddingIntoSliceUpdates();
    // A 1-D pointwise conv writing channels first whose output is only split into two halves
    // of its channels, the second half's sigmoid gating the first (a gated linear unit), takes
    // the three ops in: it writes the gated half itself.
    int fuseGatedUnits();
    // A batch_norm reading only a conv's output, or a linear's of shape [rows, features], folds
    // into the product's weight and bias.
    int foldBatchNorm();
    // An activation reading only a product's (linear, matmul, conv) output becomes its post-op,
    // also after a fused residual add.
    int fuseActivations();
    // A mul by a constant scalar reading only a product's output becomes its post-op.
    int fuseScales();
    // A matmul of two computed values (attention's scores) takes in a mul by a constant scalar
    // and a softmax along its last axis that read only its output, in that order (either may
    // be missing): each block of rows is scaled and normalised as soon as it is written.
    int fuseScaleAndSoftmaxIntoScores();
    // A residual add reading only a linear's or matmul's output (or a conv's written channels
    // last) becomes its post-op.
    int fuseResidualAdds();
    // Two linears over different inputs whose outputs are summed (the second's fused residual
    // add reading the first's output, which nothing else reads) become one linear over the
    // inputs joined on their last axis, with the two weights side by side and the biases
    // summed: one product reads both matrices (the joint's two projections).
    int mergeSummedProducts();
    // A topk of k = 1 along the last axis, reading only a softmax's output along the same axis,
    // takes the softmax in: it finds the best of the softmax's input and that one probability,
    // without writing the others (the decoding loop's joint decision).
    int fuseSoftmaxIntoTopOne();
    // A slice_by_index of a window of the last axis (the other axes whole, unit steps), read only
    // by a topk of k = 1 along that axis (a softmax folded in or not), is read in place by the
    // topk (the joint's token and duration logits, cut from one output).
    int foldSlicesIntoTopOne();
    // Such a topk of one after a softmax (a window folded in or not), reading a prepared linear's
    // output, becomes the linear's `best`: each thread of the product gathers the statistics of
    // the outputs it has just computed, and the linear gives the topk's outputs after its own.
    int fuseBestIntoProducts();
    // Plain linears reading one x (a layer's query, key and value projections), each weight and
    // bias read by it alone, become one linear with a weight (and a bias) per output, run as one
    // product written in parts: a wider product fills the team's rounds of tiles better, and
    // the team meets once instead of once per linear.
    int mergeLinearsOfOneInput();
    // A 1-D depthwise conv read only by a pointwise conv that reads channel-first data and
    // writes channels last (the convolution module's last product) writes channels last itself,
    // and the product reads plain rows: a product reading its source transposed is slower.
    int foldLayoutsIntoDepthwiseConvs();
    // A part of a linear written in parts that is only reshaped into heads ([1, rows, heads,
    // width]) and transposed (keeping the first axis first) is written so by the product's
    // tiles, as they copy out their blocks: the attention's query, key and value need no
    // transposes of their own.
    int foldHeadLayoutsIntoParts();

    // A layer_norm over the last axis whose output another layer_norm over the last axis reads as
    // its x (a layer's last norm and the next layer's first), both with constant per-element
    // (or no) gamma and beta, takes the second in: each row is normalised twice while it is in
    // the core's cache, in one team job, and both results are written (the first one is read on
    // as the residual stream). The second's gamma, beta and epsilon become the arguments
    // "then_gamma", "then_beta" and "then_epsilon".
    int chainLayerNorms();

    // A 1-D conv (not pointwise, one group) read only by another such conv as its x, with no
    // residual add fused into it, writes its output channels last and the next conv reads it so:
    // the activations between them never move back to channels first.
    int keepChannelsLastBetweenConvolutions();
    // A relu or leaky relu read only by such a conv as its x, whose own input other nodes read
    // too (a residual block's first activation), runs in the conv as it reads x.
    int fuseActivationsIntoConvolutionInputs();

private:
    // A linear mergeLinearsOfOneInput may take: prepared, no fused ops, its constants its own.
    bool mergeableLinear(const Node& node, const std::vector<int>& uses) const;
    // A prepared 1-D depthwise conv on channel-first data with one output and no residual.
    bool isDepthwiseConv1d(const Node& node) const;
    // The layout a part of `rows` rows gets when its only reader is a reshape into heads and
    // its only reader a transpose keeping the first axis first, with those two nodes; false else.
    bool headLayout(int value, int64_t rows, const std::vector<int>& uses, PartLayout& layout, Node*& reshape, Node*& transpose);
    // The fused op an activation node (its mode and slope constants) becomes, else none.
    std::optional<FusedOp> activationOp(const Node& activation) const;
    // The constant scalar a mul reading `value` multiplies it by, as a fused op; none when the
    // mul is of another kind.
    std::optional<FusedOp> scaleOp(const Node& mul, int value) const;
    // Whether `softmax` is a softmax of `value` along its last axis and nothing more.
    bool isSoftmaxAlongLastAxis(const Node& softmax, int value) const;
    // A layer_norm of one output over the last axis of x, of a known size, with no fused ops,
    // whose gamma and beta are absent or constant floats of one value per element of that axis
    // and whose epsilon is absent or a constant scalar.
    bool normalizesLastAxis(const Node& norm) const;
    // A preparable conv over a rank-3 value by a constant [out, in, k] weight of one group that
    // is not a pointwise product and has more than one input and output channel.
    bool isPlainConv1d(const Node& node) const;
    std::vector<int> useCounts() const;
    int producerIndex(int value) const;
    // The node reading `value`, when exactly one node reads it once and it is no function output.
    Node* soleConsumer(int value, const std::vector<int>& uses);
    // Whether the node's prepare step takes it (every argument but x constant), so its fused ops run.
    bool preparable(const Node& node) const;
    // Whether batch_norm's channel axis (1) is the axis of the product's output channels.
    bool normalizesOutputChannels(const Node& product) const;
    // A preparable conv with a [out, in, 1] weight, one group, unit strides and dilations, no
    // padding, no fused ops and no folded layout.
    bool isPointwiseConv1d(const Node& node) const;
    // The same, whatever its fused ops and layouts.
    bool hasPointwiseGeometry(const Node& node) const;
    // A split of a rank-3 value into two halves of its `channels` channels (axis 1).
    bool splitsChannelsInHalves(const Node& split, int64_t channels) const;
    // A transpose of a rank-3 value of known shape by a constant permutation, into `axes`.
    bool permutesRank3(const Node& node, std::vector<int64_t>& axes) const;
    // A transpose swapping the last two axes of a rank-3 value.
    bool swapsLastAxesOfRank3(const Node& node) const;
    // A topk of k = 1 along the last axis of its input, largest first.
    bool isTopOneAlongLastAxis(const Node& top) const;
    // A slice_by_index taking a window [begin, end) of its input's last axis, known from
    // constants and the declared shape, and every other axis whole, with unit steps.
    bool slicesLastAxisOnly(const Node& slice) const;
    // A concat of two values on the first axis, not interleaved, of declared shapes equal off it.
    bool padsFirstAxis(const Node& concat) const;
    // A slice_by_index of one output with unit steps, no masks and no other arguments.
    bool isPlainSlice(const Node& slice) const;
    // A slice_by_index with unit steps and no masks whose constant window is the whole of
    // `shape` from the start.
    bool keepsLeading(const Node& slice, const Shape& shape) const;
    // Whether every value of the constant argument (absent: true) equals `expected`.
    bool constantIs(const Node& node, const char* name, int64_t expected) const;
    const std::vector<int>* argument(const Node& node, const std::string& name) const;
    // Whether a constant integer argument (absent: `fallback`) names the last axis of `value`.
    bool namesLastAxis(const Node& node, int value, int64_t fallback) const;
    // The single value of an argument, else -1.
    int single(const Node& node, const std::string& name) const;
    // A linear's constant float weight [N, K] and bias (N values, null when absent), else false.
    bool linearParameters(const Node& linear, const Tensor*& weight, const Tensor*& bias) const;
    void erase(const Node& node);

    Program p_;
};

}  // namespace coreml
