#include <vartap/engine.h>

int32_t speed = 5;
char label[9] = "idle";
const VariableEntry table[] = {
    {"speed", &speed, VarInt32, 0, 0},
    {"label", label, VarString, 1, sizeof label - 1},
    {nullptr, nullptr, 0, 0, 0},
};

// The request was received into packet->data; the reply replaces it there.
uint16_t Answer(PacketContext *packet, uint16_t requestLength) {
    return ProcessPacket(table, packet, requestLength);
}
