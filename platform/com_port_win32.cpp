/*
 * Opens a serial port in three steps: the device handle, the line settings, then the timeouts. A
 * failure at any step returns no open handle and turns the system's error code into one line of
 * text. The timeout step also serves on its own, to change the read wait of an open port. Opening
 * does not check the rate against the standard list.
 */
#include "com_port.h"

#include <algorithm>
#include <iterator>

namespace platform {
namespace {

constexpr unsigned kRates[] = {1200,  2400,   4800,   9600,   19200, 38400,
                               57600, 115200, 230400, 460800, 921600};

// COM12 becomes \\.\COM12, since without the prefix CreateFile finds only COM1 to COM9.
std::string DevicePath(const std::string &name) {
    if (name.rfind("\\\\.\\", 0) == 0) return name;
    return "\\\\.\\" + name;
}

} // namespace

bool IsStandardComRate(unsigned baud) {
    return std::find(std::begin(kRates), std::end(kRates), baud) != std::end(kRates);
}

std::string SystemMessage(DWORD code) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string message(text);
    // "Access is denied.\r\n" becomes "Access is denied", so it can end a one-line error.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

bool SetComReadWait(HANDLE port, DWORD readWaitMs, DWORD writeLimitMs) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    // With MAXDWORD here and in the interval, a read returns once bytes arrive or readWaitMs
    // passes; with 0 here and in the constant, it returns at once.
    timeouts.ReadTotalTimeoutMultiplier = readWaitMs == 0 ? 0 : MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = readWaitMs;
    timeouts.WriteTotalTimeoutConstant = writeLimitMs;
    return SetCommTimeouts(port, &timeouts) != 0;
}

HANDLE OpenComPort(const std::string &name, unsigned baud, DWORD readWaitMs, DWORD writeLimitMs,
                   std::string *error) {
    const HANDLE port = CreateFileA(DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        *error = "cannot open " + name + ": " + SystemMessage(GetLastError());
        return port;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Starts from the port's current settings, so fields not set below keep their values.
    bool done = GetCommState(port, &dcb) != 0;
    if (done) {
        dcb.BaudRate = baud;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fErrorChar = FALSE;
        dcb.fNull = FALSE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fAbortOnError = FALSE;
        done = SetCommState(port, &dcb) != 0 && SetComReadWait(port, readWaitMs, writeLimitMs);
    }
    if (!done) {
        *error = "cannot set " + name + " to raw 8N1 at " + std::to_string(baud) +
                 " baud: " + SystemMessage(GetLastError());
        // Closed after the message is built, because CloseHandle may change the last error.
        CloseHandle(port);
        return INVALID_HANDLE_VALUE;
    }
    return port;
}

} // namespace platform
