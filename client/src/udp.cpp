// UDP transport: one datagram per request, on a socket connected to the device, so that the
// kernel drops datagrams from anyone else and reports ICMP port unreachable as ECONNREFUSED.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vartap/client.h"
#include "vartap/engine.h"
#include "wait.h"

namespace vartap {
namespace {

std::string SystemError(const std::string &what) { return what + ": " + std::strerror(errno); }

std::string NumericAddress(const sockaddr *address, socklen_t length) {
    char host[NI_MAXHOST] = "";
    char port[NI_MAXSERV] = "";
    if (getnameinfo(address, length, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "udp://?";
    }
    const bool v6 = address->sa_family == AF_INET6;
    return std::string("udp://") + (v6 ? "[" : "") + host + (v6 ? "]:" : ":") + port;
}

class UdpTransport : public Transport {
  public:
    UdpTransport(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
    ~UdpTransport() override { close(fd_); }

    bool IsByteLink() const override { return false; }
    std::string Address() const override { return address_; }

    void Discard() override {
        char scratch[2048];
        for (;;) {
            const ssize_t n = recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n >= 0) continue;
            if (errno == EINTR) continue;
            // A port unreachable left by an earlier datagram is about that one; this request
            // gets its own answer or its own ICMP.
            if (errno == ECONNREFUSED) continue;
            empty_ = true;
            return;
        }
    }

    void Send(const std::string &frame) override {
        if (StopRequested()) throw Interrupted("interrupted");
        for (;;) {
            if (send(fd_, frame.data(), frame.size(), 0) >= 0) return;
            if (errno == EINTR) {
                if (StopRequested()) throw Interrupted("interrupted");
                continue;
            }
            if (errno == ECONNREFUSED) throw NoDevice("no device at " + address_);
            throw TransportError(SystemError("cannot send the request to " + address_));
        }
    }

    std::optional<std::string> Receive(Clock::time_point deadline) override {
        // While replies keep coming (several Reads in flight) each is taken without a poll
        // first; once the socket was found empty, the next receive waits for it first.
        for (;;) {
            if (StopRequested()) throw Interrupted("interrupted");
            if (empty_) {
                const int ready = detail::WaitReady(fd_, POLLIN, deadline);
                if (ready < 0) throw TransportError(SystemError("cannot wait for the reply"));
                if (ready == 0) return std::nullopt;
            }
            char buffer[2048];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n >= 0) {
                empty_ = false;
                return std::string(buffer, static_cast<size_t>(n));
            }
            if (errno == EINTR) continue;
            if (errno == ECONNREFUSED) {
                throw NoDevice("no device at " + address_ +
                               " (the host answered that nothing listens on that port)");
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                throw TransportError(SystemError("cannot receive the reply from " + address_));
            }
            empty_ = true;
        }
    }

  private:
    int fd_;
    std::string address_;
    bool empty_ = true; // the last receive found nothing waiting
};

} // namespace

std::unique_ptr<Transport> OpenUdp(const std::string &host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (status != 0) {
        throw TransportError("cannot resolve " + host + ": " + gai_strerror(status));
    }
    const std::string address = NumericAddress(found->ai_addr, found->ai_addrlen);
    const int fd = socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        freeaddrinfo(found);
        throw TransportError(SystemError("cannot create a UDP socket"));
    }
    if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        const std::string error = SystemError("cannot reach " + address);
        freeaddrinfo(found);
        close(fd);
        throw TransportError(error);
    }
    freeaddrinfo(found);
    return std::make_unique<UdpTransport>(fd, address);
}

} // namespace vartap
