/*
 * Keeps one prediction's values as tensor views in tables indexed by value id, beside a pool of
 * 64-byte-aligned buffers that values borrow and give back. allocate gets a buffer through
 * takeBuffer and records its index in owner_; release and clear give it back; adopt and handOver
 * move a buffer or list between ids without copying. bind and setList point a value at outside
 * memory or a list after releasing what it held. Buffers are freed only by the destructor, or when
 * takeBuffer regrows one.
 */
#include "Platform/CoreML/Workspace.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/TensorList.hpp"

#include <algorithm>
#include <cstdlib>

namespace coreml {

namespace {

// Rounds the byte size up to a multiple of 64, as aligned_alloc needs: 10 elements are 40 bytes,
// so 64 are asked for.
void* alignedElements(std::size_t elements) {
    const std::size_t bytes = (elements * 4 + 63) / 64 * 64;
    void* p = std::aligned_alloc(64, bytes);
    if (p == nullptr) throw MLModelError(MLModelError::Case::generic, "cannot allocate " + std::to_string(bytes) + " bytes");
    return p;
}

}  // namespace

Workspace::Workspace(std::size_t valueCount) { resize(valueCount); }

Workspace::~Workspace() {
    for (auto& b : buffers_) std::free(b.data);
}

void Workspace::resize(std::size_t valueCount) {
    slots_.resize(valueCount);
    // Ids added here start empty, with no buffer, transient memory, no state array and no list;
    // existing ids keep what they hold.
    owner_.resize(valueCount, -1);
    memory_.resize(valueCount, Memory::transient);
    states_.resize(valueCount, nullptr);
    lists_.resize(valueCount);
}

void Workspace::bind(int id, const Tensor& view, Memory memory) {
    // Releasing first returns any pool buffer or list the id held, so a bound value never also
    // owns a buffer.
    release(id);
    slots_[static_cast<std::size_t>(id)] = view;
    memory_[static_cast<std::size_t>(id)] = memory;
}

bool Workspace::overlapsHeld(const Tensor& region, std::initializer_list<int> except) const {
    const auto* begin = static_cast<const char*>(region.data);
    // Each element counts as 4 bytes, as in the pool's buffers; two half-open byte ranges share a
    // byte when each begins before the other ends.
    const auto* end = begin + region.count() * 4;
    for (std::size_t id = 0; id < slots_.size(); ++id) {
        const Tensor& held = slots_[id];
        if (held.data == nullptr || std::find(except.begin(), except.end(), static_cast<int>(id)) != except.end()) continue;
        const auto* from = static_cast<const char*>(held.data);
        if (from < end && begin < from + held.count() * 4) return true;
    }
    return false;
}

int Workspace::takeBuffer(std::size_t elements) {
    // Best fit: the smallest free buffer holding `elements`. With free buffers of 100 and 300, a
    // request for 200 takes the 300; a request for 400 fits neither, so the 300 is regrown to 400
    // instead of a third buffer being added.
    int best = -1;
    int largest = -1;
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
        const Buffer& b = buffers_[i];
        if (!b.free) continue;
        if (b.capacity >= elements && (best < 0 || b.capacity < buffers_[static_cast<std::size_t>(best)].capacity))
            best = static_cast<int>(i);
        if (largest < 0 || b.capacity > buffers_[static_cast<std::size_t>(largest)].capacity) largest = static_cast<int>(i);
    }
    if (best < 0 && largest >= 0) {
        Buffer& b = buffers_[static_cast<std::size_t>(largest)];
        // The new block comes before the old is freed, so a failed allocation throws with the
        // buffer intact.
        void* grown = alignedElements(elements);
        std::free(b.data);
        b.data = grown;
        b.capacity = elements;
        best = largest;
    }
    if (best < 0) {
        buffers_.push_back(Buffer{alignedElements(elements), elements, true});
        best = static_cast<int>(buffers_.size() - 1);
    }
    buffers_[static_cast<std::size_t>(best)].free = false;
    return best;
}

Tensor& Workspace::allocate(int id, DType dtype, const Shape& shape) {
    const auto index = static_cast<std::size_t>(id);
    const int64_t count = shapeCount(shape);
    // An empty shape still gets one element, so its view has a non-null data pointer.
    const std::size_t elements = static_cast<std::size_t>(std::max<int64_t>(count, 1));
    int owner = owner_[index];
    // A value made again keeps its own buffer when it is big enough, with no search; one too small
    // goes back to the pool first.
    if (owner >= 0 && buffers_[static_cast<std::size_t>(owner)].capacity < elements) {
        release(id);
        owner = -1;
    }
    if (owner < 0) owner = takeBuffer(elements);
    owner_[index] = owner;
    memory_[index] = Memory::transient;
    Tensor& t = slots_[index];
    t.dtype = dtype;
    t.shape = shape;
    t.data = buffers_[static_cast<std::size_t>(owner)].data;
    return t;
}

void Workspace::release(int id) {
    const auto index = static_cast<std::size_t>(id);
    lists_[index].reset();
    if (owner_[index] >= 0) {
        buffers_[static_cast<std::size_t>(owner_[index])].free = true;
        owner_[index] = -1;
    }
    // The memory kind and shape stay; allocate and bind set the kind, clear resets both.
    slots_[index].data = nullptr;
}

void Workspace::clear(int id) {
    release(id);
    memory_[static_cast<std::size_t>(id)] = Memory::transient;
    Tensor& slot = slots_[static_cast<std::size_t>(id)];
    slot.data = nullptr;
    slot.shape.clear();
}

void Workspace::adopt(int to, int from) {
    if (to == from) return;
    const auto source = static_cast<std::size_t>(from);
    if (lists_[source]) {
        setList(to, std::move(lists_[source]));
        return;
    }
    // Memory owned outside the pool is shared: `to` gets the same view and kind, and `from` keeps
    // it.
    if (owner_[source] < 0 && memory_[source] != Memory::transient) {
        bind(to, slots_[source], memory_[source]);
        return;
    }
    if (owner_[source] < 0) throw MLModelError(MLModelError::Case::generic, "value " + std::to_string(from) + " holds no buffer to hand over");
    release(to);
    const auto target = static_cast<std::size_t>(to);
    owner_[target] = owner_[source];
    memory_[target] = Memory::transient;
    slots_[target] = slots_[source];
    owner_[source] = -1;
    slots_[source].data = nullptr;
}

bool Workspace::handOver(int to, int from, const Shape& shape) {
    // Only a pool buffer is handed over; the new shape replaces the one adopt copied.
    if (to == from || owner_[static_cast<std::size_t>(from)] < 0) return false;
    adopt(to, from);
    slots_[static_cast<std::size_t>(to)].shape = shape;
    return true;
}

void Workspace::setList(int id, std::shared_ptr<TensorList> list) {
    release(id);
    slots_[static_cast<std::size_t>(id)] = Tensor{};
    lists_[static_cast<std::size_t>(id)] = std::move(list);
}

}  // namespace coreml
