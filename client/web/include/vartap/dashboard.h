// The live dashboard behind `vartap ui`: the page's routes over one device link, a watcher that
// reads the watched entries at a rate, the event stream that pushes their samples to the page, and
// the recording to CSV.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "vartap/client.h"
#include "vartap/web.h"

namespace vartap::web {

struct DashboardOptions {
    double rate = 10;  // rounds a second: each watched entry read `rate` times a second
    bool fast = false; // as fast as the link answers (ignores rate)
    std::chrono::milliseconds timeout{1000};
    int retries = 2;             // for the page's one-shot requests (Get, Read, Write, Call)
    std::string csvPath;         // where a recording goes; empty: a temporary file, gone at exit
    size_t keptSamples = 100000; // samples kept for the event streams to catch up with
    int maxStreams = 4;          // open event streams (pages) at once; more are refused with 503
};

// How a sample went, as the page and the counters see it.
enum class Outcome { Value = 0, Timeout = 1, DeviceError = 2, Corrupt = 3 };

struct DashboardSample {
    std::string name;
    Outcome outcome = Outcome::Timeout;
    std::string value; // the value, or what went wrong; raw device bytes
    double time = 0;   // seconds since the dashboard started, midpoint of request and reply
    double roundTrip = 0;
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
    // Watches `names` (in this order) at the rate of the options, as the page's Watch does.
    void Watch(const std::vector<std::string> &names);
    // Ends the watcher and every event stream, stops a recording and flushes its file.
    void Stop();
    // One line: samples taken, lost, errors; the recording's file when one was kept.
    std::string Summary();

  private:
    struct NameCounts {
        uint64_t samples = 0, timeouts = 0, errors = 0, corrupt = 0;
    };
    struct Stream {
        uint64_t cursor = 0;  // the next sample's sequence number
        uint64_t sent = 0;    // samples sent on this stream
        uint64_t skipped = 0; // samples this stream fell too far behind to get
        std::chrono::steady_clock::time_point lastStats{};
        std::chrono::steady_clock::time_point lastSent{};
    };

    double Now() const;
    // One request under the link's lock, the watcher paused meanwhile; FrameError and
    // TransportError become HttpError.
    std::optional<Reply> Exchange(const std::string &what,
                                  const std::function<std::optional<Reply>()> &request,
                                  double &sent, double &arrived);
    DashboardSample OneShot(const std::string &what,
                            const std::function<std::optional<Reply>()> &request,
                            const std::string &name);
    DashboardSample Classify(const std::string &name, const std::optional<Reply> &reply,
                             double sent, double arrived);
    void Account(const DashboardSample &sample, bool watched);
    void WatchLoop();
    void Publish(const DashboardSample &sample);
    std::string NextEvents(Stream &stream);
    nlohmann::json StateJson();
    nlohmann::json StatsJson(const Stream *stream);
    nlohmann::json Entries();
    nlohmann::json SampleJson(const DashboardSample &sample) const;
    nlohmann::json SetWatch(const nlohmann::json &body);
    nlohmann::json Record(const nlohmann::json &body);
    void StopRecordingLocked();
    nlohmann::json RecordingJsonLocked() const;
    std::string RecordingText();

    DashboardOptions options_;
    std::ostream &log_;
    const std::chrono::steady_clock::time_point start_;
    const std::chrono::system_clock::time_point wallStart_;

    // The device link: the watcher and the one-shot requests take turns.
    Transport &transport_;
    const std::string address_;
    Client client_;
    std::mutex linkMutex_;
    std::atomic<int> oneShotsWaiting_{0};

    // What to watch, guarded by stateMutex_; the watcher waits on stateChanged_.
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    std::vector<std::string> watched_;
    double rate_;
    bool fast_;
    std::atomic<uint64_t> generation_{0};
    bool stopping_ = false;
    std::atomic<bool> stopped_{false}; // stopping_, for the sampler's keepGoing
    std::thread watcher_;

    // Counters, guarded by statsMutex_.
    std::mutex statsMutex_;
    std::map<std::string, NameCounts> counts_;
    NameCounts total_;
    std::deque<double> recentTimes_; // times of the last samples, for the achieved rate
    double lastRoundTrip_ = 0;
    double lastAnswer_ = -1; // time of the last reply of any kind
    uint64_t timeoutsInARow_ = 0;
    uint64_t late_ = 0, duplicate_ = 0, unmatched_ = 0; // replies no sample was made of
    std::string linkProblem_; // why watching stopped, until it works again

    // Samples for the event streams, guarded by hubMutex_.
    std::mutex hubMutex_;
    std::condition_variable hubChanged_;
    std::deque<DashboardSample> kept_;
    uint64_t firstKept_ = 0; // sequence number of kept_.front()
    std::atomic<int> streams_{0};

    // The recording, guarded by recordMutex_.
    std::mutex recordMutex_;
    std::FILE *recordFile_ = nullptr;
    bool recording_ = false;
    double recordStart_ = 0;
    std::string recordStarted_; // wall clock, ISO 8601
    uint64_t recordRows_ = 0;
};

} // namespace vartap::web
