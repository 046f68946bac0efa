// Building replies in the packet: texts placed in fields, the checksum appended, the plain replies.
#include "internal.h"

namespace vartap::detail {
namespace {

void CopyBytes(char *to, const char *from, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        to[i] = from[i];
    }
}

uint16_t PlainReply(PacketContext *packet, const char *text, unsigned size) {
    // The NUL goes along, so the reply also reads as a C string.
    CopyBytes(packet->data, text, size + 1);
    return static_cast<uint16_t>(size);
}

} // namespace

unsigned PutText(PacketContext *packet, unsigned offset, const char *text) {
    char *data = packet->data;
    while (offset < VARTAP_PACKET_SIZE) {
        const char c = *text++;
        data[offset++] = c;
        if (c == '\0') {
            return offset;
        }
    }
    return 0;
}

uint16_t FinishReplyAt(PacketContext *packet, unsigned length) {
    if (length == 0 || !AppendChecksum(packet, length)) {
        return InvalidReply(packet);
    }
    return packet->length;
}

uint16_t ErrorReply(PacketContext *packet, unsigned commandAt, const char *message) {
    packet->data[commandAt] = 'E';
    return FinishReplyAt(packet, PutText(packet, packet->fieldStart[2], message));
}

uint16_t InvalidReply(PacketContext *packet) { return PlainReply(packet, "INVALID\n", 8); }

uint16_t ChecksumErrorReply(PacketContext *packet) {
    return PlainReply(packet, "CHECKSUM_ERROR\n", 15);
}

} // namespace vartap::detail

using namespace vartap::detail;

extern "C" void FinishReply(PacketContext *packet) {
    // A host may finish a reply of no fields at all, which FinishReplyAt takes for one whose
    // fields did not fit.
    if (!AppendChecksum(packet, packet->length)) {
        packet->length = InvalidReply(packet);
    }
}

extern "C" void SetReplyValue(PacketContext *packet, const char *text) {
    packet->length = FinishReplyAt(packet, PutText(packet, packet->fieldStart[2], text));
}
