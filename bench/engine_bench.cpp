// Time per request of the engine, beside the floor of each request: the work no implementation
// can avoid (checksumming the request and the reply, and copying the reply bytes).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "requests.h"

using namespace vartap::bench;

namespace {

// Bytes covered by a request's or a structured reply's checksum: everything before the last field.
size_t Covered(const std::string &frame) { return frame.rfind('\0', frame.size() - 2) + 1; }

bool IsPlain(const std::string &reply) {
    return reply == "INVALID\n" || reply == "CHECKSUM_ERROR\n";
}

void Process(benchmark::State &state, const Request *request) {
    if (!AnswersAsExpected(*request)) state.SkipWithError("unexpected reply");
    PacketContext packet{};
    const auto length = static_cast<uint16_t>(request->bytes.size());
    for (auto _ : state) {
        std::memcpy(packet.data, request->bytes.data(), length);
        benchmark::DoNotOptimize(ProcessPacket(table, &packet, length));
        benchmark::ClobberMemory();
    }
}

void Floor(benchmark::State &state, const Request *request) {
    PacketContext packet{};
    const auto length = static_cast<uint16_t>(request->bytes.size());
    const auto requestCovered = static_cast<uint16_t>(Covered(request->bytes));
    const bool plain = IsPlain(request->reply);
    const auto replyCovered = static_cast<uint16_t>(plain ? 0 : Covered(request->reply));
    for (auto _ : state) {
        std::memcpy(packet.data, request->bytes.data(), length);
        benchmark::DoNotOptimize(ComputeChecksum(packet.data, requestCovered));
        std::memcpy(packet.data, request->reply.data(), request->reply.size());
        if (!plain) benchmark::DoNotOptimize(ComputeChecksum(packet.data, replyCovered));
        benchmark::ClobberMemory();
    }
}

void Checksum(benchmark::State &state) {
    const std::string bytes(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ComputeChecksum(bytes.data(), static_cast<uint16_t>(bytes.size())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Checksum)->Arg(6)->Arg(43)->Arg(4096);

// The int32 Read fed byte by byte, then its reply drained; the floor checksums and copies as above.
void FeedRead(benchmark::State &state) {
    const Request &read = kRequests[0];
    ByteChannel channel{};
    for (auto _ : state) {
        for (char byte : read.bytes)
            benchmark::DoNotOptimize(FeedByte(table, &channel, byte));
    }
}
BENCHMARK(FeedRead);

void DrainReply(benchmark::State &state) {
    const Request &read = kRequests[0];
    ByteChannel channel{};
    for (char b : read.bytes)
        FeedByte(table, &channel, b);
    char byte;
    for (auto _ : state) {
        channel.position = 0; // the same reply, handed out again
        while (NextReplyByte(&channel, &byte) > 0)
            benchmark::DoNotOptimize(byte);
    }
}
BENCHMARK(DrainReply);

const bool registered = [] {
    for (const Request &request : kRequests) {
        benchmark::RegisterBenchmark((std::string("Process/") + request.name).c_str(), Process,
                                     &request);
        benchmark::RegisterBenchmark((std::string("Floor/") + request.name).c_str(), Floor,
                                     &request);
    }
    return true;
}();

} // namespace

BENCHMARK_MAIN();
