// The Reads of a scrape, event-driven: every UDP device is read from one polling thread through
// UdpPoller, one request in flight per device and every device at once, each device's requests
// within its own budget. Each scrape first asks the device for its table's fingerprint (D); what
// blocks (a serial line, describing a changed table, a name lookup) runs on a few helper threads
// and hands its result back to the polling thread.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fnmatch.h>
#include <mutex>
#include <set>
#include <thread>

#include "vartap/client.h"
#include "vartap/device.h"
#include "vartap/engine.h"
#include "vartap/exporter.h"
#include "vartap/poller.h"

namespace vartap::exporter {
namespace {

// The names of a device that does not describe itself are listed again after this long, so
// entries it gains show up (one that describes itself is described again when its fingerprint
// changes).
constexpr auto kRelistAfter = std::chrono::seconds(60);
// Lines said to the log, each once; past this many nothing more is said (one line says so).
constexpr size_t kMostLogLines = 4096;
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

// What the exporter knows of a device's table, kept between scrapes: while the fingerprint of a
// device that describes itself stays the same, or for kRelistAfter (and until an entry is
// answered INVALID) for one that does not.
struct KnownTable {
    DeviceDescription description;
    // A row the device refuses to list is a function, or could not be described: a name it does
    // not list may be that function.
    bool unlistedMayBeFunctions = false;
    Clock::time_point at;
    std::shared_ptr<const Profile> given;     // the profile it was checked with
    std::shared_ptr<const Families> families; // what that profile gives its entries
    std::vector<std::string> problems;        // what the profile gets wrong of the device
};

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
    std::shared_ptr<const KnownTable> table;
    bool stale = false; // a Read was answered INVALID: the table may have changed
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
    bool configured = false;                 // a device of /metrics (its refusals are said)
    std::shared_ptr<const KnownTable> table; // what this run reads by
    Clock::time_point start;
    Clock::time_point deadline;
    // The entries to read: the device's own list, or `matched` when patterns add to it or some
    // of the list are not read.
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

// Ends a listing from its row callback.
struct EndListing {};

// The device's description through the library's one listing and describe loop. A row the
// device refuses (INVALID, E, CHECKSUM_ERROR) is counted and skipped, as `vartap list` does; no
// answer in time or a corrupted reply ends it (nothing, counted). `describes`: the device
// answered the table's describe, so it must describe each row too. The profile is checked
// against what it says.
std::shared_ptr<const KnownTable> DescribeTable(vartap::Device &link, DeviceState &state,
                                                const Device &device, bool describes,
                                                Clock::time_point deadline) {
    auto table = std::make_shared<KnownTable>();
    DeviceDescription &d = table->description;
    try {
        d = vartap::Describe(link, deadline, [&](const ListedRow &row) {
            if (row.IsEntry()) return;
            Count(state, row.reply ? FailureOf(*row.reply).value_or(ErrorKind::Corrupt)
                                   : ErrorKind::Timeout);
            if (!row.IsRefused()) throw EndListing{};
        });
    } catch (const EndListing &) {
        return nullptr;
    }
    // What no answer to a describe would leave: a self-describing device taken for one that does
    // not, whose named functions would be read.
    if (describes && !d.describesItself) {
        Count(state, ErrorKind::Timeout);
        return nullptr;
    }
    const auto describe = [&](int index) -> std::optional<Reply> {
        auto row = link.Request({"D", std::to_string(index)}, false, deadline);
        if (row && row->kind == ReplyKind::Row && row->index == index) return row;
        Count(state, row ? FailureOf(*row).value_or(ErrorKind::Corrupt) : ErrorKind::Timeout);
        return std::nullopt;
    };
    if (d.describesItself) {
        // Describe leaves a row whose describe got no answer at type 0, as it does a row of code
        // 0: asked again, so that a function is never taken for a row without a value.
        for (const EntryDescription &entry : d.entries)
            if (entry.type == 0 && !describe(entry.index)) return nullptr;
        for (const int index : d.refusedRows) {
            const auto row = describe(index);
            const int code = row ? (row->type & 0x7F) : 0;
            if (!row || code == VarAction || code == VarTextFunction)
                table->unlistedMayBeFunctions = true;
        }
    }
    table->at = Clock::now();
    table->given = device.profile;
    if (device.profile) {
        Profile checked = *device.profile;
        table->problems = CheckProfile(checked, d);
        auto families = std::make_shared<Families>();
        std::map<std::string, std::string> owners; // family name -> entry
        for (const EntryProfile &entry : checked.entries) {
            const auto family = FamilyOf(entry, d.describesItself ? d.Find(entry.name) : nullptr);
            const std::string about = checked.where + ": entry '" + EscapeText(entry.name) + "'";
            if (!family) {
                if (!entry.unit.empty() || entry.Scales() || !entry.description.empty() ||
                    !entry.labels.empty())
                    table->problems.push_back(about + ": its name makes no metric name (its "
                                                      "value is in vartap_value only)");
                continue;
            }
            const auto [owner, added] = owners.emplace(family->name, entry.name);
            if (!added) {
                table->problems.push_back(about + ": its metric " + family->name + " is entry '" +
                                          EscapeText(owner->second) +
                                          "''s (its value is in vartap_value only)");
                continue;
            }
            families->emplace(entry.name, *family);
        }
        table->families = std::move(families);
    }
    return table;
}

// What the answer to the table's describe means for a run.
enum class TableStep {
    Keep,     // the table kept is still the device's
    Describe, // it is to be described (or listed) again
    Fail,     // no answer that says: the device is down for the scrape
};

TableStep StepAfter(const Reply &reply, const DeviceState &state, const Device &device) {
    const KnownTable *kept = state.table.get();
    if (reply.kind == ReplyKind::Table) {
        return kept && kept->given == device.profile && kept->description.describesItself &&
                       kept->description.fingerprint == reply.fingerprint
                   ? TableStep::Keep
                   : TableStep::Describe;
    }
    if (reply.kind != ReplyKind::Invalid) return TableStep::Fail;
    // INVALID carries no tag: it is what a device that does not describe itself answers, or a
    // late answer to an earlier request. It is believed only of a device found not to describe
    // itself by a describe of its own (over a link of its own): otherwise a late INVALID could
    // make a device's functions look like entries of unknown kind, which names read.
    if (!kept || kept->description.describesItself) return TableStep::Describe;
    // Its names are needed only for patterns and for checking a profile, and nothing but INVALID
    // and time tells that they changed.
    if (device.patterns.empty() && !device.profile) return TableStep::Keep;
    return kept->given == device.profile && !state.stale && Clock::now() - kept->at <= kRelistAfter
               ? TableStep::Keep
               : TableStep::Describe;
}

// The run's names by what the device says of them: the named ones, then the listed names its
// patterns match; what is not read is in out.refused. The device's own list when all of it is
// read and no pattern adds to it.
void ChooseNames(Run &run) {
    const Device &device = *run.device;
    const KnownTable &table = *run.table;
    const DeviceDescription *description = &table.description;
    run.out.refused.clear();
    run.out.families = table.families;
    using Verdict = ReadDecision::Verdict;
    const auto decide = [&](const std::string &name, bool named) {
        return DecideRead(description, table.unlistedMayBeFunctions, name, named, device.call);
    };
    if (device.patterns.empty() &&
        std::all_of(device.entries.begin(), device.entries.end(), [&](const std::string &name) {
            return decide(name, true).verdict == Verdict::Read;
        })) {
        run.names = &device.entries;
        return;
    }
    run.matched.clear();
    const auto taken = [&](const std::string &name) {
        return std::find(run.matched.begin(), run.matched.end(), name) != run.matched.end() ||
               std::any_of(run.out.refused.begin(), run.out.refused.end(),
                           [&](const auto &refused) { return refused.first == name; });
    };
    const auto take = [&](const std::string &name, bool named) {
        const ReadDecision decision = decide(name, named);
        if (decision.verdict == Verdict::Read)
            run.matched.push_back(name);
        else if (decision.verdict == Verdict::Refuse)
            run.out.refused.emplace_back(name, decision.kind);
    };
    for (const auto &name : device.entries)
        take(name, true);
    for (const EntryDescription &row : description->entries) {
        const bool matches =
            std::any_of(device.patterns.begin(), device.patterns.end(), [&](const std::string &p) {
                return fnmatch(p.c_str(), row.name.c_str(), 0) == 0;
            });
        if (matches && !taken(row.name)) take(row.name, false);
    }
    run.names = &run.matched;
}

// The run's label sets, made again only when its device's name or names changed.
void ChooseLabels(Run &run) {
    auto &labels = run.state->labels;
    if (!labels || labels->name != run.device->name || labels->names != *run.names)
        labels = MakeLabels(run.device->name, *run.names);
    run.out.labels = labels;
}

// A link for describing the device: to a probe's address as it was looked up and allowed (a name
// looked up again could give another).
Address LinkAddress(const Run &run) {
    return run.endpoint ? ParseAddress(run.endpoint->ToString()) : run.device->address;
}

bool IsNumericHost(const std::string &host) {
    in6_addr scratch{};
    return inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
}

} // namespace

struct Exporter::Impl {
    Impl(Config c, std::function<void(const std::string &)> l)
        : config(std::move(c)), log(std::move(l)), helpers(config.parallel) {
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

    // Any thread: `line` to the log, once.
    void Say(const std::string &line) {
        if (!log) return;
        std::lock_guard<std::mutex> lock(logMutex);
        if (said.size() > kMostLogLines) return;
        if (said.size() == kMostLogLines) {
            said.insert("");
            log(std::to_string(kMostLogLines) + " different lines said; no more are");
            return;
        }
        if (said.insert(line).second) log(line);
    }

    static std::string DeviceName(const Run &run) {
        return (run.configured ? "device '" : "probe of ") + EscapeText(run.device->name) +
               (run.configured ? "'" : "");
    }

    // What a newly made table's profile gets wrong of the device.
    void SayProblems(const Run &run, const KnownTable &table) {
        for (const auto &problem : table.problems)
            Say(DeviceName(run) + ": " + problem);
    }

    // The entries of a configured device that are not read, and why (a probe's are in its
    // answer, vartap_refused_info, for whoever asked).
    void SayRefused(const Run &run) {
        if (!run.configured) return;
        for (const auto &[name, kind] : run.out.refused) {
            const bool named = std::find(run.device->entries.begin(), run.device->entries.end(),
                                         name) != run.device->entries.end();
            std::string why;
            if (kind == EntryKind::Unknown)
                why = std::string("the device does not say what it is, and a Read of a function "
                                  "runs it: not read (") +
                      (named ? "\"call\" lets it be read)" : "name it in \"entries\" to read it)");
            else
                why = std::string("a ") + KindName(kind) +
                      ", which a Read runs: not read (\"call\" lets the exporter run it)";
            Say(DeviceName(run) + ": entry '" + EscapeText(name) + "': " + why);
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
                    AskTable(run);
                });
            });
            return;
        }
        AskTable(run);
    }

    // How long the next request of the run may wait: its share of the budget, and never past the
    // run's deadline (nothing: the budget is spent).
    static std::optional<Clock::time_point> NextDeadline(const Run &run, Clock::time_point now) {
        const Device &device = *run.device;
        const auto share = device.timeout / (device.retries + 1);
        const auto wait = std::min<Clock::duration>(run.deadline - now,
                                                    std::max(share, std::chrono::milliseconds(1)));
        if (wait <= Clock::duration::zero()) return std::nullopt;
        return now + wait;
    }

    // Every scrape begins with the table's describe (D): its fingerprint says whether the
    // description kept is still the device's, and INVALID that the device does not describe
    // itself. Nothing is read before it is answered.
    // Whether a request of the run got its reply. Otherwise the run goes on or ends here: a
    // timeout asks `again` while the device's retries and the scrape's time last, and else counts
    // (the device is down for this scrape and what is left is not asked for, so it costs no more
    // than its budget); a device that is gone is a transport error.
    bool Answered(const std::shared_ptr<Run> &run, UdpPoller::Outcome outcome,
                  Clock::time_point arrival, void (Impl::*again)(const std::shared_ptr<Run> &)) {
        switch (outcome) {
        case UdpPoller::Outcome::Timeout:
            if (++run->attempt <= run->device->retries && arrival < run->deadline) {
                (this->*again)(run);
                return false;
            }
            Count(*run->state, ErrorKind::Timeout);
            Finish(run);
            return false;
        case UdpPoller::Outcome::NoDevice:
        case UdpPoller::Outcome::Unreachable:
            Count(*run->state, ErrorKind::Transport);
            Finish(run);
            return false;
        case UdpPoller::Outcome::Reply:
            break;
        }
        return true;
    }

    void AskTable(const std::shared_ptr<Run> &run) {
        DeviceState &state = *run->state;
        const auto now = Clock::now();
        const auto until = NextDeadline(*run, now);
        if (!until) {
            Count(state, ErrorKind::Timeout);
            Finish(run);
            return;
        }
        static const std::vector<std::string> kDescribeTable{"D"};
        poller.Send(state.peer, kDescribeTable, *until,
                    [this, raw = run.get()](UdpPoller::Outcome outcome, const Reply *reply,
                                            Clock::time_point arrival, const std::string &) {
                        const std::shared_ptr<Run> held = raw->state->current;
                        if (held.get() == raw) OnTable(held, outcome, reply, arrival);
                    });
    }

    void OnTable(const std::shared_ptr<Run> &run, UdpPoller::Outcome outcome, const Reply *reply,
                 Clock::time_point arrival) {
        if (!Answered(run, outcome, arrival, &Impl::AskTable)) return;
        DeviceState &state = *run->state;
        switch (StepAfter(*reply, state, *run->device)) {
        case TableStep::Keep:
            run->table = state.table;
            StartReads(run);
            return;
        case TableStep::Fail:
            Count(state, FailureOf(*reply).value_or(ErrorKind::Corrupt));
            Finish(run);
            return;
        case TableStep::Describe:
            break;
        }
        // Describing is one request at a time: on a helper, over a link of its own.
        const bool describes = reply->kind == ReplyKind::Table;
        helpers.Submit([this, run, describes] {
            std::shared_ptr<const KnownTable> table;
            try {
                vartap::Device link(LinkAddress(*run), OptionsOf(*run->device));
                table = DescribeTable(link, *run->state, *run->device, describes, run->deadline);
            } catch (const std::exception &) {
                Count(*run->state, ErrorKind::Transport);
            }
            if (table) SayProblems(*run, *table);
            poller.Post([this, run, table = std::move(table)] {
                if (!table) {
                    Finish(run);
                    return;
                }
                run->state->table = table;
                run->state->stale = false;
                run->table = table;
                StartReads(run);
            });
        });
    }

    void StartReads(const std::shared_ptr<Run> &run) {
        run->attempt = 0;
        ChooseNames(*run);
        ChooseLabels(*run);
        SayRefused(*run);
        ReadNext(run);
    }

    void ReadNext(const std::shared_ptr<Run> &run) {
        DeviceState &state = *run->state;
        while (run->next < run->names->size()) {
            const auto now = Clock::now();
            const auto until = NextDeadline(*run, now);
            if (!until) {
                Count(state, ErrorKind::Timeout);
                Finish(run);
                return;
            }
            run->sent = now;
            try {
                // Two pointers, so the callback needs no allocation of its own; the run lives
                // on as its state's current one.
                run->request[1] = (*run->names)[run->next];
                poller.Send(state.peer, run->request, *until,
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
        if (!Answered(run, outcome, arrival, &Impl::ReadNext)) return;
        DeviceState &state = *run->state;
        if (const auto failure = FailureOf(*reply)) {
            Count(state, *failure);
            if (*failure == ErrorKind::Invalid) Unknown(*run);
        } else {
            run->out.samples.push_back(
                {(*run->names)[run->next], reply->text, Seconds(arrival - run->sent), run->next});
        }
        ++run->next;
        run->attempt = 0;
        ReadNext(run);
    }

    // A name the device answered INVALID to. A device that does not describe itself may have
    // changed, so its names are listed again; one that does says so by its fingerprint.
    static void Unknown(Run &run) {
        if (!run.table->description.describesItself) run.state->stale = true;
        ++run.unknown;
    }

    // A byte link's whole scrape, on a helper thread: one request at a time over the kept link.
    void ScrapeByteLink(Run &run) {
        const Device &device = *run.device;
        DeviceState &state = *run.state;
        try {
            if (!state.link)
                state.link = std::make_unique<vartap::Device>(device.address, OptionsOf(device));
            const auto answer = state.link->Request({"D"}, false, run.deadline);
            if (!answer) {
                Count(state, ErrorKind::Timeout);
                return;
            }
            switch (StepAfter(*answer, state, device)) {
            case TableStep::Keep:
                break;
            case TableStep::Fail:
                Count(state, FailureOf(*answer).value_or(ErrorKind::Corrupt));
                return;
            case TableStep::Describe: {
                auto table = DescribeTable(*state.link, state, device,
                                           answer->kind == ReplyKind::Table, run.deadline);
                if (!table) return;
                SayProblems(run, *table);
                state.table = std::move(table);
                state.stale = false;
                break;
            }
            }
            run.table = state.table;
            ChooseNames(run);
            SayRefused(run);
            for (const auto &name : *run.names) {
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
                    if (*failure == ErrorKind::Invalid) Unknown(run);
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

    void Finish(const std::shared_ptr<Run> &run) {
        if (run->done) return;
        run->done = true;
        DeviceState &state = *run->state;
        // Every entry named is one the device does not know, or one not read for what it is:
        // nothing it was asked for is there, so the scrape failed (the INVALID count and
        // vartap_refused_info say why).
        const size_t refused = run->out.refused.size();
        const size_t asked = (run->names ? run->names->size() : 0) + refused;
        if (run->out.up && asked > 0 && run->unknown + refused == asked) run->out.up = false;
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
    std::function<void(const std::string &)> log;
    std::mutex logMutex;
    std::set<std::string> said;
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

Exporter::Exporter(Config config, std::function<void(const std::string &)> log)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(log))) {}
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
            run->configured = true;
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
    // What the probe may call, and its profile, are the config's for the target, never the
    // request's.
    const ProbeRule *rule = ProbeRuleFor(impl.config, device.address, endpoint);
    owned->call = rule ? rule->call : std::vector<std::string>{};
    owned->profile = rule && rule->profile ? rule->profile : impl.config.profile;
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
