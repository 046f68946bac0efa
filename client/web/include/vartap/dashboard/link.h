// The dashboard's link: the one owner of the device. It runs the watch (a Sampler over the
// watched entries, on its own thread); the page's Read, Write and Call go among the watch's Reads
// (Sampler::Request) while it runs, and straight to the device (vartap::Device) when nothing is
// watched; a listing pauses the watch. It knows how the device answers (health) and counts what
// the watch got, live while it goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vartap/dashboard/sample.h"
#include "vartap/device.h"
#include "vartap/sampler.h"
#include "vartap/web.h"

namespace vartap::web {

struct LinkOptions {
    double rate = 10;
    bool fast = false;
    std::chrono::milliseconds timeout{1000};
    int retries = 2; // for the one-shot requests
};

struct OutcomeCounts {
    uint64_t samples = 0, timeouts = 0, errors = 0, corrupt = 0;
};

struct LinkStats {
    double rate = 0; // Value samples a second over the last 2 s
    OutcomeCounts total;
    std::vector<std::pair<std::string, OutcomeCounts>> names; // every name watched so far
    double roundTrip = 0;                                     // of the last answer
    bool answering = false;
    double silentFor = 0;
    double lastAnswer = -1;                          // time of the last reply of any kind
    uint64_t late = 0, duplicate = 0, unmatched = 0; // replies no sample was made of
    std::string problem;                             // why watching stopped, until it works again
};

struct WatchState {
    std::vector<std::string> names;
    double rate = 10;
    bool fast = false;
};

class DeviceLink {
  public:
    // Every sample of the watch, on the watch's thread, its time on the dashboard's clock.
    using Sink = std::function<void(const Sample &, const SharedNames &)>;

    // `transport` must outlive the link, which is its only user meanwhile.
    DeviceLink(Transport &transport, LinkOptions options, Sink sink);
    ~DeviceLink();
    DeviceLink(const DeviceLink &) = delete;
    DeviceLink &operator=(const DeviceLink &) = delete;

    void Start();
    // Ends the watch; one-shot requests are refused from then on.
    void Stop();

    // What to watch from now; an empty list stops watching. Throws std::invalid_argument for
    // what the Sampler cannot do (sends nothing).
    void Watch(const std::vector<std::string> &names, double rate, bool fast);
    WatchState Watching();

    // One-shot requests. A Sample of name 0; throws HttpError when it could not be sent.
    Sample Read(const std::string &name);
    Sample Write(const std::string &name, const std::string &value);
    // A request of any letter (the describe request D) as Read sends it; its reply as it came,
    // nothing when none came.
    std::optional<Reply> Ask(const std::string &what, const std::vector<std::string> &fields);
    // The table through Device::List; `onRow` as there.
    bool List(const std::function<bool(const ListedRow &)> &onRow);

    // `work` with the device to itself (the watch waits meanwhile), as a listing has it; its
    // FrameError and TransportError become HttpError. For the scope's captures.
    void WithDevice(const std::string &what, const std::function<void(Device &)> &work) {
        Exclusive(what, [&] { work(device_); });
    }

    LinkStats Stats();
    std::string Address() const { return address_; }
    // Seconds since the dashboard started: the clock of every sample.
    double Now() const;

  private:
    // `work` with the device to itself; its FrameError and TransportError become HttpError.
    void Exclusive(const std::string &what, const std::function<void()> &work);
    // Among the running watch's Reads (Sampler::Request), which then runs on until the answer
    // came; or with the device to itself when no watch runs.
    Sample OneShot(const std::string &what, std::vector<std::string> fields,
                   const std::function<std::optional<Reply>()> &direct,
                   std::optional<Reply> *kept = nullptr);
    Sample Classify(const std::optional<Reply> &reply, double sent, double arrived) const;
    void Heard(const Sample &sample);
    void WatchLoop();
    void RunWatch(const WatchState &watch, SharedNames names, uint64_t generation);
    void AddCounts(const SamplerStats &stats, const WatchNames &names);

    const LinkOptions options_;
    const Sink sink_;
    const std::chrono::steady_clock::time_point start_;
    Transport &transport_;
    const std::string address_;
    Device device_;

    // The device: the watch and the one-shot requests take turns.
    std::mutex linkMutex_;
    std::atomic<int> oneShotsWaiting_{0};
    std::atomic<int> requestsInFlight_{0}; // sent through the running Sampler, not yet answered

    // What to watch; the watch's thread waits on stateChanged_.
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    WatchState watch_;
    uint64_t generation_ = 0;
    std::atomic<uint64_t> currentGeneration_{0};
    bool stopping_ = false;
    std::atomic<bool> stopped_{false};
    std::thread watcher_;

    // Health, written by whoever has the device.
    std::atomic<double> lastAnswer_{-1};
    std::atomic<double> lastRoundTrip_{0};
    std::atomic<double> firstSilence_{-1}; // when the timeouts in a row began, or -1

    // Counts of finished watches, and the running Sampler for the live ones.
    std::mutex countsMutex_;
    std::map<std::string, OutcomeCounts> finished_;
    uint64_t late_ = 0, duplicate_ = 0, unmatched_ = 0;
    Sampler *running_ = nullptr;
    bool accepting_ = false; // running_ takes one-shot requests (it is not about to end)
    SharedNames runningNames_;
    std::string problem_;
    std::deque<std::pair<double, uint64_t>> rateHistory_; // (time, Value samples) at each Stats
};

} // namespace vartap::web
