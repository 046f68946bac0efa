// The client library: the frame builder and reply parser (against the shared wire vectors), the
// escaping of device text, the tag alphabet, the address grammar, and the device object's
// requests and listing over scripted and real transports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "support/wire_vectors.h"
#include "vartap/client.h"
#include "vartap/device.h"
#include "vartap/sampler.h"
#include "vartap/tags.h"

namespace {

using vartap::BuildRequest;
using vartap::FrameError;
using vartap::ParseReply;
using vartap::ReplyKind;
using vartap::test::SharedVectors;
using vartap::test::SplitFields;
using vartap::test::WireCase;

// The kinds that carry a good answer to a Get, a Read and a Write, in that order. The damage test
// below uses it to tell a wrongly accepted reply from one that was rejected in whatever way.
bool IsSuccess(ReplyKind kind) {
    return kind == ReplyKind::Meta || kind == ReplyKind::Value || kind == ReplyKind::Ack;
}

// Vectors whose request is an ordinary frame: fields, then the signed checksum and a line feed.
struct Framed {
    // Points into the shared vectors and owns nothing, so a Framed is usable only as long as those
    // vectors are.
    const WireCase *wireCase;
    std::string tag;
    std::vector<std::string> fields; // after the tag, without the checksum
};

// Picks out the vectors the client itself could have built, by taking each request apart and
// checking its sum. Requests that are malformed on purpose drop out here, since BuildRequest has
// no way to produce them.
std::vector<Framed> FramedVectors() {
    std::vector<Framed> framed;
    for (const WireCase &c : SharedVectors().cases) {
        if (c.request.size() < 2 || c.request.back() != '\n') continue;
        std::vector<std::string> fields = SplitFields(c.request.substr(0, c.request.size() - 1));
        // With the tag and the checksum counted, a request has three to five fields: a Read has
        // four (tag, R, name, sum) and a Write five.
        if (fields.size() < 3 || fields.size() > 5) continue;
        // Cuts off the line feed and the checksum text but keeps the NUL before it, because the
        // sum covers that NUL. A 12-byte request with a five-digit sum leaves 12 - 1 - 5 = 6
        // bytes.
        const std::string body = c.request.substr(0, c.request.size() - 1 - fields.back().size());
        // Compares text and not numbers, so a right sum in an unusual spelling is dropped too;
        // BuildRequest would never reproduce it byte for byte.
        if (fields.back() != std::to_string(vartap::WireChecksum(body))) continue;
        fields.pop_back();
        const std::string tag = fields.front();
        // The tag was copied out first. What remains begins with the command, the layout
        // BuildRequest takes next to the tag.
        fields.erase(fields.begin());
        framed.push_back({&c, tag, fields});
    }
    return framed;
}

// Requests the client refuses to build (too long, a line feed inside a field) must throw.
TEST(ClientFrames, RebuildEveryOrdinaryVectorRequest) {
    const auto framed = FramedVectors();
    // Without this floor, a filter that dropped every vector would let the loop pass with nothing
    // checked.
    ASSERT_GT(framed.size(), 50u);
    for (const Framed &f : framed) {
        // True when the first line feed is not the last byte, that is, when one sits inside a
        // field. The split by NUL above does not notice that.
        const bool hasLineFeed = f.wireCase->request.find('\n') != f.wireCase->request.size() - 1;
        // The client's limit is 43 bytes for the whole frame, line feed included. Some vectors are
        // longer than that, so for them a refusal is the right outcome.
        if (f.wireCase->request.size() > 43 || hasLineFeed) {
            EXPECT_THROW(BuildRequest(f.tag, f.fields), FrameError) << f.wireCase->name;
        } else {
            EXPECT_EQ(BuildRequest(f.tag, f.fields), f.wireCase->request) << f.wireCase->name;
        }
    }
}

// A NUL inside a field would be read as a field separator and a line feed would end the frame
// early, so both are refused before sending. The 40-character tag is too long on its own: 40 + 1 +
// 2 + 2 is already 45 bytes before any checksum.
TEST(ClientFrames, RefusesWhatCannotBeSent) {
    EXPECT_THROW(BuildRequest("1", {"W", std::string("A\0B", 3), "1"}), FrameError);
    EXPECT_THROW(BuildRequest("1", {"W", "A", "1\n2"}), FrameError);
    EXPECT_THROW(BuildRequest("1\n", {"R", "A"}), FrameError);
    EXPECT_THROW(BuildRequest(std::string(40, 't'), {"R", "A"}), FrameError);
    // Repeats the call above just to look at the message. If nothing were thrown, this block would
    // check nothing, but the expectation before it would already have failed.
    try {
        BuildRequest(std::string(40, 't'), {"R", "A"});
    } catch (const FrameError &e) {
        EXPECT_NE(std::string(e.what()).find("43"), std::string::npos) << "says the limit";
    }
}

// Derives the expected kind from the raw bytes, independently of the parser, and compares. The
// parser also gets the tag and the command of the request, because a reply is judged against what
// was asked.
TEST(ClientReplies, ClassifyEveryVectorReply) {
    for (const Framed &f : FramedVectors()) {
        const WireCase &c = *f.wireCase;
        const auto reply = ParseReply(c.reply, f.tag, f.fields.at(0));
        // The letter follows the tag and its NUL, so for the tag "1" it is byte 2. A reply too
        // short to have that byte gives NUL, which matches no kind and leaves Malformed.
        const char letter = c.reply.size() > f.tag.size() + 1 ? c.reply[f.tag.size() + 1] : '\0';
        ReplyKind expected = ReplyKind::Malformed;
        // The two untagged replies have to be tested before the letter. With a one-character tag,
        // byte 2 of "INVALID" is a V, and the text would pass for a value.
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
        else if (letter == 'T')
            expected = ReplyKind::Row;
        else if (letter == 'S')
            expected = ReplyKind::Table;
        EXPECT_EQ(reply.kind, expected) << c.name << ": " << reply.problem;
        if (expected == ReplyKind::Value) {
            EXPECT_EQ(reply.text, SplitFields(c.reply).at(2)) << c.name;
        }
    }
}

TEST(ClientReplies, FieldsOfEachShape) {
    using namespace std::string_literals;
    // The literals are split after \0 wherever a digit follows, since "\04" would be read as a
    // single octal escape. The s suffix keeps the embedded NULs, which a conversion from a char
    // pointer would cut at.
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
    // The sum here is the one that fits the reply without the x. The suffix matches the request,
    // so the checksum is the one thing wrong and the kind is BadChecksum and not Malformed.
    EXPECT_EQ(ParseReply("7\0Mx\0A\0"
                         "4\0-2311\n"s,
                         "7", "Gx")
                  .kind,
              ReplyKind::BadChecksum)
        << "the checksum covers the command suffix";
}

// The describe replies' numbers, each checked whole and in range.
TEST(ClientReplies, DescribeReplies) {
    using namespace std::string_literals;
    // The fields after T are, in order, the row's index, type, width, maximum length and code.
    // They are given different numbers wherever possible, so that two swapped fields would show.
    const auto row = ParseReply("1\0T\0"
                                "6\0"
                                "144\0"
                                "4\0"
                                "0\0"
                                "7\0"
                                "1776\n"s,
                                "1", "D");
    ASSERT_EQ(row.kind, ReplyKind::Row) << row.problem;
    EXPECT_EQ(row.index, 6);
    EXPECT_EQ(row.type, 144);
    EXPECT_EQ(row.width, 4);
    EXPECT_EQ(row.maxLength, 0);
    EXPECT_EQ(row.code, 7);
    // The other answer to a describe: the number of rows and the table's fingerprint, which is an
    // unsigned 32-bit number.
    const auto table = ParseReply("7\0S\0"
                                  "1\0"
                                  "704434348\0"
                                  "19346\n"s,
                                  "7", "D");
    ASSERT_EQ(table.kind, ReplyKind::Table) << table.problem;
    EXPECT_EQ(table.rows, 1);
    EXPECT_EQ(table.fingerprint, 704434348u);
    // One fault each: a type of 256, one past what eight bits hold; a row without its code; a
    // fingerprint of 4294967296, one past the largest 32-bit number; and a row count with a
    // leading zero.
    for (const std::string &body : {"1\0T\0"
                                    "6\0"
                                    "256\0"
                                    "4\0"
                                    "0\0"
                                    "7\0"s,
                                    "1\0T\0"
                                    "6\0"
                                    "144\0"
                                    "4\0"
                                    "0\0"s,
                                    "7\0S\0"
                                    "1\0"
                                    "4294967296\0"s,
                                    "7\0S\0"
                                    "01\0"
                                    "5\0"s}) {
        // The sum is computed afresh for each bad body, so the checksum holds and the refusal can
        // only come from the fields.
        const std::string bytes = body + std::to_string(vartap::WireChecksum(body)) + "\n";
        // Each body begins with a one-character tag, so its first byte is the tag to expect.
        EXPECT_EQ(ParseReply(bytes, body.substr(0, 1), "D").kind, ReplyKind::Malformed)
            << vartap::test::Visible(bytes);
    }
    EXPECT_EQ(ParseReply("7\0S\0"
                         "1\0"
                         "704434348\0"
                         "19346\n"s,
                         "7", "G")
                  .kind,
              ReplyKind::Malformed)
        << "S answers D only";
}

// No damaged or foreign reply is ever taken as success.
TEST(ClientReplies, NeverAcceptDamagedOrForeignReplies) {
    using namespace std::string_literals;
    const std::string good = "1\0V\0"
                             "5\0-5444\n"s;
    // Sets the starting point: the undamaged reply is accepted, so each refusal below is due to
    // the damage.
    ASSERT_EQ(ParseReply(good, "1", "R").kind, ReplyKind::Value);
    for (size_t i = 0; i < good.size(); ++i) {
        // Flips one bit at a time, four in each of the 12 bytes, 48 damaged replies in all. Which
        // kind comes back depends on the byte hit: flipping the lowest bit of the tag "1" makes it
        // "0", another request's tag, while a hit on the value breaks the sum. The check asks only
        // that none counts as success.
        for (unsigned char mask : {0x01, 0x02, 0x10, 0x40}) {
            std::string damaged = good;
            damaged[i] = static_cast<char>(damaged[i] ^ mask);
            const auto reply = ParseReply(damaged, "1", "R");
            EXPECT_FALSE(IsSuccess(reply.kind)) << "byte " << i << " ^ " << int(mask);
        }
    }
    // Runs over every shorter prefix, the empty one included. All of them lack the final line
    // feed.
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

namespace {

using namespace std::string_literals;

// A reply with `fields` after the tag and a checksum that verifies.
std::string Signed(const std::string &tag, const std::vector<std::string> &fields) {
    // The tag and each field are followed by a NUL, the last one included, and the sum covers all
    // of it. Signed("1", {"V", "5"}) gives 1, NUL, V, NUL, 5, NUL, then -5444 and a line feed.
    std::string body = tag + '\0';
    for (const std::string &field : fields)
        body += field + '\0';
    return body + std::to_string(vartap::WireChecksum(body)) + "\n";
}

// Binds `fd` to a free loopback port; returns the port, or 0 when the bind failed.
uint16_t BindLoopback(int fd) {
    // Zeroed, so the port is 0 and the kernel picks a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return 0;
    // Goes in as the size of the buffer and comes back as the size of the address, so it has to be
    // set before the call.
    socklen_t length = sizeof address;
    // Asks for the port that bind chose; it is in network byte order until ntohs turns it round.
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// Issue: a code field of "-", "--5" or a number past int made stoi throw out of the parser
// (the tool aborted with status 134); "1-2" and "5-" were taken as 1 and 5.
TEST(ClientReplies, GetCodeIsParsedWholeAndInRange) {
    // The code is a signed 8-bit number in its one plain spelling. Both ends of the range are
    // taken (-128 and 127), the numbers just past them are not, and neither are leading zeros,
    // "-0", plus signs, spaces or hex.
    const struct {
        const char *code;
        bool good;
        int value;
    } cases[] = {
        {"4", true, 4},           {"0", true, 0},     {"-1", true, -1},  {"127", true, 127},
        {"-128", true, -128},     {"-", false, 0},    {"--5", false, 0}, {"99999999999", false, 0},
        {"2147483648", false, 0}, {"1-2", false, 0},  {"5-", false, 0},  {"", false, 0},
        {"128", false, 0},        {"-129", false, 0}, {" 5", false, 0},  {"5 ", false, 0},
        {"05", false, 0},         {"-0", false, 0},   {"+5", false, 0},  {"0x5", false, 0},
    };
    for (const auto &c : cases) {
        // Signed gives the reply a right checksum, so a refusal can only be about the code field.
        const auto reply = ParseReply(Signed("7", {"M", "A", c.code}), "7", "G");
        if (c.good) {
            EXPECT_EQ(reply.kind, ReplyKind::Meta) << c.code;
            EXPECT_EQ(reply.code, c.value) << c.code;
        } else {
            EXPECT_EQ(reply.kind, ReplyKind::Malformed) << c.code;
            // The problem text has to name the code, which shows that the reply was refused for
            // the intended reason.
            EXPECT_NE(reply.problem.find("code"), std::string::npos) << c.code;
        }
    }
}

TEST(ClientReplies, ChecksumFieldIsParsedWholeAndInRange) {
    const std::string body = "7\0V\0"
                             "5\0"s;
    const int sum = vartap::WireChecksum(body);
    // The plain spelling is accepted, so the loop below differs from a good reply in the checksum
    // field alone.
    EXPECT_EQ(ParseReply(body + std::to_string(sum) + "\n", "7", "R").kind, ReplyKind::Value);
    // The same number spelled otherwise, or out of range as a signed 16-bit value.
    for (const std::string &field :
         {"+" + std::to_string(sum), " " + std::to_string(sum), std::to_string(sum) + " ",
          std::to_string(sum + 65536), std::to_string(sum - 65536), "--1"s, "-"s, ""s}) {
        // Adding or taking away 65536 leaves the low 16 bits as they were, so a parser that cut
        // the number to 16 bits would take these for right. Whether the outcome is Malformed or
        // BadChecksum is left open; it just must not be a value.
        EXPECT_NE(ParseReply(body + field + "\n", "7", "R").kind, ReplyKind::Value) << field;
    }
}

// Issue: the demo server's empty answer was reported as "does not end with a line feed".
TEST(ClientReplies, EmptyDatagramHasItsOwnMessage) {
    const auto reply = ParseReply("", "7", "R");
    // An empty datagram also lacks a line feed, so the parser has to look for emptiness first to
    // give the better message.
    EXPECT_EQ(reply.kind, ReplyKind::Malformed);
    EXPECT_NE(reply.problem.find("empty datagram"), std::string::npos) << reply.problem;
    EXPECT_EQ(reply.problem.find("line feed"), std::string::npos) << reply.problem;
}

// Well-formed UTF-8 passes unchanged, here with characters of two, three and four bytes. Control
// characters and bytes that are not UTF-8 become \x and two hex digits, with short forms for NUL
// and line feed. The backslash is doubled, so a text that already contains "\x1b" as four
// characters cannot be confused with an escaped ESC byte.
TEST(ClientText, EscapeTextTable) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text 123", "plain text 123"},
        {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
         "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\\b", "a\\\\b"},
        {"a\0b"s, "a\\0b"},
        {"a\nb", "a\\nb"},
        {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        {"\r\t\x7f", "\\x0d\\x09\\x7f"},
        {"\xc2\x9b"
         "31m",
         "\\xc2\\x9b31m"},                            // C1 CSI, as UTF-8
        {"\xc2\xa0", "\xc2\xa0"},                     // U+00A0 is printable
        {"\xff\xfe", "\\xff\\xfe"},                   // not UTF-8
        {"\xc3", "\\xc3"},                            // cut short
        {"\xc0\xaf", "\\xc0\\xaf"},                   // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // past U+10FFFF
        {"\xe2\x82", "\\xe2\\x82"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vartap::EscapeText(c.in), c.out) << vartap::EscapeText(c.in);
    }
    EXPECT_TRUE(vartap::IsUtf8("h\xc3\xa9llo"));
    // NUL is valid UTF-8, although EscapeText still escapes it: being well-formed and being
    // printable are separate questions.
    EXPECT_TRUE(vartap::IsUtf8("a\0b"s));
    for (const char *bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        EXPECT_FALSE(vartap::IsUtf8(bad)) << vartap::EscapeText(bad);
    }
}

// Every escaped text is printable ASCII or UTF-8 without controls, and differs from another's.
TEST(ClientText, EscapeTextOfEveryByteIsSafeAndDistinct) {
    // Holds the results so far, so each new one is compared with all before it. Two bytes with the
    // same escaped text would be indistinguishable in the output.
    std::vector<std::string> seen;
    for (int c = 0; c < 256; ++c) {
        // A byte from 0x80 up is never valid UTF-8 by itself, so it is escaped as well. That is
        // why plain printable ASCII can be demanded for all 256.
        const std::string escaped = vartap::EscapeText(std::string(1, static_cast<char>(c)));
        for (unsigned char e : escaped)
            EXPECT_TRUE(e >= 0x20 && e < 0x7F) << c;
        for (const std::string &other : seen)
            EXPECT_NE(escaped, other) << c;
        seen.push_back(escaped);
    }
}

// A transport whose replies the test scripts: each Send takes the next answer list, which
// Receive hands out in order, then nothing.
class ScriptedTransport : public vartap::Transport {
  public:
    // answer(frame, sendIndex): the replies to the `sendIndex`-th request.
    explicit ScriptedTransport(
        std::function<std::vector<std::string>(const std::string &, int)> answer)
        : answer_(std::move(answer)) {}
    // Replies come as whole datagrams here, not as a stream of bytes.
    bool IsByteLink() const override { return false; }
    std::string Address() const override { return "script://"; }
    // Empties the queue as a real link would, so a reply left over from an earlier request cannot
    // answer the next one. The count lets the tests see when this was done.
    void Discard() override {
        ++discards;
        waiting_.clear();
    }
    // Records the frame and the number of discards so far, then asks the script for the replies to
    // this send.
    void Send(const std::string &frame) override {
        sent.push_back(frame);
        discardsBeforeSend.push_back(discards);
        // The frame has already been added to the list, hence the minus one: the first send has
        // index 0.
        for (const std::string &reply : answer_(frame, static_cast<int>(sent.size()) - 1)) {
            waiting_.push_back(reply);
        }
    }
    // The deadline is ignored: with nothing waiting, it reports silence at once. Tests that script
    // a timeout thus take no real time, however many retries they allow.
    std::optional<std::string> Receive(vartap::Clock::time_point) override {
        if (waiting_.empty()) return std::nullopt;
        std::string reply = waiting_.front();
        waiting_.erase(waiting_.begin());
        return reply;
    }
    std::vector<std::string> sent;
    // One entry per send, in step with the list of frames.
    std::vector<int> discardsBeforeSend;
    int discards = 0;

  private:
    std::function<std::vector<std::string>(const std::string &, int)> answer_;
    std::vector<std::string> waiting_;
};

// The tag is everything before the first NUL: for 7, NUL, R, NUL and so on it is "7". Without a
// NUL, find gives npos and the whole text is returned.
std::string TagOf(const std::string &frame) { return frame.substr(0, frame.find('\0')); }

// Issue: after line noise the device's CHECKSUM_ERROR was the answer; it is resent once, and that
// resend counts against the retries.
TEST(ClientExchange, ChecksumErrorIsResentOnceWithinTheRetries) {
    for (int retries : {0, 1, 3}) {
        // The first send gets the device's CHECKSUM_ERROR, later ones a proper value that carries
        // the tag of the request just sent.
        ScriptedTransport link([](const std::string &frame, int n) -> std::vector<std::string> {
            if (n == 0) return {"CHECKSUM_ERROR\n"};
            return {Signed(TagOf(frame), {"V", "5"})};
        });
        // The options are the timeout, the number of retries and a fixed tag; with no fixed tag
        // the client picks its own.
        vartap::Device client(link, {std::chrono::milliseconds(10), retries, std::nullopt});
        const auto reply = client.Read("A");
        ASSERT_TRUE(reply);
        // With no retries left, the error itself is handed back as the reply. With one or more,
        // the single resend brings the value, and with three the unused ones are not spent.
        EXPECT_EQ(reply->kind, retries == 0 ? ReplyKind::ChecksumError : ReplyKind::Value)
            << retries;
        EXPECT_EQ(link.sent.size(), retries == 0 ? 1u : 2u);
    }
    ScriptedTransport always(
        [](const std::string &, int) -> std::vector<std::string> { return {"CHECKSUM_ERROR\n"}; });
    vartap::Device client(always, {std::chrono::milliseconds(10), 5, std::nullopt});
    EXPECT_EQ(client.Read("A")->kind, ReplyKind::ChecksumError);
    EXPECT_EQ(always.sent.size(), 2u) << "resent once, not until the retries run out";
}

TEST(ClientExchange, SilenceIsResentUpToTheRetriesAndEachSendFollowsADiscard) {
    ScriptedTransport silent(
        [](const std::string &, int) -> std::vector<std::string> { return {}; });
    // Two retries mean up to three sends, the first one included.
    vartap::Device client(silent, {std::chrono::milliseconds(10), 2, std::nullopt});
    EXPECT_FALSE(client.Read("A"));
    ASSERT_EQ(silent.sent.size(), 3u);
    // The counts 1, 2, 3 mean that exactly one discard came before each send, resends included. A
    // late reply to an earlier try is thus cleared away before the next one goes out.
    EXPECT_EQ(silent.discardsBeforeSend, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(silent.sent[0], silent.sent[2]) << "a resend is the same request";
}

// Issue: a reply with another tag (a late one, or another peer's) is never the answer, and each
// request gets a one-character tag, a fresh one each time.
TEST(ClientExchange, ForeignTagsAreSkippedAndTagsAreOneCharacter) {
    // Both replies have a valid checksum, so the tag alone tells them apart. The stale one has an
    // extra x in front and arrives first, which means the client must read on past it.
    ScriptedTransport link([](const std::string &frame, int) -> std::vector<std::string> {
        return {Signed("x" + TagOf(frame), {"V", "stale"}), Signed(TagOf(frame), {"V", "fresh"})};
    });
    vartap::Device client(link, {std::chrono::milliseconds(10), 0, std::nullopt});
    std::vector<std::string> tags;
    // Seventy rounds are more than the 62 symbols, so the tags wrap round once on the way.
    for (int i = 0; i < 70; ++i) {
        const auto reply = client.Read("A");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->text, "fresh");
        tags.push_back(TagOf(link.sent.back()));
        EXPECT_EQ(tags.back().size(), 1u);
        EXPECT_TRUE(vartap::TagNumber(tags.back())) << tags.back();
        if (i > 0) {
            // Compares neighbours only, since after 62 requests a tag has to come back.
            EXPECT_NE(tags[i], tags[i - 1]);
        }
    }
}

// The tag alphabet is one order for every user of it (the Python package holds the same).
TEST(Tags, OneAlphabetInOneOrderAndNumbersRoundTrip) {
    // The symbols are in ascending ASCII order: digits, upper case, lower case. The order check
    // below depends on this.
    EXPECT_STREQ(vartap::kTagAlphabet,
                 "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    for (size_t width = 1; width <= 2; ++width) {
        // One character counts 62 tags and two count 62 * 62 = 3844; both ranges are walked in
        // full.
        const size_t count = width == 1 ? 62 : 62 * 62;
        std::string previous;
        for (size_t n = 0; n < count; ++n) {
            const std::string tag = vartap::TagText(n, width);
            ASSERT_EQ(tag.size(), width);
            // TagNumber undoes TagText, so each number survives the trip to text and back.
            EXPECT_EQ(vartap::TagNumber(tag), n) << tag;
            if (n > 0) {
                // Plain string comparison follows the numbers because the alphabet ascends and all
                // tags of one pass have the same width.
                EXPECT_LT(previous, tag) << "in alphabet order";
            }
            previous = tag;
        }
    }
    // Every character of "12345" is in the alphabet, so that one is refused for its length. The
    // others are empty or hold a character outside the alphabet.
    for (const char *bad : {"", "-", "a b", "\xc3\xa9", "12345", "a\n"})
        EXPECT_FALSE(vartap::TagNumber(bad)) << bad;
}

TEST(Tags, TagCycleGoesRoundAllSymbols) {
    // Starts on the last symbol. Next moves on before it hands out a tag, so the first one is "0"
    // and two full rounds give the alphabet twice.
    vartap::TagCycle cycle(61);
    std::string seen;
    for (size_t i = 0; i < 2 * vartap::kTagSymbols; ++i)
        seen += cycle.Next();
    EXPECT_EQ(seen, std::string(vartap::kTagAlphabet) + vartap::kTagAlphabet);
}

struct GoodAddress {
    const char *text;
    const char *canonical;
};

// The canonical form spells out what was left to a default and drops what equals one: a missing
// UDP port becomes 10000, while a baud rate of 115200 disappears from the text.
TEST(Addresses, ParseToTheirCanonicalForm) {
    for (const GoodAddress &c : {
             GoodAddress{"udp://localhost", "udp://localhost:10000"},
             GoodAddress{"udp://127.0.0.1:7", "udp://127.0.0.1:7"},
             GoodAddress{"udp://[::1]:5", "udp://[::1]:5"},
             GoodAddress{"udp://[fe80::1]", "udp://[fe80::1]:10000"},
             GoodAddress{"serial:///dev/ttyUSB0", "serial:///dev/ttyUSB0"},
             GoodAddress{"serial:///dev/ttyUSB0?baud=9600", "serial:///dev/ttyUSB0?baud=9600"},
             GoodAddress{"serial:///dev/ttyS1?baud=115200", "serial:///dev/ttyS1"},
         }) {
        const vartap::Address address = vartap::ParseAddress(c.text);
        EXPECT_EQ(address.ToString(), c.canonical) << c.text;
        // Parsing a canonical text gives the same text again, so canonical forms can be compared
        // to tell whether two addresses are the same.
        EXPECT_EQ(vartap::ParseAddress(address.ToString()).ToString(), c.canonical);
    }
    const vartap::Address serial = vartap::ParseAddress("serial:///dev/pts/3?baud=9600");
    EXPECT_EQ(serial.kind, vartap::Address::Kind::Serial);
    EXPECT_EQ(serial.path, "/dev/pts/3");
    EXPECT_EQ(serial.baud, 9600);
}

struct BadAddress {
    const char *text;
    const char *message; // a part of the one-line error
};

TEST(Addresses, BadOnesAreRefusedWithOneLineNamingTheFault) {
    for (const BadAddress &c : {
             BadAddress{"tcp://h:1", "use udp://"},
             BadAddress{"h:1", "use udp://"},
             BadAddress{"udp://h:0", "the port must be a number from 1 to 65535, not '0'"},
             BadAddress{"udp://h:70000", "not '70000'"},
             BadAddress{"udp://h:1x", "not '1x'"},
             BadAddress{"udp://h:", "not ''"},
             BadAddress{"udp://h:+1", "not '+1'"},
             BadAddress{"udp://::1", "in brackets"},
             BadAddress{"udp://[::1", "no ']'"},
             BadAddress{"udp://[::1]x", "expected ':PORT'"},
             BadAddress{"udp://[host]:1", "not an IPv6 address"},
             BadAddress{"udp://", "not a host name"},
             BadAddress{"udp://a/b", "not a host name"},
             BadAddress{"udp://\x1b[2J", "\\x1b"},
             BadAddress{"serial://dev/tty", "absolute path"},
             BadAddress{"serial:///dev/tty?speed=9600", "?baud=N"},
             BadAddress{"serial:///dev/tty?baud=50", "'50' is not one the line can be set to"},
             BadAddress{"serial:///dev/tty?baud=", "baud rate ''"},
             BadAddress{"serial:///dev/t#1", "'#'"},
         }) {
        try {
            vartap::ParseAddress(c.text);
            ADD_FAILURE() << c.text << " was taken";
        } catch (const vartap::AddressError &error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
            // The address with an ESC byte in it is quoted in its own error, so the message must
            // hold the escaped form; printed raw, it could drive the user's terminal.
            EXPECT_EQ(message.find('\x1b'), std::string::npos) << "escaped: " << message;
        }
    }
}

// What is typed at the command line may be looser than a full address. A bare "::1" is taken here
// as a host with the default port, though the full form insists on brackets, and a serial path
// need not be absolute.
TEST(Addresses, ShortFormsOfTheTools) {
    for (const GoodAddress &c : {
             GoodAddress{"127.0.0.1", "udp://127.0.0.1:10000"},
             GoodAddress{"localhost:7", "udp://localhost:7"},
             GoodAddress{"[::1]:5", "udp://[::1]:5"},
             GoodAddress{"::1", "udp://[::1]:10000"},
             GoodAddress{"fe80::1", "udp://[fe80::1]:10000"},
         }) {
        EXPECT_EQ(vartap::UdpShortForm(c.text).ToString(), c.canonical) << c.text;
    }
    for (const char *bad : {"", ":10000", "h:", "h:0", "h:65536", "h:abc", "h:10000x", "[::1"}) {
        EXPECT_THROW(vartap::UdpShortForm(bad), vartap::AddressError) << bad;
    }
    EXPECT_EQ(vartap::SerialShortForm("/dev/pts/3", 9600).ToString(),
              "serial:///dev/pts/3?baud=9600");
    EXPECT_EQ(vartap::SerialShortForm("tty0").path, "tty0") << "a relative path is the user's";
    EXPECT_THROW(vartap::SerialShortForm(""), vartap::AddressError);
    EXPECT_THROW(vartap::SerialShortForm("/dev/tty", 50), vartap::AddressError);
}

TEST(Addresses, ListenersMayAskForAnyPort) {
    // The 0 is the lowest port allowed. A listener may bind port 0 to get a free one, whereas the
    // last check shows that 0 is refused when the argument is left out.
    const auto any = vartap::ParseHostPort("127.0.0.1:0", "--listen", 0);
    EXPECT_EQ(any.host, "127.0.0.1");
    EXPECT_EQ(any.port, 0);
    // No port at all gives an empty optional, which the caller can tell from an explicit 0.
    EXPECT_FALSE(vartap::ParseHostPort("[::1]", "--listen", 0).port);
    EXPECT_THROW(vartap::ParseHostPort("127.0.0.1:0", "--udp"), vartap::AddressError);
}

// A table served by script: Get N answers rows[N] (nothing for an empty text: no answer).
std::vector<std::string> TableAnswer(const std::vector<std::string> &rows,
                                     const std::string &frame) {
    // Without the line feed, a Get splits into tag, command, index and checksum, so the index is
    // field 2.
    const std::vector<std::string> fields = SplitFields(frame.substr(0, frame.size() - 1));
    const size_t index = std::stoul(fields.at(2));
    const std::string tag = TagOf(frame);
    // The device's way of saying that the table has ended; the listing relies on this error to
    // stop.
    if (index >= rows.size()) return {Signed(tag, {"E", "Index out of range"})};
    const std::string &row = rows[index];
    if (row.empty()) return {};
    if (row == "INVALID") return {"INVALID\n"};
    // A row written as "E:text" is refused with that text, so "E:too long" gives an error reply
    // saying "too long".
    if (row.rfind("E:", 0) == 0) return {Signed(tag, {"E", row.substr(2)})};
    // Right tag and letter, but no code and no proper sum. It reaches the client as an answer to
    // its own request and still cannot be parsed.
    if (row == "corrupt") return {tag + std::string("\0M\0", 3) + "x\n"};
    return {Signed(tag, {"M", row, "1"})};
}

// Issue: the listing ended at the first row the device refused; it goes on past one, reporting
// it, and whoever lists says what ends it.
TEST(DeviceList, GoesOnPastARefusedRowAndEndsAtTheEndOfTheTable) {
    const std::vector<std::string> rows = {"a", "INVALID", "E:too long", "", "corrupt", "b"};
    // The lambda refers to rows, so rows has to live as long as the link does.
    ScriptedTransport link([&](const std::string &frame, int) { return TableAnswer(rows, frame); });
    // No retries: the silent row then costs a single send, and the total of seven below holds.
    vartap::Device device(link, {std::chrono::milliseconds(10), 0, std::nullopt});
    std::vector<std::string> seen;
    EXPECT_TRUE(device.List([&](const vartap::ListedRow &row) {
        // Each row adds one text to the list, so the size is the index expected next. A row
        // skipped or reported twice would break the match.
        EXPECT_EQ(row.index, static_cast<int>(seen.size()));
        // The order of the questions matters: a silent row has no reply, so this is asked before
        // the reply's kind is read.
        seen.push_back(row.IsEntry()     ? "entry " + row.reply->name
                       : row.IsRefused() ? "refused"
                       : !row.reply      ? "silent"
                                         : vartap::KindName(row.reply->kind));
        return true;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"entry a", "refused", "refused", "silent",
                                              vartap::KindName(ReplyKind::Malformed), "entry b"}));
    EXPECT_EQ(link.sent.size(), 7u) << "six rows and the Get that ends the table";

    int calls = 0;
    // The first row is an entry and the callback asks for more; the second is refused, so it
    // returns false and ends the listing. Hence two calls, and false from List where a table read
    // to its end gives true.
    EXPECT_FALSE(device.List([&](const vartap::ListedRow &row) {
        ++calls;
        return row.IsEntry();
    })) << "onRow ends it";
    EXPECT_EQ(calls, 2);
}

TEST(DeviceList, AnEmptyTableAndAFullOne) {
    // The two extremes: an empty table needs one Get to find that out, and a full one has 256
    // rows.
    for (const size_t size : {size_t{0}, size_t{256}}) {
        const std::vector<std::string> rows(size, "n");
        ScriptedTransport link(
            [&](const std::string &frame, int) { return TableAnswer(rows, frame); });
        vartap::Device device(link, {std::chrono::milliseconds(10), 0, std::nullopt});
        int entries = 0;
        EXPECT_TRUE(device.List([&](const vartap::ListedRow &row) {
            entries += row.IsEntry();
            return true;
        }));
        EXPECT_EQ(entries, static_cast<int>(size));
        // Index 255 is the highest, so after a full table no further Get is sent to look for the
        // end. That gives 256 sends, not 257.
        EXPECT_EQ(link.sent.size(), size == 0 ? 1u : 256u) << "never past index 255";
    }
}

// A link on which nothing ever answers: each Receive waits until its deadline.
class SilentTransport : public vartap::Transport {
  public:
    bool IsByteLink() const override { return false; }
    std::string Address() const override { return "silent://"; }
    void Discard() override {}
    void Send(const std::string &) override { sends.push_back(vartap::Clock::now()); }
    std::optional<std::string> Receive(vartap::Clock::time_point deadline) override {
        // Real time passes here, unlike in ScriptedTransport, so that the test can measure how
        // long the client waits.
        std::this_thread::sleep_until(deadline);
        return std::nullopt;
    }
    std::vector<vartap::Clock::time_point> sends;
};

// Issue: a dead device cost every request its whole timeout times its tries; with a deadline no
// try waits past it, however many retries are left.
TEST(DeviceRequest, NoTryWaitsPastTheDeadline) {
    SilentTransport link;
    vartap::Device device(link, {std::chrono::milliseconds(100), 10, std::nullopt});
    const auto start = vartap::Clock::now();
    // With 100 ms per try, sends go out at about 0, 100 and 200 ms, and the third wait is cut to
    // the 50 ms left. That is three sends, or two on a slow machine.
    EXPECT_FALSE(device.Read("a", start + std::chrono::milliseconds(250)));
    const auto took = vartap::Clock::now() - start;
    // A little under 250 ms, to leave room for clock and scheduling tolerance.
    EXPECT_GE(took, std::chrono::milliseconds(240));
    EXPECT_LT(took, std::chrono::milliseconds(600)) << "not 11 tries of 100 ms";
    EXPECT_GE(link.sends.size(), 2u);
    EXPECT_LE(link.sends.size(), 3u);
    link.sends.clear();
    EXPECT_FALSE(device.Read("a", start)) << "a deadline already past";
    EXPECT_TRUE(link.sends.empty()) << "sends nothing";
}

// A small device for the one-shot requests: a Read of `a` gives how often `a` was read, a Read of
// `fn` runs a function (each Read runs it once), a Write is acknowledged and kept, except one of
// `silent`, which is never answered. Served over UDP or over a byte link, from its own thread.
class TinyDevice {
  public:
    explicit TinyDevice(bool byteLink) {
        if (byteLink) {
            int fds[2];
            // The checks in this constructor are the non-fatal kind because a fatal one returns
            // from the function, which a constructor does not allow.
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            // One end of the pair goes to the client's link, the other is kept as the device's
            // side.
            link_ = vartap::SerialOnDescriptor(fds[0]);
            fd_ = fds[1];
        } else {
            fd_ = socket(AF_INET, SOCK_DGRAM, 0);
            const uint16_t port = BindLoopback(fd_);
            EXPECT_NE(port, 0);
            link_ = vartap::OpenUdp("127.0.0.1", port);
        }
        // Started in the body and last, when the descriptor is open and all members are built,
        // even those declared below the thread. Serve uses the mutex and the logs from its first
        // request on.
        serving_ = std::thread([this, byteLink] { Serve(byteLink); });
    }
    // The order matters: the thread is told to stop and joined before the descriptor is closed,
    // otherwise it could still poll a number that no longer belongs to it.
    ~TinyDevice() {
        stop_ = true;
        serving_.join();
        close(fd_);
    }
    vartap::Transport &link() { return *link_; }
    // What the device was asked, in order: "R a", "W b 7", ...
    std::vector<std::string> Log() {
        // Returns a copy made under the lock, because the serving thread may be adding to the log
        // at the same moment.
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    std::vector<std::string> Tags(const std::string &request) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> tags;
        for (size_t i = 0; i < log_.size(); ++i) {
            // The two lists run in parallel: the tag at index i belongs to the request at index i.
            if (log_[i] == request) tags.push_back(tags_[i]);
        }
        return tags;
    }

  private:
    std::optional<std::string> Answer(const std::string &frame) {
        const std::vector<std::string> f = SplitFields(frame.substr(0, frame.size() - 1));
        // Tag, command, name and checksum are the least a request can have; a fifth field is the
        // value of a Write.
        if (f.size() < 4) return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex_);
        std::string entry = f[1] + " " + f[2];
        if (f.size() == 5) entry += " " + f[3];
        // Both lists grow under one lock, which keeps their indices in step. A request is logged
        // before it is decided whether to answer it, so unanswered ones are seen too.
        log_.push_back(entry);
        tags_.push_back(f[0]);
        // The map starts a new name at 0, so its first Read answers "1". A function read twice by
        // mistake would answer "2".
        if (f[1] == "R") return Signed(f[0], {"V", std::to_string(++reads_[f[2]])});
        if (f[1] == "W" && f[2] != "silent") return Signed(f[0], {"A"});
        return std::nullopt;
    }
    void Serve(bool byteLink) {
        std::string pending;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // Wakes at least every 20 ms to look at the stop flag, so the destructor's join does
            // not hang on a quiet link.
            if (poll(&p, 1, 20) <= 0) continue;
            char buffer[512];
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr *>(&peer), &length);
            if (n <= 0) continue;
            pending.append(buffer, static_cast<size_t>(n));
            // One read may bring several requests or just part of one. Each finished line is
            // answered and removed, and the rest waits for more bytes.
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const auto reply = Answer(pending.substr(0, end + 1));
                pending.erase(0, end + 1);
                if (!reply) continue;
                if (byteLink) {
                    EXPECT_EQ(write(fd_, reply->data(), reply->size()),
                              static_cast<ssize_t>(reply->size()));
                } else {
                    sendto(fd_, reply->data(), reply->size(), 0,
                           reinterpret_cast<sockaddr *>(&peer), length);
                }
            }
            // A datagram stands for itself, so bytes after its last line feed must not run into
            // the next one. On a byte link those bytes are the start of the next request and are
            // kept.
            if (!byteLink) pending.clear();
        }
    }

    int fd_ = -1;
    std::unique_ptr<vartap::Transport> link_;
    std::atomic<bool> stop_{false};
    std::thread serving_;
    std::mutex mutex_;
    std::vector<std::string> log_, tags_;
    std::map<std::string, int> reads_;
};

class SamplerRequests : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Links, SamplerRequests, testing::Values(false, true),
                         [](const auto &info) { return info.param ? "ByteLink" : "Udp"; });

// Asks for the single name "a" a hundred times a second. The one-second timeout is deliberately
// long, so a pause of that length would stand out between samples.
vartap::SamplerOptions Sampling(double seconds) {
    vartap::SamplerOptions options;
    options.names = {"a"};
    options.rate = 100;
    options.duration = seconds;
    options.timeout = std::chrono::milliseconds(1000);
    return options;
}

// Issue: the dashboard paused the sampling for each Write or Call (and waited a timeout before
// sampling again); a one-shot request now goes among the Reads in flight, and the Reads go on.
TEST_P(SamplerRequests, AWriteAndACallGoAmongTheReadsWithoutPausingThem) {
    TinyDevice device(GetParam());
    vartap::Sampler sampler(device.link(), Sampling(1.2));
    std::vector<double> times;
    // Filled in by the second thread and read by this one, so they may be touched here only after
    // the join.
    std::future<std::optional<vartap::Reply>> write, call;
    const auto start = vartap::Clock::now();
    // Run keeps this thread busy until the sampling ends, so the requests have to come from
    // another. They are made 300 and 600 ms after the start, well inside the 1.2 s.
    std::thread asker([&] {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(300));
        write = sampler.Request({"W", "b", "7"});
        std::this_thread::sleep_until(start + std::chrono::milliseconds(600));
        call = sampler.Request({"R", "fn"});
    });
    sampler.Run([&](const vartap::Sample &sample) {
        EXPECT_EQ(sample.outcome, vartap::Sample::Outcome::Value);
        // The index into the requested names. There is only one name, so anything but 0 would be a
        // sample that should not exist.
        EXPECT_EQ(sample.name, 0u) << "a one-shot request makes no Sample";
        times.push_back(sample.time);
    });
    asker.join();
    const auto written = write.get();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->kind, ReplyKind::Ack);
    const auto called = call.get();
    ASSERT_TRUE(called);
    EXPECT_EQ(called->kind, ReplyKind::Value);
    EXPECT_EQ(called->text, "1") << "the function ran once";
    const auto log = device.Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "W b 7"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "R fn"), 1);
    // Run has returned, and the device's own log must agree with the sampler's count. The Write
    // and the function Read are left out of it.
    EXPECT_EQ(static_cast<uint64_t>(std::count(log.begin(), log.end(), "R a")),
              sampler.Stats().sent)
        << "sent counts the Reads only";
    // About 120 Reads fit in 1.2 s; asking for more than 50 leaves room for a slow machine and
    // still makes the gaps below worth measuring.
    ASSERT_GT(times.size(), 50u);
    double widest = 0;
    for (size_t i = 1; i < times.size(); ++i)
        widest = std::max(widest, times[i] - times[i - 1]);
    EXPECT_LT(widest, 0.5) << "no pause as long as the 1 s timeout around the requests";
}

TEST_P(SamplerRequests, AnUnansweredRequestIsResentWithAFreshTagThenAnsweredWithNothing) {
    TinyDevice device(GetParam());
    vartap::SamplerOptions options = Sampling(1.0);
    // Short enough for both tries to run out, about 300 ms together, long before the one second of
    // sampling ends.
    options.timeout = std::chrono::milliseconds(150);
    vartap::Sampler sampler(device.link(), options);
    // Asked before Run starts, so it waits in the queue until then. The 1 is the number of
    // resends.
    auto silent = sampler.Request({"W", "silent", "1"}, 1);
    uint64_t values = 0;
    sampler.Run([&](const vartap::Sample &sample) {
        values += sample.outcome == vartap::Sample::Outcome::Value;
        EXPECT_EQ(sample.name, 0u);
    });
    EXPECT_EQ(silent.get(), std::nullopt);
    const auto tags = device.Tags("W silent 1");
    ASSERT_EQ(tags.size(), 2u) << "sent, and resent once";
    // Unlike Device, which resends the same bytes, the sampler gives a resend a tag of its own, so
    // its answer can be told from a late answer to the first try.
    EXPECT_NE(tags[0], tags[1]);
    EXPECT_GT(values, 50u) << "the Reads went on meanwhile";
}

TEST(SamplerRequest, ARequestThatRunOutlivesHoldsInterrupted) {
    TinyDevice device(false);
    vartap::Sampler sampler(device.link(), Sampling(0.2));
    auto queued = sampler.Request({"W", "b", "1"});
    // The second callback says whether to go on. It says no at once, so the queued request is
    // never sent and its future has to be settled some other way.
    sampler.Run({}, [] { return false; }); // ends before it sends anything
    EXPECT_THROW(queued.get(), vartap::Interrupted);
    auto late = sampler.Request({"W", "b", "2"});
    // Asked after Run has ended, when nobody is left to send it. The future must be ready already,
    // since get() on one that is never settled would block for good.
    ASSERT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_THROW(late.get(), vartap::Interrupted);
    EXPECT_TRUE(device.Log().empty()) << "nothing was sent";
    // A frame that cannot be built is reported by the call itself and not through the future.
    EXPECT_THROW(sampler.Request({"W", std::string(40, 'n'), "1"}), vartap::FrameError);
}

// Byte link over a socket pair: the far end plays the device.
class ByteLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        link_ = vartap::SerialOnDescriptor(fds[0]);
        device_ = fds[1];
    }
    // The stop request is not tied to one link, so it is cleared after each test; left standing,
    // it would interrupt the waits of later ones.
    void TearDown() override {
        close(device_);
        vartap::ClearStop();
    }
    void DeviceWrites(const std::string &bytes) {
        ASSERT_EQ(write(device_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::unique_ptr<vartap::Transport> link_;
    int device_ = -1;
};

TEST_F(ByteLinkTest, PartialReplyAtTheDeadlineIsNoReplyAndIsDiscarded) {
    const std::string reply = Signed("1", {"V", "5"});
    // The first four bytes are the tag and the letter V with their NULs, without the line feed
    // that would complete a reply.
    DeviceWrites(reply.substr(0, 4));
    EXPECT_FALSE(link_->Receive(vartap::Clock::now() + std::chrono::milliseconds(50)));
    DeviceWrites(reply.substr(4));
    // The rest of the first reply has arrived by now. Without this call it would come first, and
    // the next Receive would return a mixture or a tail in place of the whole reply.
    link_->Discard();
    DeviceWrites(reply);
    EXPECT_EQ(link_->Receive(vartap::Clock::now() + std::chrono::seconds(5)), reply)
        << "the first reply's tail never reaches the next request";
}

TEST_F(ByteLinkTest, StaleBytesAreDiscardedBeforeTheRequest) {
    DeviceWrites("INVALID\n");
    DeviceWrites("CHECKSUM_ERROR\n");
    // Two lines are waiting and a Receive gives back just the first. The second stays behind, in
    // the link or the socket, as the stale reply for Exchange to deal with.
    ASSERT_EQ(link_->Receive(vartap::Clock::now() + std::chrono::seconds(5)), "INVALID\n");
    // Exchange discards what is waiting (the CHECKSUM_ERROR) before it sends.
    std::thread device([&] {
        char request[64];
        const ssize_t n = read(device_, request, sizeof request);
        if (n > 0) DeviceWrites(Signed(TagOf(std::string(request, n)), {"V", "5"}));
    });
    // The check passed in accepts any reply, so a leftover CHECKSUM_ERROR would be returned as the
    // answer. What keeps it out is the discard before the send.
    const auto got = vartap::Exchange(
        *link_, vartap::BuildRequest("1", {"R", "A"}), [](const std::string &) { return true; },
        std::chrono::seconds(5), 0);
    device.join();
    EXPECT_EQ(got, Signed("1", {"V", "5"}));
}

// Issue: a signal did not end a wait; RequestStop ends one within about 50 ms.
TEST_F(ByteLinkTest, RequestStopEndsAWaitAtOnce) {
    const auto started = vartap::Clock::now();
    std::thread stopper([] {
        // Gives Receive time to start waiting, so that the stop interrupts a wait in progress and
        // does not merely precede it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        vartap::RequestStop();
    });
    EXPECT_THROW(link_->Receive(started + std::chrono::seconds(30)), vartap::Interrupted);
    stopper.join();
    EXPECT_LT(vartap::Clock::now() - started, std::chrono::seconds(5));
}

TEST(ClientUdp, NothingListeningIsNoDeviceAtOnce) {
    // A port bound and closed again has, almost surely, nothing behind it.
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    // Remembers the port before the socket is closed. A Send to it is then refused by the local
    // host, which Receive turns into NoDevice long before the 30 s deadline.
    const uint16_t port = BindLoopback(probe);
    ASSERT_NE(port, 0);
    close(probe);
    auto link = vartap::OpenUdp("127.0.0.1", port);
    EXPECT_EQ(link->Address(), "udp://127.0.0.1:" + std::to_string(port));
    const auto started = vartap::Clock::now();
    link->Send(vartap::BuildRequest("1", {"R", "A"}));
    EXPECT_THROW(link->Receive(started + std::chrono::seconds(30)), vartap::NoDevice);
    EXPECT_LT(vartap::Clock::now() - started, std::chrono::seconds(5));
}

// Issue: a wait was cut to whole milliseconds and returned at once with less than 1 ms left, so
// a caller waiting for a deadline (the sampler between paced rounds) called Receive in a busy
// loop. Every transport waits out the whole deadline, however short, and no longer than it must.
TEST(ClientTransports, ReceiveWaitsUntilTheDeadlineAndNotMuchLonger) {
    // Bound but never read from: the UDP link thus has a real peer that stays silent, and Receive
    // sees a timeout and not a refusal.
    const int device = socket(AF_INET, SOCK_DGRAM, 0);
    const uint16_t port = BindLoopback(device);
    ASSERT_NE(port, 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::unique_ptr<vartap::Transport> links[] = {vartap::OpenUdp("127.0.0.1", port),
                                                  vartap::SerialOnDescriptor(pair[0])};
    for (auto &link : links) {
        // The waits lie below and between whole milliseconds, so rounding either way would show:
        // down as an early return, and down to zero as no wait at all.
        for (const auto wait : {std::chrono::microseconds(300), std::chrono::microseconds(900),
                                std::chrono::microseconds(1500), std::chrono::microseconds(2700)}) {
            SCOPED_TRACE(link->Address() + ", " + std::to_string(wait.count()) + " us");
            const auto deadline = vartap::Clock::now() + wait;
            EXPECT_FALSE(link->Receive(deadline));
            const auto late = vartap::Clock::now() - deadline;
            // The clock is read after the call, so a negative difference can only mean an early
            // return.
            EXPECT_GE(late.count(), 0) << "returned before its deadline";
            EXPECT_LT(late, std::chrono::seconds(1));
        }
    }
    close(pair[1]);
    close(device);
}

// Issue: with a fixed tag, a second copy of a reply was taken as the next request's answer. Copies
// that are already waiting when a request goes out are discarded first.
TEST(ClientUdp, StaleDatagramsAreDiscardedBeforeTheRequest) {
    const int device = socket(AF_INET, SOCK_DGRAM, 0);
    const uint16_t port = BindLoopback(device);
    ASSERT_NE(port, 0);
    // Plays a network that duplicates packets: two requests, each answered twice with the same
    // bytes.
    std::thread serve([device] {
        for (int n = 0; n < 2; ++n) {
            char request[64];
            sockaddr_in peer{};
            socklen_t peerLength = sizeof peer;
            const ssize_t got = recvfrom(device, request, sizeof request, 0,
                                         reinterpret_cast<sockaddr *>(&peer), &peerLength);
            if (got <= 0) return;
            const std::string reply =
                Signed(TagOf(std::string(request, got)), {"V", "value-" + std::to_string(n)});
            for (int copy = 0; copy < 2; ++copy) {
                sendto(device, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&peer),
                       peerLength);
            }
        }
    });
    // The fixed tag "T" makes both requests look alike, so the tag cannot expose a second copy of
    // the first reply. That leaves the discard as the one defence.
    vartap::Device client(vartap::OpenUdp("127.0.0.1", port),
                          {std::chrono::seconds(5), 0, std::string("T")});
    const auto first = client.Read("a");
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the second copy is in
    // The second copy of "value-0" is waiting at this point, and without the discard this Read
    // would return it.
    const auto second = client.Read("b");
    serve.join();
    close(device);
    // Placed after the join and the close, because a fatal failure returns at once and destroying
    // a thread that was never joined ends the program.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->text, "value-0");
    EXPECT_EQ(second->text, "value-1");
}

} // namespace
