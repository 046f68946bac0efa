// UDP transport: one datagram per request, on a socket connected to the device, so that the
// kernel drops datagrams from anyone else and reports what ICMP says about the device: port
// unreachable as ECONNREFUSED, and, with IP_RECVERR, host and network unreachable too (without
// it the kernel keeps those to itself and a host that cannot be reached looks like silence).
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vartap/client.h"
#include "vartap/engine.h"
#include "vartap/poller.h"
#include "wait.h"

namespace vartap {
namespace {

std::string SystemError(const std::string &what) { return what + ": " + std::strerror(errno); }

// What an ICMP error reported on the socket means, for the message: nothing for other errors.
const char *Unreachable(int error) {
    switch (error) {
    case ECONNREFUSED:
        return "the host answered that nothing listens on that port";
    case EHOSTUNREACH:
        return "the host cannot be reached: ICMP host unreachable";
    case ENETUNREACH:
        return "its network cannot be reached: ICMP network unreachable";
    default:
        return nullptr;
    }
}

class UdpTransport : public Transport {
  public:
    UdpTransport(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
    ~UdpTransport() override { close(fd_); }

    bool IsByteLink() const override { return false; }
    std::string Address() const override { return address_; }

    void Discard() override {
        // An ICMP error left by an earlier datagram is about that one; this request gets its own
        // answer or its own ICMP.
        TakeErrors();
        char scratch[2048];
        for (;;) {
            const ssize_t n = recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n >= 0) continue;
            if (errno == EINTR) continue;
            if (Unreachable(errno) != nullptr) {
                TakeErrors();
                continue;
            }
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
            Fail(errno, "cannot send the request to " + address_);
        }
    }

    std::optional<std::string> Receive(Clock::time_point deadline) override {
        std::string reply;
        if (!ReceiveInto(deadline, reply)) return std::nullopt;
        return reply;
    }

    bool ReceiveInto(Clock::time_point deadline, std::string &reply) override {
        // While replies keep coming (several Reads in flight) each is taken without a poll
        // first; once the socket was found empty, the next receive waits for it first.
        for (;;) {
            if (StopRequested()) throw Interrupted("interrupted");
            bool woken = false;
            if (empty_) {
                const int ready = detail::WaitReady(fd_, POLLIN, deadline);
                if (ready < 0) throw TransportError(SystemError("cannot wait for the reply"));
                if (ready == 0) return false;
                woken = true;
            }
            char buffer[2048];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n >= 0) {
                empty_ = false;
                reply.assign(buffer, static_cast<size_t>(n));
                return true;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                Fail(errno, "cannot receive the reply from " + address_);
            }
            // Woken with nothing to read: an ICMP error in the queue (POLLERR), taken here so
            // that the next wait waits.
            if (woken) {
                if (const int error = TakeErrors()) Fail(error, "");
            }
            empty_ = true;
        }
    }

  private:
    // Empties the socket's error queue (each ICMP error the kernel queued for it) and its pending
    // error; returns the last error found, 0 when there was none. An error left in the queue
    // would keep every wait answering at once.
    int TakeErrors() {
        int last = 0;
        for (;;) {
            char control[512];
            msghdr message{};
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            if (recvmsg(fd_, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                    (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
                    sock_extended_err error{};
                    std::memcpy(&error, CMSG_DATA(c), sizeof error);
                    last = static_cast<int>(error.ee_errno);
                }
            }
        }
        int pending = 0;
        socklen_t length = sizeof pending;
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0) {
            last = pending;
        }
        return last;
    }

    // Throws NoDevice for an ICMP error about the device, TransportError for anything else.
    [[noreturn]] void Fail(int error, const std::string &doing) {
        if (const char *why = Unreachable(error)) {
            TakeErrors();
            throw NoDevice("no device at " + address_ + " (" + why + ")");
        }
        errno = error;
        throw TransportError(SystemError(doing));
    }

    int fd_;
    std::string address_;
    bool empty_ = true; // the last receive found nothing waiting
};

} // namespace

std::unique_ptr<Transport> OpenUdp(const std::string &host, uint16_t port) {
    const UdpEndpoint endpoint = ResolveUdp(host, port);
    const std::string address = endpoint.ToString();
    const auto *peer = reinterpret_cast<const sockaddr *>(&endpoint.address);
    const int fd = socket(peer->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw TransportError(SystemError("cannot create a UDP socket"));
    // Every ICMP error about the device reaches the socket, not only port unreachable.
    const int on = 1;
    if (peer->sa_family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    } else {
        setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    }
    if (connect(fd, peer, endpoint.length) != 0) {
        const std::string error = SystemError("cannot reach " + address);
        close(fd);
        throw TransportError(error);
    }
    return std::make_unique<UdpTransport>(fd, address);
}

} // namespace vartap
