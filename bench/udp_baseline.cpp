// The baseline of the throughput runs: the least a UDP server can do per datagram. Receives on
// 127.0.0.1:PORT and sends back either nothing (empty) or the datagram itself (echo).
//   udp_baseline PORT empty|echo
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    local.sin_addr.s_addr = htonl(INADDR_ANY); // as the servers bind
    if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) return 1;
    const bool echo = std::strcmp(argv[2], "echo") == 0;
    char buffer[64];
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const ssize_t n =
            recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&peer), &length);
        if (n < 0) return 1;
        sendto(s, buffer, echo ? static_cast<size_t>(n) : 0, 0, reinterpret_cast<sockaddr *>(&peer),
               length);
    }
}
