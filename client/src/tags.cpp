// The one tag alphabet: numbers to tags and back.
#include "vartap/tags.h"

#include <array>
#include <cstdint>

namespace vartap {
namespace {

constexpr uint8_t kNotATag = 0xFF;

// Each byte's place in kTagAlphabet, or kNotATag: built from the alphabet, the one source.
constexpr std::array<uint8_t, 256> MakeDigits() {
    std::array<uint8_t, 256> digits{};
    for (auto &d : digits)
        d = kNotATag;
    for (size_t i = 0; i < kTagSymbols; ++i)
        digits[static_cast<unsigned char>(kTagAlphabet[i])] = static_cast<uint8_t>(i);
    return digits;
}
constexpr std::array<uint8_t, 256> kDigits = MakeDigits();

} // namespace

void AppendTag(std::string &out, size_t number, size_t width) {
    const size_t at = out.size();
    out.append(width, kTagAlphabet[0]);
    for (size_t i = width; i-- > 0;) {
        out[at + i] = kTagAlphabet[number % kTagSymbols];
        number /= kTagSymbols;
    }
}

std::string TagText(size_t number, size_t width) {
    std::string tag;
    AppendTag(tag, number, width);
    return tag;
}

std::optional<size_t> TagNumber(std::string_view tag) {
    if (tag.empty() || tag.size() > 4) return std::nullopt;
    size_t number = 0;
    for (const char c : tag) {
        const uint8_t digit = kDigits[static_cast<unsigned char>(c)];
        if (digit == kNotATag) return std::nullopt;
        number = number * kTagSymbols + digit;
    }
    return number;
}

} // namespace vartap
