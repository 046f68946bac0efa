// The table's values as text: what a Read answers for each type code and what a Write stores.
#include "internal.h"

namespace vartap::detail {
namespace {

void StoreValue(const VariableEntry *entry, const char *text) {
    void *value = entry->value.data;
    switch (entry->type) { // never marked read-only here
    case VarBool:
        *static_cast<uint8_t *>(value) = (text[0] == '0' || TextEquals(text, "False")) ? 0 : 1;
        break;
    case VarInt8:
        *static_cast<int8_t *>(value) = Signed8(ParseDecimal(text));
        break;
    case VarInt16:
        *static_cast<int16_t *>(value) = Signed16(Low16(ParseDecimal(text)));
        break;
    case VarInt32:
    case VarLong:
        *static_cast<int32_t *>(value) = ParseDecimal(text);
        break;
    case VarString: {
        char *to = static_cast<char *>(value);
        while ((*to++ = *text++) != '\0') {
        }
        break;
    }
    default: // no storage rule; functions are never called by a Write
        break;
    }
}

// Whether `text` has more than `limit` characters; reads at most limit + 1 of them.
bool LongerThan(const char *text, unsigned limit) {
    for (unsigned n = 0; n <= limit; ++n) {
        if (text[n] == '\0') {
            return false;
        }
    }
    return true;
}

// The Read of a function without a result: its reply, then the call. The function runs only
// once its reply is known to fit, so that an error reply runs nothing.
VARTAP_OUT_OF_LINE uint16_t AnswerAction(void (*action)(), PacketContext *packet,
                                         unsigned commandAt) {
    packet->data[commandAt] = 'V';
    const unsigned length = PutText(packet, packet->fieldStart[2], "void");
    if (length == 0 || !AppendChecksum(packet, length)) {
        return InvalidReply(packet);
    }
    action();
    return packet->length;
}

// A function with no text to give answers the empty text, not a number.
VARTAP_OUT_OF_LINE const char *TextOf(const char *(*function)()) {
    const char *text = function();
    return text != nullptr ? text : "";
}

// A number wider than 31 bits, or a float, as the value of a V reply.
VARTAP_OUT_OF_LINE uint16_t AnswerWide(PacketContext *packet, unsigned commandAt,
                                       uint64_t magnitude, bool negative) {
    packet->data[commandAt] = 'V';
    return FinishReplyAt(packet, PutWide(packet, packet->fieldStart[2], magnitude, negative));
}

#if !defined(VARTAP_WITHOUT_FLOAT)
VARTAP_OUT_OF_LINE uint16_t AnswerFloat(PacketContext *packet, unsigned commandAt, uint32_t bits) {
    packet->data[commandAt] = 'V';
    return FinishReplyAt(packet, PutFloat(packet, packet->fieldStart[2], bits));
}
#endif

} // namespace

uint16_t ReadEntry(const VariableEntry *entry, PacketContext *packet, unsigned commandAt) {
    const void *value = entry->value.data;
    const char *text = nullptr;
    int32_t number = 0;
    uint64_t wide = 0;
    switch (entry->type & VARTAP_TYPE_CODE_MASK) {
    case VarBool:
        text = *static_cast<const uint8_t *>(value) == 1 ? "True" : "False";
        break;
    case VarInt8:
        number = *static_cast<const int8_t *>(value);
        break;
    case VarInt16:
        number = *static_cast<const int16_t *>(value);
        break;
    case VarInt32:
    case VarLong:
        number = *static_cast<const int32_t *>(value);
        break;
    case VarString:
        text = static_cast<const char *>(value);
        break;
    case VarAction:
        return AnswerAction(entry->value.action, packet, commandAt);
    case VarTextFunction:
        // Its text's length is only known once it has run.
        text = TextOf(entry->value.text);
        break;
    case VarUInt8:
        number = *static_cast<const uint8_t *>(value);
        break;
    case VarUInt16:
        number = *static_cast<const uint16_t *>(value);
        break;
    case VarUInt32:
        wide = *static_cast<const uint32_t *>(value);
        return AnswerWide(packet, commandAt, wide, false);
    case VarInt64: {
        const int64_t signedValue = *static_cast<const int64_t *>(value);
        wide = static_cast<uint64_t>(signedValue);
        return AnswerWide(packet, commandAt, signedValue < 0 ? 0u - wide : wide, signedValue < 0);
    }
    case VarUInt64:
        return AnswerWide(packet, commandAt, *static_cast<const uint64_t *>(value), false);
#if !defined(VARTAP_WITHOUT_FLOAT)
    case VarFloat:
        return AnswerFloat(packet, commandAt, *static_cast<const AnyWord32 *>(value));
#endif
    default:
        return InvalidReply(packet);
    }
    packet->data[commandAt] = 'V';
    const unsigned start = packet->fieldStart[2];
    // Numbers are formatted straight into the reply: no scratch text is needed.
    if (text == nullptr) {
        return FinishReplyAt(packet, PutDecimal(packet, start, number));
    }
    return FinishReplyAt(packet, PutText(packet, start, text));
}

uint16_t WriteEntry(const VariableEntry *entry, PacketContext *packet, unsigned commandAt,
                    const char *newText) {
    if ((entry->type & VarReadOnly) != 0) {
        return ErrorReply(packet, commandAt, VARTAP_READ_ONLY_MESSAGE);
    }
    if (entry->type == VarString && LongerThan(newText, entry->maxLength)) {
        return ErrorReply(packet, commandAt, "String size overflow");
    }
    const unsigned replyStart = packet->fieldStart[2];
    packet->data[commandAt] = 'A';
    // The acknowledgement overwrites the new value's text: store it only once the reply is known
    // to fit, and before the checksum lands on top of it. Where it does not fit, no E reply (which
    // is longer) would either, so INVALID answers whatever the text.
    const uint16_t checksum = ComputeChecksum(packet->data, static_cast<uint16_t>(replyStart));
    if (replyStart + DecimalLength(Signed16(checksum)) + 1 > VARTAP_PACKET_SIZE) {
        return InvalidReply(packet);
    }
    // A strict code's text is refused as a whole, storing nothing.
    if (IsStrict(entry->type)) {
        const char *refusal = StoreStrict(entry->type, newText, entry->value.data);
        if (refusal != nullptr) {
            return ErrorReply(packet, commandAt, refusal);
        }
    } else {
        StoreValue(entry, newText);
    }
    AppendChecksum(packet, replyStart, checksum);
    return packet->length;
}

} // namespace vartap::detail
