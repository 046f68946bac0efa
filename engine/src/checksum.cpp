// The checksum that protects every packet.
#include "internal.h"

using namespace vartap::detail;

namespace {

// Adds the bytes from `p` up to `end`, at most one block, to the sums: two bytes a turn, after
// the one that does not make up two.
inline void AddBlock(const char *p, const char *end, uint32_t &first, uint32_t &second) {
    if ((end - p) % 2 != 0) {
        first += SignedByte(*p++);
        second += first;
    }
    for (; p != end; p += 2) {
        first += SignedByte(p[0]);
        second += first;
        first += SignedByte(p[1]);
        second += first;
    }
}

} // namespace

extern "C" uint16_t ComputeChecksum(const void *bytes, uint16_t count) {
    const char *p = static_cast<const char *>(bytes);
    const char *const end = p + count;
    uint32_t first = 0xFF;
    uint32_t second = 0xFF;
    // Every block but the last has 20 bytes and is folded after it.
    for (; static_cast<unsigned>(end - p) > kChecksumBlock; p += kChecksumBlock) {
        AddBlock(p, p + kChecksumBlock, first, second);
        first = Fold(first);
        second = Fold(second);
    }
    // The last block (empty when there are no bytes: folding 0xFF changes nothing), its fold,
    // and the one more fold that brings both sums to at most 255.
    AddBlock(p, end, first, second);
    first = Fold(first);
    second = Fold(second);
    first = (first & 0xFFu) + (first >> 8);
    second = (second & 0xFFu) + (second >> 8);
    return static_cast<uint16_t>(second << 8 | first);
}
