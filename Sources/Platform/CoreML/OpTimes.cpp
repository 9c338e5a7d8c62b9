/*
 * Per-op timings are kept for the thread holding a Recording, found through one thread-local
 * pointer. addJob adds each team job's wait to the totals and to pending counters, and the next
 * addOp moves those pending counts onto its op, so an op's jobs must be added before the op
 * itself.
 */
#include "Platform/CoreML/OpTimes.hpp"

#include "Platform/CoreML/OpContext.hpp"

#include <utility>

namespace coreml {

namespace {

thread_local OpTimes* recording = nullptr;

}  // namespace

OpTimes::Recording::Recording(OpTimes& times) { recording = &times; }

// Clears rather than restores, so an inner Recording would end the outer one too.
OpTimes::Recording::~Recording() { recording = nullptr; }

OpTimes* OpTimes::current() { return recording; }

void OpTimes::addOp(const Node& node, double seconds) {
    // Keyed by node address: the first run stores name, type and first-run order; later runs only
    // add.
    auto [entry, added] = ops_.try_emplace(&node);
    if (added) {
        entry->second.name = node.name;
        entry->second.type = node.type;
        order_.push_back(&node);
    }
    entry->second.seconds += seconds;
    // Taking the pending values and zeroing them gives each job to exactly one op.
    entry->second.waitSeconds += std::exchange(runningWait_, 0.0);
    entry->second.teamJobs += std::exchange(runningJobs_, 0);
    ++entry->second.runs;
}

void OpTimes::addJob(double waitSeconds) {
    teamWaitSeconds_ += waitSeconds;
    ++teamJobs_;
    runningWait_ += waitSeconds;
    ++runningJobs_;
}

std::vector<OpTimes::Op> OpTimes::ops() const {
    std::vector<Op> listed;
    listed.reserve(order_.size());
    for (const Node* node : order_) listed.push_back(ops_.at(node));
    return listed;
}

}  // namespace coreml
