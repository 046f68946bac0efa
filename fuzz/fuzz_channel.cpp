// FeedByte and NextReplyByte on any byte stream, with replies drained (wholly or in part) at
// points the input chooses. Checks the channel's counters and that nothing leaves the record.
//
// Input: pairs of bytes; the first of a pair is fed, the second says how many reply bytes to take
// afterwards (its low 6 bits; 63 means all of them).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vartap/engine.h"

namespace {

[[noreturn]] void Broken(const char *what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

int32_t a = 5;
int32_t fixed = 7; // read-only: no byte stream may change it
char text[16] = "hello";
float gain = 0.5f;
uint8_t mode = 2;
void Action() {}
const char *Text() { return "t"; }

const VariableEntry table[] = {
    {"A", &a, VarInt32, 4, 0},
    {"S", text, VarString, 1, sizeof text - 1},
    {"Act", &Action, VarAction, 2, 0},
    {"Txt", &Text, VarTextFunction, 3, 0},
    {"R", &fixed, VarInt32 | VarReadOnly, 0, 0},
    {"F", &gain, VarFloat, 1, 0},
    {"U8", &mode, VarUInt8, 1, 0},
    {nullptr, nullptr, 0, 0, 0},
};

struct Guarded {
    uint8_t before[16];
    ByteChannel channel;
    uint8_t after[16];
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Guarded g;
    std::memset(&g, 0x5A, sizeof g);
    g.channel = ByteChannel{};
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint16_t fed = FeedByte(table, &g.channel, static_cast<char>(data[i]));
        if (fed > VARTAP_PACKET_SIZE) Broken("reply longer than the packet");
        if (data[i] != '\n' && fed != 0) Broken("a reply without a line feed");
        if (data[i] == '\n' && (fed == 0 || g.channel.position != 0))
            Broken("a line feed must complete a request");
        if (g.channel.position > VARTAP_PACKET_SIZE + 1) Broken("position past 45");
        unsigned take = data[i + 1] & 63u;
        int16_t expected = static_cast<int16_t>(g.channel.replyLength - g.channel.position);
        char byte = '?';
        for (; take != 0; --take) {
            const int16_t left = NextReplyByte(&g.channel, &byte);
            if (left != (expected > 0 ? expected : 0)) Broken("NextReplyByte miscounted");
            if (left == 0) break;
            --expected;
        }
        for (uint8_t b : g.before)
            if (b != 0x5A) Broken("wrote before the channel");
        for (uint8_t b : g.after)
            if (b != 0x5A) Broken("wrote after the channel");
        if (fixed != 7) Broken("a read-only row was written");
    }
    return 0;
}
