// VarFloat's Read and Write against the C library (tests/support/float_check.h): every float of a
// large random sample, every binade's edges, and decimal texts near the midpoints between floats.
// make exhaustive runs the same checks over all 2^32 bit patterns.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/float_check.h"

namespace {

using vartap::test::BitsOf;
using vartap::test::CheckDecimal;
using vartap::test::CheckFloat;
using vartap::test::FloatOfBits;

TEST(FloatText, RandomBitPatterns) {
    std::mt19937 random(22);
    for (int i = 0; i < 300000; ++i) {
        const uint32_t bits = static_cast<uint32_t>(random());
        ASSERT_EQ(CheckFloat(bits), "");
    }
}

// The first and last floats of every binade, both signs: where the gap below halves.
TEST(FloatText, EdgesOfEveryBinade) {
    for (uint32_t exponent = 0; exponent < 256; ++exponent) {
        for (uint32_t fraction : {0u, 1u, 2u, 0x400000u, 0x7FFFFEu, 0x7FFFFFu}) {
            for (uint32_t sign : {0u, 0x80000000u}) {
                ASSERT_EQ(CheckFloat(sign | exponent << 23 | fraction), "");
            }
        }
    }
}

// Decimal texts just around the midpoint between two floats, with up to 22 significant digits
// (the longest a Write request carries beside a name is 29 characters), and random texts of every
// length and exponent.
TEST(FloatText, DecimalTextsNearMidpoints) {
    std::mt19937 random(24);
    char text[64];
    for (int i = 0; i < 100000; ++i) {
        const uint32_t bits = static_cast<uint32_t>(random()) & 0x7F7FFFFFu;
        const double low = FloatOfBits(bits);
        const double high = std::nextafter(static_cast<float>(low), INFINITY);
        const double midpoint = (low + high) / 2; // exact in a double
        const int digits = 9 + static_cast<int>(random() % 14);
        std::snprintf(text, sizeof text, "%.*e", digits - 1, midpoint);
        ASSERT_EQ(CheckDecimal(text), "");
    }
    for (int i = 0; i < 100000; ++i) {
        std::string decimal = random() % 2 ? "-" : "";
        const int digits = 1 + static_cast<int>(random() % 22);
        for (int d = 0; d < digits; ++d) {
            decimal += static_cast<char>('0' + random() % 10);
            if (d == 0 && random() % 3 == 0) decimal += '.';
        }
        decimal += "e" + std::to_string(static_cast<int>(random() % 100) - 60);
        ASSERT_EQ(CheckDecimal(decimal), "");
    }
}

} // namespace
