// The describe request: what the engine knows of one row, and the table's size and fingerprint.
#include "internal.h"

namespace vartap::detail {
namespace {

// The bytes of a variable of each type code below 18; VarString's depend on its maxLength.
constexpr uint8_t kWidths[] = {0, 1, 1, 2, 4, 4, 0, 0, 0, 0, 0, 1, 2, 4, 8, 8, 4, 0};

constexpr uint32_t kFingerprintStart = 2166136261u; // FNV-1a's offset basis and prime
constexpr uint32_t kFingerprintPrime = 16777619u;

uint32_t Mix(uint32_t hash, unsigned byte) { return (hash ^ (byte & 0xFFu)) * kFingerprintPrime; }

unsigned CountRows(const VariableEntry *table) {
    uint8_t count = 0; // the table holds at most 255 rows
    for (; table->name != nullptr; ++table) {
        ++count;
    }
    return count;
}

} // namespace

unsigned RowWidth(const VariableEntry *entry) {
    const unsigned code = entry->type & VARTAP_TYPE_CODE_MASK;
    if (code == VarString) {
        return entry->maxLength + 1u;
    }
#if defined(VARTAP_WITHOUT_FLOAT)
    if (code == VarFloat) {
        return 0;
    }
#endif
    return code < sizeof kWidths ? kWidths[code] : 0u;
}

const VariableEntry *RowAtIndex(const VariableEntry *table, const PacketContext *packet) {
    const int16_t index = Signed16(Low16(ParseDecimal(packet->data + packet->fieldStart[2])));
    if (index < 0 || static_cast<unsigned>(index) >= CountRows(table)) {
        return nullptr;
    }
    return table + index;
}

uint16_t DescribeRow(const VariableEntry *table, PacketContext *packet, unsigned commandAt) {
    const VariableEntry *row = RowAtIndex(table, packet);
    if (row == nullptr) {
        return ErrorReply(packet, commandAt, kIndexOutOfRange);
    }
    packet->data[commandAt] = VARTAP_DESCRIBE_ROW_LETTER;
    const int32_t numbers[] = {static_cast<int32_t>(row - table), row->type,
                               static_cast<int32_t>(RowWidth(row)),
                               static_cast<int32_t>(RowMaxLength(row)), row->metaCode};
    unsigned length = packet->fieldStart[2];
    for (unsigned i = 0; i < 5 && length != 0; ++i) {
        length = PutDecimal(packet, length, numbers[i]);
    }
    return FinishReplyAt(packet, length);
}

uint16_t DescribeTable(const VariableEntry *table, PacketContext *packet, unsigned commandAt) {
    packet->data[commandAt] = VARTAP_DESCRIBE_TABLE_LETTER;
    unsigned length =
        PutDecimal(packet, packet->fieldStart[2], static_cast<int32_t>(CountRows(table)));
    if (length != 0) {
        length = PutWide(packet, length, TableFingerprint(table), false);
    }
    return FinishReplyAt(packet, length);
}

} // namespace vartap::detail

using namespace vartap::detail;

extern "C" uint32_t TableFingerprint(const VariableEntry *table) {
    uint32_t hash = kFingerprintStart;
    for (; table->name != nullptr; ++table) {
        const char *name = table->name;
        do {
            hash = Mix(hash, static_cast<unsigned char>(*name));
        } while (*name++ != '\0');
        hash = Mix(hash, table->type);
        hash = Mix(hash, RowMaxLength(table));
        hash = Mix(hash, static_cast<unsigned>(table->metaCode));
    }
    return hash;
}
