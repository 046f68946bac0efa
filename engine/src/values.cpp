// The table's values as text: what a Read answers for each type code and what a Write stores.
#include "internal.h"

namespace vartap::detail {
namespace {

using Action = void (*)();
using TextFunction = const char *(*)();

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
    static constexpr uint32_t kPowersOfTen[] = {
        1u, 10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u, 1000000000u};
    uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    unsigned length = 0;
    if (value < 0) {
        out[length++] = '-';
    }
    unsigned digits = 1;
    while (digits < 10 && magnitude >= kPowersOfTen[digits]) {
        ++digits;
    }
    length += digits;
    out[length] = '\0';
    // Written from the last digit back, so no reversal is needed.
    char *p = out + length;
    do {
        *--p = static_cast<char>('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (--digits != 0);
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
    // Nine digits cannot overflow 32 bits; past them the value is held just above the largest
    // magnitude, so that it saturates instead of wrapping.
    uint32_t magnitude = 0;
    unsigned digit;
    for (unsigned n = 0; n < 9 && (digit = static_cast<unsigned char>(*text) - 0x30u) < 10u;
         ++n, ++text) {
        magnitude = magnitude * 10u + digit;
    }
    for (; (digit = static_cast<unsigned char>(*text) - 0x30u) < 10u; ++text) {
        magnitude = magnitude > 0x0CCCCCCCu ? 0x80000001u : magnitude * 10u + digit;
        if (magnitude > 0x80000000u) {
            magnitude = 0x80000001u;
        }
    }
    const uint32_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
    const uint32_t clamped = magnitude > limit ? limit : magnitude;
    if (negative) {
        return clamped == 0 ? 0 : -static_cast<int32_t>(clamped - 1u) - 1;
    }
    return static_cast<int32_t>(clamped);
}

uint16_t ReadEntry(const VariableEntry *entry, PacketContext *packet, unsigned commandAt) {
    const void *value = entry->value;
    const char *text = nullptr;
    int32_t number = 0;
    switch (entry->type) {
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
    const unsigned start = packet->fieldStart[2];
    unsigned length;
    if (text != nullptr) {
        length = PutText(packet, start, text);
    } else if (start + kNumericBufferSize <= VARTAP_PACKET_SIZE) {
        length = start + FormatDecimal(number, packet->data + start) + 1;
    } else {
        char numericBuffer[kNumericBufferSize];
        FormatDecimal(number, numericBuffer);
        length = PutText(packet, start, numericBuffer);
    }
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
