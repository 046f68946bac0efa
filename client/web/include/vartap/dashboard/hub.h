// The sample hub: what the watch brings, kept for the event streams (the open pages), each of
// which reads at its own pace from its own cursor. A stream that falls further behind than what
// is kept skips ahead, and counts what it skipped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vartap/dashboard/sample.h"

namespace vartap::web {

class SampleHub {
  public:
    explicit SampleHub(size_t kept);

    // From the one thread that samples.
    void Publish(const Sample &sample, const SharedNames &names);

    struct Cursor {
        uint64_t next = 0;    // the next sample's sequence number
        uint64_t sent = 0;    // samples given to this stream
        uint64_t skipped = 0; // samples this stream fell too far behind to get
    };
    // A new stream starts at what comes next.
    Cursor Subscribe();
    // Waits up to `wait` for samples past the cursor, then appends at most `most` of them to `out`
    // as one event ("event: samples\ndata: [row,...]\n\n"). False when there were none.
    bool NextEvent(Cursor &cursor, std::string &out, std::chrono::milliseconds wait, size_t most);
    // Wakes every waiting stream (the dashboard is stopping).
    void WakeAll();

  private:
    struct Kept {
        Sample sample;
        SharedNames names;
    };
    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Kept> kept_;
    uint64_t first_ = 0; // sequence number of kept_.front()
    int waiting_ = 0;    // streams waiting on changed_
};

} // namespace vartap::web
