// Request frames and reply parsing, with the engine's own checksum.
#include <cstring>

#include "vartap/client.h"
#include "vartap/engine.h"

namespace vartap {
namespace {

std::vector<std::string> SplitOnNul(const std::string &body) {
    std::vector<std::string> fields;
    fields.reserve(VARTAP_FIELD_SLOTS); // a reply has at most this many: one allocation
    size_t start = 0;
    for (size_t nul = 0; (nul = body.find('\0', start)) != std::string::npos; start = nul + 1) {
        fields.push_back(body.substr(start, nul - start));
    }
    fields.push_back(body.substr(start));
    return fields;
}

// A whole decimal field as a device writes it (printf's %d): an optional minus, then 1 to
// `maxDigits` digits without a leading zero, within [low, high]. Nothing else is accepted: no sign
// alone, no second sign, no "-0" or "05", no trailing byte, no overflow.
std::optional<int> ParseField(const std::string &text, size_t maxDigits, int low, int high) {
    const size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
    const size_t digits = text.size() - start;
    if (digits == 0 || digits > maxDigits) return std::nullopt;
    long value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    if (start == 1) value = -value;
    if (value < low || value > high || std::to_string(value) != text) return std::nullopt;
    return static_cast<int>(value);
}

Reply Problem(ReplyKind kind, std::string problem) {
    Reply reply;
    reply.kind = kind;
    reply.problem = std::move(problem);
    return reply;
}

} // namespace

int16_t WireChecksum(const std::string &bytes) {
    const uint16_t sum = ComputeChecksum(bytes.data(), static_cast<uint16_t>(bytes.size()));
    return static_cast<int16_t>(sum >= 0x8000 ? static_cast<int>(sum) - 0x10000 : sum);
}

std::string BuildRequest(const std::string &tag, const std::vector<std::string> &fields) {
    std::string frame;
    frame.reserve(VARTAP_MAX_REQUEST + 8);
    std::vector<std::string> all;
    all.reserve(fields.size() + 1);
    all.push_back(tag);
    all.insert(all.end(), fields.begin(), fields.end());
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].find_first_of(std::string("\0\n", 2)) != std::string::npos) {
            throw FrameError((i == 0 ? std::string("the tag") : "field " + std::to_string(i)) +
                             " holds a NUL or line feed, which would split the request");
        }
        frame += all[i];
        frame += '\0';
    }
    if (frame.size() > VARTAP_MAX_REQUEST) {
        throw FrameError("the request would be at least " + std::to_string(frame.size() + 2) +
                         " bytes; a device accepts at most " + std::to_string(VARTAP_MAX_REQUEST));
    }
    frame += std::to_string(WireChecksum(frame));
    frame += '\n';
    if (frame.size() > VARTAP_MAX_REQUEST) {
        throw FrameError("the request would be " + std::to_string(frame.size()) +
                         " bytes; a device accepts at most " + std::to_string(VARTAP_MAX_REQUEST));
    }
    return frame;
}

Reply ParseReply(const std::string &bytes, const std::string &tag, const std::string &command) {
    if (bytes == "INVALID\n") return Problem(ReplyKind::Invalid, "");
    if (bytes == "CHECKSUM_ERROR\n") return Problem(ReplyKind::ChecksumError, "");
    if (bytes.empty()) {
        return Problem(ReplyKind::Malformed,
                       "the reply is an empty datagram, which no vartap table sends (the demo "
                       "vartap-server answers every request so)");
    }
    if (bytes.back() != '\n') {
        return Problem(ReplyKind::Malformed,
                       "the reply does not end with a line feed (truncated?)");
    }
    if (bytes.size() > VARTAP_PACKET_SIZE) {
        return Problem(ReplyKind::Malformed, "the reply is longer than a packet");
    }
    const std::string body = bytes.substr(0, bytes.size() - 1);
    std::vector<std::string> fields = SplitOnNul(body);
    if (fields.size() < 3) {
        return Problem(ReplyKind::Malformed, "the reply has too few fields");
    }
    const std::optional<int> sent = ParseField(fields.back(), 5, -32768, 32767);
    if (!sent) return Problem(ReplyKind::Malformed, "the reply's checksum field is not a number");
    const std::string covered = body.substr(0, body.size() - fields.back().size());
    if (*sent != WireChecksum(covered)) {
        return Problem(ReplyKind::BadChecksum,
                       "the reply's checksum is wrong (corrupted on the way?)");
    }
    if (fields[0] != tag) {
        return Problem(ReplyKind::ForeignTag, "the reply carries another request's tag");
    }
    Reply reply;
    reply.command = fields[1];
    fields.pop_back();
    const char letter = reply.command.empty() ? '\0' : reply.command[0];
    const size_t values = fields.size() - 2;
    switch (letter) {
    case 'M':
        reply.kind = ReplyKind::Meta;
        if (values != 2) return Problem(ReplyKind::Malformed, "an M reply needs a name and a code");
        if (const auto code = ParseField(fields[3], 3, -128, 127)) {
            reply.code = *code;
        } else {
            return Problem(ReplyKind::Malformed,
                           "an M reply's code must be a number from -128 to 127");
        }
        reply.name = fields[2];
        break;
    case 'V':
        reply.kind = ReplyKind::Value;
        break;
    case 'A':
        reply.kind = ReplyKind::Ack;
        break;
    case 'E':
        reply.kind = ReplyKind::Error;
        break;
    default:
        return Problem(ReplyKind::Malformed, "unknown reply letter");
    }
    if ((letter == 'V' || letter == 'E') && values != 1) {
        return Problem(ReplyKind::Malformed, "the reply has the wrong number of fields");
    }
    if (letter == 'A' && values != 0) {
        return Problem(ReplyKind::Malformed, "an A reply has no fields before its checksum");
    }
    if (letter == 'V' || letter == 'E') reply.text = fields[2];
    if (!command.empty()) {
        const char asked = command[0];
        const bool answers = (asked == 'G' && (letter == 'M' || letter == 'E')) ||
                             (asked == 'R' && letter == 'V') ||
                             (asked == 'W' && (letter == 'A' || letter == 'E'));
        if (!answers || reply.command.substr(1) != command.substr(1)) {
            return Problem(ReplyKind::Malformed, "the reply does not answer this request");
        }
    }
    return reply;
}

const char *KindName(ReplyKind kind) {
    switch (kind) {
    case ReplyKind::Meta:
        return "meta";
    case ReplyKind::Value:
        return "value";
    case ReplyKind::Ack:
        return "ack";
    case ReplyKind::Error:
        return "error";
    case ReplyKind::Invalid:
        return "invalid";
    case ReplyKind::ChecksumError:
        return "checksum_error";
    case ReplyKind::BadChecksum:
        return "bad_checksum";
    case ReplyKind::ForeignTag:
        return "foreign_tag";
    case ReplyKind::Malformed:
        return "malformed";
    }
    return "malformed";
}

bool IsDeviceError(ReplyKind kind) {
    return kind == ReplyKind::Error || kind == ReplyKind::Invalid ||
           kind == ReplyKind::ChecksumError;
}

bool IsCorrupt(ReplyKind kind) {
    return kind == ReplyKind::BadChecksum || kind == ReplyKind::Malformed ||
           kind == ReplyKind::ForeignTag;
}

} // namespace vartap
