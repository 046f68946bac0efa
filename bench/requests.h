// The requests that the benchmarks and the instruction counts run, against one small table.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "vartap/engine.h"

namespace vartap::bench {

inline int32_t a = 5;
inline char text[16] = "hello";
inline float gain = 0.1f;
inline const VariableEntry table[] = {
    {"A", &a, VarInt32, 4, 0},
    {"S", text, VarString, 1, sizeof text - 1},
    {"F", &gain, VarFloat, 1, 0},
    {nullptr, nullptr, 0, 0, 0},
};

struct Request {
    const char *name;
    std::string bytes;
    std::string reply; // checked before anything is measured
};

using namespace std::string_literals;

// Each answered by the table above; the Write stores the value A already holds, so every run of a
// request does the same work.
inline const Request kRequests[] = {
    {"read_int32",
     "1\0R\0A\0"
     "62148\n"s,
     "1\0V\0"
     "5\0-5444\n"s},
    {"read_string",
     "1\0R\0S\0"
     "6102\n"s,
     "1\0V\0hello\0-7779\n"s},
    {"get",
     "7\0G\0"
     "0\0"
     "51374\n"s,
     "7\0M\0A\0"
     "4\0-2311\n"s},
    {"write",
     "1\0W\0A\0"
     "5\0"
     "1534\n"s,
     "1\0A\0"
     "18290\n"s},
    {"checksum_error",
     "1\0R\0A\0"
     "62147\n"s,
     "CHECKSUM_ERROR\n"s},
    {"invalid",
     "1\0X\0A\0"
     "3018\n"s,
     "INVALID\n"s},
    {"read_float",
     "1\0R\0F\0"
     "64713\n"s,
     "1\0V\0"
     "0.1\0"
     "15639\n"s},
    {"write_float",
     "1\0W\0F\0"
     "0.1\0"
     "63838\n"s,
     "1\0A\0"
     "18290\n"s},
    {"describe",
     "1\0D\0"
     "0\0"
     "39077\n"s,
     "1\0T\0"
     "0\0"
     "4\0"
     "4\0"
     "0\0"
     "4\0-30078\n"s},
};

inline uint16_t Answer(PacketContext *packet, const std::string &request) {
    std::memcpy(packet->data, request.data(), request.size());
    return ProcessPacket(table, packet, static_cast<uint16_t>(request.size()));
}

inline bool AnswersAsExpected(const Request &request) {
    PacketContext packet{};
    const uint16_t length = Answer(&packet, request.bytes);
    return std::string(packet.data, length) == request.reply;
}

} // namespace vartap::bench
