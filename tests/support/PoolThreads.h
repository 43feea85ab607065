// Before a test runs the process out of descriptors: every thread of the global pool has run a
// task and allocated memory. The sanitizer's member-call check probes memory through a pipe the
// first time a thread meets a type, so a pool thread first scheduled while no descriptor is left
// would be reported as calling through a bad object; and a thread's first allocation may give it
// an arena of its own, for which the C library reads /sys/devices/system/cpu/online: a pool
// thread doing that while the test fills the descriptor table holds a descriptor that it gives
// back a moment later, and the call the test means to fail gets it.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <latch>
#include <memory>

#include "platform/Executors.h"

namespace kl::test {

// Blocks until every thread of the global pool has run a task that allocated memory.
inline void waitUntilEveryPoolThreadRan() {
    const auto threads = std::ptrdiff_t(globalQueue().threadCount());
    auto allRunning = std::make_shared<std::latch>(threads);
    for (std::ptrdiff_t i = 0; i < threads; ++i)
        globalQueue().async([allRunning] {
            void* volatile block = std::malloc(64);  // volatile: the allocation is not optimised away
            std::free(block);
            allRunning->arrive_and_wait();
        });
    allRunning->wait();
}

}  // namespace kl::test
