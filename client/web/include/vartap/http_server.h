// The HTTP layer under both servers that listen (`vartap ui` and `vartap export`): cpp-httplib's
// parsing and routing over connections that this layer admits, times and closes. A client that
// sends slowly, opens many connections or announces a huge body cannot keep the server from its
// user:
//   - every admitted connection has a worker at once (more workers than connections admitted);
//   - at most `connections` open at once, at most `connectionsPerAddress` from one address; one
//     more gets a 503 and is closed at once;
//   - a request's line and headers must arrive within `headerTime` of its first byte being
//     awaited, its body within `bodyTime` after them, the next request on a kept-alive connection
//     within `idleTime`; otherwise the connection is closed;
//   - a Content-Length above `maxBody` is answered with 413 before any of the body is read, and
//     the connection closed;
//   - a listen backlog of `backlog`, and TCP_NODELAY on every connection (a second request on a
//     kept-alive connection is not held back by delayed acknowledgements).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <httplib.h>

namespace vartap::web {

struct ServingLimits {
    int connections = 64;           // open connections at once, from all clients
    int connectionsPerAddress = 16; // open connections from one client address
    int spareWorkers = 16;          // workers beyond `connections`, for refusing the ones over
    std::chrono::milliseconds headerTime{5000};
    std::chrono::milliseconds bodyTime{10000};
    std::chrono::milliseconds idleTime{5000};
    std::chrono::milliseconds writeTime{5000}; // a reply that the client does not take
    int backlog = 1024;
    size_t maxBody = size_t{64} * 1024;
};

class BoundedServer : public httplib::Server {
  public:
    explicit BoundedServer(const ServingLimits &limits = ServingLimits{});
    ~BoundedServer() override;
    BoundedServer(const BoundedServer &) = delete;
    BoundedServer &operator=(const BoundedServer &) = delete;

    // Runs before routing, after the size check, as set_pre_routing_handler would (which this
    // layer uses itself: set the gate here instead).
    void SetGate(HandlerWithResponse gate) { gate_ = std::move(gate); }

    // Binds HOST:PORT (port 0: a free one) with this layer's backlog. The port, or -1.
    int BindTo(const std::string &host, int port);

    const ServingLimits &limits() const { return limits_; }
    // Connections refused for the caps, and closed for the deadlines, so far.
    uint64_t Refused() const { return refused_.load(); }
    uint64_t TimedOut() const { return timedOut_.load(); }

  private:
    bool process_and_close_socket(socket_t sock) override;
    bool Admit(const std::string &address);
    void Leave(const std::string &address);

    ServingLimits limits_;
    HandlerWithResponse gate_;
    std::mutex mutex_; // guards open_, perAddress_
    int open_ = 0;
    std::map<std::string, int> perAddress_;
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> timedOut_{0};
};

} // namespace vartap::web
