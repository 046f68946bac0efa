// The one wait of the POSIX transports (udp.cpp, serial.cpp): ppoll to the deadline, in slices.
#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <time.h>

#include "wait.h"

namespace vartap {

namespace detail {

// Loops over short ppoll calls until the descriptor reports something, ppoll fails or the deadline
// arrives. The stop is checked ahead of the deadline in each round, so a requested stop throws
// even when the time is already up.
int WaitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        if (StopRequested()) throw Interrupted("interrupted");
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        const auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::min<Clock::duration>(left, kStopSlice));
        // ppoll takes seconds and nanoseconds apart: a full 50 ms slice becomes 0 s and 50000000
        // ns.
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

} // namespace vartap
