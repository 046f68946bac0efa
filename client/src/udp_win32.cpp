// UDP transport over WinSock: one datagram per request, on a socket connected to the device, so
// that WinSock drops datagrams from anyone else and reports ICMP port unreachable on the next
// receive (WSAECONNRESET; wine reports WSAECONNREFUSED), and host and network unreachable as
// WSAEHOSTUNREACH and WSAENETUNREACH. The Windows twin of udp.cpp.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <string>

#include "vartap/client.h"
#include "vartap/engine.h"

namespace vartap {
namespace {

std::string SystemError(const std::string &what, int code) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string message(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    if (message.empty()) message = "error " + std::to_string(code);
    return what + ": " + message;
}

// How long a wait may go without looking at StopRequested.
constexpr long kStopSliceMicroseconds = 50000;

// What an ICMP error reported on the socket means, for the message (the words of udp.cpp):
// nothing for other errors. Port unreachable is WSAECONNRESET on Windows, WSAECONNREFUSED under
// wine.
const char *Unreachable(int code) {
    switch (code) {
    case WSAECONNRESET:
    case WSAECONNREFUSED:
        return "the host answered that nothing listens on that port";
    case WSAEHOSTUNREACH:
        return "the host cannot be reached: ICMP host unreachable";
    case WSAENETUNREACH:
        return "its network cannot be reached: ICMP network unreachable";
    default:
        return nullptr;
    }
}

// WinSock needs one start-up per process before any other call; it stays up until the program
// ends.
void StartWinsock() {
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) throw TransportError(SystemError("cannot start WinSock", started));
}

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
    UdpTransport(SOCKET socket, std::string address)
        : socket_(socket), address_(std::move(address)) {}
    ~UdpTransport() override { closesocket(socket_); }

    bool IsByteLink() const override { return false; }
    std::string Address() const override { return address_; }

    void Discard() override {
        char scratch[2048];
        for (;;) {
            if (recv(socket_, scratch, sizeof scratch, 0) >= 0) continue;
            const int code = WSAGetLastError();
            // An ICMP error left by an earlier datagram is about that one; this request gets its
            // own answer or its own ICMP. A datagram too long for the scratch is gone.
            if (Unreachable(code) != nullptr || code == WSAEMSGSIZE) continue;
            return;
        }
    }

    void Send(const std::string &frame) override {
        if (StopRequested()) throw Interrupted("interrupted");
        if (send(socket_, frame.data(), static_cast<int>(frame.size()), 0) >= 0) return;
        const int code = WSAGetLastError();
        if (const char *why = Unreachable(code)) {
            throw NoDevice("no device at " + address_ + " (" + why + ")");
        }
        throw TransportError(SystemError("cannot send the request to " + address_, code));
    }

    std::optional<std::string> Receive(Clock::time_point deadline) override {
        for (;;) {
            if (StopRequested()) throw Interrupted("interrupted");
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            // The receive comes first: wine's select does not wake for a port unreachable,
            // which only the next receive reports.
            char buffer[2048];
            const int n = recv(socket_, buffer, sizeof buffer, 0);
            if (n >= 0) return std::string(buffer, static_cast<size_t>(n));
            const int code = WSAGetLastError();
            // Longer than any reply: the part that came is no reply either, and says so.
            if (code == WSAEMSGSIZE) return std::string(buffer, sizeof buffer);
            if (const char *why = Unreachable(code)) {
                throw NoDevice("no device at " + address_ + " (" + why + ")");
            }
            if (code != WSAEWOULDBLOCK) {
                throw TransportError(
                    SystemError("cannot receive the reply from " + address_, code));
            }
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(socket_, &readable);
            timeval wait{
                0, static_cast<long>(std::min<long long>(left.count(), kStopSliceMicroseconds))};
            if (select(0, &readable, nullptr, nullptr, &wait) == SOCKET_ERROR) {
                throw TransportError(SystemError("cannot wait for the reply", WSAGetLastError()));
            }
        }
    }

  private:
    SOCKET socket_;
    std::string address_;
};

} // namespace

std::unique_ptr<Transport> OpenUdp(const std::string &host, uint16_t port) {
    StartWinsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (status != 0) throw TransportError(SystemError("cannot resolve " + host, status));
    const std::string address =
        NumericAddress(found->ai_addr, static_cast<socklen_t>(found->ai_addrlen));
    const SOCKET s = socket(found->ai_family, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        const int code = WSAGetLastError();
        freeaddrinfo(found);
        throw TransportError(SystemError("cannot create a UDP socket", code));
    }
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0 ||
        connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
        const std::string error = SystemError("cannot reach " + address, WSAGetLastError());
        freeaddrinfo(found);
        closesocket(s);
        throw TransportError(error);
    }
    freeaddrinfo(found);
    return std::make_unique<UdpTransport>(s, address);
}

} // namespace vartap
