// make exhaustive: the checks of tests/support/float_check.h over all 2^32 float bit patterns, on
// THREADS threads (the first argument; every core without one). Prints the first 1000 faults and a
// count; exits 1 if there was any.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "support/float_check.h"

// The workers share four objects by reference: the fault count, the progress count, the next chunk
// to take and the print lock. They stay valid because main joins every worker before it returns.
int main(int argc, char **argv) {
    const int asked = argc > 1 ? std::atoi(argv[1]) : 0;
    const unsigned cores = std::thread::hardware_concurrency();
    // Text that atoi can't read gives 0, so it counts as no argument, as does a negative number.
    // hardware_concurrency may return 0, and then one thread runs.
    const unsigned threads = asked > 0 ? static_cast<unsigned>(asked) : cores > 1 ? cores : 1;
    std::atomic<uint64_t> faults{0};
    std::atomic<uint64_t> done{0};
    std::mutex printing;
    std::vector<std::thread> workers;
    constexpr uint64_t kAll = uint64_t{1} << 32;
    constexpr uint64_t kChunk = uint64_t{1} << 20;
    std::atomic<uint64_t> next{0};
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            // The add comes before the test, so two threads can't claim the same chunk. There are
            // 4096 chunks of 2^20 patterns. The counter runs past 2^32 by one chunk per thread,
            // which is why it has 64 bits.
            for (uint64_t start; (start = next.fetch_add(kChunk)) < kAll;) {
                for (uint64_t bits = start; bits < start + kChunk; ++bits) {
                    const std::string fault = vartap::test::CheckFloat(static_cast<uint32_t>(bits));
                    // fetch_add returns the count before this fault, so later faults still count
                    // but aren't printed.
                    if (!fault.empty() && faults.fetch_add(1) < 1000) {
                        std::lock_guard<std::mutex> lock(printing);
                        std::printf("%s\n", fault.c_str());
                    }
                }
                // Adding kChunk to the old value gives a total that one thread alone sees, so a
                // progress line appears once per 256 chunks.
                if ((done.fetch_add(kChunk) + kChunk) % (kAll / 16) == 0) {
                    std::lock_guard<std::mutex> lock(printing);
                    std::printf("%llu of %llu patterns checked\n",
                                static_cast<unsigned long long>(done.load()),
                                static_cast<unsigned long long>(kAll));
                    std::fflush(stdout);
                }
            }
        });
    }
    for (auto &worker : workers)
        worker.join();
    std::printf("all %llu float bit patterns: %llu faults (%u threads)\n",
                static_cast<unsigned long long>(kAll),
                static_cast<unsigned long long>(faults.load()), threads);
    return faults.load() == 0 ? 0 : 1;
}
