// Request frames and reply parsing, with the engine's own checksum.
#include <cstring>

#include "vartap/client.h"
#include "vartap/engine.h"

namespace vartap {
namespace {

// Builds request frames and takes replies apart, both made of NUL-separated fields with a decimal
// checksum and a line feed at the end. BuildRequest puts the tag in front and refuses what would
// not fit or would split. ParseReply runs a fixed series of checks, from whole-text answers
// through length, checksum and tag to the shape each letter needs, and turns a failure into a
// reply kind instead of throwing. QuickValue reads a plain V reply without splitting it. The
// functions share no state.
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
std::optional<long long> ParseField(const std::string &text, size_t maxDigits, long long low,
                                    long long high) {
    const size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
    const size_t digits = text.size() - start;
    // The digit limit comes before the loop, so value cannot overflow: the widest field read here
    // has 10 digits.
    if (digits == 0 || digits > maxDigits) return std::nullopt;
    long long value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    if (start == 1) value = -value;
    // Writing the number back catches the odd spellings: "05" becomes 5, then "5", and "-0"
    // becomes "0", so neither equals its text.
    if (value < low || value > high || std::to_string(value) != text) return std::nullopt;
    return value;
}

Reply Problem(ReplyKind kind, std::string problem) {
    Reply reply;
    reply.kind = kind;
    reply.problem = std::move(problem);
    return reply;
}

} // namespace

// The wire carries the 16-bit sum as a signed number: 65534 (0xFFFE) is sent as -2. The length is
// cut to 16 bits, so callers check the size first.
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
        // The length 2 is needed because the string would otherwise end at its leading NUL and the
        // search would look for nothing.
        if (all[i].find_first_of(std::string("\0\n", 2)) != std::string::npos) {
            throw FrameError((i == 0 ? std::string("the tag") : "field " + std::to_string(i)) +
                             " holds a NUL or line feed, which would split the request");
        }
        frame += all[i];
        frame += '\0';
    }
    // A checksum has at least one digit and the line feed follows, hence the 2 added in the
    // message. Checking here also keeps an oversized frame away from WireChecksum's 16-bit length.
    if (frame.size() > VARTAP_MAX_REQUEST) {
        throw FrameError("the request would be at least " + std::to_string(frame.size() + 2) +
                         " bytes; a device accepts at most " + std::to_string(VARTAP_MAX_REQUEST));
    }
    frame += std::to_string(WireChecksum(frame));
    frame += '\n';
    // The checksum takes 1 to 6 characters, so only now is the exact size known; a frame that
    // passed above can still be too long.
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
    const std::optional<long long> sent = ParseField(fields.back(), 5, -32768, 32767);
    if (!sent) return Problem(ReplyKind::Malformed, "the reply's checksum field is not a number");
    // The sum covers everything up to and including the NUL before the checksum: for the fields 7,
    // A and -12 that is the 4 bytes 7 NUL A NUL.
    const std::string covered = body.substr(0, body.size() - fields.back().size());
    if (*sent != WireChecksum(covered)) {
        return Problem(ReplyKind::BadChecksum,
                       "the reply's checksum is wrong (corrupted on the way?)");
    }
    // The tag is judged after the checksum, so a damaged tag is reported as BadChecksum. As
    // ForeignTag, Device::Request would turn it away as the answer to some other request.
    if (fields[0] != tag) {
        return Problem(ReplyKind::ForeignTag, "the reply carries another request's tag");
    }
    Reply reply;
    reply.command = fields[1];
    // With the checksum gone, fields holds tag, command and values. At least 3 fields came in, so
    // the subtraction below cannot go under zero: tag, V, 12 and checksum give 1 value.
    fields.pop_back();
    const char letter = reply.command.empty() ? '\0' : reply.command[0];
    const size_t values = fields.size() - 2;
    switch (letter) {
    case 'M':
        reply.kind = ReplyKind::Meta;
        if (values != 2) return Problem(ReplyKind::Malformed, "an M reply needs a name and a code");
        if (const auto code = ParseField(fields[3], 3, -128, 127)) {
            reply.code = static_cast<int>(*code);
        } else {
            return Problem(ReplyKind::Malformed,
                           "an M reply's code must be a number from -128 to 127");
        }
        reply.name = fields[2];
        break;
    case 'V':
        reply.kind = ReplyKind::Value;
        break;
    case VARTAP_DESCRIBE_ROW_LETTER: {
        reply.kind = ReplyKind::Row;
        // The count is tested before each index, as fields[6] exists only with 5 values; a wrong
        // count then ends in the same message as a number out of range.
        const auto index = values == 5 ? ParseField(fields[2], 3, 0, 254) : std::nullopt;
        const auto type = values == 5 ? ParseField(fields[3], 3, 0, 255) : std::nullopt;
        const auto width = values == 5 ? ParseField(fields[4], 3, 0, 256) : std::nullopt;
        const auto maxLength = values == 5 ? ParseField(fields[5], 3, 0, 255) : std::nullopt;
        const auto code = values == 5 ? ParseField(fields[6], 3, -128, 127) : std::nullopt;
        if (!index || !type || !width || !maxLength || !code) {
            return Problem(ReplyKind::Malformed, "a T reply needs an index, a type, a width, a "
                                                 "maxLength and a code, each a number in range");
        }
        reply.index = static_cast<int>(*index);
        reply.type = static_cast<int>(*type);
        reply.width = static_cast<int>(*width);
        reply.maxLength = static_cast<int>(*maxLength);
        reply.code = static_cast<int>(*code);
        break;
    }
    case VARTAP_DESCRIBE_TABLE_LETTER: {
        reply.kind = ReplyKind::Table;
        const auto rows = values == 2 ? ParseField(fields[2], 3, 0, 255) : std::nullopt;
        const auto print = values == 2 ? ParseField(fields[3], 10, 0, 0xFFFFFFFFll) : std::nullopt;
        if (!rows || !print) {
            return Problem(ReplyKind::Malformed,
                           "an S reply needs a number of rows and a fingerprint, each in range");
        }
        reply.rows = static_cast<int>(*rows);
        reply.fingerprint = static_cast<uint32_t>(*print);
        break;
    }
    case 'A':
        reply.kind = ReplyKind::Ack;
        break;
    case 'E':
        reply.kind = ReplyKind::Error;
        break;
    default:
        return Problem(ReplyKind::Malformed, "unknown reply letter");
    }
    // This has to come before fields[2] is read: a V or E reply without a value has only two
    // fields left.
    if ((letter == 'V' || letter == 'E') && values != 1) {
        return Problem(ReplyKind::Malformed, "the reply has the wrong number of fields");
    }
    if (letter == 'A' && values != 0) {
        return Problem(ReplyKind::Malformed, "an A reply has no fields before its checksum");
    }
    if (letter == 'V' || letter == 'E') reply.text = fields[2];
    if (!command.empty()) {
        const char asked = command[0];
        // G takes M or E, R only V, W takes A or E, and D a row, a table or E. Whatever follows
        // the letter must be echoed: a request Rx is answered by Vx, not by V.
        const bool answers =
            (asked == 'G' && (letter == 'M' || letter == 'E')) || (asked == 'R' && letter == 'V') ||
            (asked == 'W' && (letter == 'A' || letter == 'E')) ||
            (asked == 'D' && (letter == VARTAP_DESCRIBE_ROW_LETTER ||
                              letter == VARTAP_DESCRIBE_TABLE_LETTER || letter == 'E'));
        if (!answers || reply.command.substr(1) != command.substr(1)) {
            return Problem(ReplyKind::Malformed, "the reply does not answer this request");
        }
    }
    return reply;
}

// Tests only the tag's width, not its bytes, so the caller has to compare the tag. The view points
// into bytes and is valid only while that string lives unchanged. Nothing comes back for any other
// reply, including an error, which ParseReply can then explain.
std::optional<std::string_view> QuickValue(const std::string &bytes, size_t tagWidth) {
    const size_t n = bytes.size();
    // The 6 bytes are the NUL after the tag, V, its NUL, the NUL after an empty value, one
    // checksum digit and the line feed.
    if (n > VARTAP_PACKET_SIZE || n < tagWidth + 6 || bytes[n - 1] != '\n') return std::nullopt;
    if (bytes[tagWidth] != '\0' || bytes[tagWidth + 1] != 'V' || bytes[tagWidth + 2] != '\0') {
        return std::nullopt;
    }
    const size_t valueStart = tagWidth + 3;
    const size_t valueEnd = bytes.find('\0', valueStart);
    if (valueEnd == std::string::npos) return std::nullopt;
    size_t at = valueEnd + 1;
    const bool negative = at < n - 1 && bytes[at] == '-';
    if (negative) ++at;
    const size_t digits = n - 1 - at;
    if (digits == 0 || digits > 5) return std::nullopt;
    // Written as a device writes it: no leading zero, no "-0" (ParseField's rule).
    if (bytes[at] == '0' && (digits > 1 || negative)) return std::nullopt;
    long sent = 0;
    for (; at < n - 1; ++at) {
        if (bytes[at] < '0' || bytes[at] > '9') return std::nullopt;
        sent = sent * 10 + (bytes[at] - '0');
    }
    if (negative) sent = -sent;
    if (sent < -32768 || sent > 32767) return std::nullopt;
    const uint16_t sum = ComputeChecksum(bytes.data(), static_cast<uint16_t>(valueEnd + 1));
    // Casting back to 16 bits undoes the signed form: -2 becomes 65534, which is the sum itself.
    if (static_cast<uint16_t>(sent) != sum) return std::nullopt;
    return std::string_view(bytes).substr(valueStart, valueEnd - valueStart);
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
    case ReplyKind::Row:
        return "row";
    case ReplyKind::Table:
        return "table";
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

// ChecksumError is what the device says about the request; BadChecksum is found here in a reply,
// so it counts as corrupt instead.
bool IsDeviceError(ReplyKind kind) {
    return kind == ReplyKind::Error || kind == ReplyKind::Invalid ||
           kind == ReplyKind::ChecksumError;
}

bool IsCorrupt(ReplyKind kind) {
    return kind == ReplyKind::BadChecksum || kind == ReplyKind::Malformed ||
           kind == ReplyKind::ForeignTag;
}

} // namespace vartap
