#include "benchmark/interrupts.hpp"

#include <pthread.h>

namespace corvane::bench {

DeferredInterrupts::DeferredInterrupts() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

DeferredInterrupts::~DeferredInterrupts() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace corvane::bench
