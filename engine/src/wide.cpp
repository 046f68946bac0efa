// The strict decimal text of codes 11 to 15: unsigned and 64-bit integers, both ways.
#include "internal.h"

namespace vartap::detail {
namespace {

// The largest magnitude each code takes, positive and negative.
struct Limits {
    uint64_t positive;
    uint64_t negative;
};
constexpr Limits kLimits[] = {
    {0xFFu, 0},                                  // VarUInt8
    {0xFFFFu, 0},                                // VarUInt16
    {0xFFFFFFFFu, 0},                            // VarUInt32
    {0x7FFFFFFFFFFFFFFFu, 0x8000000000000000u}, // VarInt64
    {0xFFFFFFFFFFFFFFFFu, 0},                    // VarUInt64
};

// A magnitude above this takes no further digit without passing 2^64 - 1.
constexpr uint64_t kTenthOfMost = 0xFFFFFFFFFFFFFFFFu / 10u;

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
unsigned DecimalDigits(uint64_t value, char *end) {
    uint16_t limbs[4];
    for (unsigned i = 0; i < 4; ++i) {
        limbs[i] = static_cast<uint16_t>(value >> (16 * i));
    }
    char *p = end;
    do {
        *--p = static_cast<char>('0' + DivideLimbs(limbs, 4, 10));
    } while ((limbs[0] | limbs[1] | limbs[2] | limbs[3]) != 0);
    return static_cast<unsigned>(end - p);
}

unsigned PutWide(PacketContext *packet, unsigned offset, uint64_t magnitude, bool negative) {
    char digits[20];
    const unsigned count = DecimalDigits(magnitude, digits + sizeof digits);
    const unsigned end = offset + (negative ? 1u : 0u) + count + 1u;
    if (end > VARTAP_PACKET_SIZE) {
        return 0;
    }
    char *to = packet->data + offset;
    if (negative) {
        *to++ = '-';
    }
    for (const char *from = digits + sizeof digits - count; from != digits + sizeof digits;) {
        *to++ = *from++;
    }
    *to = '\0';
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
    for (unsigned digit; (digit = DigitValue(*text)) < 10u; ++text) {
        // Past 2^64 - 1 every code is out of range; the digits are still checked.
        over = over || magnitude > kTenthOfMost || (magnitude == kTenthOfMost && digit > 5u);
        magnitude = magnitude * 10u + digit;
    }
    if (*text != '\0') {
        return VARTAP_NOT_A_NUMBER_MESSAGE;
    }
    const Limits &limits = kLimits[code - VarUInt8];
    if (over || magnitude > (negative ? limits.negative : limits.positive)) {
        return VARTAP_OUT_OF_RANGE_MESSAGE;
    }
    stored = negative ? 0u - magnitude : magnitude;
    return nullptr;
}

} // namespace vartap::detail
