#pragma once

#include "Platform/CoreML/Tensor.hpp"

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

namespace coreml {

class MLMultiArray;
class TensorList;

// The memory of one running prediction: a tensor view per value of the program, backed by a
// pool of aligned buffers. A value takes a buffer when it is produced and gives it back after
// its last use; the choice is deterministic, so once the buffers have grown to the sizes a
// model needs, later predictions of the same shapes allocate nothing.
class Workspace {
public:
    explicit Workspace(std::size_t valueCount);
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    void resize(std::size_t valueCount);
    const Tensor& value(int id) const { return slots_[static_cast<std::size_t>(id)]; }
    // Memory a value points at outside the pool: `lasting` outlasts the prediction (an input's),
    // so views of it may be taken; `writable` is lasting memory the caller gave up for the
    // prediction to write (an input that is also an output backing).
    enum class Memory : char { transient, lasting, writable };
    // Points a value at memory owned elsewhere.
    void bind(int id, const Tensor& view, Memory memory = Memory::transient);
    bool lasting(int id) const { return memory_[static_cast<std::size_t>(id)] != Memory::transient; }
    bool writable(int id) const { return memory_[static_cast<std::size_t>(id)] == Memory::writable; }
    Memory memory(int id) const { return memory_[static_cast<std::size_t>(id)]; }
    // Whether a value still held, other than `except`, shares a byte with `region`.
    bool overlapsHeld(const Tensor& region, std::initializer_list<int> except) const;
    // Gives a value a pool buffer for `shape` and returns its view.
    Tensor& allocate(int id, DType dtype, const Shape& shape);
    // Returns a value's buffer to the pool (a list value drops its list); a value of memory
    // owned elsewhere lets it go.
    void release(int id);
    // Empties a value between predictions, keeping its shape's storage for the next one.
    void clear(int id);
    // Gives value `to` what value `from` holds, a pool buffer or a list, without copying;
    // `from` is left empty. Lasting memory is shared instead. MLModelError when `from` holds none
    // of these.
    void adopt(int to, int from);
    // Hands value `from`'s pool buffer to `to` under `shape` (of no more elements) without
    // copying; false, changing nothing, when `from` holds no pool buffer.
    bool handOver(int to, int from, const Shape& shape);

    // List values (make_list, list_write, ...), shared until one is written (see OpContext).
    const std::shared_ptr<TensorList>& list(int id) const { return lists_[static_cast<std::size_t>(id)]; }
    void setList(int id, std::shared_ptr<TensorList> list);

    MLMultiArray* stateArray(int id) const { return states_[static_cast<std::size_t>(id)]; }
    void setStateArray(int id, MLMultiArray* array) { states_[static_cast<std::size_t>(id)] = array; }

private:
    struct Buffer {
        void* data = nullptr;
        std::size_t capacity = 0;  // in 4-byte elements
        bool free = true;
    };
    int takeBuffer(std::size_t elements);

    std::vector<Tensor> slots_;
    std::vector<int> owner_;
    std::vector<Memory> memory_;
    std::vector<MLMultiArray*> states_;
    std::vector<std::shared_ptr<TensorList>> lists_;
    std::vector<Buffer> buffers_;
};

}  // namespace coreml
