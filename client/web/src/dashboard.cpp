// The dashboard's routes, its watcher, its event streams and its recording.
#include "vartap/dashboard.h"

#include "vartap/sampler.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <httplib.h>

namespace vartap::web {

namespace {

using SteadyClock = std::chrono::steady_clock;

// SampleJson sends these words, while the rows of NextEvents carry the enumerator's number.
// Renaming one here changes the one-shot answers; renumbering the enum changes the stream.
const char *OutcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Value:
        return "value";
    case Outcome::Timeout:
        return "timeout";
    case Outcome::DeviceError:
        return "error";
    case Outcome::Corrupt:
        return "corrupt";
    }
    // Reached for a value that no case names; running off the end without a return would be
    // undefined behaviour.
    return "corrupt";
}

// Microsecond resolution for the CSV columns: 1.5 becomes "1.500000". snprintf cuts the text at
// the buffer's size.
std::string Fixed6(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

// Compact, so the text has no line breaks and fits the single "data:" line of an event. Bytes that
// are not valid UTF-8 are replaced; the default handler would throw in the middle of an answer.
std::string Dump(const nlohmann::json &value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A body that is not an object also ends in the 400, because find() then returns end(). An empty
// string passes.
std::string RequiredString(const nlohmann::json &body, const char *key) {
    const auto found = body.find(key);
    if (found == body.end() || !found->is_string())
        throw HttpError(400, std::string("the request needs \"") + key + "\" as a string");
    return found->get<std::string>();
}

} // namespace

// Two clocks are read: the steady one is the zero of the sample times, which a change of the
// system time cannot move, and the wall clock is for the start date in StateJson. No thread runs
// until Start().
Dashboard::Dashboard(Transport &transport, DashboardOptions options, std::ostream &log)
    : options_(std::move(options)), log_(log), start_(SteadyClock::now()),
      wallStart_(std::chrono::system_clock::now()), transport_(transport),
      address_(transport.Address()),
      client_(transport, ClientOptions{options_.timeout, 0, std::nullopt}), rate_(options_.rate),
      fast_(options_.fast) {}

// Stop() joins the watcher; destroying a std::thread that is still joinable would end the program.
Dashboard::~Dashboard() { Stop(); }

// Seconds since construction. Samples, the recording's start and the statistics all use this
// scale, so their times can be subtracted from one another.
double Dashboard::Now() const {
    return std::chrono::duration<double>(SteadyClock::now() - start_).count();
}

// A second call finds the thread joinable and does nothing. After Stop() the flag stays set, so
// watching does not start again.
void Dashboard::Start() {
    const std::lock_guard<std::mutex> lock(stateMutex_);
    if (!watcher_.joinable() && !stopping_) watcher_ = std::thread([this] { WatchLoop(); });
}

// The order matters: set the flags, wake the sleepers, join the watcher, then close the recording,
// so that the watcher cannot publish into a closed file. A later second call, as from the
// destructor, finds nothing left to join or close.
void Dashboard::Stop() {
    {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        // The condition waits test stopping_ under stateMutex_; stopped_ is for the checks that
        // hold no lock, such as keepGoing in WatchLoop.
        stopping_ = true;
        stopped_ = true;
    }
    stateChanged_.notify_all();
    { const std::lock_guard<std::mutex> lock(hubMutex_); }
    // Having passed through hubMutex_ first means that a stream which has just found nothing new
    // is already in its wait, so this wakes it instead of coming too early.
    hubChanged_.notify_all();
    // Join before taking recordMutex_: the watcher takes that mutex in Publish, and joining while
    // holding it could wait forever.
    if (watcher_.joinable()) watcher_.join();
    const std::lock_guard<std::mutex> lock(recordMutex_);
    StopRecordingLocked();
    if (recordFile_ != nullptr) {
        std::fclose(recordFile_);
        recordFile_ = nullptr;
    }
}

// The totals cover watched samples; one-shot requests are not in them. A recording is mentioned
// when it has rows and a configured path, since a temporary file has no name to give.
std::string Dashboard::Summary() {
    std::string line;
    {
        const std::lock_guard<std::mutex> lock(statsMutex_);
        line = "vartap ui: " + std::to_string(total_.samples) + " samples, " +
               std::to_string(total_.timeouts) + " lost, " + std::to_string(total_.errors) +
               " error replies, " + std::to_string(total_.corrupt) + " corrupted";
    }
    const std::lock_guard<std::mutex> lock(recordMutex_);
    if (!options_.csvPath.empty() && recordRows_ > 0)
        line += "; the last recording (" + std::to_string(recordRows_) + " rows) is in " +
                options_.csvPath;
    return line;
}

// Turns a reply, or its absence, into a sample. The time is the middle of the exchange: sent at
// 2.000 and answered at 2.010 gives time 2.005 and round trip 0.010, so the device's own moment is
// at most 5 ms away.
DashboardSample Dashboard::Classify(const std::string &name, const std::optional<Reply> &reply,
                                    double sent, double arrived) {
    DashboardSample sample;
    sample.name = name;
    sample.time = (sent + arrived) / 2;
    sample.roundTrip = arrived - sent;
    if (!reply) {
        sample.outcome = Outcome::Timeout;
        sample.value = "no answer within " + std::to_string(options_.timeout.count()) + " ms";
        return sample;
    }
    switch (reply->kind) {
    case ReplyKind::Value:
    case ReplyKind::Meta:
    case ReplyKind::Ack:
        sample.outcome = Outcome::Value;
        sample.value = reply->text;
        break;
    case ReplyKind::Error:
        sample.outcome = Outcome::DeviceError;
        sample.value = reply->text;
        break;
    // INVALID and CHECKSUM_ERROR count as device errors, not as corruption: the reply itself
    // arrived readable, and it says that the request was not carried out.
    case ReplyKind::Invalid:
        sample.outcome = Outcome::DeviceError;
        sample.value = "INVALID: the device could not do it (an unknown name, a malformed request "
                       "or a reply too long for a packet)";
        break;
    case ReplyKind::ChecksumError:
        sample.outcome = Outcome::DeviceError;
        sample.value = "CHECKSUM_ERROR: the device saw a damaged request and changed nothing";
        break;
    // Any kind without a case above counts as corrupt, and so would a newly added ReplyKind.
    default:
        sample.outcome = Outcome::Corrupt;
        sample.value = "corrupted reply: " + reply->problem;
        break;
    }
    return sample;
}

// Keeps two things: the health of the link, from every exchange accounted here, and the counts by
// name, from watched samples alone. Even a corrupt reply ends a run of timeouts, because something
// did answer.
void Dashboard::Account(const DashboardSample &sample, bool watched) {
    const std::lock_guard<std::mutex> lock(statsMutex_);
    if (sample.outcome == Outcome::Timeout) {
        ++timeoutsInARow_;
    } else {
        timeoutsInARow_ = 0;
        lastAnswer_ = sample.time;
        lastRoundTrip_ = sample.roundTrip;
    }
    if (!watched) return;
    NameCounts &counts = counts_[sample.name];
    // The same step goes to the name's counts and to the total, which keeps the total equal to the
    // sum over the names.
    for (NameCounts *c : {&counts, &total_}) {
        switch (sample.outcome) {
        case Outcome::Value:
            ++c->samples;
            break;
        case Outcome::Timeout:
            ++c->timeouts;
            break;
        case Outcome::DeviceError:
            ++c->errors;
            break;
        case Outcome::Corrupt:
            ++c->corrupt;
            break;
        }
    }
    if (sample.outcome == Outcome::Value) {
        recentTimes_.push_back(sample.time);
        // Keeps two seconds of value times: a sample at 10.0 drops those before 8.0. Trimming
        // happens only when a value arrives, so StatsJson compares with the present time again.
        while (!recentTimes_.empty() && recentTimes_.front() < sample.time - 2.0)
            recentTimes_.pop_front();
    }
}

// The path of one request to the device outside the watch. Raising the counter before locking is
// what makes a running sampler stop and give up linkMutex_. Returns nullopt when no try was
// answered; failures to send leave as HttpError.
std::optional<Reply> Dashboard::Exchange(const std::string &what,
                                         const std::function<std::optional<Reply>()> &request,
                                         double &sent, double &arrived) {
    ++oneShotsWaiting_;
    const std::lock_guard<std::mutex> link(linkMutex_);
    // Lowered only once the link is held. WatchLoop waits for zero before it locks, so it does not
    // compete with requests still queued.
    --oneShotsWaiting_;
    sent = Now();
    std::optional<Reply> reply;
    try {
        // The Client itself never resends (a watched sample's time would be that of its last
        // try); a one-shot request is resent here, only when nothing came back.
        for (int attempt = 0; attempt <= options_.retries && !reply; ++attempt) {
            // The clock restarts with each try, so the round trip is that of the last one: with a
            // first try lost after 100 ms and a second answered in 5 ms, it is 5 ms, not 105. With
            // retries at 2 there are up to three tries.
            if (attempt > 0) sent = Now();
            reply = request();
        }
    } catch (const FrameError &error) {
        // The status tells whose problem it is: 400 for a request that cannot be framed, 503 while
        // stopping, 502 for the link. None of these paths reaches Account, so the health numbers
        // stay as they were.
        throw HttpError(400, what + " not sent: " + error.what());
    } catch (const Interrupted &) {
        throw HttpError(503, what + ": vartap ui is stopping");
    } catch (const TransportError &error) {
        throw HttpError(502, what + ": the link failed: " + error.what());
    }
    arrived = Now();
    DashboardSample health;
    // An error reply counts as an answer here. Account needs only to know whether there was
    // silence, and the caller classifies the reply itself.
    health.outcome = reply ? Outcome::Value : Outcome::Timeout;
    health.time = (sent + arrived) / 2;
    health.roundTrip = arrived - sent;
    Account(health, false);
    return reply;
}

// `what` words the error messages, `name` labels the sample.
DashboardSample Dashboard::OneShot(const std::string &what,
                                   const std::function<std::optional<Reply>()> &request,
                                   const std::string &name) {
    double sent = 0;
    double arrived = 0;
    const auto reply = Exchange(what, request, sent, arrived);
    return Classify(name, reply, sent, arrived);
}

nlohmann::json Dashboard::SampleJson(const DashboardSample &sample) const {
    nlohmann::json out = {{"name", EscapeText(sample.name)},
                          {"outcome", OutcomeName(sample.outcome)},
                          {"time", sample.time},
                          {"roundTrip", sample.roundTrip}};
    // The key tells the reader how to take the text: a value under "value", an explanation such as
    // "no answer within 200 ms" under "message".
    out[sample.outcome == Outcome::Value ? "value" : "message"] = EscapeText(sample.value);
    return out;
}

// Each pass copies the current watch, lets one-shot requests go first, sits out the quiet time,
// then holds the link for one Sampler run. Any change of the watch ends that run, and the next
// pass picks up the new settings.
void Dashboard::WatchLoop() {
    // A sampler stopped early leaves Reads in flight, and a new one reuses their tags: until the
    // timeout has passed, a late reply to one of them would be taken as the answer to a new Read,
    // maybe of another name (a V reply does not name its entry). So a new sampler starts only
    // after that, with what arrived meanwhile thrown away.
    std::optional<SteadyClock::time_point> quietUntil;
    while (true) {
        SamplerOptions sampling;
        uint64_t generation = 0;
        {
            std::unique_lock<std::mutex> state(stateMutex_);
            stateChanged_.wait(state, [&] { return stopping_ || !watched_.empty(); });
            if (stopping_) return;
            // The list and its generation are copied under one lock, so they belong together. The
            // sampler then works on a fixed list, which sample indexes refer to, while SetWatch
            // may replace watched_.
            sampling.names = watched_;
            sampling.rate = rate_;
            sampling.fast = fast_;
            generation = generation_;
        }
        sampling.timeout = options_.timeout;
        // One-shot requests from the page go first: the sampler stops, the request has the link
        // to itself (on a byte link only one request can be out), and sampling starts again.
        while (oneShotsWaiting_.load() > 0 && !stopped_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The quiet time is spent in slices of at most 10 ms without holding linkMutex_, and each
        // slice goes back to the top. So a one-shot request can use the link meanwhile, and a
        // watch changed during the wait is the one that starts.
        if (quietUntil && SteadyClock::now() < *quietUntil) {
            std::unique_lock<std::mutex> state(stateMutex_);
            stateChanged_.wait_until(
                state, std::min(*quietUntil, SteadyClock::now() + std::chrono::milliseconds(10)),
                [&] { return stopping_; });
            continue;
        }
        // Held for the whole run. A request that arrives between the wait above and this lock has
        // already raised the counter, so keepGoing ends the run soon.
        const std::lock_guard<std::mutex> link(linkMutex_);
        const auto keepGoing = [&] {
            return oneShotsWaiting_.load() == 0 && generation_.load() == generation &&
                   !stopped_.load();
        };
        std::string failure;
        try {
            // Discard comes after the lock and the quiet time, just before the new Sampler, so
            // that no old reply is left to match its tags. The mark is cleared afterwards: if
            // Discard throws, the next pass discards again.
            if (quietUntil) {
                transport_.Discard();
                quietUntil.reset();
            }
            // Clock readings before and after construction bracket the sampler's zero. With 10.000
            // and 10.002 the origin is 10.001, and a sample at 0.500 becomes 10.501 on the
            // dashboard's clock.
            const double before = Now();
            Sampler sampler(transport_, sampling);
            // The sampler's times count from its own start: the dashboard's from its own.
            const double origin = (before + Now()) / 2;
            sampler.Run(
                [&](const Sample &s) {
                    // Starts as a Value carrying the sampler's text. Device errors and corrupt
                    // replies change only the outcome and keep that text as their message; a
                    // timeout gets its own.
                    DashboardSample sample{sampling.names[s.name], Outcome::Value, s.value,
                                           origin + s.time, s.roundTrip};
                    switch (s.outcome) {
                    case Sample::Outcome::Value:
                        break;
                    case Sample::Outcome::Timeout:
                        sample.outcome = Outcome::Timeout;
                        sample.value =
                            "no answer within " + std::to_string(options_.timeout.count()) + " ms";
                        break;
                    case Sample::Outcome::DeviceError:
                        sample.outcome = Outcome::DeviceError;
                        break;
                    case Sample::Outcome::Corrupt:
                        sample.outcome = Outcome::Corrupt;
                        break;
                    }
                    Account(sample, true);
                    Publish(sample);
                },
                keepGoing);
            quietUntil = SteadyClock::now() + options_.timeout;
            // Added up, so the figures run on across samplers, which are replaced at every change
            // of the watch and every one-shot request.
            const SamplerStats stats = sampler.Stats();
            const std::lock_guard<std::mutex> lock(statsMutex_);
            late_ += stats.late;
            duplicate_ += stats.duplicate;
            unmatched_ += stats.unmatched;
        } catch (const Interrupted &) {
            return;
        } catch (const std::invalid_argument &error) {
            failure = std::string("cannot watch these entries: ") + error.what();
        } catch (const TransportError &error) {
            failure = std::string("the link failed: ") + error.what();
        }
        if (!failure.empty()) {
            {
                const std::lock_guard<std::mutex> lock(statsMutex_);
                linkProblem_ = failure;
            }
            // A transport that fails now will likely fail again at once: try again later.
            std::unique_lock<std::mutex> state(stateMutex_);
            // The pause ends early for a stop or a new watch, so a corrected list is tried without
            // waiting out the half second.
            stateChanged_.wait_for(state, std::chrono::milliseconds(500),
                                   [&] { return stopping_ || generation_ != generation; });
        } else {
            const std::lock_guard<std::mutex> lock(statsMutex_);
            linkProblem_.clear();
        }
    }
}

// First the sample goes into the shared history and the streams are woken, then, if it is a value,
// into the recording. The two mutexes are taken one after the other, so a slow file write does not
// block readers of the history.
void Dashboard::Publish(const DashboardSample &sample) {
    {
        const std::lock_guard<std::mutex> lock(hubMutex_);
        kept_.push_back(sample);
        // firstKept_ is the running number of the oldest sample kept, so numbers stay valid as
        // samples drop out. With room for 3 and four published, the history holds numbers 1 to 3
        // and firstKept_ is 1.
        if (kept_.size() > options_.keptSamples) {
            kept_.pop_front();
            ++firstKept_;
        }
    }
    hubChanged_.notify_all();
    if (sample.outcome != Outcome::Value) return;
    const std::lock_guard<std::mutex> lock(recordMutex_);
    // A Read already under way when the recording started belongs to the time before it.
    if (!recording_ || recordFile_ == nullptr || sample.time < recordStart_) return;
    const std::string row =
        Fixed6(sample.time - recordStart_) + "," + CsvField(EscapeText(sample.name)) + "," +
        CsvField(EscapeText(sample.value)) + "," + Fixed6(sample.roundTrip) + "\n";
    // Only a row written whole is counted. After a failed write the file stays open, so
    // RecordingText can still read what was recorded.
    if (std::fwrite(row.data(), 1, row.size(), recordFile_) == row.size()) {
        ++recordRows_;
    } else {
        log_ << "vartap ui: cannot write the recording; it stops here\n";
        StopRecordingLocked();
    }
}

// `stream` adds one page's own counters; StateJson passes nullptr because it speaks for no stream.
nlohmann::json Dashboard::StatsJson(const Stream *stream) {
    nlohmann::json out;
    {
        const std::lock_guard<std::mutex> lock(statsMutex_);
        const double now = Now();
        size_t recent = 0;
        // Walks back from the newest time and stops at the first one over two seconds old. This
        // way the rate falls to zero when values stop coming, although nothing trims the deque
        // then.
        for (auto it = recentTimes_.rbegin(); it != recentTimes_.rend() && *it >= now - 2.0; ++it)
            ++recent;
        // Early on the span is the time elapsed: 10 values after 0.5 s give 20 a second, where
        // dividing by 2 would give 5.
        const double span = std::min(2.0, now);
        out["rate"] = span > 0 ? static_cast<double>(recent) / span : 0.0;
        out["samples"] = total_.samples;
        out["lost"] = total_.timeouts;
        out["errors"] = total_.errors;
        out["corrupt"] = total_.corrupt;
        out["roundTrip"] = lastRoundTrip_;
        out["answering"] = timeoutsInARow_ == 0 && lastAnswer_ >= 0;
        // A negative lastAnswer_ means that nothing has answered yet; silence is then counted from
        // the start, so it is 7 at seven seconds.
        out["silentFor"] = timeoutsInARow_ > 0 ? now - std::max(lastAnswer_, 0.0) : 0.0;
        out["lastAnswer"] = lastAnswer_;
        out["late"] = late_;
        out["duplicate"] = duplicate_;
        out["unmatched"] = unmatched_;
        out["problem"] = EscapeText(linkProblem_);
        nlohmann::json names = nlohmann::json::object();
        for (const auto &[name, c] : counts_)
            names[EscapeText(name)] = {{"samples", c.samples},
                                       {"lost", c.timeouts},
                                       {"errors", c.errors},
                                       {"corrupt", c.corrupt}};
        out["names"] = names;
        out["time"] = now;
    }
    {
        const std::lock_guard<std::mutex> lock(recordMutex_);
        out["recording"] = RecordingJsonLocked();
    }
    if (stream != nullptr) {
        out["streamSent"] = stream->sent;
        out["streamSkipped"] = stream->skipped;
    }
    return out;
}

nlohmann::json Dashboard::StateJson() {
    nlohmann::json out = {{"address", address_},
                          {"started", FormatUtc(wallStart_)},
                          {"startedMs", std::chrono::duration_cast<std::chrono::milliseconds>(
                                            wallStart_.time_since_epoch())
                                            .count()}};
    {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        nlohmann::json names = nlohmann::json::array();
        for (const std::string &name : watched_)
            names.push_back(EscapeText(name));
        out["watched"] = names;
        out["rate"] = rate_;
        out["fast"] = fast_;
    }
    out["stats"] = StatsJson(nullptr);
    return out;
}

// Builds the next piece of one page's stream; the provider in Mount calls it again and again.
// Samples are copied under hubMutex_ and turned into JSON after it is released, so Publish is not
// held up. Returns "" when there are no new samples and no statistics are due.
std::string Dashboard::NextEvents(Stream &stream) {
    std::vector<DashboardSample> batch;
    // One batch a tenth of a second at most: the page's work goes by events, not by samples.
    std::this_thread::sleep_until(stream.lastSent + std::chrono::milliseconds(100));
    {
        std::unique_lock<std::mutex> lock(hubMutex_);
        if (stream.cursor == firstKept_ + kept_.size())
            hubChanged_.wait_for(lock, std::chrono::milliseconds(100));
        // The history has moved past this page's place, so the gap is counted and jumped: cursor
        // 100 with firstKept_ 150 adds 50 to skipped. Without this, the subtraction below would
        // wrap around.
        if (stream.cursor < firstKept_) {
            stream.skipped += firstKept_ - stream.cursor;
            stream.cursor = firstKept_;
        }
        const uint64_t end = firstKept_ + kept_.size();
        // At most 5000 samples go out at once and the rest wait for the next call. At ten batches
        // a second that is about 50000 samples a second; above it a page falls behind until
        // samples are skipped.
        const uint64_t count = std::min<uint64_t>(end - stream.cursor, 5000);
        const auto from = kept_.begin() + static_cast<std::ptrdiff_t>(stream.cursor - firstKept_);
        batch.assign(from, from + static_cast<std::ptrdiff_t>(count));
        stream.cursor += count;
    }
    std::string out;
    if (!batch.empty()) {
        nlohmann::json rows = nlohmann::json::array();
        for (const DashboardSample &s : batch) {
            rows.push_back({EscapeText(s.name), s.time, EscapeText(s.value),
                            static_cast<int>(s.outcome), s.roundTrip});
        }
        stream.sent += batch.size();
        // Moves only when samples went out, so after a lull the first new sample is sent without
        // the tenth-of-a-second wait.
        stream.lastSent = SteadyClock::now();
        out += "event: samples\ndata: " + Dump(rows) + "\n\n";
    }
    const auto now = SteadyClock::now();
    if (now - stream.lastStats >= std::chrono::milliseconds(500)) {
        stream.lastStats = now;
        out += "event: stats\ndata: " + Dump(StatsJson(&stream)) + "\n\n";
    }
    return out;
}

// Asks for index after index until the device says the table has ended. A table of 5 takes six
// requests: 0 to 4 give rows, 5 gives the end. Each request takes the link separately, so others
// can get in between.
nlohmann::json Dashboard::Entries() {
    nlohmann::json entries = nlohmann::json::array();
    nlohmann::json problems = nlohmann::json::array();
    bool complete = false;
    int silentInARow = 0;
    // A Get index is 0 to 255: the table's count is 8-bit.
    for (int index = 0; index < 256 && !complete; ++index) {
        double sent = 0;
        double arrived = 0;
        const auto reply = Exchange(
            "Get " + std::to_string(index), [&] { return client_.Get(index); }, sent, arrived);
        if (reply && reply->kind == ReplyKind::Meta) {
            silentInARow = 0;
            entries.push_back(
                {{"index", index}, {"name", EscapeText(reply->name)}, {"code", reply->code}});
            continue;
        }
        // The end is recognised by this exact text; an error worded otherwise is listed as a
        // problem, and the listing goes on.
        if (reply && reply->kind == ReplyKind::Error && reply->text == "Index out of range") {
            complete = true;
            break;
        }
        // Used for its message alone, hence the empty name.
        const DashboardSample failed = Classify("", reply, sent, arrived);
        problems.push_back({{"index", index}, {"message", EscapeText(failed.value)}});
        // A row that cannot be read is reported and the listing goes on, unless the device
        // has gone quiet altogether.
        if (!reply && ++silentInARow >= 3) break;
        // Any reply, even a bad one, restarts the count: silence at 4 and 5 and an error at 6
        // leave three more silent rows to go before giving up.
        if (reply) silentInARow = 0;
    }
    return {{"entries", entries}, {"problems", problems}, {"complete", complete}};
}

// Checks the whole body before changing anything, so a refused request leaves the current watch
// running. Without "rate" or "fast" the present settings stay. An empty list is accepted and
// pauses the watch.
nlohmann::json Dashboard::SetWatch(const nlohmann::json &body) {
    const auto names = body.find("names");
    if (names == body.end() || !names->is_array())
        throw HttpError(400, "the request needs \"names\" as a list of entry names");
    std::vector<std::string> list;
    for (const auto &name : *names) {
        if (!name.is_string() || name.get<std::string>().empty())
            throw HttpError(400, "each name must be a non-empty string");
        // Repeated names are dropped and the first place kept: a, b, a becomes a, b.
        if (std::find(list.begin(), list.end(), name.get<std::string>()) == list.end())
            list.push_back(name.get<std::string>());
    }
    double rate = rate_;
    if (const auto r = body.find("rate"); r != body.end()) {
        if (!r->is_number() || r->get<double>() <= 0 || r->get<double>() > 100000 ||
            !std::isfinite(r->get<double>()))
            throw HttpError(400, "the rate must be a number of rounds a second above 0, at most "
                                 "100000");
        rate = r->get<double>();
    }
    bool fast = fast_;
    if (const auto f = body.find("fast"); f != body.end()) {
        if (!f->is_boolean()) throw HttpError(400, "\"fast\" must be true or false");
        fast = f->get<bool>();
    }
    if (!list.empty()) {
        SamplerOptions check;
        check.names = list;
        check.rate = rate;
        check.fast = fast;
        check.timeout = options_.timeout;
        try {
            // Built only for its constructor's checks. WatchLoop would meet the same exception,
            // but could show it only as a problem in the statistics; here the caller gets a 400.
            const Sampler refuses(transport_, check); // sends nothing
        } catch (const std::invalid_argument &error) {
            throw HttpError(400, std::string("cannot watch that: ") + error.what());
        }
    }
    {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        watched_ = list;
        rate_ = rate;
        fast_ = fast;
        // Raised even when the new list equals the old one, so every accepted request restarts the
        // sampler.
        ++generation_;
    }
    stateChanged_.notify_all();
    // Called after the lock has been released, because StateJson takes stateMutex_ itself and a
    // std::mutex cannot be locked twice by one thread.
    return StateJson();
}

// Goes through the same checks as the page's request, so an empty name throws HttpError here too.
void Dashboard::Watch(const std::vector<std::string> &names) { SetWatch({{"names", names}}); }

// The caller holds recordMutex_. The file is flushed but stays open, so a stopped recording can
// still be downloaded until the next start or Stop().
void Dashboard::StopRecordingLocked() {
    if (!recording_) return;
    recording_ = false;
    if (recordFile_ != nullptr && std::fflush(recordFile_) != 0)
        log_ << "vartap ui: cannot flush the recording\n";
}

nlohmann::json Dashboard::Record(const nlohmann::json &body) {
    const std::string action = RequiredString(body, "action");
    const std::lock_guard<std::mutex> lock(recordMutex_);
    if (action == "start") {
        // A start during a recording replaces it: the old file is closed first, as "w+" empties
        // the same path. The "+" is needed for RecordingText to read the file back.
        StopRecordingLocked();
        if (recordFile_ != nullptr) std::fclose(recordFile_);
        recordFile_ =
            options_.csvPath.empty() ? std::tmpfile() : std::fopen(options_.csvPath.c_str(), "w+");
        if (recordFile_ == nullptr)
            throw HttpError(500, "cannot open the recording's file " +
                                     (options_.csvPath.empty() ? "(temporary)" : options_.csvPath));
        const auto now = std::chrono::system_clock::now();
        // The same moment on two clocks: this one is subtracted from the times in the rows, the
        // wall-clock text goes into the heading.
        recordStart_ = Now();
        recordStarted_ = FormatUtc(now);
        recordRows_ = 0;
        const std::string head = "# vartap recording started " + recordStarted_ + " from " +
                                 address_ + "\ntime_s,name,value,round_trip_s\n";
        if (std::fwrite(head.data(), 1, head.size(), recordFile_) != head.size())
            throw HttpError(500, "cannot write the recording's file");
        // Set only once the heading is written, and still under the lock, so no row can come
        // before it.
        recording_ = true;
    } else if (action == "stop") {
        StopRecordingLocked();
    } else {
        throw HttpError(400, "\"action\" must be \"start\" or \"stop\"");
    }
    return RecordingJsonLocked();
}

nlohmann::json Dashboard::RecordingJsonLocked() const {
    return {{"active", recording_},
            {"rows", recordRows_},
            {"started", recordStarted_},
            {"startTime", recordStart_},
            {"file", options_.csvPath}};
}

// Works during a recording as well: the lock keeps Publish from writing while the file position is
// moved.
std::string Dashboard::RecordingText() {
    const std::lock_guard<std::mutex> lock(recordMutex_);
    if (recordFile_ == nullptr) throw HttpError(404, "nothing has been recorded yet");
    // C requires a flush or a repositioning between writing a stream and reading it.
    std::fflush(recordFile_);
    // The position is at the end after writing, so it is also the size. A failing ftell gives -1,
    // which becomes an empty text.
    const long end = std::ftell(recordFile_);
    std::string text(static_cast<size_t>(std::max(end, 0L)), '\0');
    std::rewind(recordFile_);
    const size_t got = std::fread(text.data(), 1, text.size(), recordFile_);
    text.resize(got);
    // Back to the end, so that the next row is appended; C also asks for a repositioning when
    // going from reading to writing.
    std::fseek(recordFile_, 0, SEEK_END);
    return text;
}

// The handlers capture `this` and run on the server's threads, so the dashboard must outlive the
// serving, and shared state is reached through methods that lock. GET handlers turn HttpError into
// an answer themselves; for POST handlers the server does it.
void Dashboard::Mount(SecureServer &server) {
    server.Get("api/state", [this](const httplib::Request &, httplib::Response &response) {
        response.set_content(Dump(StateJson()), "application/json");
    });
    server.Get("api/entries", [this](const httplib::Request &, httplib::Response &response) {
        try {
            response.set_content(Dump(Entries()), "application/json");
        } catch (const HttpError &error) {
            response.status = error.status();
            response.set_content(Dump({{"error", error.what()}}), "application/json");
        }
    });
    server.Get("api/recording.csv", [this](const httplib::Request &, httplib::Response &response) {
        try {
            response.set_content(RecordingText(), "text/csv; charset=utf-8");
            response.set_header("Content-Disposition",
                                "attachment; filename=\"vartap-recording.csv\"");
        } catch (const HttpError &error) {
            response.status = error.status();
            response.set_content(std::string(error.what()) + "\n", "text/plain");
        }
    });
    server.Post("api/read", [this](const nlohmann::json &body) {
        const std::string name = RequiredString(body, "name");
        return SampleJson(OneShot(
            "Read " + name, [&] { return client_.Read(name); }, name));
    });
    server.Post("api/call", [this](const nlohmann::json &body) {
        const std::string name = RequiredString(body, "name");
        return SampleJson(OneShot(
            "Call " + name, [&] { return client_.Read(name); }, name));
    });
    server.Post("api/write", [this](const nlohmann::json &body) {
        const std::string name = RequiredString(body, "name");
        const std::string value = RequiredString(body, "value");
        const DashboardSample written = OneShot(
            "Write " + name, [&] { return client_.Write(name, value); }, name);
        nlohmann::json out = {{"write", SampleJson(written)}};
        // What the device stored, which may differ from what was sent; only after an A reply.
        if (written.outcome == Outcome::Value)
            out["readBack"] = SampleJson(OneShot(
                "Read " + name, [&] { return client_.Read(name); }, name));
        return out;
    });
    server.Post("api/watch", [this](const nlohmann::json &body) { return SetWatch(body); });
    server.Post("api/record", [this](const nlohmann::json &body) { return Record(body); });
    server.Get("events", [this](const httplib::Request &, httplib::Response &response) {
        // Counting before comparing keeps two pages from both taking the last place. With a limit
        // of 4, an old count of 3 is admitted, and 4 is refused and taken back.
        if (streams_.fetch_add(1) >= options_.maxStreams) {
            --streams_;
            response.status = 503;
            response.set_content("too many pages open at once\n", "text/plain");
            return;
        }
        // Shared with the provider below, which goes on running after this handler has returned.
        auto stream = std::make_shared<Stream>();
        {
            const std::lock_guard<std::mutex> lock(hubMutex_);
            // A new page starts at the end of the history: it gets samples from now on, not the
            // kept ones.
            stream->cursor = firstKept_ + kept_.size();
        }
        // Asks a reverse proxy that honours this header to pass events on at once instead of
        // collecting them.
        response.set_header("X-Accel-Buffering", "no");
        response.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](size_t, httplib::DataSink &sink) {
                {
                    const std::lock_guard<std::mutex> lock(stateMutex_);
                    // Looked at before each piece, so a stream ends soon after Stop(); otherwise
                    // it would keep its server thread for as long as the page is open.
                    if (stopping_) {
                        sink.done();
                        return true;
                    }
                }
                std::string events = NextEvents(*stream);
                // A comment line now and then shows a closed page at once.
                if (events.empty()) events = ":\n\n";
                // False once the page is gone, which makes httplib end the stream; the release
                // callback then gives the place back.
                return sink.write(events.data(), events.size());
            },
            [this](bool) { --streams_; });
    });
}

} // namespace vartap::web
