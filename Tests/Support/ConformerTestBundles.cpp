#include "Support/ConformerTestBundles.hpp"

#include "MLBundleWriter/MLBundleWriter.hpp"
#include "Support/ToyProgram.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace testsupport {

namespace {

using Geometry = ConformerTestBundles::Geometry;

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string dims;
    for (std::size_t i = 0; i < shape.size(); ++i) dims += (i ? ", " : "") + std::to_string(shape[i]);
    return "[" + dims + "]";
}

// Writes the program text of one layer and its weights; `x` is the layer's input name.
class EncoderWriter {
public:
    explicit EncoderWriter(const Geometry& geometry) : g_(geometry) {}

    std::string layer(int index, const std::string& x) {
        p_ = "l" + std::to_string(index) + "_";
        seed_ = static_cast<unsigned>(index * 100);
        std::string text;
        const std::string f1 = feedForward(text, x, "ff1");
        const std::string a = attention(text, f1);
        const std::string c = convolution(text, a);
        const std::string f2 = feedForward(text, c, "ff2");
        return text + norm(f2, "out", p_ + "y");
    }
    mlbundle::MLBundleWriter& writer() { return writer_; }

private:
    std::string weight(const std::string& name, const std::vector<int64_t>& shape, float scale) {
        int64_t count = 1;
        for (const int64_t d : shape) count *= d;
        return weightOf(name, shape, randomValues(static_cast<std::size_t>(count), scale, ++seed_));
    }
    std::string weightOf(const std::string& name, const std::vector<int64_t>& shape, const std::vector<float>& values) {
        writer_.weights().addFloat16(p_ + name, values);
        const std::string type = "tensor<fp16, " + shapeText(shape) + ">";
        return "        " + type + " " + p_ + name + " = const()[name = string(\"" + p_ + name + "\"), val = " + type + "(@blob(" + p_ + name + "))];\n";
    }
    std::string td(int64_t c) const { return shapeText({1, g_.frames, c}); }
    std::string dt(int64_t c) const { return shapeText({1, c, g_.frames}); }
    std::string op(std::string& text, const std::string& type, const std::string& name, const std::string& call) {
        text += "        tensor<fp32, " + type + "> " + p_ + name + " = " + call + ";\n";
        return p_ + name;
    }
    std::string norm(const std::string& x, const std::string& name, const std::string& out = "") {
        std::string text = weight(name + "_g", {g_.model}, 0.1f) + weight(name + "_b", {g_.model}, 0.1f);
        text += "        tensor<fp32, " + td(g_.model) + "> " + (out.empty() ? p_ + name : out) + " = layer_norm(x = " + x +
                ", axes = tensor<int32, [1]>([-1]), gamma = " + p_ + name + "_g, beta = " + p_ + name + "_b, epsilon = fp32(1e-5));\n";
        return text;
    }
    std::string feedForward(std::string& text, const std::string& x, const std::string& n) {
        text += norm(x, n + "_ln") + weight(n + "_w1", {g_.feedForward, g_.model}, 0.03f) + weight(n + "_b1", {g_.feedForward}, 0.02f) +
                weight(n + "_w2", {g_.model, g_.feedForward}, 0.015f) + weight(n + "_b2", {g_.model}, 0.02f);
        const std::string h = op(text, td(g_.feedForward), n + "_h", "linear(x = " + p_ + n + "_ln, weight = " + p_ + n + "_w1, bias = " + p_ + n + "_b1)");
        const std::string a = op(text, td(g_.feedForward), n + "_a", "silu(x = " + h + ")");
        const std::string o = op(text, td(g_.model), n + "_o", "linear(x = " + a + ", weight = " + p_ + n + "_w2, bias = " + p_ + n + "_b2)");
        const std::string s = op(text, td(g_.model), n + "_s", "mul(x = " + o + ", y = fp32(0.5))");
        return op(text, td(g_.model), n + "_r", "add(x = " + x + ", y = " + s + ")");
    }
    std::string attention(std::string& text, const std::string& x) {
        text += norm(x, "att_ln");
        const int64_t t = g_.frames, h = g_.heads, size = g_.model / g_.heads;
        const std::string heads = shapeText({1, t, h, size}), split = shapeText({1, h, t, size}), scores = shapeText({1, h, t, t});
        std::string projected[3];
        const char* names[3] = {"q", "k", "v"};
        for (int i = 0; i < 3; ++i) {
            const std::string n = names[i];
            text += weight("w" + n, {g_.model, g_.model}, 0.03f) + weight("b" + n, {g_.model}, 0.02f);
            const std::string l = op(text, td(g_.model), n, "linear(x = " + p_ + "att_ln, weight = " + p_ + "w" + n + ", bias = " + p_ + "b" + n + ")");
            const std::string r = op(text, heads, n + "_r", "reshape(x = " + l + ", shape = tensor<int32, [4]>(" + heads + "))");
            projected[i] = op(text, i == 1 ? shapeText({1, h, size, t}) : split, n + "_t",
                              "transpose(x = " + r + ", perm = tensor<int32, [4]>(" + (i == 1 ? "[0, 2, 3, 1]" : "[0, 2, 1, 3]") + "))");
        }
        const std::string s = op(text, scores, "scores", "matmul(x = " + projected[0] + ", y = " + projected[1] + ")");
        const std::string sc = op(text, scores, "scaled", "mul(x = " + s + ", y = fp32(" + std::to_string(1.0 / std::sqrt(double(size))) + "))");
        const std::string pr = op(text, scores, "probs", "softmax(x = " + sc + ", axis = int32(-1))");
        const std::string o = op(text, split, "ctx", "matmul(x = " + pr + ", y = " + projected[2] + ")");
        const std::string ot = op(text, heads, "ctx_t", "transpose(x = " + o + ", perm = tensor<int32, [4]>([0, 2, 1, 3]))");
        const std::string of = op(text, td(g_.model), "ctx_f", "reshape(x = " + ot + ", shape = tensor<int32, [3]>(" + td(g_.model) + "))");
        text += weight("wo", {g_.model, g_.model}, 0.03f) + weight("bo", {g_.model}, 0.02f);
        const std::string out = op(text, td(g_.model), "att_o", "linear(x = " + of + ", weight = " + p_ + "wo, bias = " + p_ + "bo)");
        return op(text, td(g_.model), "att_r", "add(x = " + x + ", y = " + out + ")");
    }
    std::string convolution(std::string& text, const std::string& x) {
        const int64_t d = g_.model;
        text += norm(x, "conv_ln") + weight("pw1", {2 * d, d, 1}, 0.03f) + weight("pw1_b", {2 * d}, 0.02f) + weight("dw", {d, 1, g_.kernel}, 0.3f) +
                weight("dw_b", {d}, 0.02f) + weight("bn_mean", {d}, 0.1f) + weight("bn_gamma", {d}, 0.1f) + weight("bn_beta", {d}, 0.1f) +
                weight("pw2", {d, d, 1}, 0.03f) + weight("pw2_b", {d}, 0.02f) + weightOf("bn_var", {d}, std::vector<float>(static_cast<std::size_t>(d), 0.9f));
        const std::string t = op(text, dt(d), "c_t", "transpose(x = " + p_ + "conv_ln, perm = tensor<int32, [3]>([0, 2, 1]))");
        const std::string p1 = op(text, dt(2 * d), "c_pw1", "conv(x = " + t + ", weight = " + p_ + "pw1, bias = " + p_ + "pw1_b, pad_type = string(\"valid\"))");
        text += "        tensor<fp32, " + dt(d) + "> " + p_ + "glu_a, tensor<fp32, " + dt(d) + "> " + p_ + "glu_b = split(x = " + p1 +
                ", num_splits = int32(2), axis = int32(1));\n";
        const std::string gate = op(text, dt(d), "glu_s", "sigmoid(x = " + p_ + "glu_b)");
        const std::string glu = op(text, dt(d), "glu", "mul(x = " + p_ + "glu_a, y = " + gate + ")");
        const std::string depthwise = op(text, dt(d), "c_dw", "conv(x = " + glu + ", weight = " + p_ + "dw, bias = " + p_ + "dw_b, groups = int32(" +
                                                               std::to_string(d) + "), pad_type = string(\"same\"))");
        const std::string b = op(text, dt(d), "c_bn", "batch_norm(x = " + depthwise + ", mean = " + p_ + "bn_mean, variance = " + p_ + "bn_var, gamma = " + p_ +
                                                         "bn_gamma, beta = " + p_ + "bn_beta, epsilon = fp32(1e-5))");
        const std::string s = op(text, dt(d), "c_silu", "silu(x = " + b + ")");
        const std::string p2 = op(text, dt(d), "c_pw2", "conv(x = " + s + ", weight = " + p_ + "pw2, bias = " + p_ + "pw2_b, pad_type = string(\"valid\"))");
        const std::string back = op(text, td(d), "c_back", "transpose(x = " + p2 + ", perm = tensor<int32, [3]>([0, 2, 1]))");
        return op(text, td(d), "conv_r", "add(x = " + x + ", y = " + back + ")");
    }

    Geometry g_;
    mlbundle::MLBundleWriter writer_;
    std::string p_;
    unsigned seed_ = 0;
};

}  // namespace

void ConformerTestBundles::write(const std::filesystem::path& bundle, const Geometry& geometry) {
    EncoderWriter encoder(geometry);
    std::string body, x = "x";
    for (int layer = 0; layer < geometry.layers; ++layer) {
        body += encoder.layer(layer, x);
        x = "l" + std::to_string(layer) + "_y";
    }
    const std::string type = "tensor<fp32, " + shapeText({1, geometry.frames, geometry.model}) + ">";
    body += "        " + type + " y = identity(x = " + x + ");\n";
    encoder.writer().setProgram("program(1.3)\n{\n    func main<ios18>(" + type + " x) {\n" + body + "    } -> (y);\n}\n");
    encoder.writer().write(bundle);
}

double ConformerTestBundles::forwardFlops(const Geometry& g) {
    const double t = static_cast<double>(g.frames), d = static_cast<double>(g.model), f = static_cast<double>(g.feedForward);
    const double feedForward = 2 * (2 * t * d * f * 2);
    const double attention = 4 * (2 * t * d * d) + 2 * (2 * t * t * d);
    const double convolution = 2 * t * d * 2 * d + 2 * t * d * static_cast<double>(g.kernel) + 2 * t * d * d;
    return static_cast<double>(g.layers) * (feedForward + attention + convolution);
}

}  // namespace testsupport
