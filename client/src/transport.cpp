// What every transport shares: the stop request and the one-request exchange.
#include <atomic>

#include "vartap/client.h"

namespace vartap {
namespace {

// Written from signal handlers: a lock-free atomic is async-signal-safe.
std::atomic<bool> gStop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "RequestStop must be async-signal-safe");

} // namespace

bool Transport::ReceiveInto(Clock::time_point deadline, std::string &reply) {
    auto received = Receive(deadline);
    if (!received) return false;
    reply = std::move(*received);
    return true;
}

void RequestStop() { gStop.store(true); }
bool StopRequested() { return gStop.load(); }
void ClearStop() { gStop.store(false); }

std::optional<std::string> Exchange(Transport &transport, const std::string &frame,
                                    const std::function<bool(const std::string &)> &accept,
                                    std::chrono::milliseconds timeout, int retries) {
    for (int attempt = 0; attempt <= retries; ++attempt) {
        // Whatever is already waiting answers an earlier request (or none): a stale INVALID or
        // CHECKSUM_ERROR carries no tag and would pass for this request's answer.
        transport.Discard();
        transport.Send(frame);
        const auto deadline = Clock::now() + timeout;
        while (auto reply = transport.Receive(deadline)) {
            if (accept(*reply)) return reply;
        }
    }
    return std::nullopt;
}

} // namespace vartap
