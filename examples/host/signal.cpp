#include "signal.h"

#include <chrono>

namespace host {
namespace {

constexpr int16_t kShape[16] = {0, 38,  71,  92,  100,  92,  71,  38,
                                0, -38, -71, -92, -100, -92, -71, -38};

// One recorder per program: its text function takes no argument.
VartapRecorder recorder;
int32_t tick;
float phase; // (tick % 16) / 16
int16_t wave;

const char *RecorderChunk() { return VartapRecorderChunk(&recorder); }

} // namespace

SampledSignal::SampledSignal(const VariableEntry *table) : samples_(size_t{64} * 1024) {
    for (; table->name != nullptr; ++table)
        table_.push_back(*table);
    table_.push_back({"tick", &tick, VarInt32 | VarReadOnly, 0, 0});
    table_.push_back({"phase", &phase, VarFloat | VarReadOnly, 0, 0});
    table_.push_back({"wave", &wave, VarInt16 | VarReadOnly, 0, 0});
    VartapRecorderInit(&recorder, samples_.data(), static_cast<uint32_t>(samples_.size() * 4),
                       kSamplePeriodNanoseconds);
    for (size_t row = table_.size() - 3; row < table_.size(); ++row) // tick, phase, wave
        VartapRecorderAddChannel(&recorder, &table_[row]);
    const size_t own = table_.size();
    table_.resize(own + VARTAP_RECORDER_MAX_ROWS);
    table_.resize(own + VartapRecorderRows(&recorder, &table_[own], RecorderChunk));
    table_.push_back({nullptr, nullptr, 0, 0, 0});
    thread_ = std::thread([this] { Run(); });
}

SampledSignal::~SampledSignal() {
    stop_ = true;
    thread_.join();
}

// The next sample is due one period after the last one was due; a thread that wakes late takes
// it at once and does not try to catch up, so the samples keep their count, not the wall clock.
void SampledSignal::Run() {
    auto due = std::chrono::steady_clock::now();
    while (!stop_) {
        due += std::chrono::nanoseconds(kSamplePeriodNanoseconds);
        const auto now = std::chrono::steady_clock::now();
        if (due > now) {
            std::this_thread::sleep_until(due);
        } else {
            due = now;
        }
        __atomic_store_n(&tick, tick + 1, __ATOMIC_RELAXED);
        const uint32_t step = static_cast<uint32_t>(tick) % 16u;
        float next = static_cast<float>(step) / 16.0f;
        __atomic_store(&phase, &next, __ATOMIC_RELAXED);
        __atomic_store_n(&wave, kShape[step], __ATOMIC_RELAXED);
        VartapRecorderSample(&recorder);
    }
}

} // namespace host
