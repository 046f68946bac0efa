// The Reads of a scrape, event-driven: every UDP device is read from one polling thread through
// UdpPoller, one request in flight per device and every device at once, each device's requests
// within its own budget. What blocks (a serial line, a Get listing, a name lookup) runs on a few
// helper threads and hands its result back to the polling thread.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fnmatch.h>
#include <mutex>
#include <thread>

#include "vartap/client.h"
#include "vartap/device.h"
#include "vartap/exporter.h"
#include "vartap/poller.h"

namespace vartap::exporter {
namespace {

// Get lists at most this many entries: a table has at most 255 rows.
constexpr int kMostEntries = 256;
// A pattern's names are listed again after this long, so entries a device gains show up.
constexpr auto kRelistAfter = std::chrono::seconds(60);
// /probe targets whose state (tags, listing, counters) is kept; the least recently used goes
// first. A probe target keeps no descriptor.
constexpr size_t kMostProbeTargets = 1024;
// How long the polling thread sleeps when its sockets fail (descriptors exhausted, say) before
// it tries again.
constexpr auto kPauseAfterFailure = std::chrono::milliseconds(20);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Up to `most` threads, started as jobs need them.
class Helpers {
  public:
    explicit Helpers(unsigned most) : most_(std::max(1u, most)) {}
    ~Helpers() { Stop(); }
    void Submit(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
            if (idle_ == 0 && threads_.size() < most_) threads_.emplace_back([this] { Loop(); });
        }
        wake_.notify_one();
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto &t : threads_)
            if (t.joinable()) t.join();
    }

  private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    unsigned most_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    unsigned idle_ = 0;
    bool stopping_ = false;
};

// Waits for a number of results.
class Countdown {
  public:
    explicit Countdown(size_t count) : left_(count) {}
    void Done() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--left_ == 0) done_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return left_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    size_t left_;
};

struct Batch {
    explicit Batch(size_t size) : results(size), left(size) {}
    std::vector<DeviceScrape> results;
    Countdown left;
};

struct Run;

// What is kept of a device between scrapes. The polling thread owns it; a helper thread uses the
// byte link and the listing only while a run of the device holds `busy`.
struct DeviceState {
    bool busy = false;                      // a run has the device
    std::shared_ptr<Run> current;           // the run that has it
    std::deque<std::shared_ptr<Run>> queue; // runs waiting for their turn
    std::shared_ptr<UdpPoller::Peer> peer;  // UDP
    // A byte link, kept open with its tags cycling on from scrape to scrape.
    std::unique_ptr<vartap::Device> link;
    std::shared_ptr<const DeviceLabels> labels; // of the last run's names
    std::vector<std::string> listing;
    bool listed = false;
    Clock::time_point listedAt;
    std::array<std::atomic<uint64_t>, kErrorKinds> errors{};
};

void Count(DeviceState &state, ErrorKind kind) { ++state.errors[static_cast<size_t>(kind)]; }

// One scrape of one device.
struct Run {
    const Device *device = nullptr;
    std::shared_ptr<Device> owned; // a probe's device
    std::shared_ptr<DeviceState> state;
    std::optional<UdpEndpoint> endpoint; // a probe's target, looked up already
    bool lookupFailed = false;
    Clock::time_point start;
    Clock::time_point deadline;
    // The entries to read: the device's own list, or `matched` when patterns add to it.
    const std::vector<std::string> *names = nullptr;
    std::vector<std::string> matched;
    std::vector<std::string> request{"R", ""}; // the Read's fields, kept from one to the next
    size_t next = 0;
    int attempt = 0;
    Clock::time_point sent;
    bool holds = false; // has the device
    bool done = false;
    size_t unknown = 0; // names the device answered INVALID to
    DeviceScrape out;
    std::function<void(DeviceScrape &&)> finish;
};

// The failure a reply stands for, or nothing when it is the answer asked for.
std::optional<ErrorKind> FailureOf(const Reply &reply) {
    switch (reply.kind) {
    case ReplyKind::Error:
        return ErrorKind::E;
    case ReplyKind::Invalid:
        return ErrorKind::Invalid;
    case ReplyKind::ChecksumError:
        return ErrorKind::Checksum;
    case ReplyKind::BadChecksum:
    case ReplyKind::Malformed:
    case ReplyKind::ForeignTag:
        return ErrorKind::Corrupt;
    default:
        return std::nullopt;
    }
}

// The device object of a byte link or a listing: each try waits the device's timeout shared out
// over its tries, and none waits past the run's deadline.
DeviceOptions OptionsOf(const Device &device) {
    const auto share = device.timeout / (device.retries + 1);
    return DeviceOptions{std::max(share, std::chrono::milliseconds(1)), device.retries, {}};
}

// The device's names through the one listing loop. A row the device refuses (INVALID, E,
// CHECKSUM_ERROR) is counted and skipped, as `vartap list` does; no answer in time or a
// corrupted reply ends the listing (nothing, counted).
std::optional<std::vector<std::string>> ListNames(vartap::Device &link, DeviceState &state,
                                                  Clock::time_point deadline) {
    std::vector<std::string> names;
    bool complete = true;
    link.List(
        [&](const ListedRow &row) {
            if (row.IsEntry()) {
                names.push_back(row.reply->name);
                return true;
            }
            if (!row.reply) {
                Count(state, ErrorKind::Timeout);
                complete = false;
                return false;
            }
            const ErrorKind failure = FailureOf(*row.reply).value_or(ErrorKind::Corrupt);
            Count(state, failure);
            complete = row.IsRefused();
            return complete;
        },
        deadline);
    if (!complete) return std::nullopt;
    return names;
}

bool NeedsListing(const Run &run) {
    return !run.device->patterns.empty() &&
           (!run.state->listed || Clock::now() - run.state->listedAt > kRelistAfter);
}

// The entries of the run: the named ones, then the listed names its patterns match.
std::vector<std::string> NamesOf(const Device &device, const DeviceState &state) {
    std::vector<std::string> names = device.entries;
    if (device.patterns.empty()) return names;
    for (const auto &name : state.listing) {
        const bool matches =
            std::any_of(device.patterns.begin(), device.patterns.end(), [&](const std::string &p) {
                return fnmatch(p.c_str(), name.c_str(), 0) == 0;
            });
        if (matches && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

// The run's names: the device's own list when no pattern adds to it.
void ChooseNames(Run &run) {
    if (run.device->patterns.empty()) {
        run.names = &run.device->entries;
        return;
    }
    run.matched = NamesOf(*run.device, *run.state);
    run.names = &run.matched;
}

// The run's label sets, made again only when its device's name or names changed.
void ChooseLabels(Run &run) {
    auto &labels = run.state->labels;
    if (!labels || labels->name != run.device->name || labels->names != *run.names)
        labels = MakeLabels(run.device->name, *run.names);
    run.out.labels = labels;
}

// A byte link's whole scrape, on a helper thread: one request at a time over the kept link.
void ScrapeByteLink(Run &run) {
    const Device &device = *run.device;
    DeviceState &state = *run.state;
    try {
        if (!state.link)
            state.link = std::make_unique<vartap::Device>(device.address, OptionsOf(device));
        if (NeedsListing(run)) {
            auto listing = ListNames(*state.link, state, run.deadline);
            if (!listing) return;
            state.listing = std::move(*listing);
            state.listed = true;
            state.listedAt = Clock::now();
        }
        for (const auto &name : NamesOf(device, state)) {
            const auto sent = Clock::now();
            std::optional<Reply> reply;
            try {
                reply = state.link->Read(name, run.deadline);
            } catch (const FrameError &) {
                // A listed name too long for a Read request: the device cannot be asked for it.
                Count(state, ErrorKind::Invalid);
                continue;
            }
            if (!reply) {
                Count(state, ErrorKind::Timeout);
                return;
            }
            if (const auto failure = FailureOf(*reply)) {
                Count(state, *failure);
                if (*failure == ErrorKind::Invalid) {
                    state.listed = false;
                    ++run.unknown;
                }
                continue;
            }
            run.out.samples.push_back({name, reply->text, Seconds(Clock::now() - sent)});
        }
        run.out.up = true;
    } catch (const std::exception &) {
        // A link that could not be opened or failed: it is opened afresh at the next scrape.
        Count(state, ErrorKind::Transport);
        state.link.reset();
        run.out.up = false;
    }
}

bool IsNumericHost(const std::string &host) {
    in6_addr scratch{};
    return inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
}

} // namespace

struct Exporter::Impl {
    explicit Impl(Config c) : config(std::move(c)), helpers(config.parallel) {
        for (const auto &device : config.devices)
            configured.push_back(StateOf(device, true));
        loop = std::thread([this] { Loop(); });
    }
    ~Impl() {
        // Helper jobs post their results to the poller: they end first, then the polling thread.
        helpers.Stop();
        stopping = true;
        poller.Post([] {});
        loop.join();
    }

    void Loop() {
        while (!stopping) {
            auto until = Clock::now() + std::chrono::seconds(1);
            for (const auto &run : waiting)
                until = std::min(until, run->deadline);
            try {
                poller.Poll(until);
            } catch (const std::exception &) {
                // The sockets failed (no descriptor left, say): requests in flight meet their
                // deadlines, and the next scrape tries again.
                std::this_thread::sleep_for(kPauseAfterFailure);
            }
            ExpireWaiting(Clock::now());
        }
    }

    // The polling thread's: the state of `device`, made on first use.
    // A probe of a configured device's address has a state of its own: its errors are not
    // the configured device's.
    std::shared_ptr<DeviceState> StateOf(const Device &device, bool isConfigured) {
        const std::string key = (isConfigured ? "" : "probe ") + device.address.ToString();
        auto found = states.find(key);
        if (found == states.end()) {
            found =
                states.emplace(key, Slot{std::make_shared<DeviceState>(), isConfigured, 0}).first;
            if (!isConfigured) ++probeStates;
        }
        found->second.lastUse = ++useCounter;
        auto state = found->second.state;
        if (probeStates > kMostProbeTargets) EvictProbeTarget();
        return state;
    }

    // Forgets the least recently used /probe target. A state in use lives on in its runs.
    void EvictProbeTarget() {
        auto oldest = states.end();
        for (auto it = states.begin(); it != states.end(); ++it) {
            if (!it->second.configured &&
                (oldest == states.end() || it->second.lastUse < oldest->second.lastUse))
                oldest = it;
        }
        if (oldest == states.end()) return;
        states.erase(oldest);
        --probeStates;
    }

    // Polling thread: the run takes its turn on the device, or waits for it.
    void Start(const std::shared_ptr<Run> &run) {
        DeviceState &state = *run->state;
        if (state.busy) {
            state.queue.push_back(run);
            waiting.push_back(run);
            return;
        }
        Begin(run);
    }

    void Begin(const std::shared_ptr<Run> &run) {
        DeviceState &state = *run->state;
        state.busy = true;
        state.current = run;
        run->holds = true;
        const Device &device = *run->device;
        if (device.address.kind == Address::Kind::Serial) {
            helpers.Submit([this, run] {
                ScrapeByteLink(*run);
                poller.Post([this, run] { Finish(run); });
            });
            return;
        }
        if (run->lookupFailed) {
            Count(state, ErrorKind::Transport);
            Finish(run);
            return;
        }
        if (run->endpoint) {
            state.peer = poller.PeerOf(*run->endpoint);
        } else if (!state.peer && IsNumericHost(device.address.host)) {
            try {
                state.peer = poller.PeerOf(ResolveUdp(device.address.host, device.address.port));
            } catch (const TransportError &) {
                Count(state, ErrorKind::Transport);
                Finish(run);
                return;
            }
        } else if (!state.peer) {
            helpers.Submit([this, run] {
                std::optional<UdpEndpoint> found;
                try {
                    found = ResolveUdp(run->device->address.host, run->device->address.port);
                } catch (const TransportError &) {
                }
                poller.Post([this, run, found] {
                    if (!found) {
                        Count(*run->state, ErrorKind::Transport);
                        Finish(run);
                        return;
                    }
                    run->state->peer = poller.PeerOf(*found);
                    Proceed(run);
                });
            });
            return;
        }
        Proceed(run);
    }

    // The names are listed first when a pattern needs them (on a helper: Get is one request at a
    // time), then read.
    void Proceed(const std::shared_ptr<Run> &run) {
        if (!NeedsListing(*run)) {
            ChooseNames(*run);
            ChooseLabels(*run);
            ReadNext(run);
            return;
        }
        helpers.Submit([this, run] {
            std::optional<std::vector<std::string>> listing;
            try {
                vartap::Device link(run->device->address, OptionsOf(*run->device));
                listing = ListNames(link, *run->state, run->deadline);
            } catch (const std::exception &) {
                Count(*run->state, ErrorKind::Transport);
            }
            poller.Post([this, run, listing = std::move(listing)]() mutable {
                if (!listing) {
                    Finish(run);
                    return;
                }
                DeviceState &state = *run->state;
                state.listing = std::move(*listing);
                state.listed = true;
                state.listedAt = Clock::now();
                ChooseNames(*run);
                ChooseLabels(*run);
                ReadNext(run);
            });
        });
    }

    void ReadNext(const std::shared_ptr<Run> &run) {
        const Device &device = *run->device;
        DeviceState &state = *run->state;
        while (run->next < run->names->size()) {
            const auto now = Clock::now();
            const auto share = device.timeout / (device.retries + 1);
            const auto wait = std::min<Clock::duration>(
                run->deadline - now, std::max(share, std::chrono::milliseconds(1)));
            if (wait <= Clock::duration::zero()) {
                Count(state, ErrorKind::Timeout);
                Finish(run);
                return;
            }
            run->sent = now;
            try {
                // Two pointers, so the callback needs no allocation of its own; the run lives
                // on as its state's current one.
                run->request[1] = (*run->names)[run->next];
                poller.Send(state.peer, run->request, now + wait,
                            [this, raw = run.get()](UdpPoller::Outcome outcome, const Reply *reply,
                                                    Clock::time_point arrival,
                                                    const std::string &) {
                                const std::shared_ptr<Run> held = raw->state->current;
                                if (held.get() == raw) OnRead(held, outcome, reply, arrival);
                            });
                return;
            } catch (const FrameError &) {
                // A listed name too long for a Read request: the device cannot be asked for it.
                Count(state, ErrorKind::Invalid);
                ++run->next;
            }
        }
        run->out.up = true;
        Finish(run);
    }

    void OnRead(const std::shared_ptr<Run> &run, UdpPoller::Outcome outcome, const Reply *reply,
                Clock::time_point arrival) {
        DeviceState &state = *run->state;
        switch (outcome) {
        case UdpPoller::Outcome::Timeout:
            if (++run->attempt <= run->device->retries && arrival < run->deadline) {
                ReadNext(run);
                return;
            }
            // No answer in time: the device is down for this scrape, and the entries left are
            // not asked for, so it costs no more than its budget.
            Count(state, ErrorKind::Timeout);
            Finish(run);
            return;
        case UdpPoller::Outcome::NoDevice:
        case UdpPoller::Outcome::Unreachable:
            Count(state, ErrorKind::Transport);
            Finish(run);
            return;
        case UdpPoller::Outcome::Reply:
            break;
        }
        if (const auto failure = FailureOf(*reply)) {
            Count(state, *failure);
            // An unknown name: the device may have changed, so its names are listed again.
            if (*failure == ErrorKind::Invalid) {
                state.listed = false;
                ++run->unknown;
            }
        } else {
            run->out.samples.push_back(
                {(*run->names)[run->next], reply->text, Seconds(arrival - run->sent), run->next});
        }
        ++run->next;
        run->attempt = 0;
        ReadNext(run);
    }

    void Finish(const std::shared_ptr<Run> &run) {
        if (run->done) return;
        run->done = true;
        DeviceState &state = *run->state;
        // Every entry named is one the device does not know: nothing it was asked for is there,
        // so the scrape failed (the INVALID count says why).
        if (run->out.up && run->names && !run->names->empty() && run->unknown == run->names->size())
            run->out.up = false;
        for (size_t k = 0; k < kErrorKinds; ++k)
            run->out.errors[k] = state.errors[k].load();
        run->out.duration = Seconds(Clock::now() - run->start);
        run->finish(std::move(run->out));
        if (!run->holds) return;
        state.busy = false;
        const std::shared_ptr<Run> held = std::move(state.current); // alive to the end here
        while (!state.queue.empty()) {
            auto next = std::move(state.queue.front());
            state.queue.pop_front();
            if (!next->done) {
                Begin(next);
                break;
            }
        }
    }

    // Runs that could not have their device within their budget: down, with nothing counted.
    void ExpireWaiting(Clock::time_point now) {
        for (auto &run : waiting) {
            if (!run->holds && !run->done && run->deadline <= now) Finish(run);
        }
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [](const auto &run) { return run->done || run->holds; }),
                      waiting.end());
    }

    std::shared_ptr<Run> MakeRun(const Device &device, std::shared_ptr<DeviceState> state) {
        auto run = std::make_shared<Run>();
        run->device = &device;
        run->state = std::move(state);
        run->start = Clock::now();
        run->deadline = run->start + device.timeout;
        run->out.device = device.name;
        run->out.text = device.text;
        return run;
    }

    struct Slot {
        std::shared_ptr<DeviceState> state;
        bool configured;
        uint64_t lastUse;
    };

    Config config;
    UdpPoller poller; // before the states: a peer's last holder may be a state
    std::map<std::string, Slot> states;
    std::vector<std::shared_ptr<DeviceState>> configured; // in the config's order
    size_t probeStates = 0;
    uint64_t useCounter = 0;
    std::vector<std::shared_ptr<Run>> waiting;
    std::atomic<uint64_t> scrapes{0};
    std::atomic<unsigned> probes{0};
    std::atomic<bool> stopping{false};
    Helpers helpers;
    std::thread loop;
};

Exporter::Exporter(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Exporter::~Exporter() = default;

const Config &Exporter::config() const { return impl_->config; }

uint64_t Exporter::scrapes() const { return impl_->scrapes; }

std::vector<DeviceScrape> Exporter::ScrapeConfigured() {
    ++impl_->scrapes;
    const size_t count = impl_->config.devices.size();
    if (count == 0) return {};
    auto batch = std::make_shared<Batch>(count);
    impl_->poller.Post([impl = impl_.get(), batch] {
        for (size_t i = 0; i < impl->config.devices.size(); ++i) {
            auto run = impl->MakeRun(impl->config.devices[i], impl->configured[i]);
            run->finish = [batch, i](DeviceScrape &&out) {
                batch->results[i] = std::move(out);
                batch->left.Done();
            };
            impl->Start(run);
        }
    });
    batch->left.Wait();
    return std::move(batch->results);
}

DeviceScrape Exporter::Scrape(const Device &device) {
    Impl &impl = *impl_;
    if (++impl.probes > impl.config.probeParallel) {
        --impl.probes;
        throw ProbeLimit(std::to_string(impl.config.probeParallel) +
                         " probes are in progress, the most allowed at once");
    }
    struct Release {
        std::atomic<unsigned> &count;
        ~Release() { --count; }
    } release{impl.probes};
    ++impl.scrapes;
    auto owned = std::make_shared<Device>(device);
    std::optional<UdpEndpoint> endpoint;
    bool lookupFailed = false;
    if (device.address.kind == Address::Kind::Udp) {
        try {
            endpoint = ResolveUdp(device.address.host, device.address.port);
        } catch (const TransportError &) {
            lookupFailed = true;
        }
        if (endpoint && !ProbeAllowed(impl.config, device.address, *endpoint))
            throw ConfigError("target " + EscapeText(device.address.ToString()) +
                              (endpoint->ToString() == device.address.ToString()
                                   ? ""
                                   : " (" + endpoint->ToString() + ")") +
                              " is not allowed: start the exporter with --allow-udp for its "
                              "address (without any, only loopback is)");
    }
    auto batch = std::make_shared<Batch>(1);
    impl.poller.Post([&impl, batch, owned, endpoint, lookupFailed] {
        auto run = impl.MakeRun(*owned, impl.StateOf(*owned, false));
        run->owned = owned;
        run->endpoint = endpoint;
        run->lookupFailed = lookupFailed;
        run->finish = [batch](DeviceScrape &&out) {
            batch->results[0] = std::move(out);
            batch->left.Done();
        };
        impl.Start(run);
    });
    batch->left.Wait();
    return std::move(batch->results[0]);
}

} // namespace vartap::exporter
