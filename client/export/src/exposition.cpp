// The text exposition format: metric families with HELP and TYPE, label values escaped, and the
// device's value text turned into a sample value only when it is a plain number or a bool.
#include <algorithm>
#include <charconv>

#include "vartap/client.h"
#include "vartap/exporter.h"

namespace vartap::exporter {
namespace {

// As "%.9g" prints it, without printf's machinery (a scrape writes thousands).
void Append(std::string &out, double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9);
    out.append(text, end.ptr);
}

void Append(std::string &out, uint64_t value) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value);
    out.append(text, end.ptr);
}

// A label value as LabelValue makes it; most are printable ASCII with nothing to escape, and go
// as they are.
void AppendLabel(std::string &out, const std::string &text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7F && c != '\\' && c != '"';
    });
    if (plain)
        out += text;
    else
        out += LabelValue(text);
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
const Family kErrors{
    "vartap_errors_total", "counter",
    "Requests to the device that failed, by kind: timeout (no reply), checksum "
    "(the device saw a damaged request), E (an error message), INVALID, "
    "corrupt (a damaged or malformed reply), transport (nothing at the address, or the "
    "link failed)."};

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
        AppendLabel(out, *value);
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

std::string LabelValue(const std::string &deviceText) {
    std::string out;
    for (const char c : EscapeText(deviceText)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c; // EscapeText leaves no line feed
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
    out.reserve(2048 + scrapes.size() * 1536); // about what a device of 4 entries takes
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
    static const std::array<std::string, kErrorKinds> kinds = [] {
        std::array<std::string, kErrorKinds> names;
        for (size_t k = 0; k < kErrorKinds; ++k)
            names[k] = ErrorKindLabel(static_cast<ErrorKind>(k));
        return names;
    }();
    for (const auto &s : scrapes) {
        for (size_t k = 0; k < kErrorKinds; ++k) {
            const std::string &kind = kinds[k];
            Labels(out, kErrors.name, {{"device", &s.device}, {"kind", &kind}});
            Append(out, s.errors[k]);
            out += '\n';
        }
    }
    return out;
}

} // namespace vartap::exporter
