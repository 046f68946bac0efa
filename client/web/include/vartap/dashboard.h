// The live dashboard behind `vartap ui`: the page's routes over its parts, each in its own file:
// the link (vartap/dashboard/link.h, the one owner of the device), the sample hub
// (vartap/dashboard/hub.h, the fan-out to the event streams), the recorder
// (vartap/dashboard/recorder.h) and the one sample row (vartap/dashboard/sample.h).
//
// Names cross the page as the device's bytes: every entry comes with its name as hex, and every
// request names its entry by that hex ("hex"); the escaped text (EscapeText) is for display, and
// the key of the rows and counts the page receives.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vartap/dashboard/hub.h"
#include "vartap/dashboard/link.h"
#include "vartap/dashboard/recorder.h"
#include "vartap/description.h"
#include "vartap/profile.h"
#include "vartap/web.h"

namespace vartap::web {

struct DashboardOptions {
    double rate = 10;  // rounds a second: each watched entry read `rate` times a second
    bool fast = false; // as fast as the link answers (ignores rate)
    std::chrono::milliseconds timeout{1000};
    int retries = 2;             // for the page's one-shot requests (Get, Read, Write, Call)
    std::string csvPath;         // where a recording goes; empty: a temporary file, gone at exit
    size_t keptSamples = 200000; // samples kept for the event streams to catch up with
    int maxStreams = 4;          // open event streams (pages) at once; more are refused with 503
    // Units, scales, ranges and labels of the entries; checked against the device's description
    // at each listing (what it contradicts is reported and not used).
    std::optional<Profile> profile;
};

class Dashboard {
  public:
    // `transport` must outlive the dashboard, which is its only user meanwhile.
    Dashboard(Transport &transport, DashboardOptions options, std::ostream &log);
    ~Dashboard();
    Dashboard(const Dashboard &) = delete;
    Dashboard &operator=(const Dashboard &) = delete;

    void Mount(SecureServer &server);
    void Start();
    // Watches `names` (raw device bytes, in this order) at the rate of the options, as the
    // page's Watch does. Throws std::invalid_argument for names the sampler cannot read.
    void Watch(const std::vector<std::string> &names);
    // Ends the watch and every event stream, stops a recording and flushes its file.
    void Stop();
    // One line: samples taken, lost, errors; the recording's file when one was kept.
    std::string Summary();

  private:
    nlohmann::json StateJson();
    nlohmann::json StatsJson(const SampleHub::Cursor *stream);
    nlohmann::json Entries();
    // The row of that name in the last description (the device's own, listed at once when none
    // was yet); a row of unknown kind when it names none.
    EntryDescription EntryOf(const std::string &name);
    // The checked profile's entry of that name, or nothing (no profile, or not of this entry).
    std::optional<EntryProfile> ProfileOf(const std::string &name);
    // Before a Write: whether the device's table changed since it was described (its
    // fingerprint, asked among the watch's Reads); when it did, says so and describes it again.
    bool TableChanged();
    // A sample as a row, with what the profile makes of its value ("shown") when it adds anything.
    nlohmann::json ShownRow(const std::string &name, const Sample &sample);
    nlohmann::json SetWatch(const nlohmann::json &body);
    nlohmann::json Record(const nlohmann::json &body);
    nlohmann::json RecordingJson();
    std::string NextEvents(SampleHub::Cursor &cursor,
                           std::chrono::steady_clock::time_point &lastStats);

    DashboardOptions options_;
    std::ostream &log_;
    const std::chrono::system_clock::time_point wallStart_;
    SampleHub hub_;
    Recorder recorder_;
    DeviceLink link_;
    std::mutex descriptionMutex_;
    std::optional<DeviceDescription> description_;
    std::optional<Profile> checkedProfile_;    // the profile as checked against description_
    std::vector<std::string> profileProblems_; // said once in the log, and on every listing
    std::atomic<int> streams_{0};
    std::atomic<bool> stopping_{false};
};

} // namespace vartap::web
