// The dashboard's link: the watch's thread, the one-shot requests between its runs, the health
// and the counts.
#include "vartap/dashboard/link.h"

#include <algorithm>

namespace vartap::web {

namespace {

using SteadyClock = std::chrono::steady_clock;

} // namespace

DeviceLink::DeviceLink(Transport &transport, LinkOptions options, Sink sink)
    : options_(options), sink_(std::move(sink)), start_(SteadyClock::now()), transport_(transport),
      address_(transport.Address()),
      device_(transport, DeviceOptions{options.timeout, options.retries, std::nullopt}) {
    watch_.rate = options.rate;
    watch_.fast = options.fast;
}

DeviceLink::~DeviceLink() { Stop(); }

double DeviceLink::Now() const {
    return std::chrono::duration<double>(SteadyClock::now() - start_).count();
}

void DeviceLink::Start() {
    const std::lock_guard<std::mutex> lock(stateMutex_);
    if (!watcher_.joinable() && !stopping_) watcher_ = std::thread([this] { WatchLoop(); });
}

void DeviceLink::Stop() {
    {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        stopping_ = true;
        stopped_ = true;
    }
    stateChanged_.notify_all();
    if (watcher_.joinable()) watcher_.join();
}

void DeviceLink::Watch(const std::vector<std::string> &names, double rate, bool fast) {
    if (!names.empty()) {
        SamplerOptions check;
        check.names = names;
        check.rate = rate;
        check.fast = fast;
        check.timeout = options_.timeout;
        const Sampler refuses(transport_, check); // throws std::invalid_argument; sends nothing
    }
    {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        watch_ = {names, rate, fast};
        currentGeneration_ = ++generation_;
    }
    stateChanged_.notify_all();
}

WatchState DeviceLink::Watching() {
    const std::lock_guard<std::mutex> lock(stateMutex_);
    return watch_;
}

Sample DeviceLink::Classify(const std::optional<Reply> &reply, double sent, double arrived) const {
    Sample sample{0, Sample::Outcome::Value, "", (sent + arrived) / 2, arrived - sent};
    if (!reply) {
        sample.outcome = Sample::Outcome::Timeout;
        sample.value = "no answer within " + std::to_string(options_.timeout.count()) + " ms";
        return sample;
    }
    switch (reply->kind) {
    case ReplyKind::Value:
    case ReplyKind::Meta:
    case ReplyKind::Ack:
        sample.value = reply->text;
        break;
    case ReplyKind::Error:
        sample.outcome = Sample::Outcome::DeviceError;
        sample.value = reply->text;
        break;
    case ReplyKind::Invalid:
        sample.outcome = Sample::Outcome::DeviceError;
        sample.value = "INVALID: the device could not do it (an unknown name, a malformed request "
                       "or a reply too long for a packet)";
        break;
    case ReplyKind::ChecksumError:
        sample.outcome = Sample::Outcome::DeviceError;
        sample.value = "CHECKSUM_ERROR: the device saw a damaged request and changed nothing";
        break;
    default:
        sample.outcome = Sample::Outcome::Corrupt;
        sample.value = "corrupted reply: " + reply->problem;
        break;
    }
    return sample;
}

void DeviceLink::Heard(const Sample &sample) {
    if (sample.outcome == Sample::Outcome::Timeout) {
        if (firstSilence_.load() < 0) firstSilence_ = sample.time;
        return;
    }
    firstSilence_ = -1;
    lastAnswer_ = sample.time;
    lastRoundTrip_ = sample.roundTrip;
}

void DeviceLink::Exclusive(const std::string &what, const std::function<void()> &work) {
    if (stopped_.load()) throw HttpError(503, what + ": vartap ui is stopping");
    ++oneShotsWaiting_;
    const std::lock_guard<std::mutex> link(linkMutex_);
    --oneShotsWaiting_;
    try {
        work();
    } catch (const FrameError &error) {
        throw HttpError(400, what + " not sent: " + error.what());
    } catch (const Interrupted &) {
        throw HttpError(503, what + ": vartap ui is stopping");
    } catch (const TransportError &error) {
        throw HttpError(502, what + ": the link failed: " + error.what());
    }
}

Sample DeviceLink::OneShot(const std::string &what, std::vector<std::string> fields,
                           const std::function<std::optional<Reply>()> &direct,
                           std::optional<Reply> *kept) {
    if (stopped_.load()) throw HttpError(503, what + ": vartap ui is stopping");
    double sent = Now();
    std::optional<std::future<std::optional<Reply>>> pending;
    {
        // While a watch runs, the request goes among its Reads, which go on.
        const std::lock_guard<std::mutex> lock(countsMutex_);
        if (running_ != nullptr && accepting_) {
            ++requestsInFlight_; // before it can go out: the run must not end without it
            try {
                pending = running_->Request(std::move(fields), options_.retries);
            } catch (const FrameError &error) {
                --requestsInFlight_;
                throw HttpError(400, what + " not sent: " + error.what());
            }
        }
    }
    Sample sample{};
    if (pending) {
        std::optional<Reply> reply;
        bool interrupted = false;
        try {
            reply = pending->get();
        } catch (const Interrupted &) {
            interrupted = true;
        } catch (const TransportError &error) {
            --requestsInFlight_;
            throw HttpError(502, what + ": the link failed: " + error.what());
        }
        --requestsInFlight_;
        if (!interrupted) {
            if (kept != nullptr) *kept = reply;
            sample = Classify(reply, sent, Now());
            Heard(sample);
            return sample;
        }
        // The run ended first: vartap ui is stopping, or the link failed. The request may or
        // may not have gone out, and is not asked again (a Call would run twice).
        if (stopped_.load()) throw HttpError(503, what + ": vartap ui is stopping");
        throw HttpError(502, what + ": the link failed before the answer came; not sent again");
    }
    Exclusive(what, [&] {
        sent = Now();
        const std::optional<Reply> reply = direct();
        if (kept != nullptr) *kept = reply;
        sample = Classify(reply, sent, Now());
    });
    Heard(sample);
    return sample;
}

Sample DeviceLink::Read(const std::string &name) {
    return OneShot("Read " + EscapeText(name), {"R", name}, [&] { return device_.Read(name); });
}

Sample DeviceLink::Write(const std::string &name, const std::string &value) {
    return OneShot("Write " + EscapeText(name), {"W", name, value},
                   [&] { return device_.Write(name, value); });
}

std::optional<Reply> DeviceLink::Ask(const std::string &what,
                                     const std::vector<std::string> &fields) {
    std::optional<Reply> reply;
    OneShot(
        what, fields, [&] { return device_.Request(fields, true); }, &reply);
    return reply;
}

bool DeviceLink::List(const std::function<bool(const ListedRow &)> &onRow) {
    bool complete = false;
    Exclusive("Get", [&] {
        complete = device_.List([&](const ListedRow &row) {
            const double now = Now();
            Sample heard{0, row.reply ? Sample::Outcome::Value : Sample::Outcome::Timeout, "", now,
                         0};
            if (row.reply) heard.roundTrip = lastRoundTrip_.load();
            Heard(heard);
            return onRow(row);
        });
    });
    return complete;
}

void DeviceLink::AddCounts(const SamplerStats &stats, const WatchNames &names) {
    for (size_t i = 0; i < stats.names.size() && i < names.raw.size(); ++i) {
        OutcomeCounts &c = finished_[names.raw[i]];
        c.samples += stats.names[i].samples;
        c.timeouts += stats.names[i].timeouts;
        c.errors += stats.names[i].errors;
        c.corrupt += stats.names[i].corrupt;
    }
    late_ += stats.late;
    duplicate_ += stats.duplicate;
    unmatched_ += stats.unmatched;
}

LinkStats DeviceLink::Stats() {
    LinkStats out;
    const double now = Now();
    {
        const std::lock_guard<std::mutex> lock(countsMutex_);
        std::map<std::string, OutcomeCounts> names = finished_;
        out.late = late_;
        out.duplicate = duplicate_;
        out.unmatched = unmatched_;
        if (running_ != nullptr) {
            // Live: the running Sampler's own counts, taken while it goes on.
            const SamplerStats live = running_->Stats();
            for (size_t i = 0; i < live.names.size() && i < runningNames_->raw.size(); ++i) {
                OutcomeCounts &c = names[runningNames_->raw[i]];
                c.samples += live.names[i].samples;
                c.timeouts += live.names[i].timeouts;
                c.errors += live.names[i].errors;
                c.corrupt += live.names[i].corrupt;
            }
            out.late += live.late;
            out.duplicate += live.duplicate;
            out.unmatched += live.unmatched;
        }
        for (const auto &[name, c] : names) {
            out.names.emplace_back(name, c);
            out.total.samples += c.samples;
            out.total.timeouts += c.timeouts;
            out.total.errors += c.errors;
            out.total.corrupt += c.corrupt;
        }
        out.problem = problem_;
        // The rate from the Value samples counted at earlier calls, over up to 2 s.
        rateHistory_.emplace_back(now, out.total.samples);
        while (rateHistory_.size() > 2 && rateHistory_[1].first <= now - 2.0)
            rateHistory_.pop_front();
        const auto &[then, count] = rateHistory_.front();
        out.rate = now > then ? static_cast<double>(out.total.samples - count) / (now - then) : 0.0;
    }
    out.lastAnswer = lastAnswer_.load();
    out.roundTrip = lastRoundTrip_.load();
    const double silence = firstSilence_.load();
    out.answering = silence < 0 && out.lastAnswer >= 0;
    out.silentFor = silence >= 0 ? now - std::max(out.lastAnswer, silence) : 0.0;
    return out;
}

void DeviceLink::WatchLoop() {
    // A sampler stopped early leaves Reads in flight, and a new one reuses their tags: until the
    // timeout has passed, a late reply to one of them would be taken as the answer to a new Read,
    // maybe of another name (a V reply does not name its entry). So a new sampler starts only
    // after that, with what arrived meanwhile thrown away.
    std::optional<SteadyClock::time_point> quietUntil;
    while (true) {
        WatchState watch;
        uint64_t generation = 0;
        {
            std::unique_lock<std::mutex> state(stateMutex_);
            stateChanged_.wait(state, [&] { return stopping_ || !watch_.names.empty(); });
            if (stopping_) return;
            watch = watch_;
            generation = generation_;
        }
        // One-shot requests from the page go first: the sampler stops, the request has the link
        // to itself (on a byte link only one request can be out), and sampling starts again.
        while (oneShotsWaiting_.load() > 0 && !stopped_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (quietUntil && SteadyClock::now() < *quietUntil) {
            std::unique_lock<std::mutex> state(stateMutex_);
            stateChanged_.wait_until(
                state, std::min(*quietUntil, SteadyClock::now() + std::chrono::milliseconds(10)),
                [&] { return stopping_; });
            continue;
        }
        auto names = std::make_shared<WatchNames>();
        names->generation = generation;
        names->raw = watch.names;
        for (const std::string &name : watch.names)
            names->quoted.push_back(QuotedName(name));
        const std::lock_guard<std::mutex> link(linkMutex_);
        std::string failure;
        try {
            if (quietUntil) {
                transport_.Discard();
                quietUntil.reset();
            }
            RunWatch(watch, names, generation);
            quietUntil = SteadyClock::now() + options_.timeout;
        } catch (const Interrupted &) {
            return;
        } catch (const std::invalid_argument &error) {
            failure = std::string("cannot watch these entries: ") + error.what();
        } catch (const TransportError &error) {
            failure = std::string("the link failed: ") + error.what();
        }
        {
            const std::lock_guard<std::mutex> lock(countsMutex_);
            problem_ = failure;
        }
        if (!failure.empty()) {
            // A transport that fails now will likely fail again at once: try again later.
            std::unique_lock<std::mutex> state(stateMutex_);
            stateChanged_.wait_for(state, std::chrono::milliseconds(500),
                                   [&] { return stopping_ || generation_ != generation; });
        }
    }
}

void DeviceLink::RunWatch(const WatchState &watch, SharedNames names, uint64_t generation) {
    SamplerOptions sampling;
    sampling.names = watch.names;
    sampling.rate = watch.rate;
    sampling.fast = watch.fast;
    sampling.timeout = options_.timeout;
    const double before = Now();
    Sampler sampler(transport_, sampling);
    // The sampler's times count from its own start: the dashboard's from its own.
    const double origin = (before + Now()) / 2;
    {
        const std::lock_guard<std::mutex> lock(countsMutex_);
        running_ = &sampler;
        runningNames_ = names;
        accepting_ = true;
    }
    // A change of what is watched, or a listing, ends the run, but not before the one-shot
    // requests it carries have their answers: one that went out is never asked again. Once it
    // is to end, no request is given to it (both under countsMutex_, as in OneShot).
    const auto keepGoing = [&] {
        const bool wanted = oneShotsWaiting_.load() == 0 &&
                            currentGeneration_.load() == generation && !stopped_.load();
        if (wanted) return true;
        const std::lock_guard<std::mutex> lock(countsMutex_);
        if (requestsInFlight_.load() > 0 && !stopped_.load()) return true;
        accepting_ = false;
        return false;
    };
    const auto done = [&] {
        const std::lock_guard<std::mutex> lock(countsMutex_);
        AddCounts(sampler.Stats(), *names);
        running_ = nullptr;
        runningNames_.reset();
        accepting_ = false;
    };
    try {
        sampler.Run(
            [&](const Sample &s) {
                Sample sample = s;
                sample.time += origin;
                if (sample.outcome == Sample::Outcome::Timeout)
                    sample.value =
                        "no answer within " + std::to_string(options_.timeout.count()) + " ms";
                Heard(sample);
                sink_(sample, names);
            },
            keepGoing);
    } catch (...) {
        done();
        throw;
    }
    done();
}

} // namespace vartap::web
