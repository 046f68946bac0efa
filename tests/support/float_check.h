// VarFloat's texts checked against the C library of the build machine: a Read's text reads back
// (strtof) to the same bits, has the fewest digits that do, and of those the digits nearest the
// float (printf's correctly rounded %.*e); the engine's Write of it, and of %.9g, stores the same
// bits. Shared by the sampled test (float_text_test.cpp) and the run over all 2^32 bit patterns
// (float_exhaustive.cpp). Each call uses its own table, so threads may check at once.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vartap/engine.h"

namespace vartap::test {

inline uint32_t BitsOf(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline float FloatOfBits(uint32_t bits) {
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// One request to a table of one VarFloat row "F" holding `*variable`; the reply's fields.
inline std::string Ask(float *variable, const std::string &fields, char *letter) {
    const VariableEntry table[] = {{"F", variable, VarFloat, 0, 0}, {nullptr, nullptr, 0, 0, 0}};
    PacketContext packet{};
    const uint16_t checksum = ComputeChecksum(fields.data(), static_cast<uint16_t>(fields.size()));
    const std::string request = fields + std::to_string(checksum) + "\n";
    std::memcpy(packet.data, request.data(), request.size());
    const uint16_t length = ProcessPacket(table, &packet, static_cast<uint16_t>(request.size()));
    const std::string reply(packet.data, length);
    *letter = reply.size() > 2 ? reply[2] : '?';
    const size_t start = reply.find('\0', 2) + 1;
    const size_t end = reply.find('\0', start);
    return end == std::string::npos ? std::string() : reply.substr(start, end - start);
}

// The Read text of the float with these bits.
inline std::string ReadText(uint32_t bits) {
    float variable = FloatOfBits(bits);
    char letter = 0;
    const std::string text = Ask(&variable, std::string("1\0R\0F\0", 6), &letter);
    return letter == 'V' ? text : "(reply " + std::string(1, letter) + ")";
}

// Writes `text`; returns the E message ("" when acknowledged) and the bits stored in *stored.
inline std::string WriteText(const std::string &text, uint32_t *stored) {
    float variable = FloatOfBits(0x7FC0DEADu); // a NaN no Write stores
    char letter = 0;
    const std::string message =
        Ask(&variable, std::string("1\0W\0F\0", 6) + text + std::string(1, '\0'), &letter);
    *stored = BitsOf(variable);
    if (letter == 'A') return "";
    return letter == 'E' ? message : "(reply " + std::string(1, letter) + ")";
}

// The significant digits of a decimal text (no sign, point, exponent, nor leading or trailing
// zeros).
inline std::string SignificantDigits(const std::string &text) {
    std::string digits;
    for (char c : text) {
        if (c == 'e' || c == 'E') break;
        if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
    }
    while (!digits.empty() && digits.back() == '0')
        digits.pop_back();
    return digits.empty() ? "0" : digits;
}

inline bool ReadsBackTo(const std::string &text, uint32_t bits) {
    return BitsOf(std::strtof(text.c_str(), nullptr)) == bits;
}

// A decimal text as digits × 10^exponent, the digits without leading or trailing zeros.
inline void Decompose(const std::string &text, std::string *digits, int *exponent) {
    const size_t e = text.find_first_of("eE");
    *exponent = e == std::string::npos ? 0 : std::atoi(text.c_str() + e + 1);
    digits->clear();
    bool point = false;
    for (size_t i = 0; i < text.size() && i != e; ++i) {
        if (text[i] == '.') point = true;
        if (text[i] < '0' || text[i] > '9') continue;
        if (point) --*exponent;
        if (!digits->empty() || text[i] != '0') *digits += text[i];
    }
    while (!digits->empty() && digits->back() == '0') {
        digits->pop_back();
        ++*exponent;
    }
}

// Empty when every rule holds for the float with these bits, else what broke. The references are
// the C library's strtof, strtod and %.9g: the text reads back to the same bits; no text of one
// digit less does (the two such numbers nearest the float, and the one below them); neither
// neighbour of the same length that reads back is nearer (a tie goes to the even digit); the form
// is plain for a first digit's exponent from -4 to 8; the engine's Write of the text and of %.9g
// stores the same bits.
inline std::string CheckFloat(uint32_t bits) {
    const float value = FloatOfBits(bits);
    const std::string text = ReadText(bits);
    const std::string where = "bits " + std::to_string(bits) + " read as '" + text + "': ";
    uint32_t stored = 0;
    if (std::isnan(value) || std::isinf(value)) {
        const char *want = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
        if (text != want) return where + "not " + want;
        if (WriteText(text, &stored) != VARTAP_NOT_A_NUMBER_MESSAGE) return where + "written";
        return "";
    }
    if (!ReadsBackTo(text, bits)) return where + "strtof gives other bits";
    if (value != 0) {
        std::string digits;
        int exponent = 0;
        Decompose(text, &digits, &exponent);
        const int n = static_cast<int>(digits.size());
        const std::string sign = value < 0 ? "-" : "";
        const auto decimal = [&sign](long long d, int x) {
            return sign + std::to_string(d) + "e" + std::to_string(x);
        };
        if (n >= 2) {
            const long long prefix = std::atoll(digits.substr(0, digits.size() - 1).c_str());
            for (long long shorter : {prefix - 1, prefix, prefix + 1}) {
                if (shorter > 0 && ReadsBackTo(decimal(shorter, exponent + 1), bits))
                    return where + "longer than " + decimal(shorter, exponent + 1);
            }
        }
        const long long mine = std::atoll(digits.c_str());
        // In long double where it is wider than double: a float can lie closer to the midpoint
        // of two decimals than a double resolves (6.2038205e29 lies 4e-17 above one).
        const long double magnitude = std::fabs(static_cast<long double>(value));
        for (long long other : {mine - 1, mine + 1}) {
            if (other <= 0 || !ReadsBackTo(decimal(other, exponent), bits)) continue;
            // The float against the midpoint of the two: on the side of `other` is wrong.
            const std::string half =
                std::to_string((mine + other) * 5) + "e" + std::to_string(exponent - 1);
            const long double midpoint = std::strtold(half.c_str(), nullptr);
            const bool otherNearer = other > mine ? magnitude > midpoint : magnitude < midpoint;
            if (otherNearer || (magnitude == midpoint && mine % 2 != 0))
                return where + "not the nearest of its length, " + decimal(other, exponent);
        }
        const int lead = n - 1 + exponent;
        const bool plain = text.find('e') == std::string::npos;
        if (plain != (lead >= -4 && lead <= 8)) return where + "in the wrong form";
    }
    std::string message = WriteText(text, &stored);
    if (!message.empty() || stored != bits) return where + "written back: " + message;
    char near[32];
    std::snprintf(near, sizeof near, "%.9g", static_cast<double>(value));
    message = WriteText(near, &stored);
    if (!message.empty() || stored != bits) return where + "the write of " + near + ": " + message;
    return "";
}

// Empty when the Write of a decimal text stores what strtof gives, or refuses what it should.
inline std::string CheckDecimal(const std::string &text) {
    const float expected = std::strtof(text.c_str(), nullptr);
    uint32_t stored = 0;
    const std::string message = WriteText(text, &stored);
    const bool zeroText = SignificantDigits(text) == "0";
    if (std::isinf(expected) || (expected == 0 && !zeroText)) {
        return message == VARTAP_OUT_OF_RANGE_MESSAGE ? "" : "'" + text + "' not out of range";
    }
    if (!message.empty() || stored != BitsOf(expected))
        return "'" + text + "' stored " + std::to_string(stored) + " (" + message + "), strtof " +
               std::to_string(BitsOf(expected));
    return "";
}

} // namespace vartap::test
