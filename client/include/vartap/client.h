// The peer side of the vartap protocol: request frames, reply parsing, and the UDP and serial
// transports that carry them. Ordinary C++; the engine itself stays in engine/.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vartap/address.h"

namespace vartap {

using Clock = std::chrono::steady_clock;

// A request that cannot be sent: too long, or a NUL or line feed inside a field.
class FrameError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A transport that cannot be opened or fails while in use.
class TransportError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Nothing listens at the address: the host answered a datagram with ICMP port unreachable.
class NoDevice : public TransportError {
    using TransportError::TransportError;
};

// A wait ended because RequestStop was called (a signal arrived).
class Interrupted : public TransportError {
    using TransportError::TransportError;
};

// Asks every wait of every transport to end: each returns within about 50 ms by throwing
// Interrupted. Async-signal-safe, so a signal handler may call it. ClearStop undoes it (tests, and
// tools that start over after a stop).
void RequestStop();
bool StopRequested();
void ClearStop();

// The request bytes: the tag, each field, each ended by NUL, then the checksum as decimal text and
// a line feed. Throws FrameError when a field holds a NUL or line feed, or the frame would be
// longer than the 43 bytes a device accepts.
std::string BuildRequest(const std::string &tag, const std::vector<std::string> &fields);

// The checksum of `bytes` as the wire writes it: signed 16-bit decimal.
int16_t WireChecksum(const std::string &bytes);

enum class ReplyKind {
    Meta,          // M: a Get's name and code
    Value,         // V: a Read's value
    Ack,           // A: a Write done
    Error,         // E: the device's message
    Row,           // T: a describe's row (index, type, width, maxLength, metaCode in code)
    Table,         // S: a describe of the table (rows, fingerprint)
    Invalid,       // "INVALID\n"
    ChecksumError, // "CHECKSUM_ERROR\n": the device saw a bad checksum
    BadChecksum,   // the reply's own checksum is wrong
    ForeignTag,    // a well-formed reply to someone else's request
    Malformed,     // truncated, wrong shape, or not the answer to this request
};

struct Reply {
    ReplyKind kind = ReplyKind::Malformed;
    std::string command; // the command field as received (reply letter first)
    std::string name;    // Meta
    int code = 0;        // Meta: the entry's code, -128 to 127
    std::string text;    // the value (Value) or the message (Error)
    int index = 0;       // Row: the row's index, type byte (read-only mark 0x80 included),
    int type = 0;        // the bytes of its variable and a string's maxLength
    int width = 0;
    int maxLength = 0;
    int rows = 0;             // Table: the number of rows and the fingerprint of the table
    uint32_t fingerprint = 0; // (TableFingerprint of engine.h)
    std::string problem;      // what is wrong, for BadChecksum, ForeignTag and Malformed
    std::string bytes;        // the reply as it came (set by Device)
};

// Parses reply `bytes` to the request sent with `tag` and command field `command`. Total: any
// bytes give a verdict, never an exception. Every number is checked whole, as a device writes it
// (an optional minus, digits, no leading zero): the checksum within -32768..32767, an M reply's
// code within -128..127, a describe's numbers within their fields' ranges. The reply letter must
// answer the command (G: M or E, R: V, W: A or E, D: T, S or E) and the rest of the command field
// must come back; an empty `command` accepts any letter and suffix.
Reply ParseReply(const std::string &bytes, const std::string &tag, const std::string &command);

// The value of a well-formed V reply, "TAG NUL V NUL VALUE NUL CHECKSUM LF" with a tag of
// `tagWidth` characters (not compared: the caller found its request by it), checked as
// ParseReply checks it but without building its fields, for the callers that see every reply (the
// Sampler, UdpPoller); nothing for anything else, which ParseReply then judges. The view is into
// `bytes`.
std::optional<std::string_view> QuickValue(const std::string &bytes, size_t tagWidth);

const char *KindName(ReplyKind kind);
// E, INVALID and CHECKSUM_ERROR: the device answered that it could not do it.
bool IsDeviceError(ReplyKind kind);
// The reply cannot be trusted: wrong checksum, malformed, or someone else's.
bool IsCorrupt(ReplyKind kind);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool IsUtf8(const std::string &bytes);
// Device text made safe for a terminal or a log line: valid UTF-8 printable characters pass as
// they are; `\` becomes `\\`, NUL `\0`, line feed `\n`; every other byte (controls below 0x20,
// 0x7F, the C1 controls U+0080..U+009F, bytes that are not valid UTF-8) becomes `\xHH`, lower-case
// hex, one per byte.
std::string EscapeText(const std::string &bytes);
// Bytes as lower-case hex, two digits each, and back (nothing for an odd length or another
// character): how a name or value crosses JSON whatever its bytes.
std::string Hex(const std::string &bytes);
std::optional<std::string> FromHex(const std::string &text);

// Carries requests and brings back replies. Send and receive are separate steps, so several
// requests may be in flight over UDP; a byte link carries one at a time.
class Transport {
  public:
    virtual ~Transport() = default;
    // A serial line or pseudo-terminal: one request at a time, replies carry no framing but
    // their line feed.
    virtual bool IsByteLink() const = 0;
    // Where requests go: "udp://127.0.0.1:10000", "serial:///dev/pts/3".
    virtual std::string Address() const = 0;
    // Throws away whatever has already arrived and not been received: stale replies, noise, the
    // rest of a reply that was only partly in at an earlier deadline.
    virtual void Discard() = 0;
    // Sends one request frame. Throws Interrupted or TransportError.
    virtual void Send(const std::string &frame) = 0;
    // The next reply before `deadline`: one datagram from the device's address (UDP), or the
    // bytes up to and including a line feed (byte link). Nothing at the deadline; on a byte link a
    // reply only partly in at the deadline is no reply, and its bytes are dropped by the next
    // Discard. Throws NoDevice, Interrupted, TransportError.
    virtual std::optional<std::string> Receive(Clock::time_point deadline) = 0;
    // Receive into `reply`, whose capacity a transport may reuse (a sampler's every reply goes
    // through one string): true with the reply, false with `reply` unspecified when nothing came.
    virtual bool ReceiveInto(Clock::time_point deadline, std::string &reply);
};

// The one-request use of a transport: Discard, Send, then Receive until `accept` takes a reply
// (others are ignored) or `timeout` ends; resends up to `retries` times, only when nothing that
// `accept` takes came back. Returns nothing when every try timed out.
std::optional<std::string> Exchange(Transport &transport, const std::string &frame,
                                    const std::function<bool(const std::string &)> &accept,
                                    std::chrono::milliseconds timeout, int retries);

// UDP: one datagram per request, to HOST:PORT; datagrams from any other address are ignored.
std::unique_ptr<Transport> OpenUdp(const std::string &host, uint16_t port);
// A serial byte link: a tty set to `baud`, 8N1, raw mode. Throws TransportError.
std::unique_ptr<Transport> OpenSerial(const std::string &device, int baud);
// A byte link over an open file descriptor (a pseudo-terminal, a socket pair); takes ownership.
std::unique_ptr<Transport> SerialOnDescriptor(int fd);

// Opens `device` read-write in raw 8N1 mode at `baud`; returns the descriptor. Throws
// TransportError.
int OpenSerialPort(const std::string &device, int baud);
// Puts a terminal descriptor in raw 8N1 mode at `baud` (0 keeps its speed).
void MakeRaw(int fd, int baud);

} // namespace vartap
