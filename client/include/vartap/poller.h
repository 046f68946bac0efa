// Requests to many UDP devices from one thread, none waiting for another: the event-driven side
// of the peer library, for a program that talks to a fleet (the exporter). Requests are built
// with BuildRequest and replies judged by ParseReply, as every other peer does; what this adds is
// the waiting: one socket per address family for every device (a thousand devices cost two
// descriptors, and a device asked once keeps none), replies matched to their device by the
// address they came from and to their request by tag, a deadline per request, and ICMP errors
// for a device's address ending its requests in flight. Linux (epoll, eventfd, IP_RECVERR).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "vartap/client.h"

namespace vartap {

// A device's numeric UDP address.
struct UdpEndpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    // "udp://127.0.0.1:10000", "udp://[::1]:10000".
    std::string ToString() const;
    // The address family's bytes and the port: equal for the same device.
    std::string Key() const;
};

// Resolves HOST (a name or a numeric address) and PORT to the first address found. Blocks on
// the resolver for a name. Throws TransportError.
UdpEndpoint ResolveUdp(const std::string &host, uint16_t port);

class UdpPoller {
  public:
    // How a request ended.
    enum class Outcome {
        Reply,       // a reply that answers it (its kind may still be an error or corrupt)
        Timeout,     // nothing by its deadline
        NoDevice,    // ICMP port unreachable for the device's address: nothing listens there
        Unreachable, // another ICMP error (host or network unreachable), or the send failed
    };
    // `reply` is set for Outcome::Reply; `arrival` is when the outcome was known. `problem` says
    // what failed for NoDevice and Unreachable.
    using Done = std::function<void(Outcome outcome, const Reply *reply, Clock::time_point arrival,
                                    const std::string &problem)>;

    // One device: its address and its tags. Held by the caller for as long as it keeps asking the
    // device, so that the tags go on cycling from one request to the next (a reply that comes
    // after its request gave up is not taken for the answer to a later one); the poller keeps it
    // alive while a request of it is in flight.
    class Peer;

    // Throws TransportError when the event descriptors cannot be made.
    UdpPoller();
    ~UdpPoller();
    UdpPoller(const UdpPoller &) = delete;
    UdpPoller &operator=(const UdpPoller &) = delete;

    // The peer of `endpoint`; the same one while any holder keeps it.
    std::shared_ptr<Peer> PeerOf(const UdpEndpoint &endpoint);

    // Sends a request of `fields` (after the tag: "R", NAME) to `peer` with its next free tag.
    // `done` is called exactly once, from Poll, never from inside Send. A peer answers untagged
    // INVALID and CHECKSUM_ERROR; one is put against a request only when it is the peer's only
    // request in flight, so callers that need those keep one request in flight per peer. Over
    // all peers, no more requests are out at once than the socket's receive buffer holds replies
    // for (a burst past it would be lost); the others wait their turn, their deadlines running.
    // Throws FrameError when the fields cannot make a request.
    void Send(const std::shared_ptr<Peer> &peer, const std::vector<std::string> &fields,
              Clock::time_point deadline, Done done);

    // Runs `job` on the polling thread at its next Poll. Thread-safe: the one call other threads
    // may make.
    void Post(std::function<void()> job);

    // Waits for replies, deadlines and posted jobs until `until` or until it handled something,
    // and calls what they complete. Throws TransportError when the sockets fail.
    void Poll(Clock::time_point until);

    struct Stats {
        uint64_t sent = 0;
        uint64_t replies = 0;   // replies put against a request
        uint64_t unmatched = 0; // from an unknown address, late, duplicate, or untagged with more
                                // than one request of the peer in flight
    };
    Stats stats() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vartap
