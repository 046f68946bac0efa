// Byte-link transport: a tty or any descriptor, read until the reply's line feed.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "vartap/client.h"
#include "vartap/engine.h"

namespace vartap {
namespace {

using Clock = std::chrono::steady_clock;

std::string SystemError(const std::string &what) { return what + ": " + std::strerror(errno); }

speed_t SpeedOf(int baud) {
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
    }
    throw TransportError("unsupported baud rate " + std::to_string(baud) +
                         " (use 1200 to 921600, a standard rate)");
}

class ByteLinkTransport : public Transport {
  public:
    explicit ByteLinkTransport(int fd) : fd_(fd) {}
    ~ByteLinkTransport() override { close(fd_); }

    std::optional<std::string> Exchange(const std::string &frame,
                                        const std::function<bool(const std::string &)> &accept,
                                        std::chrono::milliseconds timeout, int retries) override {
        for (int attempt = 0; attempt <= retries; ++attempt) {
            Discard();
            WriteAll(frame);
            const auto deadline = Clock::now() + timeout;
            std::string line;
            while (auto byte = ReadByte(deadline)) {
                line += *byte;
                if (*byte != '\n' && line.size() <= size_t{2} * VARTAP_PACKET_SIZE) continue;
                if (accept(line)) return line;
                line.clear(); // someone else's reply: keep listening until the deadline
            }
            if (!line.empty()) return line; // a reply cut short: the caller sees it truncated
        }
        return std::nullopt;
    }

  private:
    // Bytes left from an earlier, abandoned exchange would be read as this one's reply.
    void Discard() {
        char scratch[256];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
            if (read(fd_, scratch, sizeof scratch) <= 0) return;
        }
    }

    void WriteAll(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw TransportError(SystemError("cannot write to the serial link"));
            done += static_cast<size_t>(n);
        }
    }

    std::optional<char> ReadByte(Clock::time_point deadline) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) throw TransportError("interrupted");
            if (ready < 0) throw TransportError(SystemError("cannot wait on the serial link"));
            if (ready == 0) return std::nullopt;
            char c = 0;
            const ssize_t n = read(fd_, &c, 1);
            if (n == 1) return c;
            if (n == 0 || (p.revents & POLLHUP)) throw TransportError("the serial link was closed");
            if (errno != EAGAIN && errno != EINTR)
                throw TransportError(SystemError("cannot read the serial link"));
        }
    }

    int fd_;
};

} // namespace

void MakeRaw(int fd, int baud) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) throw TransportError(SystemError("not a terminal"));
    cfmakeraw(&t); // 8 data bits, no parity, no translation or echo
    t.c_cflag &= static_cast<tcflag_t>(~(CSTOPB | CRTSCTS));
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (baud != 0) {
        cfsetispeed(&t, SpeedOf(baud));
        cfsetospeed(&t, SpeedOf(baud));
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        throw TransportError(SystemError("cannot set the serial mode"));
}

int OpenSerialPort(const std::string &device, int baud) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw TransportError(SystemError("cannot open " + device));
    try {
        MakeRaw(fd, baud);
    } catch (...) {
        close(fd);
        throw;
    }
    return fd;
}

std::unique_ptr<Transport> OpenSerial(const std::string &device, int baud) {
    return SerialOnDescriptor(OpenSerialPort(device, baud));
}

std::unique_ptr<Transport> SerialOnDescriptor(int fd) {
    return std::make_unique<ByteLinkTransport>(fd);
}

} // namespace vartap
