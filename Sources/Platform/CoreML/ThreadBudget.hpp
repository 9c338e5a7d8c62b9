#pragma once

#include <cstdint>

namespace coreml {

// The process's one budget of compute threads, shared by the runtime's parallel loops and
// oneDNN's threads. Its size is VOCALITH_THREADS when set, otherwise the number of CPUs the
// process may run on (its affinity mask), and never more than OMP_THREAD_LIMIT. Each running
// prediction holds a Share; concurrent predictions (chunk workers, live channels) split the
// budget between them, so they never start more compute threads together than the budget allows.
class ThreadBudget {
public:
    static int total();
    // Threads the calling prediction may use now (at least 1).
    static int threadsForCaller();

    // Held for the length of one prediction: counts it among the sharers and sets the
    // calling thread's oneDNN thread count to its part.
    class Share {
    public:
        Share();
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

    private:
        bool outermost_;
        bool dynamic_;  // the caller's OpenMP setting, restored at the end
    };

    // Held while the calling thread runs one piece of a job the runtime's own worker team shares
    // out, or makes a oneDNN primitive such pieces run: oneDNN then works on this thread alone
    // instead of starting an OpenMP team of its own for the piece.
    class OneThread {
    public:
        OneThread();
        ~OneThread();
        OneThread(const OneThread&) = delete;
        OneThread& operator=(const OneThread&) = delete;

    private:
        int threads_;  // the caller's OpenMP team size, restored at the end
    };

    // The budget read from a VOCALITH_THREADS value and the affinity count (exposed for tests).
    static int parse(const char* value, int affinityCount);

    // How many times an idle OpenMP thread polls for work before it sleeps, given the user's
    // OMP_WAIT_POLICY and GOMP_SPINCOUNT: null when the user chose either.
    static const char* idleSpinCount(const char* waitPolicy, const char* spinCount);
};

}  // namespace coreml
