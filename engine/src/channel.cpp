// The byte channel: collects a request one byte at a time and hands its reply out the same way.
#include "internal.h"

extern "C" uint16_t FeedByte(const VariableEntry *table, ByteChannel *channel, char byte) {
    if (channel->replyLength != 0 || channel->position > VARTAP_PACKET_SIZE) {
        channel->replyLength = 0;
        channel->position = 0;
    }
    if (channel->position < VARTAP_PACKET_SIZE) {
        channel->packet.data[channel->position] = byte;
    }
    ++channel->position;
    if (byte == '\n') {
        channel->replyLength = ProcessPacket(table, &channel->packet, channel->position);
        channel->position = 0;
    }
    return channel->replyLength;
}

extern "C" int16_t NextReplyByte(ByteChannel *channel, char *out) {
    const int left = static_cast<int>(channel->replyLength) - static_cast<int>(channel->position);
    if (left <= 0 || channel->position >= VARTAP_PACKET_SIZE) {
        return 0;
    }
    *out = channel->packet.data[channel->position++];
    return static_cast<int16_t>(left);
}
