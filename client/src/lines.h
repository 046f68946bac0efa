// A byte link's replies: the bytes that came, cut at each line feed. The POSIX and the Win32
// serial transports share it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "vartap/engine.h"

namespace vartap::detail {

// Nothing a device sends is longer than a packet: a longer run without a line feed is noise.
constexpr size_t kLongestLine = size_t{2} * VARTAP_PACKET_SIZE;

// The first line of `pending` (up to and including its line feed, or kLongestLine bytes of noise
// without one), taken out of it; nothing while neither has come.
inline std::optional<std::string> TakeLine(std::string &pending) {
    const size_t end = pending.find('\n');
    if (end == std::string::npos && pending.size() < kLongestLine) return std::nullopt;
    const size_t length = end != std::string::npos ? end + 1 : pending.size();
    std::string line = pending.substr(0, length);
    pending.erase(0, length);
    return line;
}

} // namespace vartap::detail
