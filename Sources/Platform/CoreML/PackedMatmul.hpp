#pragma once

#include "Platform/CoreML/OneDnn.hpp"
#include "Platform/CoreML/OpContext.hpp"
#include "Platform/CoreML/PackedWeights.hpp"
#include "Platform/CoreML/PlanCache.hpp"
#include "Platform/CoreML/RowProduct.hpp"
#include "Platform/CoreML/SoftmaxBest.hpp"

#include <dnnl.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace coreml {

// out[M,N] = x[M,K] · W[K,N] + bias, then the node's fused ops, on oneDNN's matmul with W
// reordered once into the layout the primitive prefers; the packed copy is the only one kept.
// The product runs as tiles, a block of rows by a slice of output columns each, shared out
// over the calling thread's WorkerTeam, each tile a one-thread oneDNN product: a thread the
// scheduler sets aside on a busy machine leaves its tiles to the others instead of holding up
// a whole team at the product's end. Each slice of columns is packed on its own and a tile
// that is not every column writes its own dense block, copied out after (oneDNN writes a block
// inside a wider output only with slower kernels). Few rows of many weights run as one block
// of rows by pieces of slices, runs of a slice's whole blocks of packed columns read where they
// lie, so that each weight is read from memory once, not once per block of rows. The row count M is
// known only when running, so the primitives are made per row count on first use and kept
// (the last few row counts').
class PackedMatmul {
public:
    // How x is read: as rows [M,K]; as columns [K,M] (channel-first data read as rows); or as
    // rows that a product of a few rows still runs on oneDNN's tiles, as it did reading columns
    // (so a layout folded into the op before it leaves its results as they were).
    enum class Source { rows, columns, rowsOnTiles };

    // `weight` is [N,K] row-major when `weightTransposed` (linear's layout), else [K,N]; it
    // and `bias` (N values, may be null) are copied. A weight that is a constant of the program
    // (`shared`) is packed once for every product reading it the same way. With `parts`
    // (column counts adding up to N) the output is written as that many matrices, part i
    // [M, parts[i]] taking the next parts[i] columns: linears of one x run as one product.
    PackedMatmul(const float* weight, int64_t n, int64_t k, bool weightTransposed, const float* bias,
                 std::vector<FusedOp> fused, Source source = Source::rows, const PackedWeights::Slot& shared = {},
                 const std::vector<int64_t>& parts = {});

    // The most parts a product is written in.
    static constexpr std::size_t kMostParts = 8;

    int64_t n() const { return n_; }
    int64_t k() const { return k_; }
    // `residual` ([M,N]) is read when the fused ops end in an add. With `best`, each output
    // row's statistics are gathered into it as the row is finished.
    void run(const float* x, int64_t m, float* out, const float* residual, const SoftmaxBest::Gathering* best = nullptr) const;
    // A product in parts (no fused add): `outs` holds one output per part, each written as its
    // layout in `layouts` says (null: as plain rows).
    void runParts(const float* x, int64_t m, float* const* outs, const PartLayout* layouts = nullptr) const;

    // The fused ops oneDNN can apply as post-ops (the others stay separate nodes).
    static bool canFuse(const FusedOp& op);

    // How a product of `rows` rows over slices of `sliceWidths` columns is cut for a team of
    // `threads`, where today's cut is blocks of `blockRows`: 0 keeps it; otherwise one block of
    // every row by pieces of that many of a slice's columns (a multiple of `columnBlock`, the
    // columns its packing keeps together), each weight then read once (exposed for tests).
    static int64_t pieceWidthFor(int64_t rows, int64_t blockRows, const std::vector<int64_t>& sliceWidths, int64_t columnBlock, int64_t threads);
    // How many tiles a run of `m` rows from the calling thread is cut into (exposed for tests).
    int64_t tilesFor(int64_t m) const;

private:
    // Output columns [first, first + width) of part `part`, packed on their own.
    struct Slice {
        int64_t first, width, part;
    };
    // Output columns [first, first + width), written as a matrix of their own.
    struct Part {
        int64_t first, width;
    };
    // The one-thread primitive of one tile shape.
    using Product = OneDnnPrimitive<dnnl::matmul>;
    // A tile's output columns [first, first + width): a whole slice, or a run of its columns
    // whose packed weights start `offset` floats into the slice's; `shape` numbers its width
    // among the plan's piece widths.
    struct Piece {
        std::size_t slice;
        int64_t first, width, offset;
        std::size_t shape;
    };
    // How a product of M rows is cut: row blocks of `blockRows` (the last may have fewer) by the
    // pieces. Tiles differ in shape only in the last block and the piece's width, so
    // `products[lastBlock][piece.shape]` serves every tile.
    struct Plan {
        int64_t blockRows = 0, blocks = 0;
        std::vector<Piece> pieces;
        std::vector<std::size_t> shapes;  // by shape, the first piece of that width and weights layout
        std::vector<Product> products[2];
        bool packed = true;

        int64_t tiles() const { return blocks * static_cast<int64_t>(pieces.size()); }
    };
    struct Tile;

    void addSlice(int64_t first, int64_t width, int64_t part);
    // The plan for M rows on the team a loop started here runs on: inside another team's job
    // that is the one thread running it, which reads each weight once whatever the cut.
    std::shared_ptr<const Plan> plan(int64_t m) const;
    // Fills `plan`'s pieces and products for M rows, its slices cut into pieces of `pieceWidth`
    // columns (0: whole); false where oneDNN serves the weights so only on its reference kernel.
    bool makeProducts(Plan& plan, int64_t m, int64_t pieceWidth, bool packed) const;
    Product product(int64_t m, int64_t rows, const Piece& piece, bool packed) const;
    dnnl::matmul::primitive_desc describe(int64_t m, int64_t rows, int64_t width, const dnnl::memory::desc& weights) const;
    void runTiles(const Tile& tile, int64_t m) const;
    void runTile(const Plan& plan, const Tile& tile, int64_t index) const;
    // Puts `rows` rows of `width` columns of a part, from its column `first` and its row
    // `firstRow` on (rows `stride` apart in `block`), where its layout says.
    static void writePart(const float* block, int64_t stride, int64_t rows, int64_t width, int64_t firstRow, int64_t first, const PartLayout& layout,
                          float* out);
    // Copies a tile's block into the output, applying the fused ops oneDNN did not.
    void finishTile(const float* block, int64_t rows, const Piece& piece, const Tile& tile, int64_t at) const;
    // W unpacked from the packed slices into a plain [K,N] matrix, stored as [N,K] rows when
    // `byRows`.
    dnnl::memory unpacked(bool byRows) const;
    // The product for a few rows, made on first use (an encoder never needs it).
    void makeFewRows() const;

    int64_t n_, k_;
    Source source_;
    bool hasResidual_;
    std::vector<FusedOp> fused_;
    // The fused ops oneDNN applies to a tile, and those applied as the tile is copied out (from
    // the residual add on: oneDNN adds a part of a wider operand only on its reference kernel).
    std::vector<FusedOp> inTile_, afterTile_;
    std::vector<Part> parts_;
    std::vector<PartLayout> plainLayouts_;  // each part as plain rows
    std::vector<Slice> slices_;
    PackedWeights::Copy packedSlices_;
    std::vector<float> biasValues_;
    mutable PlanCache<std::pair<int64_t, int64_t>, Plan> plans_;  // by rows and threads
    mutable dnnl::memory plainWeights_;  // [K,N], for row counts the packed layout cannot serve (made under plans_'s lock)
    mutable std::once_flag fewRowsMade_;
    mutable std::unique_ptr<const RowProduct> fewRows_;
};

// Applies one fused activation or scale (not an add) to `count` values in place.
void applyActivation(const FusedOp& op, float* values, int64_t count);

// oneDNN's post-ops for the node's fused ops; a residual add reads an [M,N] operand.
dnnl::post_ops postOpsFor(const std::vector<FusedOp>& fused, const dnnl::memory::desc& residual);

}  // namespace coreml
