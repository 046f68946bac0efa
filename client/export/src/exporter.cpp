// The Reads of a scrape: one long-lived Client per device address, a bounded set of workers that
// read devices in parallel, and the per-device budget that keeps a dead device from costing more
// than its own timeout.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fnmatch.h>
#include <mutex>
#include <thread>

#include "vartap/client.h"
#include "vartap/exporter.h"

namespace vartap::exporter {
namespace {

using Clock = std::chrono::steady_clock;

// Get lists at most this many entries: a table has at most 255 rows.
constexpr int kMostEntries = 256;
// A pattern's names are listed again after this long, so entries a device gains show up.
constexpr auto kRelistAfter = std::chrono::seconds(60);
// /probe targets whose state (Client, counters) is kept; the least recently used goes first.
constexpr size_t kMostProbeTargets = 1024;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What is kept of a device between scrapes. `busy` is held for a whole scrape, so the transport
// carries one scrape's requests at a time.
struct DeviceState {
    std::timed_mutex busy;
    std::unique_ptr<Transport> transport;
    int transportBaud = 0;
    // The tag of the last request; it goes on cycling from scrape to scrape, so a reply that comes
    // after its request gave up is not taken for the answer to a later one.
    unsigned tag = 0;
    std::vector<std::string> listing;
    bool listed = false;
    Clock::time_point listedAt;
    // Read without `busy` too: a scrape that cannot get the device still reports its totals.
    std::array<std::atomic<uint64_t>, kErrorKinds> errors{};
};

constexpr char kTags[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::unique_ptr<Transport> Open(const Device &device) {
    if (device.address.kind == Address::Kind::Serial)
        return OpenSerial(device.address.path, device.baud);
    return OpenUdp(device.address.host, device.address.port);
}

class Workers {
  public:
    explicit Workers(unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back([this] { Loop(); });
    }
    ~Workers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto &t : threads_)
            t.join();
    }
    void Submit(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

  private:
    void Loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Waits for a number of jobs to finish.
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

// The results and the count of jobs left, shared with the jobs so that none outlives them.
struct Batch {
    explicit Batch(size_t size) : results(size), left(size) {}
    std::vector<DeviceScrape> results;
    Countdown left;
};

void Count(DeviceState &state, ErrorKind kind) { ++state.errors[static_cast<size_t>(kind)]; }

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

// One request of a scrape, within its budget: a Client over the kept transport with the
// device's next tag. Each try waits the device's timeout shared out over its tries, and never
// past `deadline`. Nothing when no reply came in time.
std::optional<Reply> Ask(DeviceState &state, const Device &device, Clock::time_point deadline,
                         const std::function<std::optional<Reply>(Client &)> &request) {
    const auto share = device.timeout / (device.retries + 1);
    for (int attempt = 0; attempt <= device.retries; ++attempt) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const auto wait = std::min(left, std::max(share, std::chrono::milliseconds(1)));
        if (wait.count() <= 0) break;
        state.tag = (state.tag + 1) % (sizeof kTags - 1);
        Client client(*state.transport, ClientOptions{wait, 0, std::string(1, kTags[state.tag])});
        if (auto reply = request(client)) return reply;
    }
    return std::nullopt;
}

// Lists the device's names with Get 0, 1, ... until "Index out of range". False when a Get got
// no answer in time or an error (counted).
bool List(DeviceState &state, const Device &device, Clock::time_point deadline) {
    std::vector<std::string> names;
    for (int index = 0; index < kMostEntries; ++index) {
        const auto reply =
            Ask(state, device, deadline, [index](Client &client) { return client.Get(index); });
        if (!reply) {
            Count(state, ErrorKind::Timeout);
            return false;
        }
        if (reply->kind == ReplyKind::Meta) {
            names.push_back(reply->name);
            continue;
        }
        if (reply->kind == ReplyKind::Error && reply->text == "Index out of range") break;
        Count(state, FailureOf(*reply).value_or(ErrorKind::Corrupt));
        return false;
    }
    state.listing = std::move(names);
    state.listed = true;
    state.listedAt = Clock::now();
    return true;
}

void ScrapeLocked(const Device &device, DeviceState &state, Clock::time_point deadline,
                  DeviceScrape &out) {
    if (!state.transport || state.transportBaud != device.baud) {
        state.transport.reset();
        state.transport = Open(device);
        state.transportBaud = device.baud;
    }
    std::vector<std::string> names = device.entries;
    if (!device.patterns.empty()) {
        if ((!state.listed || Clock::now() - state.listedAt > kRelistAfter) &&
            !List(state, device, deadline))
            return;
        for (const auto &name : state.listing) {
            const bool matches = std::any_of(
                device.patterns.begin(), device.patterns.end(),
                [&](const std::string &p) { return fnmatch(p.c_str(), name.c_str(), 0) == 0; });
            if (matches && std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        }
    }
    for (const auto &name : names) {
        const auto sent = Clock::now();
        std::optional<Reply> reply;
        try {
            reply =
                Ask(state, device, deadline, [&name](Client &client) { return client.Read(name); });
        } catch (const FrameError &) {
            // A listed name too long for a Read request: the device cannot be asked for it.
            Count(state, ErrorKind::Invalid);
            continue;
        }
        const double roundTrip = Seconds(Clock::now() - sent);
        if (!reply) {
            // No answer in time: the device is down for this scrape, and the entries left are
            // not asked for, so it costs no more than its budget.
            Count(state, ErrorKind::Timeout);
            return;
        }
        if (const auto failure = FailureOf(*reply)) {
            Count(state, *failure);
            // An unknown name: the device may have changed, so its names are listed again.
            if (*failure == ErrorKind::Invalid) state.listed = false;
            continue;
        }
        out.samples.push_back({name, reply->text, roundTrip});
    }
    out.up = true;
}

} // namespace

struct Exporter::Impl {
    explicit Impl(Config c) : config(std::move(c)), workers(config.parallel) {}

    std::shared_ptr<DeviceState> StateOf(const Device &device, bool configured) {
        const std::string key = device.address.ToString();
        std::lock_guard<std::mutex> lock(mutex);
        auto found = states.find(key);
        if (found == states.end()) {
            found = states.emplace(key, Slot{std::make_shared<DeviceState>(), configured, 0}).first;
        }
        found->second.lastUse = ++useCounter;
        found->second.configured = found->second.configured || configured;
        auto state = found->second.state;
        EvictProbeTargets();
        return state;
    }

    // Forgets the least recently used /probe targets beyond kMostProbeTargets. A state in use
    // lives on in its scrape through the shared_ptr.
    void EvictProbeTargets() {
        size_t probes = 0;
        for (const auto &item : states)
            probes += item.second.configured ? 0 : 1;
        while (probes > kMostProbeTargets) {
            auto oldest = states.end();
            for (auto it = states.begin(); it != states.end(); ++it) {
                if (!it->second.configured &&
                    (oldest == states.end() || it->second.lastUse < oldest->second.lastUse))
                    oldest = it;
            }
            states.erase(oldest);
            --probes;
        }
    }

    DeviceScrape Read(const Device &device, bool configured) {
        const auto start = Clock::now();
        const auto deadline = start + device.timeout;
        DeviceScrape out;
        out.device = device.name;
        out.text = device.text;
        auto state = StateOf(device, configured);
        std::unique_lock<std::timed_mutex> lock(state->busy, std::defer_lock);
        if (lock.try_lock_until(deadline)) {
            try {
                ScrapeLocked(device, *state, deadline, out);
            } catch (const std::exception &) {
                // TransportError (NoDevice: nothing at the address), or a link that could not be
                // opened: it is opened afresh at the next scrape.
                Count(*state, ErrorKind::Transport);
                state->transport.reset();
                out.up = false;
            }
        }
        for (size_t k = 0; k < kErrorKinds; ++k)
            out.errors[k] = state->errors[k].load();
        out.duration = Seconds(Clock::now() - start);
        return out;
    }

    struct Slot {
        std::shared_ptr<DeviceState> state;
        bool configured;
        uint64_t lastUse;
    };

    Config config;
    std::mutex mutex;
    std::map<std::string, Slot> states;
    uint64_t useCounter = 0;
    std::atomic<uint64_t> scrapes{0};
    Workers workers; // last: its threads end before the states they use
};

Exporter::Exporter(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Exporter::~Exporter() = default;

const Config &Exporter::config() const { return impl_->config; }

uint64_t Exporter::scrapes() const { return impl_->scrapes; }

std::vector<DeviceScrape> Exporter::ScrapeConfigured() {
    ++impl_->scrapes;
    const size_t count = impl_->config.devices.size();
    auto batch = std::make_shared<Batch>(count);
    for (size_t i = 0; i < count; ++i) {
        impl_->workers.Submit([impl = impl_.get(), batch, i] {
            batch->results[i] = impl->Read(impl->config.devices[i], true);
            batch->left.Done();
        });
    }
    batch->left.Wait();
    return std::move(batch->results);
}

DeviceScrape Exporter::Scrape(const Device &device) {
    ++impl_->scrapes;
    auto batch = std::make_shared<Batch>(1);
    impl_->workers.Submit([impl = impl_.get(), batch, device] {
        batch->results[0] = impl->Read(device, false);
        batch->left.Done();
    });
    batch->left.Wait();
    return std::move(batch->results[0]);
}

} // namespace vartap::exporter
