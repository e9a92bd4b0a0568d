/*
 * Blocks a fixed set of termination signals on the calling thread for the lifetime of a
 * DeferredInterrupts object, and restores the saved mask when it is destroyed; interrupt_pending
 * checks that same set against the thread's pending signals.
 */
#include "benchmark/interrupts.hpp"

#include <pthread.h>

#include <initializer_list>

namespace corvane::bench {

namespace {

sigset_t held_back_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF})
        sigaddset(&set, sig);
#ifdef SIGPWR
    // Added only where the platform defines SIGPWR.
    sigaddset(&set, SIGPWR);
#endif
    return set;
}

}  // namespace

DeferredInterrupts::DeferredInterrupts() {
    const sigset_t set = held_back_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

DeferredInterrupts::~DeferredInterrupts() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

bool interrupt_pending() {
    const sigset_t held = held_back_signals();
    sigset_t pending;
    // A failed sigpending counts as nothing pending.
    if (::sigpending(&pending) != 0) return false;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&held, sig) == 1 && sigismember(&pending, sig) == 1) return true;
    return false;
}

}  // namespace corvane::bench
