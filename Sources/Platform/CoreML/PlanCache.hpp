#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace coreml {

// The oneDNN primitives a kernel makes per input geometry, made on first use. Inputs of flexible
// shape bring a new geometry with nearly every length and each primitive holds tens of kilobytes
// of generated code, so past `capacity` geometries the cache starts over. Callers hold a plan by
// shared pointer while they run it: starting over never frees a plan in use.
template <typename Key, typename Plan>
class PlanCache {
public:
    explicit PlanCache(std::size_t capacity) : capacity_(capacity) {}

    // The plan for `key`, made by `make()` (under the cache's lock) when there is none.
    template <typename Make>
    std::shared_ptr<const Plan> get(const Key& key, Make&& make) {
        std::lock_guard lock(mutex_);
        const auto found = plans_.find(key);
        if (found != plans_.end()) return found->second;
        std::shared_ptr<const Plan> made = make();
        if (plans_.size() >= capacity_) plans_.clear();
        plans_.emplace(key, made);
        return made;
    }

private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::map<Key, std::shared_ptr<const Plan>> plans_;
};

}  // namespace coreml
