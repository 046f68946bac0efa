// Where a device is: the one address grammar of the library and every tool.
//
//     udp://HOST[:PORT]        HOST a name, an IPv4 address or [an IPv6 address]; PORT 10000
//     serial://PATH[?baud=N]   PATH absolute ("serial:///dev/ttyUSB0"); N a standard rate,
//                              115200 when left out
//
// and the tools' short forms of the same: `--udp HOST[:PORT]` (a bare IPv6 address without a
// port too) and `--serial PATH [--baud N]`. Listeners (`--listen`) use ParseHostPort.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vartap {

class Transport;

constexpr uint16_t kDefaultPort = 10000;
constexpr int kDefaultBaud = 115200;

// An address that cannot be used. what() is one line naming the text (escaped) and the fault.
class AddressError : public std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct Address {
    enum class Kind { Udp, Serial };
    Kind kind = Kind::Udp;
    std::string host = "127.0.0.1"; // Udp: without brackets
    uint16_t port = kDefaultPort;   // Udp
    std::string path;               // Serial: absolute
    int baud = kDefaultBaud;        // Serial
    // The canonical text: "udp://127.0.0.1:10000", "udp://[::1]:10000", "serial:///dev/ttyS0",
    // "serial:///dev/ttyS0?baud=9600" (the baud only when it is not 115200). ParseAddress of it
    // gives the same Address.
    std::string ToString() const;
};

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; with `bareIpv6`, text with two or more colons and no
// brackets is an IPv6 address without a port. A PORT is decimal digits from `lowestPort` (0 lets
// a listener ask for any free port) to 65535. `what` starts every message ("--udp",
// "address 'udp://x'"). Throws AddressError.
struct HostPort {
    std::string host;
    std::optional<uint16_t> port;
};
HostPort ParseHostPort(const std::string &text, const std::string &what, uint16_t lowestPort = 1,
                       bool bareIpv6 = false);

// A host as it stands before ":PORT": an IPv6 address in brackets, anything else as it is.
std::string HostWithPort(const std::string &host, unsigned port);

// udp://... or serial://... as above. Throws AddressError ("address '...': ...").
Address ParseAddress(const std::string &text);
// The short forms: `--udp TEXT` (HOST[:PORT], [IPV6]:PORT or a bare IPv6 address) and
// `--serial PATH --baud N` (any non-empty path; a relative one is the tool user's to give).
// Throw AddressError naming the option.
Address UdpShortForm(const std::string &text);
Address SerialShortForm(const std::string &path, int baud = kDefaultBaud);

// Whether `baud` is a speed a serial line can be set to here (the standard rates 1200 to 921600).
bool IsSupportedBaud(int baud);

// Opens the transport to `address` (resolving a host name). Throws TransportError.
std::unique_ptr<Transport> OpenTransport(const Address &address);

} // namespace vartap
