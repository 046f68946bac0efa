/* The engine's header compiles as C11 and the engine links into a C program. Its table has a data
 * row in the positional form tables had before `value` became a union (GCC and Clang accept it,
 * and only suggest braces around `&a` under -Wmissing-braces), and a function row with a
 * designated member, which needs no cast and draws no -Wpedantic warning. */
#include <string.h>

/* The old positional rows stay as they were written; GCC's and Clang's -Wall suggest braces for
 * them, which is the one thing this file allows. */
#pragma GCC diagnostic ignored "-Wmissing-braces"

#include "vartap/engine.h"

static int32_t a = 5;
static float gain = 0.5f;
static int calls = 0;
static void Count(void) { ++calls; }

int main(void) {
    static const VariableEntry table[] = {
        {"A", &a, VarInt32, 4, 0},
        {"inc", {.action = Count}, VarAction | VarReadOnly, 0, 0},
        {"gain", &gain, VarFloat, 1, 0},
        {NULL, NULL, 0, 0, 0},
    };
    static const char request[] = "1\0R\0A\0"
                                  "62148\n";
    static const char reply[] = "1\0V\0"
                                "5\0-5444\n";
    static const char readAction[] = "1\0R\0inc\0"
                                     "12222\n";
    PacketContext packet = {0};
    ByteChannel channel = {0};
    char byte;
    unsigned i;

    memcpy(packet.data, request, 12);
    if (ProcessPacket(table, &packet, 12) != 12 || memcmp(packet.data, reply, 12) != 0) return 1;
    for (i = 0; i < 12; ++i)
        FeedByte(table, &channel, request[i]);
    for (i = 0; NextReplyByte(&channel, &byte) > 0; ++i) {
        if (byte != reply[i]) return 2;
    }
    if (i != 12) return 3;
    memcpy(packet.data, readAction, sizeof readAction - 1);
    if (ProcessPacket(table, &packet, sizeof readAction - 1) < 8 || calls != 1) return 4;
    /* A describe of the float row, a Write of it, and the fingerprint of a table of rows. */
    {
        static const char describe[] = "1\0D\0"
                                       "2\0"
                                       "-25433\n";
        static const char described[] = "1\0T\0"
                                        "2\0"
                                        "16\0"
                                        "4\0"
                                        "0\0"
                                        "1\0";
        static const char write[] = "1\0W\0gain\0"
                                    "-0.25\0"
                                    "29212\n";
        uint16_t length;
        memcpy(packet.data, describe, sizeof describe - 1);
        length = ProcessPacket(table, &packet, sizeof describe - 1);
        if (length < sizeof described - 1 ||
            memcmp(packet.data, described, sizeof described - 1) != 0)
            return 5;
        memcpy(packet.data, write, sizeof write - 1);
        length = ProcessPacket(table, &packet, sizeof write - 1);
        if (length < 4 || packet.data[2] != 'A' || gain != -0.25f) return 6;
        if (TableFingerprint(table) == 2166136261u) return 7;
    }
    return 0;
}
