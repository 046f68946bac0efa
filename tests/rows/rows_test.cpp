// The C++ row builders: the type code and maxLength follow from the variable, the table can be
// constexpr, and every kind reads and writes through its own width.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vartap/rows.h"

namespace {

using namespace std::string_literals;

bool flag = true;
int8_t level = -3;
int16_t offset = 1200;
int32_t count = 42;
char label[12] = "hello";
const char kVersion[] = "1.2.3";
const int32_t kBuild = 77;
uint8_t mode = 3;
uint16_t port = 40000;
uint32_t ticks = 4000000000u;
int64_t position = -5000000000;
uint64_t bytes = 18000000000000000000u;
float gain = 0.5f;
long along = -7;
unsigned long long ull = 7;
int resets = 0;
void Reset() { ++resets; }
const char *Uptime() { return "5s"; }

constexpr VariableEntry kTable[] = {
    vartap::Row("flag", flag),
    vartap::Row("level", level, 1),
    vartap::Row("offset", offset, 2),
    vartap::Row("count", count, 3),
    vartap::Row("label", label, 4),
    vartap::Row("reset", Reset, 5),
    vartap::Row("uptime", Uptime, 6),
    vartap::ReadOnlyRow("version", kVersion, 7),
    vartap::ReadOnlyRow("build", kBuild),
    vartap::ReadOnlyRow("counted", count),
    vartap::ReadOnlyRow("buffer", label),
    vartap::Row("mode", mode),
    vartap::Row("port", port),
    vartap::Row("ticks", ticks),
    vartap::Row("position", position),
    vartap::Row("bytes", bytes),
    vartap::Row("gain", gain),
    vartap::Row("along", along),
    vartap::Row("ull", ull),
    vartap::ReadOnlyRow("gained", gain),
    VARTAP_END_OF_TABLE,
};

static_assert(kTable[0].type == VarBool && kTable[1].type == VarInt8 &&
                  kTable[2].type == VarInt16 && kTable[3].type == VarInt32 &&
                  kTable[4].type == VarString && kTable[5].type == VarAction &&
                  kTable[6].type == VarTextFunction,
              "each type code follows from the variable's type");
static_assert(kTable[4].maxLength == sizeof label - 1, "maxLength is the buffer's size - 1");
static_assert(kTable[7].type == (VarString | VarReadOnly) &&
                  kTable[7].maxLength == sizeof kVersion - 1,
              "a const string is a read-only VarString");
static_assert(kTable[8].type == (VarInt32 | VarReadOnly) &&
                  kTable[9].type == (VarInt32 | VarReadOnly),
              "read-only rows carry the mark");
static_assert(kTable[1].metaCode == 1 && kTable[0].metaCode == 0, "the metaCode as given");
static_assert(kTable[5].value.action == Reset && kTable[6].value.text == Uptime,
              "functions sit in their own members");
static_assert(kTable[11].type == VarUInt8 && kTable[12].type == VarUInt16 &&
                  kTable[13].type == VarUInt32 && kTable[14].type == VarInt64 &&
                  kTable[15].type == VarUInt64 && kTable[16].type == VarFloat &&
                  kTable[17].type == (sizeof(long) == 8 ? VarInt64 : VarInt32) &&
                  kTable[18].type == VarUInt64 && kTable[19].type == (VarFloat | VarReadOnly),
              "unsigned, 64-bit and float variables take their own codes");
static_assert(kTable[20].name == nullptr, "the end of the table");

std::string Frame(const std::string &fields, bool asReply = false) {
    const uint16_t checksum = ComputeChecksum(fields.data(), static_cast<uint16_t>(fields.size()));
    return fields + std::to_string(asReply ? static_cast<int16_t>(checksum) : checksum) + "\n";
}

std::string Send(const std::string &fields) {
    PacketContext packet{};
    const std::string request = Frame(fields);
    std::memcpy(packet.data, request.data(), request.size());
    const uint16_t length = ProcessPacket(kTable, &packet, static_cast<uint16_t>(request.size()));
    return std::string(packet.data, length);
}

std::string Read(const std::string &name) { return Send("1\0R\0"s + name + '\0'); }
std::string Write(const std::string &name, const std::string &value) {
    return Send("1\0W\0"s + name + '\0' + value + '\0');
}
std::string Value(const std::string &text) { return Frame("1\0V\0"s + text + '\0', true); }

const std::string kAcknowledged = Frame("1\0A\0"s, true);
const std::string kRefused = Frame("1\0E\0Read-only entry\0"s, true);

// The faults the builders rule out: a Write through a wider or narrower type than the variable's.
// Each variable reads back exactly what was written, and its neighbours keep their values.
TEST(Rows, EveryKindWritesThroughItsOwnWidth) {
    const struct {
        const char *name;
        const char *written;
        const char *readBack;
    } cases[] = {
        {"flag", "False", "False"},
        {"flag", "1", "True"},
        {"level", "-2", "-2"},
        {"level", "127", "127"},
        {"offset", "-2", "-2"},
        {"offset", "-32768", "-32768"},
        {"count", "5", "5"},
        {"count", "-2147483648", "-2147483648"},
        {"label", "0123456789a", "0123456789a"},
        {"mode", "255", "255"},
        {"port", "65535", "65535"},
        {"ticks", "4294967295", "4294967295"},
        {"position", "-9223372036854775808", "-9223372036854775808"},
        {"bytes", "18446744073709551615", "18446744073709551615"},
        {"gain", "0.1", "0.1"},
        {"gain", "-1.5e-7", "-1.5e-7"},
        {"along", "-2", "-2"},
        {"ull", "18446744073709551615", "18446744073709551615"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.written);
        const bool flagBefore = flag;
        const int8_t levelBefore = level;
        const int16_t offsetBefore = offset;
        const int32_t countBefore = count;
        const uint8_t modeBefore = mode;
        const uint16_t portBefore = port;
        const uint32_t ticksBefore = ticks;
        const int64_t positionBefore = position;
        EXPECT_EQ(Write(c.name, c.written), kAcknowledged);
        EXPECT_EQ(Read(c.name), Value(c.readBack));
        const std::string name = c.name;
        if (name != "flag") {
            EXPECT_EQ(flag, flagBefore);
        }
        if (name != "level") {
            EXPECT_EQ(level, levelBefore);
        }
        if (name != "offset") {
            EXPECT_EQ(offset, offsetBefore);
        }
        if (name != "count") {
            EXPECT_EQ(count, countBefore);
        }
        if (name != "mode") {
            EXPECT_EQ(mode, modeBefore);
        }
        if (name != "port") {
            EXPECT_EQ(port, portBefore);
        }
        if (name != "ticks") {
            EXPECT_EQ(ticks, ticksBefore);
        }
        if (name != "position") {
            EXPECT_EQ(position, positionBefore);
        }
    }
    EXPECT_EQ(gain, -1.5e-7f);
    EXPECT_EQ(Write("mode", "256"), Frame("1\0E\0Out of range\0"s, true)) << "an 8-bit variable";
    EXPECT_EQ(Write("gained", "1"), kRefused);
    EXPECT_EQ(Write("label", "0123456789ab"), Frame("1\0E\0String size overflow\0"s, true))
        << "maxLength is the buffer's size - 1";
}

TEST(Rows, ReadOnlyRowsReadAndRefuseWrites) {
    count = 9;
    EXPECT_EQ(Read("version"), Value("1.2.3"));
    EXPECT_EQ(Read("build"), Value("77"));
    EXPECT_EQ(Read("counted"), Value("9"));
    EXPECT_EQ(Write("version", "x"), kRefused);
    EXPECT_EQ(Write("build", "1"), kRefused);
    EXPECT_EQ(Write("counted", "1"), kRefused);
    EXPECT_EQ(Write("buffer", "x"), kRefused);
    EXPECT_EQ(count, 9) << "a read-only row of a writable variable does not write it";
    EXPECT_EQ(Write("count", "10"), kAcknowledged) << "its writable row still does";
    EXPECT_EQ(count, 10);
}

TEST(Rows, FunctionsRunOnRead) {
    resets = 0;
    EXPECT_EQ(Read("reset"), Value("void"));
    EXPECT_EQ(Read("uptime"), Value("5s"));
    EXPECT_EQ(Write("reset", "x"), kAcknowledged);
    EXPECT_EQ(resets, 1);
}

} // namespace
