// Timing for the benchmarks: a monotonic clock in nanoseconds, a barrier that
// keeps the compiler from dropping measured work, and sections that callgrind
// counts on their own when the program runs under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace bench {

using u64 = std::uint64_t;

inline u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// The value is treated as used and memory as read and written.
template <class T>
inline void KeepAlive(const T& value) {
    asm volatile("" : : "r,m"(value) : "memory");
}

// Whether this process runs under valgrind (callgrind sections only count there).
bool UnderValgrind();

// One counted piece of work. Under callgrind (started with --collect-atstart=no)
// the instructions between construction and destruction are dumped as their own
// profile named by the label; elsewhere it costs nothing.
class CallgrindSection {
public:
    explicit CallgrindSection(std::string label);
    ~CallgrindSection();
    CallgrindSection(const CallgrindSection&) = delete;
    CallgrindSection& operator=(const CallgrindSection&) = delete;

private:
    std::string label_;
    bool on_;
};

// Wall time of one run of fn, in nanoseconds, counted by callgrind as `label`.
template <class F>
u64 TimeOnce(const std::string& label, F&& fn) {
    CallgrindSection section(label);
    u64 start = NowNs();
    fn();
    return NowNs() - start;
}

// Best (smallest) wall time of n runs, in nanoseconds.
template <class F>
u64 BestOf(int n, F&& fn) {
    u64 best = ~u64(0);
    for (int i = 0; i < n; ++i) {
        u64 start = NowNs();
        fn();
        u64 t = NowNs() - start;
        if (t < best) best = t;
    }
    return best;
}

}  // namespace bench
