// VarFloat as text, both ways and exactly: the float nearest to a decimal text, and the shortest
// decimal text that reads back to the same bits. Integer arithmetic only (no float operation, no
// table of powers): the numbers are scaled by powers of 2 and 5 in a multi-limb integer, and a
// text is the shortest because it is converted back.
#include "internal.h"

#if !defined(VARTAP_WITHOUT_FLOAT)

namespace vartap::detail {
namespace {

constexpr uint32_t kInfinityBits = 0x7F800000u;
constexpr int kLeastExponent = -149; // of the smallest float's one bit

unsigned BitLength(uint32_t value) {
    unsigned length = 0;
    for (; value != 0; value >>= 1) {
        ++length;
    }
    return length;
}

// Divides the number held in `count` 16-bit limbs, most significant last, by `divisor` (1 to
// 65535), rounding down; returns the remainder.
uint32_t DivideLimbs(uint16_t *limbs, unsigned count, uint32_t divisor) {
    uint32_t rest = 0;
    while (count-- > 0) {
        rest = rest << 16 | limbs[count];
        limbs[count] = static_cast<uint16_t>(rest / divisor);
        rest %= divisor;
    }
    return rest;
}

// The bits that `w` takes, 0 for 0.
unsigned BitLength(const Wide &w) {
    return w.size == 0 ? 0u : (w.size - 1) * 16 + BitLength(w.limb[w.size - 1]);
}

// w × 2^twos × 5^fives rounded down, into w; returns whether the rounding dropped anything. The
// multiplications come before the divisions, so only a division rounds; each step is a power of
// 5 or 2 below 2^16.
bool Scale(Wide &w, int twos, int fives) {
    bool inexact = false;
    for (unsigned pass = 0; pass < 4; ++pass) { // times 5, times 2, over 5, over 2
        const bool two = (pass & 1u) != 0;
        const int count = two ? twos : fives;
        for (int left = pass < 2 ? count : -count; left > 0; left -= two ? 15 : 6) {
            uint32_t factor = 1;
            for (int i = 0; i < left && i < (two ? 15 : 6); ++i) {
                factor *= two ? 2u : 5u;
            }
            if (pass < 2) {
                MultiplyAdd(w, factor, 0);
            } else {
                inexact = DivideLimbs(w.limb, w.size, factor) != 0 || inexact;
                while (w.size > 0 && w.limb[w.size - 1] == 0) {
                    --w.size;
                }
            }
        }
    }
    return inexact;
}

// floor(value × factor / 4096) for values from -4096 on, without shifting a negative number:
// log10 2 and log2 10 in twelve bits are 1233 (a little below) and 13607 (a little above).
int FloorTimes(int value, int factor) {
    return static_cast<int>(static_cast<unsigned>((value + 4096) * factor) >> 12) - factor;
}

// Whether candidate × 10^exponent converts to the float of `magnitude` (its bits without the
// sign).
VARTAP_OUT_OF_LINE bool ReadsBack(uint64_t candidate, int exponent, uint32_t magnitude) {
    Wide w;
    SetWide(w, candidate);
    uint32_t bits = 0;
    return NearestFloat(w, exponent, bits) == nullptr && bits == magnitude;
}

// m × 2^e × 10^t rounded down, and whether that dropped anything.
VARTAP_OUT_OF_LINE uint64_t Decimal(uint32_t m, int e, int t, bool &inexact) {
    Wide w;
    SetWide(w, m);
    inexact = Scale(w, e + t, t);
    return Low64(w);
}

// The digit of `value`, of `count` digits, at `index` from the first; '0' outside them.
char DigitAt(uint32_t value, unsigned count, int index) {
    if (index < 0 || index >= static_cast<int>(count)) {
        return '0';
    }
    for (int i = static_cast<int>(count) - 1; i > index; --i) {
        value /= 10u;
    }
    return static_cast<char>('0' + value % 10u);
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

} // namespace

const char *NearestFloat(Wide &digits, int exponent, uint32_t &bits) {
    // 10^40 is above the largest float; below 10^-78 a text of 32 digits is below the smallest.
    if (exponent > 39 || exponent < -78) {
        return VARTAP_OUT_OF_RANGE_MESSAGE;
    }
    // log2 of the number lies within [binary - 1.004, binary + 1.008): 13607 / 4096 is just above
    // log2 10.
    const int binary = static_cast<int>(BitLength(digits)) + FloorTimes(exponent, 13607);
    if (binary > 130 || binary < -151) { // above 2^129, or below 2^-150: infinite or 0
        return VARTAP_OUT_OF_RANGE_MESSAGE;
    }
    // Scaled by 2^shift to 59 to 62 bits; below 2^240 on the way.
    const int shift = 60 - binary;
    const bool inexact = Scale(digits, exponent + shift, exponent);
    const uint64_t scaled = Low64(digits);
    // The float's last place, 2^last: 24 bits, or fewer below the normal range.
    int last = static_cast<int>(BitLength(digits)) - 1 - shift - 23;
    if (last < kLeastExponent) {
        last = kLeastExponent;
    }
    const auto drop = static_cast<unsigned>(last + shift); // 35 to 38 for a normal float, to 62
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
    bits = magnitudeBits;
    return nullptr;
}

unsigned PutFloat(PacketContext *packet, unsigned offset, uint32_t bits) {
    Output out{packet->data, offset};
    const uint32_t exponentBits = bits >> 23 & 0xFFu;
    const uint32_t fraction = bits & 0x7FFFFFu;
    const uint32_t magnitude = bits & ~kFloatSignBit;
    if (exponentBits == 0xFFu && fraction != 0) {
        PutAll(out, "nan"); // every NaN, whatever its sign and payload
    } else {
        if (magnitude != bits) {
            Put(out, '-');
        }
        if (exponentBits == 0xFFu) {
            PutAll(out, "inf");
        } else if (magnitude == 0) {
            Put(out, '0');
        } else {
            const uint32_t m = exponentBits != 0 ? fraction | 0x800000u : fraction;
            const int e = exponentBits != 0 ? static_cast<int>(exponentBits) - 150 : kLeastExponent;
            // v × 10^t lies between 10^16 and 10^19: 17 digits or more, and room in 64 bits.
            const int t = 17 - FloorTimes(e + static_cast<int>(BitLength(m)), 1233);
            bool inexact = false;
            const uint64_t exact = Decimal(m, e, t, inexact);
            const unsigned total = DecimalDigits(exact, nullptr);
            // The nearest number of n digits, then the one above it when that is below the float:
            // the float's rounding interval can be wider above than below, never the other way.
            uint64_t chosen = 0;
            int last = 0; // the exponent of the last digit of `chosen`
            for (unsigned n = 1; chosen == 0; ++n) {
                uint64_t prefix = exact;
                bool rest = inexact;
                uint32_t next = 0;
                for (unsigned i = n; i < total; ++i) {
                    rest = rest || next != 0;
                    next = DivideBy10(prefix);
                }
                const bool up = next > 5u || (next == 5u && (rest || (prefix & 1u) != 0));
                last = static_cast<int>(total - n) - t;
                for (unsigned k = up ? 1u : 0u; k < 2u && chosen == 0; ++k) {
                    if (ReadsBack(prefix + k, last, magnitude)) {
                        chosen = prefix + k;
                    }
                }
            }
            // At most 10^9, after a carry to 10, 100, ...: which the zeros after it undo.
            auto digits = static_cast<uint32_t>(chosen);
            for (; digits % 10u == 0; digits /= 10u) {
                ++last;
            }
            const unsigned count = DecimalDigits(digits, nullptr);
            const int exponent = last + static_cast<int>(count) - 1; // of the first digit
            // Plain from 0.0001 to 999999999 (125, 12.5, 0.00125), else d.ddde-x (1.5e-7).
            const bool plain = exponent >= -4 && exponent <= 8;
            const int lead = plain ? exponent : 0; // the exponent the first digit is written at
            for (int at = lead > 0 ? lead : 0; at >= lead + 1 - static_cast<int>(count) || at >= 0;
                 --at) {
                if (at == -1) {
                    Put(out, '.');
                }
                Put(out, DigitAt(digits, count, lead - at));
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

} // namespace vartap::detail

#endif
