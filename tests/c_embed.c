/* The engine's header compiles as C11 and the engine links into a C program. */
#include <string.h>

#include "vartap/engine.h"

static int32_t a = 5;

int main(void) {
    static const VariableEntry table[] = {{"A", &a, VarInt32, 4, 0}, {NULL, NULL, 0, 0, 0}};
    static const char request[] = "1\0R\0A\0"
                                  "62148\n";
    static const char reply[] = "1\0V\0"
                                "5\0-5444\n";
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
    return i == 12 ? 0 : 3;
}
