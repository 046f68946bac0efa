// ProcessPacket against the shared wire vectors, and what it leaves in the record.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/wire_vectors.h"
#include "vartap/engine.h"

namespace {

using vartap::test::EffectMismatch;
using vartap::test::LiveTable;
using vartap::test::SharedVectors;
using vartap::test::Snapshot;
using vartap::test::Visible;
using vartap::test::WireCase;

// Put in the record's length before the call, so the test can tell whether ProcessPacket set that
// field or left it alone.
constexpr uint16_t kEarlierLength = 0xBEEF;

// The record with guard bytes on both sides, to catch writes that leave it.
struct Guarded {
    unsigned char before[32];
    PacketContext packet;
    unsigned char after[32];
};

// Tells the two replies that have no fields from the structured ones. They leave the record's
// length as it was.
bool IsPlainReply(const std::string &reply) {
    return reply == "INVALID\n" || reply == "CHECKSUM_ERROR\n";
}

class WireVectorTest : public testing::TestWithParam<WireCase> {};

// Each case builds its own table from its fixture, so a write in one case can't change the next.
// The snapshot taken before the call is what EffectMismatch compares the table with afterwards.
TEST_P(WireVectorTest, ProcessPacketAnswersExactly) {
    const WireCase &c = GetParam();
    LiveTable table(SharedVectors().fixtures.at(c.fixture));
    const auto before = Snapshot(table);
    Guarded g;
    // The pattern also fills the packet, not just the guards, so ProcessPacket can't rely on zero
    // bytes behind the request.
    std::memset(&g, 0xA5, sizeof g);
    ASSERT_LE(c.request.size(), sizeof g.packet.data) << "a vector request must fit in the packet";
    // No NUL is added after the request; its end is known from the length alone.
    std::memcpy(g.packet.data, c.request.data(), c.request.size());
    g.packet.length = kEarlierLength;

    const uint16_t returned =
        ProcessPacket(table.Table(), &g.packet, static_cast<uint16_t>(c.request.size()));

    ASSERT_LE(returned, VARTAP_PACKET_SIZE);
    // Built from the returned length, so NULs inside the reply are compared too.
    EXPECT_EQ(Visible(std::string(g.packet.data, returned)), Visible(c.reply)) << "line " << c.line;
    EXPECT_EQ(EffectMismatch(c, table, before), "") << "line " << c.line;
    EXPECT_EQ(g.packet.length, IsPlainReply(c.reply) ? kEarlierLength : returned)
        << "plain replies keep the earlier length, structured ones record theirs";
    for (unsigned char b : g.before)
        ASSERT_EQ(b, 0xA5) << "written before the record";
    for (unsigned char b : g.after)
        ASSERT_EQ(b, 0xA5) << "written after the record";
}

INSTANTIATE_TEST_SUITE_P(Wire, WireVectorTest, testing::ValuesIn(SharedVectors().cases),
                         [](const testing::TestParamInfo<WireCase> &info) {
                             return info.param.name;
                         });

// A table with one int32 A holding 5.
struct OneEntry : testing::Test {
    int32_t a = 5;
    VariableEntry table[2] = {{"A", &a, VarInt32, 4, 0}, {nullptr, nullptr, 0, 0, 0}};
    PacketContext packet{};

    // Copies the request without a bounds check, so it must fit in the packet. The record isn't
    // cleared in between: bytes, length and checksum from an earlier call stay until ProcessPacket
    // overwrites them, which the checksum test below depends on.
    uint16_t Process(const std::string &request) {
        std::memcpy(packet.data, request.data(), request.size());
        return ProcessPacket(table, &packet, static_cast<uint16_t>(request.size()));
    }
};

TEST_F(OneEntry, RecordsFieldOffsetsAndChecksums) {
    // The literal is split after a NUL because "\0" followed by digits would be read as one octal
    // escape: "\042" is a quotation mark. The reply is "1", "A" and a checksum of five characters:
    // 2 + 2 + 5 + 1 = 10 bytes.
    ASSERT_EQ(Process(std::string("1\0W\0A\0"
                                  "42\0"
                                  "25904\n",
                                  15)),
              10);
    // The fields start at 0, 2, 4 and 6, and the checksum at 9. The last value, 15, is the end of
    // the request, so a field's length follows from the next offset.
    const uint8_t offsets[] = {0, 2, 4, 6, 9, 15};
    EXPECT_EQ(std::memcmp(packet.fieldStart, offsets, sizeof offsets), 0);
    EXPECT_EQ(packet.checksum, ComputeChecksum("1\0A\0", 4)) << "the reply's own checksum";

    // This checksum is wrong on purpose. The record still holds the 10 from the reply above, which
    // the plain 15-byte reply must not replace.
    ASSERT_EQ(Process(std::string("1\0R\0A\0"
                                  "62147\n",
                                  12)),
              15);
    EXPECT_EQ(packet.checksum, 62147) << "the checksum read from the request";
    EXPECT_EQ(packet.length, 10) << "a plain reply keeps the earlier length";
    EXPECT_STREQ(packet.data, "CHECKSUM_ERROR\n");
}

// A request with its checksum field, as a peer frames it.
std::string Framed(const std::string &fields) {
    return fields +
           std::to_string(ComputeChecksum(fields.data(), static_cast<uint16_t>(fields.size()))) +
           "\n";
}

std::string Decimal(int32_t value) {
    // The longest text, "-2147483648", takes 11 characters and a NUL.
    char text[16];
    std::snprintf(text, sizeof text, "%" PRId32, value);
    return text;
}

TEST_F(OneEntry, NumbersTravelAsPrintfWritesThem) {
    // Every digit count and sign, each side of each power of ten, the extremes, and a spread of
    // values between; every reply checksum is formatted too, so both signs of 16 bits are met.
    std::vector<int32_t> values = {0, INT32_MIN, INT32_MIN + 1, INT32_MAX};
    // power has 64 bits because the last step multiplies 10^9 by 10, which is past the range of
    // int32_t. The values pushed reach at most 10^9 + 1 and do fit.
    for (int64_t power = 1; power <= 1000000000; power *= 10) {
        for (int64_t value : {power - 1, power, power + 1}) {
            values.push_back(static_cast<int32_t>(value));
            values.push_back(static_cast<int32_t>(-value));
        }
    }
    // A fixed seed gives the same values in every run, and unsigned arithmetic wraps without
    // undefined behaviour.
    uint32_t state = 12345;
    for (int i = 0; i < 20000; ++i) {
        state = state * 1103515245u + 12345u;
        // The shift varies the number of digits: by 31 it leaves just 0 or 1. Odd rounds are
        // negated, and their shift is at least 1, so the value is at most INT32_MAX and its
        // negative fits.
        values.push_back(static_cast<int32_t>(state >> (i % 32)) * (i % 2 == 0 ? 1 : -1));
    }
    for (int32_t value : values) {
        const std::string text = Decimal(value);
        // The write reply carries the name and a checksum but not the value, so it is 10 bytes
        // long whatever is written.
        ASSERT_EQ(Process(Framed(std::string("1\0W\0A\0", 6) + text + '\0')), 10) << text;
        ASSERT_EQ(a, value) << "stored from " << text;

        // Reads the value back through the protocol, so parsing and formatting are checked one
        // after the other. The read reply carries the value without the name.
        const uint16_t length = Process(Framed(std::string("1\0R\0A\0", 6)));
        const std::string body = std::string("1\0V\0", 4) + text + '\0';
        const auto checksum =
            static_cast<int16_t>(ComputeChecksum(body.data(), static_cast<uint16_t>(body.size())));
        ASSERT_EQ(std::string(packet.data, length), body + Decimal(checksum) + "\n");
    }
}

TEST_F(OneEntry, LengthsPastTheLongestRequestGetInvalid) {
    // Lengths past the packet must not be touched at all, whatever the bytes hold.
    for (uint16_t length : {44, 45, 64, 1000, 65535}) {
        // The fill has no NUL and no line break, so the string comparison below also proves that
        // ProcessPacket puts a NUL after the reply. The returned 8 doesn't count it.
        std::memset(packet.data, 'x', sizeof packet.data);
        EXPECT_EQ(ProcessPacket(table, &packet, length), 8);
        EXPECT_STREQ(packet.data, "INVALID\n");
    }
}

// A text function that has no text to give returns NULL: its Read answers the empty text (it
// used to read as "0", as though it were a number).
const char *NoText() { return nullptr; }

TEST(TextFunction, NullReadsAsTheEmptyText) {
    const VariableEntry table[] = {{"T", NoText, VarTextFunction, 0, 0},
                                   {nullptr, nullptr, 0, 0, 0}};
    PacketContext packet{};
    const std::string request = Framed(std::string("1\0R\0T\0", 6));
    std::memcpy(packet.data, request.data(), request.size());
    const uint16_t length = ProcessPacket(table, &packet, static_cast<uint16_t>(request.size()));
    // The value field is present but empty: its NUL directly follows the one that ends "V".
    const std::string fields("1\0V\0\0", 5);
    const uint16_t sum = ComputeChecksum(fields.data(), 5);
    EXPECT_EQ(std::string(packet.data, length),
              fields + std::to_string(static_cast<int16_t>(sum)) + "\n");
}

// Function rows need no cast in C++ and a table of them can be constexpr.
void Nothing() {}
constexpr VariableEntry kConstantTable[] = {
    {"act", Nothing, VarAction, 0, 0},
    {"txt", NoText, VarTextFunction | VarReadOnly, 1, 0},
    {nullptr, nullptr, 0, 0, 0},
};
// Reading a union member that isn't the active one is an error in a constant expression, so these
// lines compile only if each function went into the right member.
static_assert(kConstantTable[0].value.action == Nothing, "the action is the union's action");
static_assert(kConstantTable[1].value.text == NoText, "the text function is the union's text");
static_assert(sizeof(VariableValue) == sizeof(void *), "the union is one pointer wide");

// Writes to the read-only text function through a constant table. The first 20 bytes hold the
// refusal up to its NUL; the checksum after them isn't compared.
TEST(TextFunction, ConstantTableAnswers) {
    PacketContext packet{};
    const std::string request = Framed(std::string("1\0W\0txt\0x\0", 10));
    std::memcpy(packet.data, request.data(), request.size());
    const uint16_t length =
        ProcessPacket(kConstantTable, &packet, static_cast<uint16_t>(request.size()));
    EXPECT_EQ(std::string(packet.data, length).substr(0, 20),
              std::string("1\0E\0Read-only entry\0", 20));
}

// The describe replies fit in the packet for every row of the largest table, with the widest
// number in each field: 255 read-only strings of maxLength 255 and metaCode -128.
TEST(Describe, EveryRowOfTheLargestTableFits) {
    // One buffer serves all rows, as the describe requests ask about the rows and not the text.
    static char buffer[256];
    // The names are complete before the table takes their c_str(). Growing the vector later could
    // move the strings and leave those pointers dangling.
    std::vector<std::string> names;
    for (int i = 0; i < 255; ++i)
        names.push_back("n" + std::to_string(i));
    std::vector<VariableEntry> table;
    for (const std::string &name : names)
        table.push_back({name.c_str(), buffer, VarString | VarReadOnly, -128, 255});
    table.push_back({nullptr, nullptr, 0, 0, 0});
    // The rows are numbered 0 to 254, so the last round asks for one past the end and must get the
    // error.
    for (int i = 0; i <= 255; ++i) {
        PacketContext packet{};
        // The middle piece is given its length of 3, since a string made from the bare literal
        // would stop at the leading NUL.
        const std::string request =
            Framed("t" + std::string("\0D\0", 3) + std::to_string(i) + '\0');
        std::memcpy(packet.data, request.data(), request.size());
        const uint16_t length =
            ProcessPacket(table.data(), &packet, static_cast<uint16_t>(request.size()));
        const std::string reply(packet.data, length);
        const std::string nul(1, '\0');
        const std::string body = "t" + nul + "T" + nul + std::to_string(i) + nul + "136" + nul +
                                 "256" + nul + "255" + nul + "-128" + nul;
        if (i == 255) {
            EXPECT_EQ(reply.substr(0, 23), std::string("t\0E\0Index out of range\0", 23));
        } else {
            EXPECT_EQ(reply.substr(0, body.size()), body) << i;
        }
    }
    PacketContext packet{};
    const std::string request = Framed(std::string("t\0D\0", 4));
    std::memcpy(packet.data, request.data(), request.size());
    const uint16_t length =
        ProcessPacket(table.data(), &packet, static_cast<uint16_t>(request.size()));
    // Without an index, D answers S and the number of rows. The end row isn't counted.
    EXPECT_EQ(std::string(packet.data, length).substr(0, 8), std::string("t\0S\0"
                                                                         "255\0",
                                                                         8));
}

// The fingerprint follows every byte it covers, and nothing else.
TEST(Describe, FingerprintCoversNamesTypesLengthsAndCodes) {
    int32_t a = 0;
    char s[8] = "";
    // The table the changes are measured against. Each change below alters one thing in it, and
    // the empty row ends it.
    const VariableEntry base[] = {{"a", &a, VarInt32, 1, 0}, {"s", s, VarString, 2, 7}, {}};
    const uint32_t print = TableFingerprint(base);
    struct Change {
        const char *what;
        VariableEntry rows[3];
        // Whether the fingerprint must stay the same. "a name's split" turns the names "a" and "s"
        // into "as" and "", the same letters in the same order, so the end of a name must count as
        // well. A number's maxLength and the variable's address may change freely.
        bool same;
    };
    const Change changes[] = {
        {"name", {{"b", &a, VarInt32, 1, 0}, {"s", s, VarString, 2, 7}, {}}, false},
        {"type", {{"a", &a, VarUInt32, 1, 0}, {"s", s, VarString, 2, 7}, {}}, false},
        {"read-only mark",
         {{"a", &a, VarInt32 | VarReadOnly, 1, 0}, {"s", s, VarString, 2, 7}, {}},
         false},
        {"metaCode", {{"a", &a, VarInt32, 3, 0}, {"s", s, VarString, 2, 7}, {}}, false},
        {"maxLength", {{"a", &a, VarInt32, 1, 0}, {"s", s, VarString, 2, 6}, {}}, false},
        {"order", {{"s", s, VarString, 2, 7}, {"a", &a, VarInt32, 1, 0}, {}}, false},
        {"a name's split", {{"as", &a, VarInt32, 1, 0}, {"", s, VarString, 2, 7}, {}}, false},
        {"maxLength of a number", {{"a", &a, VarInt32, 1, 9}, {"s", s, VarString, 2, 7}, {}}, true},
        {"the variable", {{"a", s, VarInt32, 1, 0}, {"s", s, VarString, 2, 7}, {}}, true},
    };
    for (const Change &change : changes)
        EXPECT_EQ(TableFingerprint(change.rows) == print, change.same) << change.what;
    // With no rows nothing is mixed in, so the result is the hash's start value.
    const VariableEntry empty[] = {{}};
    EXPECT_EQ(TableFingerprint(empty), 2166136261u) << "FNV-1a's offset basis";
}

} // namespace
