// What every transport shares: the stop request and the one-request exchange.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <poll.h>
#include <time.h>

#include "vartap/client.h"
#include "wait.h"

namespace vartap {
namespace {

// Written from signal handlers: a lock-free atomic is async-signal-safe.
std::atomic<bool> gStop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "RequestStop must be async-signal-safe");

} // namespace

namespace detail {

int WaitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        if (StopRequested()) throw Interrupted("interrupted");
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        const auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::min<Clock::duration>(left, kStopSlice));
        const timespec wait{static_cast<time_t>(slice.count() / 1000000000),
                            static_cast<long>(slice.count() % 1000000000)};
        pollfd p{fd, events, 0};
        const int ready = ppoll(&p, 1, &wait, nullptr);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -1;
        if (ready > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0) return p.revents;
    }
}

} // namespace detail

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
