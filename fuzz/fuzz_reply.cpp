// The client's reply parser on any bytes, tag and command. It must give a verdict for every input
// (never throw, never crash), and a reply it takes as success must really carry the tag and a
// checksum that verifies. Half the inputs get a valid checksum put on before parsing, so mutated
// bodies reach the parse of every field after the checksum check, where a field the parser does
// not check in full would throw or be misread.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "vartap/client.h"
#include "vartap/engine.h"

namespace {

// `body` (fields ended by NUL) with the checksum a device would put after it, and the line feed.
std::string Signed(const std::string &body) {
    return body + std::to_string(vartap::WireChecksum(body)) + "\n";
}

void Fail(const char *what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool sign = in.ConsumeBool();
    const std::string tag = in.ConsumeRandomLengthString(8);
    const std::string command = in.ConsumeRandomLengthString(4);
    std::string bytes = in.ConsumeRemainingBytesAsString();
    if (sign) bytes = Signed(tag + '\0' + bytes);
    const vartap::Reply reply = vartap::ParseReply(bytes, tag, command);
    const bool success =
        reply.kind == vartap::ReplyKind::Meta || reply.kind == vartap::ReplyKind::Value ||
        reply.kind == vartap::ReplyKind::Ack || reply.kind == vartap::ReplyKind::Error ||
        reply.kind == vartap::ReplyKind::Row || reply.kind == vartap::ReplyKind::Table;
    if (!success) return 0;
    const size_t checksumAt = bytes.rfind('\0', bytes.size() - 2) + 1;
    const long sent = std::strtol(bytes.c_str() + checksumAt, nullptr, 10);
    if (bytes.compare(0, tag.size() + 1, tag + std::string(1, '\0')) != 0 || bytes.back() != '\n' ||
        static_cast<uint16_t>(sent) !=
            ComputeChecksum(bytes.data(), static_cast<uint16_t>(checksumAt))) {
        Fail("accepted a reply with a foreign tag or a bad checksum");
    }
    if (bytes.size() > VARTAP_PACKET_SIZE) Fail("accepted a reply longer than a packet");
    if (reply.kind == vartap::ReplyKind::Meta) {
        // The code field is the one before the checksum: exactly the digits of reply.code.
        const size_t codeAt = bytes.rfind('\0', checksumAt - 2) + 1;
        if (bytes.substr(codeAt, checksumAt - 1 - codeAt) != std::to_string(reply.code)) {
            Fail("an M reply's code field is not exactly the code it was taken as");
        }
    }
    if (reply.kind == vartap::ReplyKind::Row || reply.kind == vartap::ReplyKind::Table) {
        // The fields after the command are exactly the decimal texts of the numbers taken.
        std::string expected;
        if (reply.kind == vartap::ReplyKind::Row) {
            for (long long n : {reply.index, reply.type, reply.width, reply.maxLength, reply.code})
                expected += std::to_string(n) + '\0';
        } else {
            expected = std::to_string(reply.rows) + '\0' + std::to_string(reply.fingerprint) + '\0';
        }
        const size_t fieldsAt = bytes.find('\0', tag.size() + 1) + 1;
        if (bytes.substr(fieldsAt, checksumAt - fieldsAt) != expected) {
            Fail("a describe reply's numbers are not exactly the fields they were taken from");
        }
    }
    return 0;
}
