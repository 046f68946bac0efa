// VarFloat as text, both ways and exactly: the shortest decimal text that reads back to the same
// bits, and the float nearest to a decimal text. Integer arithmetic only (no float operation, no
// table of powers): the numbers are scaled by powers of 2 and 5 in a small multi-limb integer.
#include "internal.h"

#if !defined(VARTAP_WITHOUT_FLOAT)

namespace vartap::detail {
namespace {

// A number of up to 256 bits in 16-bit limbs, least significant first; `size` limbs are in use
// and the top one is not 0. The largest number held is below 2^241: a text of 32 significant
// digits scaled to 62 bits over 10^77.
constexpr unsigned kLimbs = 16;
struct Wide {
    uint16_t limb[kLimbs];
    unsigned size;
};

// More significant digits than a Write could carry; refused rather than held.
constexpr unsigned kMostDigits = 32;
// Decimal magnitudes beyond which every text is out of range: 10^39 is above the largest float,
// 10^-46 below half the smallest.
constexpr int kMostMagnitude = 39;
constexpr int kLeastMagnitude = -45;

constexpr uint32_t kSignBit = 0x80000000u;
constexpr uint32_t kInfinityBits = 0x7F800000u;
constexpr int kLeastExponent = -149; // of the smallest float's one bit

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

// w × 2^twos × 5^fives rounded down, which callers keep below 2^64; returns whether the rounding
// dropped anything. The multiplications come before the divisions, so only a division rounds;
// each step is a power of 5 or 2 below 2^16.
bool Scaled(Wide &w, int twos, int fives, uint64_t &result) {
    bool inexact = false;
    for (unsigned pass = 0; pass < 4; ++pass) { // times 5, times 2, over 5, over 2
        const bool two = (pass & 1u) != 0;
        const int count = two ? twos : fives;
        const bool multiply = pass < 2;
        for (int left = multiply ? count : -count; left > 0;) {
            const int most = two ? 15 : 6;
            const int step = left < most ? left : most;
            uint32_t factor = 1;
            for (int i = 0; i < step; ++i) {
                factor *= two ? 2u : 5u;
            }
            if (multiply) {
                MultiplyAdd(w, factor, 0);
            } else {
                inexact = DivideLimbs(w.limb, w.size, factor) != 0 || inexact;
                while (w.size > 0 && w.limb[w.size - 1] == 0) {
                    --w.size;
                }
            }
            left -= step;
        }
    }
    result = 0;
    for (unsigned i = w.size; i-- > 0;) {
        result = result << 16 | w.limb[i];
    }
    return inexact;
}

bool ScaledNumber(uint32_t number, int twos, int fives, uint64_t &result) {
    Wide w;
    w.limb[0] = static_cast<uint16_t>(number);
    w.limb[1] = static_cast<uint16_t>(number >> 16);
    w.size = w.limb[1] != 0 ? 2 : w.limb[0] != 0 ? 1 : 0;
    return Scaled(w, twos, fives, result);
}

// floor(value × factor / 4096) for values from -4096 on, without shifting a negative number:
// log10 2 and log2 10 in twelve bits are 1233 (a little below) and 13607 (a little above).
int FloorTimes(int value, int factor) {
    return static_cast<int>(static_cast<unsigned>((value + 4096) * factor) >> 12) - factor;
}

unsigned BitLength(uint64_t value) {
    unsigned length = 0;
    for (; value != 0; value >>= 1) {
        ++length;
    }
    return length;
}

// Writes a text into the packet from `at` on, never past it; `at` counts on, so that the end
// tells whether everything fitted.
struct Output {
    char *data;
    unsigned at;
};

void Put(Output &out, char c) {
    if (out.at < VARTAP_PACKET_SIZE) {
        out.data[out.at] = c;
    }
    ++out.at;
}

void PutAll(Output &out, const char *text) {
    while (*text != '\0') {
        Put(out, *text++);
    }
}

// The decimal number (as an integer in the scale of the bounds) lies within the float's rounding
// interval: above the midpoint below it and below the one above it, or on one of them when the
// float's significand is even, as a tie then reads back to it.
struct Interval {
    uint64_t low;
    uint64_t high;
    bool lowInexact; // the midpoints lie above `low` and `high`, by less than 1
    bool highInexact;
    bool even;
};

bool Inside(const Interval &bounds, uint64_t number) {
    const bool aboveLow =
        number > bounds.low || (number == bounds.low && !bounds.lowInexact && bounds.even);
    const bool belowHigh =
        number < bounds.high || (number == bounds.high && (bounds.highInexact || bounds.even));
    return aboveLow && belowHigh;
}

// The shortest digits of the float m × 2^e inside its rounding interval, closest to it: into
// digits[0 .. 20), the first at digits + 20 - *count; returns the decimal exponent of the first.
int ShortestDigits(uint32_t m, int e, bool narrowBelow, char *digits, unsigned *count) {
    // v × 10^t lies between 10^16 and 10^19: 17 digits or more, and room in 64 bits.
    const int t = 17 - FloorTimes(e + static_cast<int>(BitLength(m)), 1233);
    Interval bounds;
    bounds.even = (m & 1u) == 0;
    // In quarters of the last place: the midpoints below and above, and the float itself.
    bounds.lowInexact = ScaledNumber(4 * m - (narrowBelow ? 1u : 2u), e - 2 + t, t, bounds.low);
    bounds.highInexact = ScaledNumber(4 * m + 2, e - 2 + t, t, bounds.high);
    uint64_t value = 0;
    const bool valueInexact = ScaledNumber(m, e + t, t, value);
    // cppcheck-suppress ctuPointerArith ; the end of the buffer, before which the digits go
    const unsigned total = DecimalDigits(value, digits + 20);
    const char *first = digits + 20 - total;
    // The nearest number of n digits, then the one above it when that is below the float: the
    // interval can be wider above than below, never the other way.
    uint64_t prefix = 0;
    uint64_t chosen = 0;
    unsigned n = 0;
    while (chosen == 0) {
        prefix = prefix * 10u + DigitValue(first[n]);
        ++n;
        bool rest = valueInexact;
        uint64_t unit = 1;
        for (unsigned i = n; i < total; ++i) {
            rest = rest || (i > n && first[i] != '0');
            unit *= 10u;
        }
        const unsigned next = DigitValue(first[n]);
        const bool up = next > 5u || (next == 5u && (rest || (prefix & 1u) != 0));
        if (Inside(bounds, (prefix + (up ? 1u : 0u)) * unit)) {
            chosen = prefix + (up ? 1u : 0u);
        } else if (!up && Inside(bounds, (prefix + 1u) * unit)) {
            chosen = prefix + 1u;
        }
    }
    *count = DecimalDigits(chosen, digits + 20);
    return static_cast<int>(*count - 1 + total - n) - t;
}

} // namespace

unsigned PutFloat(PacketContext *packet, unsigned offset, uint32_t bits) {
    Output out{packet->data, offset};
    const uint32_t exponentBits = bits >> 23 & 0xFFu;
    const uint32_t fraction = bits & 0x7FFFFFu;
    if (exponentBits == 0xFFu && fraction != 0) {
        PutAll(out, "nan"); // every NaN, whatever its sign and payload
    } else {
        if ((bits & kSignBit) != 0) {
            Put(out, '-');
        }
        if (exponentBits == 0xFFu) {
            PutAll(out, "inf");
        } else if (exponentBits == 0 && fraction == 0) {
            Put(out, '0');
        } else {
            char digits[20];
            unsigned count = 0;
            const uint32_t m = exponentBits != 0 ? fraction | 0x800000u : fraction;
            const int e = exponentBits != 0 ? static_cast<int>(exponentBits) - 150 : kLeastExponent;
            const int exponent =
                ShortestDigits(m, e, fraction == 0 && exponentBits > 1, digits, &count);
            const char *first = digits + 20 - count;
            int last = 1 - static_cast<int>(count); // of the last digit that is not 0
            while (first[count - 1] == '0') {
                --count;
                ++last;
            }
            // Plain from 0.0001 to 999999999 (125, 12.5, 0.00125), else d.ddde-x (1.5e-7).
            const bool plain = exponent >= -4 && exponent <= 8;
            const int lead = plain ? exponent : 0; // the exponent the first digit is written at
            last += lead;
            for (int at = lead > 0 ? lead : 0; at >= last || at >= 0; --at) {
                if (at == -1) {
                    Put(out, '.');
                }
                const int index = lead - at;
                Put(out, index >= 0 && index < static_cast<int>(count) ? first[index] : '0');
            }
            if (!plain) {
                Put(out, 'e');
                return out.at < VARTAP_PACKET_SIZE ? PutDecimal(packet, out.at, exponent) : 0;
            }
        }
    }
    Put(out, '\0');
    return out.at <= VARTAP_PACKET_SIZE ? out.at : 0;
}

const char *ParseFloat(const char *text, uint32_t &bits) {
    uint32_t sign = 0;
    if (*text == '-') {
        sign = kSignBit;
        ++text;
    } else if (*text == '+') {
        ++text;
    }
    Wide w;
    w.size = 0;
    int exponent = 0;    // of the last digit taken
    unsigned digits = 0; // significant ones, from the first that is not 0
    bool anyDigit = false;
    bool point = false;
    for (;; ++text) {
        if (*text == '.' && !point) {
            point = true;
            continue;
        }
        const unsigned digit = DigitValue(*text);
        if (digit >= 10u) {
            break;
        }
        anyDigit = true;
        if (point) {
            --exponent;
        }
        if (w.size != 0 || digit != 0) {
            if (++digits > kMostDigits) {
                return VARTAP_OUT_OF_RANGE_MESSAGE;
            }
            MultiplyAdd(w, 10, digit);
        }
    }
    if (!anyDigit) {
        return VARTAP_NOT_A_NUMBER_MESSAGE;
    }
    if (*text == 'e' || *text == 'E') {
        ++text;
        const bool negative = *text == '-';
        if (negative || *text == '+') {
            ++text;
        }
        if (DigitValue(*text) >= 10u) {
            return VARTAP_NOT_A_NUMBER_MESSAGE;
        }
        int written = 0;
        for (unsigned digit = 0; (digit = DigitValue(*text)) < 10u; ++text) {
            if (written < 10000) { // far beyond every float already
                written = written * 10 + static_cast<int>(digit);
            }
        }
        exponent += negative ? -written : written;
    }
    if (*text != '\0') {
        return VARTAP_NOT_A_NUMBER_MESSAGE;
    }
    if (w.size == 0) {
        bits = sign; // a zero, of its sign
        return nullptr;
    }
    // The text is below 10^magnitude and at least a tenth of it.
    const int magnitude = static_cast<int>(digits) + exponent;
    if (magnitude > kMostMagnitude || magnitude < kLeastMagnitude) {
        return VARTAP_OUT_OF_RANGE_MESSAGE;
    }
    // Scaled by 2^shift to between 2^56 and 2^62 (13607 / 4096 is just above log2 10).
    const int shift = 60 - FloorTimes(magnitude, 13607);
    uint64_t scaled = 0;
    const bool inexact = Scaled(w, exponent + shift, exponent, scaled);
    // The float's last place, 2^last: 24 bits, or fewer below the normal range.
    int last = static_cast<int>(BitLength(scaled)) - 1 - shift - 23;
    if (last < kLeastExponent) {
        last = kLeastExponent;
    }
    const auto drop = static_cast<unsigned>(last + shift);
    if (drop - 1u >= 63u) { // never: `scaled` holds 57 to 62 bits, and drop is 33 to 61
        return VARTAP_OUT_OF_RANGE_MESSAGE;
    }
    uint64_t significand = scaled >> drop;
    const uint64_t rest = scaled - (significand << drop);
    const uint64_t half = uint64_t{1} << (drop - 1);
    if (rest > half || (rest == half && (inexact || (significand & 1u) != 0))) {
        ++significand; // to 2^24 at most, which the exponent's increment below absorbs
    }
    // The exponent field is last + 150 for a normal float, 0 below; a significand that rounded
    // up to the next power of 2 carries into it.
    const uint32_t magnitudeBits =
        (static_cast<uint32_t>(last - kLeastExponent) << 23) + static_cast<uint32_t>(significand);
    if (magnitudeBits >= kInfinityBits || magnitudeBits == 0) {
        return VARTAP_OUT_OF_RANGE_MESSAGE;
    }
    bits = magnitudeBits | sign;
    return nullptr;
}

} // namespace vartap::detail

#endif
