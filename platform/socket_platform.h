// The one place where the UDP programs meet the operating system's sockets. On Windows this is
// WinSock 2 itself; elsewhere a few lines over BSD sockets give the same names and shape, so the
// programs are written once against WinSock's interface.
#ifndef VARTAP_SOCKET_PLATFORM_H
#define VARTAP_SOCKET_PLATFORM_H

#if defined(_WIN32)

#include <winsock2.h>
#include <ws2tcpip.h>

using SocketLength = int;

namespace platform {

// Turns off WinSock's habit of reporting an ICMP port-unreachable, caused by an earlier answer to a
// peer that has gone, as WSAECONNRESET on the next receive, which would end the server. (Wine does
// not reproduce that report, so no test exercises it there.) Best effort: without it the server
// still serves.
inline void IgnoreConnectionResets(SOCKET s) {
    const DWORD SioUdpConnreset = IOC_IN | IOC_VENDOR | 12; // SIO_UDP_CONNRESET
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SioUdpConnreset, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

// WinSock fills the buffer and fails the receive with WSAEMSGSIZE for a longer datagram.
inline bool WasOversize(int received, int /*capacity*/) {
    return received == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE;
}
constexpr int kReceiveFlags = 0;

constexpr const char *kName = "windows";

// Send failures caused by where the datagram came from, which its sender chooses freely: port 0
// (WSAEADDRNOTAVAIL, or WSAEINVAL under some stacks), a broadcast source (WSAEACCES), a multicast
// or otherwise unroutable source (WSAENETUNREACH, WSAEHOSTUNREACH).
inline bool IsSenderAddressError(int code) {
    switch (code) {
    case WSAEADDRNOTAVAIL:
    case WSAEINVAL:
    case WSAEACCES:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
        return true;
    default:
        return false;
    }
}

} // namespace platform

#else

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using SOCKET = int;
using SocketLength = socklen_t;
struct WSADATA {};
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// The POSIX socket calls need no start-up, and report their errors in errno.
inline int WSAStartup(unsigned short /*version*/, WSADATA * /*data*/) { return 0; }
inline int WSAGetLastError() { return errno; }

namespace platform {

inline void IgnoreConnectionResets(SOCKET /*s*/) {}

// With MSG_TRUNC, Linux returns a datagram's real length even when the buffer was shorter.
inline bool WasOversize(int received, int capacity) { return received > capacity; }
constexpr int kReceiveFlags = MSG_TRUNC;

constexpr const char *kName = "posix";

// Send failures caused by where the datagram came from, which its sender chooses freely: port 0
// (EINVAL), a broadcast source (EACCES), a multicast or otherwise unroutable source (ENETUNREACH,
// EHOSTUNREACH, EADDRNOTAVAIL), or a firewall rule about that address (EPERM).
inline bool IsSenderAddressError(int code) {
    switch (code) {
    case EINVAL:
    case EACCES:
    case EPERM:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EADDRNOTAVAIL:
        return true;
    default:
        return false;
    }
}

} // namespace platform

#endif

namespace platform {

// Receives one datagram into `buffer`. Returns its length; -2 for a datagram longer than
// `capacity`, which is dropped; SOCKET_ERROR on a failure (see WSAGetLastError).
constexpr int kOversizeDatagram = -2;
inline int ReceiveDatagram(SOCKET s, char *buffer, int capacity, sockaddr_in *from,
                           SocketLength *fromLength) {
    const int received = static_cast<int>(recvfrom(s, buffer, capacity, kReceiveFlags,
                                                   reinterpret_cast<sockaddr *>(from), fromLength));
    return WasOversize(received, capacity) ? kOversizeDatagram : received;
}

} // namespace platform

#endif
