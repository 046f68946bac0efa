// The table's values as text: what a Read answers for each type code and what a Write stores.
#include "internal.h"

namespace vartap::detail {
namespace {

using Action = void (*)();
using TextFunction = const char *(*)();

bool IsDigit(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0' < 10u; }

bool IsSpace(char c) {
    return c == ' ' ||
           static_cast<unsigned>(static_cast<unsigned char>(c)) - '\t' < 5u; // \t \n \v \f \r
}

// Functions are kept in the table as data pointers, as POSIX and Windows allow.
template <typename Function> Function AsFunction(void *value) {
    return reinterpret_cast<Function>(value);
}

void StoreValue(const VariableEntry *entry, const char *text) {
    void *value = entry->value;
    switch (entry->type) {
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

unsigned TextLength(const char *text) {
    unsigned n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    return n;
}

} // namespace

unsigned FormatDecimal(int32_t value, char *out) {
    char reversed[10];
    unsigned n = 0;
    uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        reversed[n++] = static_cast<char>('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude != 0);
    unsigned length = 0;
    if (value < 0) {
        out[length++] = '-';
    }
    while (n != 0) {
        out[length++] = reversed[--n];
    }
    out[length] = '\0';
    return length;
}

int32_t ParseDecimal(const char *text) {
    while (IsSpace(*text)) {
        ++text;
    }
    const bool negative = *text == '-';
    if (negative || *text == '+') {
        ++text;
    }
    const uint32_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
    uint32_t magnitude = 0;
    for (; IsDigit(*text); ++text) {
        const uint32_t digit = static_cast<uint32_t>(*text - '0');
        if (magnitude > (limit - digit) / 10u) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10u + digit;
    }
    if (negative) {
        return magnitude == 0 ? 0 : -static_cast<int32_t>(magnitude - 1u) - 1;
    }
    return static_cast<int32_t>(magnitude);
}

uint16_t ReadEntry(const VariableEntry *entry, PacketContext *packet, unsigned commandAt) {
    char numericBuffer[kNumericBufferSize];
    const void *value = entry->value;
    const char *text = numericBuffer;
    switch (entry->type) {
    case VarBool:
        text = *static_cast<const uint8_t *>(value) == 1 ? "True" : "False";
        break;
    case VarInt8:
        FormatDecimal(*static_cast<const int8_t *>(value), numericBuffer);
        break;
    case VarInt16:
        FormatDecimal(*static_cast<const int16_t *>(value), numericBuffer);
        break;
    case VarInt32:
    case VarLong:
        FormatDecimal(*static_cast<const int32_t *>(value), numericBuffer);
        break;
    case VarString:
        text = static_cast<const char *>(value);
        break;
    case VarAction:
        text = "void";
        break;
    case VarTextFunction:
        // Its text's length is only known once it has run.
        text = AsFunction<TextFunction>(entry->value)();
        break;
    default:
        return InvalidReply(packet);
    }
    packet->data[commandAt] = 'V';
    const unsigned length = PutText(packet, packet->fieldStart[2], text);
    if (length == 0 || !CompleteReply(packet, length)) {
        return InvalidReply(packet);
    }
    // Called only once its reply is known to fit, so that an error reply runs nothing.
    if (entry->type == VarAction) {
        AsFunction<Action>(entry->value)();
    }
    return packet->length;
}

uint16_t WriteEntry(const VariableEntry *entry, PacketContext *packet, unsigned commandAt,
                    const char *newText) {
    const unsigned replyStart = packet->fieldStart[2];
    if (entry->type == VarString && TextLength(newText) > entry->maxLength) {
        packet->data[commandAt] = 'E';
        const unsigned length = PutText(packet, replyStart, "String size overflow");
        if (length == 0 || !CompleteReply(packet, length)) {
            return InvalidReply(packet);
        }
        return packet->length;
    }
    packet->data[commandAt] = 'A';
    // The acknowledgement overwrites the new value's text: store it only once the reply is known
    // to fit, and before the checksum lands on top of it.
    ReplyTail tail;
    MakeTail(packet, replyStart, &tail);
    if (!TailFits(replyStart, tail)) {
        return InvalidReply(packet);
    }
    StoreValue(entry, newText);
    PutTail(packet, replyStart, tail);
    return packet->length;
}

} // namespace vartap::detail
