#pragma once

#include <time.h>

#include <chrono>

namespace ostrane::bench {

// CPU time of the calling thread: what a benchmark charges the thread that did the work.
inline std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace ostrane::bench
