// vartap protocol engine: the one header a host includes.
//
// A peer sends short text requests: NUL-separated fields (tag, command, argument, new value) and a
// decimal checksum field, ended by a line feed, at most VARTAP_MAX_REQUEST bytes in all. The engine
// checks the request, answers it against the host's variable table and writes the reply over the
// request, in place, in the same PacketContext.
//
// Invariants every function keeps, whatever the request bytes and the request length:
// - nothing is written outside `data` of the record (and the record's own counters), and no byte is
//   read outside the request, the record and the table with the texts it points to;
// - a request answered with an error ("INVALID\n", "CHECKSUM_ERROR\n" or an E reply) changes no
//   variable and calls no function, with one exception: a Read of a VarTextFunction calls it
//   before its text's length is known, and a text too long for the reply then gets "INVALID\n";
// - the returned length is the length of the reply at the start of `data`, at most
//   VARTAP_PACKET_SIZE.
// The engine allocates nothing, keeps no state between calls, takes no locks and uses no printf,
// locale or heap. The host owns every record, table, text and variable; the engine keeps no pointer
// into them after a call returns. Compiles as C11 and as C++.
#ifndef VARTAP_ENGINE_H
#define VARTAP_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Size of the packet text area: requests arrive in it and replies are built in it.
#define VARTAP_PACKET_SIZE 44
// Longest request accepted, counting its final line feed. Longer requests get "INVALID\n".
#define VARTAP_MAX_REQUEST 43
// Entries of PacketContext.fieldStart: entry 0 plus one per NUL, so at most 5 fields a request.
#define VARTAP_FIELD_SLOTS 6
#define VARTAP_MAX_FIELDS (VARTAP_FIELD_SLOTS - 1)

// What the packet can carry, for a one-character tag, a one-digit metaCode and a checksum written
// as replies write it (signed decimal, up to 6 characters: "-32768"). A longer tag takes its extra
// characters off each limit. ∅ is a NUL, ↵ the line feed.
// - VARTAP_MAX_NAME: a Read request t∅R∅name∅checksum↵ is 12 bytes + the name, at most 43; a Get
//   reply t∅M∅name∅m∅checksum↵ is 13 bytes + the name, at most 44. Both give 31.
// - VARTAP_MAX_VALUE: a Read reply t∅V∅value∅checksum↵ is 11 bytes + the value, at most 44: 33.
// - VARTAP_MAX_WRITE: a Write request t∅W∅name∅value∅checksum↵ is 13 bytes + the name + the
//   value, at most 43: 30 for the name and the value together.
#define VARTAP_MAX_NAME 31
#define VARTAP_MAX_VALUE 33
#define VARTAP_MAX_WRITE 30

// One packet in flight. Plain data, owned by whoever declares it. ProcessPacket reads only the
// request bytes of `data` and sets every other field it uses, so the record needs no zeroing for
// it; FinishReply and SetReplyValue read `length` and `fieldStart` as they say.
// - length: length of the structured reply last built in `data`. The plain replies ("INVALID\n",
//   "CHECKSUM_ERROR\n") leave it unchanged, so use the length a function returns.
// - checksum: the checksum last handled: the one parsed from a request, then the one computed for
//   a structured reply. Compared as unsigned 16-bit, sent as signed decimal text.
// - data: the request on entry, the reply on return, both from offset 0.
// - fieldStart: offsets of the request's fields in `data` (entry k is just after the k-th NUL),
//   filled by ProcessPacket.
typedef struct PacketContext {
    uint16_t length;
    uint16_t checksum;
    char data[VARTAP_PACKET_SIZE];
    uint8_t fieldStart[VARTAP_FIELD_SLOTS];
} PacketContext;

// Type codes of VariableEntry.type, in its low 7 bits. Codes 0, 6, 7 and 18 to 127 have no rule:
// a Read of such an entry gets "INVALID\n", a Write is acknowledged and stores nothing.
//
// Codes 1 to 5 write as atoi reads (white space, a sign, digits up to the first other character,
// the low bits kept). Codes 11 to 16 are strict instead: a Read answers the shortest decimal text
// that reads back to the same value, and a Write takes exactly that grammar, an optional sign and
// decimal digits (for VarFloat also a fraction and an exponent), or stores nothing and gets an E
// reply: VARTAP_NOT_A_NUMBER_MESSAGE for any other text, VARTAP_OUT_OF_RANGE_MESSAGE for a number
// the variable cannot hold. docs/protocol.md gives the grammar and the float spellings.
enum VariableType {
    VarBool = 1,          // one byte (uint8_t, or a one-byte bool): reads "True" when it holds 1,
                          // else "False"; a Write stores 0 for "False" or a text starting with
                          // '0', else 1
    VarInt8 = 2,          // int8_t, decimal; a Write keeps the low 8 bits of the number
    VarInt16 = 3,         // int16_t, decimal; a Write keeps the low 16 bits of the number
    VarInt32 = 4,         // int32_t, decimal
    VarLong = 5,          // int32_t on every target (a 32-bit long), decimal
    VarString = 8,        // char[maxLength + 1] holding NUL-terminated text
    VarAction = 9,        // value.action: a Read calls it and answers "void"; a Write never does
    VarTextFunction = 10, // value.text: a Read calls it and answers its text (a NULL result reads
                          // as the empty text); a Write never calls it. The text must stay valid
                          // until the call returns.
    VarUInt8 = 11,        // uint8_t, strict decimal (0 to 255)
    VarUInt16 = 12,       // uint16_t, strict decimal
    VarUInt32 = 13,       // uint32_t, strict decimal
    VarInt64 = 14,        // int64_t, strict decimal
    VarUInt64 = 15,       // uint64_t, strict decimal
    VarFloat = 16,        // float (IEEE 754 binary32): shortest text that reads back to the same
                          // bits, "nan", "inf" and "-inf"; a Write is correctly rounded and
                          // refuses a non-finite result and a non-zero one that rounds to zero.
                          // A build with VARTAP_WITHOUT_FLOAT treats the code as one without rule.
    VarDouble = 17,       // double (binary64): reserved, no rule in this engine (its exact
                          // conversions need more stack than the engine's budget)
    // The read-only mark, added to a code: VarInt32 | VarReadOnly. A Write of such a row stores
    // nothing, calls nothing and gets an E reply with VARTAP_READ_ONLY_MESSAGE; Get and Read are
    // as without the mark. A row without it behaves as it always has.
    VarReadOnly = 0x80
};

// The low 7 bits of VariableEntry.type: the type code without the read-only mark.
#define VARTAP_TYPE_CODE_MASK 0x7F

// The E message a Write of an entry marked read-only gets.
#define VARTAP_READ_ONLY_MESSAGE "Read-only entry"
// The E messages a Write of codes 11 to 16 gets for a text outside the grammar, and for a number
// the variable cannot hold.
#define VARTAP_NOT_A_NUMBER_MESSAGE "Not a number"
#define VARTAP_OUT_OF_RANGE_MESSAGE "Out of range"

// The describe request (command letter D), beside Get, Read and Write. ∅ is a NUL, ↵ the line
// feed; every number is decimal text.
// - t∅D∅index∅checksum↵ describes one row, the index read as Get reads it:
//   t∅T∅index∅type∅width∅maxLength∅metaCode∅checksum↵, with `type` the row's type byte (the
//   read-only mark included), `width` the bytes its variable takes (a string's buffer,
//   maxLength + 1; 0 for functions and codes without rule) and `maxLength` a string's limit (0
//   for every other row). An index outside the table gets the E reply "Index out of range".
// - t∅D∅checksum↵ (no index) describes the table: t∅S∅rows∅fingerprint∅checksum↵, with the
//   fingerprint VartapFingerprint computes, as unsigned decimal.
// Both replies fit in the packet for every row with a tag of one character.
#define VARTAP_DESCRIBE_ROW_LETTER 'T'
#define VARTAP_DESCRIBE_TABLE_LETTER 'S'

// What a row points at: the variable's storage (type codes 1 to 8), or one of the two function
// shapes. A data pointer comes first, so that a positional initializer {"n", &n, VarInt32, 0, 0}
// sets it, in C and C++ (in C, -Wmissing-braces suggests {&n}; both forms are valid). C sets a
// function with a designated initializer, {.action = F}; C++ converts a function, a data pointer
// or nullptr to it, so a C++ table with functions needs no cast and can be constexpr. Every member
// is a pointer of the same size on the targets the engine is built for.
typedef union VariableValue {
    void *data;
    void (*action)(void);
    const char *(*text)(void);
#ifdef __cplusplus
    constexpr VariableValue() : data(nullptr) {}
    constexpr VariableValue(decltype(nullptr)) : data(nullptr) {} // NOLINT: implicit on purpose
    constexpr VariableValue(void *variable) : data(variable) {}   // NOLINT
    constexpr VariableValue(void (*function)(void)) : action(function) {}      // NOLINT
    constexpr VariableValue(const char *(*function)(void)) : text(function) {} // NOLINT
#endif
} VariableValue;

// One row of the host's table. A table is an array of at most 255 rows ended by a row whose
// `name` is NULL (its other fields are not read). Names are compared exactly, the first match
// wins. `value.data` points at properly aligned storage of the type's width; VarAction uses
// `value.action` and VarTextFunction `value.text`. `type` is a type code, plus VarReadOnly for a
// row no peer may write. `metaCode` is reported by Get and otherwise meaningless to the engine;
// `maxLength` is the longest text a Write may store in a VarString. The engine only writes
// through `value.data`, never into the table, so the table may be const and live in read-only
// memory, and so may the variable of a read-only row. vartap/rows.h builds rows whose type code
// and maxLength follow from the variable itself, checked against the limits above at compile time.
typedef struct VariableEntry {
    const char *name;
    VariableValue value;
    uint8_t type;
    int8_t metaCode;
    uint8_t maxLength;
} VariableEntry;

// The state of one byte link: collects one request, then hands its reply out byte by byte.
// Zero-initialise it before the first byte; one channel per link, driven by one thread.
typedef struct ByteChannel {
    uint16_t replyLength; // reply waiting in `packet`; 0 while a request is collected
    uint16_t position;    // bytes collected so far, then the next reply byte to hand out
    PacketContext packet;
} ByteChannel;

// The fingerprint of a table, as the describe request reports it: FNV-1a (32-bit) over every
// row before the terminator, in order: the name's bytes and its NUL, then the type byte, the
// maxLength a describe reports (a string's, 0 for any other row) and the metaCode, as bytes. Two
// tables with the same fingerprint list the same by Get and describe, but for a one in 2^32
// chance. Reads only the table and its names.
uint32_t TableFingerprint(const VariableEntry *table);

// Fletcher-16 over `count` bytes at `bytes` (may be NULL when count is 0), each byte taken as a
// signed 8-bit value; both sums start at 0xFF and are folded after every 20 bytes. 0 bytes give
// 0xFFFF; "abcde" gives 0xC8F0.
uint16_t ComputeChecksum(const void *bytes, uint16_t count);

// FinishReply and SetReplyValue are for a host that answers a request of its own in the record,
// in the same form as the engine's replies (the engine itself finishes its replies without them).
// Typical use, after ProcessPacket has split a request the host answers instead:
//     packet->data[packet->fieldStart[1]] = 'V';
//     SetReplyValue(packet, text);
//     send(packet->data, packet->length);
//
// Ends a structured reply. On entry `length` counts the reply bytes in `data` up to and including
// the NUL of the last field (0 is allowed: a reply of the checksum alone). Appends the checksum of
// those bytes as signed decimal text and a line feed, stores the checksum in `checksum` and the
// new reply length in `length`. When `length` is over VARTAP_PACKET_SIZE or the result would not
// fit, the packet becomes "INVALID\n" and `length` 8.
void FinishReply(PacketContext *packet);

// Puts `text` (NUL-terminated, not inside `data`) as the value field of a reply: copies it with
// its NUL to offset fieldStart[2], then finishes the reply as FinishReply does, including the
// "INVALID\n" outcome when it would not fit. Needs fieldStart filled by ProcessPacket.
void SetReplyValue(PacketContext *packet, const char *text);

// Answers the request held in packet->data[0 .. requestLength) against `table`, in place, and
// returns the reply length, never 0 (8 for "INVALID\n", 15 for "CHECKSUM_ERROR\n"). The
// request's last byte stands for its line feed, whatever it is: it is overwritten by a NUL. `table`
// points at the first row; it may be const, and a table of the terminator only. May change the
// table's variables and call its functions, on the caller's thread, before returning.
uint16_t ProcessPacket(const VariableEntry *table, PacketContext *packet, uint16_t requestLength);

// Hands one received byte to the channel. Returns 0 while a request is incomplete, and the reply
// length once a line feed completes it (the reply then waits for NextReplyByte). A byte that
// arrives while a reply waits discards the rest of that reply and starts a new request.
//
// Over-long requests: the first 44 bytes are stored, later ones only counted. A line feed as byte
// 44 or 45 ends a request that gets "INVALID\n" (too long). After 45 bytes without a line feed the
// channel starts afresh: byte 46 is stored as the first byte of a new request, and so on every 45
// bytes. So after n bytes of noise without a line feed, a request is answered as sent only when n
// is a multiple of 45 (0 included); otherwise the last n mod 45 noise bytes stand in front of it,
// or its first bytes are dropped, and it gets "CHECKSUM_ERROR\n" or "INVALID\n". A peer that
// sends a lone line feed first closes any noise into a request of its own (answered with an error)
// and so starts its request afresh. Any byte value counts; only 0x0A ends a request.
//
// FeedByte runs ProcessPacket, and with it the table's functions, in the caller's context: call it
// from a main loop or a task, not from a receive interrupt. The usual pattern is a ring buffer
// that the interrupt fills and the main loop drains:
//     void UartInterrupt(void) { ring[head++ % N] = UART_DATA; }       // head, tail: volatile
//     for (;;) {
//         while (tail != head) {
//             if (FeedByte(table, &channel, ring[tail++ % N]) != 0) {
//                 char out;
//                 while (NextReplyByte(&channel, &out) > 0) { UartSend(out); }
//             }
//         }
//     }
uint16_t FeedByte(const VariableEntry *table, ByteChannel *channel, char byte);

// Takes the next reply byte into *out. Returns how many reply bytes were left before this call
// (n, n - 1, ..., 1), or 0 when none is left, in which case *out is not written.
int16_t NextReplyByte(ByteChannel *channel, char *out);

#ifdef __cplusplus
}
#endif

#endif
