// The dashboard's recording over vartap::CsvRecorder.
#include "vartap/dashboard/recorder.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace vartap::web {

namespace {

// mkstemp creates the file and writes the chosen name over the X's in path itself. The descriptor
// is closed at once, since Start opens the file again by name. An empty TMPDIR counts as unset.
std::string TemporaryFile() {
    const char *dir = std::getenv("TMPDIR");
    std::string path =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vartap-recording-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("cannot make a temporary file for the recording");
    close(fd);
    return path;
}

} // namespace

Recorder::Recorder(std::string path, std::string address, std::ostream &log)
    : path_(std::move(path)), address_(std::move(address)), log_(log) {
    state_.file = path_;
}

// Only a temporary file is removed; a recording made at a given path stays.
Recorder::~Recorder() {
    const std::lock_guard<std::mutex> lock(mutex_);
    StopLocked();
    out_.close();
    if (path_.empty() && !file_.empty()) std::remove(file_.c_str());
}

// Each start truncates the same file, so it replaces the recording before it. csv_ writes to out_,
// so it is flushed and dropped before out_ is closed.
void Recorder::Start(double now) {
    const std::lock_guard<std::mutex> lock(mutex_);
    StopLocked();
    csv_.reset();
    out_.close();
    if (file_.empty()) file_ = path_.empty() ? TemporaryFile() : path_;
    out_.clear();
    out_.open(file_, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out_)
        throw std::runtime_error("cannot open the recording's file " +
                                 (path_.empty() ? std::string("(temporary)") : path_));
    const auto wall = std::chrono::system_clock::now();
    try {
        csv_.emplace(out_, std::vector<std::string>{}, address_, wall);
    } catch (const RecordingError &) {
        throw std::runtime_error("cannot write the recording's file");
    }
    // With no generation set, the first sample registers its names with the new csv_.
    generation_.reset();
    indexOf_.clear();
    state_.active = true;
    active_ = true;
    state_.rows = 0;
    state_.started = FormatUtc(wall);
    state_.startTime = now;
}

void Recorder::Stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    StopLocked();
}

// The caller holds mutex_. A second stop does nothing, and csv_ is kept so that Text can still
// hand out the finished recording.
void Recorder::StopLocked() {
    if (!state_.active) return;
    state_.active = false;
    active_ = false;
    try {
        if (csv_) csv_->Flush();
    } catch (const RecordingError &) {
        log_ << "vartap ui: cannot flush the recording\n";
    }
}

void Recorder::Record(const Sample &sample, const WatchNames &names) {
    // A cheap test without the lock, as this runs for each sample; state_.active is tested again
    // under it.
    if (sample.outcome != Sample::Outcome::Value || !active_.load(std::memory_order_relaxed))
        return;
    const std::lock_guard<std::mutex> lock(mutex_);
    // A Read already under way when the recording started belongs to the time before it.
    if (!state_.active || !csv_ || sample.time < state_.startTime) return;
    // sample.name is an index into the names of its own watch, and a new watch counts from 0
    // again. indexOf_ turns it into the index csv_ gave that name.
    if (generation_ != names.generation) {
        generation_ = names.generation;
        indexOf_.clear();
        for (const std::string &name : names.raw)
            indexOf_.push_back(csv_->AddName(name));
    }
    Sample row = sample;
    row.name = indexOf_.at(sample.name);
    // Rows count from the start of the recording: started at 12.5, a sample at 14.0 is written as
    // 1.5.
    row.time = sample.time - state_.startTime;
    try {
        csv_->Record(row);
        state_.rows = csv_->Rows();
    } catch (const RecordingError &) {
        log_ << "vartap ui: cannot write the recording; it stops here\n";
        state_.active = false;
        active_ = false;
    }
}

std::string Recorder::Text() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!csv_) throw std::out_of_range("nothing has been recorded yet");
    // The file is read through a second stream, which cannot see what out_ still buffers.
    out_.flush();
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

RecordingState Recorder::State() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

} // namespace vartap::web
