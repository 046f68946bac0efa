// Runs one kind of request COUNT times through ProcessPacket (or feeds it byte by byte), for
// instruction counts under callgrind. COUNT 0 gives the run to subtract.
//   count_requests KIND COUNT     KIND: a request name, or feed_<name> for the byte channel
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "requests.h"

using namespace vartap::bench;

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: count_requests KIND COUNT\n");
        return 2;
    }
    const std::string kind = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    const bool feed = kind.rfind("feed_", 0) == 0;
    const std::string name = feed ? kind.substr(5) : kind;
    for (const Request &request : kRequests) {
        if (name != request.name) continue;
        if (!AnswersAsExpected(request)) {
            std::fprintf(stderr, "%s does not get its expected reply\n", request.name);
            return 1;
        }
        PacketContext packet{};
        ByteChannel channel{};
        unsigned sink = 0;
        for (long i = 0; i < count; ++i) {
            if (feed) {
                for (char byte : request.bytes)
                    sink += FeedByte(table, &channel, byte);
            } else {
                sink += Answer(&packet, request.bytes);
            }
        }
        return sink == 1 ? 3 : 0; // keeps the loop from being optimised away
    }
    std::fprintf(stderr, "unknown request %s\n", kind.c_str());
    return 2;
}
