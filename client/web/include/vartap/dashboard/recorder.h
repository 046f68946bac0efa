// The dashboard's recording: the watched entries' values to a CSV file while the page says so,
// in the one CSV format (vartap::CsvRecorder, the same as `vartap watch --csv`), the time counted
// from the recording's start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vartap/dashboard/sample.h"

namespace vartap::web {

struct RecordingState {
    bool active = false;
    uint64_t rows = 0;
    std::string started;  // wall clock, ISO 8601; empty before the first recording
    double startTime = 0; // on the dashboard's clock
    std::string file;     // the user's file, or empty for a temporary one
};

class Recorder {
  public:
    // `path` empty: a temporary file, removed when the Recorder goes. `address` is the device's.
    Recorder(std::string path, std::string address, std::ostream &log);
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // A new recording into the file (what was there goes), from `now` on the dashboard's clock.
    // Throws std::runtime_error when the file cannot be opened or written.
    void Start(double now);
    void Stop();
    // A Value sample of `names.raw[sample.name]`, on the dashboard's clock; nothing when not
    // recording, or when the sample's Read was sent before the start. A write that fails stops
    // the recording, with one line on the log.
    void Record(const Sample &sample, const WatchNames &names);
    // The file as it is now. Throws std::out_of_range when nothing has been recorded yet.
    std::string Text();
    RecordingState State();

  private:
    void StopLocked();

    const std::string path_; // the user's, or empty
    const std::string address_;
    std::ostream &log_;
    std::mutex mutex_;
    std::atomic<bool> active_{false}; // state_.active, read without the lock for every sample
    std::string file_;                // where the rows go
    std::fstream out_;
    std::optional<CsvRecorder> csv_;
    RecordingState state_;
    // The watch's names as the recorder knows them: its index for each index of the watch.
    std::optional<uint64_t> generation_;
    std::vector<size_t> indexOf_;
};

} // namespace vartap::web
