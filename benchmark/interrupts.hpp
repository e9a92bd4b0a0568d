#pragma once

#include <signal.h>

namespace corvane::bench {

// Holds back SIGINT, SIGTERM and SIGHUP on the calling thread while it lives; one that arrives
// meanwhile is delivered when the old mask returns.
//
// The kernel hands a signal sent to the process to any thread that does not block it, so this
// holds an interrupt back from the whole process only where every other thread blocks these
// signals too. A thread inherits the mask of the thread that starts it: threads started while
// one of these lives keep them blocked for their whole life (run_worker_threads starts the
// workers so), and an interrupt then goes to the thread that started them.
class DeferredInterrupts {
public:
    DeferredInterrupts();
    ~DeferredInterrupts();
    DeferredInterrupts(const DeferredInterrupts&) = delete;
    DeferredInterrupts& operator=(const DeferredInterrupts&) = delete;

private:
    sigset_t saved_;
};

}  // namespace corvane::bench
