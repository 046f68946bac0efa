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

} // namespace

uint16_t ReadEntry(const VariableEntry *entry, PacketContext *packet, unsigned commandAt) {
    const void *value = entry->value.data;
    const char *text = nullptr;
    int32_t number = 0;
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
    // to fit, and before the checksum lands on top of it.
    const uint16_t checksum = ComputeChecksum(packet->data, static_cast<uint16_t>(replyStart));
    if (replyStart + DecimalLength(Signed16(checksum)) + 1 > VARTAP_PACKET_SIZE) {
        return InvalidReply(packet);
    }
    StoreValue(entry, newText);
    AppendChecksum(packet, replyStart, checksum);
    return packet->length;
}

} // namespace vartap::detail
