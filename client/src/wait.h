// The one wait of the transports: a descriptor ready, a deadline, or a stop.
#pragma once

#include <chrono>

#include "vartap/client.h"

namespace vartap::detail {

// How long a wait may go without looking at StopRequested.
constexpr std::chrono::milliseconds kStopSlice{50};

// Waits until `fd` is ready for `events` (or reports POLLHUP or POLLERR) or `deadline` passes,
// to the nanosecond the clock gives (never returning early, so a caller's wait does not spin), in
// slices of at most kStopSlice. Returns the descriptor's revents, or 0 once the deadline has
// passed; -1 with errno set when poll fails. Throws Interrupted when a stop is requested.
int WaitReady(int fd, short events, Clock::time_point deadline);

} // namespace vartap::detail
