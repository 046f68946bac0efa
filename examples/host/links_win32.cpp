// vartap-host's links on Windows: UDP through WinSock and a COM port through the Win32 COM API
// (platform/com_port.h). The Windows twin of links.cpp; a pseudo-terminal has no Windows form.
// Every wait is at most 50 ms, so a Ctrl-C or a closed console ends serving at once.
#include "links.h"

// WinSock's header must come before windows.h, which com_port.h includes.
#include "socket_platform.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "com_port.h"
#include "console.h"

namespace host {
namespace {

// Set once and never cleared; both serving loops test it at the top of each pass. The exit status
// is 0 only when a loop ends through this flag, since the link failures inside the loops return 1
// directly.
std::atomic<bool> stopping{false};

// Only stores the flag, so the serving loop does its own cleanup and printing. Windows runs a
// Ctrl-C handler on a thread of its own, which is why the flag is atomic.
void OnStop(int) { stopping.store(true); }

// The longest a loop waits before it tests the flag again: the select timeout for UDP, the read
// limit for the COM port.
constexpr DWORD kStopSliceMs = 50;
// A reply the peer's line does not take within this is dropped (and counted).
constexpr DWORD kWriteLimitMs = 100;

struct Counts {
    unsigned long long answered = 0;
    unsigned long long dropped = 0;
};

void PrintStopped(const Counts &counts) {
    std::printf("vartap-host: stopped after %llu replies; %llu dropped", counts.answered,
                counts.dropped);
    if (counts.dropped > 0) std::printf(" (the peer was not taking them)");
    std::printf("\n");
    std::fflush(stdout);
}

// Returns the exit status itself, so a caller can write `return Fail(...)`. The flush gets the
// line out at once even when stdout is a pipe.
int Fail(const std::string &what) {
    std::printf("vartap-host: %s\n", what.c_str());
    std::fflush(stdout);
    return 1;
}

} // namespace

bool IsStandardBaud(unsigned baud) { return platform::IsStandardComRate(baud); }

// Nothing here reports a failure, so the result is always true; the bool serves the interface
// shared with POSIX.
bool StopOnSignals() {
    platform::StopOn(OnStop);
    return true;
}

int ServeUdp(const VariableEntry *table, const std::string &bindAddress, uint16_t port) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        std::printf("Error starting WinSock. Error #%d\n", WSAGetLastError());
        return 1;
    }
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        std::printf("Error creating socket. Error #%d\n", WSAGetLastError());
        return 1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr) != 1) {
        std::printf("vartap-host: %s is not an IPv4 address\n", bindAddress.c_str());
        return 1;
    }
    if (bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        std::printf("Error binding to socket. Error #%d\n", WSAGetLastError());
        return 1;
    }
    platform::IgnoreConnectionResets(s);
    // Non-blocking, so the loop takes queued datagrams back to back and waits in select only once
    // the queue is empty.
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        std::printf("Error making the socket non-blocking. Error #%d\n", WSAGetLastError());
        return 1;
    }
    // Reads the bound address back, because port 0 lets the system choose and the line printed
    // below must show the real port.
    SocketLength length = sizeof local;
    getsockname(s, reinterpret_cast<sockaddr *>(&local), &length);
    std::printf("vartap-host: serving UDP on %s port %u\n", bindAddress.c_str(),
                ntohs(local.sin_port));
    std::fflush(stdout);

    PacketContext packet{};
    Counts counts;
    while (!stopping.load()) {
        sockaddr_in peer{};
        SocketLength peerLength = sizeof peer;
        const int received =
            platform::ReceiveDatagram(s, packet.data, VARTAP_PACKET_SIZE, &peer, &peerLength);
        if (received == SOCKET_ERROR) {
            const int code = WSAGetLastError();
            if (code == WSAECONNRESET) continue; // an earlier reply's peer has gone
            // WSAEWOULDBLOCK only means that no datagram is queued; any other code ends serving
            // with status 1.
            if (code != WSAEWOULDBLOCK) {
                std::printf("Error receiving data. Error #%d\n", code);
                return 1;
            }
            // select overwrites the set, so it is rebuilt for each wait. The timeout is 50 * 1000
            // = 50000 microseconds, and a timeout is no error: the loop just tests the flag and
            // tries again.
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(s, &readable);
            timeval wait{0, static_cast<long>(kStopSliceMs) * 1000};
            if (select(0, &readable, nullptr, nullptr, &wait) == SOCKET_ERROR) {
                std::printf("Error waiting on the socket. Error #%d\n", WSAGetLastError());
                return 1;
            }
            continue;
        }
        // An oversize datagram is answered too: the engine refuses any length past a request.
        const uint16_t requestLength = received == platform::kOversizeDatagram
                                           ? uint16_t{0xFFFF}
                                           : static_cast<uint16_t>(received);
        // The reply overwrites the request in packet.data, so one record serves every peer in
        // turn. A length of 0 means there is nothing to send, and neither counter moves.
        const uint16_t replyLength = ProcessPacket(table, &packet, requestLength);
        if (replyLength == 0) continue;
        // A failed send, including one that would block, costs only this reply; serving goes on.
        if (sendto(s, packet.data, replyLength, 0, reinterpret_cast<const sockaddr *>(&peer),
                   peerLength) == SOCKET_ERROR) {
            ++counts.dropped;
        } else {
            ++counts.answered;
        }
    }
    PrintStopped(counts);
    return 0;
}

int ServeSerial(const VariableEntry *table, const std::string &device, unsigned baud) {
    std::string error;
    const HANDLE port = platform::OpenComPort(device, baud, kStopSliceMs, kWriteLimitMs, &error);
    if (port == INVALID_HANDLE_VALUE) return Fail(error);
    std::printf("vartap-host: serving on %s at %u baud\n", device.c_str(), baud);
    std::fflush(stdout);
    // Lives across reads, because a request may arrive split over several of them; it keeps the
    // part received so far.
    ByteChannel channel{};
    Counts counts;
    char input[256];
    while (!stopping.load()) {
        DWORD n = 0;
        // A read that times out succeeds with n at 0, so the loop below is skipped and the flag is
        // tested again.
        if (!ReadFile(port, input, sizeof input, &n, nullptr)) {
            return Fail("cannot read " + device + ": " + platform::SystemMessage(GetLastError()));
        }
        for (DWORD i = 0; i < n; ++i) {
            // Non-zero only when this byte completes a request. One read may hold several
            // requests, so each reply is drained and written before the next byte is fed.
            if (FeedByte(table, &channel, input[i]) == 0) continue;
            char reply[VARTAP_PACKET_SIZE];
            DWORD length = 0;
            char byte = 0;
            // NextReplyByte returns the count left including the byte it hands over: for an 8-byte
            // reply 8, 7, ... 1, then 0, which ends the loop with length 8. The size test comes
            // first, so no byte is taken that has no room.
            while (length < sizeof reply && NextReplyByte(&channel, &byte) > 0)
                reply[length++] = byte;
            // WriteFile can succeed with fewer bytes once its time limit passes, so the count is
            // compared too: 20 of 30 bytes written is a drop, and the other 10 are not sent later.
            DWORD written = 0;
            // A whole reply or none counted as answered: the line's write limit is short.
            if (WriteFile(port, reply, length, &written, nullptr) && written == length) {
                ++counts.answered;
            } else {
                ++counts.dropped;
            }
        }
    }
    CloseHandle(port);
    PrintStopped(counts);
    return 0;
}

int ServePty(const VariableEntry *) {
    return Fail("--pty needs a POSIX system; on Windows serve a COM port with --serial COMn");
}

} // namespace host
