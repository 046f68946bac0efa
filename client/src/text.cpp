// UTF-8 checks and the one escaping of device text for terminals and logs.
#include "vartap/client.h"

namespace vartap {
namespace {

// The length of the well-formed UTF-8 sequence at `at` and its code point, or 0 when the bytes
// there are not one.
size_t Utf8Sequence(const std::string &bytes, size_t at, uint32_t *point) {
    // Bytes are compared as unsigned, since a signed char would make every lead byte from 0x80 up
    // negative. The caller must pass `at` below the size.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t value = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
        *point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // `value` starts with the lead byte's payload bits; `least` is the smallest code point
        // that needs this length, checked once the value is complete.
        length = 2, value = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is malformed. The subtraction cannot wrap while
    // `at` is within the string.
    if (bytes.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0u) != 0x80u) return 0;
        // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
        value = (value << 6) | (byte(at + i) & 0x3Fu);
    }
    // The lead byte alone cannot rule these out: E0 80 80 is an overlong 0, ED A0 80 a surrogate,
    // F4 90 80 80 is 0x110000.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *point = value;
    return length;
}

} // namespace

bool IsUtf8(const std::string &bytes) {
    for (size_t at = 0; at < bytes.size();) {
        uint32_t point = 0;
        const size_t length = Utf8Sequence(bytes, at, &point);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string Hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reverses Hex, so only lower-case digits pass; empty text gives an empty string, not nullopt.
std::optional<std::string> FromHex(const std::string &text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (const char c : {text[i], text[i + 1]}) {
            if (c >= '0' && c <= '9')
                value = value * 16 + (c - '0');
            else if (c >= 'a' && c <= 'f')
                value = value * 16 + (c - 'a' + 10);
            else
                return std::nullopt;
        }
        out += static_cast<char>(value);
    }
    return out;
}

std::string EscapeText(const std::string &bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    const auto hex = [&](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    };
    for (size_t at = 0; at < bytes.size();) {
        uint32_t point = 0;
        const size_t length = Utf8Sequence(bytes, at, &point);
        if (length == 0) {
            // Only one byte is consumed, so decoding resumes right after it: FF 41 becomes \xffA.
            hex(static_cast<unsigned char>(bytes[at++]));
            continue;
        }
        if (point == '\\') {
            // Doubled so that a literal backslash in the input cannot be mistaken for an escape.
            out += "\\\\";
        } else if (point == 0) {
            out += "\\0";
        } else if (point == '\n') {
            out += "\\n";
        } else if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) {
            // The bytes are escaped, not the code point: U+0085 arrives as C2 85 and becomes
            // \xc2\x85.
            for (size_t i = 0; i < length; ++i)
                hex(static_cast<unsigned char>(bytes[at + i]));
        } else {
            out.append(bytes, at, length);
        }
        at += length;
    }
    return out;
}

} // namespace vartap
