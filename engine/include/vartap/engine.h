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
//   variable and calls no function;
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

// One packet in flight. Plain data, owned by whoever declares it; zero-initialise it once.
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

// Type codes of VariableEntry.type. Codes 0, 6, 7 and above 10 have no rule: a Read of such an
// entry gets "INVALID\n", a Write is acknowledged and stores nothing.
enum VariableType {
    VarBool = 1,         // uint8_t: reads "True" when it holds 1, else "False"; writes 0 for
                         // "False" or a text starting with '0', else 1
    VarInt8 = 2,         // int8_t, decimal; a Write keeps the low 8 bits of the number
    VarInt16 = 3,        // int16_t, decimal; a Write keeps the low 16 bits of the number
    VarInt32 = 4,        // int32_t, decimal
    VarLong = 5,         // int32_t on every target (a 32-bit long), decimal
    VarString = 8,       // char[maxLength + 1] holding NUL-terminated text
    VarAction = 9,       // void (*)(void): a Read calls it and answers "void"; a Write never does
    VarTextFunction = 10 // const char *(*)(void): a Read calls it and answers its text; a Write
                         // never calls it. The text must stay valid until the call returns.
};

// One row of the host's table. A table is an array of at most 255 rows ended by a row whose
// `name` is NULL (its other fields are not read). Names are compared exactly, the first match
// wins. `value` points at properly aligned storage of the type's width, or is a function cast to
// `void *` for VarAction and VarTextFunction. `metaCode` is reported by Get and otherwise
// meaningless to the engine; `maxLength` is the longest text a Write may store in a VarString.
// The table may live in read-only memory; the engine only writes through `value`.
typedef struct VariableEntry {
    const char *name;
    void *value;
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

// Fletcher-16 over `count` bytes at `bytes` (may be NULL when count is 0), each byte taken as a
// signed 8-bit value; both sums start at 0xFF and are folded after every 20 bytes. 0 bytes give
// 0xFFFF; "abcde" gives 0xC8F0.
uint16_t ComputeChecksum(const void *bytes, uint16_t count);

// Ends a structured reply. On entry `length` counts the reply bytes in `data` up to and including
// the NUL of the last field. Appends the checksum of those bytes as signed decimal text and a line
// feed, stores the checksum in `checksum` and the new reply length in `length`. When the result
// would not fit in VARTAP_PACKET_SIZE bytes, the packet becomes "INVALID\n" and `length` 8.
void FinishReply(PacketContext *packet);

// Puts `text` (NUL-terminated, not inside `data`) as the value field of a reply: copies it with
// its NUL to offset fieldStart[2], then finishes the reply as FinishReply does, including the
// "INVALID\n" outcome when it would not fit. Needs fieldStart filled by ProcessPacket.
void SetReplyValue(PacketContext *packet, const char *text);

// Answers the request held in packet->data[0 .. requestLength) against `table`, in place, and
// returns the reply length (8 for "INVALID\n", 15 for "CHECKSUM_ERROR\n"). `table` points at the
// first row; it may be a table of the terminator only. May change the table's variables and call
// its functions, on the caller's thread, before returning.
uint16_t ProcessPacket(const VariableEntry *table, PacketContext *packet, uint16_t requestLength);

// Hands one received byte to the channel. Returns 0 while a request is incomplete, and the reply
// length once a line feed completes it (the reply then waits for NextReplyByte). A byte that
// arrives while a reply waits discards the rest of that reply and starts a new request. Bytes
// past VARTAP_PACKET_SIZE are counted, not stored; such a request gets "INVALID\n".
uint16_t FeedByte(const VariableEntry *table, ByteChannel *channel, char byte);

// Takes the next reply byte into *out. Returns how many reply bytes were left before this call
// (n, n - 1, ..., 1), or 0 when none is left, in which case *out is not written.
int16_t NextReplyByte(ByteChannel *channel, char *out);

#ifdef __cplusplus
}
#endif

#endif
