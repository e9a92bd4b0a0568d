#pragma once

#include <signal.h>

namespace corvane::bench {

// Holds back, on the calling thread while it lives, every signal that another process or a
// timer sends to end this one: SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF and SIGPWR. One that arrives meanwhile is delivered when the old mask
// returns. SIGKILL cannot be held back, nor can a fault of the process's own.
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

// Whether one of the signals that DeferredInterrupts holds back waits for the calling thread,
// so that a wait of its own can give way to it.
bool interrupt_pending();

}  // namespace corvane::bench
