// Byte-link transport over the Win32 COM API (platform/com_port.h): a COM port in 8N1 raw mode,
// read until the reply's line feed. The Windows twin of serial.cpp. `COM3` is opened as `\\.\COM3`,
// the form that also reaches COM10 and above.
#include <algorithm>
#include <string>

#include "com_port.h"
#include "lines.h"
#include "vartap/client.h"
#include "vartap/engine.h"

namespace vartap {
namespace {

std::string SystemError(const std::string &what) {
    return what + ": " + platform::SystemMessage(GetLastError());
}

// How long one read may wait for a first byte before StopRequested and the deadline are looked at
// again. Windows ends the wait at the first byte; wine waits it out, so it is short.
constexpr DWORD kReadSliceMs = 2;
// A request is at most 43 bytes; a line that takes longer than this to accept them is stuck.
constexpr DWORD kWriteLimitMs = 5000;

class ComPortTransport : public Transport {
  public:
    ComPortTransport(HANDLE port, std::string address)
        : port_(port), address_(std::move(address)) {}
    ~ComPortTransport() override { CloseHandle(port_); }

    bool IsByteLink() const override { return true; }
    std::string Address() const override { return address_; }

    void Discard() override {
        pending_.clear();
        PurgeComm(port_, PURGE_RXCLEAR);
        char scratch[256];
        SetReadWait(0);
        DWORD n = 0;
        while (ReadFile(port_, scratch, sizeof scratch, &n, nullptr) && n > 0) {
        }
    }

    void Send(const std::string &frame) override {
        if (StopRequested()) throw Interrupted("interrupted");
        DWORD written = 0;
        if (!WriteFile(port_, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr)) {
            throw TransportError(SystemError("cannot write to " + address_));
        }
        if (written != frame.size()) {
            throw TransportError("cannot write to " + address_ + ": it took nothing for " +
                                 std::to_string(kWriteLimitMs / 1000) + " s (flow control?)");
        }
    }

    std::optional<std::string> Receive(Clock::time_point deadline) override {
        for (;;) {
            if (auto line = detail::TakeLine(pending_)) return line;
            if (StopRequested()) throw Interrupted("interrupted");
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // A reply only partly in is no reply; its bytes stay until the next Discard.
            if (left.count() <= 0) return std::nullopt;
            SetReadWait(std::min<DWORD>(static_cast<DWORD>(left.count()), kReadSliceMs));
            char chunk[256];
            DWORD n = 0;
            if (!ReadFile(port_, chunk, sizeof chunk, &n, nullptr)) {
                throw TransportError(SystemError("cannot read " + address_));
            }
            pending_.append(chunk, n);
        }
    }

  private:
    // A read returns at once with what has arrived, or waits up to `ms` for a first byte.
    void SetReadWait(DWORD ms) {
        if (ms == readWait_) return;
        if (!platform::SetComReadWait(port_, ms, kWriteLimitMs)) {
            throw TransportError(SystemError("cannot set the timeouts of " + address_));
        }
        readWait_ = ms;
    }

    HANDLE port_;
    std::string address_;
    std::string pending_;
    DWORD readWait_ = MAXDWORD;
};

} // namespace

bool IsSupportedBaud(int baud) {
    return baud > 0 && platform::IsStandardComRate(static_cast<unsigned>(baud));
}

std::unique_ptr<Transport> OpenSerial(const std::string &device, int baud) {
    if (!IsSupportedBaud(baud)) {
        throw TransportError("unsupported baud rate " + std::to_string(baud) +
                             " (use 1200 to 921600, a standard rate)");
    }
    std::string error;
    const HANDLE port = platform::OpenComPort(device, static_cast<unsigned>(baud), kReadSliceMs,
                                              kWriteLimitMs, &error);
    if (port == INVALID_HANDLE_VALUE) throw TransportError(error);
    return std::make_unique<ComPortTransport>(port, "serial://" + device);
}

} // namespace vartap
