// The byte channel: collects a request one byte at a time and hands its reply out the same way.
#include "internal.h"

namespace {

// Taken once a request, at its line feed.
VARTAP_OUT_OF_LINE uint16_t AnswerCollected(const VariableEntry *table, ByteChannel *channel,
                                            uint16_t length) {
    channel->replyLength = ProcessPacket(table, &channel->packet, length);
    channel->position = 0;
    return channel->replyLength;
}

// A reply was waiting (the byte discards it and starts a new request), or the packet is full
// (the byte is counted, not stored; after 45 bytes the next one starts afresh).
VARTAP_OUT_OF_LINE uint16_t FeedAfresh(const VariableEntry *table, ByteChannel *channel,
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
        return AnswerCollected(table, channel, static_cast<uint16_t>(position));
    }
    return 0;
}

} // namespace

extern "C" uint16_t FeedByte(const VariableEntry *table, ByteChannel *channel, char byte) {
    const unsigned position = channel->position;
    if (channel->replyLength == 0 && position < VARTAP_PACKET_SIZE) { // collecting, with room
        channel->packet.data[position] = byte;
        channel->position = static_cast<uint16_t>(position + 1);
        if (byte != '\n') {
            return 0;
        }
        return AnswerCollected(table, channel, static_cast<uint16_t>(position + 1));
    }
    return FeedAfresh(table, channel, byte);
}

extern "C" int16_t NextReplyByte(ByteChannel *channel, char *out) {
    const int left = static_cast<int>(channel->replyLength) - static_cast<int>(channel->position);
    if (left <= 0 || channel->position >= VARTAP_PACKET_SIZE) {
        return 0;
    }
    *out = channel->packet.data[channel->position++];
    return static_cast<int16_t>(left);
}
