// Runs one kind of request COUNT times through ProcessPacket, for instruction counts under
// callgrind; with "empty" the same loop runs without the engine, to be subtracted.
//   count_requests KIND COUNT [empty]
// KIND is a request name, or "feed" for the byte channel: each round feeds the 11 bytes of the
// int32 Read before its line feed (the bytes that only collect) to a channel set back to
// position 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "requests.h"

using namespace vartap::bench;

namespace {
// Makes the compiler assume `record` is read and written here, so that the loop around the engine
// does the same work in the run with the engine and in the empty run subtracted from it.
void Opaque(void *record) { asm volatile("" : : "r"(record) : "memory"); }
} // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: count_requests KIND COUNT [empty]\n");
        return 2;
    }
    const std::string kind = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    const bool empty = argc == 4;
    const bool feed = kind == "feed";
    const std::string name = feed ? "read_int32" : kind;
    for (const Request &request : kRequests) {
        if (name != request.name) continue;
        if (!AnswersAsExpected(request)) {
            std::fprintf(stderr, "%s does not get its expected reply\n", request.name);
            return 1;
        }
        PacketContext packet{};
        ByteChannel channel{};
        unsigned sink = 0;
        const char *bytes = request.bytes.data();
        const size_t collected = request.bytes.size() - 1;
        for (long i = 0; i < count; ++i) {
            if (feed) {
                channel.position = 0; // the previous round fed no line feed
                Opaque(&channel);
                if (!empty) {
                    // FeedByte returns 0 for each of these bytes; the calls cannot be left out.
                    for (size_t b = 0; b < collected; ++b)
                        FeedByte(table, &channel, bytes[b]);
                }
                Opaque(&channel);
                sink += channel.position;
            } else {
                std::memcpy(packet.data, bytes, request.bytes.size());
                Opaque(&packet);
                if (!empty)
                    sink +=
                        ProcessPacket(table, &packet, static_cast<uint16_t>(request.bytes.size()));
                Opaque(&packet);
                sink += static_cast<unsigned char>(packet.data[0]);
            }
        }
        return sink == 1 ? 3 : 0; // keeps the loop from being optimised away
    }
    std::fprintf(stderr, "unknown request %s\n", kind.c_str());
    return 2;
}
