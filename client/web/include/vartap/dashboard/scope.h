// The dashboard's scope: captures from the device's recorder (vartap/capture.h), taken with the
// device to itself (the watch waits meanwhile) and handed to the page as columns.
#pragma once

#include <nlohmann/json.hpp>

#include "vartap/dashboard/link.h"

namespace vartap::web {

// {"channels": [names], "types": [codes], "capacity": N, "period_ns": N}; throws HttpError 409
// when the device has no recorder, 502 when the link fails.
nlohmann::json RecorderJson(DeviceLink &link);

// One capture: `body` holds "trigger" (a channel name; "" for the first), "edge" ("rising",
// "falling", "either", "now"), "level" (text, in the channel's terms), "pre", "samples" and
// "wait" (seconds, at most 60). Answers {"id", "period_ns", "pre", "channels": [names],
// "columns": [[numbers], ...]} (time of sample i: (i - pre) * period). Throws HttpError 400 for
// a malformed body, 409 for what the recorder refuses or when no trigger came.
nlohmann::json CaptureJson(DeviceLink &link, const nlohmann::json &body);

} // namespace vartap::web
