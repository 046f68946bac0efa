// The sampler against a scripted fake device: what it keeps in flight, how it matches replies,
// what it counts, and the CSV it records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/wire_vectors.h"
#include "vartap/client.h"
#include "vartap/sampler.h"

namespace {

using namespace std::chrono_literals;
using vartap::Clock;
using vartap::CsvRecorder;
using vartap::Sample;
using vartap::Sampler;
using vartap::SamplerOptions;
using vartap::SamplerStats;
using vartap::test::SplitFields;
using Outcome = vartap::Sample::Outcome;

// A reply as a device writes it: fields ended by NUL, the checksum, a line feed.
std::string Framed(const std::vector<std::string> &fields) {
    std::string body;
    for (const auto &field : fields)
        body += field + '\0';
    return body + std::to_string(vartap::WireChecksum(body)) + "\n";
}

std::string ValueReply(const std::string &tag, const std::string &value) {
    return Framed({tag, "V", value});
}

struct Request {
    std::string frame, tag, name;
    size_t index; // the how-manieth request, from 0
};

// What the device does with one request: replies, each after its own delay from the send.
struct Scripted {
    std::chrono::milliseconds delay;
    std::string bytes;
};

// A device behind a fake link. `script` answers each request; by default every Read gets its
// name's value from `values` at once.
class FakeDevice : public vartap::Transport {
  public:
    explicit FakeDevice(bool byteLink = false) : byteLink_(byteLink) {}

    std::map<std::string, std::string> values{{"a", "1"}, {"b", "22"}, {"c", "hello, \"world\""}};
    std::function<std::vector<Scripted>(const Request &)> script = [this](const Request &r) {
        return std::vector<Scripted>{{0ms, ValueReply(r.tag, values.at(r.name))}};
    };
    std::function<void()> onSend; // throws, to fail the link

    bool IsByteLink() const override { return byteLink_; }
    std::string Address() const override { return "udp://fake:1"; }

    void Discard() override {
        ++discards;
        const auto now = Clock::now();
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                      [&](const Pending &p) { return p.at <= now; }),
                       pending_.end());
    }

    void Send(const std::string &frame) override {
        if (onSend) onSend();
        const auto now = Clock::now();
        const auto fields = SplitFields(frame);
        EXPECT_EQ(fields.size(), 4u);
        EXPECT_EQ(fields.at(1), "R");
        EXPECT_EQ(frame, vartap::BuildRequest(fields.at(0), {"R", fields.at(2)}));
        Request request{frame, fields.at(0), fields.at(2), requests.size()};
        requests.push_back(request);
        sentAt.push_back(now);
        EXPECT_TRUE(values.count(request.name)) << "read a name it was not given";
        const auto replies = script(request);
        unanswered_.insert(request.index);
        maxUnanswered = std::max(maxUnanswered, unanswered_.size());
        if (replies.empty()) unanswered_.erase(request.index); // it will never answer this one
        for (const auto &reply : replies) {
            pending_.push_back({now + reply.delay, reply.bytes, request.index});
        }
    }

    std::optional<std::string> Receive(Clock::time_point deadline) override {
        auto next =
            std::min_element(pending_.begin(), pending_.end(),
                             [](const Pending &x, const Pending &y) { return x.at < y.at; });
        if (next == pending_.end() || next->at > deadline) {
            std::this_thread::sleep_until(deadline);
            if (vartap::StopRequested()) throw vartap::Interrupted("interrupted");
            return std::nullopt;
        }
        std::this_thread::sleep_until(next->at);
        const Pending reply = *next;
        pending_.erase(next);
        unanswered_.erase(reply.request);
        deliveredAt[reply.request] = Clock::now();
        return reply.bytes;
    }

    std::vector<Request> requests;
    std::vector<Clock::time_point> sentAt;
    std::map<size_t, Clock::time_point> deliveredAt; // the last reply to each request
    size_t maxUnanswered = 0; // requests sent whose scripted replies had not all come
    size_t discards = 0;

  private:
    struct Pending {
        Clock::time_point at;
        std::string bytes;
        size_t request;
    };
    bool byteLink_;
    std::vector<Pending> pending_;
    std::set<size_t> unanswered_;
};

SamplerOptions Options(std::vector<std::string> names, uint64_t rounds) {
    SamplerOptions options;
    options.names = std::move(names);
    options.fast = true;
    options.count = rounds;
    options.timeout = 300ms;
    return options;
}

struct Run {
    std::vector<Sample> samples;
    SamplerStats stats;
};

Run Collect(FakeDevice &device, const SamplerOptions &options) {
    Sampler sampler(device, options);
    Run run;
    sampler.Run([&](const vartap::Sample &s) { run.samples.push_back(s); });
    run.stats = sampler.Stats();
    return run;
}

size_t CountOf(const std::vector<Sample> &samples, Outcome outcome) {
    return static_cast<size_t>(std::count_if(
        samples.begin(), samples.end(), [&](const Sample &s) { return s.outcome == outcome; }));
}

// Every Value is its own name's value.
void ExpectRightValues(const FakeDevice &device, const SamplerOptions &options,
                       const std::vector<Sample> &samples) {
    for (const auto &s : samples) {
        if (s.outcome != Outcome::Value) continue;
        EXPECT_EQ(s.value, device.values.at(options.names.at(s.name))) << options.names.at(s.name);
    }
}

TEST(Sampler, KeepsTheWindowFullAndNeverMore) {
    for (const int window : {1, 4, 16}) {
        FakeDevice device;
        device.script = [&](const Request &r) {
            return std::vector<Scripted>{{3ms, ValueReply(r.tag, device.values.at(r.name))}};
        };
        auto options = Options({"a", "b"}, 40);
        options.window = window;
        const auto run = Collect(device, options);
        EXPECT_EQ(device.maxUnanswered, static_cast<size_t>(window));
        EXPECT_EQ(run.stats.sent, 80u);
        ASSERT_EQ(CountOf(run.samples, Outcome::Value), 80u);
        ExpectRightValues(device, options, run.samples);
    }
}

TEST(Sampler, ReadsTheNamesRoundRobinAndNothingElse) {
    FakeDevice device;
    const auto options = Options({"b", "a", "c"}, 5);
    const auto run = Collect(device, options);
    ASSERT_EQ(device.requests.size(), 15u);
    for (size_t i = 0; i < device.requests.size(); ++i) {
        EXPECT_EQ(device.requests[i].name, options.names[i % 3]);
    }
    ASSERT_EQ(run.stats.names.size(), 3u);
    for (const auto &name : run.stats.names)
        EXPECT_EQ(name.samples, 5u);
}

TEST(Sampler, TagsAreTwoCharactersOverUdpAndOneOnAByteLink) {
    const std::regex udpTag("[0-9A-Za-z]{2}"), byteTag("[0-9A-Za-z]");
    for (const bool byteLink : {false, true}) {
        FakeDevice device(byteLink);
        // More Reads than tags: a tag comes back only after every other one was used.
        const size_t tags = byteLink ? 62 : 62 * 62;
        const auto run = Collect(device, Options({"a"}, tags + 10));
        std::set<std::string> seen;
        for (size_t i = 0; i < device.requests.size(); ++i) {
            const auto &tag = device.requests[i].tag;
            EXPECT_TRUE(std::regex_match(tag, byteLink ? byteTag : udpTag)) << tag;
            if (i < tags) {
                EXPECT_TRUE(seen.insert(tag).second) << "tag " << tag << " reused early";
            }
        }
        EXPECT_EQ(CountOf(run.samples, Outcome::Value), tags + 10);
    }
}

TEST(Sampler, OnAByteLinkOneReadAtATimeAfterDiscardingWhatWaits) {
    FakeDevice device(true);
    auto options = Options({"a", "b"}, 10);
    options.window = 16; // ignored on a byte link
    const auto run = Collect(device, options);
    EXPECT_EQ(device.maxUnanswered, 1u);
    EXPECT_EQ(device.discards, device.requests.size());
    EXPECT_EQ(CountOf(run.samples, Outcome::Value), 20u);
}

TEST(Sampler, RepliesOutOfOrderAreMatchedByTag) {
    FakeDevice device;
    // Each window of 8 answered last-sent-first.
    device.script = [&](const Request &r) {
        const auto delay = std::chrono::milliseconds(2 * (8 - r.index % 8));
        return std::vector<Scripted>{{delay, ValueReply(r.tag, device.values.at(r.name))}};
    };
    auto options = Options({"a", "b", "c"}, 30);
    options.window = 8;
    const auto run = Collect(device, options);
    EXPECT_EQ(CountOf(run.samples, Outcome::Value), 90u);
    ExpectRightValues(device, options, run.samples);
    EXPECT_EQ(run.stats.unmatched + run.stats.late + run.stats.duplicate, 0u);
}

// The fault of the one-request client: with a fixed tag, a's late reply was printed as b's value.
TEST(Sampler, RegressionLateReplyIsNeverTakenForTheNextName) {
    for (const bool byteLink : {false, true}) {
        FakeDevice device(byteLink);
        device.script = [&](const Request &r) {
            // The first Read of a is answered long after its timeout, while later Reads wait;
            // quick answers bring a's tag round again on a byte link before the late reply.
            const auto delay = r.index == 0 ? 500ms : 1ms;
            return std::vector<Scripted>{{delay, ValueReply(r.tag, device.values.at(r.name))}};
        };
        auto options = Options({"a", "b"}, 200);
        options.timeout = 300ms; // the late reply comes within the tag's time out of use
        options.window = 1;
        const auto run = Collect(device, options);
        ExpectRightValues(device, options, run.samples);
        EXPECT_EQ(run.stats.names[0].timeouts, 1u);
        EXPECT_EQ(run.stats.names[0].samples, 199u);
        EXPECT_EQ(run.stats.names[1].samples, 200u);
        // A byte link may also throw the late reply away, with what waits before a send.
        EXPECT_EQ(run.stats.late, byteLink ? run.stats.late : 1u);
        EXPECT_LE(run.stats.late, 1u);
        EXPECT_EQ(run.stats.duplicate, 0u) << "a stale reply answered a later Read";
        EXPECT_EQ(run.stats.unmatched, 0u);
    }
}

TEST(Sampler, ATimedOutTagIsNotReusedWhileItsReplyMayStillCome) {
    FakeDevice device(true); // 62 tags, so they come round quickly
    device.script = [&](const Request &r) {
        if (r.index == 0) return std::vector<Scripted>{};
        return std::vector<Scripted>{{1ms, ValueReply(r.tag, device.values.at(r.name))}};
    };
    auto options = Options({"a"}, 700);
    options.timeout = 250ms;
    const auto run = Collect(device, options);
    size_t reuse = 1;
    while (reuse < device.requests.size() && device.requests[reuse].tag != device.requests[0].tag)
        ++reuse;
    ASSERT_LT(reuse, device.requests.size());
    EXPECT_GE(device.sentAt[reuse] - device.sentAt[0], 2 * options.timeout - 1ms);
    EXPECT_EQ(run.stats.names[0].timeouts, 1u);
}

TEST(Sampler, DuplicatesAreCountedOnce) {
    FakeDevice device;
    device.script = [&](const Request &r) {
        const auto reply = ValueReply(r.tag, device.values.at(r.name));
        return std::vector<Scripted>{{1ms, reply}, {2ms, reply}};
    };
    auto options = Options({"a", "b"}, 25);
    options.window = 4;
    const auto run = Collect(device, options);
    EXPECT_EQ(CountOf(run.samples, Outcome::Value), 50u);
    // The second copy of the very last replies may come after the run has ended.
    EXPECT_GE(run.stats.duplicate, 50u - 4u);
    EXPECT_LE(run.stats.duplicate, 50u);
    ExpectRightValues(device, options, run.samples);
}

TEST(Sampler, RepliesToNoReadInFlightAreUnmatched) {
    FakeDevice device;
    const std::vector<std::string> strays = {
        ValueReply("zz", "999"),  // a tag of ours that was never sent
        ValueReply("abc", "999"), // not a tag of ours
        ValueReply("7", "999"),   // a one-character tag, the Client's
        "hello\n",
        "",
    };
    device.script = [&](const Request &r) {
        std::vector<Scripted> replies{{0ms, ValueReply(r.tag, device.values.at(r.name))}};
        if (r.index < strays.size()) replies.insert(replies.begin(), {0ms, strays[r.index]});
        return replies;
    };
    const auto options = Options({"a"}, 20);
    const auto run = Collect(device, options);
    EXPECT_EQ(run.stats.unmatched, strays.size());
    EXPECT_EQ(CountOf(run.samples, Outcome::Value), 20u);
    ExpectRightValues(device, options, run.samples);
}

// Each with the Read's own tag: counted as corrupt, never recorded as a value.
TEST(Sampler, RepliesThatFailTheirChecksAreNeverValues) {
    struct Case {
        const char *what;
        std::function<std::string(const std::string &tag)> reply;
    };
    const std::vector<Case> cases = {
        {"wrong checksum",
         [](const std::string &t) {
             return t + std::string("\0V\0"
                                    "1\0"
                                    "123\n",
                                    9);
         }},
        {"M letter",
         [](const std::string &t) {
             return Framed({t, "M", "a", "1"});
         }},
        {"A letter",
         [](const std::string &t) {
             return Framed({t, "A"});
         }},
        {"extra field",
         [](const std::string &t) {
             return Framed({t, "V", "1", "2"});
         }},
        {"suffix on the letter",
         [](const std::string &t) {
             return Framed({t, "Vx", "1"});
         }},
        {"no line feed",
         [](const std::string &t) {
             auto r = ValueReply(t, "1");
             r.pop_back();
             return r;
         }},
        {"checksum padded to six digits",
         [](const std::string &t) {
             auto r = ValueReply(t, "1");
             const size_t start = r.rfind('\0') + 1 + (r[r.rfind('\0') + 1] == '-' ? 1 : 0);
             const size_t digits = r.size() - 1 - start;
             return r.insert(start, 6 - digits, '0');
         }},
        {"longer than a packet",
         [](const std::string &t) { return ValueReply(t, std::string(40, '9')); }},
        {"value bytes flipped",
         [](const std::string &t) {
             auto r = ValueReply(t, "123");
             r[t.size() + 3] = '7';
             return r;
         }},
    };
    for (const auto &c : cases) {
        FakeDevice device;
        device.script = [&](const Request &r) {
            return std::vector<Scripted>{{0ms, c.reply(r.tag)}};
        };
        auto options = Options({"a"}, 5);
        options.window = 3;
        const auto run = Collect(device, options);
        EXPECT_EQ(CountOf(run.samples, Outcome::Corrupt), 5u) << c.what;
        EXPECT_EQ(run.stats.names[0].corrupt, 5u) << c.what;
        EXPECT_EQ(run.stats.names[0].samples, 0u) << c.what;
    }
}

// Every reply one byte away from a good one: a value exactly when ParseReply says it is one.
TEST(Sampler, TakesAValueExactlyWhenParseReplyDoes) {
    FakeDevice device;
    std::vector<std::string> replies;
    device.script = [&](const Request &r) {
        std::string reply = ValueReply(r.tag, r.index % 7 ? "-1234" : "");
        // Past the tag and its NUL: a reply with a broken tag is nobody's (tested above).
        const size_t at = r.tag.size() + 1 + (r.index / 7) % (reply.size() - r.tag.size() - 1);
        const char values[] = {'\0', '\n', '-', '0', '9', 'V', 'x', ' ', '\x80', '\xff'};
        if (r.index % 11 != 0) reply[at] = values[r.index % sizeof values];
        if (r.index % 13 == 0) reply.insert(at, 1, '5');
        replies.push_back(reply);
        return std::vector<Scripted>{{0ms, reply}};
    };
    auto options = Options({"a"}, 3000);
    options.window = 8;
    options.timeout = 1000ms;
    const auto run = Collect(device, options);
    ASSERT_EQ(run.samples.size(), replies.size());
    // Every reply comes at once and in order, so the values come in the order of their replies.
    std::vector<std::string> expected, taken;
    for (size_t i = 0; i < replies.size(); ++i) {
        const auto parsed = vartap::ParseReply(replies[i], device.requests[i].tag, "R");
        if (parsed.kind == vartap::ReplyKind::Value) expected.push_back(parsed.text);
    }
    for (const auto &sample : run.samples) {
        if (sample.outcome == Outcome::Value) taken.push_back(sample.value);
    }
    EXPECT_EQ(taken, expected);
    EXPECT_GT(expected.size(), 200u);
    EXPECT_LT(expected.size(), replies.size() - 200);
}

TEST(Sampler, AnUntaggedErrorIsPutAgainstTheOneReadItCanAnswer) {
    for (const std::string error : {"INVALID\n", "CHECKSUM_ERROR\n"}) {
        // Alone in flight: it is that Read's.
        FakeDevice device;
        device.script = [&](const Request &) { return std::vector<Scripted>{{1ms, error}}; };
        auto options = Options({"a"}, 4);
        options.window = 1;
        auto run = Collect(device, options);
        EXPECT_EQ(run.stats.names[0].errors, 4u);
        EXPECT_EQ(run.samples.at(0).value, error.substr(0, error.size() - 1));

        // Among others that all get their own tagged replies, before or after it.
        FakeDevice mixed;
        mixed.script = [&](const Request &r) {
            if (r.name == "b") return std::vector<Scripted>{{r.index % 2 ? 1ms : 3ms, error}};
            return std::vector<Scripted>{{2ms, ValueReply(r.tag, mixed.values.at(r.name))}};
        };
        options = Options({"a", "b", "c"}, 30);
        options.window = 5;
        run = Collect(mixed, options);
        EXPECT_EQ(run.stats.names[1].errors, 30u) << error;
        EXPECT_EQ(run.stats.names[0].samples + run.stats.names[2].samples, 60u);
        EXPECT_EQ(run.stats.names[0].errors + run.stats.names[2].errors, 0u);
        EXPECT_EQ(run.stats.unmatched, 0u);

        // Another Read in flight with it times out: either could be the one, so neither is.
        FakeDevice lossy;
        lossy.script = [&](const Request &r) {
            if (r.name == "b") return std::vector<Scripted>{{1ms, error}};
            return std::vector<Scripted>{};
        };
        options = Options({"a", "b"}, 3);
        options.window = 2;
        options.timeout = 80ms;
        run = Collect(lossy, options);
        EXPECT_EQ(run.stats.names[0].errors + run.stats.names[1].errors, 0u);
        EXPECT_EQ(run.stats.names[0].timeouts, 3u);
        EXPECT_EQ(run.stats.unmatched, 3u);
    }
}

TEST(Sampler, AnEReplyIsTheDevicesError) {
    FakeDevice device;
    device.script = [&](const Request &r) {
        return std::vector<Scripted>{{0ms, Framed({r.tag, "E", "Busy"})}};
    };
    auto options = Options({"a"}, 3);
    options.window = 2;
    const auto run = Collect(device, options);
    ASSERT_EQ(CountOf(run.samples, Outcome::DeviceError), 3u);
    EXPECT_EQ(run.samples[0].value, "Busy");
}

TEST(Sampler, ADeviceThatStopsAnsweringTimesOutAndRecovers) {
    FakeDevice device;
    device.script = [&](const Request &r) {
        if (r.index >= 10 && r.index < 30) return std::vector<Scripted>{};
        return std::vector<Scripted>{{1ms, ValueReply(r.tag, device.values.at(r.name))}};
    };
    auto options = Options({"a", "b"}, 40);
    options.timeout = 250ms; // long beside the 1 ms answers, even on a loaded machine
    options.window = 4;
    const auto run = Collect(device, options);
    EXPECT_EQ(run.stats.names[0].timeouts + run.stats.names[1].timeouts, 20u);
    EXPECT_EQ(CountOf(run.samples, Outcome::Value), 60u);
    EXPECT_EQ(run.samples.size(), run.stats.sent);
    // Values came again after the silence.
    EXPECT_EQ(run.samples.back().outcome, Outcome::Value);
    ExpectRightValues(device, options, run.samples);
}

TEST(Sampler, TimeIsTheMidpointOfSendAndArrival) {
    FakeDevice device;
    device.script = [&](const Request &r) {
        return std::vector<Scripted>{{40ms, ValueReply(r.tag, device.values.at(r.name))}};
    };
    auto options = Options({"a"}, 3);
    options.window = 1;
    const auto before = Clock::now();
    Sampler sampler(device, options);
    const auto after = Clock::now();
    std::vector<vartap::Sample> samples;
    sampler.Run([&](const vartap::Sample &s) { samples.push_back(s); });
    ASSERT_EQ(samples.size(), 3u);
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto &s = samples[i];
        EXPECT_GE(s.roundTrip, 0.040);
        const auto seconds = [](double t) {
            return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
        };
        // The sampler's clock reads before the fake's at the send, and after it at the arrival.
        EXPECT_LE(before + seconds(s.time - s.roundTrip / 2), device.sentAt[i]);
        EXPECT_GE(after + seconds(s.time + s.roundTrip / 2) + 1us, device.deliveredAt.at(i));
    }
    const auto start = sampler.StartTime();
    EXPECT_LE(std::chrono::system_clock::now() - start, 10s);
}

TEST(Sampler, RateSpacesTheRoundsAndStatsGiveTheIntervals) {
    FakeDevice device;
    auto options = Options({"a", "b"}, 15);
    options.fast = false;
    options.rate = 25; // 40 ms apart
    const auto started = Clock::now();
    const auto run = Collect(device, options);
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_GE(took, 14 * 0.040 * 0.95);
    for (const auto &name : run.stats.names) {
        EXPECT_EQ(name.samples, 15u);
        EXPECT_NEAR(name.intervalMedian, 0.040, 0.015);
        EXPECT_GE(name.intervalP99, name.intervalMedian);
    }
    EXPECT_NEAR(run.stats.rate, 30 / run.stats.elapsed, 1e-9);
}

TEST(Sampler, DurationEndsTheSendingAndTheReadsInFlightFinish) {
    FakeDevice device;
    device.script = [&](const Request &r) {
        return std::vector<Scripted>{{20ms, ValueReply(r.tag, device.values.at(r.name))}};
    };
    auto options = Options({"a"}, 0);
    options.count.reset();
    options.duration = 0.3;
    options.window = 4;
    const auto run = Collect(device, options);
    EXPECT_GT(run.stats.sent, 8u);
    EXPECT_EQ(run.samples.size(), run.stats.sent); // none left without an outcome
    EXPECT_GE(run.stats.elapsed, 0.3);
    for (const auto at : device.sentAt)
        EXPECT_LE(at - device.sentAt.front(), 350ms);
}

TEST(Sampler, AStopEndsTheRunPromptly) {
    for (const bool bySignal : {false, true}) {
        FakeDevice device;
        device.script = [&](const Request &r) {
            return std::vector<Scripted>{{5ms, ValueReply(r.tag, device.values.at(r.name))}};
        };
        auto options = Options({"a"}, 0);
        options.count.reset(); // forever
        Sampler sampler(device, options);
        std::atomic<bool> going{true};
        std::thread stopper([&] {
            std::this_thread::sleep_for(150ms);
            if (bySignal) vartap::RequestStop();
            going = false;
        });
        const auto started = Clock::now();
        sampler.Run({}, [&] { return bySignal || going.load(); });
        const auto took = Clock::now() - started;
        stopper.join();
        vartap::ClearStop();
        EXPECT_LT(took, 1500ms);
        const auto stats = sampler.Stats();
        EXPECT_GT(stats.names[0].samples, 2u);
        // Only the ones in flight at the stop have no outcome.
        EXPECT_LE(stats.sent - stats.names[0].samples, static_cast<uint64_t>(options.window));
    }
}

TEST(Sampler, NoDeviceBeforeAnyReplyEndsTheRunAfterwardsItIsATimeout) {
    FakeDevice nobody;
    nobody.onSend = [] { throw vartap::NoDevice("no device at udp://fake:1"); };
    EXPECT_THROW(Collect(nobody, Options({"a"}, 3)), vartap::NoDevice);

    FakeDevice gone;
    int sends = 0;
    gone.onSend = [&] {
        ++sends;
        if (sends >= 3 && sends <= 5) throw vartap::NoDevice("no device at udp://fake:1");
    };
    auto options = Options({"a"}, 8);
    options.window = 1;
    options.timeout = 200ms;
    const auto run = Collect(gone, options);
    EXPECT_EQ(run.stats.names[0].timeouts, 3u);
    EXPECT_EQ(run.stats.names[0].samples, 5u);
}

TEST(Sampler, ATransportThatFailsEndsTheRunWithItsError) {
    FakeDevice device;
    device.onSend = [&] {
        if (device.requests.size() == 3) throw vartap::TransportError("the serial link was closed");
    };
    auto options = Options({"a"}, 10);
    options.window = 1;
    Sampler sampler(device, options);
    size_t values = 0;
    EXPECT_THROW(sampler.Run([&](const vartap::Sample &) { ++values; }), vartap::TransportError);
    EXPECT_EQ(values, 3u);
    EXPECT_EQ(sampler.Stats().names[0].samples, 3u);
}

TEST(Sampler, OptionsThatCannotWorkAreRefused) {
    FakeDevice device;
    const std::vector<std::pair<const char *, std::function<void(SamplerOptions &)>>> cases = {
        {"no names", [](SamplerOptions &o) { o.names.clear(); }},
        {"name with a NUL", [](SamplerOptions &o) { o.names = {std::string("a\0b", 3)}; }},
        {"name with a line feed", [](SamplerOptions &o) { o.names = {"a\nb"}; }},
        {"name too long for a request",
         [](SamplerOptions &o) { o.names = {std::string(37, 'n')}; }},
        {"rate 0",
         [](SamplerOptions &o) {
             o.fast = false;
             o.rate = 0;
         }},
        {"rate not a number",
         [](SamplerOptions &o) {
             o.fast = false;
             o.rate = std::nan("");
         }},
        {"window 0", [](SamplerOptions &o) { o.window = 0; }},
        {"window too large", [](SamplerOptions &o) { o.window = vartap::kMaxWindow + 1; }},
        {"timeout 0", [](SamplerOptions &o) { o.timeout = 0ms; }},
        {"negative duration", [](SamplerOptions &o) { o.duration = -1; }},
    };
    for (const auto &[what, change] : cases) {
        auto options = Options({"a"}, 1);
        change(options);
        EXPECT_THROW(Sampler(device, options), std::invalid_argument) << what;
    }
    auto longest = Options({std::string(24, 'n')}, 1);
    EXPECT_NO_THROW(Sampler(device, longest));
}

TEST(IntervalHistogram, QuantilesWithinOnePercent) {
    struct Case {
        std::vector<double> intervals;
        double q, expected;
    };
    const std::vector<Case> cases = {
        {{0.010}, 0.5, 0.010},
        {{0.001, 0.002, 0.003, 0.004, 0.100}, 0.5, 0.003},
        {{0.001, 0.002, 0.003, 0.004, 0.100}, 0.99, 0.100},
        {{0.001, 0.002, 0.003, 0.004, 0.100}, 0.8, 0.004},
        {{2.5, 0.5}, 0.5, 0.5},
        {{1e-7, 1e-7, 1e-7}, 0.5, 1e-6}, // below the first bin: the first bin
    };
    for (const auto &c : cases) {
        vartap::IntervalHistogram h;
        for (const double v : c.intervals)
            h.Add(v);
        EXPECT_NEAR(h.Quantile(c.q), c.expected, c.expected * 0.01) << c.q;
        EXPECT_EQ(h.Count(), c.intervals.size());
    }
    vartap::IntervalHistogram many;
    for (int i = 1; i <= 1000; ++i)
        many.Add(i * 0.001); // 1 ms .. 1 s
    EXPECT_NEAR(many.Quantile(0.5), 0.500, 0.005);
    EXPECT_NEAR(many.Quantile(0.99), 0.990, 0.0099);
    EXPECT_EQ(vartap::IntervalHistogram().Quantile(0.5), 0.0);
}

TEST(CsvField, QuotesOnlyWhatNeedsIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"42", "42"},           {"", ""},
        {"a,b", "\"a,b\""},     {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {" lead", "\" lead\""}, {"trail ", "\"trail \""},
        {"in side", "in side"}, {"-5", "-5"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(vartap::CsvField(in), out) << in;
}

TEST(CsvRecorder, HeaderThenOneRowPerValue) {
    std::ostringstream out;
    const auto start =
        std::chrono::system_clock::time_point(std::chrono::microseconds(1798209000123456));
    CsvRecorder csv(out, {"count", "la,bel", std::string("x\x1b", 2)}, "udp://127.0.0.1:10000",
                    start);
    csv.Record({0, Outcome::Value, "42", 0.0002124, 0.0000506});
    csv.Record({1, Outcome::Value, "a \"b\", c", 1.5, 0.25});
    csv.Record({1, Outcome::Timeout, "", 2.0, 1.0});
    csv.Record({0, Outcome::Corrupt, "the reply's checksum is wrong", 2.0, 0.001});
    csv.Record({2, Outcome::Value, std::string("\xff\n\x01 ok ", 7), 3.0, 0.001});
    csv.Record({0, Outcome::Value, "C:\\dir", 12345.25, 1.0000004});
    csv.Flush();
    EXPECT_EQ(out.str(),
              "# vartap recording started 2026-12-25T14:30:00.123456Z from udp://127.0.0.1:10000\n"
              "time_s,name,value,round_trip_s\n"
              "0.000212,count,42,0.000051\n"
              "1.500000,\"la,bel\",\"a \"\"b\"\", c\",0.250000\n"
              "3.000000,x\\x1b,\"\\xff\\n\\x01 ok \",0.001000\n"
              "12345.250000,count,C:\\\\dir,1.000000\n");
    EXPECT_EQ(csv.Rows(), 4u);
}

TEST(CsvRecorder, AStreamThatFailsIsAnError) {
    std::ostringstream out;
    CsvRecorder csv(out, {"a"}, "udp://x:1", std::chrono::system_clock::now());
    out.setstate(std::ios::badbit);
    EXPECT_THROW(csv.Record({0, Outcome::Value, "1", 0, 0}), vartap::RecordingError);
    EXPECT_THROW(csv.Flush(), vartap::RecordingError);
}

} // namespace
