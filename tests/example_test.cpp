// The README's embedding example compiles, answers requests and stays what the README shows.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "vartap/engine.h"

extern int32_t speed;
extern char label[9];
uint16_t Answer(PacketContext *packet, uint16_t requestLength);

namespace {

// A request or reply made of `fields` (each with its NUL), its checksum and a line feed; requests
// may carry the checksum unsigned, replies carry it signed.
std::string Frame(const std::string &fields, bool asReply = false) {
    const uint16_t checksum = ComputeChecksum(fields.data(), static_cast<uint16_t>(fields.size()));
    return fields +
           (asReply ? std::to_string(static_cast<int16_t>(checksum)) : std::to_string(checksum)) +
           "\n";
}

std::string Send(const std::string &request) {
    PacketContext packet{};
    std::memcpy(packet.data, request.data(), request.size());
    const uint16_t length = Answer(&packet, static_cast<uint16_t>(request.size()));
    return std::string(packet.data, length);
}

using namespace std::string_literals;

TEST(MinimalExample, ReadsAndWritesItsTable) {
    EXPECT_EQ(Send(Frame("1\0R\0speed\0"s)), Frame("1\0V\0"
                                                   "5\0"s,
                                                   true));
    EXPECT_EQ(Send(Frame("1\0W\0label\0busy\0"s)), Frame("1\0A\0"s, true));
    EXPECT_STREQ(label, "busy");
    EXPECT_EQ(Send(Frame("1\0W\0label\0overloaded\0"s)),
              Frame("1\0E\0String size overflow\0"s, true));
    EXPECT_STREQ(label, "busy");
    EXPECT_EQ(speed, 5);
}

TEST(MinimalExample, ReadmeShowsTheFile) {
    std::ifstream readme(VARTAP_SOURCE_DIR "/README.md"),
        example(VARTAP_SOURCE_DIR "/examples/minimal.cpp");
    std::stringstream r, e;
    r << readme.rdbuf();
    e << example.rdbuf();
    ASSERT_FALSE(e.str().empty());
    EXPECT_NE(r.str().find(e.str()), std::string::npos)
        << "README.md must show examples/minimal.cpp verbatim";
}

} // namespace
