// The floor the exporter is measured against: a minimal event-driven loop that does a scrape's
// UDP work and nothing else. One unconnected socket, epoll, one Read in flight per device and
// every device at once (a receive buffer of 4 MiB where the system allows it); each reply is put
// against its device by its source port and checked only for its tag and letter. No HTTP, no
// exposition, no counters, no deadlines beyond one for the round.
//
//     export_floor NAME... -- PORT...
//
// reads a line from standard input for each round, does it (every device's NAMEs, in turn), and
// prints "WALL_SECONDS CPU_SECONDS REPLIES" for it; ends at the end of input.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "vartap/client.h"

namespace {

double Now(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> frames; // one per name, tag "0"
    std::vector<sockaddr_in> devices;
    bool ports = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ports = true;
        } else if (!ports) {
            frames.push_back(vartap::BuildRequest("0", {"R", arg}));
        } else {
            sockaddr_in device{};
            device.sin_family = AF_INET;
            device.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            device.sin_port = htons(static_cast<uint16_t>(std::atoi(arg.c_str())));
            devices.push_back(device);
        }
    }
    if (frames.empty() || devices.empty()) {
        std::fprintf(stderr, "usage: export_floor NAME... -- PORT...\n");
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    // Every device's reply comes to this socket at about the same time.
    const int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const int poller = epoll_create1(0);
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = fd;
    epoll_ctl(poller, EPOLL_CTL_ADD, fd, &watch);
    std::vector<int> deviceOfPort(65536, -1);
    for (size_t d = 0; d < devices.size(); ++d)
        deviceOfPort[ntohs(devices[d].sin_port)] = static_cast<int>(d);
    std::vector<size_t> next(devices.size());

    auto send = [&](size_t d) {
        const std::string &frame = frames[next[d]];
        sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr *>(&devices[d]),
               sizeof devices[d]);
    };

    for (std::string line; std::getline(std::cin, line);) {
        const double wall = Now(CLOCK_MONOTONIC);
        const double cpu = Now(CLOCK_PROCESS_CPUTIME_ID);
        size_t left = devices.size();
        size_t replies = 0;
        for (size_t d = 0; d < devices.size(); ++d) {
            next[d] = 0;
            send(d);
        }
        while (left > 0 && Now(CLOCK_MONOTONIC) - wall < 1.0) {
            epoll_event event{};
            if (epoll_wait(poller, &event, 1, 100) <= 0) continue;
            for (;;) {
                char reply[64];
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = recvfrom(fd, reply, sizeof reply, 0,
                                           reinterpret_cast<sockaddr *>(&from), &length);
                if (n < 0) break;
                const int d = deviceOfPort[ntohs(from.sin_port)];
                if (d < 0 || n < 4 || reply[0] != '0' || reply[2] != 'V') continue;
                ++replies;
                const auto device = static_cast<size_t>(d);
                if (++next[device] < frames.size()) {
                    send(device);
                } else {
                    --left;
                }
            }
        }
        std::printf("%.6f %.6f %zu\n", Now(CLOCK_MONOTONIC) - wall,
                    Now(CLOCK_PROCESS_CPUTIME_ID) - cpu, replies);
        std::fflush(stdout);
    }
    close(poller);
    close(fd);
    return 0;
}
