// A device on loopback UDP for the exporter's tests, answering from its own table with replies
// built independently of the engine, and able to misbehave per entry: stay silent, answer late,
// answer E, INVALID, CHECKSUM_ERROR or a reply with a wrong checksum. It answers the describe
// request (D) only when told to, as a device built before it answers INVALID. It counts every
// request, so a test can see what the exporter read and what it left alone.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vartap/client.h"

class FakeDevice {
  public:
    // Answer must stay first: Answer() looks a name up with operator[], which gives a name without
    // a setting the zero enumerator.
    enum class Behaviour { Answer, Silent, SilentOnce, E, Invalid, ChecksumError, BadChecksum };

    explicit FakeDevice(std::vector<std::pair<std::string, std::string>> entries)
        : entries_(std::move(entries)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
            throw std::runtime_error("bind");
        // The bind asked for port 0, so the kernel picked a free one; reading it back lets several
        // devices run at once.
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &length);
        port_ = ntohs(local.sin_port);
        // Started last, because Loop uses fd_ and the other members as soon as it runs.
        thread_ = std::thread([this] { Loop(); });
    }
    ~FakeDevice() {
        // Loop sees the flag within about 20 ms, its longest poll. The join must come before
        // close, since the thread still uses the socket until then. Replies not yet due are
        // dropped.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    FakeDevice(const FakeDevice &) = delete;
    FakeDevice &operator=(const FakeDevice &) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return "udp://127.0.0.1:" + std::to_string(port_); }

    // Every request goes unanswered while set.
    void SetSilent(bool silent) { silent_ = silent; }
    // Replies go out this long after their request.
    void SetDelay(std::chrono::milliseconds delay) { delay_ = delay; }
    void SetBehaviour(const std::string &name, Behaviour b) {
        std::lock_guard<std::mutex> lock(mutex_);
        behaviour_[name] = b;
    }
    void SetValue(const std::string &name, const std::string &value) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &entry : entries_)
            if (entry.first == name) entry.second = value;
    }
    void AddEntry(const std::string &name, const std::string &value) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.emplace_back(name, value);
        ++version_;
    }
    // The Get of row `index` is answered so (Invalid, E, BadChecksum or Silent).
    void SetGetBehaviour(size_t index, Behaviour b) {
        std::lock_guard<std::mutex> lock(mutex_);
        getBehaviour_[index] = b;
    }
    // Answers D: the table's rows and a fingerprint that changes with the table, and each row's
    // type, VarInt32 unless SetType says otherwise.
    void SetDescribes(bool describes) { describes_ = describes; }
    void SetType(const std::string &name, int type) {
        std::lock_guard<std::mutex> lock(mutex_);
        types_[name] = type;
        ++version_;
    }
    // The next describe of the table (D without an index) is answered so (Invalid, Silent).
    void SetTableDescribeOnce(Behaviour b) {
        std::lock_guard<std::mutex> lock(mutex_);
        tableOnce_ = b;
    }
    // The describe of row `index` (D INDEX) is answered so (Silent).
    void SetRowDescribeBehaviour(size_t index, Behaviour b) {
        std::lock_guard<std::mutex> lock(mutex_);
        rowBehaviour_[index] = b;
    }
    int Describes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return describeCount_;
    }
    int Reads(const std::string &name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_[name];
    }
    int Gets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return gets_;
    }
    int Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        Clock::time_point due;
        std::string reply;
        sockaddr_in peer;
    };

    // The checksum covers the whole prefix and is appended in decimal, so the last digit sits just
    // before the newline.
    static std::string Finish(const std::string &prefix) {
        return prefix + std::to_string(vartap::WireChecksum(prefix)) + "\n";
    }

    // The reply to `request`, or nothing for no reply.
    std::optional<std::string> Answer(const std::string &request) {
        std::vector<std::string> fields;
        std::string field;
        for (char c : request) {
            if (c == '\0' || c == '\n') {
                fields.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        if (fields.size() < 3 || fields[1].empty()) return "INVALID\n";
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_;
        const std::string head = fields[0] + std::string(1, '\0');
        std::string command = fields[1];
        if (command[0] == 'D') return Describe(head, command, fields);
        if (fields.size() < 4) return "INVALID\n";
        if (command[0] == 'G') {
            ++gets_;
            const size_t index = std::stoul(fields[2]);
            const auto special = getBehaviour_.find(index);
            if (special != getBehaviour_.end() && index < entries_.size()) {
                switch (special->second) {
                case Behaviour::Invalid:
                    return "INVALID\n";
                case Behaviour::E:
                    command[0] = 'E';
                    return Finish(head + command + '\0' + "Name too long" + '\0');
                case Behaviour::Silent:
                    return std::nullopt;
                case Behaviour::BadChecksum: {
                    command[0] = 'M';
                    std::string reply =
                        Finish(head + command + '\0' + entries_[index].first + '\0' + "1" + '\0');
                    reply[reply.size() - 2] = reply[reply.size() - 2] == '1' ? '2' : '1';
                    return reply;
                }
                default:
                    break;
                }
            }
            if (index >= entries_.size()) {
                command[0] = 'E';
                return Finish(head + command + '\0' + "Index out of range" + '\0');
            }
            command[0] = 'M';
            return Finish(head + command + '\0' + entries_[index].first + '\0' + "1" + '\0');
        }
        if (command[0] != 'R') return "INVALID\n";
        const std::string &name = fields[2];
        ++reads_[name];
        const auto found = std::find_if(entries_.begin(), entries_.end(),
                                        [&](const auto &e) { return e.first == name; });
        if (found == entries_.end()) return "INVALID\n";
        command[0] = 'V';
        switch (behaviour_[name]) {
        case Behaviour::Silent:
            return std::nullopt;
        case Behaviour::SilentOnce:
            behaviour_[name] = Behaviour::Answer;
            return std::nullopt;
        case Behaviour::E:
            command[0] = 'E';
            return Finish(head + command + '\0' + "Broken sensor" + '\0');
        case Behaviour::Invalid:
            return "INVALID\n";
        case Behaviour::ChecksumError:
            return "CHECKSUM_ERROR\n";
        case Behaviour::BadChecksum: {
            std::string reply = Finish(head + command + '\0' + found->second + '\0');
            reply[reply.size() - 2] = reply[reply.size() - 2] == '1' ? '2' : '1';
            return reply;
        }
        case Behaviour::Answer:
            break;
        }
        return Finish(head + command + '\0' + found->second + '\0');
    }

    // The answer to D (the table, fields.size() == 3) or D INDEX.
    std::optional<std::string> Describe(const std::string &head, std::string command,
                                        const std::vector<std::string> &fields) {
        ++describeCount_;
        if (!describes_) return "INVALID\n";
        if (fields.size() == 3) {
            const auto once = tableOnce_;
            tableOnce_.reset();
            if (once == Behaviour::Silent) return std::nullopt;
            if (once == Behaviour::Invalid) return "INVALID\n";
            command[0] = 'S';
            return Finish(head + command + '\0' + std::to_string(entries_.size()) + '\0' +
                          std::to_string(1000 + version_) + '\0');
        }
        const size_t index = std::stoul(fields[2]);
        if (index >= entries_.size()) {
            command[0] = 'E';
            return Finish(head + command + '\0' + "Index out of range" + '\0');
        }
        const auto special = rowBehaviour_.find(index);
        if (special != rowBehaviour_.end() && special->second == Behaviour::Silent)
            return std::nullopt;
        const auto type = types_.find(entries_[index].first);
        const int code = type == types_.end() ? 4 : type->second;
        const int width = code == 8 ? 16 : (code == 9 || code == 10) ? 0 : 4;
        command[0] = 'T';
        return Finish(head + command + '\0' + std::to_string(index) + '\0' + std::to_string(code) +
                      '\0' + std::to_string(width) + '\0' + (code == 8 ? "15" : "0") + '\0' + "1" +
                      '\0');
    }

    void Loop() {
        std::vector<Pending> pending;
        while (!stop_) {
            int wait = 20;
            const auto now = Clock::now();
            // Due replies go out before the next wait. Even with no delay a reply passes through
            // this list, leaving on the following turn.
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->due <= now) {
                    sendto(fd_, it->reply.data(), it->reply.size(), 0,
                           reinterpret_cast<const sockaddr *>(&it->peer), sizeof it->peer);
                    it = pending.erase(it);
                } else {
                    const auto left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(it->due - now)
                            .count();
                    // The cast drops the fraction, so one is added to avoid waking early: 7.4 ms
                    // left becomes 7, then a wait of 8. The cap of 20 keeps stop_ checked.
                    wait = std::min(wait, static_cast<int>(left) + 1);
                    ++it;
                }
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, wait) <= 0) continue;
            char buffer[128];
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr *>(&peer), &length);
            // Silence is tested after receiving, so a request arriving meanwhile is consumed and
            // not answered later. Replies already queued still go out.
            if (n <= 0 || silent_) continue;
            const auto reply = Answer(std::string(buffer, static_cast<size_t>(n)));
            // The delay is fixed here, so a later SetDelay leaves queued replies alone.
            if (reply) pending.push_back({Clock::now() + delay_.load(), *reply, peer});
        }
    }

    std::vector<std::pair<std::string, std::string>> entries_;
    std::map<std::string, Behaviour> behaviour_;
    std::map<size_t, Behaviour> getBehaviour_;
    std::map<size_t, Behaviour> rowBehaviour_;
    std::map<std::string, int> types_;
    std::optional<Behaviour> tableOnce_;
    std::atomic<bool> describes_{false};
    int version_ = 0;
    int describeCount_ = 0;
    std::map<std::string, int> reads_;
    int gets_ = 0;
    int requests_ = 0;
    std::mutex mutex_;
    std::atomic<bool> silent_{false};
    std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
    std::atomic<bool> stop_{false};
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};
