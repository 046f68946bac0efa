// The recorder: channels, the trigger, the state rows and the chunks, driven through the engine's
// own requests as a peer drives them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/wire_vectors.h"
#include "vartap/recorder.h"

namespace {

// The checksum is taken over the fields with their NULs, before anything is appended, and follows
// as decimal text with a closing newline. Adding to the fields after this call would make it
// wrong.
std::string Framed(const std::string &fields) {
    return fields +
           std::to_string(ComputeChecksum(fields.data(), static_cast<uint16_t>(fields.size()))) +
           "\n";
}

// The bytes of a chunk's data characters: 6 bits each, most significant first.
std::string DecodeSixBits(const std::string &text) {
    // A character stands for its code minus that of '0', so '0' is 0 and 'o' is 63. "0410" gives
    // 0, 4, 1, 0, which packs to 0x004040 and so to the bytes 00 40 40.
    std::string bytes;
    // Whole groups of four are decoded and a shorter tail is ignored. The result is a multiple of
    // three bytes long, so callers cut off the padding themselves.
    for (size_t i = 0; i + 4 <= text.size(); i += 4) {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            group =
                group << 6 | static_cast<uint32_t>(static_cast<unsigned char>(text[i + k]) - '0');
        }
        bytes += static_cast<char>(group >> 16);
        bytes += static_cast<char>(group >> 8 & 0xFF);
        bytes += static_cast<char>(group & 0xFF);
    }
    return bytes;
}

// The bytes of `value` as a capture carries them: little-endian on every host.
template <typename T> std::string BytesOf(const T &value) {
    // Copies the object's raw bytes, so T has to be a plain number type without padding of its
    // own.
    std::string bytes(reinterpret_cast<const char *>(&value), sizeof value);
    if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) {
        std::reverse(bytes.begin(), bytes.end());
    }
    return bytes;
}

// A host with a recorder: the table is `own` rows, then the recorder's, then the terminator.
class Recorder : public ::testing::Test {
  protected:
    // The chunk row takes a plain function pointer with no context argument, so the running
    // fixture is reached through this static. SetUp sets it before the test body can send a
    // request.
    static Recorder *current;
    static const char *Chunk() { return VartapRecorderChunk(&current->recorder); }

    void SetUp() override { current = this; }

    // The order matters: init, then the channels, then the rows made from them. Channels are added
    // in the order of `own`, which is why Arm's trigger index counts from the first entry there.
    void Build(std::vector<VariableEntry> own, size_t bufferBytes, uint32_t period = 1000) {
        // Rounds up to whole 64-bit words while the recorder is told the exact size: 28 bytes
        // allocate 4 words, but Init still gets 28.
        buffer.assign((bufferBytes + 7) / 8, 0);
        ASSERT_EQ(VartapRecorderInit(&recorder, buffer.data(), static_cast<uint32_t>(bufferBytes),
                                     period),
                  1);
        for (const VariableEntry &row : own) {
            ASSERT_EQ(VartapRecorderAddChannel(&recorder, &row), 1) << row.name;
        }
        table = own;
        // Rows are written through a raw pointer, so the table is first grown to the largest
        // possible count. It is then cut to the n rows really made, and the null-named terminator
        // goes directly after them.
        table.resize(own.size() + VARTAP_RECORDER_MAX_ROWS + 1);
        const uint8_t n = VartapRecorderRows(&recorder, table.data() + own.size(), &Chunk);
        table.resize(own.size() + n);
        table.push_back({nullptr, nullptr, 0, 0, 0});
    }

    // Sends fields after tag "t"; returns the reply's field 1 letter and field 2.
    std::pair<char, std::string> Ask(const std::string &fields) {
        // The explicit length keeps the NUL after the tag; built from the bare literal, the string
        // would stop at "t".
        const std::string request = Framed(std::string("t\0", 2) + fields);
        std::memcpy(packet.data, request.data(), request.size());
        // The reply overwrites the request in the same packet, and the returned length says how
        // much of it is valid.
        const uint16_t length =
            ProcessPacket(table.data(), &packet, static_cast<uint16_t>(request.size()));
        const auto parts = vartap::test::SplitFields(std::string(packet.data, length));
        // A reply with fewer than three parts has no letter and value to return. It comes back as
        // '?' with the raw text, which a test can expect for a name that is not in the table.
        if (parts.size() < 3) {
            return {'?', std::string(packet.data, length)};
        }
        // An 'A' reply carries no value, so the second member is left empty for it.
        return {parts[1][0], parts[1][0] == 'A' ? std::string() : parts[2]};
    }
    std::string Read(const std::string &name) {
        const auto reply = Ask("R" + std::string(1, '\0') + name + std::string(1, '\0'));
        EXPECT_EQ(reply.first, 'V') << name << ": " << reply.second;
        return reply.second;
    }
    void Write(const std::string &name, const std::string &value) {
        const auto reply = Ask(std::string("W\0", 2) + name + '\0' + value + '\0');
        EXPECT_EQ(reply.first, 'A') << name << " = " << value << ": " << reply.second;
    }
    // The arm id is written last, after the five settings it is to run with. The level is passed
    // as text because a floating channel takes it as the decimal value of its bit pattern.
    void Arm(int id, int trigger, int edge, const std::string &level, int pre, int samples) {
        Write("rec.trigger", std::to_string(trigger));
        Write("rec.edge", std::to_string(edge));
        Write("rec.level", level);
        Write("rec.pre", std::to_string(pre));
        Write("rec.samples", std::to_string(samples));
        Write("rec.arm", std::to_string(id));
    }
    // The whole capture through rec.data, checking each chunk's number.
    std::string Download() {
        // Reading rec.data moves on to the next chunk, so the position is set back to 0 before the
        // loop counts up from there.
        Write("rec.at", "0");
        const int bytes = std::stoi(Read("rec.length")) * static_cast<int>(recorder.frameBytes);
        std::string capture;
        // Runs once for each started chunk. With 18-byte chunks, 240 bytes take k = 0 to 13, since
        // 13 * 18 = 234 is still below 240.
        for (int k = 0; k * VARTAP_RECORDER_CHUNK_BYTES < bytes; ++k) {
            const std::string text = Read("rec.data");
            const std::string prefix = std::to_string(k) + ":";
            EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
            capture += DecodeSixBits(text.substr(prefix.size()));
            EXPECT_LE(text.size(), 32u) << "fits a Read reply with a two-character tag";
        }
        // Drops the padding of the last group: 28 bytes travel as 18 and 10, the 10 take four
        // groups and decode to 12, and the two extra bytes go here.
        capture.resize(static_cast<size_t>(bytes));
        return capture;
    }

    // The 64-bit elements give the storage the 8-byte alignment that a byte vector would not
    // promise.
    std::vector<uint64_t> buffer;
    VartapRecorder recorder{};
    std::vector<VariableEntry> table;
    PacketContext packet{};
};
Recorder *Recorder::current = nullptr;

TEST(RecorderSetup, InitRefusesWhatItCannotUse) {
    // Aligned on purpose, so that storage + 1 is certain to be misaligned and the later successful
    // init is not a matter of luck.
    alignas(8) static uint8_t storage[64];
    VartapRecorder r{};
    EXPECT_EQ(VartapRecorderInit(&r, nullptr, 64, 1000), 0);
    EXPECT_EQ(VartapRecorderInit(&r, storage + 1, 60, 1000), 0) << "misaligned";
    EXPECT_EQ(VartapRecorderInit(&r, storage, 64, 0), 0) << "no period";
    EXPECT_EQ(VartapRecorderInit(&r, storage, 64, 0x80000000u), 0) << "period out of range";
    int32_t x = 0;
    const VariableEntry row{"x", &x, VarInt32, 0, 0};
    // A refused init has to leave the recorder unable to take channels, even with a valid row.
    EXPECT_EQ(VartapRecorderAddChannel(&r, &row), 0) << "after a refused init";
    EXPECT_EQ(VartapRecorderInit(&r, storage, 64, 1000), 1);
    EXPECT_EQ(VartapRecorderAddChannel(&r, &row), 1);
    // 64 bytes divided by one 4-byte channel.
    EXPECT_EQ(r.capacity, 16);
}

TEST(RecorderSetup, OnlyNumbersBecomeChannels) {
    alignas(8) static uint8_t storage[256];
    VartapRecorder r{};
    ASSERT_EQ(VartapRecorderInit(&r, storage, sizeof storage, 1000), 1);
    char text[8] = "";
    // Strings, actions, text functions and codes that are no number type are refused, and the
    // read-only flag does not change that for a string.
    const VariableEntry refused[] = {
        {"s", text, VarString, 0, 7},
        {"a", nullptr, VarAction, 0, 0},
        {"f", nullptr, VarTextFunction, 0, 0},
        {"six", text, 6, 0, 0},
        {"zero", text, 0, 0, 0},
        {"big", text, 18, 0, 0},
        {"s2", text, VarString | VarReadOnly, 0, 7},
    };
    for (const VariableEntry &row : refused) {
        EXPECT_EQ(VartapRecorderAddChannel(&r, &row), 0) << row.name;
    }
    int32_t n = 0;
    // A read-only number is still a valid channel, as recording just reads it.
    const VariableEntry number{"n", &n, VarInt32 | VarReadOnly, 0, 0};
    // The same row may be added repeatedly. Eight 4-byte channels make a 32-byte frame and a ninth
    // would still fit in 256 bytes, so the last refusal comes from the channel limit and not from
    // lack of space.
    for (int i = 0; i < VARTAP_RECORDER_MAX_CHANNELS; ++i) {
        EXPECT_EQ(VartapRecorderAddChannel(&r, &number), 1);
    }
    EXPECT_EQ(VartapRecorderAddChannel(&r, &number), 0) << "a ninth channel";
}

TEST(RecorderSetup, ChannelsWidestFirstAndFramesAligned) {
    struct Case {
        std::vector<uint8_t> codes; // in the order added
        std::string types;          // rec.types ("" when the last one is refused)
        uint32_t frame;
    };
    // Frames are the summed widths, padded to the widest channel but to no more than 4 bytes.
    // Codes 14, 17, VarInt32 and VarInt8 add up to 21 and become 24, while 15 and VarInt8 add up
    // to 9 and become 12, not 16. In the last two cases a wider channel follows a narrower one, so
    // it is refused and the frame stays that of the first channel.
    const Case cases[] = {
        {{VarInt8}, "2", 1},
        {{VarInt16, VarInt8}, "3,2", 4},
        {{12, VarBool, 11}, "12,1,11", 4},
        {{VarInt32, VarInt8}, "4,2", 8},
        {{14, 17, VarInt32, VarInt8}, "14,17,4,2", 24},
        {{16, 5, 13}, "16,5,13", 12},
        {{15, VarInt8}, "15,2", 12},
        {{VarInt8, VarInt16}, "", 1},
        {{VarInt32, 14}, "", 4},
    };
    alignas(8) static uint8_t storage[240];
    // Eight bytes per slot, so any type code can point at one.
    static uint64_t variables[8];
    for (const Case &c : cases) {
        VartapRecorder r{};
        ASSERT_EQ(VartapRecorderInit(&r, storage, sizeof storage, 1000), 1);
        std::vector<VariableEntry> rows;
        for (size_t i = 0; i < c.codes.size(); ++i) {
            rows.push_back({"v", &variables[i], c.codes[i], 0, 0});
        }
        for (size_t i = 0; i < rows.size(); ++i) {
            const bool refused = c.types.empty() && i + 1 == rows.size();
            EXPECT_EQ(VartapRecorderAddChannel(&r, &rows[i]), refused ? 0 : 1) << i;
        }
        VariableEntry out[VARTAP_RECORDER_MAX_ROWS];
        // The rows are built before the type list is compared. Nothing here reads rec.data, so a
        // null chunk function is enough.
        VartapRecorderRows(&r, out, nullptr);
        if (!c.types.empty()) {
            EXPECT_STREQ(r.types, c.types.c_str());
        }
        EXPECT_EQ(r.frameBytes, c.frame) << c.types;
        EXPECT_EQ(static_cast<uint32_t>(r.capacity), sizeof storage / c.frame) << c.types;
    }
}

TEST(RecorderSetup, FrameMustFitTheBuffer) {
    alignas(8) static uint8_t storage[6];
    VartapRecorder r{};
    ASSERT_EQ(VartapRecorderInit(&r, storage, sizeof storage, 1000), 1);
    int32_t x = 0;
    int16_t y = 0;
    const VariableEntry rows[] = {
        {"x", &x, VarInt32, 0, 0}, {"y", &y, VarInt16, 0, 0}, {"z", &y, VarInt16, 0, 0}};
    EXPECT_EQ(VartapRecorderAddChannel(&r, &rows[0]), 1);
    // The widths add up to 6, which would fit, but padding to the 4-byte channel makes the frame
    // 8. The refusal must leave the first channel in place, hence a capacity of still 6 / 4 = 1.
    EXPECT_EQ(VartapRecorderAddChannel(&r, &rows[1]), 0) << "8 bytes a frame in 6";
    EXPECT_EQ(r.capacity, 1);
}

TEST_F(Recorder, RowsAreOrdinaryEntries) {
    int16_t speed = 0;
    int8_t mode = 0;
    Build({{"speed", &speed, VarInt16, 1, 0}, {"mode", &mode, VarInt8, 1, 0}}, 40, 100000);
    // Two own rows, fifteen fixed recorder rows, one name row for each of the two channels, and
    // the terminator.
    ASSERT_EQ(table.size(), 2 + 15 + 2 + 1u);
    EXPECT_EQ(Read("rec.ch0"), "speed");
    EXPECT_EQ(Read("rec.ch1"), "mode");
    EXPECT_EQ(Read("rec.types"), "3,2");
    EXPECT_EQ(Read("rec.period"), "100000");
    EXPECT_EQ(Read("rec.capacity"), "10");
    EXPECT_EQ(Read("rec.state"), "0");
    EXPECT_EQ(Read("rec.data"), "-") << "nothing captured";
    EXPECT_EQ(Ask(std::string("R\0rec.ch2\0", 10)).first, '?') << "no third channel";
    for (const char *name : {"rec.state", "rec.id", "rec.left", "rec.length", "rec.capacity",
                             "rec.period", "rec.types", "rec.data", "rec.ch0"}) {
        // The value is a separate literal piece because "\01" in one piece would be read as a
        // single octal escape.
        const auto reply = Ask(std::string("W\0", 2) + name +
                               std::string("\0"
                                           "1\0",
                                           3));
        EXPECT_EQ(reply.first, 'E') << name;
        EXPECT_EQ(reply.second, VARTAP_READ_ONLY_MESSAGE) << name;
    }
    // A 21-character level is longer than the row accepts, so the write is answered with an error.
    // The 34 is 12 bytes up to the name's NUL, 21 digits and the last NUL.
    const auto tooLong = Ask(std::string("W\0rec.level\0"
                                         "123456789012345678901\0",
                                         34));
    EXPECT_EQ(tooLong.first, 'E');
}

// A sawtooth 0, 10, ..., 90, 0, ... sampled with a rising trigger at 45: the capture holds `pre`
// samples before the first sample at or above 45 that comes after them.
TEST_F(Recorder, RisingEdgeCaptureIsExact) {
    int32_t wave = 0;
    int16_t tick = 0;
    Build({{"wave", &wave, VarInt32, 0, 0}, {"tick", &tick, VarInt16, 0, 0}}, 8 * 64);
    EXPECT_EQ(Read("rec.types"), "4,3");
    Arm(7, 0, VARTAP_RECORDER_RISING, "45", 12, 30);
    std::vector<std::string> frames;
    for (int i = 0; i < 200; ++i) {
        tick = static_cast<int16_t>(i);
        wave = (i % 10) * 10;
        // The expected frame: 4 bytes of wave, 2 of tick and 2 zero bytes of padding up to 8.
        frames.push_back(BytesOf(wave) + BytesOf(tick) + std::string(2, '\0'));
        VartapRecorderSample(&recorder);
        if (i == 0) {
            EXPECT_EQ(Read("rec.state"), "1");
            EXPECT_EQ(Read("rec.id"), "7");
        }
    }
    // The capture is complete at sample 32, yet sampling goes on to 199. The later samples must
    // leave the finished capture alone.
    EXPECT_EQ(Read("rec.state"), "3");
    EXPECT_EQ(Read("rec.length"), "30");
    // Samples 0..12 fill the pre-trigger part; the first rise through 45 after them is sample 15.
    std::string expected;
    // Sample 15 is the step from 40 to 50, so the capture runs from 3 to 32. The earlier rise at
    // sample 5 does not count, as fewer than 12 samples are held by then.
    for (int i = 15 - 12; i < 15 - 12 + 30; ++i) {
        expected += frames[static_cast<size_t>(i)];
    }
    EXPECT_EQ(Download(), expected);
    // 30 frames of 8 bytes are 240 bytes, or chunks 0 to 13, which the download has used up.
    EXPECT_EQ(Read("rec.data"), "14:") << "past the end: the number alone";
    EXPECT_EQ(Read("rec.left"), "0");
}

// Each edge kind and each numeric type: the index of the trigger sample in a known signal.
struct EdgeCase {
    const char *what;
    uint8_t code;
    // Held as doubles for every type and converted by Put, so a value has to lie within the range
    // of the case's own type.
    std::vector<double> signal;
    int edge;
    std::string level; // as a peer writes it
    int triggerSample; // -1: never
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure
// instead of the bytes of the struct.
void PrintTo(const EdgeCase &c, std::ostream *os) { *os << c.what; }

class RecorderEdges : public Recorder, public ::testing::WithParamInterface<EdgeCase> {};

// Copying the bytes avoids writing through a pointer of the wrong type. The cast needs v in T's
// range, because an out-of-range conversion from floating to integer is undefined.
template <typename T> void Put(unsigned char *to, double v) {
    const T value = static_cast<T>(v);
    std::memcpy(to, &value, sizeof value);
}

// A floating level is sent as the unsigned decimal value of its bits: -2.0f is 0xC0000000 and is
// written as "3221225472".
template <typename T> std::string LevelBits(T level) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "floating");
    if constexpr (sizeof(T) == 4) {
        uint32_t bits = 0;
        std::memcpy(&bits, &level, 4);
        return std::to_string(bits);
    } else {
        uint64_t bits = 0;
        std::memcpy(&bits, &level, 8);
        return std::to_string(bits);
    }
}

TEST_P(RecorderEdges, TriggerSample) {
    const EdgeCase &c = GetParam();
    alignas(8) unsigned char storage[8] = {}; // any of the types, written through its own width
    Build({{"x", storage, c.code, 0, 0}}, 4096);
    // With no pre-trigger samples the edge may fire as soon as there is an earlier sample to
    // compare with, so the index found depends on the edge rule alone.
    Arm(1, 0, c.edge, c.level, 0, 2);
    int triggered = -1;
    for (size_t i = 0; i < c.signal.size(); ++i) {
        const double v = c.signal[i];
        switch (c.code) {
        case VarBool:
        case 11:
            Put<uint8_t>(storage, v);
            break;
        case VarInt8:
            Put<int8_t>(storage, v);
            break;
        case VarInt16:
            Put<int16_t>(storage, v);
            break;
        case 12:
            Put<uint16_t>(storage, v);
            break;
        case VarInt32:
        case VarLong:
            Put<int32_t>(storage, v);
            break;
        case 13:
            Put<uint32_t>(storage, v);
            break;
        case 14:
            Put<int64_t>(storage, v);
            break;
        case 15:
            Put<uint64_t>(storage, v);
            break;
        case 16:
            Put<float>(storage, v);
            break;
        case 17:
            Put<double>(storage, v);
            break;
        default:
            FAIL() << "no such code";
        }
        VartapRecorderSample(&recorder);
        // Tested with >= because a two-sample capture soon moves on from triggered to done. The
        // first index seen is kept.
        if (triggered < 0 && recorder.state >= VARTAP_RECORDER_TRIGGERED) {
            triggered = static_cast<int>(i);
        }
    }
    EXPECT_EQ(triggered, c.triggerSample) << c.what;
}

const double kNaN = std::nan("");

// A rise goes from below the level to at or above it, and a fall from at or above to below. With
// level 0, the signal 5, 0, -1 therefore falls at index 2, not 1. The first sample has no
// predecessor, so starting above the level is no rise. The level is cut to the channel's width:
// 256 becomes 0 for int8, and -10 to 10 rises through it.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, RecorderEdges,
    ::testing::Values(
        EdgeCase{"at once", VarInt32, {5, 5, 5}, VARTAP_RECORDER_AT_ONCE, "0", 0},
        EdgeCase{"int32 rising", VarInt32, {-5, -1, 0, 3}, VARTAP_RECORDER_RISING, "0", 2},
        EdgeCase{"int32 starting above", VarInt32, {3, 4, -2, 1}, VARTAP_RECORDER_RISING, "0", 3},
        EdgeCase{"int32 falling", VarInt32, {-5, 9, 8, -2}, VARTAP_RECORDER_FALLING, "0", 3},
        EdgeCase{
            "int32 falling from the level", VarInt32, {5, 0, -1}, VARTAP_RECORDER_FALLING, "0", 2},
        EdgeCase{"int32 falling to the level is not below it",
                 VarInt32,
                 {5, 0, 0},
                 VARTAP_RECORDER_FALLING,
                 "0",
                 -1},
        EdgeCase{"int32 either rising", VarInt32, {-9, -9, 9}, VARTAP_RECORDER_EITHER, "0", 2},
        EdgeCase{"int32 either", VarInt32, {9, 9, -9}, VARTAP_RECORDER_EITHER, "0", 2},
        EdgeCase{"int32 never", VarInt32, {-9, -8, -1}, VARTAP_RECORDER_RISING, "0", -1},
        EdgeCase{"int32 at the level is not above it",
                 VarInt32,
                 {0, 0, 0},
                 VARTAP_RECORDER_RISING,
                 "0",
                 -1},
        EdgeCase{
            "long negative level", VarLong, {-300, -200, -100}, VARTAP_RECORDER_RISING, "-150", 2},
        EdgeCase{"int8 signed order", VarInt8, {-100, 100}, VARTAP_RECORDER_RISING, "-1", 1},
        EdgeCase{
            "int8 level wraps to its width", VarInt8, {-10, 10}, VARTAP_RECORDER_RISING, "256", 1},
        EdgeCase{"int16 falling", VarInt16, {1000, -1000}, VARTAP_RECORDER_FALLING, "-999", 1},
        EdgeCase{"bool", VarBool, {0, 0, 1}, VARTAP_RECORDER_RISING, "1", 2},
        EdgeCase{"uint8 unsigned order", 11, {100, 200}, VARTAP_RECORDER_RISING, "150", 1},
        EdgeCase{"uint16", 12, {65000, 10}, VARTAP_RECORDER_FALLING, "30000", 1},
        EdgeCase{
            "uint32 above 2^31", 13, {1, 3000000000.0}, VARTAP_RECORDER_RISING, "2147483648", 1},
        EdgeCase{"int64", 14, {-5e12, 5e12}, VARTAP_RECORDER_RISING, "-1", 1},
        EdgeCase{
            "int64 falling", 14, {5e12, 4e12, -1}, VARTAP_RECORDER_FALLING, "4500000000000", 1},
        EdgeCase{
            "uint64 top bit", 15, {1, 1.8e19}, VARTAP_RECORDER_RISING, "9223372036854775808", 1},
        EdgeCase{"float rising through a negative level",
                 16,
                 {-3.5, -2.5, -1.5},
                 VARTAP_RECORDER_RISING,
                 LevelBits(-2.0f),
                 2},
        EdgeCase{
            "float falling", 16, {0.75, 0.5, 0.25}, VARTAP_RECORDER_FALLING, LevelBits(0.3f), 2},
        EdgeCase{"float NaN is above", 16, {0, kNaN}, VARTAP_RECORDER_RISING, LevelBits(1e30f), 1},
        EdgeCase{"double", 17, {-1e-9, 1e-9}, VARTAP_RECORDER_RISING, LevelBits(0.0), 1},
        EdgeCase{"double negative",
                 17,
                 {-1e300, -1e299, -1e298},
                 VARTAP_RECORDER_RISING,
                 LevelBits(-5e298),
                 2}),
    [](const ::testing::TestParamInfo<EdgeCase> &info) {
        // GoogleTest accepts letters, digits and underscores in a parameter name and needs the
        // names to be unique. Two cases that differ just in punctuation would therefore collide.
        std::string name = info.param.what;
        for (char &ch : name) {
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

TEST_F(Recorder, EveryWidthTravelsLittleEndian) {
    int64_t big = 0;
    float real = 0;
    int16_t half = 0;
    uint8_t byte = 0;
    Build({{"big", &big, 14, 0, 0},
           {"real", &real, 16, 0, 0},
           {"half", &half, VarInt16, 0, 0},
           {"byte", &byte, 11, 0, 0}},
          16 * 9);
    EXPECT_EQ(recorder.frameBytes, 16u);
    // Channel 1 is `real`, so the level goes out as float bits. Two samples before sample 5 and
    // nine in all give samples 3 to 11, which fill the nine-frame buffer exactly.
    Arm(5, 1, VARTAP_RECORDER_RISING, LevelBits(2.5f), 2, 9);
    std::vector<std::string> frames;
    for (int i = 0; i < 20; ++i) {
        // The bytes of the factor all differ, so a swapped or shifted byte shows in the
        // comparison. `byte` wraps from 255 to 0 at sample 6, inside the capture.
        big = -0x0102030405060708LL * i;
        real = static_cast<float>(i) * 0.5f;
        half = static_cast<int16_t>(-300 * i);
        byte = static_cast<uint8_t>(250 + i);
        frames.push_back(BytesOf(big) + BytesOf(real) + BytesOf(half) + BytesOf(byte) +
                         std::string(1, '\0'));
        VartapRecorderSample(&recorder);
    }
    std::string expected; // real reaches 2.5 at sample 5
    for (int i = 3; i < 12; ++i) {
        expected += frames[static_cast<size_t>(i)];
    }
    EXPECT_EQ(Download(), expected);
}

TEST_F(Recorder, TriggerWaitsForThePreTriggerSamples) {
    int32_t x = 0;
    Build({{"x", &x, VarInt32, 0, 0}}, 4 * 100);
    // Sample 3 has three samples before it, one short of the four asked for. Sample 6 has enough,
    // and six samples starting at 6 - 4 = 2 end at 7.
    Arm(3, 0, VARTAP_RECORDER_RISING, "5", 4, 6);
    const int signal[] = {0, 10, 0, 10, 0, 0, 10, 0, 0, 0};
    for (int v : signal) {
        x = v;
        VartapRecorderSample(&recorder);
    }
    // The rises at samples 1 and 3 come before 4 samples are held; the one at 6 triggers.
    std::string expected;
    for (int i = 2; i < 8; ++i) {
        expected += BytesOf(signal[i]);
    }
    EXPECT_EQ(Read("rec.state"), "3");
    EXPECT_EQ(Download(), expected);
}

TEST_F(Recorder, RingWrapsBeforeTheTrigger) {
    int32_t x = 0;
    Build({{"x", &x, VarInt32, 0, 0}}, 4 * 7);
    Arm(9, 0, VARTAP_RECORDER_RISING, "1000", 3, 0); // samples 0: all 7 the buffer holds
    std::string expected;
    // The seven-frame ring is overwritten more than 140 times before x reaches 1000. The three
    // samples before the trigger and the four from it on give 997 to 1003.
    for (int i = 0; i < 2000; ++i) {
        x = i;
        VartapRecorderSample(&recorder);
    }
    for (int i = 997; i < 1004; ++i) {
        expected += BytesOf(i);
    }
    EXPECT_EQ(Read("rec.length"), "7");
    EXPECT_EQ(Download(), expected);
}

TEST_F(Recorder, ChunkNumbersLetAPeerReReadAndSeeRepeats) {
    int32_t x = 0;
    Build({{"x", &x, VarInt32, 0, 0}}, 4 * 40);
    Arm(1, 0, VARTAP_RECORDER_AT_ONCE, "0", 0, 40);
    for (int i = 0; i < 40; ++i) {
        x = i * 1000003;
        VartapRecorderSample(&recorder);
    }
    Write("rec.at", "0");
    const std::string first = Read("rec.data");
    const std::string second = Read("rec.data");
    EXPECT_EQ(first.substr(0, 2), "0:");
    EXPECT_EQ(second.substr(0, 2), "1:");
    // Writing rec.at picks the chunk that the next read returns, so a peer that lost a reply can
    // ask for it again.
    Write("rec.at", "1");
    EXPECT_EQ(Read("rec.data"), second) << "a chunk read again is the same";
    Write("rec.at", "8");
    const std::string last = Read("rec.data"); // bytes 144..159: 16 bytes, six groups
    // Two characters for "8:" and 24 for six groups. These decode to 18 bytes, so the next check
    // compares the first 16 and leaves out the padding.
    EXPECT_EQ(last.size(), 2 + 24u);
    EXPECT_EQ(DecodeSixBits(last.substr(2)).substr(0, 16),
              BytesOf(36 * 1000003) + BytesOf(37 * 1000003) + BytesOf(38 * 1000003) +
                  BytesOf(39 * 1000003));
    Write("rec.at", "-1");
    EXPECT_EQ(Read("rec.data"), "-") << "a chunk number out of range";
}

TEST_F(Recorder, ReArmHidesTheOldCaptureAtOnce) {
    int32_t x = 0;
    Build({{"x", &x, VarInt32, 0, 0}}, 4 * 10);
    Arm(1, 0, VARTAP_RECORDER_AT_ONCE, "0", 0, 10);
    for (int i = 0; i < 10; ++i) {
        VartapRecorderSample(&recorder);
    }
    Write("rec.at", "0");
    EXPECT_EQ(Read("rec.data").substr(0, 2), "0:");
    // No sample is taken between this write and the read below, so the read itself has to notice
    // the pending arm. The other settings stay as Arm left them.
    Write("rec.arm", "2");
    EXPECT_EQ(Read("rec.data"), "-") << "a new arm is waiting: the old capture is gone";
    VartapRecorderSample(&recorder);
    EXPECT_EQ(Read("rec.state"), "2") << "at once, with no pre-trigger samples";
    EXPECT_EQ(Read("rec.id"), "2");
    EXPECT_EQ(Read("rec.data"), "-");
    // Id 0 disarms: after the next sample both the state and the id are back at 0, although the
    // second capture was still running.
    Write("rec.arm", "0");
    VartapRecorderSample(&recorder);
    EXPECT_EQ(Read("rec.state"), "0");
    EXPECT_EQ(Read("rec.id"), "0");
}

TEST_F(Recorder, SettingsOutOfRangeAreClamped) {
    int32_t x = 0;
    int8_t y = 0;
    Build({{"x", &x, VarInt32, 0, 0}, {"y", &y, VarInt8, 0, 0}}, 8 * 5);
    // The writes are all acknowledged, and the limits are applied when the recorder is armed.
    // Trigger 9 becomes channel 1, at offset 4 after the 4-byte x. 1000 samples become the 5 that
    // 40 bytes hold in 8-byte frames, and pre 99 becomes 4, which leaves one for the trigger
    // itself.
    Arm(4, 9, 7, "junk", 99, 1000);
    VartapRecorderSample(&recorder);
    EXPECT_EQ(Read("rec.length"), "5");
    EXPECT_EQ(Read("rec.left"), "1") << "4 of the 5 samples before the trigger";
    EXPECT_EQ(recorder.fires, 6u) << "edge 7 is taken as 3, either";
    EXPECT_EQ(recorder.triggerAt, 4u) << "the last channel";
}

} // namespace
