// Load generator for the UDP servers, on loopback only: SENDERS threads, each with its own socket,
// send COUNT requests in all, keeping at most WINDOW in flight each, and count the answers.
// Prints: datagrams-per-second answered lost
//   udp_load PORT SENDERS COUNT WINDOW [PAYLOAD...]
// The payloads are sent in turn (default: an int32 Read); an answer of any size counts.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string Unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '0' || text[i + 1] == 'n')) {
            out += text[++i] == '0' ? '\0' : '\n';
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: udp_load PORT SENDERS COUNT WINDOW [PAYLOAD...]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int senders = std::atoi(argv[2]);
    const long count = std::atol(argv[3]);
    const int window = std::atoi(argv[4]);
    std::vector<std::string> payloads;
    for (int i = 5; i < argc; ++i)
        payloads.push_back(Unescape(argv[i]));
    if (payloads.empty())
        payloads.push_back(std::string("1\0R\0count\0"
                                       "2734\n",
                                       15));

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::atomic<long> answered{0}, lost{0};
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            const int s = socket(AF_INET, SOCK_DGRAM, 0);
            connect(s, reinterpret_cast<sockaddr *>(&server), sizeof server);
            const long mine = count / senders + (t < count % senders ? 1 : 0);
            long sent = 0, got = 0;
            size_t next = static_cast<size_t>(t);
            char buffer[128];
            while (got < mine) {
                while (sent < mine && sent - got < window) {
                    const std::string &p = payloads[next++ % payloads.size()];
                    if (send(s, p.data(), p.size(), 0) < 0) break;
                    ++sent;
                }
                pollfd pfd{s, POLLIN, 0};
                if (poll(&pfd, 1, 1000) <= 0) break; // a second without an answer: the rest is lost
                if (recv(s, buffer, sizeof buffer, 0) >= 0) ++got;
            }
            answered += got;
            lost += mine - got;
            close(s);
        });
    }
    for (auto &thread : threads)
        thread.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%.0f %ld %ld\n", static_cast<double>(answered) / seconds, answered.load(),
                lost.load());
    return 0;
}
