// The many-device UDP poller: one unconnected socket per address family, sendmmsg and recvmmsg
// in batches, replies dispatched by source address and tag, and ICMP errors read from the error
// queue (IP_RECVERR), which names the address the failed datagram went to.
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <linux/errqueue.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <queue>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>

#include "vartap/engine.h"
#include "vartap/poller.h"
#include "vartap/tags.h"

namespace vartap {
namespace {

// One character per tag, as Device uses: the longest value a Read brings back does not depend on
// the tag.
constexpr size_t kTagCount = kTagSymbols;
// Datagrams a sendmmsg or recvmmsg call carries.
constexpr unsigned kBatch = 64;
// recvmmsg calls one Poll makes on a socket before it looks at deadlines and jobs again.
constexpr int kReceiveRounds = 16;
// The receive buffer asked for: replies of every device come to one socket, and a burst that
// overflows it is lost.
constexpr int kReceiveBuffer = 4 << 20;
// What one queued datagram takes of a receive buffer, generously (the kernel counts its own
// bookkeeping too): the requests in flight are kept to what the buffer holds.
constexpr int kBufferPerReply = 2048;
constexpr size_t kLeastInFlight = 64;

std::string SystemError(const std::string &what, int error) {
    return what + ": " + std::strerror(error);
}

std::string KeyOf(const sockaddr *address, socklen_t length) {
    std::string key;
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
        key.assign("4", 1);
        key.append(reinterpret_cast<const char *>(&v4->sin_port), sizeof v4->sin_port);
        key.append(reinterpret_cast<const char *>(&v4->sin_addr), sizeof v4->sin_addr);
    } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
        key.assign("6", 1);
        key.append(reinterpret_cast<const char *>(&v6->sin6_port), sizeof v6->sin6_port);
        key.append(reinterpret_cast<const char *>(&v6->sin6_addr), sizeof v6->sin6_addr);
        key.append(reinterpret_cast<const char *>(&v6->sin6_scope_id), sizeof v6->sin6_scope_id);
    }
    return key;
}

} // namespace

std::string UdpEndpoint::ToString() const {
    char host[NI_MAXHOST] = "";
    char port[NI_MAXSERV] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&address), length, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "udp://?";
    const bool v6 = address.ss_family == AF_INET6;
    return std::string("udp://") + (v6 ? "[" : "") + host + (v6 ? "]:" : ":") + port;
}

std::string UdpEndpoint::Key() const {
    return KeyOf(reinterpret_cast<const sockaddr *>(&address), length);
}

UdpEndpoint ResolveUdp(const std::string &host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (status != 0)
        throw TransportError("cannot resolve " + EscapeText(host) + ": " + gai_strerror(status));
    UdpEndpoint endpoint;
    const auto length = std::min<socklen_t>(found->ai_addrlen, sizeof endpoint.address);
    std::memcpy(&endpoint.address, found->ai_addr, length);
    endpoint.length = length;
    freeaddrinfo(found);
    return endpoint;
}

class UdpPoller::Peer : public std::enable_shared_from_this<UdpPoller::Peer> {
  public:
    Peer(Impl &impl, UdpEndpoint endpoint, std::string key)
        : impl_(impl), endpoint_(std::move(endpoint)), key_(std::move(key)) {}
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

  private:
    friend class UdpPoller;
    struct Slot {
        uint64_t request = 0; // in flight; 0 when free
        Clock::time_point quietUntil{};
    };
    Impl &impl_;
    UdpEndpoint endpoint_;
    std::string key_;
    size_t nextTag_ = 0;
    std::array<Slot, kTagCount> slots_{};
    size_t inFlight_ = 0;
};

struct UdpPoller::Impl {
    struct Request {
        std::shared_ptr<Peer> peer;
        size_t slot = 0;
        std::string command;
        std::string frame;
        Clock::time_point sent;
        Clock::time_point deadline;
        bool out = false; // handed to the kernel
        Done done;
    };
    struct Outgoing {
        int fd;
        uint64_t request;
    };

    int epoll = -1;
    int wake = -1;
    int v4 = -1;
    int v6 = -1;
    // Requests in flight, by id: the low 32 bits the place, the high ones its use (from 1, so that
    // no id is 0), so an id of an ended request finds nothing. Places are reused, with the
    // capacity of their strings.
    struct Requests {
        std::vector<Request> items;
        std::vector<uint32_t> uses;
        std::vector<uint32_t> free;
        Request *Find(uint64_t id) {
            const auto at = static_cast<size_t>(id & 0xFFFFFFFFu);
            return at < items.size() && uses[at] == (id >> 32) ? &items[at] : nullptr;
        }
        uint64_t Add(Request request) {
            size_t at = items.size();
            if (free.empty()) {
                items.push_back(std::move(request));
                uses.push_back(1);
            } else {
                at = free.back();
                free.pop_back();
                items[at] = std::move(request);
            }
            return (static_cast<uint64_t>(uses[at]) << 32) | at;
        }
        void Erase(uint64_t id) {
            const auto at = static_cast<size_t>(id & 0xFFFFFFFFu);
            items[at].peer.reset();
            items[at].done = nullptr;
            ++uses[at];
            free.push_back(static_cast<uint32_t>(at));
        }
    };
    std::unordered_map<std::string, Peer *> peers; // a peer leaves it when it ends
    Requests requests;
    std::priority_queue<std::pair<Clock::time_point, uint64_t>,
                        std::vector<std::pair<Clock::time_point, uint64_t>>, std::greater<>>
        deadlines;
    std::deque<Outgoing> queued;  // sent when fewer than `mostInFlight` are out
    std::vector<Outgoing> outbox; // to go out at the next Flush
    size_t outstanding = 0;       // handed to the kernel, not yet ended
    size_t mostInFlight = SIZE_MAX;
    bool flushing = false;      // in Flush: a Send from a callback there waits for the next one
    bool batching = false;      // in posted jobs: their requests go out together at the end
    bool waitingToSend = false; // EPOLLOUT asked for: the send buffer was full
    std::mutex postMutex;
    std::vector<std::function<void()>> posted;
    Stats stats;

    ~Impl() {
        // The requests hold their peers, whose destructors use `peers`.
        requests.items.clear();
        for (const int fd : {v4, v6, wake, epoll})
            if (fd >= 0) close(fd);
    }

    int SocketFor(int family) {
        int &fd = family == AF_INET6 ? v6 : v4;
        if (fd >= 0) return fd;
        const int made = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (made < 0) throw TransportError(SystemError("cannot create a UDP socket", errno));
        const int on = 1;
        if (family == AF_INET6) {
            setsockopt(made, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            setsockopt(made, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
        } else {
            setsockopt(made, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
        }
        setsockopt(made, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
        int buffer = 0;
        socklen_t length = sizeof buffer;
        if (getsockopt(made, SOL_SOCKET, SO_RCVBUF, &buffer, &length) == 0)
            mostInFlight =
                std::min(mostInFlight,
                         std::max(kLeastInFlight, static_cast<size_t>(buffer) / kBufferPerReply));
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = made;
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, made, &event) != 0) {
            const int error = errno;
            close(made);
            throw TransportError(SystemError("cannot watch the UDP socket", error));
        }
        fd = made;
        return fd;
    }

    Peer *Lookup(const std::string &key) {
        const auto found = peers.find(key);
        return found == peers.end() ? nullptr : found->second;
    }

    // Ends request `id` with `outcome`: frees its tag (a tag that timed out stays out of use for
    // as long as its request waited, so that a late reply is known as late), then calls its
    // callback.
    void Complete(uint64_t id, Outcome outcome, const Reply *reply, Clock::time_point at,
                  const std::string &problem) {
        Request *found = requests.Find(id);
        if (found == nullptr) return;
        Request request = std::move(*found);
        requests.Erase(id);
        Peer &peer = *request.peer;
        auto &slot = peer.slots_[request.slot];
        slot.request = 0;
        if (outcome == Outcome::Timeout) slot.quietUntil = at + (request.deadline - request.sent);
        if (request.out) --outstanding;
        --peer.inFlight_;
        if (outcome == Outcome::Reply) ++stats.replies;
        request.done(outcome, reply, at, problem);
    }

    void FailPeer(Peer &peer, Outcome outcome, const std::string &problem) {
        const auto now = Clock::now();
        for (const auto &slot : peer.slots_) {
            if (slot.request == 0) continue;
            const Request *found = requests.Find(slot.request);
            if (found != nullptr && found->out)
                Complete(slot.request, outcome, nullptr, now, problem);
        }
    }

    // The ICMP errors queued on `fd`: each names the address its datagram went to.
    void DrainErrors(int fd) {
        for (;;) {
            sockaddr_storage offender{};
            char data[64];
            alignas(cmsghdr) char control[512];
            iovec io{data, sizeof data};
            msghdr message{};
            message.msg_name = &offender;
            message.msg_namelen = sizeof offender;
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            int error = 0;
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                    (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
                    sock_extended_err err{};
                    std::memcpy(&err, CMSG_DATA(c), sizeof err);
                    error = static_cast<int>(err.ee_errno);
                }
            }
            if (error == 0) continue;
            Peer *found =
                Lookup(KeyOf(reinterpret_cast<sockaddr *>(&offender), message.msg_namelen));
            if (found == nullptr) continue;
            const auto peer = found->shared_from_this(); // its last request may hold it last
            const std::string where = peer->endpoint_.ToString();
            if (error == ECONNREFUSED)
                FailPeer(*peer, Outcome::NoDevice,
                         "no device at " + where +
                             " (the host answered that nothing listens on that port)");
            else
                FailPeer(*peer, Outcome::Unreachable, SystemError("cannot reach " + where, error));
        }
    }

    void Dispatch(const std::string &key, std::string bytes, Clock::time_point arrival) {
        Peer *peer = Lookup(key);
        if (peer == nullptr) {
            ++stats.unmatched;
            return;
        }
        const auto tag = bytes.find('\0') == 1 ? TagNumber(bytes.substr(0, 1)) : std::nullopt;
        uint64_t id = tag ? peer->slots_[*tag].request : 0;
        if (id == 0 && peer->inFlight_ == 1) {
            // An untagged INVALID or CHECKSUM_ERROR, or a reply whose checksum or shape hides its
            // tag: with one request in flight it can only be that one's.
            const Reply any = ParseReply(bytes, "", "");
            if (any.kind == ReplyKind::Invalid || any.kind == ReplyKind::ChecksumError ||
                any.kind == ReplyKind::BadChecksum || any.kind == ReplyKind::Malformed) {
                for (const auto &slot : peer->slots_)
                    id = slot.request != 0 ? slot.request : id;
            }
        }
        const Request *found = id == 0 ? nullptr : requests.Find(id);
        if (found == nullptr) {
            ++stats.unmatched;
            return;
        }
        const Request &request = *found;
        Reply reply;
        const bool tagged = tag && *tag == request.slot;
        if (const auto value =
                tagged && request.command == "R" ? QuickValue(bytes, 1) : std::nullopt) {
            // The common case, a Read's value, judged without splitting the reply into fields.
            reply.kind = ReplyKind::Value;
            reply.command = "V";
            reply.text = std::string(*value);
        } else {
            reply = ParseReply(bytes, TagText(request.slot, 1), request.command);
        }
        reply.bytes = std::move(bytes);
        Complete(id, Outcome::Reply, &reply, arrival, "");
    }

    void Receive(int fd) {
        std::array<std::array<char, VARTAP_PACKET_SIZE + 1>, kBatch> buffers;
        std::array<sockaddr_storage, kBatch> from;
        std::array<iovec, kBatch> io;
        std::array<mmsghdr, kBatch> messages;
        for (int round = 0; round < kReceiveRounds; ++round) {
            for (unsigned i = 0; i < kBatch; ++i) {
                io[i] = {buffers[i].data(), buffers[i].size()};
                messages[i] = {};
                messages[i].msg_hdr.msg_name = &from[i];
                messages[i].msg_hdr.msg_namelen = sizeof from[i];
                messages[i].msg_hdr.msg_iov = &io[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                // An ICMP error pending on the socket is reported here once; the error queue says
                // which device it is about.
                if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) {
                    DrainErrors(fd);
                    continue;
                }
                throw TransportError(SystemError("cannot receive replies", errno));
            }
            const auto arrival = Clock::now();
            for (int i = 0; i < n; ++i) {
                const auto length = std::min<size_t>(messages[i].msg_len, buffers[i].size());
                Dispatch(
                    KeyOf(reinterpret_cast<sockaddr *>(&from[i]), messages[i].msg_hdr.msg_namelen),
                    std::string(buffers[i].data(), length), arrival);
            }
            if (static_cast<unsigned>(n) < kBatch) return;
        }
    }

    void WatchWritable(bool on) {
        if (waitingToSend == on) return;
        waitingToSend = on;
        for (const int fd : {v4, v6}) {
            if (fd < 0) continue;
            epoll_event event{};
            event.events = EPOLLIN | (on ? EPOLLOUT : 0u);
            event.data.fd = fd;
            epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
        }
    }

    // Sends what Send queued, in batches per socket. A full send buffer keeps the rest for when
    // the socket is writable again.
    void Flush() {
        if (flushing) return;
        flushing = true;
        FlushQueued();
        flushing = false;
    }

    void FlushQueued() {
        while (!queued.empty() && outstanding + outbox.size() < mostInFlight) {
            if (requests.Find(queued.front().request) != nullptr) outbox.push_back(queued.front());
            queued.pop_front();
        }
        size_t at = 0;
        while (at < outbox.size()) {
            const int fd = outbox[at].fd;
            std::array<mmsghdr, kBatch> messages{};
            std::array<iovec, kBatch> io{};
            std::array<uint64_t, kBatch> ids{};
            std::array<size_t, kBatch> positions{};
            unsigned count = 0;
            size_t end = at;
            for (; end < outbox.size() && count < kBatch && outbox[end].fd == fd; ++end) {
                Request *found = requests.Find(outbox[end].request);
                if (found == nullptr) continue; // it ended before it went out
                Request &request = *found;
                ids[count] = outbox[end].request;
                positions[count] = end;
                io[count] = {request.frame.data(), request.frame.size()};
                messages[count].msg_hdr.msg_name = &request.peer->endpoint_.address;
                messages[count].msg_hdr.msg_namelen = request.peer->endpoint_.length;
                messages[count].msg_hdr.msg_iov = &io[count];
                messages[count].msg_hdr.msg_iovlen = 1;
                ++count;
            }
            if (count == 0) {
                at = end;
                continue;
            }
            const int sent = sendmmsg(fd, messages.data(), count, MSG_DONTWAIT);
            if (sent < 0) {
                const int error = errno;
                if (error == EINTR) continue;
                if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
                    outbox.erase(outbox.begin(),
                                 outbox.begin() + static_cast<std::ptrdiff_t>(positions[0]));
                    WatchWritable(true);
                    return;
                }
                if (error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH) {
                    // An earlier datagram's ICMP error, reported on this call: it is about that
                    // datagram's device, and this batch goes out again.
                    DrainErrors(fd);
                    continue;
                }
                // The first datagram cannot be sent (no route, a bad address): it alone fails.
                at = positions[0] + 1;
                Complete(ids[0], Outcome::Unreachable, nullptr, Clock::now(),
                         SystemError("cannot send the request", error));
                continue;
            }
            const auto now = Clock::now();
            for (int i = 0; i < sent; ++i) {
                Request *found = requests.Find(ids[static_cast<size_t>(i)]);
                if (found == nullptr) continue;
                found->out = true;
                found->sent = now;
                ++outstanding;
                ++stats.sent;
            }
            at = static_cast<unsigned>(sent) == count ? end : positions[static_cast<size_t>(sent)];
        }
        outbox.clear();
        WatchWritable(false);
    }

    void ExpireDue(Clock::time_point now) {
        while (!deadlines.empty() && deadlines.top().first <= now) {
            const uint64_t id = deadlines.top().second;
            deadlines.pop();
            Complete(id, Outcome::Timeout, nullptr, now, "");
        }
    }

    void RunPosted() {
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard<std::mutex> lock(postMutex);
            jobs.swap(posted);
        }
        batching = true;
        for (auto &job : jobs)
            job();
        batching = false;
    }
};

UdpPoller::Peer::~Peer() {
    const auto found = impl_.peers.find(key_);
    if (found != impl_.peers.end() && found->second == this) impl_.peers.erase(found);
}

UdpPoller::UdpPoller() : impl_(std::make_unique<Impl>()) {
    impl_->epoll = epoll_create1(EPOLL_CLOEXEC);
    if (impl_->epoll < 0) throw TransportError(SystemError("cannot create an epoll set", errno));
    impl_->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl_->wake < 0) throw TransportError(SystemError("cannot create an eventfd", errno));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = impl_->wake;
    if (epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, impl_->wake, &event) != 0)
        throw TransportError(SystemError("cannot watch the eventfd", errno));
}

UdpPoller::~UdpPoller() = default;

std::shared_ptr<UdpPoller::Peer> UdpPoller::PeerOf(const UdpEndpoint &endpoint) {
    const std::string key = endpoint.Key();
    if (Peer *peer = impl_->Lookup(key)) return peer->shared_from_this();
    auto peer = std::make_shared<Peer>(*impl_, endpoint, key);
    impl_->peers[key] = peer.get();
    return peer;
}

void UdpPoller::Send(const std::shared_ptr<Peer> &peer, const std::vector<std::string> &fields,
                     Clock::time_point deadline, Done done) {
    const auto now = Clock::now();
    size_t slot = kTagCount;
    for (size_t tried = 0; tried < kTagCount && slot == kTagCount; ++tried) {
        const size_t candidate = peer->nextTag_;
        peer->nextTag_ = (peer->nextTag_ + 1) % kTagCount;
        const auto &s = peer->slots_[candidate];
        if (s.request == 0 && s.quietUntil <= now) slot = candidate;
    }
    const int fd = impl_->SocketFor(peer->endpoint_.address.ss_family);
    if (slot == kTagCount) {
        // Every tag waits for a late reply: the request fails at once rather than reuse one.
        Post([done = std::move(done)] {
            done(Outcome::Unreachable, nullptr, Clock::now(),
                 "every tag of the device is held by a request that may still be answered");
        });
        return;
    }
    Impl::Request request;
    request.frame = BuildRequest(TagText(slot, 1), fields);
    request.peer = peer;
    request.slot = slot;
    request.command = fields.empty() ? "" : fields[0];
    request.sent = now;
    request.deadline = deadline;
    request.done = std::move(done);
    const uint64_t id = impl_->requests.Add(std::move(request));
    peer->slots_[slot].request = id;
    ++peer->inFlight_;
    impl_->deadlines.push({deadline, id});
    impl_->queued.push_back({fd, id});
    // Out at once when it may go: a device that just answered is still awake, and a request
    // held back for a batch would find it asleep (waking it costs more than a system call).
    if (impl_->queued.size() == 1 && impl_->outbox.empty() && !impl_->waitingToSend &&
        !impl_->flushing && !impl_->batching)
        impl_->Flush();
}

void UdpPoller::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(impl_->postMutex);
        impl_->posted.push_back(std::move(job));
    }
    const uint64_t one = 1;
    // A full counter still wakes the poller, which is all this is for.
    [[maybe_unused]] const ssize_t written = write(impl_->wake, &one, sizeof one);
}

void UdpPoller::Poll(Clock::time_point until) {
    Impl &impl = *impl_;
    impl.Flush();
    auto wake = until;
    if (!impl.deadlines.empty()) wake = std::min(wake, impl.deadlines.top().first);
    const auto now = Clock::now();
    int timeout = 0;
    if (wake > now) {
        // Rounded up, so that a wait never ends just before its deadline and spins.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        timeout = static_cast<int>(std::min<long long>(left, 60000));
    }
    std::array<epoll_event, 8> events;
    const int ready = epoll_wait(impl.epoll, events.data(), events.size(), timeout);
    if (ready < 0 && errno != EINTR)
        throw TransportError(SystemError("cannot wait for replies", errno));
    for (int i = 0; i < ready; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        const uint32_t what = events[static_cast<size_t>(i)].events;
        if (fd == impl.wake) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = read(impl.wake, &count, sizeof count);
            continue;
        }
        if ((what & EPOLLERR) != 0) impl.DrainErrors(fd);
        if ((what & EPOLLIN) != 0) impl.Receive(fd);
    }
    impl.RunPosted();
    impl.ExpireDue(Clock::now());
    impl.Flush();
}

UdpPoller::Stats UdpPoller::stats() const { return impl_->stats; }

} // namespace vartap
