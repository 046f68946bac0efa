// The byte channel: collecting a request byte by byte and handing the reply out.
#include <gtest/gtest.h>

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

// Feeds every byte; returns the results of FeedByte, one per byte.
std::vector<uint16_t> FeedAll(const VariableEntry *table, ByteChannel *channel,
                              const std::string &bytes) {
    std::vector<uint16_t> results;
    for (char b : bytes)
        results.push_back(FeedByte(table, channel, b));
    return results;
}

// Drains the reply, checking the counts n, n - 1, ..., 1 and then 0.
std::string Drain(ByteChannel *channel) {
    std::string out;
    char byte = 0;
    int16_t expected = static_cast<int16_t>(channel->replyLength - channel->position);
    for (int16_t left; (left = NextReplyByte(channel, &byte)) != 0; --expected) {
        EXPECT_EQ(left, expected);
        out += byte;
    }
    EXPECT_EQ(NextReplyByte(channel, &byte), 0);
    return out;
}

std::vector<WireCase> ChannelCases() {
    return vartap::test::CasesWhere([](const WireCase &c, const auto &) {
        return !c.request.empty() && c.request.find('\n') == c.request.size() - 1;
    });
}

class ChannelVectorTest : public testing::TestWithParam<WireCase> {};

TEST_P(ChannelVectorTest, ByteByByteGivesTheSameReply) {
    const WireCase &c = GetParam();
    LiveTable table(SharedVectors().fixtures.at(c.fixture));
    const auto before = Snapshot(table);
    ByteChannel channel{};
    const auto results = FeedAll(table.Table(), &channel, c.request);
    for (size_t i = 0; i + 1 < results.size(); ++i)
        ASSERT_EQ(results[i], 0) << "byte " << i;
    EXPECT_EQ(results.back(), c.reply.size());
    EXPECT_EQ(Visible(Drain(&channel)), Visible(c.reply));
    EXPECT_EQ(EffectMismatch(c, table, before), "");
}

INSTANTIATE_TEST_SUITE_P(Wire, ChannelVectorTest, testing::ValuesIn(ChannelCases()),
                         [](const testing::TestParamInfo<WireCase> &info) {
                             return info.param.name;
                         });

struct Channel : testing::Test {
    int32_t a = 5;
    VariableEntry table[2] = {{"A", &a, VarInt32, 4, 0}, {nullptr, nullptr, 0, 0, 0}};
    ByteChannel channel{};
    const std::string read = std::string("1\0R\0A\0"
                                         "62148\n",
                                         12);
    const std::string value = std::string("1\0V\0"
                                          "5\0-5444\n",
                                          12);
};

TEST_F(Channel, FreshChannelHasNothingToSend) {
    char byte = '?';
    EXPECT_EQ(NextReplyByte(&channel, &byte), 0);
    EXPECT_EQ(byte, '?');
}

TEST_F(Channel, FortyFiveBytesWithLineFeedLastGetInvalid) {
    const auto results = FeedAll(table, &channel, std::string(44, 'x') + "\n");
    EXPECT_EQ(results.back(), 8);
    EXPECT_EQ(Drain(&channel), "INVALID\n");
}

TEST_F(Channel, ByteAfterFortyFiveStartsAfresh) {
    FeedAll(table, &channel, std::string(45, 'x'));
    // The 46th byte is stored at offset 0: a lone line feed is a one-byte request.
    EXPECT_EQ(FeedByte(table, &channel, '\n'), 15);
    EXPECT_EQ(Drain(&channel), "CHECKSUM_ERROR\n");

    channel = ByteChannel{};
    FeedAll(table, &channel, std::string(45, 'x'));
    EXPECT_EQ(FeedAll(table, &channel, read).back(), 12);
    EXPECT_EQ(Drain(&channel), value) << "the link recovers with the next request";
}

TEST_F(Channel, NewRequestDiscardsHalfDrainedReply) {
    FeedAll(table, &channel, read);
    char byte = 0;
    for (int i = 0; i < 5; ++i)
        NextReplyByte(&channel, &byte);
    EXPECT_EQ(FeedByte(table, &channel, '1'), 0);
    EXPECT_EQ(NextReplyByte(&channel, &byte), 0) << "nothing to send until the request completes";
    EXPECT_EQ(FeedAll(table, &channel, read.substr(1)).back(), 12);
    EXPECT_EQ(Drain(&channel), value);
}

TEST_F(Channel, CarriageReturnIsAnOrdinaryByte) {
    // The checksum field "62148\r" still reads as 62148 and the CR is not part of the checksum.
    std::string withCr = read;
    withCr.insert(withCr.size() - 1, "\r");
    EXPECT_EQ(FeedAll(table, &channel, withCr).back(), 12);
    EXPECT_EQ(Drain(&channel), value);
}

// Noise without a line feed before a Write: the channel starts afresh every 45 bytes, so the Write
// is carried out only after a multiple of 45 noise bytes; after any other count it is taken with
// noise in front or loses its first bytes, and is refused. A lone line feed first always recovers.
TEST_F(Channel, NoiseBeforeAWriteCountsInRunsOfFortyFive) {
    const std::string write = std::string("1\0W\0A\0"
                                          "42\0"
                                          "25904\n",
                                          15);
    const struct {
        size_t noise;
        bool carriedOut;
    } cases[] = {{0, true},  {1, false},  {30, false}, {43, false}, {44, false},
                 {45, true}, {46, false}, {89, false}, {90, true},  {135, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE("noise bytes: " + std::to_string(c.noise));
        channel = ByteChannel{};
        a = 5;
        FeedAll(table, &channel, std::string(c.noise, 'x'));
        FeedAll(table, &channel, write);
        const std::string reply = Drain(&channel);
        if (c.carriedOut) {
            EXPECT_EQ(Visible(reply), Visible(std::string("1\0A\0"
                                                          "18290\n",
                                                          10)));
            EXPECT_EQ(a, 42);
        } else {
            EXPECT_TRUE(reply == "CHECKSUM_ERROR\n" || reply == "INVALID\n") << Visible(reply);
            EXPECT_EQ(a, 5);
        }

        channel = ByteChannel{};
        a = 5;
        FeedAll(table, &channel, std::string(c.noise, 'x') + "\n");
        FeedAll(table, &channel, write);
        EXPECT_EQ(a, 42) << "a lone line feed before the Write starts it afresh";
    }
}

} // namespace
