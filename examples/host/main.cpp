// vartap-host: an example host that serves a table of one entry of each kind, over UDP or over a
// byte link (a serial line or a pseudo-terminal). Copy it and put your own variables in the table.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "increment_a.h"
#include "socket_platform.h"
#include "vartap/client.h"
#include "vartap/engine.h"

namespace {

// The exposed variables. The engine reads and writes them while it answers a request, on this
// program's one thread.
uint8_t flag = 1;
int8_t level = -3;
int16_t offset = 1200;
int32_t count = 42;
int32_t total = 100000; // a VarLong is 32-bit on every target
char label[16] = "hello";

const auto startTime = std::chrono::steady_clock::now();

// A VarTextFunction: the text must stay valid until the reply is built, hence the static buffer.
const char *Uptime() {
    static char text[24];
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - startTime)
                             .count();
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds));
    return text;
}

// The metaCode is free for the host: here 0 means read-only for a user interface, 1 writable,
// 2 an action.
const VariableEntry table[] = {
    {"flag", &flag, VarBool, 1, 0},
    {"level", &level, VarInt8, 1, 0},
    {"offset", &offset, VarInt16, 1, 0},
    {"count", &count, VarInt32, 1, 0},
    {"total", &total, VarLong, 1, 0},
    {"label", label, VarString, 1, sizeof label - 1},
    {"IncrementA", &IncrementA, VarAction, 2, 0},
    {"uptime", &Uptime, VarTextFunction, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

volatile std::sig_atomic_t stopping = 0;
void OnSignal(int) { stopping = 1; }

const char *const kUsage =
    "usage: vartap-host [--bind ADDR] [--port N]      serve UDP (default 127.0.0.1, port 10000;\n"
    "                                                 --port 0 picks a free port)\n"
    "       vartap-host --serial DEVICE [--baud N]     serve a serial line (default 115200 baud)\n"
    "       vartap-host --pty                          serve a new pseudo-terminal\n";

int Usage(const char *problem) {
    std::fprintf(stderr, "vartap-host: %s\n%s", problem, kUsage);
    return 2;
}

// Waits for `fd` to be readable; false when a signal asks us to stop.
bool WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stopping) {
        if (poll(&p, 1, -1) > 0) return true;
        if (errno != EINTR) return false;
    }
    return false;
}

int ServeUdp(const char *bindAddress, unsigned short port) {
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        std::printf("Error creating socket. Error #%d\n", WSAGetLastError());
        return 1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, bindAddress, &local.sin_addr) != 1) {
        return Usage("--bind needs an IPv4 address such as 127.0.0.1 or 0.0.0.0");
    }
    if (bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        std::printf("Error binding to socket. Error #%d\n", WSAGetLastError());
        return 1;
    }
    SocketLength length = sizeof local;
    getsockname(s, reinterpret_cast<sockaddr *>(&local), &length);
    std::printf("vartap-host: serving UDP on %s port %u\n", bindAddress, ntohs(local.sin_port));
    std::fflush(stdout);

    PacketContext packet{};
    // Blocks in the receive itself; a signal interrupts it (no SA_RESTART) to end the loop.
    while (!stopping) {
        sockaddr_in peer{};
        SocketLength peerLength = sizeof peer;
        const int received =
            platform::ReceiveDatagram(s, packet.data, VARTAP_PACKET_SIZE, &peer, &peerLength);
        if (received == SOCKET_ERROR) {
            if (errno == EINTR) continue;
            std::printf("Error receiving data. Error #%d\n", WSAGetLastError());
            return 1;
        }
        // An oversize datagram is answered too: the engine refuses any length past a request.
        const uint16_t requestLength = received == platform::kOversizeDatagram
                                           ? uint16_t{0xFFFF}
                                           : static_cast<uint16_t>(received);
        const uint16_t replyLength = ProcessPacket(table, &packet, requestLength);
        if (replyLength != 0) {
            // A reply that cannot go out (the peer's network is gone) must not stop the host.
            sendto(s, packet.data, replyLength, 0, reinterpret_cast<const sockaddr *>(&peer),
                   peerLength);
        }
    }
    return 0;
}

bool WriteAll(int fd, const char *bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int ServeByteLink(int fd) {
    ByteChannel channel{};
    char input[64];
    while (WaitReadable(fd)) {
        const ssize_t n = read(fd, input, sizeof input);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0 && errno == EIO) { // a pseudo-terminal whose last peer closed: wait for the next
            usleep(20000);
            continue;
        }
        if (n <= 0) {
            std::printf("vartap-host: the link was closed\n");
            return 1;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (FeedByte(table, &channel, input[i]) == 0) continue;
            char reply[VARTAP_PACKET_SIZE];
            size_t length = 0;
            char byte = 0;
            while (NextReplyByte(&channel, &byte) > 0)
                reply[length++] = byte;
            if (!WriteAll(fd, reply, length)) {
                std::printf("vartap-host: cannot write to the link: %s\n", std::strerror(errno));
                return 1;
            }
        }
    }
    return 0;
}

int ServePty() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::printf("vartap-host: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    const char *path = ptsname(master);
    // Holding the other side open keeps the link up between clients; raw mode stops the line
    // discipline from echoing requests or turning line feeds into CR LF.
    const int keeper = open(path, O_RDWR | O_NOCTTY);
    try {
        vartap::MakeRaw(keeper, 0);
    } catch (const vartap::TransportError &error) {
        std::printf("vartap-host: %s\n", error.what());
        return 1;
    }
    std::printf("vartap-host: serving on pseudo-terminal %s\n", path);
    std::fflush(stdout);
    return ServeByteLink(master);
}

} // namespace

int main(int argc, char **argv) {
    const char *bindAddress = "127.0.0.1";
    long port = 10000;
    const char *serial = nullptr;
    long baud = 115200;
    bool pty = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--bind" && hasValue)
            bindAddress = argv[++i];
        else if (arg == "--port" && hasValue)
            port = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--serial" && hasValue)
            serial = argv[++i];
        else if (arg == "--baud" && hasValue)
            baud = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--pty")
            pty = true;
        else if (arg == "--help")
            return std::printf("%s", kUsage), 0;
        else
            return Usage(("unknown or incomplete argument " + arg).c_str());
    }
    if (port < 0 || port > 65535) return Usage("--port must be from 0 to 65535");

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (pty) return ServePty();
    if (serial != nullptr) {
        try {
            const int fd = vartap::OpenSerialPort(serial, static_cast<int>(baud));
            std::printf("vartap-host: serving on %s at %ld baud\n", serial, baud);
            std::fflush(stdout);
            return ServeByteLink(fd);
        } catch (const vartap::TransportError &error) {
            std::printf("vartap-host: %s\n", error.what());
            return 1;
        }
    }
    return ServeUdp(bindAddress, static_cast<unsigned short>(port));
}
