// The byte channel: collects a request one byte at a time and hands its reply out the same way.
#include <stddef.h>

#include "internal.h"

namespace {

// The whole rule for one byte: a waiting reply is discarded, bytes past the packet are counted but
// not stored (after 45 the next byte starts afresh), and a line feed completes the request.
VARTAP_OUT_OF_LINE uint16_t FeedAnyByte(const VariableEntry *table, ByteChannel *channel,
                                        char byte) {
    unsigned position = channel->position;
    if (channel->replyLength != 0 || position > VARTAP_PACKET_SIZE) {
        channel->replyLength = 0;
        position = 0;
    }
    if (position < VARTAP_PACKET_SIZE) {
        channel->packet.data[position] = byte;
    }
    ++position;
    channel->position = static_cast<uint16_t>(position);
    if (byte == '\n') {
        channel->replyLength =
            ProcessPacket(table, &channel->packet, static_cast<uint16_t>(position));
        channel->position = 0;
    }
    return channel->replyLength;
}

} // namespace

extern "C" uint16_t FeedByte(const VariableEntry *table, ByteChannel *channel, char byte) {
    // The common byte, one of a request still being collected, takes the short way.
    const size_t position = channel->position;
    if (byte != '\n' && channel->replyLength == 0 && position < VARTAP_PACKET_SIZE) {
        channel->packet.data[position] = byte;
        ++channel->position;
        return 0;
    }
    return FeedAnyByte(table, channel, byte);
}

extern "C" int16_t NextReplyByte(ByteChannel *channel, char *out) {
    const int left = static_cast<int>(channel->replyLength) - static_cast<int>(channel->position);
    if (left <= 0 || channel->position >= VARTAP_PACKET_SIZE) {
        return 0;
    }
    *out = channel->packet.data[channel->position++];
    return static_cast<int16_t>(left);
}
