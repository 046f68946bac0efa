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

// The decimal exponent of the first significant digit, as %e writes it.
inline int LeadingExponent(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.8e", static_cast<double>(value));
    return std::atoi(std::strchr(text, 'e') + 1);
}

inline bool ReadsBackTo(const std::string &text, uint32_t bits) {
    return BitsOf(std::strtof(text.c_str(), nullptr)) == bits;
}

// Empty when every rule holds for the float with these bits, else what broke.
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
    const std::string digits = SignificantDigits(text);
    const int n = static_cast<int>(digits.size());
    char near[64];
    if (value != 0 && n >= 2) {
        // No text of n - 1 digits reads back: not the nearest, nor the one above or below it.
        std::snprintf(near, sizeof near, "%.*e", n - 2, static_cast<double>(std::fabs(value)));
        const std::string mantissa = SignificantDigits(near);
        const int exponent = std::atoi(std::strchr(near, 'e') + 1) - (n - 2);
        const long long nearest = std::atoll(mantissa.c_str());
        for (long long candidate : {nearest - 1, nearest, nearest + 1}) {
            const std::string shorter = std::to_string(candidate) + "e" + std::to_string(exponent);
            if (ReadsBackTo((value < 0 ? "-" : "") + shorter, bits))
                return where + "longer than " + shorter;
        }
    }
    if (value != 0) {
        // Of the texts of n digits, the nearest one, whenever it reads back.
        std::snprintf(near, sizeof near, "%.*e", n - 1, static_cast<double>(value));
        if (ReadsBackTo(near, bits) &&
            std::strtod(near, nullptr) != std::strtod(text.c_str(), nullptr))
            return where + "not the nearest of its length, " + near;
        const int exponent = LeadingExponent(value);
        const bool plain = text.find('e') == std::string::npos;
        if (plain != (exponent >= -4 && exponent <= 8)) return where + "in the wrong form";
    }
    std::string message = WriteText(text, &stored);
    if (!message.empty() || stored != bits) return where + "written back: " + message;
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
