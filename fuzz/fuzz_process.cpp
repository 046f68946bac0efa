// ProcessPacket on any request of 0 to 64 bytes, against a table whose names, texts, codes and
// limits come from the input too. Checks the engine's invariants, not only that it survives.
//
// Input: byte 0 is the request length (its low 7 bits, mod 65), then the request's bytes; whatever
// follows reshapes the table. A plain request after its length byte runs against the default
// table. When byte 0's high bit is set, the request's checksum field is replaced by the right
// checksum, so that the fuzzer reaches past the checksum check.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "vartap/engine.h"

namespace {

int actionCalls = 0;
int textCalls = 0;
std::string textResult;

void Action() { ++actionCalls; }
const char *Text() {
    ++textCalls;
    return textResult.c_str();
}

[[noreturn]] void Broken(const char *what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Row storage: wide enough for every type, and for strings of the longest maxLength.
struct Storage {
    uint8_t flag;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int32_t l;
    char text[256];
    uint32_t untyped;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    float f;
};

// What a strict row holds after an acknowledged Write of `text`, as the C library reads it; false
// when the text is outside the grammar or the value outside the row, which must be refused.
bool StrictValue(int code, const std::string &text, Storage &expect) {
    size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
    const bool negative = text[0] == '-';
    const size_t digits = text.find_first_not_of("0123456789", at);
    if (code != VarFloat) {
        if (digits != std::string::npos || at == text.size()) return false;
        errno = 0;
        const unsigned long long magnitude = std::strtoull(text.c_str() + at, nullptr, 10);
        if (errno == ERANGE) return false;
        const unsigned long long most[] = {0xFF, 0xFFFF, 0xFFFFFFFF, 0x7FFFFFFFFFFFFFFF, ~0ull};
        const unsigned long long limit = most[code - VarUInt8] + (code == VarInt64 && negative);
        if (magnitude > limit || (negative && magnitude != 0 && code != VarInt64)) return false;
        const unsigned long long value = negative ? 0 - magnitude : magnitude;
        switch (code) {
        case VarUInt8:
            expect.u8 = static_cast<uint8_t>(value);
            break;
        case VarUInt16:
            expect.u16 = static_cast<uint16_t>(value);
            break;
        case VarUInt32:
            expect.u32 = static_cast<uint32_t>(value);
            break;
        case VarInt64:
            expect.i64 = static_cast<int64_t>(value);
            break;
        default:
            expect.u64 = value;
            break;
        }
        return true;
    }
    // [+-] digits [. digits] | [+-] . digits, then [eE [+-] digits]
    size_t end = digits == std::string::npos ? text.size() : digits;
    bool any = end > at;
    if (end < text.size() && text[end] == '.') {
        const size_t after = text.find_first_not_of("0123456789", end + 1);
        const size_t stop = after == std::string::npos ? text.size() : after;
        any = any || stop > end + 1;
        end = stop;
    }
    if (!any) return false;
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        size_t e = end + 1;
        if (e < text.size() && (text[e] == '-' || text[e] == '+')) ++e;
        const size_t after = text.find_first_not_of("0123456789", e);
        const size_t stop = after == std::string::npos ? text.size() : after;
        if (stop == e) return false;
        end = stop;
    }
    if (end != text.size()) return false;
    const float value = std::strtof(text.c_str(), nullptr);
    const bool zeroText =
        text.find_first_of("123456789") >=
        (text.find_first_of("eE") == std::string::npos ? text.size() : text.find_first_of("eE"));
    if (std::isinf(value) || (value == 0 && !zeroText)) return false;
    size_t significant = 0;
    for (size_t i = 0, seen = 0; i < end && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] >= '1' && text[i] <= '9') seen = 1;
        if (seen && text[i] >= '0' && text[i] <= '9') ++significant;
    }
    if (significant > 32) return false;
    expect.f = value;
    return true;
}

bool Same(const Storage &a, const Storage &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The record with canaries on both sides: an overflow out of `data` must not reach them.
struct Guarded {
    uint8_t before[16];
    PacketContext packet;
    uint8_t after[16];
};

std::string TextWithoutLineFeed(FuzzedDataProvider &in, size_t most) {
    std::string text = in.ConsumeRandomLengthString(most);
    for (char &c : text) {
        if (c == '\n' || c == '\0') c = 'x';
    }
    return text;
}

int32_t ParseSigned(const char *text) {
    return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint16_t requestLength = (data[0] & 0x7F) % 65;
    const size_t given = size - 1 < requestLength ? size - 1 : requestLength;
    FuzzedDataProvider in(data + 1 + given, size - 1 - given);

    static Storage storage;
    std::memset(&storage, 0, sizeof storage);
    std::strcpy(storage.text, "abc");
    storage.i32 = 5;
    storage.f = 0.5f;
    std::string names[15] = {"A",  "S",  "Act", "Txt", "B",   "I8",  "I16", "L",
                             "C6", "U8", "U16", "U32", "I64", "U64", "F"};
    int8_t meta[15] = {4, 1, 2, 3, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
    uint8_t maxLength = 5;
    uint16_t readOnly = 0x0042; // bit k marks row k read-only: S and I16 by default
    textResult = "42s";
    if (in.remaining_bytes() > 0) {
        names[in.ConsumeIntegralInRange<size_t>(0, 14)] = TextWithoutLineFeed(in, 50);
        const std::string stored = TextWithoutLineFeed(in, 60);
        std::memcpy(storage.text, stored.c_str(), stored.size() + 1);
        textResult = TextWithoutLineFeed(in, 60);
        for (int8_t &m : meta)
            m = in.ConsumeIntegral<int8_t>();
        maxLength = in.ConsumeIntegralInRange<uint8_t>(0, 200);
        storage.i32 = in.ConsumeIntegral<int32_t>();
        storage.flag = in.ConsumeIntegral<uint8_t>();
        readOnly = in.ConsumeIntegral<uint16_t>();
        storage.u64 = in.ConsumeIntegral<uint64_t>();
        storage.i64 = in.ConsumeIntegral<int64_t>();
        const uint32_t bits = in.ConsumeIntegral<uint32_t>();
        std::memcpy(&storage.f, &bits, sizeof bits);
    }
    const auto mark = [readOnly](int row, int code) {
        return static_cast<uint8_t>(code | ((readOnly >> row & 1) != 0 ? VarReadOnly : 0));
    };
    const VariableEntry table[] = {
        {names[0].c_str(), &storage.i32, mark(0, VarInt32), meta[0], 0},
        {names[1].c_str(), storage.text, mark(1, VarString), meta[1], maxLength},
        {names[2].c_str(), &Action, mark(2, VarAction), meta[2], 0},
        {names[3].c_str(), &Text, mark(3, VarTextFunction), meta[3], 0},
        {names[4].c_str(), &storage.flag, mark(4, VarBool), meta[4], 0},
        {names[5].c_str(), &storage.i8, mark(5, VarInt8), meta[5], 0},
        {names[6].c_str(), &storage.i16, mark(6, VarInt16), meta[6], 0},
        {names[7].c_str(), &storage.l, mark(7, VarLong), meta[7], 0},
        {names[8].c_str(), &storage.untyped, mark(8, 6), meta[8], 0},
        {names[9].c_str(), &storage.u8, mark(9, VarUInt8), meta[9], 0},
        {names[10].c_str(), &storage.u16, mark(10, VarUInt16), meta[10], 0},
        {names[11].c_str(), &storage.u32, mark(11, VarUInt32), meta[11], 0},
        {names[12].c_str(), &storage.i64, mark(12, VarInt64), meta[12], 0},
        {names[13].c_str(), &storage.u64, mark(13, VarUInt64), meta[13], 0},
        {names[14].c_str(), &storage.f, mark(14, VarFloat), meta[14], 0},
        {nullptr, nullptr, 0, 0, 0},
    };
    const Storage before = storage;
    actionCalls = textCalls = 0;

    Guarded g;
    std::memset(&g, 0x5A, sizeof g);
    std::memcpy(g.packet.data, data + 1, given < VARTAP_PACKET_SIZE ? given : VARTAP_PACKET_SIZE);
    g.packet.length = 0xBEEF;
    g.packet.checksum = 0xCAFE;
    if ((data[0] & 0x80) != 0 && requestLength >= 1 && requestLength <= VARTAP_MAX_REQUEST) {
        const std::string body(g.packet.data, requestLength - 1u);
        const size_t start = body.rfind('\0') == std::string::npos ? 0 : body.rfind('\0') + 1;
        const uint16_t sum = ComputeChecksum(g.packet.data, static_cast<uint16_t>(start));
        const std::string text = std::to_string(sum >= 0x8000 ? sum - 0x10000 : sum) + "\n";
        if (start + text.size() <= VARTAP_MAX_REQUEST) {
            std::memcpy(g.packet.data + start, text.data(), text.size());
            requestLength = static_cast<uint16_t>(start + text.size());
        }
    }
    char request[VARTAP_PACKET_SIZE];
    std::memcpy(request, g.packet.data, sizeof request);

    const uint16_t length = ProcessPacket(table, &g.packet, requestLength);

    for (uint8_t b : g.before)
        if (b != 0x5A) Broken("wrote before the record");
    for (uint8_t b : g.after)
        if (b != 0x5A) Broken("wrote after the record");
    if (length > VARTAP_PACKET_SIZE) Broken("reply longer than the packet");
    // fieldStart: increasing offsets within the request as the split set them, then untouched.
    unsigned k = 0, previous = 0;
    for (; k < VARTAP_FIELD_SLOTS && g.packet.fieldStart[k] != 0x5A; ++k) {
        const unsigned offset = g.packet.fieldStart[k];
        if (offset > requestLength || (k == 0 ? offset != 0 : offset <= previous))
            Broken("fieldStart overwritten");
        previous = offset;
    }
    for (; k < VARTAP_FIELD_SLOTS; ++k) {
        if (g.packet.fieldStart[k] != 0x5A) Broken("fieldStart overwritten past the fields");
    }
    const std::string reply(g.packet.data, length);
    const bool plain = reply == "INVALID\n" || reply == "CHECKSUM_ERROR\n";
    if (plain) {
        if (g.packet.length != 0xBEEF) Broken("a plain reply changed length");
        if (!Same(before, storage) || actionCalls != 0)
            Broken("an error reply changed a variable or ran an action");
        if (textCalls > 1) Broken("a text function ran twice");
        return 0;
    }
    // A structured reply: the tag and NUL kept, one line feed at the end, a checksum that verifies.
    if (g.packet.length != length) Broken("length field is not the reply length");
    if (length < 4 || reply.back() != '\n')
        Broken("a structured reply must end with its line feed");
    const size_t tagEnd = reply.find('\0');
    if (tagEnd == std::string::npos || std::memcmp(reply.data(), request, tagEnd + 1) != 0)
        Broken("tag changed");
    // The tag and command field come back as sent (a UDP peer may put a line feed in them); what
    // the engine writes after them holds one line feed, at the end.
    const size_t commandEnd = reply.find('\0', tagEnd + 1);
    if (commandEnd == std::string::npos || reply.find('\n', commandEnd) != reply.size() - 1) {
        Broken("the fields after the command must end with the only line feed");
    }
    const char letter = reply[tagEnd + 1];
    if (letter != 'M' && letter != 'V' && letter != 'A' && letter != 'E' && letter != 'T' &&
        letter != 'S')
        Broken("unknown reply letter");
    if ((letter == 'T' || letter == 'S') && request[tagEnd + 1] != 'D')
        Broken("a describe reply to another command");
    const size_t checksumAt = reply.rfind('\0', reply.size() - 2) + 1;
    const std::string checksumText = reply.substr(checksumAt, reply.size() - 1 - checksumAt);
    const int32_t sent = ParseSigned(checksumText.c_str());
    if (checksumText != std::to_string(sent) || sent < -32768 || sent > 32767)
        Broken("checksum text malformed");
    if (static_cast<uint16_t>(sent) !=
            ComputeChecksum(reply.data(), static_cast<uint16_t>(checksumAt)) ||
        g.packet.checksum != static_cast<uint16_t>(sent)) {
        Broken("reply checksum does not verify");
    }
    // The row a Read or Write reaches: the first whose name is field 2 of the request.
    const std::string fields(request, requestLength - 1u);
    const size_t nameAt = fields.find('\0', fields.find('\0') + 1) + 1;
    const std::string name = fields.substr(nameAt, fields.find('\0', nameAt) - nameAt);
    const VariableEntry *row = table;
    while (row->name != nullptr && name != row->name)
        ++row;
    const bool readOnlyRow = row->name != nullptr && (row->type & VarReadOnly) != 0;
    const std::string message = reply.substr(commandEnd + 1, checksumAt - 1 - (commandEnd + 1));
    if (letter == 'A' && readOnlyRow) Broken("a read-only row was written");
    if (letter == 'E' && message == VARTAP_READ_ONLY_MESSAGE &&
        (!readOnlyRow || request[tagEnd + 1] != 'W'))
        Broken("a Read-only entry reply for a row that is not read-only");
    if (letter == 'E' && (!Same(before, storage) || actionCalls != 0))
        Broken("an E reply changed something");
    if (letter != 'A' && !Same(before, storage)) Broken("only a Write may change a variable");
    if (actionCalls > 1 || textCalls > 1) Broken("a function ran twice");
    const int code = row->name != nullptr ? (row->type & VARTAP_TYPE_CODE_MASK) : 0;
    const bool strict = code >= VarUInt8 && code <= VarFloat;
    if (letter == 'E' &&
        (message == VARTAP_NOT_A_NUMBER_MESSAGE || message == VARTAP_OUT_OF_RANGE_MESSAGE)) {
        if (!strict || request[tagEnd + 1] != 'W' || readOnlyRow)
            Broken("a number refused for a row that is not strict");
    }
    // A strict Write stores exactly what the C library reads, and refuses what it cannot hold.
    if (strict && request[tagEnd + 1] == 'W' && !readOnlyRow &&
        (letter == 'A' || message == VARTAP_NOT_A_NUMBER_MESSAGE ||
         message == VARTAP_OUT_OF_RANGE_MESSAGE)) {
        const size_t valueAt = fields.find('\0', nameAt) + 1;
        const std::string text = fields.substr(valueAt, fields.find('\0', valueAt) - valueAt);
        Storage expect = before;
        const bool takes = StrictValue(code, text, expect);
        if (takes != (letter == 'A')) Broken("a strict Write took or refused the wrong text");
        if (takes && !Same(expect, storage)) Broken("a strict Write stored another value");
    }
    // A strict Read's text is the value: the C library reads it back to the same bits.
    if (strict && letter == 'V') {
        const std::string text = reply.substr(commandEnd + 1, checksumAt - 1 - (commandEnd + 1));
        Storage expect = storage;
        if (code == VarFloat && std::isnan(storage.f)) {
            if (text != "nan") Broken("a NaN reads as another text");
        } else if (code == VarFloat && std::isinf(storage.f)) {
            if (text != (storage.f > 0 ? "inf" : "-inf"))
                Broken("an infinity reads as another text");
        } else if (!StrictValue(code, text, expect) || !Same(expect, storage)) {
            Broken("a strict Read's text does not read back to the value");
        }
    }
    // A describe tells the row's own type, maxLength and metaCode, or the table's size and print.
    if (letter == 'T' || letter == 'S') {
        std::vector<long long> numbers;
        for (size_t at = commandEnd + 1; at < checksumAt; at = reply.find('\0', at) + 1)
            numbers.push_back(std::atoll(reply.c_str() + at));
        size_t rows = 0;
        while (table[rows].name != nullptr)
            ++rows;
        if (letter == 'S' && (numbers.size() != 2 || numbers[0] != static_cast<long long>(rows) ||
                              numbers[1] != TableFingerprint(table)))
            Broken("the table's describe does not match the table");
        if (letter == 'T') {
            if (numbers.size() != 5 || numbers[0] < 0 || numbers[0] >= static_cast<long long>(rows))
                Broken("a row's describe has a wrong shape");
            const VariableEntry &described = table[numbers[0]];
            const bool isString = (described.type & VARTAP_TYPE_CODE_MASK) == VarString;
            if (numbers[1] != described.type || numbers[4] != described.metaCode ||
                numbers[3] != (isString ? described.maxLength : 0))
                Broken("a row's describe does not match the row");
        }
    }
    return 0;
}
