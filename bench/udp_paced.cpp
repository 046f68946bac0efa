// The floor of paced sampling, on loopback only: one Read a period, its reply waited for with
// poll, then a sleep to the next period. Prints the CPU seconds it used (user and system) and the
// wall seconds, so that bench/paced.py can put vartap's paced sampling beside it.
//   udp_paced PORT RATE COUNT PAYLOAD
// PAYLOAD as bench/udp_load takes it (\0 and \n escaped).
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: udp_paced PORT RATE COUNT PAYLOAD\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const double rate = std::atof(argv[2]);
    const long count = std::atol(argv[3]);
    std::string payload;
    for (const char *p = argv[4]; *p != '\0'; ++p) {
        if (p[0] == '\\' && (p[1] == '0' || p[1] == 'n')) {
            payload += *++p == '0' ? '\0' : '\n';
        } else {
            payload += *p;
        }
    }
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) return 1;
    const long period = static_cast<long>(1e9 / rate);
    timespec start{}, due{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    due = start;
    char buffer[128];
    long answered = 0;
    for (long i = 0; i < count; ++i) {
        if (send(s, payload.data(), payload.size(), 0) < 0) return 1;
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0 && recv(s, buffer, sizeof buffer, 0) >= 0) ++answered;
        due.tv_nsec += period;
        while (due.tv_nsec >= 1000000000L) {
            due.tv_nsec -= 1000000000L;
            ++due.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    }
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const double wall = static_cast<double>(end.tv_sec - start.tv_sec) +
                        static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    std::printf("%.6f %.6f %ld\n", cpu, wall, answered);
    return 0;
}
