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
#include <vector>

namespace vartap {

// A request that cannot be sent: too long, or a NUL or line feed inside a field.
class FrameError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A transport that cannot be opened or fails while in use.
class TransportError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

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
    int code = 0;        // Meta
    std::string text;    // the value (Value) or the message (Error)
    std::string problem; // what is wrong, for BadChecksum, ForeignTag and Malformed
};

// Parses reply `bytes` to the request sent with `tag` and command field `command`. The reply
// letter must answer the command (G: M or E, R: V, W: A or E) and the rest of the command field
// must come back; an empty `command` accepts any letter and suffix.
Reply ParseReply(const std::string &bytes, const std::string &tag, const std::string &command);

const char *KindName(ReplyKind kind);
// E, INVALID and CHECKSUM_ERROR: the device answered that it could not do it.
bool IsDeviceError(ReplyKind kind);
// The reply cannot be trusted: wrong checksum or malformed.
bool IsCorrupt(ReplyKind kind);

// Carries one request and brings back its reply.
class Transport {
  public:
    virtual ~Transport() = default;
    // Sends `frame` and waits up to `timeout` for a reply that `accept` takes (others are
    // ignored). Resends up to `retries` times, only when no reply came at all. Returns nothing
    // when every try timed out; throws TransportError on an I/O failure.
    virtual std::optional<std::string>
    Exchange(const std::string &frame, const std::function<bool(const std::string &)> &accept,
             std::chrono::milliseconds timeout, int retries) = 0;
};

// UDP: one datagram per request, to HOST:PORT; datagrams from any other address are ignored.
std::unique_ptr<Transport> OpenUdp(const std::string &host, uint16_t port);
// A serial byte link: a tty set to `baud`, 8N1, raw mode.
std::unique_ptr<Transport> OpenSerial(const std::string &device, int baud);
// A byte link over an open file descriptor (a pseudo-terminal, a socket pair); takes ownership.
std::unique_ptr<Transport> SerialOnDescriptor(int fd);

// Opens `device` read-write in raw 8N1 mode at `baud`; returns the descriptor. Throws
// TransportError.
int OpenSerialPort(const std::string &device, int baud);
// Puts a terminal descriptor in raw 8N1 mode at `baud` (0 keeps its speed).
void MakeRaw(int fd, int baud);

struct ClientOptions {
    std::chrono::milliseconds timeout{1000};
    int retries = 2;
    std::optional<std::string> tag; // a fixed tag; otherwise each request gets a fresh number
};

// Requests over a transport, each checked against its own reply.
class Client {
  public:
    Client(std::unique_ptr<Transport> transport, ClientOptions options);
    // Each returns the parsed reply, or nothing when no reply came. Throw FrameError or
    // TransportError.
    std::optional<Reply> Get(int index);
    std::optional<Reply> Read(const std::string &name);
    std::optional<Reply> Write(const std::string &name, const std::string &value);
    // Any fields after the tag; the reply is parsed without expecting a particular letter.
    std::optional<Reply> Raw(const std::vector<std::string> &fields, std::string *replyBytes);

  private:
    std::optional<Reply> Send(const std::vector<std::string> &fields, bool expectCommand,
                              std::string *replyBytes);
    std::string NextTag();

    std::unique_ptr<Transport> transport_;
    ClientOptions options_;
    unsigned counter_;
};

} // namespace vartap
