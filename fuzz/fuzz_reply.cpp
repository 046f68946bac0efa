// The client's reply parser on any bytes, tag and command. A reply it takes as success must really
// carry the tag and a checksum that verifies.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "vartap/client.h"
#include "vartap/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string tag = in.ConsumeRandomLengthString(8);
    const std::string command = in.ConsumeRandomLengthString(4);
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    const vartap::Reply reply = vartap::ParseReply(bytes, tag, command);
    const bool success =
        reply.kind == vartap::ReplyKind::Meta || reply.kind == vartap::ReplyKind::Value ||
        reply.kind == vartap::ReplyKind::Ack || reply.kind == vartap::ReplyKind::Error;
    if (!success) return 0;
    const size_t checksumAt = bytes.rfind('\0', bytes.size() - 2) + 1;
    const long sent = std::strtol(bytes.c_str() + checksumAt, nullptr, 10);
    if (bytes.compare(0, tag.size() + 1, tag + std::string(1, '\0')) != 0 || bytes.back() != '\n' ||
        static_cast<uint16_t>(sent) !=
            ComputeChecksum(bytes.data(), static_cast<uint16_t>(checksumAt))) {
        std::fprintf(stderr, "accepted a reply with a foreign tag or a bad checksum\n");
        std::abort();
    }
    return 0;
}
