// Decimal text: numbers parsed as atoi does, and formatted straight into the packet.
#include "internal.h"

namespace vartap::detail {
namespace {

bool IsSpace(char c) {
    return c == ' ' ||
           static_cast<unsigned>(static_cast<unsigned char>(c)) - '\t' < 5u; // \t \n \v \f \r
}

// The last entry stops the digit count: no magnitude reaches it (the largest is 2^31).
constexpr uint32_t kPowersOfTen[] = {1u,         10u,         100u,       1000u,
                                     10000u,     100000u,     1000000u,   10000000u,
                                     100000000u, 1000000000u, 0xFFFFFFFFu};

uint32_t Magnitude(int32_t value) {
    return value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

// Adds the decimal digit `c` to `magnitude`; false when `c` is no digit.
bool TakeDigit(char c, uint32_t &magnitude) {
    const unsigned digit = DigitValue(c);
    if (digit >= 10u) {
        return false;
    }
    magnitude = magnitude * 10u + digit;
    return true;
}

// Numbers of up to five digits, the usual values and every checksum, take three tests.
unsigned DigitCount(uint32_t magnitude) {
    if (magnitude < 10000u) {
        if (magnitude < 100u) {
            return magnitude < 10u ? 1 : 2;
        }
        return magnitude < 1000u ? 3 : 4;
    }
    unsigned digits = 5;
    while (magnitude >= kPowersOfTen[digits]) {
        ++digits;
    }
    return digits;
}

// Writes the two digits of `pair` (below 100) just before `p`. (pair * 103) >> 10 is pair / 10
// for every pair below 100.
char *PutPair(char *p, uint32_t pair) {
    const uint32_t tens = (pair * 103u) >> 10;
    p[-1] = static_cast<char>('0' + pair - tens * 10u);
    p[-2] = static_cast<char>('0' + tens);
    return p - 2;
}

} // namespace

unsigned DecimalLength(int32_t value) {
    return (value < 0 ? 1u : 0u) + DigitCount(Magnitude(value));
}

unsigned PutDecimal(PacketContext *packet, unsigned offset, int32_t value) {
    uint32_t magnitude = Magnitude(value);
    if (value < 0) {
        ++offset; // for the sign, written last
    }
    const unsigned end = offset + DigitCount(magnitude) + 1;
    if (end > VARTAP_PACKET_SIZE) {
        return 0;
    }
    char *p = packet->data + end - 1;
    *p = '\0';
    // Written from the last digit back, so no reversal is needed.
    while (magnitude >= 100u) {
        const uint32_t rest = magnitude / 100u;
        p = PutPair(p, magnitude - rest * 100u);
        magnitude = rest;
    }
    if (magnitude >= 10u) {
        p = PutPair(p, magnitude);
    } else {
        *--p = static_cast<char>('0' + magnitude);
    }
    if (value < 0) {
        p[-1] = '-';
    }
    return end;
}

int32_t ParseDecimal(const char *text) {
    bool negative = false;
    if (DigitValue(*text) >= 10u) { // no digit yet: white space, a sign
        while (IsSpace(*text)) {
            ++text;
        }
        negative = *text == '-';
        if (negative || *text == '+') {
            ++text;
        }
    }
    // Nine digits, taken three a turn, cannot overflow 32 bits; past them the value is held just
    // above the largest magnitude, so that it saturates instead of wrapping.
    uint32_t magnitude = 0;
    for (const char *const ninth = text + 9; text != ninth; text += 3) {
        if (!TakeDigit(text[0], magnitude) || !TakeDigit(text[1], magnitude) ||
            !TakeDigit(text[2], magnitude)) {
            const auto value = static_cast<int32_t>(magnitude); // at most 999999999
            return negative ? -value : value;
        }
    }
    for (unsigned digit = 0; (digit = DigitValue(*text)) < 10u; ++text) {
        magnitude = magnitude > 0x0CCCCCCCu ? 0x80000001u : magnitude * 10u + digit;
    }
    const uint32_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
    const uint32_t clamped = magnitude > limit ? limit : magnitude;
    if (negative) {
        return clamped == 0 ? 0 : -static_cast<int32_t>(clamped - 1u) - 1;
    }
    return static_cast<int32_t>(clamped);
}

} // namespace vartap::detail
