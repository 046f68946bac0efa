// The sampler against a scripted fake device: what it keeps in flight, how it matches replies,
// what it counts, and the CSV it records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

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

// The shared sampler vectors (tests/vectors/sampler.txt): a script of replies and timings, and
// the samples and counts they must give.
struct Count {
    uint64_t low = 0, high = 0;
};

struct When {
    bool any = false;
    std::optional<std::pair<size_t, size_t>> places; // #N or #N-M
    std::optional<std::pair<size_t, size_t>> modulo; // %K=R
    std::optional<std::string> name;
};

struct ScriptedReply {
    int ms = 0;
    std::string kind, arg;
    std::vector<std::pair<std::string, std::string>> modifiers;
};

struct Rule {
    std::vector<When> when; // all hold
    std::vector<ScriptedReply> replies;
};

struct SamplerVector {
    std::string name;
    int line = 0;
    bool byteLink = false;
    std::vector<std::string> names;
    std::map<std::string, std::string> values;
    int window = 16;
    int timeoutMs = 300;
    uint64_t rounds = 0;
    std::vector<Rule> rules;
    std::map<std::string, Count> totals;
    std::map<std::string, std::map<std::string, Count>> perName;
    std::map<std::string, std::vector<std::string>> texts;
    std::optional<std::pair<std::string, std::optional<std::string>>> first, last;
    std::optional<size_t> inFlight;
    std::optional<int> reuseAfterMs;
};

void PrintTo(const SamplerVector &v, std::ostream *os) { *os << v.name; }

[[noreturn]] void BadVector(int line, const std::string &what) {
    std::fprintf(stderr, "%s:%d: %s\n", VARTAP_SAMPLER_VECTORS, line, what.c_str());
    std::abort();
}

std::pair<std::string, std::string> SplitAt(const std::string &text, char separator) {
    const size_t at = text.find(separator);
    if (at == std::string::npos) return {text, ""};
    return {text.substr(0, at), text.substr(at + 1)};
}

std::vector<std::string> SplitOn(const std::string &text, char separator) {
    std::vector<std::string> out(1);
    for (const char c : text) {
        if (c == separator)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

uint64_t Number(int line, const std::string &text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        BadVector(line, "not a number: " + text);
    return std::stoull(text);
}

Count CountOfText(int line, const std::string &text) {
    const auto [low, high] = SplitAt(text, '-');
    return {Number(line, low), high.empty() ? Number(line, low) : Number(line, high)};
}

When ParseWhen(int line, const std::string &token) {
    When when;
    if (token == "*") {
        when.any = true;
    } else if (token[0] == '#') {
        const auto [low, high] = SplitAt(token.substr(1), '-');
        when.places = {Number(line, low), high.empty() ? Number(line, low) : Number(line, high)};
    } else if (token[0] == '%') {
        const auto [k, r] = SplitAt(token.substr(1), '=');
        when.modulo = {Number(line, k), Number(line, r)};
    } else {
        when.name = vartap::test::Unescape(token);
    }
    return when;
}

ScriptedReply ParseReplyToken(int line, const std::string &token) {
    ScriptedReply reply;
    const auto [ms, rest] = SplitAt(token, ':');
    reply.ms = static_cast<int>(Number(line, ms));
    auto parts = SplitOn(rest, ';');
    std::tie(reply.kind, reply.arg) = SplitAt(parts[0], '=');
    for (size_t i = 1; i < parts.size(); ++i)
        reply.modifiers.push_back(SplitAt(parts[i], '='));
    static const std::set<std::string> kinds = {"value",          "error", "invalid",
                                                "checksum_error", "frame", "bytes"};
    if (!kinds.count(reply.kind)) BadVector(line, "unknown reply: " + reply.kind);
    return reply;
}

std::vector<SamplerVector> LoadSamplerVectors() {
    std::ifstream in(VARTAP_SAMPLER_VECTORS);
    if (!in) BadVector(0, "cannot read the file");
    std::vector<SamplerVector> vectors;
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        std::istringstream words(text);
        std::vector<std::string> args;
        for (std::string word; words >> word;)
            args.push_back(word);
        if (args.empty() || args[0][0] == '#') continue;
        const std::string statement = args[0];
        args.erase(args.begin());
        if (statement == "case") {
            if (args.size() != 1) BadVector(line, "case NAME");
            vectors.push_back({});
            vectors.back().name = args[0];
            vectors.back().line = line;
            continue;
        }
        if (vectors.empty()) BadVector(line, "a statement before the first case");
        SamplerVector &v = vectors.back();
        if (statement == "link") {
            if (args.size() != 1 || (args[0] != "udp" && args[0] != "byte"))
                BadVector(line, "link udp|byte");
            v.byteLink = args[0] == "byte";
        } else if (statement == "names") {
            for (const auto &name : args)
                v.names.push_back(vartap::test::Unescape(name));
        } else if (statement == "values") {
            for (const auto &pair : args) {
                const auto [name, value] = SplitAt(pair, '=');
                v.values[vartap::test::Unescape(name)] = vartap::test::Unescape(value);
            }
        } else if (statement == "window" && args.size() == 1) {
            v.window = static_cast<int>(Number(line, args[0]));
        } else if (statement == "timeout" && args.size() == 1) {
            v.timeoutMs = static_cast<int>(Number(line, args[0]));
        } else if (statement == "rounds" && args.size() == 1) {
            v.rounds = Number(line, args[0]);
        } else if (statement == "reply") {
            if (args.size() < 2 || args[1] != "->") BadVector(line, "reply WHEN -> REPLY...");
            Rule rule;
            for (const auto &condition : SplitOn(args[0], ','))
                rule.when.push_back(ParseWhen(line, condition));
            for (size_t i = 2; i < args.size(); ++i) {
                if (args[i] != "none") rule.replies.push_back(ParseReplyToken(line, args[i]));
            }
            v.rules.push_back(rule);
        } else if (statement == "expect" && !args.empty()) {
            const bool ofName = args[0].find('=') == std::string::npos;
            auto &counts = ofName ? v.perName[vartap::test::Unescape(args[0])] : v.totals;
            for (size_t i = ofName ? 1 : 0; i < args.size(); ++i) {
                const auto [key, value] = SplitAt(args[i], '=');
                counts[key] = CountOfText(line, value);
            }
        } else if (statement == "texts" && !args.empty()) {
            auto &texts = v.texts[vartap::test::Unescape(args[0])];
            for (size_t i = 1; i < args.size(); ++i) {
                const size_t star = args[i].rfind('*');
                const auto text = vartap::test::Unescape(args[i].substr(0, star));
                const uint64_t n =
                    star == std::string::npos ? 1 : Number(line, args[i].substr(star + 1));
                texts.insert(texts.end(), n, text);
            }
        } else if ((statement == "first" || statement == "last") && !args.empty()) {
            std::optional<std::string> textOf;
            if (args.size() > 1) textOf = vartap::test::Unescape(args[1]);
            (statement == "first" ? v.first : v.last) = std::make_pair(args[0], textOf);
        } else if (statement == "in_flight" && args.size() == 1) {
            v.inFlight = Number(line, args[0]);
        } else if (statement == "reuse_after" && args.size() == 1) {
            v.reuseAfterMs = static_cast<int>(Number(line, args[0]));
        } else {
            BadVector(line, "cannot read this statement: " + statement);
        }
    }
    return vectors;
}

bool Holds(const When &when, const Request &request) {
    if (when.any) return true;
    if (when.places)
        return request.index >= when.places->first && request.index <= when.places->second;
    if (when.modulo) return request.index % when.modulo->first == when.modulo->second;
    return request.name == *when.name;
}

std::string Substitute(std::string text, const std::string &tag) {
    for (size_t at; (at = text.find("{tag}")) != std::string::npos;)
        text.replace(at, 5, tag);
    return text;
}

// The bytes of one scripted reply to `request`.
std::string ReplyBytes(const ScriptedReply &reply, const Request &request,
                       const std::map<std::string, std::string> &values) {
    const std::string arg = vartap::test::Unescape(reply.arg);
    if (reply.kind == "value")
        return ValueReply(request.tag, reply.arg.empty() ? values.at(request.name) : arg);
    if (reply.kind == "error") return Framed({request.tag, "E", arg});
    if (reply.kind == "invalid") return "INVALID\n";
    if (reply.kind == "checksum_error") return "CHECKSUM_ERROR\n";
    if (reply.kind == "bytes") return Substitute(arg, request.tag);
    std::vector<std::string> fields;
    for (const auto &field : SplitOn(arg, '|'))
        fields.push_back(Substitute(field, request.tag));
    std::string bytes = Framed(fields);
    for (const auto &[key, value] : reply.modifiers) {
        const size_t n = std::stoul(SplitAt(value, ':').first);
        if (key == "cut") {
            bytes.resize(bytes.size() - n);
        } else if (key == "pad") {
            size_t start = bytes.rfind('\0') + 1;
            if (bytes[start] == '-') ++start;
            const size_t digits = bytes.size() - 1 - start;
            if (n > digits) bytes.insert(start, n - digits, '0');
        } else if (key == "set") {
            bytes.at(fields[0].size() + n) = vartap::test::Unescape(SplitAt(value, ':').second)[0];
        } else {
            ADD_FAILURE() << "unknown modifier " << key;
        }
    }
    return bytes;
}

// The outcomes as the table names them.
const std::map<std::string, Outcome> kOutcomeOf = {{"value", Outcome::Value},
                                                   {"timeout", Outcome::Timeout},
                                                   {"error", Outcome::DeviceError},
                                                   {"corrupt", Outcome::Corrupt}};

void ExpectCount(const std::string &what, uint64_t got, const Count &want) {
    EXPECT_TRUE(got >= want.low && got <= want.high)
        << what << " is " << got << ", not " << want.low << "-" << want.high;
}

class SamplerVectors : public ::testing::TestWithParam<SamplerVector> {};

TEST_P(SamplerVectors, SamplesAndCountsAsTheScriptSays) {
    const SamplerVector &v = GetParam();
    SCOPED_TRACE(std::string(VARTAP_SAMPLER_VECTORS) + ":" + std::to_string(v.line));
    FakeDevice device(v.byteLink);
    device.values = v.values;
    std::map<std::string, std::set<std::string>> sentValues; // what the script sent, by name
    device.script = [&](const Request &r) {
        std::vector<Scripted> replies{{0ms, ValueReply(r.tag, v.values.at(r.name))}};
        for (const auto &rule : v.rules) {
            if (!std::all_of(rule.when.begin(), rule.when.end(),
                             [&](const When &w) { return Holds(w, r); }))
                continue;
            replies.clear();
            for (const auto &reply : rule.replies)
                replies.push_back(
                    {std::chrono::milliseconds(reply.ms), ReplyBytes(reply, r, v.values)});
            break;
        }
        for (const auto &reply : replies) {
            const auto parsed = vartap::ParseReply(reply.bytes, r.tag, "R");
            if (parsed.kind == vartap::ReplyKind::Value) sentValues[r.name].insert(parsed.text);
        }
        return replies;
    };
    auto options = Options(v.names, v.rounds);
    options.window = v.window;
    options.timeout = std::chrono::milliseconds(v.timeoutMs);
    const auto run = Collect(device, options);

    // What holds for any script.
    ASSERT_EQ(device.requests.size(), run.stats.sent);
    for (size_t i = 0; i < device.requests.size(); ++i)
        EXPECT_EQ(device.requests[i].name, v.names[i % v.names.size()]) << "Read " << i;
    EXPECT_EQ(run.samples.size(), run.stats.sent) << "every Read ends as one outcome";
    if (v.byteLink) {
        EXPECT_EQ(device.discards, device.requests.size());
    }
    std::map<std::string, std::vector<std::string>> taken;
    for (const auto &s : run.samples) {
        if (s.outcome != Outcome::Value) continue;
        const std::string &name = v.names.at(s.name);
        EXPECT_TRUE(sentValues[name].count(s.value)) << name << " took " << s.value;
        taken[name].push_back(s.value);
    }

    // What the row says.
    const std::map<std::string, uint64_t> totals = {{"sent", run.stats.sent},
                                                    {"late", run.stats.late},
                                                    {"duplicate", run.stats.duplicate},
                                                    {"unmatched", run.stats.unmatched}};
    for (const auto &[key, want] : v.totals)
        ExpectCount(key, totals.at(key), want);
    for (const auto &[name, counts] : v.perName) {
        const size_t at =
            static_cast<size_t>(std::find(v.names.begin(), v.names.end(), name) - v.names.begin());
        ASSERT_LT(at, v.names.size()) << name;
        const auto &n = run.stats.names[at];
        const std::map<std::string, uint64_t> got = {{"samples", n.samples},
                                                     {"timeouts", n.timeouts},
                                                     {"errors", n.errors},
                                                     {"corrupt", n.corrupt}};
        for (const auto &[key, want] : counts)
            ExpectCount(name + " " + key, got.at(key), want);
    }
    for (auto [name, want] : v.texts) {
        auto got = taken[name];
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << name;
    }
    for (const auto &[expected, sample] :
         {std::make_pair(v.first, run.samples.empty() ? nullptr : &run.samples.front()),
          std::make_pair(v.last, run.samples.empty() ? nullptr : &run.samples.back())}) {
        if (!expected) continue;
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(sample->outcome, kOutcomeOf.at(expected->first)) << expected->first;
        if (expected->second) {
            EXPECT_EQ(sample->value, *expected->second);
        }
    }
    if (v.inFlight) {
        EXPECT_EQ(device.maxUnanswered, *v.inFlight);
    }
    if (v.reuseAfterMs) {
        size_t reuse = 1;
        while (reuse < device.requests.size() &&
               device.requests[reuse].tag != device.requests[0].tag)
            ++reuse;
        ASSERT_LT(reuse, device.requests.size()) << "the first tag never came again";
        EXPECT_GE(device.sentAt[reuse] - device.sentAt[0],
                  std::chrono::milliseconds(*v.reuseAfterMs));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SamplerVectors, ::testing::ValuesIn(LoadSamplerVectors()),
                         [](const ::testing::TestParamInfo<SamplerVector> &info) {
                             return info.param.name;
                         });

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

// The sampler's queue of Reads in order of sending: it must give back what went in, in order,
// across growth while its items wrap around the end of its storage.
TEST(RingQueue, KeepsTheOrderAcrossGrowthAndWrapping) {
    vartap::detail::RingQueue<uint64_t> ring;
    std::deque<uint64_t> model;
    uint64_t next = 0;
    // Pushes outrun pops, then pops outrun pushes, for several growths and wraps.
    for (const auto &[pushes, pops] : std::vector<std::pair<int, int>>{
             {50, 10}, {30, 60}, {200, 5}, {7, 150}, {1000, 999}, {3, 80}}) {
        for (int i = 0; i < pushes; ++i) {
            ring.push_back(next);
            model.push_back(next++);
        }
        for (int i = 0; i < pops && !model.empty(); ++i) {
            ASSERT_EQ(ring.front(), model.front());
            ring.pop_front();
            model.pop_front();
        }
        ASSERT_EQ(ring.size(), model.size());
        for (size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(ring[i], model[i]) << i;
    }
    EXPECT_EQ(ring.empty(), model.empty());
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

// The times are written by integers, not printf: they must still read as "%.6f" writes them,
// carries and long integer parts included.
TEST(CsvRecorder, TimesAreWrittenAsPrintfWritesThem) {
    for (const double seconds :
         {0.0, 0.0000004, 0.0000006, 0.0123456, 0.9999996, 9.99, 99.5, 100.0, 1234.0000001,
          12345678.000001, 99999999999.9999, 1e12, 3e15, -0.25}) {
        std::ostringstream out;
        CsvRecorder csv(out, {"a"}, "udp://x:1", std::chrono::system_clock::now());
        csv.Record({0, Outcome::Value, "1", seconds, seconds});
        char text[64];
        std::snprintf(text, sizeof text, "%.6f", seconds);
        const std::string row = out.str().substr(out.str().rfind('\n', out.str().size() - 2) + 1);
        EXPECT_EQ(row, std::string(text) + ",a,1," + text + "\n") << seconds;
    }
}

TEST(CsvRecorder, AStreamThatFailsIsAnError) {
    std::ostringstream out;
    CsvRecorder csv(out, {"a"}, "udp://x:1", std::chrono::system_clock::now());
    out.setstate(std::ios::badbit);
    EXPECT_THROW(csv.Record({0, Outcome::Value, "1", 0, 0}), vartap::RecordingError);
    EXPECT_THROW(csv.Flush(), vartap::RecordingError);
}

} // namespace
