// A device's description through the real engine (an in-process transport that hands each
// request to ProcessPacket), and the checks of a value against an entry's type.
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/wire_vectors.h"
#include "vartap/description.h"
#include "vartap/engine.h"

namespace {

using vartap::EntryDescription;
using vartap::EntryKind;

uint8_t flag = 1;
int8_t level = -3;
int32_t count = 42;
uint16_t speed = 1200;
// 5000000000 is above 4294967295, the largest unsigned 32-bit value, so this variable needs a
// 64-bit entry.
int64_t ticks = 5000000000;
float gain = 0.5f;
char label[8] = "hi";
int32_t version = 3;
void Stop() {}
const char *Uptime() { return "1s"; }

// Ten rows and a terminator whose null name ends the table. The fourth column is the code that
// Find returns, and the last is the longest text a string row holds, 7 for the 8-byte label. The
// table is not const because the cache test edits row 1.
VariableEntry table[] = {
    {"flag", &flag, VarBool, 1, 0},
    {"level", &level, VarInt8, 1, 0},
    {"count", &count, VarInt32, 1, 0},
    {"speed", &speed, VarUInt16, 1, 0},
    {"ticks", &ticks, VarInt64, 1, 0},
    {"gain", &gain, VarFloat, 1, 0},
    {"label", label, VarString, 1, sizeof label - 1},
    {"stop", &Stop, VarAction, 2, 0},
    {"uptime", &Uptime, VarTextFunction, 0, 0},
    {"version", &version, VarInt32 | VarReadOnly, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

// The engine behind a transport; `older` answers D as a device built before it did: INVALID.
class EngineTransport : public vartap::Transport {
  public:
    explicit EngineTransport(bool older = false) : older_(older) {}
    bool IsByteLink() const override { return false; }
    std::string Address() const override { return older_ ? "test://older" : "test://engine"; }
    void Discard() override { replies_.clear(); }
    // Answers within the call: the engine runs here and its reply is queued before Send returns.
    // Every frame is counted, including those answered INVALID, so a test can measure traffic by
    // the difference.
    void Send(const std::string &frame) override {
        ++requests;
        PacketContext packet{};
        std::memcpy(packet.data, frame.data(), frame.size());
        // The length 3 is needed because a plain C string would stop at the first NUL. With a NUL
        // on both sides, only a whole field equal to D matches, not a name that contains the
        // letter.
        const bool describe = frame.find(std::string("\0D\0", 3)) != std::string::npos;
        if (older_ && describe) {
            replies_.push_back("INVALID\n");
            return;
        }
        // The engine writes its reply over the request in the same packet and returns the reply's
        // length.
        const uint16_t length = ProcessPacket(table, &packet, static_cast<uint16_t>(frame.size()));
        replies_.emplace_back(reinterpret_cast<const char *>(packet.data), length);
    }
    // The deadline is ignored. Replies leave in the order they were queued, and an empty queue
    // returns no value at once instead of waiting.
    std::optional<std::string> Receive(vartap::Clock::time_point) override {
        if (replies_.empty()) return std::nullopt;
        std::string reply = replies_.front();
        replies_.pop_front();
        return reply;
    }
    int requests = 0;

  private:
    bool older_;
    std::deque<std::string> replies_;
};

// The values are filled in by position, so they depend on the order of DeviceOptions' members.
vartap::DeviceOptions Quick() { return {std::chrono::milliseconds(50), 0, std::nullopt}; }

TEST(Description, EachRowsKindTypeAndLengthFromTheDevice) {
    EngineTransport link;
    vartap::Device device(link, Quick());
    const auto description = vartap::Describe(device);
    EXPECT_TRUE(description.describesItself);
    // The expected fingerprint is computed straight from the table, so the one fetched through the
    // transport must agree with it.
    EXPECT_EQ(description.fingerprint, TableFingerprint(table));
    ASSERT_EQ(description.entries.size(), 10u);
    // The width is the value's size in bytes: label has 8, its 7 characters and the NUL. Functions
    // have neither width nor length. For version the type must come back as plain int32, with the
    // read-only flag showing up as the kind.
    const struct {
        const char *name;
        EntryKind kind;
        const char *type;
        int width, maxLength;
    } expected[] = {
        {"flag", EntryKind::Variable, "bool", 1, 0},
        {"level", EntryKind::Variable, "int8", 1, 0},
        {"count", EntryKind::Variable, "int32", 4, 0},
        {"speed", EntryKind::Variable, "uint16", 2, 0},
        {"ticks", EntryKind::Variable, "int64", 8, 0},
        {"gain", EntryKind::Variable, "float", 4, 0},
        {"label", EntryKind::Variable, "string", 8, 7},
        {"stop", EntryKind::Function, "action", 0, 0},
        {"uptime", EntryKind::TextFunction, "text", 0, 0},
        {"version", EntryKind::ReadOnly, "int32", 4, 0},
    };
    for (const auto &e : expected) {
        const EntryDescription *entry = description.Find(e.name);
        // This has to be an ASSERT, because the lines below dereference the pointer.
        ASSERT_NE(entry, nullptr) << e.name;
        EXPECT_EQ(entry->kind, e.kind) << e.name;
        EXPECT_STREQ(vartap::TypeName(entry->type), e.type) << e.name;
        EXPECT_EQ(entry->width, e.width) << e.name;
        EXPECT_EQ(entry->maxLength, e.maxLength) << e.name;
    }
    EXPECT_EQ(description.Find("stop")->code, 2);
    EXPECT_EQ(description.Find("nothing"), nullptr);
}

TEST(Description, ADeviceThatDoesNotDescribeItselfGivesUnknownKinds) {
    EngineTransport link(true);
    vartap::Device device(link, Quick());
    const auto description = vartap::Describe(device);
    EXPECT_FALSE(description.describesItself);
    EXPECT_FALSE(description.fingerprint);
    // The names can still be listed without D, so all ten rows are present and only their kinds
    // are missing.
    ASSERT_EQ(description.entries.size(), 10u);
    for (const auto &entry : description.entries) {
        EXPECT_EQ(entry.kind, EntryKind::Unknown) << entry.name;
        EXPECT_FALSE(entry.IsValue() || entry.IsFunction());
    }
    EXPECT_STREQ(vartap::KindName(EntryKind::Unknown), "unknown");
}

TEST(Description, TheCacheSkipsTheListingWhileTheFingerprintHolds) {
    EngineTransport link;
    vartap::Device device(link, Quick());
    vartap::DescriptionCache cache;
    // An empty cache has no fingerprint to compare, so it cannot report the device as unchanged.
    EXPECT_FALSE(cache.Unchanged(device));
    cache.Get(device);
    const int listing = link.requests;
    // The sum is 11 + 1 + 10 = 22 requests.
    EXPECT_GT(listing, 20); // 11 Gets, the table's D, a D per row
    EXPECT_EQ(cache.Get(device).entries.size(), 10u);
    EXPECT_EQ(link.requests, listing + 1); // one D: the fingerprint held
    EXPECT_TRUE(cache.Unchanged(device));
    table[1].metaCode = 5; // the table changed under it
    EXPECT_FALSE(cache.Unchanged(device));
    // The stored description still says 1, so reading 5 proves that Get listed the device again.
    EXPECT_EQ(cache.Get(device).Find("level")->code, 5);
    // The table is shared by the tests in this file, so the old code is put back for those that
    // run later.
    table[1].metaCode = 1;
}

// An ENTRY of tests/vectors/values.txt.
EntryDescription ShapeOf(const std::string &token) {
    EntryDescription entry;
    entry.kind = EntryKind::Variable;
    // Inverts TypeName by trying the codes 1 to 127 until one has the given name. 0 means that no
    // code has it.
    const auto typeNamed = [](const std::string &name) {
        for (int code = 1; code < 0x80; ++code)
            if (name == vartap::TypeName(code)) return code;
        return 0;
    };
    const auto after = [&](const char *head) { return token.substr(std::strlen(head)); };
    // rfind with position 0 can match only at the start, which makes it a prefix test. The token
    // string/7 gives a string entry with maxLength 7.
    if (token.rfind("string/", 0) == 0) {
        entry.type = VarString;
        entry.maxLength = std::stoi(after("string/"));
    } else if (token.rfind("read-only/", 0) == 0) {
        entry.kind = EntryKind::ReadOnly;
        entry.type = typeNamed(after("read-only/"));
    } else if (token.rfind("no-rule/", 0) == 0) {
        // Here the type code is a number in the token, not a name, and the kind stays Unknown.
        entry.kind = EntryKind::Unknown;
        entry.type = std::stoi(after("no-rule/"));
    } else if (token == "function") {
        entry.kind = EntryKind::Function;
        entry.type = VarAction;
    } else if (token == "text-function") {
        entry.kind = EntryKind::TextFunction;
        entry.type = VarTextFunction;
    } else if (token == "unknown") {
        entry.kind = EntryKind::Unknown;
    } else {
        entry.type = typeNamed(token);
        // A misspelled type name in the table fails here with its token, instead of being tested
        // as type 0.
        EXPECT_NE(entry.type, 0) << token;
    }
    return entry;
}

// A lone minus means no bound, while -5 is read as a number. Text that is no number makes stod
// throw, which fails the test.
std::optional<double> Bound(const std::string &word) {
    if (word == "-") return std::nullopt;
    return std::stod(word);
}

// Every case of the table the Python package's tests read too: the same verdicts, the same words.
TEST(ValueRefusal, TheSharedTableOfValues) {
    std::ifstream in(VARTAP_VALUE_VECTORS);
    ASSERT_TRUE(in) << "cannot read " << VARTAP_VALUE_VECTORS;
    std::string line;
    int checks = 0, sames = 0;
    // Blank and comment lines are counted too, so the number in a failure message is the line in
    // the file.
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> words;
        // Splits at every single space, so two spaces in a row give an empty word between them.
        // For the last word space is npos, and substr cuts the oversized count at the end of the
        // line.
        for (size_t at = 0;;) {
            const size_t space = line.find(' ', at);
            words.push_back(line.substr(at, space - at));
            if (space == std::string::npos) break;
            at = space + 1;
        }
        const std::string where = "values.txt:" + std::to_string(number);
        ASSERT_GE(words.size(), 5u) << where;
        const EntryDescription entry = ShapeOf(words[1]);
        if (words[0] == "check") {
            // A check line has an entry, a value, a low bound, a high bound and a verdict after
            // its first word, one word more than a same line.
            ASSERT_GE(words.size(), 6u) << where;
            const auto refusal = vartap::ValueRefusal(entry, vartap::test::Unescape(words[2]),
                                                      Bound(words[3]), Bound(words[4]));
            if (words[5] == "ok") {
                EXPECT_FALSE(refusal) << where << ": " << refusal.value_or("");
            } else {
                ASSERT_EQ(words[5], "refused") << where;
                std::string message;
                // The message was split at each space, so joining words 6 onward with single
                // spaces restores it exactly.
                for (size_t i = 6; i < words.size(); ++i)
                    message += (i > 6 ? " " : "") + words[i];
                // The placeholder makes a value that was wrongly accepted show up in the failure
                // as a readable difference.
                EXPECT_EQ(refusal.value_or("(accepted)"), message) << where;
            }
            ++checks;
        } else {
            ASSERT_EQ(words[0], "same") << where;
            ASSERT_TRUE(words[4] == "yes" || words[4] == "no") << where;
            EXPECT_EQ(vartap::SameValue(entry, vartap::test::Unescape(words[2]),
                                        vartap::test::Unescape(words[3])),
                      words[4] == "yes")
                << where;
            ++sames;
        }
    }
    // Without these two counts a file holding only comments would pass.
    EXPECT_GT(checks, 0);
    EXPECT_GT(sames, 0);
}

// The limits the dashboard puts on a number field: exact for 64 bits, where a long double may
// be a double (2^64 - 1 printed as 1.84467441e+19 before).
TEST(ValueRefusal, IntegerLimitsAreExactText) {
    const struct {
        int type;
        const char *low, *high;
    } cases[] = {{VarInt8, "-128", "127"},
                 {VarUInt32, "0", "4294967295"},
                 {VarInt64, "-9223372036854775808", "9223372036854775807"},
                 {VarUInt64, "0", "18446744073709551615"}};
    for (const auto &c : cases) {
        const auto limits = vartap::IntegerLimits(c.type);
        ASSERT_TRUE(limits) << c.type;
        EXPECT_EQ(limits->first, c.low);
        EXPECT_EQ(limits->second, c.high);
    }
    // A float has no integer limits, so the result is empty.
    EXPECT_FALSE(vartap::IntegerLimits(VarFloat));
}

} // namespace
