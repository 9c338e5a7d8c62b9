#pragma once

#include <dnnl.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace coreml {

// The arguments of one primitive call, held in place: a product's tile passes its few memories
// without building a map.
class OneDnnArguments {
public:
    static constexpr std::size_t kMost = 12;
    // Throws std::length_error past kMost arguments.
    void add(int kind, const dnnl::memory& memory);

private:
    friend class OneDnn;
    std::array<dnnl::memory, kMost> memories_;
    std::array<dnnl_exec_arg_t, kMost> list_{};
    std::size_t count_ = 0;
};

// The runtime's access to oneDNN: one CPU engine for the process, and primitive execution
// with scratch memory owned by the calling thread (primitives are created with a user
// scratchpad, so one prepared primitive can run on several threads at once).
class OneDnn {
public:
    static const dnnl::engine& engine();
    // Attributes every primitive of the runtime is created with (user scratchpad), plus `postOps`.
    static dnnl::primitive_attr attributes(const dnnl::post_ops& postOps = {});
    // Runs `primitive` on the calling thread's stream; adds the scratchpad argument.
    static void execute(const dnnl::primitive& primitive, const dnnl::primitive_desc_base& desc,
                        std::unordered_map<int, dnnl::memory>& arguments);
    static void execute(const dnnl::primitive& primitive, const dnnl::primitive_desc_base& desc, OneDnnArguments& arguments);
    // A memory object over caller-owned data.
    static dnnl::memory wrap(const dnnl::memory::desc& desc, const void* data);
    // Row-major C[M,N] = op(A)·op(B) + beta·C: blocks of C shared out over the calling
    // thread's WorkerTeam, each oneDNN's gemm on one thread (also when the team does not share
    // it out: a budget of one, or a product too small).
    static void sgemm(bool transA, bool transB, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda,
                      const float* b, int64_t ldb, float beta, float* c, int64_t ldc);
    // Copies each of `from` into the same of `to` (memory of the same logical tensors), the
    // copies shared out over the calling thread's WorkerTeam, each on one thread: one copy is
    // too small to split well.
    static void reorderEach(const std::vector<dnnl::memory>& from, const std::vector<dnnl::memory>& to, int64_t bytesEach);
};

// A prepared oneDNN primitive with the description it was made from (its layouts and scratch size).
template <typename Primitive>
struct OneDnnPrimitive {
    typename Primitive::primitive_desc desc;
    Primitive primitive;

    // Runs on the calling thread alone.
    void execute(std::unordered_map<int, dnnl::memory>& arguments) const { OneDnn::execute(primitive, desc, arguments); }
    void execute(OneDnnArguments& arguments) const { OneDnn::execute(primitive, desc, arguments); }
};

}  // namespace coreml
