#pragma once
// A short busy wait, for a thread that expects work within microseconds and
// would otherwise pay for a sleep and a wake-up (a system call each way, and
// on virtual machines an interrupt too).

#include <chrono>
#include <thread>

namespace zk {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until ready() holds or the limit passes; returns ready(). Does not
// spin at all on a single core, where it would only hold back the thread
// that is to produce the work.
template <typename Ready>
bool spinUntil(std::chrono::nanoseconds limit, Ready&& ready) {
    static const bool worthIt = std::thread::hardware_concurrency() > 1;
    if (!worthIt) return ready();
    auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) return ready();
        cpuRelax();
    }
    return true;
}

}  // namespace zk
