// Byte-link transport: a tty or any descriptor, read until the reply's line feed.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "lines.h"
#include "vartap/client.h"
#include "vartap/engine.h"
#include "wait.h"

namespace vartap {
namespace {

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
    return B0;
}

// A request is at most 43 bytes; a line that takes longer than this to accept them is stuck.
constexpr std::chrono::seconds kWriteLimit{5};

// The descriptor is non-blocking: when another process reads the same line, poll may say a byte
// is there that is gone by the time read runs, and a blocking read would then wait past every
// deadline and every signal.
class ByteLinkTransport : public Transport {
  public:
    ByteLinkTransport(int fd, std::string address) : fd_(fd), address_(std::move(address)) {
        const int flags = fcntl(fd_, F_GETFL);
        if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
            const std::string error = SystemError("cannot make the serial link non-blocking");
            close(fd_);
            throw TransportError(error);
        }
    }
    ~ByteLinkTransport() override { close(fd_); }

    bool IsByteLink() const override { return true; }
    std::string Address() const override { return address_; }

    void Discard() override {
        pending_.clear();
        char scratch[256];
        for (;;) {
            const ssize_t n = read(fd_, scratch, sizeof scratch);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            return; // EAGAIN: nothing more; 0 or an error: the next wait reports it
        }
    }

    void Send(const std::string &frame) override {
        const auto deadline = Clock::now() + kWriteLimit;
        size_t done = 0;
        while (done < frame.size()) {
            if (StopRequested()) throw Interrupted("interrupted");
            const ssize_t n = write(fd_, frame.data() + done, frame.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                throw TransportError(SystemError("cannot write to " + address_));
            }
            if (!Wait(POLLOUT, deadline)) {
                throw TransportError("cannot write to " + address_ + ": it took nothing for " +
                                     std::to_string(kWriteLimit.count()) + " s (flow control?)");
            }
        }
    }

    std::optional<std::string> Receive(Clock::time_point deadline) override {
        for (;;) {
            if (auto line = detail::TakeLine(pending_)) return line;
            if (StopRequested()) throw Interrupted("interrupted");
            char chunk[256];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n > 0) {
                pending_.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) throw TransportError(address_ + " was closed");
            if (errno == EINTR) continue;
            if (errno == EIO) throw TransportError(address_ + " was closed (EIO)");
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                throw TransportError(SystemError("cannot read " + address_));
            }
            // A reply only partly in is no reply; its bytes stay until the next Discard.
            if (!Wait(POLLIN, deadline)) return std::nullopt;
        }
    }

  private:
    // Waits until the descriptor is ready for `events` or `deadline` passes, in slices short
    // enough that a stop is seen at once.
    bool Wait(short events, Clock::time_point deadline) {
        const int ready = detail::WaitReady(fd_, events, deadline);
        if (ready < 0) throw TransportError(SystemError("cannot wait on " + address_));
        return ready > 0;
    }

    int fd_;
    std::string address_;
    std::string pending_;
};

} // namespace

bool IsSupportedBaud(int baud) { return SpeedOf(baud) != B0; }

void MakeRaw(int fd, int baud) {
    if (baud != 0 && !IsSupportedBaud(baud)) {
        throw TransportError("unsupported baud rate " + std::to_string(baud) +
                             " (use 1200 to 921600, a standard rate)");
    }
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
    return std::make_unique<ByteLinkTransport>(OpenSerialPort(device, baud), "serial://" + device);
}

std::unique_ptr<Transport> SerialOnDescriptor(int fd) {
    return std::make_unique<ByteLinkTransport>(fd, "serial://fd/" + std::to_string(fd));
}

} // namespace vartap
