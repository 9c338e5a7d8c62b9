#include "Platform/CoreML/Kernels.hpp"
#include "Platform/CoreML/OneDnn.hpp"
#include "Platform/CoreML/PackedMatmul.hpp"
#include "Platform/CoreML/RecurrentStep.hpp"
#include "Platform/CoreML/RowProduct.hpp"
#include "Platform/CoreML/TensorOps.hpp"
#include "Platform/CoreML/ThreadBudget.hpp"
#include "Platform/CoreML/VectorMath.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <mutex>

namespace coreml {

namespace {

using Activation = float (*)(float);

// An activation attribute's name in upper case (the attribute is case-insensitive).
std::string activationName(const OpContext& c, const char* name, const char* fallback) {
    std::string kind = c.string(name, fallback);
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    return kind;
}

Activation activation(const OpContext& c, const char* name, const char* fallback) {
    const std::string kind = activationName(c, name, fallback);
    if (kind == "SIGMOID") return [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
    if (kind == "TANH") return [](float v) { return std::tanh(v); };
    if (kind == "RELU") return [](float v) { return v > 0 ? v : 0.0f; };
    if (kind == "LINEAR") return [](float v) { return v; };
    if (kind == "SIGMOID_HARD") return [](float v) { return std::min(std::max(0.2f * v + 0.5f, 0.0f), 1.0f); };
    if (kind == "SCALED_TANH") return [](float v) { return std::tanh(v); };
    c.fail("unknown activation '" + kind + "'");
}

// The weights of one direction of a recurrent layer with `gates` blocks of `hidden` rows.
struct Direction {
    const float* weightIh;
    const float* weightHh;
    const Tensor* bias;
    const Tensor* peephole;
};

Direction direction(OpContext& c, bool back, int64_t gates, int64_t hidden, int64_t input) {
    const std::string suffix = back ? "_back" : "";
    const Tensor& wih = c.in("weight_ih" + suffix);
    const Tensor& whh = c.in("weight_hh" + suffix);
    if (wih.shape != Shape{gates * hidden, input} || whh.shape != Shape{gates * hidden, hidden} || !wih.isFloat() || !whh.isFloat())
        c.fail("weights " + shapeText(wih.shape) + " / " + shapeText(whh.shape) + " do not fit input size " +
               std::to_string(input) + " and hidden size " + std::to_string(hidden));
    const Tensor* bias = c.optional("bias" + suffix);
    if (bias && bias->count() != gates * hidden) c.fail("bias needs " + std::to_string(gates * hidden) + " values");
    const Tensor* peephole = c.optional("peephole" + suffix);
    if (peephole && peephole->count() != 3 * hidden) c.fail("peephole needs " + std::to_string(3 * hidden) + " values");
    return {wih.f(), whh.f(), bias, peephole};
}

// gates[b, G] = x[b, I]·Wᵀ (+ gates when accumulate).
void project(const float* x, int64_t rows, int64_t in, const float* w, int64_t outDim, float* gates, bool accumulate) {
    OneDnn::sgemm(false, true, rows, outDim, in, x, in, w, in, accumulate ? 1.0f : 0.0f, gates, outDim);
}

struct Shapes {
    int64_t steps, batch, input, hidden, directions;
};

Shapes recurrentShapes(OpContext& c, int64_t gates) {
    const Tensor& x = c.in("x");
    if (x.rank() != 3 || !x.isFloat()) c.fail("x must be a float tensor [seq, batch, input]");
    const std::string dir = c.string("direction", "forward");
    if (dir != "forward" && dir != "reverse" && dir != "bidirectional") c.fail("unknown direction '" + dir + "'");
    const Tensor& whh = c.in("weight_hh");
    if (whh.rank() != 2 || whh.shape[0] % gates != 0) c.fail("weight_hh must be [" + std::to_string(gates) + "H, H]");
    return {x.shape[0], x.shape[1], x.shape[2], whh.shape[1], dir == "bidirectional" ? 2 : 1};
}

// The gate math of one lstm direction, read once from the node: activations, clip, peepholes.
struct LstmCell {
    Activation recurrent, cell, output;
    // Sigmoid gates and tanh cell and output without clip or peepholes: the vectorised path.
    bool standard = false;
    float clip = 0;
    std::vector<float> peephole;  // [3H], or empty
    int64_t hidden = 0;

    // `gates` holds one batch row's [i | f | o | z] pre-activations, bias included (and is
    // used as scratch); updates that row's cell state `cs` and hidden state `h` in place.
    void step(float* gates, float* cs, float* h) const {
        const int64_t H = hidden;
        if (standard) {
            VectorMath::sigmoid(gates, gates, 3 * H);
            float* z = gates + 3 * H;
            VectorMath::tanh(z, z, H);
            for (int64_t j = 0; j < H; ++j) cs[j] = gates[H + j] * cs[j] + gates[j] * z[j];
            VectorMath::tanh(cs, z, H);
            for (int64_t j = 0; j < H; ++j) h[j] = gates[2 * H + j] * z[j];
            return;
        }
        for (int64_t j = 0; j < H; ++j) {
            float gi = gates[j], gf = gates[H + j], go = gates[2 * H + j], gz = gates[3 * H + j];
            if (!peephole.empty()) {
                gi += peephole[static_cast<std::size_t>(j)] * cs[j];
                gf += peephole[static_cast<std::size_t>(H + j)] * cs[j];
            }
            if (clip > 0) {
                gi = std::clamp(gi, -clip, clip);
                gf = std::clamp(gf, -clip, clip);
                gz = std::clamp(gz, -clip, clip);
            }
            const float cNew = recurrent(gf) * cs[j] + recurrent(gi) * cell(gz);
            if (!peephole.empty()) go += peephole[static_cast<std::size_t>(2 * H + j)] * cNew;
            if (clip > 0) go = std::clamp(go, -clip, clip);
            cs[j] = cNew;
            h[j] = recurrent(go) * output(cNew);
        }
    }
};

LstmCell lstmCell(const OpContext& c, int64_t hidden, const Tensor* peephole) {
    LstmCell cell;
    cell.recurrent = activation(c, "recurrent_activation", "sigmoid");
    cell.cell = activation(c, "cell_activation", "tanh");
    cell.output = activation(c, "activation", "tanh");
    const Tensor* clip = c.optional("clip");
    cell.clip = clip ? static_cast<float>(clip->number(0)) : 0.0f;
    if (peephole) {
        std::vector<float> converted;
        const float* values = floatsOf(*peephole, converted);
        cell.peephole.assign(values, values + 3 * hidden);
    }
    cell.standard = activationName(c, "recurrent_activation", "sigmoid") == "SIGMOID" &&
                    activationName(c, "cell_activation", "tanh") == "TANH" && activationName(c, "activation", "tanh") == "TANH" &&
                    cell.clip <= 0 && cell.peephole.empty();
    cell.hidden = hidden;
    return cell;
}

// One lstm direction: its gate math and its two products. `input`: out[rows, 4H] = x·Wihᵀ +
// bias; `recurrent`: out[rows, 4H] = h·Whhᵀ + addend. `stacked`, when given, is both in one
// product for a single step: out[rows, 4H] = [x | h]·[Wih | Whh]ᵀ + bias.
struct LstmDirection {
    LstmCell cell;
    std::function<void(const float* x, int64_t rows, float* out)> input;
    std::function<void(const float* h, int64_t rows, const float* addend, float* out)> recurrent;
    std::function<void(const float* xh, int64_t rows, float* out)> stacked = nullptr;
    // Whether the products give each row the same bits in a call of any number of rows (the
    // packed products do, oneDNN's sgemm does not): only then may a step's batch be cut by the
    // team's size and a sequence's input projections be made a window of steps at a time.
    bool anyRowCount = false;
    // Where given, a batch's blocks take their recurrent products here instead of `recurrent`:
    // one product call per block and step, planned before the first step.
    std::function<const RecurrentStep&()> step = nullptr;
};

struct LstmLayout {
    int64_t input, hidden;
    bool reverseOnly, sequence;
};

// The least batch rows of a piece of a recurrent step: more than a few-row product serves, so a
// row's product runs on the same kind of kernel however the batch is cut.
constexpr int64_t kStepBlockRows = 8;
// Steps whose input projections are made at once: a long sequence's projections of every step
// would take tens of megabytes where this many take a few.
constexpr int64_t kProjectedSteps = 64;

// The row blocks each direction's batch is cut into for a step: with `byTeam`, about one piece
// per member of the team, so that one thread makes one product call per direction; else blocks
// of kStepBlockRows to twice that, whatever the team. None under kStepBlockRows.
int64_t stepBlocks(int64_t batch, int64_t directions, bool byTeam) {
    const int64_t most = std::max<int64_t>(1, batch / kStepBlockRows);
    if (!byTeam) return most;
    return std::clamp<int64_t>((ThreadBudget::threadsForCaller() + directions - 1) / directions, 1, most);
}

// The steps [first, first + count) of a sequence run, every direction's input projections for
// them made at once; a step of all directions is one job of the team, each piece one
// direction's block of batch rows, its product and its gate math, so no direction waits for
// another and no gate math runs on the caller alone.
struct LstmSteps {
    const std::vector<LstmDirection>& directions;
    const LstmLayout& layout;
    int64_t steps, batch, first, count;
    float* projected;        // [D][count * batch * 4H], each direction's from its first time step on
    float* gates;            // [D][batch * 4H]
    float* state;            // [D][h: batch * H | c: batch * H]
    float* y;
    // The row blocks a step's batch is cut into, and where the directions have step products,
    // each direction's for its blocks' two heights ([D][batch / blocks rows | one more]).
    int64_t blocks = 1;
    const RecurrentStep::Planned* stepProducts = nullptr;

    bool backward(int64_t d) const { return d == 1 || layout.reverseOnly; }
    // The first time step of direction d in these steps.
    int64_t firstTime(int64_t d) const { return backward(d) ? steps - first - count : first; }

    void project(const float* x) const {
        const int64_t rows = count * batch, G = 4 * layout.hidden;
        for (std::size_t d = 0; d < directions.size(); ++d)
            directions[d].input(x + firstTime(static_cast<int64_t>(d)) * batch * layout.input, rows, projected + static_cast<int64_t>(d) * rows * G);
    }

    void run(int64_t step) const {
        const int64_t D = static_cast<int64_t>(directions.size());
        parallelRange(D * blocks, (batch / blocks) * 4 * layout.hidden * (layout.hidden + 8), [&](int64_t firstPiece, int64_t lastPiece) {
            for (int64_t piece = firstPiece; piece < lastPiece; ++piece) runBlock(step, piece / blocks, piece % blocks, blocks);
        });
    }

    void runBlock(int64_t step, int64_t d, int64_t block, int64_t blocks) const {
        const int64_t H = layout.hidden, G = 4 * H, width = static_cast<int64_t>(directions.size()) * H;
        const int64_t begin = block * batch / blocks, rows = (block + 1) * batch / blocks - begin;
        const LstmDirection& direction = directions[static_cast<std::size_t>(d)];
        const int64_t t = backward(d) ? steps - 1 - step : step;
        float* h = state + d * 2 * batch * H;
        float* cs = h + batch * H;
        float* g = gates + (d * batch + begin) * G;
        const float* addend = projected + (d * count + t - firstTime(d)) * batch * G + begin * G;
        if (stepProducts != nullptr) stepProducts[2 * d + (rows == batch / blocks ? 0 : 1)].run(h + begin * H, addend, g);
        else direction.recurrent(h + begin * H, rows, addend, g);
        for (int64_t b = begin; b < begin + rows; ++b) {
            direction.cell.step(g + (b - begin) * G, cs + b * H, h + b * H);
            if (layout.sequence) std::copy_n(h + b * H, H, y + (t * batch + b) * width + d * H);
        }
    }
};

// Runs an lstm node over its sequence x [steps, batch, input] with each direction's products
// and gate math; a bidirectional layer's outputs put the backward direction second.
void runLstm(OpContext& c, const LstmLayout& layout, const std::vector<LstmDirection>& directions) {
    const Tensor& x = c.in("x");
    if (x.rank() != 3 || !x.isFloat() || x.shape[2] != layout.input)
        c.fail("x must be a float tensor [seq, batch, " + std::to_string(layout.input) + "], not " + shapeText(x.shape));
    const Tensor& h0 = c.in("initial_h");
    const Tensor& c0 = c.in("initial_c");
    const int64_t steps = x.shape[0], B = x.shape[1], H = layout.hidden, D = static_cast<int64_t>(directions.size()), width = D * H;
    if (h0.count() != B * width || c0.count() != B * width || !h0.isFloat() || !c0.isFloat())
        c.fail("initial_h and initial_c need [batch, " + std::to_string(width) + "] floats");
    Tensor& y = c.out(0, DType::float32, Shape{layout.sequence ? steps : 1, B, width});
    Tensor* hOut = c.outputCount() > 1 ? &c.out(1, DType::float32, Shape{B, width}) : nullptr;
    Tensor* cOut = c.outputCount() > 2 ? &c.out(2, DType::float32, Shape{B, width}) : nullptr;

    const int64_t window = directions.front().anyRowCount ? std::min(steps, kProjectedSteps) : steps;
    float* projected = scratch(0, static_cast<std::size_t>(D * window * B * 4 * H));
    float* gates = scratch(1, static_cast<std::size_t>(D * B * 4 * H));
    float* state = scratch(2, static_cast<std::size_t>(D * 2 * B * H));
    for (int64_t d = 0; d < D; ++d) {
        float* h = state + d * 2 * B * H;
        float* cs = h + B * H;
        for (int64_t b = 0; b < B; ++b) {
            std::copy_n(h0.f() + b * width + d * H, H, h + b * H);
            std::copy_n(c0.f() + b * width + d * H, H, cs + b * H);
        }
    }
    const LstmDirection& first = directions.front();
    if (steps == 1 && B <= RowProduct::kMostRows && first.stacked) {
        // A decoding step: one product over [x | h] per direction rather than two, each a parallel job.
        const int64_t I = layout.input;
        float* xh = scratch(3, static_cast<std::size_t>(B * (I + H)));
        for (int64_t d = 0; d < D; ++d) {
            const LstmDirection& direction = directions[static_cast<std::size_t>(d)];
            float* h = state + d * 2 * B * H;
            float* cs = h + B * H;
            for (int64_t b = 0; b < B; ++b) {
                std::copy_n(x.f() + b * I, I, xh + b * (I + H));
                std::copy_n(h + b * H, H, xh + b * (I + H) + I);
            }
            direction.stacked(xh, B, gates);
            for (int64_t b = 0; b < B; ++b) {
                direction.cell.step(gates + b * 4 * H, cs + b * H, h + b * H);
                if (layout.sequence) std::copy_n(h + b * H, H, y.f() + b * width + d * H);
            }
        }
    } else {
        // A batch's blocks and their step products, fetched once for the whole sequence.
        const int64_t blocks = B > RowProduct::kMostRows ? stepBlocks(B, D, first.anyRowCount) : 1;
        std::vector<RecurrentStep::Planned> stepProducts;
        if (B > RowProduct::kMostRows && first.step)
            for (const LstmDirection& direction : directions) {
                stepProducts.push_back(direction.step().forRows(B / blocks));
                stepProducts.push_back(B % blocks == 0 ? stepProducts.back() : direction.step().forRows(B / blocks + 1));
            }
        for (int64_t firstStep = 0; firstStep < steps; firstStep += window) {
            const LstmSteps run{directions, layout, steps, B, firstStep, std::min(window, steps - firstStep), projected, gates, state, y.f(),
                                blocks, stepProducts.empty() ? nullptr : stepProducts.data()};
            run.project(x.f());
            if (B > RowProduct::kMostRows) {
                for (int64_t s = firstStep; s < firstStep + run.count; ++s) run.run(s);
            } else {
                // A few rows: each direction's step product is shared out over the team by output
                // features instead, the gate math being a few hundred values.
                for (int64_t d = 0; d < D; ++d)
                    for (int64_t s = firstStep; s < firstStep + run.count; ++s) run.runBlock(s, d, 0, 1);
            }
        }
    }
    for (int64_t d = 0; d < D; ++d) {
        const float* h = state + d * 2 * B * H;
        const float* cs = h + B * H;
        for (int64_t b = 0; b < B; ++b) {
            if (!layout.sequence) std::copy_n(h + b * H, H, y.f() + b * width + d * H);
            if (hOut) std::copy_n(h + b * H, H, hOut->f() + b * width + d * H);
            if (cOut) std::copy_n(cs + b * H, H, cOut->f() + b * width + d * H);
        }
    }
}

LstmLayout lstmLayout(const OpContext& c, int64_t input, int64_t hidden) {
    return {input, hidden, c.string("direction", "forward") == "reverse", c.boolean("output_sequence", false)};
}

void lstmOp(OpContext& c) {
    const Shapes s = recurrentShapes(c, 4);
    const int64_t H = s.hidden;
    std::vector<LstmDirection> directions;
    for (int64_t d = 0; d < s.directions; ++d) {
        const Direction w = direction(c, d == 1, 4, H, s.input);
        std::vector<float> bias;
        if (w.bias)
            for (int64_t j = 0; j < 4 * H; ++j) bias.push_back(static_cast<float>(w.bias->number(j)));
        const int64_t input = s.input;
        directions.push_back({lstmCell(c, H, w.peephole),
                              [w, bias, input, H](const float* x, int64_t rows, float* out) {
                                  project(x, rows, input, w.weightIh, 4 * H, out, false);
                                  if (!bias.empty())
                                      for (int64_t r = 0; r < rows; ++r)
                                          for (int64_t j = 0; j < 4 * H; ++j) out[r * 4 * H + j] += bias[static_cast<std::size_t>(j)];
                              },
                              [w, H](const float* h, int64_t rows, const float* addend, float* out) {
                                  std::copy_n(addend, rows * 4 * H, out);
                                  project(h, rows, H, w.weightHh, 4 * H, out, true);
                              }});
    }
    runLstm(c, lstmLayout(c, s.input, H), directions);
}

// One direction's weights of an lstm with constant weights: [Wih | Whh] as one product for
// single steps of a few rows, the decoding loop's. The two packed products that longer runs
// need are made from it on first use: a decoder that only steps would otherwise hold both
// weights a second time, as packed fp32.
class LstmProducts {
public:
    LstmProducts(const float* weightIh, const float* weightHh, const float* bias, int64_t input, int64_t hidden)
        : input_(input), gates_(4 * hidden), bias_(bias ? std::vector<float>(bias, bias + 4 * hidden) : std::vector<float>{}) {
        const int64_t width = input + hidden;
        std::vector<float> rows(static_cast<std::size_t>(gates_ * width));
        for (int64_t j = 0; j < gates_; ++j) {
            std::copy_n(weightIh + j * input, input, rows.data() + j * width);
            std::copy_n(weightHh + j * hidden, hidden, rows.data() + j * width + input);
        }
        stacked_ = std::make_unique<RowProduct>(rows.data(), gates_, width, bias_, std::vector<FusedOp>{});
    }

    const RowProduct& stacked() const { return *stacked_; }
    const PackedMatmul& input() const {
        std::call_once(made_, [this] { makeSeparate(); });
        return *inputProduct_;
    }
    const PackedMatmul& recurrent() const {
        std::call_once(made_, [this] { makeSeparate(); });
        return *recurrentProduct_;
    }
    const RecurrentStep& step() const {
        std::call_once(made_, [this] { makeSeparate(); });
        return *step_;
    }

private:
    void makeSeparate() const {
        const int64_t hidden = gates_ / 4, width = input_ + hidden;
        std::vector<float> rows(static_cast<std::size_t>(gates_ * width));
        stacked_->unpackWeights(rows.data());
        std::vector<float> ih(static_cast<std::size_t>(gates_ * input_)), hh(static_cast<std::size_t>(gates_ * hidden));
        for (int64_t j = 0; j < gates_; ++j) {
            std::copy_n(rows.data() + j * width, input_, ih.data() + j * input_);
            std::copy_n(rows.data() + j * width + input_, hidden, hh.data() + j * hidden);
        }
        inputProduct_ = std::make_unique<PackedMatmul>(ih.data(), gates_, input_, true, bias_.empty() ? nullptr : bias_.data(), std::vector<FusedOp>{});
        recurrentProduct_ = std::make_unique<PackedMatmul>(hh.data(), gates_, hidden, true, nullptr, std::vector<FusedOp>{FusedOp{"add", "", 1.0f}});
        step_ = std::make_unique<RecurrentStep>(hh.data(), gates_, hidden);
    }

    int64_t input_, gates_;
    std::vector<float> bias_;
    std::unique_ptr<RowProduct> stacked_;
    mutable std::once_flag made_;
    mutable std::unique_ptr<PackedMatmul> inputProduct_, recurrentProduct_;
    mutable std::unique_ptr<RecurrentStep> step_;
};

// An lstm whose weights are constants, read and packed once.
class PreparedLstm final : public PreparedKernel {
public:
    PreparedLstm(LstmLayout layout, std::vector<LstmCell> cells, std::vector<std::unique_ptr<LstmProducts>> products)
        : layout_(layout), products_(std::move(products)) {
        for (std::size_t d = 0; d < cells.size(); ++d) {
            const LstmProducts& p = *products_[d];
            directions_.push_back({std::move(cells[d]),
                                   [&p](const float* x, int64_t rows, float* out) { p.input().run(x, rows, out, nullptr); },
                                   [&p](const float* h, int64_t rows, const float* addend, float* out) { p.recurrent().run(h, rows, out, addend); },
                                   [&p](const float* xh, int64_t rows, float* out) { p.stacked().run(xh, rows, out, nullptr, nullptr); },
                                   true,
                                   [&p]() -> const RecurrentStep& { return p.step(); }});
        }
    }

    std::vector<std::string_view> ownedArguments() const override {
        return {"weight_ih", "weight_hh", "bias", "peephole", "weight_ih_back", "weight_hh_back", "bias_back", "peephole_back"};
    }

    void run(OpContext& c) const override { runLstm(c, layout_, directions_); }

private:
    LstmLayout layout_;
    std::vector<std::unique_ptr<LstmProducts>> products_;
    std::vector<LstmDirection> directions_;
};

std::unique_ptr<PreparedKernel> prepareLstm(OpContext& c) {
    for (const char* name : {"weight_ih", "weight_hh", "bias", "peephole", "weight_ih_back", "weight_hh_back", "bias_back",
                             "peephole_back", "output_sequence", "clip"})
        if (c.has(name) && c.known(name) == nullptr) return nullptr;
    const Tensor& wih = c.in("weight_ih");
    const Tensor& whh = c.in("weight_hh");
    if (wih.rank() != 2 || whh.rank() != 2 || whh.shape[0] % 4 != 0) c.fail("weight_ih must be [4H, input] and weight_hh [4H, H]");
    const int64_t H = whh.shape[1], input = wih.shape[1];
    const std::string dir = c.string("direction", "forward");
    if (dir != "forward" && dir != "reverse" && dir != "bidirectional") c.fail("unknown direction '" + dir + "'");
    std::vector<LstmCell> cells;
    std::vector<std::unique_ptr<LstmProducts>> products;
    for (int64_t d = 0; d < (dir == "bidirectional" ? 2 : 1); ++d) {
        const Direction w = direction(c, d == 1, 4, H, input);
        std::vector<float> bias;
        products.push_back(std::make_unique<LstmProducts>(w.weightIh, w.weightHh, w.bias ? floatsOf(*w.bias, bias) : nullptr, input, H));
        cells.push_back(lstmCell(c, H, w.peephole));
    }
    return std::make_unique<PreparedLstm>(lstmLayout(c, input, H), std::move(cells), std::move(products));
}

void rnnOp(OpContext& c) {
    const Shapes s = recurrentShapes(c, 1);
    const Tensor& x = c.in("x");
    const Tensor& h0 = c.in("initial_h");
    const int64_t H = s.hidden, B = s.batch, D = s.directions, width = D * H;
    if (h0.count() != B * width || !h0.isFloat()) c.fail("initial_h needs [batch, " + std::to_string(width) + "] floats");
    const bool sequence = c.boolean("output_sequence", false);
    const Activation act = activation(c, "activation", "tanh");
    Tensor& y = c.out(0, DType::float32, Shape{sequence ? s.steps : 1, B, width});
    Tensor* hOut = c.outputCount() > 1 ? &c.out(1, DType::float32, Shape{B, width}) : nullptr;
    const bool reverseOnly = c.string("direction", "forward") == "reverse";
    float* projected = scratch(0, static_cast<std::size_t>(s.steps * B * H));
    float* gates = scratch(1, static_cast<std::size_t>(B * H));
    float* h = scratch(2, static_cast<std::size_t>(B * H));
    for (int64_t d = 0; d < D; ++d) {
        const Direction w = direction(c, d == 1, 1, H, s.input);
        const bool backward = d == 1 || reverseOnly;
        for (int64_t b = 0; b < B; ++b) std::copy_n(h0.f() + b * width + d * H, H, h + b * H);
        project(x.f(), s.steps * B, s.input, w.weightIh, H, projected, false);
        for (int64_t step = 0; step < s.steps; ++step) {
            const int64_t t = backward ? s.steps - 1 - step : step;
            std::copy_n(projected + t * B * H, B * H, gates);
            project(h, B, H, w.weightHh, H, gates, true);
            for (int64_t k = 0; k < B * H; ++k)
                h[k] = act(gates[k] + (w.bias ? static_cast<float>(w.bias->number(k % H)) : 0.0f));
            if (sequence)
                for (int64_t b = 0; b < B; ++b) std::copy_n(h + b * H, H, y.f() + (t * B + b) * width + d * H);
        }
        for (int64_t b = 0; b < B; ++b) {
            if (!sequence) std::copy_n(h + b * H, H, y.f() + b * width + d * H);
            if (hOut) std::copy_n(h + b * H, H, hOut->f() + b * width + d * H);
        }
    }
}

// An optional [3H] bias as floats, or null.
const float* gruBias(OpContext& c, const char* name, int64_t hidden, std::vector<float>& converted) {
    const Tensor* bias = c.optional(name);
    if (bias == nullptr) return nullptr;
    if (bias->count() != 3 * hidden) c.fail(std::string(name) + " needs " + std::to_string(3 * hidden) + " values");
    return floatsOf(*bias, converted);
}

// Gates in [r | o | z] order. r and z read x, h and both biases; the candidate o reads the reset
// hidden state: act(W_io·x + W_ho·(r∘h) + b) by default, act(W_io·x + r∘(W_ho·h + bias_o)) with
// reset_after (the hidden bias inside the reset, as PyTorch has it). input_bias always adds to
// the input side.
void gruOp(OpContext& c) {
    const Shapes s = recurrentShapes(c, 3);
    if (s.directions != 1) c.fail("gru runs forward or reverse, not bidirectional");
    const Tensor& x = c.in("x");
    const Tensor& h0 = c.in("initial_h");
    const int64_t H = s.hidden, B = s.batch, G = 3 * H;
    if (h0.count() != B * H || !h0.isFloat()) c.fail("initial_h needs [batch, " + std::to_string(H) + "] floats");
    const bool sequence = c.boolean("output_sequence", false);
    const bool resetAfter = c.boolean("reset_after", false);
    const bool backward = c.string("direction", "forward") == "reverse";
    const Activation recurrent = activation(c, "recurrent_activation", "sigmoid");
    const Activation candidate = activation(c, "activation", "tanh");
    const Direction w = direction(c, false, 3, H, s.input);
    std::vector<float> biasValues, inputBiasValues;
    const float* bias = gruBias(c, "bias", H, biasValues);
    const float* inputBias = gruBias(c, "input_bias", H, inputBiasValues);
    Tensor& y = c.out(0, DType::float32, Shape{sequence ? s.steps : 1, B, H});
    Tensor* hOut = c.outputCount() > 1 ? &c.out(1, DType::float32, Shape{B, H}) : nullptr;

    float* projected = scratch(0, static_cast<std::size_t>(s.steps * B * G));
    float* hidden = scratch(1, static_cast<std::size_t>(B * G));
    float* h = scratch(2, static_cast<std::size_t>(B * H));
    float* reset = scratch(3, static_cast<std::size_t>(3 * B * H));
    float* resetHidden = reset + B * H;
    float* resetProjected = reset + 2 * B * H;
    std::copy_n(h0.f(), B * H, h);
    project(x.f(), s.steps * B, s.input, w.weightIh, G, projected, false);
    for (int64_t step = 0; step < s.steps; ++step) {
        const int64_t t = backward ? s.steps - 1 - step : step;
        project(h, B, H, w.weightHh, G, hidden, false);
        for (int64_t k = 0; k < B * H; ++k) {
            const int64_t b = k / H, j = k % H;
            const float* px = projected + (t * B + b) * G;
            const float* ph = hidden + b * G;
            const float r = recurrent(px[j] + ph[j] + (bias ? bias[j] : 0.0f) + (inputBias ? inputBias[j] : 0.0f));
            reset[k] = r;
            resetHidden[k] = r * h[k];
        }
        if (!resetAfter) project(resetHidden, B, H, w.weightHh + H * H, H, resetProjected, false);
        for (int64_t k = 0; k < B * H; ++k) {
            const int64_t b = k / H, j = k % H;
            const float* px = projected + (t * B + b) * G;
            const float* ph = hidden + b * G;
            const float biasO = bias ? bias[H + j] : 0.0f;
            const float inputO = px[H + j] + (inputBias ? inputBias[H + j] : 0.0f);
            const float o = candidate(resetAfter ? inputO + reset[k] * (ph[H + j] + biasO) : inputO + biasO + resetProjected[k]);
            const float z = recurrent(px[2 * H + j] + ph[2 * H + j] + (bias ? bias[2 * H + j] : 0.0f) +
                                      (inputBias ? inputBias[2 * H + j] : 0.0f));
            h[k] = (1 - z) * o + z * h[k];
        }
        // A reverse run lists its states in the order it computes them.
        if (sequence) std::copy_n(h, B * H, y.f() + step * B * H);
    }
    if (!sequence) std::copy_n(h, B * H, y.f());
    if (hOut) std::copy_n(h, B * H, hOut->f());
}

}  // namespace

void addRecurrentKernels(KernelTable& t) {
    t["gru"] = gruOp;
    t["lstm"] = {lstmOp, prepareLstm};
    t["rnn"] = rnnOp;
}

}  // namespace coreml
