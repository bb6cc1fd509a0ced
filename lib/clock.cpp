/*
 * Reads the realtime, monotonic and thread CPU clocks through clock_gettime and turns their
 * seconds and nanoseconds into milliseconds, nanoseconds or fractional seconds. Deadlines add a
 * wait in milliseconds to the monotonic time, and condition variables made by cond_init_monotonic
 * measure their timed waits against that same clock.
 */
#include "lib/clock.h"

static timespec monotonic_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

uint64_t wall_clock_ms() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

uint64_t monotonic_ms() {
    const timespec t = monotonic_now();
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

double monotonic_seconds() {
    const timespec t = monotonic_now();
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

uint64_t monotonic_ns() {
    const timespec t = monotonic_now();
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t thread_cpu_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

timespec monotonic_deadline(uint32_t wait_ms) {
    timespec t = monotonic_now();
    t.tv_sec += wait_ms / 1000;
    t.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
    // One carry is enough because both nanosecond parts are below a second. For example, 5 s
    // 900000000 ns plus 250 ms gives 5 s 1150000000 ns, which becomes 6 s 150000000 ns.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

int cond_init_monotonic(pthread_cond_t *cond) {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}
