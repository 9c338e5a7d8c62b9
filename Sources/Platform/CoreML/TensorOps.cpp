#include "Platform/CoreML/TensorOps.hpp"

#include "Platform/CoreML/ThreadBudget.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace coreml {

Shape broadcastShapes(const Shape& a, const Shape& b, const OpContext& context) {
    const std::size_t rank = std::max(a.size(), b.size());
    Shape out(rank, 1);
    for (std::size_t i = 0; i < rank; ++i) {
        const int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        const int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (da != db && da != 1 && db != 1)
            context.fail("shapes " + shapeText(a) + " and " + shapeText(b) + " do not broadcast");
        out[i] = da == 1 ? db : da;
    }
    return out;
}

std::vector<int64_t> broadcastStrides(const Shape& shape, const Shape& out) {
    std::vector<int64_t> strides(out.size(), 0);
    const Shape own = contiguousStrides(shape);
    const std::size_t offset = out.size() - shape.size();
    for (std::size_t i = 0; i < shape.size(); ++i) strides[i + offset] = shape[i] == 1 ? 0 : own[i];
    return strides;
}

std::vector<int64_t> permutedStrides(const Shape& shape, const std::vector<int64_t>& perm) {
    const Shape own = contiguousStrides(shape);
    std::vector<int64_t> strides(perm.size());
    for (std::size_t i = 0; i < perm.size(); ++i) strides[i] = own[static_cast<std::size_t>(perm[i])];
    return strides;
}

void stridedCopy(const void* inRaw, const Shape& outShape, const std::vector<int64_t>& readStrides, void* outRaw) {
    const auto* in = static_cast<const uint32_t*>(inRaw);
    auto* out = static_cast<uint32_t*>(outRaw);
    const int64_t total = shapeCount(outShape);
    if (total == 0) return;
    if (outShape.empty()) {
        out[0] = in[0];
        return;
    }
    const std::size_t rank = outShape.size();
    const int64_t inner = outShape[rank - 1];
    const int64_t innerStride = readStrides[rank - 1];
    std::vector<int64_t> index(rank, 0);
    int64_t base = 0;
    for (int64_t k = 0; k < total; k += inner) {
        if (innerStride == 1) std::memcpy(out + k, in + base, static_cast<std::size_t>(inner) * 4);
        else if (innerStride == 0) std::fill(out + k, out + k + inner, in[base]);
        else
            for (int64_t j = 0; j < inner; ++j) out[k + j] = in[base + j * innerStride];
        for (std::size_t d = rank - 1; d-- > 0;) {
            base += readStrides[d];
            if (++index[d] < outShape[d]) break;
            base -= readStrides[d] * outShape[d];
            index[d] = 0;
        }
    }
}

int64_t product(const Shape& shape, int64_t begin, int64_t end) {
    int64_t n = 1;
    for (int64_t i = begin; i < end; ++i) n *= shape[static_cast<std::size_t>(i)];
    return n;
}

int32_t saturateToInt32(double value) {
    if (std::isnan(value)) return 0;
    return static_cast<int32_t>(std::clamp<double>(std::trunc(value), INT32_MIN, INT32_MAX));
}

const float* floatsOf(const Tensor& t, std::vector<float>& scratch) {
    if (t.isFloat()) return t.f();
    scratch.resize(static_cast<std::size_t>(t.count()));
    for (int64_t k = 0; k < t.count(); ++k) scratch[static_cast<std::size_t>(k)] = static_cast<float>(t.i()[k]);
    return scratch.data();
}

float* scratch(int slot, std::size_t elements) {
    thread_local std::vector<float> buffers[4];
    auto& buffer = buffers[slot];
    if (buffer.size() < elements) buffer.resize(elements);
    return buffer.data();
}

namespace {

// A fixed set of worker threads, one fewer than the thread budget, that split one loop at a
// time with the calling thread; idle workers sleep. A loop that arrives while another runs
// (predictions on several threads) runs on its own thread. Workers join a loop only once
// awake, so a worker the system has not scheduled yet never delays it.
class WorkerPool {
public:
    WorkerPool() {
        const int count = ThreadBudget::total() - 1;
        for (int i = 0; i < count; ++i) workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
    ~WorkerPool() {
        for (auto& worker : workers_) worker.request_stop();
        wake_.notify_all();
    }

    int64_t threads() const { return static_cast<int64_t>(workers_.size()) + 1; }

    bool run(int64_t chunks, int64_t chunk, int64_t count, void (*fn)(void*, int64_t, int64_t), void* context) {
        std::unique_lock busy(busy_, std::try_to_lock);
        if (!busy.owns_lock()) return false;
        {
            // Workers that woke late for the previous loop must be out before the job changes.
            std::unique_lock lock(mutex_);
            finished_.wait(lock, [this] { return active_ == 0; });
            job_ = Job{fn, context, chunk, count, chunks};
            next_ = 0;
            remaining_ = chunks;
            ++generation_;
        }
        wake_.notify_all();
        runChunks();
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [this] { return remaining_ == 0 && active_ == 0; });
        return true;
    }

private:
    struct Job {
        void (*fn)(void*, int64_t, int64_t) = nullptr;
        void* context = nullptr;
        int64_t chunk = 0, count = 0, chunks = 0;
    };

    void runChunks() {
        while (true) {
            const int64_t index = next_.fetch_add(1);
            if (index >= job_.chunks) return;
            const int64_t begin = index * job_.chunk;
            job_.fn(job_.context, begin, std::min(job_.count, begin + job_.chunk));
            std::lock_guard lock(mutex_);
            if (--remaining_ == 0) finished_.notify_all();
        }
    }

    void work(std::stop_token stop) {
        uint64_t seen = 0;
        while (true) {
            {
                std::unique_lock lock(mutex_);
                if (!wake_.wait(lock, stop, [&] { return generation_ != seen; })) return;
                seen = generation_;
                ++active_;
            }
            runChunks();
            std::lock_guard lock(mutex_);
            --active_;
            finished_.notify_all();
        }
    }

    std::mutex busy_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable finished_;
    Job job_;
    std::atomic<int64_t> next_{0};
    int64_t remaining_ = 0;
    int active_ = 0;
    uint64_t generation_ = 0;
    std::vector<std::jthread> workers_;
};

WorkerPool& workerPool() {
    static WorkerPool pool;
    return pool;
}

}  // namespace

void parallelFor(int64_t count, int64_t costPerItem, void (*fn)(void*, int64_t, int64_t), void* context) {
    constexpr int64_t kWorkPerChunk = 1 << 15;
    WorkerPool& pool = workerPool();
    const int64_t threads = std::min<int64_t>(pool.threads(), ThreadBudget::threadsForCaller());
    const int64_t chunks = std::min<int64_t>({threads * 4, count, count * costPerItem / kWorkPerChunk});
    if (threads <= 1 || chunks <= 1 || !pool.run(chunks, (count + chunks - 1) / chunks, count, fn, context)) fn(context, 0, count);
}

}  // namespace coreml
