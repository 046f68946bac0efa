// The strict decimal text of codes 11 to 16: one grammar for every strict row, the integers both
// ways, and the multi-limb numbers that the float conversions scale.
#include "internal.h"

namespace vartap::detail {
namespace {

// More significant digits than a Write could carry; refused rather than held.
constexpr unsigned kMostDigits = 32;

// The bytes of the strict integer codes, VarUInt8 to VarUInt64.
constexpr uint8_t kStrictWidths[] = {1, 2, 4, 8, 8};

// Steps past an optional sign; true for a minus.
bool TakeSign(const char *&text) {
    const bool negative = *text == '-';
    if (negative || *text == '+') {
        ++text;
    }
    return negative;
}

} // namespace

void MultiplyAdd(Wide &w, uint32_t factor, uint32_t addend) {
    uint32_t carry = addend;
    for (unsigned i = 0; i < w.size; ++i) {
        carry += w.limb[i] * factor;
        w.limb[i] = static_cast<uint16_t>(carry);
        carry >>= 16;
    }
    if (carry != 0) {
        w.limb[w.size++] = static_cast<uint16_t>(carry);
    }
}

void SetWide(Wide &w, uint64_t value) {
    w.size = 0;
    for (; value != 0; value >>= 16) {
        w.limb[w.size++] = static_cast<uint16_t>(value);
    }
}

uint64_t Low64(const Wide &w) {
    uint64_t value = 0;
    for (unsigned i = w.size; i-- > 0;) {
        value = value << 16 | w.limb[i];
    }
    return value;
}

// On a 32-bit target a 64-bit division is a library call; this takes three 32-bit ones, by a
// constant, with 2^32 = 429496729 × 10 + 6.
uint32_t DivideBy10(uint64_t &value) {
    const auto high = static_cast<uint32_t>(value >> 32);
    const auto low = static_cast<uint32_t>(value);
    const uint32_t highRest = high % 10u;
    const uint32_t carry = 6u * highRest + low % 10u; // below 60
    value =
        static_cast<uint64_t>(high / 10u) << 32 | (highRest * 429496729u + low / 10u + carry / 10u);
    return carry % 10u;
}

unsigned DecimalDigits(uint64_t value, char *end) {
    unsigned count = 0;
    do {
        const char digit = static_cast<char>('0' + DivideBy10(value));
        ++count;
        if (end != nullptr) {
            end[-static_cast<int>(count)] = digit;
        }
    } while (value != 0);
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

const char *ReadNumber(const char *text, bool real, Number &number) {
    number.negative = TakeSign(text);
    number.digits.size = 0;
    number.exponent = 0;
    unsigned significant = 0;
    bool anyDigit = false;
    bool fraction = false;
    for (;; ++text) {
        if (*text == '.' && kFloats && real && !fraction) {
            fraction = true;
            continue;
        }
        const unsigned digit = DigitValue(*text);
        if (digit >= 10u) {
            break;
        }
        anyDigit = true;
        if (fraction) {
            --number.exponent;
        }
        if (number.digits.size != 0 || digit != 0) {
            if (++significant > kMostDigits) {
                return VARTAP_OUT_OF_RANGE_MESSAGE;
            }
            MultiplyAdd(number.digits, 10, digit);
        }
    }
    if (!anyDigit) {
        return VARTAP_NOT_A_NUMBER_MESSAGE;
    }
    if (kFloats && real && (*text == 'e' || *text == 'E')) {
        ++text;
        const bool negative = TakeSign(text);
        if (DigitValue(*text) >= 10u) {
            return VARTAP_NOT_A_NUMBER_MESSAGE;
        }
        int written = 0;
        for (unsigned digit = 0; (digit = DigitValue(*text)) < 10u; ++text) {
            if (written < 10000) { // far beyond every float already
                written = written * 10 + static_cast<int>(digit);
            }
        }
        number.exponent += negative ? -written : written;
    }
    return *text == '\0' ? nullptr : VARTAP_NOT_A_NUMBER_MESSAGE;
}

const char *StoreStrict(unsigned code, const char *text, void *variable) {
    Number number;
    const bool real = kFloats && code == VarFloat;
    const char *refusal = ReadNumber(text, real, number);
    if (refusal != nullptr) {
        return refusal;
    }
#if !defined(VARTAP_WITHOUT_FLOAT)
    if (real) {
        uint32_t bits = 0;
        if (number.digits.size != 0) { // else a zero, of its sign
            refusal = NearestFloat(number.digits, number.exponent, bits);
        }
        if (refusal == nullptr) {
            *static_cast<AnyWord32 *>(variable) = bits | (number.negative ? kFloatSignBit : 0u);
        }
        return refusal;
    }
#endif
    // The largest magnitude of the code's width, half of it and one more for VarInt64's.
    uint64_t most = ~uint64_t{0} >> (64 - 8 * kStrictWidths[code - VarUInt8]);
    if (code == VarInt64) {
        most = (most >> 1) + (number.negative ? 1u : 0u);
    } else if (number.negative) {
        most = 0;
    }
    const uint64_t magnitude = Low64(number.digits);
    if (number.digits.size > 4 || magnitude > most) {
        return VARTAP_OUT_OF_RANGE_MESSAGE;
    }
    const uint64_t stored = number.negative ? 0u - magnitude : magnitude;
    switch (code) {
    case VarUInt8:
        *static_cast<uint8_t *>(variable) = static_cast<uint8_t>(stored);
        break;
    case VarUInt16:
        *static_cast<uint16_t *>(variable) = static_cast<uint16_t>(stored);
        break;
    case VarUInt32:
        *static_cast<uint32_t *>(variable) = static_cast<uint32_t>(stored);
        break;
    default: // VarInt64, VarUInt64
        *static_cast<AnyWord64 *>(variable) = stored;
        break;
    }
    return nullptr;
}

} // namespace vartap::detail
