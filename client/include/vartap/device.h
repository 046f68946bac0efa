// The device object: the one owner of a link to a device, and the one place that sends a
// request and waits for its answer (with resends and a deadline), lists the table, and opens a
// link from an address. The tool, the dashboard and the exporter talk to a device through it; the
// Sampler (vartap/sampler.h) is for everything periodic over the same link.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vartap/address.h"
#include "vartap/client.h"
#include "vartap/tags.h"

namespace vartap {

struct DeviceOptions {
    // How long each try of a request waits for its reply.
    std::chrono::milliseconds timeout{1000};
    // Resends when no reply came at all; a CHECKSUM_ERROR (the device saw a damaged request and
    // changed nothing) is also resent, once, and that resend counts as one of these. A resend
    // carries the same tag, so a late reply to an earlier try still answers the request.
    int retries = 2;
    // A fixed tag for every request. Replies are told apart by their tag, so a fixed tag gives up
    // telling a late reply to an earlier request from the answer to this one.
    std::optional<std::string> tag;
};

// When a request is sent again: after no reply, up to `retries` times; after CHECKSUM_ERROR (the
// device saw a damaged request and changed nothing) once, and that resend counts as one of them.
// The one rule of Device and of the Sampler's one-shot requests.
class ResendRule {
  public:
    explicit ResendRule(int retries) : left_(retries) {}
    // Whether the try that brought `reply` (nothing: no reply in time) is to be sent again.
    bool Again(const std::optional<Reply> &reply) {
        const bool checksum = reply && reply->kind == ReplyKind::ChecksumError;
        if ((reply && !checksum) || left_ <= 0 || (checksum && checksumResent_)) return false;
        checksumResent_ = checksumResent_ || checksum;
        --left_;
        return true;
    }

  private:
    int left_;
    bool checksumResent_ = false;
};

// No try of a request waits past it (nothing: each try waits the whole timeout).
using Deadline = std::optional<Clock::time_point>;

// One Get of a listing: `reply` is nothing when no answer came (after the resends).
struct ListedRow {
    int index;
    std::optional<Reply> reply;
    // The row is an entry: reply->name and reply->code.
    bool IsEntry() const { return reply && reply->kind == ReplyKind::Meta; }
    // The device answered, but not with the entry: E, INVALID or CHECKSUM_ERROR.
    bool IsRefused() const { return reply && IsDeviceError(reply->kind); }
};

// Requests over one link, each checked against its own reply: Discard what is waiting, Send,
// Receive until a reply with this request's tag (or an untagged INVALID / CHECKSUM_ERROR) comes
// or the try times out, resend as DeviceOptions says. Tags are one character from TagCycle,
// starting at a place that depends on the process, so two tools sharing a line tend to ignore
// each other's replies. Not thread-safe: one request at a time; while a Sampler runs on the same
// link, send one-shot requests through the Sampler instead.
class Device {
  public:
    // Opens the link to `address`. Throws TransportError.
    Device(const Address &address, DeviceOptions options);
    // Owns `transport`.
    Device(std::unique_ptr<Transport> transport, DeviceOptions options);
    // Over a transport the caller keeps alive for the Device's lifetime.
    Device(Transport &transport, DeviceOptions options);

    // Each returns the parsed reply (Reply::bytes set), or nothing when no reply came within the
    // tries. Throw FrameError (the request cannot be sent) or TransportError (NoDevice,
    // Interrupted).
    std::optional<Reply> Get(int index, Deadline deadline = {});
    std::optional<Reply> Read(const std::string &name, Deadline deadline = {});
    std::optional<Reply> Write(const std::string &name, const std::string &value,
                               Deadline deadline = {});
    // Any fields after the tag. With `anyLetter` the reply may be of any letter and command field
    // (raw requests); otherwise it must answer fields[0] as ParseReply checks it.
    std::optional<Reply> Request(const std::vector<std::string> &fields, bool anyLetter = false,
                                 Deadline deadline = {});

    // The table, by Get 0, 1, 2, ...: every row goes to `onRow` in index order (entries, rows the
    // device refuses, a Get with no answer, a corrupted reply) until the device answers
    // "Index out of range" or index 255 is listed (returns true), or `onRow` returns false
    // (returns false). A refused row is reported and the listing goes on unless `onRow` ends it.
    // Throws what the requests throw.
    bool List(const std::function<bool(const ListedRow &)> &onRow, Deadline deadline = {});

    const DeviceOptions &options() const { return options_; }
    Transport &transport() { return *transport_; }
    // The transport's address: "udp://127.0.0.1:10000", "serial:///dev/pts/3".
    std::string Address() const { return transport_->Address(); }

  private:
    std::string NextTag();

    std::unique_ptr<Transport> owned_;
    Transport *transport_;
    DeviceOptions options_;
    TagCycle tags_;
};

// The text of the E reply that ends a listing.
inline constexpr char kEndOfTable[] = "Index out of range";

} // namespace vartap
