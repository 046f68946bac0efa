/* The C11 row builders: type codes and maxLength from the variables, function rows without a
 * cast, a static const table, all clean under -Wall -Wextra -Wpedantic. Exits 0 when every
 * request gets its expected reply and effect. */
#include <stdio.h>
#include <string.h>

#include "vartap/rows.h"

static bool flag = true;
static int8_t level = -3;
static int16_t offset = 1200;
static int32_t count = 42;
/* Twelve bytes leave room for eleven characters and the NUL, so the row's maxLength is 11. */
static char label[12] = "hello";
static const char version[] = "1.2.3";
static uint16_t port = 40000;
/* Outside the 32-bit range, as is the value written later, so a row that handled just the low half
   would be noticed. */
static int64_t position = -5000000000;
static float gain = 0.5f;
static int resets = 0;
static void Reset(void) { ++resets; }
static const char *Uptime(void) { return "5s"; }

/* main checks the type codes by index, so the order of the rows must match those checks. `count`
   appears twice, once writable and once read-only, to show that the restriction belongs to the row
   and not to the variable. */
static const VariableEntry table[] = {
    VARTAP_ROW("flag", flag, 0),
    VARTAP_ROW("level", level, 1),
    VARTAP_ROW("offset", offset, 2),
    VARTAP_ROW("count", count, 3),
    VARTAP_ROW("label", label, 4),
    VARTAP_ACTION_ROW("reset", Reset, 5),
    VARTAP_TEXT_ROW("uptime", Uptime, 6),
    VARTAP_READ_ONLY_ROW("version", version, 7),
    VARTAP_READ_ONLY_ROW("counted", count, 8),
    VARTAP_READ_ONLY_TEXT_ROW("clock", Uptime, 9),
    VARTAP_ROW("port", port, 0),
    VARTAP_ROW("position", position, 0),
    VARTAP_ROW("gain", gain, 0),
    VARTAP_READ_ONLY_ROW("gained", gain, 0),
    VARTAP_END_OF_TABLE,
};

_Static_assert(sizeof table / sizeof table[0] == 15, "fourteen rows and the end");

/* Sends the fields (with their NULs, `size` bytes), framed with their checksum; the reply's
 * fields are compared with `want` (`wantSize` bytes, the checksum left out). */
static int Exchange(const char *fields, unsigned size, const char *want, unsigned wantSize) {
    PacketContext packet;
    char text[8];
    uint16_t length;
    unsigned textLength;
    memcpy(packet.data, fields, size);
    /* snprintf's result leaves out the NUL, so the newline is the last byte of the packet. */
    textLength =
        (unsigned)snprintf(text, sizeof text, "%u\n", ComputeChecksum(fields, (uint16_t)size));
    memcpy(packet.data + size, text, textLength);
    length = ProcessPacket(table, &packet, (uint16_t)(size + textLength));
    /* The length is tested first so that a short reply is not compared past its end. A longer one
       is fine, because the checksum follows the wanted fields. */
    if (length < wantSize || memcmp(packet.data, want, wantSize) != 0) {
        fprintf(stderr, "unexpected reply to request of %u bytes\n", size);
        return 1;
    }
    return 0;
}

/* Expands to two arguments, the text and its size. sizeof counts the inner NULs, which strlen
   would stop at, and the 1 taken off is the literal's own terminator. It needs a literal or an
   array, not a pointer. */
#define FIELDS(text) text, sizeof text - 1

int main(void) {
    int failed = 0;
    if (table[0].type != VarBool || table[1].type != VarInt8 || table[2].type != VarInt16 ||
        table[3].type != VarInt32 || table[4].type != VarString || table[4].maxLength != 11 ||
        table[5].type != VarAction || table[6].type != VarTextFunction ||
        table[7].type != (VarString | VarReadOnly) || table[7].maxLength != 5 ||
        table[8].type != (VarInt32 | VarReadOnly) ||
        table[9].type != (VarTextFunction | VarReadOnly) || table[10].type != VarUInt16 ||
        table[11].type != VarInt64 || table[12].type != VarFloat ||
        table[13].type != (VarFloat | VarReadOnly) || table[14].name != NULL) {
        fprintf(stderr, "a row has the wrong type code or maxLength\n");
        return 1;
    }
    /* The value is a separate piece because "\065" would be one octal escape, the character '5'.
       The pieces are joined before sizeof is applied, so the size is still that of the whole. */
    failed |= Exchange(FIELDS("1\0W\0port\0"
                              "65535\0"),
                       FIELDS("1\0A\0"));
    failed |= port != 65535;
    failed |= Exchange(FIELDS("1\0W\0position\0"
                              "-9000000000\0"),
                       FIELDS("1\0A\0"));
    failed |= position != -9000000000;
    failed |= Exchange(FIELDS("1\0W\0gain\0"
                              "0.25\0"),
                       FIELDS("1\0A\0"));
    failed |= gain != 0.25f;
    /* Reads through the second row of `gain`, so it must show the value just written through the
       first. */
    failed |= Exchange(FIELDS("1\0R\0gained\0"), FIELDS("1\0V\0"
                                                        "0.25\0"));
    failed |= Exchange(FIELDS("1\0W\0offset\0-2\0"), FIELDS("1\0A\0"));
    failed |= Exchange(FIELDS("1\0R\0offset\0"), FIELDS("1\0V\0-2\0"));
    /* The neighbouring variables are checked as well, to catch a write wider than its type. */
    failed |= offset != -2 || level != -3 || count != 42;
    failed |= Exchange(FIELDS("1\0W\0level\0-2\0"), FIELDS("1\0A\0"));
    failed |= level != -2 || offset != -2;
    failed |= Exchange(FIELDS("1\0W\0count\0-2147483648\0"), FIELDS("1\0A\0"));
    /* Written as a subtraction because 2147483648 does not fit a 32-bit int, so the negated
       literal would have a wider type. */
    failed |= count != -2147483647 - 1;
    failed |= Exchange(FIELDS("1\0W\0flag\0False\0"), FIELDS("1\0A\0"));
    failed |= flag != false;
    failed |= Exchange(FIELDS("1\0W\0label\0"
                              "0123456789a\0"),
                       FIELDS("1\0A\0"));
    /* One character more than the eleven just accepted. The refused write must leave the label as
       it was, which the strcmp below confirms. */
    failed |= Exchange(FIELDS("1\0W\0label\0"
                              "0123456789ab\0"),
                       FIELDS("1\0E\0String size overflow\0"));
    failed |= strcmp(label, "0123456789a") != 0;
    /* Reading an action row runs its function and answers "void"; the counter shows that it ran
       exactly once. */
    failed |= Exchange(FIELDS("1\0R\0reset\0"), FIELDS("1\0V\0void\0"));
    failed |= resets != 1;
    failed |= Exchange(FIELDS("1\0R\0uptime\0"), FIELDS("1\0V\0"
                                                        "5s\0"));
    failed |= Exchange(FIELDS("1\0R\0version\0"), FIELDS("1\0V\0"
                                                         "1.2.3\0"));
    failed |= Exchange(FIELDS("1\0W\0version\0x\0"), FIELDS("1\0E\0Read-only entry\0"));
    failed |= Exchange(FIELDS("1\0W\0counted\0"
                              "7\0"),
                       FIELDS("1\0E\0Read-only entry\0"));
    failed |= Exchange(FIELDS("1\0W\0clock\0"
                              "7\0"),
                       FIELDS("1\0E\0Read-only entry\0"));
    /* The refused writes of 7 must not have reached `count`, which still holds the minimum written
       earlier. */
    failed |= count != -2147483647 - 1;
    if (failed) fprintf(stderr, "a request got the wrong reply or effect\n");
    return failed ? 1 : 0;
}
