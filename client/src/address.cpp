// The address grammar: udp://, serial:// and the tools' short forms, parsed in one place.
#include "vartap/address.h"

#include <algorithm>

#include "vartap/client.h"

namespace vartap {
namespace {

// compare clips its count to the text's length, so a text shorter than the prefix simply compares
// unequal and needs no length check first.
bool StartsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Decimal digits only (no sign, no space, no suffix), within [low, 65535].
uint16_t PortOf(const std::string &text, uint16_t low, const std::string &what) {
    // The five-character cap comes before stol, which therefore cannot go out of range. Leading
    // zeros within it pass: "00080" is 80.
    const bool digits =
        !text.empty() && text.size() <= 5 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // -1 lies below every possible `low`, so malformed text and an out-of-range number end in the
    // same error.
    const long value = digits ? std::stol(text) : -1;
    if (value < low || value > 65535) {
        throw AddressError(what + ": the port must be a number from " + std::to_string(low) +
                           " to 65535, not '" + EscapeText(text) + "'");
    }
    return static_cast<uint16_t>(value);
}

int BaudOf(const std::string &text, const std::string &what) {
    // Seven digits always fit an int, so stoi cannot throw. Text that is not a plain number
    // becomes 0 and goes through the same IsSupportedBaud check as a real rate.
    const bool digits =
        !text.empty() && text.size() <= 7 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const int baud = digits ? std::stoi(text) : 0;
    if (!IsSupportedBaud(baud)) {
        throw AddressError(what + ": the baud rate '" + EscapeText(text) +
                           "' is not one the line can be set to (use a standard rate from 1200 "
                           "to 921600)");
    }
    return baud;
}

} // namespace

// Splits HOST, HOST:PORT or [IPV6]:PORT. The port stays unset when the text has none, so each
// caller picks its own default; `what` opens every error message.
HostPort ParseHostPort(const std::string &text, const std::string &what, uint16_t lowestPort,
                       bool bareIpv6) {
    HostPort out;
    std::string port;
    // Tells "host" from "host:". The second has an empty port, which PortOf refuses instead of
    // letting the default take its place.
    bool hasPort = false;
    if (StartsWith(text, "[")) {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            throw AddressError(what + ": no ']' after the IPv6 address");
        out.host = text.substr(1, close - 1);
        // Only nothing or ":PORT" may follow the bracket: "[::1]9000" is refused here, "[::1]:"
        // later by PortOf.
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') throw AddressError(what + ": expected ':PORT' after ']'");
            port = rest.substr(1);
            hasPort = true;
        }
        // This checks characters and the presence of a colon, not the full IPv6 grammar: "[1:2]"
        // gets through.
        if (out.host.empty() ||
            out.host.find_first_not_of("0123456789abcdefABCDEF:.%") != std::string::npos ||
            out.host.find(':') == std::string::npos) {
            throw AddressError(what + ": '" + EscapeText(out.host) + "' is not an IPv6 address");
        }
    } else {
        const size_t colon = text.find(':');
        // Two colons can only mean IPv6, since HOST:PORT has one. With `bareIpv6`, "::1:9000" is
        // therefore all host, and a port needs the bracketed form.
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
            if (!bareIpv6) {
                throw AddressError(what + ": an IPv6 address goes in brackets, as [::1]:" +
                                   std::to_string(kDefaultPort));
            }
            out.host = text; // a bare IPv6 address: no port can follow it
        } else if (colon != std::string::npos) {
            out.host = text.substr(0, colon);
            port = text.substr(colon + 1);
            hasPort = true;
        } else {
            out.host = text;
        }
        // A control byte (a NUL above all, where the resolver would stop reading) is in no name.
        if (out.host.empty() || out.host.find_first_of("/?#@[] \t\r\n") != std::string::npos ||
            std::any_of(out.host.begin(), out.host.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
            throw AddressError(what + ": '" + EscapeText(out.host) +
                               "' is not a host name or address");
        }
    }
    if (hasPort) out.port = PortOf(port, lowestPort, what);
    return out;
}

std::string HostWithPort(const std::string &host, unsigned port) {
    // Without brackets the port would read as one more group of the address: "::1" and 10000 give
    // "[::1]:10000".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Address::ToString() const {
    if (kind == Kind::Serial) {
        // The default baud is left out, matching ParseAddress, which keeps the address's initial
        // baud when there is no query.
        return "serial://" + path + (baud != kDefaultBaud ? "?baud=" + std::to_string(baud) : "");
    }
    return "udp://" + HostWithPort(host, port);
}

Address ParseAddress(const std::string &text) {
    // Escaped once here, because the user's raw text is repeated in every message below.
    const std::string what = "address '" + EscapeText(text) + "'";
    Address address;
    if (StartsWith(text, "udp://")) {
        const HostPort hostPort = ParseHostPort(text.substr(6), what);
        address.host = hostPort.host;
        address.port = hostPort.port.value_or(kDefaultPort);
        return address;
    }
    if (StartsWith(text, "serial://")) {
        address.kind = Address::Kind::Serial;
        std::string rest = text.substr(9);
        const size_t query = rest.find('?');
        if (query != std::string::npos) {
            // The options must be copied before `rest` is cut at the '?'. A second '?' stays in
            // them and fails BaudOf's digit check.
            const std::string options = rest.substr(query + 1);
            rest.resize(query);
            if (!StartsWith(options, "baud=")) {
                throw AddressError(what + ": the only option of a serial address is ?baud=N");
            }
            address.baud = BaudOf(options.substr(5), what);
        }
        address.path = rest;
        if (!StartsWith(address.path, "/")) {
            throw AddressError(what + ": a serial address is serial:// and an absolute path, as "
                                      "serial:///dev/ttyUSB0");
        }
        if (address.path.find_first_of("?#\n") != std::string::npos) {
            throw AddressError(what + ": the path holds '?', '#' or a line feed");
        }
        return address;
    }
    throw AddressError(what + ": use udp://HOST:PORT or serial:///dev/PATH?baud=N");
}

Address UdpShortForm(const std::string &text) {
    // Port 0 is refused here, and an unbracketed "::1" is accepted and gets the default port.
    const HostPort hostPort = ParseHostPort(text, "--udp", 1, true);
    Address address;
    address.host = hostPort.host;
    address.port = hostPort.port.value_or(kDefaultPort);
    return address;
}

Address SerialShortForm(const std::string &path, int baud) {
    if (path.empty()) throw AddressError("--serial needs a device path");
    if (!IsSupportedBaud(baud)) BaudOf(std::to_string(baud), "--baud");
    Address address;
    address.kind = Address::Kind::Serial;
    address.path = path;
    address.baud = baud;
    return address;
}

std::unique_ptr<Transport> OpenTransport(const Address &address) {
    // Every kind other than Serial opens as UDP, as in ToString; a new kind needs a branch in
    // both. The caller owns the transport.
    if (address.kind == Address::Kind::Serial) return OpenSerial(address.path, address.baud);
    return OpenUdp(address.host, address.port);
}

} // namespace vartap
