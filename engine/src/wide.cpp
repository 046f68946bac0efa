// The strict decimal text of codes 11 to 15: unsigned and 64-bit integers, both ways.
#include "internal.h"

namespace vartap::detail {
namespace {

// A magnitude above this takes no further digit without passing 2^64 - 1.
constexpr uint64_t kTenthOfMost = 0xFFFFFFFFFFFFFFFFu / 10u;

// The bytes of the strict integer codes, VarUInt8 to VarUInt64.
constexpr uint8_t kStrictWidths[] = {1, 2, 4, 8, 8};

} // namespace

uint32_t DivideLimbs(uint16_t *limbs, unsigned count, uint32_t divisor) {
    uint32_t rest = 0;
    while (count-- > 0) {
        rest = rest << 16 | limbs[count];
        limbs[count] = static_cast<uint16_t>(rest / divisor);
        rest %= divisor;
    }
    return rest;
}

// On a 32-bit target a 64-bit division is a library call; 16-bit limbs divide with 32-bit ones.
// Counts the digits without writing them when `end` is null.
unsigned DecimalDigits(uint64_t value, char *end) {
    uint16_t limbs[4];
    for (unsigned i = 0; i < 4; ++i) {
        limbs[i] = static_cast<uint16_t>(value >> (16 * i));
    }
    unsigned count = 0;
    do {
        const char digit = static_cast<char>('0' + DivideLimbs(limbs, 4, 10));
        ++count;
        if (end != nullptr) {
            end[-static_cast<int>(count)] = digit;
        }
    } while ((limbs[0] | limbs[1] | limbs[2] | limbs[3]) != 0);
    return count;
}

unsigned PutWide(PacketContext *packet, unsigned offset, uint64_t magnitude, bool negative) {
    const unsigned end = offset + (negative ? 1u : 0u) + DecimalDigits(magnitude, nullptr) + 1u;
    if (end > VARTAP_PACKET_SIZE) {
        return 0;
    }
    char *data = packet->data;
    if (negative) {
        data[offset] = '-';
    }
    data[end - 1] = '\0';
    DecimalDigits(magnitude, data + end - 1);
    return end;
}

const char *ParseStrict(unsigned code, const char *text, uint64_t &stored) {
#if !defined(VARTAP_WITHOUT_FLOAT)
    if (code == VarFloat) {
        uint32_t bits = 0;
        const char *refusal = ParseFloat(text, bits);
        stored = bits;
        return refusal;
    }
#endif
    const bool negative = *text == '-';
    if (negative || *text == '+') {
        ++text;
    }
    if (DigitValue(*text) >= 10u) {
        return VARTAP_NOT_A_NUMBER_MESSAGE;
    }
    uint64_t magnitude = 0;
    bool over = false;
    for (unsigned digit = 0; (digit = DigitValue(*text)) < 10u; ++text) {
        // Past 2^64 - 1 every code is out of range; the digits are still checked.
        over = over || magnitude > kTenthOfMost || (magnitude == kTenthOfMost && digit > 5u);
        magnitude = magnitude * 10u + digit;
    }
    if (*text != '\0') {
        return VARTAP_NOT_A_NUMBER_MESSAGE;
    }
    // The largest magnitude of the code's width, half of it and one more for VarInt64's.
    uint64_t most = ~uint64_t{0} >> (64 - 8 * kStrictWidths[code - VarUInt8]);
    if (code == VarInt64) {
        most = (most >> 1) + (negative ? 1u : 0u);
    } else if (negative) {
        most = 0;
    }
    if (over || magnitude > most) {
        return VARTAP_OUT_OF_RANGE_MESSAGE;
    }
    stored = negative ? 0u - magnitude : magnitude;
    return nullptr;
}

} // namespace vartap::detail
