// The device object: requests with their own tags and resends, and the listing loop.
#include "vartap/device.h"

#include "console.h"

namespace vartap {
namespace {

// Sends requests over a transport, each under a tag, and waits for the matching reply. Get, Read
// and Write only build a field list; Request turns it into one frame, then repeats exchange and
// parse until the resend rule or the deadline stops it. List walks a device's table by calling Get
// with rising indexes.
size_t ProcessStart() { return platform::ProcessId(); }

} // namespace

Device::Device(const vartap::Address &address, DeviceOptions options)
    : Device(OpenTransport(address), std::move(options)) {}

// owned_ has to be declared ahead of transport_, since members are set in declaration order and
// get() reads what owned_ has just taken over.
Device::Device(std::unique_ptr<Transport> transport, DeviceOptions options)
    : owned_(std::move(transport)), transport_(owned_.get()), options_(std::move(options)),
      tags_(ProcessStart()) {}

Device::Device(Transport &transport, DeviceOptions options)
    : transport_(&transport), options_(std::move(options)), tags_(ProcessStart()) {}

std::string Device::NextTag() { return options_.tag ? *options_.tag : tags_.Next(); }

std::optional<Reply> Device::Request(const std::vector<std::string> &fields, bool anyLetter,
                                     Deadline deadline) {
    // Tag and frame are made once, so a resend repeats the same bytes and a late reply to an
    // earlier send still counts.
    const std::string tag = NextTag();
    const std::string frame = BuildRequest(tag, fields);
    const std::string command = anyLetter ? "" : fields.at(0);
    // Replies to other requests (another peer's, or a late one of ours) are not this one's answer.
    auto accept = [&](const std::string &bytes) {
        return ParseReply(bytes, tag, command).kind != ReplyKind::ForeignTag;
    };
    ResendRule resend(options_.retries);
    for (;;) {
        auto wait = options_.timeout;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            // Less than a whole millisecond left rounds to 0 and ends the request; with 120 ms
            // left and a timeout of 500 the wait is 120.
            if (left.count() <= 0) return std::nullopt;
            wait = std::min(wait, left);
        }
        const auto bytes = Exchange(*transport_, frame, accept, wait, 0);
        std::optional<Reply> reply;
        if (bytes) {
            reply = ParseReply(*bytes, tag, command);
            reply->bytes = *bytes;
        }
        if (!resend.Again(reply)) return reply;
    }
}

std::optional<Reply> Device::Get(int index, Deadline deadline) {
    return Request({"G", std::to_string(index)}, false, deadline);
}

std::optional<Reply> Device::Read(const std::string &name, Deadline deadline) {
    return Request({"R", name}, false, deadline);
}

std::optional<Reply> Device::Write(const std::string &name, const std::string &value,
                                   Deadline deadline) {
    return Request({"W", name, value}, false, deadline);
}

bool Device::List(const std::function<bool(const ListedRow &)> &onRow, Deadline deadline) {
    for (int index = 0; index <= 255; ++index) {
        ListedRow row{index, Get(index, deadline)};
        // Only the end-of-table error stops the walk here; other errors and missing replies go to
        // onRow, which can stop it.
        if (row.reply && row.reply->kind == ReplyKind::Error && row.reply->text == kEndOfTable) {
            return true;
        }
        if (!onRow(row)) return false;
    }
    return true; // every index a table can have
}

} // namespace vartap
