#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace coreml {

struct Node;

// Where a prediction's time goes: the wall time of each op the recording thread runs, and how
// long it waited at the end of its worker team's jobs for members still running chunks (the
// price of each meeting point). Benchmarks attach one to the predicting thread; without one
// the runtime reads one thread-local pointer per op and per job.
class OpTimes {
public:
    struct Op {
        std::string name, type;
        double seconds = 0;
        double waitSeconds = 0;  // of `seconds`, the wait at the end of the op's team jobs
        int64_t runs = 0, teamJobs = 0;
    };

    // Records on the calling thread while it lives (not nested).
    class Recording {
    public:
        explicit Recording(OpTimes& times);
        ~Recording();
        Recording(const Recording&) = delete;
        Recording& operator=(const Recording&) = delete;
    };

    // The calling thread's recording, else null.
    static OpTimes* current();

    void addOp(const Node& node, double seconds);
    void addJob(double waitSeconds);

    // The ops in the order first run.
    std::vector<Op> ops() const;
    double teamWaitSeconds() const { return teamWaitSeconds_; }
    int64_t teamJobs() const { return teamJobs_; }

private:
    std::vector<const Node*> order_;
    std::unordered_map<const Node*, Op> ops_;
    double teamWaitSeconds_ = 0;
    int64_t teamJobs_ = 0;
    // Jobs of the op still running, added to it when it ends.
    double runningWait_ = 0;
    int64_t runningJobs_ = 0;
};

}  // namespace coreml
