// The sample hub: one ring of samples, a cursor per stream.
#include "vartap/dashboard/hub.h"

#include <algorithm>

#include "vartap/dashboard/sample.h"

namespace vartap::web {

// A ring of size 0 would drop each sample as it came, so at least one is kept.
SampleHub::SampleHub(size_t kept) : capacity_(std::max<size_t>(kept, 1)) {}

void SampleHub::Publish(const Sample &sample, const SharedNames &names) {
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        kept_.push_back({sample, names});
        // first_ is the running number of the oldest sample kept. Dropping one raises it, so
        // cursors, which hold such numbers and not positions, stay valid.
        if (kept_.size() > capacity_) {
            kept_.pop_front();
            ++first_;
        }
        wake = waiting_ > 0;
    }
    if (wake) changed_.notify_all();
}

SampleHub::Cursor SampleHub::Subscribe() {
    const std::lock_guard<std::mutex> lock(mutex_);
    Cursor cursor;
    // The number the next sample will get: a new stream sees nothing older.
    cursor.next = first_ + kept_.size();
    return cursor;
}

bool SampleHub::NextEvent(Cursor &cursor, std::string &out, std::chrono::milliseconds wait,
                          size_t most) {
    std::unique_lock<std::mutex> lock(mutex_);
    // One wait without a predicate: if a timeout, a spurious wake or WakeAll ends it with nothing
    // new, the result is false and out is untouched.
    if (cursor.next >= first_ + kept_.size()) {
        ++waiting_;
        changed_.wait_for(lock, wait);
        --waiting_;
    }
    // A slow stream loses the oldest samples: with next at 420 and first_ at 500, 80 count as
    // skipped and it goes on from 500.
    if (cursor.next < first_) {
        cursor.skipped += first_ - cursor.next;
        cursor.next = first_;
    }
    const uint64_t end = first_ + kept_.size();
    if (cursor.next >= end) return false;
    const uint64_t count = std::min<uint64_t>(end - cursor.next, most);
    const auto from = kept_.begin() + static_cast<std::ptrdiff_t>(cursor.next - first_);
    // Copied out, and written outside the lock: the sampler's Publish never waits for a page.
    std::vector<Kept> batch(from, from + static_cast<std::ptrdiff_t>(count));
    cursor.next += count;
    cursor.sent += count;
    lock.unlock();
    out.reserve(out.size() + 64 * batch.size() + 32);
    out += "event: samples\ndata: [";
    for (size_t i = 0; i < batch.size(); ++i) {
        if (i > 0) out += ',';
        AppendSampleRow(out, batch[i].names->quoted[batch[i].sample.name], batch[i].sample);
    }
    out += "]\n\n";
    return true;
}

// Taking the lock once lets a stream that has tested the ring but not yet slept reach its wait, so
// the notify is not lost on it.
void SampleHub::WakeAll() {
    { const std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
}

} // namespace vartap::web
