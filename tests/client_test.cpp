// The client library's frame builder and reply parser, against the shared wire vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/wire_vectors.h"
#include "vartap/client.h"

namespace {

using vartap::BuildRequest;
using vartap::FrameError;
using vartap::ParseReply;
using vartap::ReplyKind;
using vartap::test::SharedVectors;
using vartap::test::WireCase;

std::vector<std::string> Split(const std::string &bytes) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1) {
        fields.push_back(bytes.substr(start, nul - start));
    }
    fields.push_back(bytes.substr(start));
    return fields;
}

bool IsSuccess(ReplyKind kind) {
    return kind == ReplyKind::Meta || kind == ReplyKind::Value || kind == ReplyKind::Ack;
}

// Vectors whose request is an ordinary frame: fields, then the signed checksum and a line feed.
struct Framed {
    const WireCase *wireCase;
    std::string tag;
    std::vector<std::string> fields; // after the tag, without the checksum
};

std::vector<Framed> FramedVectors() {
    std::vector<Framed> framed;
    for (const WireCase &c : SharedVectors().cases) {
        if (c.request.size() < 2 || c.request.back() != '\n') continue;
        std::vector<std::string> fields = Split(c.request.substr(0, c.request.size() - 1));
        if (fields.size() < 3 || fields.size() > 5) continue;
        const std::string body = c.request.substr(0, c.request.size() - 1 - fields.back().size());
        if (fields.back() != std::to_string(vartap::WireChecksum(body))) continue;
        fields.pop_back();
        const std::string tag = fields.front();
        fields.erase(fields.begin());
        framed.push_back({&c, tag, fields});
    }
    return framed;
}

// Requests the client refuses to build (too long, a line feed inside a field) must throw.
TEST(ClientFrames, RebuildEveryOrdinaryVectorRequest) {
    const auto framed = FramedVectors();
    ASSERT_GT(framed.size(), 50u);
    for (const Framed &f : framed) {
        const bool hasLineFeed = f.wireCase->request.find('\n') != f.wireCase->request.size() - 1;
        if (f.wireCase->request.size() > 43 || hasLineFeed) {
            EXPECT_THROW(BuildRequest(f.tag, f.fields), FrameError) << f.wireCase->name;
        } else {
            EXPECT_EQ(BuildRequest(f.tag, f.fields), f.wireCase->request) << f.wireCase->name;
        }
    }
}

TEST(ClientFrames, RefusesWhatCannotBeSent) {
    EXPECT_THROW(BuildRequest("1", {"W", std::string("A\0B", 3), "1"}), FrameError);
    EXPECT_THROW(BuildRequest("1", {"W", "A", "1\n2"}), FrameError);
    EXPECT_THROW(BuildRequest("1\n", {"R", "A"}), FrameError);
    EXPECT_THROW(BuildRequest(std::string(40, 't'), {"R", "A"}), FrameError);
    try {
        BuildRequest(std::string(40, 't'), {"R", "A"});
    } catch (const FrameError &e) {
        EXPECT_NE(std::string(e.what()).find("43"), std::string::npos) << "says the limit";
    }
}

TEST(ClientReplies, ClassifyEveryVectorReply) {
    for (const Framed &f : FramedVectors()) {
        const WireCase &c = *f.wireCase;
        const auto reply = ParseReply(c.reply, f.tag, f.fields.at(0));
        const char letter = c.reply.size() > f.tag.size() + 1 ? c.reply[f.tag.size() + 1] : '\0';
        ReplyKind expected = ReplyKind::Malformed;
        if (c.reply == "INVALID\n")
            expected = ReplyKind::Invalid;
        else if (c.reply == "CHECKSUM_ERROR\n")
            expected = ReplyKind::ChecksumError;
        else if (letter == 'M')
            expected = ReplyKind::Meta;
        else if (letter == 'V')
            expected = ReplyKind::Value;
        else if (letter == 'A')
            expected = ReplyKind::Ack;
        else if (letter == 'E')
            expected = ReplyKind::Error;
        EXPECT_EQ(reply.kind, expected) << c.name << ": " << reply.problem;
        if (expected == ReplyKind::Value) {
            EXPECT_EQ(reply.text, Split(c.reply).at(2)) << c.name;
        }
    }
}

TEST(ClientReplies, FieldsOfEachShape) {
    using namespace std::string_literals;
    auto meta = ParseReply("7\0M\0A\0"
                           "4\0-2311\n"s,
                           "7", "G");
    EXPECT_EQ(meta.kind, ReplyKind::Meta);
    EXPECT_EQ(meta.name, "A");
    EXPECT_EQ(meta.code, 4);
    auto error = ParseReply("7\0E\0Index out of range\0"
                            "26133\n"s,
                            "7", "G");
    EXPECT_EQ(error.kind, ReplyKind::Error);
    EXPECT_EQ(error.text, "Index out of range");
    EXPECT_EQ(ParseReply("1\0A\0"
                         "18290\n"s,
                         "1", "W")
                  .kind,
              ReplyKind::Ack);
    EXPECT_EQ(ParseReply("7\0Mx\0A\0"
                         "4\0-2311\n"s,
                         "7", "Gx")
                  .kind,
              ReplyKind::BadChecksum)
        << "the checksum covers the command suffix";
}

// No damaged or foreign reply is ever taken as success.
TEST(ClientReplies, NeverAcceptDamagedOrForeignReplies) {
    using namespace std::string_literals;
    const std::string good = "1\0V\0"
                             "5\0-5444\n"s;
    ASSERT_EQ(ParseReply(good, "1", "R").kind, ReplyKind::Value);
    for (size_t i = 0; i < good.size(); ++i) {
        for (unsigned char mask : {0x01, 0x02, 0x10, 0x40}) {
            std::string damaged = good;
            damaged[i] = static_cast<char>(damaged[i] ^ mask);
            const auto reply = ParseReply(damaged, "1", "R");
            EXPECT_FALSE(IsSuccess(reply.kind)) << "byte " << i << " ^ " << int(mask);
        }
    }
    for (size_t cut = 0; cut < good.size(); ++cut) {
        EXPECT_EQ(ParseReply(good.substr(0, cut), "1", "R").kind, ReplyKind::Malformed) << cut;
    }
    EXPECT_EQ(ParseReply(good, "2", "R").kind, ReplyKind::ForeignTag);
    EXPECT_EQ(ParseReply(good, "1", "W").kind, ReplyKind::Malformed)
        << "a V does not answer a Write";
    EXPECT_EQ(ParseReply(good, "1", "Rx").kind, ReplyKind::Malformed)
        << "the suffix must come back";
    EXPECT_EQ(ParseReply(good + "x", "1", "R").kind, ReplyKind::Malformed);
}

} // namespace
