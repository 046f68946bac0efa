// Helpers shared by the engine's sources. Not part of the public interface.
#ifndef VARTAP_ENGINE_INTERNAL_H
#define VARTAP_ENGINE_INTERNAL_H

#include "vartap/engine.h"

// Keeps a rarely taken path out of line, so that the common path needs no saved registers.
#if defined(__GNUC__)
#define VARTAP_OUT_OF_LINE __attribute__((noinline))
#else
#define VARTAP_OUT_OF_LINE
#endif

namespace vartap::detail {

// A float or a 64-bit integer is read and written through types that may alias any object.
#if defined(__GNUC__)
typedef uint32_t __attribute__((may_alias)) AnyWord32;
typedef uint64_t __attribute__((may_alias)) AnyWord64;
#else
typedef uint32_t AnyWord32;
typedef uint64_t AnyWord64;
#endif

// The length of the decimal text of `value`, without its NUL.
unsigned DecimalLength(int32_t value);
// Writes the decimal text of `value` and a NUL into the packet at `offset`. Returns the offset
// just after the NUL, or 0 when it would not fit (nothing is written then).
unsigned PutDecimal(PacketContext *packet, unsigned offset, int32_t value);

// The value of the decimal digit `c`, or 10 or more when `c` is no digit.
inline unsigned DigitValue(char c) {
    return static_cast<unsigned>(static_cast<unsigned char>(c)) - 0x30u;
}

// Reads a decimal number as atoi does (leading white space, optional sign, digits up to the first
// other character, 0 without digits), saturating at the int32_t limits.
int32_t ParseDecimal(const char *text);

// The checksum's accumulators: 16-bit sums kept in 32 bits, valid modulo 65536, folded to at most
// 510 after each block of 20 bytes. A byte counts as signed 8-bit whatever the sign of char (the
// conversion wraps on every compiler we build with, and is defined so from C++20).
constexpr unsigned kChecksumBlock = 20;
inline uint32_t SignedByte(char byte) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)));
}
inline uint32_t Fold(uint32_t sum) { return (sum & 0xFFu) + ((sum & 0xFFFFu) >> 8); }

// Low 16 bits of `value`, as unsigned and as signed.
inline uint16_t Low16(int32_t value) { return static_cast<uint16_t>(static_cast<uint32_t>(value)); }
inline int16_t Signed16(uint16_t value) {
    return static_cast<int16_t>(value >= 0x8000u ? static_cast<int32_t>(value) - 0x10000
                                                 : static_cast<int32_t>(value));
}

inline int8_t Signed8(int32_t value) {
    const unsigned low = static_cast<uint32_t>(value) & 0xFFu;
    return static_cast<int8_t>(low >= 0x80u ? static_cast<int>(low) - 0x100
                                            : static_cast<int>(low));
}

inline bool TextEquals(const char *a, const char *b) {
    while (*a == *b) {
        if (*a == '\0') {
            return true;
        }
        ++a;
        ++b;
    }
    return false;
}

// Copies `text` with its NUL into `data` at `offset`. Returns the offset just after the NUL, or 0
// when the text would not fit in the packet (the bytes from `offset` on may then be changed).
unsigned PutText(PacketContext *packet, unsigned offset, const char *text);

// The steps of every structured reply, one name each: the fields are put in place with PutText
// and PutDecimal (each returns the offset after its NUL, 0 when it did not fit), AppendChecksum
// writes the checksum text and the line feed after them, and FinishReplyAt does that or answers
// INVALID. ErrorReply is the E reply with its message.

// Appends the checksum text of the structured reply of `length` bytes, whose checksum is
// `checksum`, and its line feed; sets `checksum` and `length`. Returns false, writing nothing,
// when it would not fit.
inline bool AppendChecksum(PacketContext *packet, unsigned length, uint16_t checksum) {
    const unsigned end = PutDecimal(packet, length, Signed16(checksum));
    if (end == 0) {
        return false;
    }
    packet->data[end - 1] = '\n'; // over the NUL
    packet->checksum = checksum;
    packet->length = static_cast<uint16_t>(end);
    return true;
}

// As above, with the checksum of the `length` bytes (at most the packet's size, or false).
inline bool AppendChecksum(PacketContext *packet, unsigned length) {
    return length <= VARTAP_PACKET_SIZE &&
           AppendChecksum(packet, length,
                          ComputeChecksum(packet->data, static_cast<uint16_t>(length)));
}

// Finishes the structured reply whose fields end at `length` (0 when they did not fit) and returns
// its length; answers INVALID instead when the reply does not fit in the packet.
uint16_t FinishReplyAt(PacketContext *packet, unsigned length);

// Replaces the command letter at `commandAt` by E and finishes the reply with `message` as its
// field 2 (or INVALID when it does not fit).
uint16_t ErrorReply(PacketContext *packet, unsigned commandAt, const char *message);

// The plain replies; they leave `length` as it was and return the reply length.
uint16_t InvalidReply(PacketContext *packet);
uint16_t ChecksumErrorReply(PacketContext *packet);

// What the engine knows of a row: the bytes its variable takes (a string's buffer, 0 for
// functions and codes without rule) and the maxLength a describe reports (0 but for strings).
unsigned RowWidth(const VariableEntry *entry);
inline unsigned RowMaxLength(const VariableEntry *entry) {
    return (entry->type & VARTAP_TYPE_CODE_MASK) == VarString ? entry->maxLength : 0u;
}

// Whether the type code (without the read-only mark) is one of the strict ones, 11 to 16 (15
// without floats).
// LimbCount is Wide's count of limbs: a byte without floats, where that keeps the deepest frame
// (a Write of a strict row) 8 bytes smaller, a word with floats, where bytes cost 28 of flash.
#if defined(VARTAP_WITHOUT_FLOAT)
constexpr bool kFloats = false;
constexpr unsigned kLastStrictCode = VarUInt64;
using LimbCount = uint8_t;
#else
constexpr bool kFloats = true;
constexpr unsigned kLastStrictCode = VarFloat;
using LimbCount = unsigned;
#endif
inline bool IsStrict(unsigned code) { return code - VarUInt8 <= kLastStrictCode - VarUInt8; }

// The decimal text of `magnitude`, after a minus when `negative`, with its NUL, into the packet
// at `offset`. Returns the offset just after the NUL, or 0 when it does not fit.
unsigned PutWide(PacketContext *packet, unsigned offset, uint64_t magnitude, bool negative);

// A number in 16-bit limbs, least significant first; `size` limbs are in use and the top one is
// not 0 (no limb for 0). It holds the 32 significant digits of a Write (below 2^107), and the
// float conversions scale numbers below 2^241 in it.
constexpr unsigned kLimbs = kFloats ? 16 : 7;
struct Wide {
    uint16_t limb[kLimbs];
    LimbCount size;
};

// w × factor + addend, for a factor and an addend below 2^16.
void MultiplyAdd(Wide &w, uint32_t factor, uint32_t addend);
// The number `value`, and the low 64 bits of `w`.
void SetWide(Wide &w, uint64_t value);
uint64_t Low64(const Wide &w);
// Divides `value` by 10; returns the remainder, its last digit.
uint32_t DivideBy10(uint64_t &value);

// Writes the decimal digits of `value` just before `end`, the last digit at end[-1]; returns how
// many (at least 1). Counts them without writing when `end` is null.
unsigned DecimalDigits(uint64_t value, char *end);

// The text of a Write to a strict row: digits × 10^exponent, with its sign.
struct Number {
    Wide digits; // the significant digits as one integer (no limb for 0)
    int exponent;
    bool negative;
};

// Reads the strict grammar (an optional sign and digits; when `real`, also a fraction and an
// exponent) into `number`. Returns nullptr, or the E message saying why the text is refused.
const char *ReadNumber(const char *text, bool real, Number &number);

// Stores the text of a Write in the variable of a strict row of `code` (11 to 16). Returns
// nullptr when the text is one the row takes, or the E message saying why not, storing nothing.
const char *StoreStrict(unsigned code, const char *text, void *variable);

constexpr uint32_t kFloatSignBit = 0x80000000u;

// The shortest text that reads back to the float with these bits, "nan", "inf" or "-inf", with
// its NUL, into the packet at `offset`. Returns the offset after the NUL, or 0 when it does not
// fit.
unsigned PutFloat(PacketContext *packet, unsigned offset, uint32_t bits);
// The bits of the positive float nearest to digits × 10^exponent (digits not 0; ties to even), or
// the E message when that is 0 or infinite. Uses `digits` up.
const char *NearestFloat(Wide &digits, int exponent, uint32_t &bits);

// The E message of a Get or describe of an index outside the table.
constexpr const char *kIndexOutOfRange = "Index out of range";

// The row at the index that field 2 holds, read as Get reads it, or nullptr when the index is
// outside the table.
const VariableEntry *RowAtIndex(const VariableEntry *table, const PacketContext *packet);

// Answer a describe request with an index field (the row) and without one (the table).
uint16_t DescribeRow(const VariableEntry *table, PacketContext *packet, unsigned commandAt);
uint16_t DescribeTable(const VariableEntry *table, PacketContext *packet, unsigned commandAt);

// Answers a Read or Write of `entry`; the command letter is at `commandAt`. Return the reply
// length.
uint16_t ReadEntry(const VariableEntry *entry, PacketContext *packet, unsigned commandAt);
uint16_t WriteEntry(const VariableEntry *entry, PacketContext *packet, unsigned commandAt,
                    const char *newText);

} // namespace vartap::detail

#endif
