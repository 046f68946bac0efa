// The sampler: Reads kept in flight, replies matched by tag, outcomes timed and counted.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "vartap/engine.h"
#include "vartap/sampler.h"
#include "vartap/tags.h"

namespace vartap {

const char *OutcomeName(Sample::Outcome outcome) {
    switch (outcome) {
    case Sample::Outcome::Value:
        return "value";
    case Sample::Outcome::Timeout:
        return "timeout";
    case Sample::Outcome::DeviceError:
        return "error";
    case Sample::Outcome::Corrupt:
        return "corrupt";
    }
    return "corrupt";
}
namespace {

constexpr double kBinLow = 1e-6;
constexpr double kBinRatio = 1.01;
// From kBinLow to 10,000 seconds.
const size_t kBins = static_cast<size_t>(std::ceil(std::log(1e10) / std::log(kBinRatio)));

// No wait is longer, so that `keepGoing` is asked often enough.
constexpr auto kPollSlice = std::chrono::milliseconds(50);
// How late a paced round may be and still be sent rather than skipped.
constexpr auto kCatchUp = std::chrono::milliseconds(10);

} // namespace

void IntervalHistogram::Add(double seconds) {
    if (bins_.empty()) bins_.assign(kBins, 0);
    size_t bin = 0;
    if (seconds > kBinLow) {
        const double at = std::floor(std::log(seconds / kBinLow) / std::log(kBinRatio));
        bin = std::min(kBins - 1, static_cast<size_t>(at));
    }
    ++bins_[bin];
    ++count_;
}

double IntervalHistogram::Quantile(double q) const {
    if (count_ == 0) return 0;
    const auto rank = std::max<uint64_t>(
        1, static_cast<uint64_t>(std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(count_))));
    uint64_t seen = 0;
    size_t bin = 0;
    for (; bin < bins_.size(); ++bin) {
        seen += bins_[bin];
        if (seen >= rank) break;
    }
    // The bin's geometric middle: within half a bin (0.5%) of anything in it.
    return kBinLow * std::pow(kBinRatio, static_cast<double>(bin) + 0.5);
}

Sampler::Sampler(Transport &transport, SamplerOptions options)
    : transport_(transport), options_(std::move(options)), byteLink_(transport.IsByteLink()),
      tagWidth_(byteLink_ ? 1 : 2) {
    if (options_.names.empty()) throw std::invalid_argument("nothing to sample: give a name");
    for (const auto &name : options_.names) {
        try {
            BuildRequest(std::string(2, 'z'), {"R", name});
        } catch (const FrameError &error) {
            throw std::invalid_argument("cannot read " + EscapeText(name) + ": " + error.what());
        }
    }
    if (!options_.fast && !(std::isfinite(options_.rate) && options_.rate > 0)) {
        throw std::invalid_argument("the rate must be a number of rounds a second above 0");
    }
    if (options_.window < 1 || options_.window > kMaxWindow) {
        throw std::invalid_argument("the window must be from 1 to " + std::to_string(kMaxWindow));
    }
    if (options_.timeout.count() <= 0) throw std::invalid_argument("the timeout must be above 0");
    if (options_.duration && !(std::isfinite(*options_.duration) && *options_.duration >= 0)) {
        throw std::invalid_argument("the duration must be a number of seconds, 0 or more");
    }
    // Over UDP a window of Reads and the ones that timed out hold their tags: 62 * 62 tags leave
    // thousands of Reads between two uses of a tag. A byte link has one Read in flight.
    slots_.resize(byteLink_ ? kTagSymbols : kTagSymbols * kTagSymbols);
    totals_.resize(options_.names.size());
    for (const auto &name : options_.names)
        bodies_.push_back(std::string("\0R\0", 3) + name + '\0');
    stats_.names.resize(options_.names.size());
    start_ = Clock::now();
    startWall_ = std::chrono::system_clock::now();
}

std::string Sampler::TagText(size_t slot) const { return vartap::TagText(slot, tagWidth_); }

std::optional<size_t> Sampler::SlotOfTag(std::string_view tag) const {
    if (tag.size() != tagWidth_) return std::nullopt;
    return TagNumber(tag);
}

// The next tag in turn that no Read holds: turn by turn, so that a tag comes back as late as it
// can.
std::optional<size_t> Sampler::FreeSlot(Clock::time_point now) {
    for (size_t tried = 0; tried < slots_.size(); ++tried) {
        const size_t slot = nextSlot_;
        nextSlot_ = (nextSlot_ + 1) % slots_.size();
        const Slot &s = slots_[slot];
        if (s.state == SlotState::InFlight) continue;
        if (s.state == SlotState::TimedOut && s.until > now) continue;
        return slot;
    }
    return std::nullopt;
}

double Sampler::Seconds(Clock::time_point t) const {
    return std::chrono::duration<double>(t - start_).count();
}

void Sampler::CountReply(uint64_t SamplerStats::*counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++(stats_.*counter);
}

void Sampler::Transmit(size_t slot, const std::string &frame, Clock::time_point &now) {
    // What waits on a byte link answers no Read of ours: a stale INVALID carries no tag.
    if (byteLink_) transport_.Discard();
    const auto sent = Clock::now();
    try {
        transport_.Send(frame);
    } catch (const NoDevice &) {
        // Once the device has answered, a port unreachable is a device gone for a while: the
        // Read times out like any unanswered one, and sampling goes on until it is back.
        if (!heard_) throw;
    }
    Slot &s = slots_[slot];
    s.state = SlotState::InFlight;
    s.sent = sent;
    s.until = sent + options_.timeout;
    s.serial = ++serial_;
    order_.push_back({slot, s.serial});
    ++inFlight_;
    now = sent;
}

void Sampler::SendRead(size_t slot, size_t name, Clock::time_point &now) {
    // As BuildRequest would make it (the names were checked with it), in a kept buffer.
    frame_.clear();
    AppendTag(frame_, slot, tagWidth_);
    frame_ += bodies_[name];
    char checksum[8];
    const auto end = std::to_chars(checksum, checksum + sizeof checksum, WireChecksum(frame_)).ptr;
    frame_.append(checksum, end);
    frame_ += '\n';
    slots_[slot].name = name;
    Transmit(slot, frame_, now);
    sent_.fetch_add(1, std::memory_order_relaxed);
}

void Sampler::SendOneShot(size_t slot, std::unique_ptr<OneShot> request, Clock::time_point &now) {
    const std::string frame = BuildRequest(TagText(slot), request->fields);
    slots_[slot].oneShot = std::move(request);
    try {
        Transmit(slot, frame, now);
    } catch (...) {
        // Not sent: back to the front of the queue, for EndOneShots to answer.
        std::lock_guard<std::mutex> lock(oneShotMutex_);
        queued_.push_front(std::move(slots_[slot].oneShot));
        throw;
    }
}

std::unique_ptr<Sampler::OneShot> Sampler::NextOneShot() {
    std::lock_guard<std::mutex> lock(oneShotMutex_);
    if (queued_.empty()) return nullptr;
    auto request = std::move(queued_.front());
    queued_.pop_front();
    return request;
}

// Its reply, or nothing at a timeout: resent as its rule says, or answered.
void Sampler::FinishOneShot(size_t slot, std::optional<Reply> reply) {
    std::unique_ptr<OneShot> request = std::move(slots_[slot].oneShot);
    if (request->resend.Again(reply)) {
        std::lock_guard<std::mutex> lock(oneShotMutex_);
        queued_.push_front(std::move(request));
        return;
    }
    request->promise.set_value(std::move(reply));
}

// Run ends: every one-shot request not answered holds Interrupted, and later ones will at once.
void Sampler::EndOneShots() {
    std::deque<std::unique_ptr<OneShot>> left;
    {
        std::lock_guard<std::mutex> lock(oneShotMutex_);
        ended_ = true;
        left.swap(queued_);
    }
    for (Slot &s : slots_) {
        if (s.oneShot) left.push_back(std::move(s.oneShot));
    }
    for (auto &request : left) {
        request->promise.set_exception(std::make_exception_ptr(
            Interrupted("the sampling ended before the reply to the request came")));
    }
}

std::future<std::optional<Reply>> Sampler::Request(std::vector<std::string> fields, int retries) {
    BuildRequest(std::string(tagWidth_, 'z'), fields); // throws FrameError for what cannot go
    auto request = std::make_unique<OneShot>(OneShot{std::move(fields), ResendRule(retries), {}});
    auto future = request->promise.get_future();
    std::lock_guard<std::mutex> lock(oneShotMutex_);
    if (ended_) {
        request->promise.set_exception(std::make_exception_ptr(
            Interrupted("the sampling has ended: the request was not sent")));
    } else {
        queued_.push_back(std::move(request));
    }
    return future;
}

void Sampler::Release(size_t slot, bool timedOut, Clock::time_point now) {
    Slot &s = slots_[slot];
    if (timedOut) {
        s.state = SlotState::TimedOut;
        // A reply may still come: the tag is kept out of use so that it is known as late.
        s.until = now + options_.timeout;
    } else {
        s.state = SlotState::Answered;
    }
    --inFlight_;
}

void Sampler::Resolve(size_t slot, Sample::Outcome outcome, std::string_view value,
                      Clock::time_point arrival,
                      const std::function<void(const Sample &)> &onSample) {
    Slot &s = slots_[slot];
    if (s.oneShot) {
        // Only timeouts and untagged errors come here for a one-shot request (HandleReply
        // answers its tagged replies).
        std::optional<Reply> reply;
        if (outcome != Sample::Outcome::Timeout) {
            reply =
                ParseReply(value == "CHECKSUM_ERROR" ? "CHECKSUM_ERROR\n" : "INVALID\n", "", "");
            reply->bytes = std::string(value) + "\n";
        }
        Release(slot, outcome == Sample::Outcome::Timeout, arrival);
        FinishOneShot(slot, std::move(reply));
        if (!untagged_.empty()) Settle(onSample);
        return;
    }
    // The one kept sample: its value keeps its capacity from sample to sample. A Settle below
    // may report another, after onSample has returned.
    Sample &sample = sample_;
    sample.name = s.name;
    sample.outcome = outcome;
    sample.value.assign(value.data(), value.size());
    sample.roundTrip = std::chrono::duration<double>(arrival - s.sent).count();
    sample.time = outcome == Sample::Outcome::Timeout ? Seconds(s.sent)
                                                      : (Seconds(s.sent) + Seconds(arrival)) / 2;
    Release(slot, outcome == Sample::Outcome::Timeout, arrival);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        NameTotals &totals = totals_[s.name];
        switch (outcome) {
        case Sample::Outcome::Value:
            ++totals.counts.samples;
            if (totals.lastValue)
                totals.intervals.Add(std::max(0.0, sample.time - *totals.lastValue));
            totals.lastValue = sample.time;
            break;
        case Sample::Outcome::Timeout:
            ++totals.counts.timeouts;
            break;
        case Sample::Outcome::DeviceError:
            ++totals.counts.errors;
            break;
        case Sample::Outcome::Corrupt:
            ++totals.counts.corrupt;
            break;
        }
    }
    if (onSample) onSample(sample);
    if (!untagged_.empty()) Settle(onSample);
}

void Sampler::HandleReply(const std::string &bytes, Clock::time_point arrival,
                          const std::function<void(const Sample &)> &onSample) {
    heard_ = true;
    if ((bytes.size() == 8 && bytes == "INVALID\n") ||
        (bytes.size() == 15 && bytes == "CHECKSUM_ERROR\n")) {
        Untagged error{{}, bytes.substr(0, bytes.size() - 1), arrival, false};
        for (size_t i = 0; i < order_.size(); ++i) {
            if (IsInFlight(order_[i])) error.candidates.push_back(order_[i]);
        }
        untagged_.push_back(std::move(error));
        Settle(onSample);
        return;
    }
    const size_t nul = bytes.find('\0');
    const auto slot =
        nul == std::string::npos ? std::nullopt : SlotOfTag(std::string_view(bytes.data(), nul));
    if (!slot) {
        CountReply(&SamplerStats::unmatched);
        return;
    }
    const Slot &s = slots_[*slot];
    if (s.state == SlotState::InFlight && !s.oneShot) {
        if (const auto value = QuickValue(bytes, tagWidth_)) {
            Resolve(*slot, Sample::Outcome::Value, *value, arrival, onSample);
            return;
        }
    }
    const std::string tag = bytes.substr(0, nul);
    if (s.state == SlotState::InFlight && s.oneShot) {
        Reply reply = ParseReply(bytes, tag, s.oneShot->fields.at(0));
        reply.bytes = bytes;
        Release(*slot, false, arrival);
        FinishOneShot(*slot, std::move(reply));
        if (!untagged_.empty()) Settle(onSample);
        return;
    }
    Reply reply = ParseReply(bytes, tag, "R");
    if (reply.kind == ReplyKind::Malformed) {
        // A well-formed E is the device's refusal, not a corrupted reply.
        Reply any = ParseReply(bytes, tag, "");
        if (any.kind == ReplyKind::Error) reply = std::move(any);
    }
    if (s.state == SlotState::InFlight) {
        switch (reply.kind) {
        case ReplyKind::Value:
            Resolve(*slot, Sample::Outcome::Value, reply.text, arrival, onSample);
            break;
        case ReplyKind::Error:
            Resolve(*slot, Sample::Outcome::DeviceError, reply.text, arrival, onSample);
            break;
        default:
            Resolve(*slot, Sample::Outcome::Corrupt,
                    reply.problem.empty() ? KindName(reply.kind) : reply.problem, arrival,
                    onSample);
            break;
        }
        return;
    }
    // Only a reply that passes its checks says that its Read was answered twice, or late.
    const bool good = reply.kind == ReplyKind::Value || reply.kind == ReplyKind::Error;
    auto counter = &SamplerStats::unmatched;
    if (good && s.state == SlotState::Answered) counter = &SamplerStats::duplicate;
    if (good && s.state == SlotState::TimedOut) counter = &SamplerStats::late;
    CountReply(counter);
}

bool Sampler::IsInFlight(const std::pair<size_t, uint64_t> &entry) const {
    const Slot &s = slots_[entry.first];
    return s.state == SlotState::InFlight && s.serial == entry.second;
}

// Puts waiting untagged errors against Reads when it is forced. Each answers one of the Reads that
// were in flight when it came, and each Read gets one reply: so when a group of errors sharing
// candidates has no more candidates left unanswered than it has errors, each of those Reads got
// one of them (and any errors over are unmatched).
void Sampler::Settle(const std::function<void(const Sample &)> &onSample) {
    if (settling_) return; // a Resolve below calls back here
    settling_ = true;
    for (bool changed = true; changed;) {
        changed = false;
        for (auto &error : untagged_) {
            auto &c = error.candidates;
            for (const auto &entry : c) {
                const Slot &s = slots_[entry.first];
                if (s.serial == entry.second && s.state == SlotState::TimedOut) {
                    error.ambiguous = true; // it may have been that Read's, now given up
                }
            }
            c.erase(std::remove_if(c.begin(), c.end(),
                                   [&](const auto &entry) { return !IsInFlight(entry); }),
                    c.end());
        }
        // Groups: errors linked through a shared candidate.
        std::vector<size_t> group(untagged_.size());
        for (size_t i = 0; i < group.size(); ++i)
            group[i] = i;
        for (size_t i = 0; i < untagged_.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                const auto &a = untagged_[i].candidates, &b = untagged_[j].candidates;
                const bool shared = std::any_of(a.begin(), a.end(), [&](const auto &entry) {
                    return std::find(b.begin(), b.end(), entry) != b.end();
                });
                if (shared) {
                    const size_t from = group[i], to = group[j];
                    for (auto &g : group) {
                        if (g == from) g = to;
                    }
                }
            }
        }
        for (size_t g = 0; g < group.size() && !changed; ++g) {
            std::vector<size_t> members;
            std::vector<std::pair<size_t, uint64_t>> reads;
            bool ambiguous = false;
            for (size_t i = 0; i < group.size(); ++i) {
                if (group[i] != g) continue;
                members.push_back(i);
                ambiguous = ambiguous || untagged_[i].ambiguous;
                for (const auto &entry : untagged_[i].candidates) {
                    if (std::find(reads.begin(), reads.end(), entry) == reads.end())
                        reads.push_back(entry);
                }
            }
            if (members.empty() || reads.size() > members.size()) continue;
            if (ambiguous && !reads.empty()) continue;
            std::string message = untagged_[members[0]].message;
            Clock::time_point arrival = untagged_[members[0]].arrival;
            for (const size_t i : members) {
                if (untagged_[i].message != message) message = "INVALID or CHECKSUM_ERROR";
                arrival = std::max(arrival, untagged_[i].arrival);
            }
            for (size_t k = members.size(); k-- > 0;) {
                untagged_.erase(untagged_.begin() + static_cast<std::ptrdiff_t>(members[k]));
            }
            for (size_t k = reads.size(); k < members.size(); ++k)
                CountReply(&SamplerStats::unmatched);
            for (const auto &entry : reads) {
                Resolve(entry.first, Sample::Outcome::DeviceError, message, arrival, onSample);
            }
            changed = true;
        }
    }
    settling_ = false;
}

void Sampler::ExpireDue(Clock::time_point now,
                        const std::function<void(const Sample &)> &onSample) {
    while (!order_.empty()) {
        const auto [slot, serial] = order_.front();
        const Slot &s = slots_[slot];
        if (s.state != SlotState::InFlight || s.serial != serial) {
            order_.pop_front(); // answered already
            continue;
        }
        if (s.until > now) return;
        order_.pop_front();
        Resolve(slot, Sample::Outcome::Timeout, "", now, onSample);
    }
}

void Sampler::Run(const std::function<void(const Sample &)> &onSample,
                  const std::function<bool()> &keepGoing) {
    const size_t names = options_.names.size();
    const size_t window = byteLink_ ? 1 : static_cast<size_t>(options_.window);
    std::optional<uint64_t> limit;
    if (options_.count) {
        limit = *options_.count > UINT64_MAX / names ? UINT64_MAX : *options_.count * names;
    }
    const auto runStart = Clock::now();
    std::optional<Clock::time_point> sendUntil;
    if (options_.duration) {
        sendUntil = runStart + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(*options_.duration));
    }
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options_.fast ? 0.0 : 1.0 / options_.rate));
    Clock::time_point roundDue = runStart;
    uint64_t issued = 0;
    size_t nextName = 0;
    try {
        for (;;) {
            if (StopRequested() || (keepGoing && !keepGoing())) break;
            auto now = Clock::now();
            ExpireDue(now, onSample);
            auto sending = [&] {
                return (!limit || issued < *limit) && (!sendUntil || now < *sendUntil);
            };
            if (!sending() && inFlight_ == 0) break;
            bool tagsShort = false;
            // One-shot requests first, within the window, whatever the Reads' schedule.
            while (inFlight_ < window) {
                auto request = NextOneShot();
                if (!request) break;
                const auto slot = FreeSlot(now);
                if (!slot) {
                    std::lock_guard<std::mutex> lock(oneShotMutex_);
                    queued_.push_front(std::move(request));
                    tagsShort = true;
                    break;
                }
                SendOneShot(*slot, std::move(request), now);
            }
            while (!tagsShort && sending() && inFlight_ < window &&
                   (options_.fast || roundDue <= now)) {
                const auto slot = FreeSlot(now);
                if (!slot) {
                    tagsShort = true;
                    break;
                }
                SendRead(*slot, nextName, now);
                ++issued;
                if (++nextName == names) {
                    nextName = 0;
                    roundDue += period;
                    // Behind by more than a round and kCatchUp (a slow link, a stalled process):
                    // start again from now rather than send the missed rounds in a burst. A
                    // wake-up a little late is made up, so the rate holds.
                    if (roundDue + std::max<Clock::duration>(period, kCatchUp) < now)
                        roundDue = now;
                }
            }
            Clock::time_point wake = now + kPollSlice;
            if (!order_.empty()) wake = std::min(wake, slots_[order_.front().first].until);
            if (sending() && inFlight_ < window && !tagsShort) {
                if (!options_.fast) wake = std::min(wake, roundDue);
                if (sendUntil) wake = std::min(wake, *sendUntil);
            }
            if (tagsShort) wake = std::min(wake, now + std::chrono::milliseconds(1));
            bool replied = false;
            try {
                replied = transport_.ReceiveInto(wake, reply_);
            } catch (const NoDevice &) {
                if (!heard_) throw;
                continue;
            }
            if (replied) HandleReply(reply_, Clock::now(), onSample);
        }
    } catch (const Interrupted &) {
        // A stop: the Reads in flight are left without an outcome.
    } catch (...) {
        EndOneShots();
        std::lock_guard<std::mutex> lock(mutex_);
        end_ = Clock::now();
        throw;
    }
    EndOneShots();
    std::lock_guard<std::mutex> lock(mutex_);
    end_ = Clock::now();
}

SamplerStats Sampler::Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    SamplerStats out = stats_;
    out.sent = sent_.load(std::memory_order_relaxed);
    uint64_t samples = 0;
    for (size_t i = 0; i < totals_.size(); ++i) {
        out.names[i] = totals_[i].counts;
        out.names[i].intervalMedian = totals_[i].intervals.Quantile(0.5);
        out.names[i].intervalP99 = totals_[i].intervals.Quantile(0.99);
        samples += totals_[i].counts.samples;
    }
    out.elapsed = Seconds(end_.value_or(Clock::now()));
    out.rate = out.elapsed > 0 ? static_cast<double>(samples) / out.elapsed : 0;
    return out;
}

} // namespace vartap
