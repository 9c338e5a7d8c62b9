#include "Platform/CoreML/BatchedMatmul.hpp"

#include "Platform/CoreML/OneDnn.hpp"
#include "Platform/CoreML/PlanCache.hpp"

#include <memory>
#include <string>
#include <tuple>

namespace coreml {

namespace {

using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;
using Key = std::tuple<int64_t, int64_t, int64_t, int64_t, bool, bool>;

struct Plan {
    dnnl::matmul::primitive_desc desc;
    dnnl::matmul primitive;
    bool usable = false;
};

// Sequence lengths vary between predictions; past this many geometries the cache starts over.
constexpr std::size_t kMostPlans = 64;

std::shared_ptr<const Plan> planFor(const Key& key) {
    static PlanCache<Key, Plan> plans(kMostPlans);
    return plans.get(key, [&] {
        const auto [batches, m, n, k, tx, ty] = key;
        auto plan = std::make_shared<Plan>();
        const dnnl::memory::desc src({batches, m, k}, dt::f32, tx ? tag::acb : tag::abc);
        const dnnl::memory::desc weights({batches, k, n}, dt::f32, ty ? tag::acb : tag::abc);
        const dnnl::memory::desc dst({batches, m, n}, dt::f32, tag::abc);
        plan->desc = dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, dst), OneDnn::attributes(), OneDnn::engine());
        plan->usable = std::string(plan->desc.impl_info_str()).find("ref") == std::string::npos;
        if (plan->usable) plan->primitive = dnnl::matmul(plan->desc);
        return plan;
    });
}

}  // namespace

bool BatchedMatmul::run(int64_t batches, int64_t m, int64_t n, int64_t k, bool transposeX, bool transposeY, const float* x,
                        const float* y, float* out) {
    const auto plan = planFor(Key{batches, m, n, k, transposeX, transposeY});
    if (!plan->usable) return false;
    std::unordered_map<int, dnnl::memory> arguments{
        {DNNL_ARG_SRC, OneDnn::wrap(plan->desc.src_desc(), x)},
        {DNNL_ARG_WEIGHTS, OneDnn::wrap(plan->desc.weights_desc(), y)},
        {DNNL_ARG_DST, OneDnn::wrap(plan->desc.dst_desc(), out)},
    };
    OneDnn::execute(plan->primitive, plan->desc, arguments);
    return true;
}

}  // namespace coreml
