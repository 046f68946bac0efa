// The text exposition format: metric families with HELP and TYPE, label values escaped, and the
// device's value text turned into a sample value only when it is a plain number or a bool.
#include <cstdio>

#include "vartap/exporter.h"

namespace vartap::exporter {
namespace {

// The length of the valid, printable UTF-8 sequence at `i`, or 0. Overlong forms, surrogates,
// code points past U+10FFFF and C1 controls (U+0080..U+009F) are not taken.
size_t PrintableSequence(const std::string &s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c >= 0x20 && c < 0x7F) return 1;
    size_t length = 0;
    unsigned long point = 0;
    if (c >= 0xC2 && c <= 0xDF)
        length = 2, point = c & 0x1Fu;
    else if (c >= 0xE0 && c <= 0xEF)
        length = 3, point = c & 0x0Fu;
    else if (c >= 0xF0 && c <= 0xF4)
        length = 4, point = c & 0x07u;
    else
        return 0;
    if (i + length > s.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
        point = (point << 6) | (byte(i + k) & 0x3Fu);
    }
    static const unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF) ||
        (point >= 0x80 && point <= 0x9F))
        return 0;
    return length;
}

void Append(std::string &out, double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    out += text;
}

struct Family {
    const char *name;
    const char *type;
    const char *help;
};

const Family kUp{"vartap_up", "gauge",
                 "1 when the device answered every request of this scrape, 0 when a request got "
                 "no answer in time or the link failed."};
const Family kValue{"vartap_value", "gauge",
                    "The value of an entry that reads as a number; True reads as 1, False as 0."};
const Family kTextInfo{"vartap_text_info", "gauge",
                       "An entry whose value is text, with the text in the value label; only for "
                       "devices whose text values are turned on."};
const Family kRoundTrip{"vartap_round_trip_seconds", "gauge",
                        "How long the Read of the entry took in this scrape, from sending the "
                        "request to its reply."};
const Family kDuration{"vartap_scrape_duration_seconds", "gauge",
                       "How long reading the device took in this scrape."};
const Family kErrors{"vartap_errors_total", "counter",
                     "Requests to the device that failed, by kind: timeout (no reply), checksum "
                     "(the device saw a damaged request), E (an error message), INVALID, "
                     "corrupt (a damaged or malformed reply), transport (the link failed)."};

void Header(std::string &out, const Family &family) {
    out += "# HELP ";
    out += family.name;
    out += ' ';
    out += family.help;
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += family.type;
    out += '\n';
}

void Labels(std::string &out, const char *name,
            std::initializer_list<std::pair<const char *, const std::string *>> labels) {
    out += name;
    out += '{';
    bool first = true;
    for (const auto &[label, value] : labels) {
        if (!first) out += ',';
        first = false;
        out += label;
        out += "=\"";
        out += LabelValue(*value);
        out += '"';
    }
    out += "} ";
}

} // namespace

const char *const kContentType = "text/plain; version=0.0.4; charset=utf-8";

const char *ErrorKindLabel(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::Timeout:
        return "timeout";
    case ErrorKind::Checksum:
        return "checksum";
    case ErrorKind::E:
        return "E";
    case ErrorKind::Invalid:
        return "INVALID";
    case ErrorKind::Corrupt:
        return "corrupt";
    case ErrorKind::Transport:
        return "transport";
    }
    return "unknown";
}

std::string EscapeDeviceText(const std::string &bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        const size_t length = PrintableSequence(bytes, i);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == 0) {
            out += "\\0";
        } else if (c == '\n') {
            out += "\\n";
        } else if (length == 0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out.append(bytes, i, length);
            i += length;
            continue;
        }
        ++i;
    }
    return out;
}

std::string LabelValue(const std::string &deviceText) {
    std::string out;
    for (const char c : EscapeDeviceText(deviceText)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c; // EscapeDeviceText leaves no line feed
    }
    return out;
}

std::string NumberText(const std::string &value) {
    if (value == "True") return "1";
    if (value == "False") return "0";
    // [-]digits[.digits]: what a device's numbers look like, and nothing a float parser would
    // read differently (no hex, no inf or nan, no spaces).
    size_t i = value.size() > 1 && value[0] == '-' ? 1 : 0;
    const size_t digits = i;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9')
        ++i;
    if (i == digits || i - digits > 40) return "";
    if (i < value.size() && value[i] == '.') {
        const size_t fraction = ++i;
        while (i < value.size() && value[i] >= '0' && value[i] <= '9')
            ++i;
        if (i == fraction) return "";
    }
    return i == value.size() ? value : "";
}

std::string Exposition(const std::vector<DeviceScrape> &scrapes) {
    std::string out;
    Header(out, kUp);
    for (const auto &s : scrapes) {
        Labels(out, kUp.name, {{"device", &s.device}});
        out += s.up ? "1\n" : "0\n";
    }
    Header(out, kValue);
    for (const auto &s : scrapes) {
        for (const auto &sample : s.samples) {
            const std::string number = NumberText(sample.value);
            if (number.empty()) continue;
            Labels(out, kValue.name, {{"device", &s.device}, {"entry", &sample.entry}});
            out += number;
            out += '\n';
        }
    }
    bool anyText = false;
    for (const auto &s : scrapes) {
        for (const auto &sample : s.samples)
            anyText = anyText || (s.text && NumberText(sample.value).empty());
    }
    if (anyText) {
        Header(out, kTextInfo);
        for (const auto &s : scrapes) {
            if (!s.text) continue;
            for (const auto &sample : s.samples) {
                if (!NumberText(sample.value).empty()) continue;
                Labels(out, kTextInfo.name,
                       {{"device", &s.device}, {"entry", &sample.entry}, {"value", &sample.value}});
                out += "1\n";
            }
        }
    }
    Header(out, kRoundTrip);
    for (const auto &s : scrapes) {
        for (const auto &sample : s.samples) {
            Labels(out, kRoundTrip.name, {{"device", &s.device}, {"entry", &sample.entry}});
            Append(out, sample.roundTrip);
            out += '\n';
        }
    }
    Header(out, kDuration);
    for (const auto &s : scrapes) {
        Labels(out, kDuration.name, {{"device", &s.device}});
        Append(out, s.duration);
        out += '\n';
    }
    Header(out, kErrors);
    for (const auto &s : scrapes) {
        for (size_t k = 0; k < kErrorKinds; ++k) {
            const std::string kind = ErrorKindLabel(static_cast<ErrorKind>(k));
            Labels(out, kErrors.name, {{"device", &s.device}, {"kind", &kind}});
            out += std::to_string(s.errors[k]);
            out += '\n';
        }
    }
    return out;
}

} // namespace vartap::exporter
