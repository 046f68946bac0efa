// ProcessPacket: splits a request, verifies it, answers Get, Read, Write and describe in place.
#include "internal.h"

using namespace vartap::detail;

namespace {

// Fields a command needs before the checksum field: tag, command and argument, plus the new
// value for a Write.
constexpr unsigned kFieldsOfGetOrRead = 4;
constexpr unsigned kFieldsOfWrite = 5;

const VariableEntry *FindEntry(const VariableEntry *table, const char *name) {
    for (; table->name != nullptr; ++table) {
        if (TextEquals(table->name, name)) {
            return table;
        }
    }
    return nullptr;
}

VARTAP_OUT_OF_LINE uint16_t AnswerGet(const VariableEntry *table, PacketContext *packet,
                                      unsigned commandAt) {
    const VariableEntry *row = RowAtIndex(table, packet);
    if (row == nullptr) {
        return ErrorReply(packet, commandAt, kIndexOutOfRange);
    }
    packet->data[commandAt] = 'M';
    unsigned length = PutText(packet, packet->fieldStart[2], row->name);
    if (length != 0) {
        length = PutDecimal(packet, length, row->metaCode);
    }
    return FinishReplyAt(packet, length);
}

} // namespace

extern "C" uint16_t ProcessPacket(const VariableEntry *table, PacketContext *packet,
                                  uint16_t requestLength) {
    if (requestLength == 0 || requestLength > VARTAP_MAX_REQUEST) {
        return InvalidReply(packet);
    }
    char *data = packet->data;
    // Every field, the checksum field included, now ends with a NUL.
    data[requestLength - 1] = '\0';
    packet->fieldStart[0] = 0;
    // Each turn finds the NUL that ends the next field; the NUL just written stops the last scan.
    const char *const end = data + requestLength;
    const char *p = data;
    unsigned slot = 1;
    for (;; ++slot) {
        if (slot == VARTAP_FIELD_SLOTS) {
            return InvalidReply(packet);
        }
        while (*p++ != '\0') {
        }
        packet->fieldStart[slot] = static_cast<uint8_t>(p - data);
        if (p == end) {
            break;
        }
    }
    // The slot filled last is the number of fields; the last of them is the checksum field.
    const unsigned fields = slot;
    const unsigned checksumAt = packet->fieldStart[fields - 1];
    packet->checksum = Low16(ParseDecimal(data + checksumAt));
    if (ComputeChecksum(data, static_cast<uint16_t>(checksumAt)) != packet->checksum) {
        return ChecksumErrorReply(packet);
    }
    if (fields < 3) { // no command field before the checksum
        return InvalidReply(packet);
    }
    const unsigned commandAt = packet->fieldStart[1];
    // Get and Read use the field before the checksum, Write the two before it.
    const char *const name = data + packet->fieldStart[2];
    switch (data[commandAt]) {
    case 'D': // with an index field, a row; without one, the table
        return fields >= kFieldsOfGetOrRead ? DescribeRow(table, packet, commandAt)
                                            : DescribeTable(table, packet, commandAt);
    case 'G':
        if (fields < kFieldsOfGetOrRead) {
            return InvalidReply(packet);
        }
        return AnswerGet(table, packet, commandAt);
    case 'R': {
        const VariableEntry *entry =
            fields >= kFieldsOfGetOrRead ? FindEntry(table, name) : nullptr;
        if (entry == nullptr) {
            return InvalidReply(packet);
        }
        return ReadEntry(entry, packet, commandAt);
    }
    case 'W': {
        const VariableEntry *entry = fields >= kFieldsOfWrite ? FindEntry(table, name) : nullptr;
        if (entry == nullptr) {
            return InvalidReply(packet);
        }
        return WriteEntry(entry, packet, commandAt, data + packet->fieldStart[3]);
    }
    default:
        return InvalidReply(packet);
    }
}
