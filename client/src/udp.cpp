// UDP transport: one datagram per request.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vartap/client.h"

namespace vartap {
namespace {

using Clock = std::chrono::steady_clock;

std::string SystemError(const std::string &what) { return what + ": " + std::strerror(errno); }

class UdpTransport : public Transport {
  public:
    UdpTransport(int fd, sockaddr_storage peer, socklen_t peerLength)
        : fd_(fd), peer_(peer), peerLength_(peerLength) {}
    ~UdpTransport() override { close(fd_); }

    std::optional<std::string> Exchange(const std::string &frame,
                                        const std::function<bool(const std::string &)> &accept,
                                        std::chrono::milliseconds timeout, int retries) override {
        for (int attempt = 0; attempt <= retries; ++attempt) {
            if (sendto(fd_, frame.data(), frame.size(), 0,
                       reinterpret_cast<const sockaddr *>(&peer_), peerLength_) < 0) {
                throw TransportError(SystemError("cannot send the request"));
            }
            const auto deadline = Clock::now() + timeout;
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) break;
                pollfd p{fd_, POLLIN, 0};
                const int ready = poll(&p, 1, static_cast<int>(left.count()));
                if (ready < 0 && errno == EINTR) throw TransportError("interrupted");
                if (ready < 0) throw TransportError(SystemError("cannot wait for the reply"));
                if (ready == 0) break;
                char buffer[2048];
                sockaddr_storage from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0,
                                           reinterpret_cast<sockaddr *>(&from), &fromLength);
                if (n < 0) {
                    // A port-unreachable from an earlier datagram: the device is not there (yet).
                    if (errno == ECONNREFUSED) continue;
                    throw TransportError(SystemError("cannot receive the reply"));
                }
                if (!SameAddress(from, fromLength)) continue;
                std::string reply(buffer, static_cast<size_t>(n));
                if (accept(reply)) return reply;
            }
        }
        return std::nullopt;
    }

  private:
    bool SameAddress(const sockaddr_storage &from, socklen_t length) const {
        return length == peerLength_ && std::memcmp(&from, &peer_, length) == 0;
    }

    int fd_;
    sockaddr_storage peer_;
    socklen_t peerLength_;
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
    sockaddr_storage peer{};
    std::memcpy(&peer, found->ai_addr, found->ai_addrlen);
    const socklen_t length = found->ai_addrlen;
    const int fd = socket(found->ai_family, SOCK_DGRAM, 0);
    freeaddrinfo(found);
    if (fd < 0) throw TransportError(SystemError("cannot create a UDP socket"));
    return std::make_unique<UdpTransport>(fd, peer, length);
}

} // namespace vartap
