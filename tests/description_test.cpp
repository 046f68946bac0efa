// A device's description through the real engine (an in-process transport that hands each
// request to ProcessPacket), and the checks of a value against an entry's type.
#include <cstring>
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "vartap/description.h"
#include "vartap/engine.h"

namespace {

using vartap::EntryDescription;
using vartap::EntryKind;

uint8_t flag = 1;
int8_t level = -3;
int32_t count = 42;
uint16_t speed = 1200;
int64_t ticks = 5000000000;
float gain = 0.5f;
char label[8] = "hi";
int32_t version = 3;
void Stop() {}
const char *Uptime() { return "1s"; }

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
    void Send(const std::string &frame) override {
        ++requests;
        PacketContext packet{};
        std::memcpy(packet.data, frame.data(), frame.size());
        const bool describe = frame.find(std::string("\0D\0", 3)) != std::string::npos;
        if (older_ && describe) {
            replies_.push_back("INVALID\n");
            return;
        }
        const uint16_t length = ProcessPacket(table, &packet, static_cast<uint16_t>(frame.size()));
        replies_.emplace_back(reinterpret_cast<const char *>(packet.data), length);
    }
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

vartap::DeviceOptions Quick() { return {std::chrono::milliseconds(50), 0, std::nullopt}; }

TEST(Description, EachRowsKindTypeAndLengthFromTheDevice) {
    EngineTransport link;
    vartap::Device device(link, Quick());
    const auto description = vartap::Describe(device);
    EXPECT_TRUE(description.describesItself);
    EXPECT_EQ(description.fingerprint, TableFingerprint(table));
    ASSERT_EQ(description.entries.size(), 10u);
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
    EXPECT_FALSE(cache.Unchanged(device));
    cache.Get(device);
    const int listing = link.requests;
    EXPECT_GT(listing, 20); // 11 Gets, the table's D, a D per row
    EXPECT_EQ(cache.Get(device).entries.size(), 10u);
    EXPECT_EQ(link.requests, listing + 1); // one D: the fingerprint held
    EXPECT_TRUE(cache.Unchanged(device));
    table[1].metaCode = 5; // the table changed under it
    EXPECT_FALSE(cache.Unchanged(device));
    EXPECT_EQ(cache.Get(device).Find("level")->code, 5);
    table[1].metaCode = 1;
}

TEST(ValueRefusal, TextTheTypeCannotHoldIsRefusedNamingWhatItTakes) {
    auto of = [](int type, EntryKind kind = EntryKind::Variable, int maxLength = 0) {
        EntryDescription entry;
        entry.kind = kind;
        entry.type = type;
        entry.maxLength = maxLength;
        return entry;
    };
    const struct {
        EntryDescription entry;
        std::string text;
        const char *refusal; // nullptr: sent as it is
    } cases[] = {
        {of(VarInt32), "0.5", "not a whole number: '0.5' (int32 takes -2147483648 to 2147483647)"},
        {of(VarInt32), "-2147483648", nullptr},
        {of(VarInt32), "2147483648", "out of range: int32 takes -2147483648 to 2147483647"},
        {of(VarInt8), "300", "out of range: int8 takes -128 to 127"},
        {of(VarInt16), "99999", "out of range: int16 takes -32768 to 32767"},
        {of(VarInt16), " 5", "not a whole number"},
        {of(VarInt16), "0x10", "not a whole number"},
        {of(VarUInt8), "300", "out of range: uint8 takes 0 to 255"},
        {of(VarUInt8), "-1", "out of range: uint8 takes 0 to 255"},
        {of(VarUInt8), "-0", nullptr},
        {of(VarUInt64), "18446744073709551615", nullptr},
        {of(VarUInt64), "18446744073709551616", "out of range: uint64 takes 0 to"},
        {of(VarInt64), "-9223372036854775808", nullptr},
        {of(VarBool), "off", "not a Boolean: 'off' (use True, False, 1 or 0)"},
        {of(VarBool), "false", "not a Boolean"}, // the engine would store 1
        {of(VarBool), "False", nullptr},
        {of(VarFloat), "0.5", nullptr},
        {of(VarFloat), "-1.5e-3", nullptr},
        {of(VarFloat), "nan", "not a number: 'nan'"},
        {of(VarFloat), "1e999", "out of range: beyond the largest float"},
        {of(VarFloat), "1e-46", "out of range: too small for a float"},
        {of(VarFloat), "0e-99", nullptr},
        {of(VarFloat), "", "not a number"},
        {of(VarFloat), std::string(33, '1'), "more than 32 significant digits"},
        {of(VarString, EntryKind::Variable, 4), "abcd", nullptr},
        {of(VarString, EntryKind::Variable, 4), "abcde", "longer than the entry's 4 bytes"},
        {of(VarInt32, EntryKind::ReadOnly), "1", "read-only"},
        {of(VarAction, EntryKind::Function), "1", "a function"},
        {of(VarDouble, EntryKind::Unknown), "1", "keeps no value"},
        {of(0, EntryKind::Unknown), "anything", nullptr},
        {of(VarInt32), "1\n2", "line feed"},
    };
    for (const auto &c : cases) {
        const auto refusal = vartap::ValueRefusal(c.entry, c.text);
        if (c.refusal == nullptr) {
            EXPECT_FALSE(refusal) << c.text << ": " << refusal.value_or("");
        } else {
            ASSERT_TRUE(refusal) << vartap::TypeName(c.entry.type) << " " << c.text;
            EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
        }
    }
    // A profile's range narrows the type's.
    EXPECT_EQ(vartap::ValueRefusal(of(VarInt32), "101", 0.0, 100.0),
              "out of range: allowed 0 to 100");
    EXPECT_FALSE(vartap::ValueRefusal(of(VarFloat), "0.25", 0.0, 1.0));
    EXPECT_TRUE(vartap::ValueRefusal(of(0, EntryKind::Unknown), "abc", 0.0, 1.0));
}

TEST(ValueRefusal, ReadBackComparesValues) {
    EntryDescription entry;
    entry.kind = EntryKind::Variable;
    entry.type = VarBool;
    EXPECT_TRUE(vartap::SameValue(entry, "1", "True"));
    EXPECT_FALSE(vartap::SameValue(entry, "0", "True"));
    entry.type = VarInt8;
    EXPECT_TRUE(vartap::SameValue(entry, "+007", "7"));
    EXPECT_FALSE(vartap::SameValue(entry, "300", "44"));
    entry.type = VarFloat;
    EXPECT_TRUE(vartap::SameValue(entry, "0.1", "0.1"));
    EXPECT_TRUE(vartap::SameValue(entry, "16777217", "16777216")); // the nearest float
    EXPECT_FALSE(vartap::SameValue(entry, "0", "-0"));
    EXPECT_FALSE(vartap::SameValue(entry, "0.5", "0"));
    entry.type = VarString;
    EXPECT_FALSE(vartap::SameValue(entry, "abc ", "abc"));
}

} // namespace
