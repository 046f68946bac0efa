// The one JSON shape of a sample, from the Sampler to the page, for the event stream and the
// page's one-shot requests alike: an array
//
//     [name, time, outcome, text, roundTrip]
//
// name: the entry's name through EscapeText (one spelling per byte string, so also the page's
// key for it); time: seconds since the dashboard started; outcome: OutcomeName
// ("value", "timeout", "error", "corrupt"); text: the value, or what went wrong, through
// EscapeText; roundTrip: seconds. Numbers in the shortest form that reads back the same. Written
// straight into the text, no JSON tree per row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vartap/sampler.h"

namespace vartap::web {

// The names of one watch, as the device has them and as the rows carry them; shared by its
// samples (Sample::name indexes both).
struct WatchNames {
    uint64_t generation = 0; // a new one each time what is watched changes
    std::vector<std::string> raw;
    std::vector<std::string> quoted; // QuotedName of each
};
using SharedNames = std::shared_ptr<const WatchNames>;

// `text` as a JSON string, quotes included (it must be valid UTF-8, as EscapeText's is).
void AppendJsonString(std::string &out, const std::string &text);
// Seconds, the shortest text that reads back as the same double.
void AppendSeconds(std::string &out, double seconds);
// One row. `quotedName` is the name already through EscapeText and AppendJsonString (done once a
// watch); `sample.time` is already on the dashboard's clock.
void AppendSampleRow(std::string &out, const std::string &quotedName, const Sample &sample);

// The entry's name as it is sent to the page: EscapeText, as a JSON string.
std::string QuotedName(const std::string &name);

} // namespace vartap::web
