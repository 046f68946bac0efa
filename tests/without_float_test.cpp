// The engine built with VARTAP_WITHOUT_FLOAT, as the smallest devices build it: every wire vector
// of a table without a float row answers exactly as in the full build, and a float row is a code
// without rule (its Read INVALID, its Write acknowledged storing nothing).
#include <gtest/gtest.h>

#include <algorithm>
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

std::vector<WireCase> CasesWithoutFloatRows() {
    return vartap::test::CasesWhere([](const WireCase &, const vartap::test::Fixture &fixture) {
        return std::none_of(fixture.rows.begin(), fixture.rows.end(),
                            [](const auto &row) { return row.kind == "float"; });
    });
}

class WithoutFloatVectorTest : public testing::TestWithParam<WireCase> {};

TEST_P(WithoutFloatVectorTest, ProcessPacketAnswersAsTheFullBuild) {
    const WireCase &c = GetParam();
    LiveTable table(SharedVectors().fixtures.at(c.fixture));
    const auto before = Snapshot(table);
    PacketContext packet{};
    ASSERT_LE(c.request.size(), sizeof packet.data);
    std::memcpy(packet.data, c.request.data(), c.request.size());
    const uint16_t returned =
        ProcessPacket(table.Table(), &packet, static_cast<uint16_t>(c.request.size()));
    ASSERT_LE(returned, VARTAP_PACKET_SIZE);
    EXPECT_EQ(Visible(std::string(packet.data, returned)), Visible(c.reply)) << "line " << c.line;
    EXPECT_EQ(EffectMismatch(c, table, before), "") << "line " << c.line;
}

INSTANTIATE_TEST_SUITE_P(Wire, WithoutFloatVectorTest, testing::ValuesIn(CasesWithoutFloatRows()),
                         [](const testing::TestParamInfo<WireCase> &info) {
                             return info.param.name;
                         });

// The reply to the fields of a request (a literal with its NULs), its checksum appended.
template <size_t N> std::string Answer(const VariableEntry *table, const char (&fields)[N]) {
    std::string request(fields, N - 1);
    request += std::to_string(static_cast<int16_t>(
                   ComputeChecksum(request.data(), static_cast<uint16_t>(request.size())))) +
               "\n";
    PacketContext packet{};
    std::memcpy(packet.data, request.data(), request.size());
    const uint16_t length = ProcessPacket(table, &packet, static_cast<uint16_t>(request.size()));
    return Visible(std::string(packet.data, length));
}

TEST(WithoutFloat, AFloatRowIsACodeWithoutRule) {
    float gain = 0.5f;
    uint8_t mode = 7;
    const VariableEntry table[] = {{"gain", &gain, VarFloat, 3, 0},
                                   {"mode", &mode, VarUInt8, 4, 0},
                                   {nullptr, nullptr, 0, 0, 0}};
    EXPECT_EQ(Answer(table, "1\0R\0gain\0"), "INVALID\\n");
    const std::string ack = Answer(table, "1\0W\0gain\0-2.5\0");
    EXPECT_EQ(ack.substr(0, 6), "1\\0A\\0") << ack;
    EXPECT_EQ(gain, 0.5f) << "a Write of a code without rule stores nothing";
    // The describe request still names its code, with no width the engine knows of.
    const std::string row = Answer(table, "1\0D\0000\0");
    EXPECT_EQ(row.rfind("1\\0T\\00\\016\\00\\00\\03\\0", 0), 0u) << row;
    // The integer rows keep their strict grammar, which has no fraction or exponent.
    EXPECT_NE(Answer(table, "1\0W\0mode\0001e2\0").find("Not a number"), std::string::npos);
    EXPECT_NE(Answer(table, "1\0W\0mode\0002.5\0").find("Not a number"), std::string::npos);
    EXPECT_EQ(mode, 7);
}

} // namespace
