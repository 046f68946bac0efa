#include "links.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "socket_platform.h"

namespace host {
namespace {

// A stop is both a flag, for the serving loops to look at between requests, and a byte in a
// pipe that every Wait also waits on: a signal that comes just before a wait still ends it.
volatile std::sig_atomic_t stopping = 0;
int stopPipe[2] = {-1, -1};

void OnSignal(int) {
    const int saved = errno;
    stopping = 1;
    const char byte = 1;
    (void)!write(stopPipe[1], &byte, 1); // the pipe is non-blocking: a full one is woken already
    errno = saved;
}

struct Counts {
    unsigned long long answered = 0;
    unsigned long long dropped = 0;
};

void PrintStopped(const Counts &counts, size_t unsent) {
    std::printf("vartap-host: stopped after %llu replies; %llu dropped", counts.answered,
                counts.dropped);
    if (counts.dropped > 0) std::printf(" (the peer was not taking them)");
    if (unsent > 0) std::printf("; %zu bytes still queued", unsent);
    std::printf("\n");
    std::fflush(stdout);
}

enum class Woken { Ready, Stop, Failed };

// Waits until `fd` has one of `events` (or a hang-up or error), or a stop is asked for.
Woken Wait(int fd, short events, short *revents) {
    while (!stopping) {
        pollfd p[2] = {{fd, events, 0}, {stopPipe[0], POLLIN, 0}};
        const int ready = poll(p, 2, -1);
        if (ready > 0 && p[0].revents != 0) {
            *revents = p[0].revents;
            return Woken::Ready;
        }
        if (ready < 0 && errno != EINTR) return Woken::Failed;
    }
    return Woken::Stop;
}

speed_t SpeedOf(unsigned baud) {
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    default:
        return B0;
    }
}

// Raw 8N1 with no echo and no line-end translation; `baud` 0 keeps the speed. False with errno
// set when the terminal refuses.
bool MakeRaw(int fd, unsigned baud) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag &= static_cast<tcflag_t>(~(CSTOPB | CRTSCTS));
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (baud != 0 && (cfsetispeed(&t, SpeedOf(baud)) != 0 || cfsetospeed(&t, SpeedOf(baud)) != 0))
        return false;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

int Fail(const char *what) {
    std::printf("vartap-host: %s: %s\n", what, std::strerror(errno));
    std::fflush(stdout);
    return 1;
}

// Serves a byte link without ever blocking on it: the descriptor is non-blocking, replies wait in
// `pending` only while it has room, and the one wait is for input, or for output room while
// something is pending.
int ServeByteLink(const VariableEntry *table, int fd) {
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
        return Fail("cannot make the link non-blocking");
    ByteChannel channel{};
    std::string pending;
    pending.reserve(kMaxQueuedBytes);
    Counts counts;
    char input[256];
    short revents = 0;
    Woken woken = Woken::Ready;
    while ((woken = Wait(fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)),
                         &revents)) == Woken::Ready) {
        if (!pending.empty() && (revents & POLLOUT)) {
            const ssize_t n = write(fd, pending.data(), pending.size());
            if (n > 0) pending.erase(0, static_cast<size_t>(n));
            if (n < 0 && errno != EAGAIN && errno != EINTR) return Fail("cannot write to the link");
        }
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(fd, input, sizeof input);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0 && errno == EIO) { // a pseudo-terminal whose last peer closed: wait for the next
            usleep(20000);
            continue;
        }
        if (n < 0) return Fail("cannot read the link");
        if (n == 0) {
            std::printf("vartap-host: the link was closed\n");
            return 1;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (FeedByte(table, &channel, input[i]) == 0) continue;
            char reply[VARTAP_PACKET_SIZE];
            size_t length = 0;
            char byte = 0;
            while (length < sizeof reply && NextReplyByte(&channel, &byte) > 0)
                reply[length++] = byte;
            // A whole reply or none: a peer must never receive half of one.
            if (pending.size() + length > kMaxQueuedBytes) {
                ++counts.dropped;
            } else {
                pending.append(reply, length);
                ++counts.answered;
            }
        }
    }
    if (woken == Woken::Failed) return Fail("cannot wait on the link");
    PrintStopped(counts, pending.size());
    return 0;
}

} // namespace

bool IsStandardBaud(unsigned baud) { return SpeedOf(baud) != B0; }

bool StopOnSignals() {
    if (pipe(stopPipe) != 0) return false;
    for (const int end : stopPipe) {
        if (fcntl(end, F_SETFL, O_NONBLOCK) != 0 || fcntl(end, F_SETFD, FD_CLOEXEC) != 0)
            return false;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

int ServeUdp(const VariableEntry *table, const std::string &bindAddress, uint16_t port) {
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
    // Readable is no promise that a receive will not block: Linux drops a datagram with a bad UDP
    // checksum only in the receive itself. A blocking receive there would hold SIGTERM off.
    if (fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) != 0)
        return Fail("cannot make the socket non-blocking");
    SocketLength length = sizeof local;
    getsockname(s, reinterpret_cast<sockaddr *>(&local), &length);
    std::printf("vartap-host: serving UDP on %s port %u\n", bindAddress.c_str(),
                ntohs(local.sin_port));
    std::fflush(stdout);

    PacketContext packet{};
    Counts counts;
    short revents = 0;
    Woken woken = Woken::Ready;
    // The receive comes first and the wait only when nothing is waiting, so that a busy host
    // makes no more system calls than a datagram's receive and send.
    while (!stopping) {
        sockaddr_in peer{};
        SocketLength peerLength = sizeof peer;
        const int received =
            platform::ReceiveDatagram(s, packet.data, VARTAP_PACKET_SIZE, &peer, &peerLength);
        if (received == SOCKET_ERROR) {
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                std::printf("Error receiving data. Error #%d\n", WSAGetLastError());
                return 1;
            }
            woken = Wait(s, POLLIN, &revents);
            if (woken != Woken::Ready) break;
            continue;
        }
        // An oversize datagram is answered too: the engine refuses any length past a request.
        const uint16_t requestLength = received == platform::kOversizeDatagram
                                           ? uint16_t{0xFFFF}
                                           : static_cast<uint16_t>(received);
        const uint16_t replyLength = ProcessPacket(table, &packet, requestLength);
        if (replyLength == 0) continue;
        // A reply that cannot go out (the peer's network is gone, a forged sender address) must
        // not stop the host: it is counted instead.
        if (sendto(s, packet.data, replyLength, MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr *>(&peer), peerLength) == SOCKET_ERROR) {
            ++counts.dropped;
        } else {
            ++counts.answered;
        }
    }
    if (woken == Woken::Failed) return Fail("cannot wait on the socket");
    PrintStopped(counts, 0);
    return 0;
}

int ServeSerial(const VariableEntry *table, const std::string &device, unsigned baud) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Fail(("cannot open " + device).c_str());
    if (!MakeRaw(fd, baud)) return Fail(("cannot set " + device + " to raw 8N1").c_str());
    std::printf("vartap-host: serving on %s at %u baud\n", device.c_str(), baud);
    std::fflush(stdout);
    return ServeByteLink(table, fd);
}

int ServePty(const VariableEntry *table) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return Fail("cannot open a pseudo-terminal");
    const char *path = ptsname(master);
    // Holding the other side open keeps the link up between clients; raw mode stops the line
    // discipline from echoing requests or turning line feeds into CR LF.
    const int keeper = path != nullptr ? open(path, O_RDWR | O_NOCTTY) : -1;
    if (keeper < 0 || !MakeRaw(keeper, 0)) return Fail("cannot set up the pseudo-terminal");
    std::printf("vartap-host: serving on pseudo-terminal %s\n", path);
    std::fflush(stdout);
    return ServeByteLink(table, master);
}

} // namespace host
