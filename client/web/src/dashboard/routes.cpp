// The dashboard's routes: the page's requests to the link, the hub's streams and the recorder.
#include "vartap/dashboard.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <httplib.h>

#include "vartap/dashboard/sample.h"
#include "vartap/dashboard/scope.h"

namespace vartap::web {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Bytes that are not valid UTF-8 are replaced, where the default handler would throw. The indent
// of -1 keeps the text on one line, which the event stream relies on: a line break would end its
// "data:" field.
std::string Dump(const nlohmann::json &value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The entry a request names: "hex", the name's bytes.
std::string RequiredName(const nlohmann::json &body) {
    // find gives end() for a body that is not an object as well, so that too is answered with the
    // 400.
    const auto found = body.find("hex");
    if (found == body.end() || !found->is_string())
        throw HttpError(400, "the request needs \"hex\": the entry's name as hex");
    const auto bytes = FromHex(found->get<std::string>());
    if (!bytes || bytes->empty())
        throw HttpError(400, "\"hex\" must be the name's bytes as lower-case hex digits");
    return *bytes;
}

std::string RequiredString(const nlohmann::json &body, const char *key) {
    const auto found = body.find(key);
    if (found == body.end() || !found->is_string())
        throw HttpError(400, std::string("the request needs \"") + key + "\" as a string");
    return found->get<std::string>();
}

// The one row shape, as a JSON value of an answer.
nlohmann::json Row(const std::string &name, const Sample &sample) {
    // Made by the same writer as the rows of the event stream and then parsed back, so the two
    // cannot drift apart.
    std::string text;
    AppendSampleRow(text, QuotedName(name), sample);
    return nlohmann::json::parse(text);
}

// The escaped name is for showing; the hex form carries the exact bytes and is what requests send
// back to name the entry.
nlohmann::json Named(const std::string &name) {
    return {{"name", EscapeText(name)}, {"hex", Hex(name)}};
}

} // namespace

Dashboard::Dashboard(Transport &transport, DashboardOptions options, std::ostream &log)
    : options_(std::move(options)), log_(log), wallStart_(std::chrono::system_clock::now()),
      hub_(options_.keptSamples), recorder_(options_.csvPath, transport.Address(), log),
      link_(transport,
            LinkOptions{options_.rate, options_.fast, options_.timeout, options_.retries},
            [this](const Sample &sample, const SharedNames &names) {
                // This runs on the link's watch thread while page requests run on others; the hub
                // and the recorder each take their own lock. The hub holds on to the shared names
                // because its streams read them later, while the recorder needs them only during
                // the call.
                hub_.Publish(sample, names);
                recorder_.Record(sample, *names);
            }) {}

Dashboard::~Dashboard() { Stop(); }

void Dashboard::Start() { link_.Start(); }

// The order matters. stopping_ is set before the streams are woken, so that they find it set. The
// link's thread is joined before the recorder stops, so no sample can arrive after the last flush.
// A second call, such as the destructor's, finds nothing left to do.
void Dashboard::Stop() {
    stopping_ = true;
    hub_.WakeAll();
    link_.Stop();
    recorder_.Stop();
}

// Replaces the names and keeps the rate and the fast setting. Names the sampler refuses raise
// std::invalid_argument, which passes through to the caller.
void Dashboard::Watch(const std::vector<std::string> &names) {
    const WatchState now = link_.Watching();
    link_.Watch(names, now.rate, now.fast);
}

std::string Dashboard::Summary() {
    const LinkStats stats = link_.Stats();
    std::string line = "vartap ui: " + std::to_string(stats.total.samples) + " samples, " +
                       std::to_string(stats.total.timeouts) + " lost, " +
                       std::to_string(stats.total.errors) + " error replies, " +
                       std::to_string(stats.total.corrupt) + " corrupted";
    const RecordingState recording = recorder_.State();
    // Named only when a path was given: a temporary recording is deleted along with the recorder.
    if (!options_.csvPath.empty() && recording.rows > 0)
        line += "; the last recording (" + std::to_string(recording.rows) + " rows) is in " +
                options_.csvPath;
    return line;
}

nlohmann::json Dashboard::RecordingJson() {
    const RecordingState r = recorder_.State();
    return {{"active", r.active},
            {"rows", r.rows},
            {"started", r.started},
            {"startTime", r.startTime},
            {"file", r.file}};
}

// stream is null when the answer belongs to no event stream; the two stream counts are then left
// out. "time" and "lastAnswer" are seconds on the link's own clock, the one sample times use, and
// not wall time.
nlohmann::json Dashboard::StatsJson(const SampleHub::Cursor *stream) {
    const LinkStats s = link_.Stats();
    nlohmann::json out = {{"rate", s.rate},
                          {"samples", s.total.samples},
                          {"lost", s.total.timeouts},
                          {"errors", s.total.errors},
                          {"corrupt", s.total.corrupt},
                          {"roundTrip", s.roundTrip},
                          {"answering", s.answering},
                          {"silentFor", s.silentFor},
                          {"lastAnswer", s.lastAnswer},
                          {"late", s.late},
                          {"duplicate", s.duplicate},
                          {"unmatched", s.unmatched},
                          {"problem", EscapeText(s.problem)},
                          {"time", link_.Now()}};
    nlohmann::json names = nlohmann::json::object();
    for (const auto &[name, c] : s.names)
        names[EscapeText(name)] = {{"samples", c.samples},
                                   {"lost", c.timeouts},
                                   {"errors", c.errors},
                                   {"corrupt", c.corrupt}};
    out["names"] = names;
    out["recording"] = RecordingJson();
    if (stream != nullptr) {
        out["streamSent"] = stream->sent;
        out["streamSkipped"] = stream->skipped;
    }
    return out;
}

nlohmann::json Dashboard::StateJson() {
    const WatchState watch = link_.Watching();
    nlohmann::json watched = nlohmann::json::array();
    for (const std::string &name : watch.names)
        watched.push_back(Named(name));
    // The samples' times count from about this start, so "startedMs", in milliseconds since the
    // epoch, is what ties them to wall time.
    return {{"address", EscapeText(link_.Address())},
            {"started", FormatUtc(wallStart_)},
            {"startedMs",
             std::chrono::duration_cast<std::chrono::milliseconds>(wallStart_.time_since_epoch())
                 .count()},
            {"watched", watched},
            {"rate", watch.rate},
            {"fast", watch.fast},
            {"stats", StatsJson(nullptr)}};
}

// Asks the device for its table, builds the answer from local copies and only then takes
// descriptionMutex_ to replace the cached description. The lock is thus never held during device
// traffic, and if the device request throws, the earlier description stays in use.
nlohmann::json Dashboard::Entries() {
    DeviceDescription description;
    link_.WithDevice("Get", [&](Device &device) { description = Describe(device); });
    // A copy, stored below together with the description it was checked against; options_.profile
    // stays as it was given.
    std::optional<Profile> profile = options_.profile;
    std::vector<std::string> profileProblems;
    if (profile) profileProblems = CheckProfile(*profile, description);
    nlohmann::json entries = nlohmann::json::array();
    for (const EntryDescription &row : description.entries) {
        nlohmann::json entry = Named(row.name);
        entry["index"] = row.index;
        entry["code"] = row.code;
        entry["kind"] = KindName(row.kind);
        entry["type"] = TypeName(row.type);
        entry["width"] = row.width;
        entry["maxLength"] = row.maxLength;
        // An entry whose type has no integer limits gets neither "min" nor "max".
        if (const auto limits = IntegerLimits(row.type)) {
            entry["min"] = limits->first;
            entry["max"] = limits->second;
        }
        if (const EntryProfile *p = profile ? profile->Find(row.name) : nullptr) {
            nlohmann::json labels = nlohmann::json::object();
            // JSON keys are strings, so the label of value 3 goes out under "3".
            for (const auto &[value, label] : p->labels)
                labels[std::to_string(value)] = EscapeText(label);
            // A bound the profile does not set goes out as null, which keeps it apart from a bound
            // of 0.
            entry["profile"] = {{"unit", EscapeText(p->unit)},
                                {"scale", p->scale},
                                {"offset", p->offset},
                                {"minimum", p->minimum ? nlohmann::json(*p->minimum) : nullptr},
                                {"maximum", p->maximum ? nlohmann::json(*p->maximum) : nullptr},
                                {"labels", labels},
                                {"description", EscapeText(p->description)},
                                {"group", EscapeText(p->group)}};
        }
        entries.push_back(entry);
    }
    nlohmann::json problems = nlohmann::json::array();
    for (const int index : description.refusedRows)
        problems.push_back({{"index", index}, {"message", "the device refused to list it"}});
    nlohmann::json out = {{"entries", entries},
                          {"problems", problems},
                          {"complete", true},
                          {"describesItself", description.describesItself}};
    nlohmann::json problemsOfProfile = nlohmann::json::array();
    for (const std::string &problem : profileProblems)
        problemsOfProfile.push_back(EscapeText(problem));
    out["profileProblems"] = problemsOfProfile;
    const std::lock_guard<std::mutex> lock(descriptionMutex_);
    // Logged only when the list differs from the last one, so listing again does not repeat the
    // same lines. This has to come before the moves below, which overwrite the old list and empty
    // the new one.
    if (profileProblems != profileProblems_)
        for (const std::string &problem : profileProblems)
            log_ << "vartap ui: " << EscapeText(problem) << "\n";
    description_ = std::move(description);
    checkedProfile_ = std::move(profile);
    profileProblems_ = std::move(profileProblems);
    return out;
}

// EntryOf takes descriptionMutex_ itself, so it must return before the lock is taken here;
// std::mutex cannot be locked twice by one thread. The result is a copy because a later Entries on
// another thread may replace checkedProfile_ as soon as the lock is gone.
std::optional<EntryProfile> Dashboard::ProfileOf(const std::string &name) {
    EntryOf(name); // described (and the profile checked) at least once
    const std::lock_guard<std::mutex> lock(descriptionMutex_);
    if (!checkedProfile_) return std::nullopt;
    const EntryProfile *found = checkedProfile_->Find(name);
    return found ? std::optional<EntryProfile>(*found) : std::nullopt;
}

// "shown" is added only for a real value that the profile turns into some text. A timeout or an
// error reply goes out as the bare row, since its value is a message and not something to scale.
nlohmann::json Dashboard::ShownRow(const std::string &name, const Sample &sample) {
    nlohmann::json row = Row(name, sample);
    if (sample.outcome != Sample::Outcome::Value) return nlohmann::json{{"sample", row}};
    const auto profile = ProfileOf(name);
    const std::string shown = profile ? profile->Shown(sample.value) : "";
    nlohmann::json out = {{"sample", row}};
    if (!shown.empty()) out["shown"] = EscapeText(shown);
    return out;
}

// Asks for the table's fingerprint and describes the device again if it differs from the cached
// one. False means no change was seen, not that there was none: it is also the result when nothing
// is described yet, when the device does not describe itself, and when no table reply comes.
bool Dashboard::TableChanged() {
    std::optional<uint32_t> kept;
    {
        const std::lock_guard<std::mutex> lock(descriptionMutex_);
        if (!description_ || !description_->describesItself) return false;
        // Copied out so that the lock is free during the request and for Entries, which takes it
        // again.
        kept = description_->fingerprint;
    }
    const auto reply = link_.Ask("D", {"D"});
    // A cached description without a fingerprint equals no reply, so it counts as changed; the log
    // then gives it as 0.
    if (!reply || reply->kind != ReplyKind::Table || reply->fingerprint == kept) return false;
    log_ << "vartap ui: the device's table changed (fingerprint " << kept.value_or(0) << ", now "
         << reply->fingerprint << "): described again before writing\n";
    Entries();
    return true;
}

// Answers from the cached description, asking the device only when there is none. A name the table
// lacks is no error here: it gives an entry with nothing but its name set. Returned by value,
// because Entries may replace the table at any time.
EntryDescription Dashboard::EntryOf(const std::string &name) {
    {
        const std::lock_guard<std::mutex> lock(descriptionMutex_);
        if (description_) {
            if (const EntryDescription *found = description_->Find(name)) return *found;
            EntryDescription unknown;
            unknown.name = name;
            return unknown;
        }
    }
    // Reached with the lock released, as Entries needs it. Entries either stores a description or
    // throws, so the second call finds one and the recursion goes no deeper.
    Entries();
    return EntryOf(name);
}

// The whole body is checked before the link is told anything, so a refused request leaves the
// running watch as it was. An empty list is accepted and ends the sampling.
nlohmann::json Dashboard::SetWatch(const nlohmann::json &body) {
    const auto given = body.find("hex");
    if (given == body.end() || !given->is_array())
        throw HttpError(400, "the request needs \"hex\" as a list of entry names in hex");
    std::vector<std::string> list;
    for (const auto &item : *given) {
        const auto bytes = item.is_string() ? FromHex(item.get<std::string>()) : std::nullopt;
        if (!bytes || bytes->empty())
            throw HttpError(400, "each name must be its bytes as lower-case hex digits");
        if (EntryOf(*bytes).IsFunction())
            throw HttpError(400, "cannot watch " + EscapeText(*bytes) +
                                     ": a function entry runs each time it is read");
        // A name given twice keeps its first place: a, b, a becomes a, b.
        if (std::find(list.begin(), list.end(), *bytes) == list.end()) list.push_back(*bytes);
    }
    const WatchState now = link_.Watching();
    double rate = now.rate;
    // Without a "rate" the current one stays. 0 is refused and 100000 itself is accepted.
    if (const auto r = body.find("rate"); r != body.end()) {
        if (!r->is_number() || !std::isfinite(r->get<double>()) || r->get<double>() <= 0 ||
            r->get<double>() > 100000)
            throw HttpError(400, "the rate must be a number of rounds a second above 0, at most "
                                 "100000");
        rate = r->get<double>();
    }
    bool fast = now.fast;
    if (const auto f = body.find("fast"); f != body.end()) {
        if (!f->is_boolean()) throw HttpError(400, "\"fast\" must be true or false");
        fast = f->get<bool>();
    }
    try {
        // Watch tries the settings on a sampler before it stores them, so a list that passed the
        // checks above can still be refused here, again with the old watch left in place.
        link_.Watch(list, rate, fast);
    } catch (const std::invalid_argument &error) {
        throw HttpError(400, std::string("cannot watch that: ") + EscapeText(error.what()));
    }
    return StateJson();
}

// The start is taken from the link's clock because the recorder compares sample times with it and
// subtracts it from them. "start" during a recording begins a new one over the old rows; "stop"
// with none running changes nothing.
nlohmann::json Dashboard::Record(const nlohmann::json &body) {
    const std::string action = RequiredString(body, "action");
    if (action == "start") {
        try {
            recorder_.Start(link_.Now());
        } catch (const std::runtime_error &error) {
            throw HttpError(500, error.what());
        }
    } else if (action == "stop") {
        recorder_.Stop();
    } else {
        throw HttpError(400, "\"action\" must be \"start\" or \"stop\"");
    }
    return RecordingJson();
}

// Makes one chunk for a stream and sets its pace. If samples are there at once, the rest of the
// 100 ms is slept off, so they gather into one event; if there are none, the wait in the hub uses
// up that time. An empty result means neither samples nor stats were due.
std::string Dashboard::NextEvents(SampleHub::Cursor &cursor,
                                  std::chrono::steady_clock::time_point &lastStats) {
    std::string out;
    // One event of samples a tenth of a second, of at most kMostRows rows (about 400 kB, a
    // few milliseconds of the page's work); when there are more, the next follows at once.
    constexpr size_t kMostRows = 8000;
    const auto from = SteadyClock::now();
    const uint64_t before = cursor.sent;
    hub_.NextEvent(cursor, out, std::chrono::milliseconds(100), kMostRows);
    // A batch of exactly kMostRows means more may be left, so the pause is skipped. A backlog of
    // 20000 goes out as 8000, 8000 and 4000, with a pause only after the last.
    const bool full = cursor.sent - before == kMostRows;
    const auto now = SteadyClock::now();
    // Checked even when no samples came, so a page with nothing watched still gets its counts
    // about twice a second.
    if (now - lastStats >= std::chrono::milliseconds(500)) {
        lastStats = now;
        out += "event: stats\ndata: " + Dump(StatsJson(&cursor)) + "\n\n";
    }
    const auto pause = from + std::chrono::milliseconds(100) - SteadyClock::now();
    // Nothing is slept after an empty result, so the caller can send its keep-alive at once, nor
    // while stopping, so that Stop is not held up.
    if (!full && !out.empty() && pause > pause.zero() && !stopping_.load())
        std::this_thread::sleep_for(pause);
    return out;
}

// The handlers keep this, so the Dashboard must outlive the server's use of them. Post handlers
// return JSON or throw HttpError and leave the response to the server; Get handlers fill in the
// response themselves, errors included.
void Dashboard::Mount(SecureServer &server) {
    // Needs no error branch for the device: the state comes from what the link and the recorder
    // already hold, without a request going out.
    server.Get("api/state", [this](const httplib::Request &, httplib::Response &response) {
        response.set_content(Dump(StateJson()), "application/json");
    });
    server.Get("api/entries", [this](const httplib::Request &, httplib::Response &response) {
        try {
            // Describes the device anew each time, so this is also how a page refreshes the cached
            // table that the other routes check against.
            response.set_content(Dump(Entries()), "application/json");
        } catch (const HttpError &error) {
            response.status = error.status();
            response.set_content(Dump({{"error", error.what()}}), "application/json");
        }
    });
    server.Get("api/recording.csv", [this](const httplib::Request &, httplib::Response &response) {
        try {
            response.set_content(recorder_.Text(), "text/csv; charset=utf-8");
            response.set_header("Content-Disposition",
                                "attachment; filename=\"vartap-recording.csv\"");
        } catch (const std::out_of_range &error) {
            response.status = 404;
            response.set_content(std::string(error.what()) + "\n", "text/plain");
        }
    });
    server.Post("api/read", [this](const nlohmann::json &body) {
        const std::string name = RequiredName(body);
        // The table has to be consulted before sending, because the request looks the same for a
        // variable and a function. On first use this may describe the whole device.
        if (EntryOf(name).IsFunction())
            throw HttpError(400, "Read " + EscapeText(name) +
                                     " not sent: a function entry runs when read; use Call");
        return ShownRow(name, link_.Read(name));
    });
    // The mirror of api/read: variables are refused here, functions there. The result goes out as
    // the bare row, without the profile's scaling.
    server.Post("api/call", [this](const nlohmann::json &body) {
        const std::string name = RequiredName(body);
        if (EntryOf(name).IsValue())
            throw HttpError(400, "Call " + EscapeText(name) +
                                     " not sent: a variable, not a function; use Read");
        // The same request as a plain read, since reading a function entry is what runs it.
        return nlohmann::json{{"sample", Row(name, link_.Read(name))}};
    });
    server.Post("api/write", [this](const nlohmann::json &body) {
        const std::string name = RequiredName(body);
        const std::string value = RequiredString(body, "value");
        // Must come before EntryOf and ProfileOf: the value is then checked against the table the
        // device has now. Checked against an old one, it could pass with the wrong type or limits.
        const bool changed = TableChanged();
        const EntryDescription entry = EntryOf(name);
        // Used only for refusals. It says when the table has just changed, since the page that
        // sent the value may still be showing the old one.
        const std::string what =
            "Write " + EscapeText(name) +
            (changed ? " not sent (the device's table changed; described again): " : " not sent: ");
        if (entry.kind == EntryKind::ReadOnly || entry.IsFunction())
            throw HttpError(400, what + "a " + KindName(entry.kind) + " is never written");
        const auto profile = ProfileOf(name);
        // With a profile, its minimum and maximum take part in the check as well. The refusal
        // comes before the write, so the device never sees a value that fails.
        const auto refusal = profile
                                 ? ValueRefusal(entry, value, profile->minimum, profile->maximum)
                                 : ValueRefusal(entry, value);
        if (refusal) throw HttpError(400, what + EscapeText(*refusal));
        const Sample written = link_.Write(name, value);
        nlohmann::json out = {{"write", Row(name, written)}};
        if (changed) out["tableChanged"] = true;
        // What the device stored, which may differ from what was sent; only after an A reply.
        if (written.outcome == Sample::Outcome::Value) {
            // A separate request, so a value that changed on the device between the two is also
            // reported as a mismatch. If this read fails, "readBack" carries the failure and no
            // mismatch is claimed.
            const Sample stored = link_.Read(name);
            const nlohmann::json shown = ShownRow(name, stored);
            out["readBack"] = shown["sample"];
            // Missing when the profile has no text for the value, so it is copied only if present.
            if (shown.contains("shown")) out["readBackShown"] = shown["shown"];
            if (stored.outcome == Sample::Outcome::Value && !SameValue(entry, value, stored.value))
                out["mismatch"] =
                    "stored " + EscapeText(stored.value) + ", not " + EscapeText(value);
        }
        return out;
    });
    server.Post("api/watch", [this](const nlohmann::json &body) { return SetWatch(body); });
    server.Post("api/record", [this](const nlohmann::json &body) { return Record(body); });
    server.Post("api/recorder", [this](const nlohmann::json &) { return RecorderJson(link_); });
    server.Post("api/capture",
                [this](const nlohmann::json &body) { return CaptureJson(link_, body); });
    server.Get("events", [this](const httplib::Request &, httplib::Response &response) {
        // fetch_add gives the count before this stream: with maxStreams at 4 and four open it
        // gives 4, and the fifth is refused. Counting first and testing after means two pages
        // arriving together cannot both take the last place. The refused one gives its count back
        // itself, as no release callback is set up for it.
        if (streams_.fetch_add(1) >= options_.maxStreams) {
            --streams_;
            response.status = 503;
            response.set_content("too many pages open at once\n", "text/plain");
            return;
        }
        struct Stream {
            SampleHub::Cursor cursor;
            SteadyClock::time_point lastStats{};
        };
        // Shared with the content provider, which goes on running after this handler has returned.
        // lastStats starts at the clock's epoch, so stats normally come with the first chunk.
        auto stream = std::make_shared<Stream>();
        stream->cursor = hub_.Subscribe();
        // Asks a proxy that honours it, such as nginx, to pass events on as they come and not
        // collect them.
        response.set_header("X-Accel-Buffering", "no");
        // httplib calls the provider again and again until it reports done or returns false. The
        // last callback then runs once, whether the stream ended here or the page was closed, and
        // frees the place taken in streams_.
        response.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](size_t, httplib::DataSink &sink) {
                // Tested before each chunk; done() ends the response properly, so true is returned
                // and not the false of a failed write.
                if (stopping_.load()) {
                    sink.done();
                    return true;
                }
                std::string events = NextEvents(stream->cursor, stream->lastStats);
                // A comment line now and then shows a closed page at once.
                if (events.empty()) events = ":\n\n";
                // False once the page is gone, which ends the stream.
                return sink.write(events.data(), events.size());
            },
            [this](bool) { --streams_; });
    });
}

} // namespace vartap::web
