// A known signal sampled into a recorder at 10 kHz by a thread of its own, as a control loop's
// interrupt would: `tick` counts the samples, `phase` (a float) is (tick % 16) / 16 and `wave` is
// kShape[tick % 16], the same signal as the example firmware's (which has no `phase`). Its rows and
// the recorder's follow the host's table.
#ifndef VARTAP_HOST_SIGNAL_H
#define VARTAP_HOST_SIGNAL_H

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "vartap/recorder.h"

namespace host {

constexpr uint32_t kSamplePeriodNanoseconds = 100000; // 10 kHz

class SampledSignal {
  public:
    // `table` ends with its terminator; the served table is a copy with the signal's rows and the
    // recorder's added before the terminator. Starts the sampling thread.
    explicit SampledSignal(const VariableEntry *table);
    // Stops and joins the thread.
    ~SampledSignal();
    SampledSignal(const SampledSignal &) = delete;
    SampledSignal &operator=(const SampledSignal &) = delete;

    const VariableEntry *Table() const { return table_.data(); }

  private:
    void Run();

    std::vector<VariableEntry> table_;
    std::vector<uint32_t> samples_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace host

#endif
