// vartap-server: the demo UDP server. Binds UDP port 10000 on every local address, prints its
// banner, then answers every datagram with an empty datagram to its sender. A datagram whose
// sender address cannot be answered is skipped and counted; any other socket failure prints one
// line and ends it with status 1.
#include <cstdint>
#include <cstdio>

#include "socket_platform.h"
#include "vartap/engine.h"

namespace {

constexpr unsigned short kPort = 10000;

// Eight lines of art, then what this program is and where help is.
const char *const kBanner[] = {
    "  ==========================================================================\n",
    "           ##    ##    ######    ## ####      ##        ######    #######\n",
    "           ##    ##         ##   ###   ##   ########         ##   ##    ##\n",
    "            ##  ##     #######   ##           ##        #######   ##    ##\n",
    "            ##  ##    ##    ##   ##           ##       ##    ##   #######\n",
    "             ####     ##   ###   ##           ##  ##   ##   ###   ##\n",
    "              ##       #### ##   ##            ####     #### ##   ##\n",
    "  ==========================================================================\n",
    "vartap UDP server demo: every datagram on port 10000 gets an empty answer.\n",
    "Help: README.md in the vartap sources, and the vartap issue tracker.\n",
};

int Fail(const char *format, int code) {
    std::printf(format, code);
    std::fflush(stdout);
    return 1;
}

// One line at the first skipped answer and at every doubling of their count after it, so that a
// flood of such datagrams cannot flood the console too.
void ReportSkipped(uint64_t skipped, int code) {
    if ((skipped & (skipped - 1)) != 0) return;
    std::printf("Skipped answers to unanswerable senders: %llu so far (last Error #%d)\n",
                static_cast<unsigned long long>(skipped), code);
    std::fflush(stdout);
}

} // namespace

int main(int /*argc*/, char ** /*argv*/) {
    WSADATA wsaData;
    sockaddr_in localAddr{};
    sockaddr_in sourceAddr{};
    SocketLength sourceAddrLen = 0;
    PacketContext packetContext{};
    const int32_t sendLength = 0;
    uint64_t skippedAnswers = 0;

    localAddr.sin_family = AF_INET;
    localAddr.sin_port = htons(kPort);
    localAddr.sin_addr.s_addr = htonl(INADDR_ANY);

    const int startup = WSAStartup(0x0202, &wsaData);
    if (startup != 0) {
        return Fail("Error starting up winsock. Error #%d\n", startup);
    }
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        return Fail("Error creating socket. Error #%d\n", WSAGetLastError());
    }
    if (bind(s, reinterpret_cast<const sockaddr *>(&localAddr), sizeof localAddr) != 0) {
        return Fail("Error binding to socket. Error #%d\n", WSAGetLastError());
    }
    platform::IgnoreConnectionResets(s);
    sourceAddrLen = sizeof sourceAddr;

    for (const char *line : kBanner) {
        std::printf("%s", line);
    }
    std::printf("Server started on port : %d\n\n", kPort);
    std::fflush(stdout);

    for (;;) {
        const int received = platform::ReceiveDatagram(s, packetContext.data, VARTAP_PACKET_SIZE,
                                                       &sourceAddr, &sourceAddrLen);
        if (received == platform::kOversizeDatagram) {
            continue; // longer than any request: dropped unanswered
        }
        if (received == SOCKET_ERROR) {
            return Fail("Error receiving data. Error #%d\n", WSAGetLastError());
        }
        if (sendto(s, packetContext.data, sendLength, 0,
                   reinterpret_cast<const sockaddr *>(&sourceAddr),
                   sizeof sourceAddr) == SOCKET_ERROR) {
            const int code = WSAGetLastError();
            // Anyone can send a datagram from an address that cannot be answered (source port 0,
            // a broadcast source): skipping it keeps one datagram from stopping the server.
            if (!platform::IsSenderAddressError(code)) {
                return Fail("Error sending data. Error #%d\n", code);
            }
            ReportSkipped(++skippedAnswers, code);
        }
    }
}
