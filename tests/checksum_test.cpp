// The checksum and the two operations that finish every structured reply.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "vartap/engine.h"

namespace {

struct ChecksumCase {
    const char *label;
    std::string bytes;
    uint16_t expected;
};

// Printed by its label: the record's padding bytes hold nothing worth showing.
void PrintTo(const ChecksumCase &c, std::ostream *os) { *os << c.label; }

class ChecksumTest : public testing::TestWithParam<ChecksumCase> {};

TEST_P(ChecksumTest, MatchesKnownValue) {
    const ChecksumCase &c = GetParam();
    EXPECT_EQ(ComputeChecksum(c.bytes.data(), static_cast<uint16_t>(c.bytes.size())), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    KnownValues, ChecksumTest,
    testing::Values(ChecksumCase{"empty", "", 0xFFFF},
                    // Texts below 0x80 agree with the published fast Fletcher-16.
                    ChecksumCase{"abcde", "abcde", 0xC8F0},
                    ChecksumCase{"abcdef", "abcdef", 0x2057},
                    ChecksumCase{"abcdefgh", "abcdefgh", 0x0627},
                    // FF and 80 count as -1 and -128; as 255 and 128 the result would differ.
                    ChecksumCase{"signed_bytes",
                                 "\xFF\x80"
                                 "abc",
                                 0x45A5},
                    ChecksumCase{"read_request_prefix", std::string("1\0R\0A\0", 6), 0xF2C4},
                    // The 21st byte starts a second block, so 20 and 21 bytes fold differently.
                    ChecksumCase{"one_block", std::string(20, '\x7F'), 0x96F5},
                    ChecksumCase{"two_blocks", std::string(21, '\x7F'), 0x0C75},
                    ChecksumCase{"two_blocks_negative", std::string(21, '\x80'), 0x0E76}),
    [](const testing::TestParamInfo<ChecksumCase> &info) { return std::string(info.param.label); });

TEST(ChecksumTest, LongInputFoldsEveryBlock) {
    std::string bytes;
    for (int round = 0; round < 16; ++round) {
        for (int b = 0; b < 256; ++b)
            bytes += static_cast<char>(b);
    }
    EXPECT_EQ(ComputeChecksum(bytes.data(), static_cast<uint16_t>(bytes.size())), 0xEF51);
}

TEST(ChecksumTest, NullWithZeroCount) { EXPECT_EQ(ComputeChecksum(nullptr, 0), 0xFFFF); }

PacketContext PacketWith(const std::string &bytes) {
    PacketContext packet{};
    std::memcpy(packet.data, bytes.data(), bytes.size());
    packet.length = static_cast<uint16_t>(bytes.size());
    return packet;
}

std::string Reply(const PacketContext &packet) { return std::string(packet.data, packet.length); }

TEST(FinishReplyTest, AppendsSignedChecksumAndLineFeed) {
    PacketContext packet = PacketWith(std::string("abcde"));
    FinishReply(&packet);
    EXPECT_EQ(Reply(packet), "abcde-14096\n");
    EXPECT_EQ(packet.checksum, 0xC8F0);

    packet = PacketWith(std::string("abcdef"));
    FinishReply(&packet);
    EXPECT_EQ(Reply(packet), "abcdef8279\n");

    // No fields at all: the checksum of no bytes alone.
    packet = PacketWith("");
    FinishReply(&packet);
    EXPECT_EQ(Reply(packet), "-1\n");
    EXPECT_EQ(packet.checksum, 0xFFFF);
}

TEST(FinishReplyTest, ReplyThatWouldNotFitBecomesInvalid) {
    // 38 bytes and a 6-character checksum text would need 45.
    std::string bytes(38, 'z');
    ASSERT_LT(static_cast<int16_t>(ComputeChecksum(bytes.data(), 38)), -9999);
    PacketContext packet = PacketWith(bytes);
    std::memset(packet.fieldStart, 0x5A, sizeof packet.fieldStart);
    FinishReply(&packet);
    EXPECT_EQ(Reply(packet), "INVALID\n");
    for (uint8_t offset : packet.fieldStart)
        EXPECT_EQ(offset, 0x5A) << "written past data";

    packet = PacketWith("");
    packet.length = 60; // a host's mistake: more than the packet holds
    FinishReply(&packet);
    EXPECT_EQ(Reply(packet), "INVALID\n");
}

TEST(SetReplyValueTest, PlacesTextAtArgumentField) {
    PacketContext packet = PacketWith(std::string("1\0V\0A\0", 6));
    packet.fieldStart[2] = 4;
    SetReplyValue(&packet, "5");
    EXPECT_EQ(Reply(packet), std::string("1\0V\0"
                                         "5\0-5444\n",
                                         12));
    EXPECT_EQ(packet.length, 12);
}

TEST(SetReplyValueTest, TextThatWouldNotFitBecomesInvalid) {
    PacketContext packet = PacketWith(std::string("1\0V\0", 4));
    packet.fieldStart[2] = 4;
    const std::string longText(39, 'v'); // 4 + 39 + NUL is 44 before the checksum
    SetReplyValue(&packet, longText.c_str());
    EXPECT_EQ(Reply(packet), "INVALID\n");
}

} // namespace
