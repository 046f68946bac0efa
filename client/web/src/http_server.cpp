// The bounded HTTP layer: admission by connection counts, deadlines on what a client sends, the
// size check, the backlog and TCP_NODELAY. The socket calls (POSIX) are all in this file.
#include "vartap/http_server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vartap::web {

namespace {

using Clock = std::chrono::steady_clock;

// What the gate of one request tells the connection it came on (the handlers run on the
// connection's own worker thread).
thread_local bool closeAfterReply = false;

std::string NumericAddress(const sockaddr_storage &address, socklen_t length, int &port) {
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&address), length, host, sizeof host,
                    service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        port = 0;
        return "";
    }
    port = std::atoi(service);
    return host;
}

std::string PeerAddress(int fd, int &port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        port = 0;
        return "";
    }
    return NumericAddress(address, length, port);
}

// Waits until `fd` is ready for `events` or `until`; true when ready.
bool WaitReady(int fd, short events, Clock::time_point until) {
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

void CloseSocket(int fd) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

// A connection's bytes for cpp-httplib, read through a buffer under the deadline of the part
// of the request being read.
class BoundedStream : public httplib::Stream {
  public:
    BoundedStream(int fd, const ServingLimits &limits) : fd_(fd), limits_(limits) {}

    // A new request: its line and headers from now.
    void Begin() {
        phase_ = Phase::Head;
        deadline_ = Clock::now() + limits_.headerTime;
        tail_ = 0;
    }
    bool Buffered() const { return at_ < size_; }
    bool Expired() const { return expired_; }

    bool is_readable() const override {
        return Buffered() ||
               WaitReady(fd_, POLLIN, phase_ == Phase::Reply ? Clock::now() : deadline_);
    }
    bool is_writable() const override {
        return WaitReady(fd_, POLLOUT, Clock::now() + limits_.writeTime);
    }

    ssize_t read(char *out, size_t size) override {
        if (!Buffered()) {
            if (phase_ == Phase::Reply) return -1;
            if (!WaitReady(fd_, POLLIN, deadline_)) {
                expired_ = Clock::now() >= deadline_;
                return -1;
            }
            const ssize_t got = recv(fd_, buffer_.data(), buffer_.size(), 0);
            if (got <= 0) return got;
            at_ = 0;
            size_ = static_cast<size_t>(got);
        }
        const size_t n = std::min(size, size_ - at_);
        std::memcpy(out, buffer_.data() + at_, n);
        at_ += n;
        if (phase_ == Phase::Head) Watch(out, n);
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char *data, size_t size) override {
        phase_ = Phase::Reply;
        if (!is_writable()) return -1;
        return send(fd_, data, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        ip = PeerAddress(fd_, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            ip.clear();
            port = 0;
            return;
        }
        ip = NumericAddress(address, length, port);
    }
    socket_t socket() const override { return fd_; }

  private:
    enum class Phase { Head, Body, Reply };

    // The end of the headers (an empty line) starts the body's deadline.
    void Watch(const char *bytes, size_t n) {
        for (size_t i = 0; i < n && phase_ == Phase::Head; ++i) {
            tail_ = (tail_ << 8) | static_cast<unsigned char>(bytes[i]);
            if ((tail_ & 0xFFFFFFFFu) == 0x0D0A0D0Au || (tail_ & 0xFFFFu) == 0x0A0Au) {
                phase_ = Phase::Body;
                deadline_ = Clock::now() + limits_.bodyTime;
            }
        }
    }

    int fd_;
    const ServingLimits &limits_;
    std::array<char, 4096> buffer_{};
    size_t at_ = 0;
    size_t size_ = 0;
    Phase phase_ = Phase::Head;
    Clock::time_point deadline_{};
    uint64_t tail_ = 0;
    bool expired_ = false;
};

} // namespace

BoundedServer::BoundedServer(const ServingLimits &limits) : limits_(limits) {
    const size_t workers =
        static_cast<size_t>(limits_.connections) + static_cast<size_t>(limits_.spareWorkers);
    new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    set_payload_max_length(limits_.maxBody);
    set_keep_alive_max_count(1000);
    set_tcp_nodelay(true);
    set_pre_routing_handler([this](const httplib::Request &request, httplib::Response &response) {
        if (request.has_header("Content-Length")) {
            const std::string given = request.get_header_value("Content-Length");
            const bool digits = !given.empty() && given.size() < 19 &&
                                std::all_of(given.begin(), given.end(),
                                            [](unsigned char c) { return c >= '0' && c <= '9'; });
            if (!digits || std::stoull(given) > limits_.maxBody) {
                // The body is never read: the connection cannot go on after it.
                closeAfterReply = true;
                response.status = digits ? 413 : 400;
                response.set_header("Connection", "close");
                response.set_content(digits ? "the request's body is too large\n"
                                            : "the Content-Length is not a number\n",
                                     "text/plain");
                return HandlerResponse::Handled;
            }
        }
        if (!gate_) return HandlerResponse::Unhandled;
        const HandlerResponse answer = gate_(request, response);
        // A request the gate answers keeps its body unread: the connection cannot go on.
        if (answer == HandlerResponse::Handled &&
            ((request.has_header("Content-Length") &&
              request.get_header_value("Content-Length") != "0") ||
             request.has_header("Transfer-Encoding"))) {
            closeAfterReply = true;
            response.set_header("Connection", "close");
        }
        return answer;
    });
}

BoundedServer::~BoundedServer() = default;

int BoundedServer::BindTo(const std::string &host, int port) {
    const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    // The library listens with a backlog of a few; listening again only changes it.
    if (bound > 0) ::listen(svr_sock_, limits_.backlog);
    return bound;
}

bool BoundedServer::Admit(const std::string &address) {
    const std::lock_guard<std::mutex> lock(mutex_);
    int &mine = perAddress_[address];
    if (open_ >= limits_.connections || mine >= limits_.connectionsPerAddress) {
        if (mine == 0) perAddress_.erase(address);
        return false;
    }
    ++open_;
    ++mine;
    return true;
}

void BoundedServer::Leave(const std::string &address) {
    const std::lock_guard<std::mutex> lock(mutex_);
    --open_;
    const auto found = perAddress_.find(address);
    if (found != perAddress_.end() && --found->second == 0) perAddress_.erase(found);
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
    int port = 0;
    const std::string address = PeerAddress(sock, port);
    if (!Admit(address)) {
        ++refused_;
        static const char busy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
            "Content-Length: 21\r\nConnection: close\r\n\r\n"
            "too many connections\n";
        (void)send(sock, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        CloseSocket(sock);
        return false;
    }
    const int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    BoundedStream stream(sock, limits_);
    bool ok = true;
    for (size_t count = 0; count < keep_alive_max_count_ && svr_sock_ != INVALID_SOCKET; ++count) {
        // The next request: at once when its bytes are here, else within the idle time (looked
        // at in slices, so a stopping server does not wait for it).
        const auto idleUntil = Clock::now() + limits_.idleTime;
        bool ready = stream.Buffered();
        while (!ready && svr_sock_ != INVALID_SOCKET && Clock::now() < idleUntil)
            ready = WaitReady(sock, POLLIN,
                              std::min(idleUntil, Clock::now() + std::chrono::milliseconds(100)));
        if (!ready) break;
        stream.Begin();
        closeAfterReply = false;
        bool closed = false;
        ok = process_request(stream, count + 1 == keep_alive_max_count_, closed, nullptr);
        if (stream.Expired()) ++timedOut_;
        if (!ok || closed || closeAfterReply || stream.Expired()) break;
    }
    closeAfterReply = false;
    CloseSocket(sock);
    Leave(address);
    return ok;
}

} // namespace vartap::web
