// The text exposition format: metric families with HELP and TYPE, label values escaped, and the
// device's value text turned into a sample value only when it is a plain number or a bool.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "vartap/client.h"
#include "vartap/exporter.h"

namespace vartap::exporter {
namespace {

// Seconds to the nanosecond, as plain decimals ("0.000148132", "0.25", "3"), without a float
// formatter (a scrape writes thousands): a duration is never negative, and under a day.
void Append(std::string &out, double seconds) {
    // Written as a negation so that NaN, for which both comparisons are false, takes this branch
    // too. What comes in here gets the shortest general form, which may carry an exponent; below,
    // the value must be small and not negative for the integer conversion to hold.
    if (!(seconds >= 0 && seconds < 86400)) {
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, seconds);
        out.append(text, end.ptr);
        return;
    }
    // Rounding comes before the split into seconds and fraction, so a carry reaches the whole
    // seconds: 0.9999999999 becomes 1000000000 ns and prints as "1".
    const auto nanoseconds = static_cast<uint64_t>(std::llround(seconds * 1e9));
    // At most 5 digits of seconds, a point and 9 digits of fraction, so 32 bytes are enough.
    // Nothing writes a terminating null; the end pointer alone marks the length.
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, nanoseconds / 1000000000u).ptr;
    uint64_t fraction = nanoseconds % 1000000000u;
    if (fraction != 0) {
        *end++ = '.';
        int digits = 9;
        // Drops trailing zeros: for 0.25 the fraction 250000000 shrinks to 25 and digits to 2. The
        // loop ends because fraction is not zero here.
        while (fraction % 10 == 0) {
            fraction /= 10;
            --digits;
        }
        // Filled from the right over exactly `digits` places, so leading zeros are kept: 148132 ns
        // is written as 000148132 after the point.
        for (int i = digits - 1; i >= 0; --i) {
            end[i] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        end += digits;
    }
    out.append(text, end);
}

// The largest uint64_t has 20 digits, so to_chars can't run out of room and its error code needs
// no check.
void Append(std::string &out, uint64_t value) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value);
    out.append(text, end.ptr);
}

// A label value as LabelValue makes it; most are printable ASCII with nothing to escape, and go
// as they are.
void AppendLabel(std::string &out, const std::string &text) {
    // Bytes from 0x80 up fail this test whether char is signed (below 0x20) or unsigned (above
    // 0x7E), so they go through LabelValue.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7F && c != '\\' && c != '"';
    });
    if (plain)
        out += text;
    else
        out += LabelValue(text);
}

// Header writes these strings unescaped, so help must hold no line feed or backslash.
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
const Family kRefused{"vartap_refused_info", "gauge",
                      "An entry named or matched that was not read, with what the device says it "
                      "is (kind): a function or text function that the config does not let be "
                      "called, or an entry whose kind is unknown that only a name reads."};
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

// Writes a line up to its value, such as `vartap_up{device="pump"} `, escaping the values now. The
// list holds pointers, so the strings must live until the call returns; label names are written as
// they are.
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
    // Reached only for a value that is none of the enumerators above.
    return "unknown";
}

std::string LabelValue(const std::string &deviceText) {
    std::string out;
    // Quoting works on the result of EscapeText, so a backslash found there is doubled as well,
    // and a reader that undoes the format's escapes gets EscapeText's output back.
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

// Returns the text unchanged when it is a number, else an empty string, which Exposition takes as
// "this is text". "1.5e-7" passes; "12 V" stops at the space and fails the final length test.
std::string NumberText(const std::string &value) {
    if (value == "True") return "1";
    if (value == "False") return "0";
    // [-]digits[.digits][e[-|+]digits]: what a device's numbers look like (a float's shortest
    // text may take an exponent), and nothing a float parser would read differently (no hex, no
    // inf or nan, no spaces).
    size_t i = value.size() > 1 && value[0] == '-' ? 1 : 0;
    // Start of the integer digits, past a minus if something follows it. "-", "+5" and ".5" have
    // no digit here and are rejected.
    const size_t digits = i;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9')
        ++i;
    if (i == digits || i - digits > 40) return "";
    if (i < value.size() && value[i] == '.') {
        const size_t fraction = ++i;
        while (i < value.size() && value[i] >= '0' && value[i] <= '9')
            ++i;
        // A point needs a digit after it, so "5." counts as text.
        if (i == fraction) return "";
    }
    if (i < value.size() && (value[i] == 'e' || value[i] == 'E')) {
        ++i;
        if (i < value.size() && (value[i] == '-' || value[i] == '+')) ++i;
        const size_t exponent = i;
        while (i < value.size() && value[i] >= '0' && value[i] <= '9')
            ++i;
        // One to four exponent digits are accepted: "1e-07" passes, "1e" and "1e10000" don't.
        if (i == exponent || i - exponent > 4) return "";
    }
    return i == value.size() ? value : "";
}

namespace {

// Built once, on the first call, and kept until the program ends, so callers may hold pointers to
// its strings. The cast needs the ErrorKind values to run from 0 to kErrorKinds - 1.
const std::array<std::string, kErrorKinds> &KindLabels() {
    static const std::array<std::string, kErrorKinds> kinds = [] {
        std::array<std::string, kErrorKinds> names;
        for (size_t k = 0; k < kErrorKinds; ++k)
            names[k] = ErrorKindLabel(static_cast<ErrorKind>(k));
        return names;
    }();
    return kinds;
}

// `name{device="..."[,label="..."]} `, the device's set escaped already.
std::string Head(const char *name, const std::string &deviceSet, const char *label = nullptr,
                 const std::string *value = nullptr) {
    std::string head = name;
    head += '{';
    head += deviceSet;
    // label and value go together: value is dereferenced whenever label is given. Without them the
    // head holds the device's set alone.
    if (label != nullptr) {
        head += ',';
        head += label;
        head += "=\"";
        AppendLabel(head, *value);
        head += '"';
    }
    head += "} ";
    return head;
}

} // namespace

// Does the escaping once per device, so that scrapes carrying these labels only append finished
// heads. values[i] and roundTrips[i] both belong to entries[i]; EntryLine relies on that order
// when it indexes them with sample.label.
std::shared_ptr<const DeviceLabels> MakeLabels(const std::string &device,
                                               const std::vector<std::string> &entries) {
    auto labels = std::make_shared<DeviceLabels>();
    labels->name = device;
    labels->names = entries;
    std::string set = "device=\"";
    AppendLabel(set, device);
    set += '"';
    labels->up = Head(kUp.name, set);
    labels->duration = Head(kDuration.name, set);
    for (size_t k = 0; k < kErrorKinds; ++k)
        labels->errors[k] = Head(kErrors.name, set, "kind", &KindLabels()[k]);
    for (const auto &entry : entries) {
        labels->values.push_back(Head(kValue.name, set, "entry", &entry));
        labels->roundTrips.push_back(Head(kRoundTrip.name, set, "entry", &entry));
    }
    return labels;
}

namespace {

// A sample line up to its value: from the kept heads, or escaped now.
void DeviceLine(std::string &out, const char *name, const std::string DeviceLabels::*head,
                const DeviceScrape &s) {
    // The member pointer picks which kept head to use. It must be the one built from the same
    // family name as `name`, or the line would change its metric depending on whether labels are
    // set.
    if (s.labels)
        out += (*s.labels).*head;
    else
        Labels(out, name, {{"device", &s.device}});
}

void EntryLine(std::string &out, const char *name,
               const std::vector<std::string> DeviceLabels::*heads, const DeviceScrape &s,
               const EntrySample &sample) {
    // An index past the kept heads is not an error: the line is then built from the sample's own
    // entry name.
    if (s.labels && sample.label < ((*s.labels).*heads).size())
        out += ((*s.labels).*heads)[sample.label];
    else
        Labels(out, name, {{"device", &s.device}, {"entry", &sample.entry}});
}

// The families profiles give entries, each once, in the order they first appear: a sample goes
// to a family of its name only when its HELP is the family's (the same profile's words).
void ProfileFamilies(std::string &out, const std::vector<DeviceScrape> &scrapes) {
    struct Out {
        const ScaledFamily *family;
        std::string samples;
    };
    std::vector<Out> families;
    std::map<std::string, size_t> byName;
    for (const auto &s : scrapes) {
        if (!s.families) continue;
        for (const auto &sample : s.samples) {
            const auto found = s.families->find(sample.entry);
            if (found == s.families->end()) continue;
            const ScaledFamily &family = found->second;
            const std::string value = ScaledText(family, sample.value);
            if (value.empty()) continue;
            const auto [at, added] = byName.emplace(family.name, families.size());
            if (added) families.push_back({&family, ""});
            Out &into = families[at->second];
            if (into.family->help != family.help) continue;
            Labels(into.samples, family.name.c_str(),
                   {{"device", &s.device}, {"entry", &sample.entry}});
            into.samples += value;
            into.samples += '\n';
        }
    }
    for (const Out &family : families) {
        out += "# HELP ";
        out += family.family->name;
        out += ' ';
        out += family.family->help;
        out += "\n# TYPE ";
        out += family.family->name;
        out += " gauge\n";
        out += family.samples;
    }
}

} // namespace

std::string Exposition(const std::vector<DeviceScrape> &scrapes) {
    std::string out;
    out.reserve(2048 + scrapes.size() * 1536); // about what a device of 4 entries takes
    Header(out, kUp);
    for (const auto &s : scrapes) {
        DeviceLine(out, kUp.name, &DeviceLabels::up, s);
        out += s.up ? "1\n" : "0\n";
    }
    Header(out, kValue);
    for (const auto &s : scrapes) {
        for (const auto &sample : s.samples) {
            const std::string number = NumberText(sample.value);
            if (number.empty()) continue;
            EntryLine(out, kValue.name, &DeviceLabels::values, s, sample);
            out += number;
            out += '\n';
        }
    }
    ProfileFamilies(out, scrapes);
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
    if (std::any_of(scrapes.begin(), scrapes.end(),
                    [](const DeviceScrape &s) { return !s.refused.empty(); })) {
        Header(out, kRefused);
        for (const auto &s : scrapes) {
            for (const auto &[entry, kind] : s.refused) {
                const std::string kindName = KindName(kind);
                Labels(out, kRefused.name,
                       {{"device", &s.device}, {"entry", &entry}, {"kind", &kindName}});
                out += "1\n";
            }
        }
    }
    Header(out, kRoundTrip);
    for (const auto &s : scrapes) {
        for (const auto &sample : s.samples) {
            EntryLine(out, kRoundTrip.name, &DeviceLabels::roundTrips, s, sample);
            Append(out, sample.roundTrip);
            out += '\n';
        }
    }
    Header(out, kDuration);
    for (const auto &s : scrapes) {
        DeviceLine(out, kDuration.name, &DeviceLabels::duration, s);
        Append(out, s.duration);
        out += '\n';
    }
    Header(out, kErrors);
    for (const auto &s : scrapes) {
        for (size_t k = 0; k < kErrorKinds; ++k) {
            if (s.labels)
                out += s.labels->errors[k];
            else
                Labels(out, kErrors.name, {{"device", &s.device}, {"kind", &KindLabels()[k]}});
            Append(out, s.errors[k]);
            out += '\n';
        }
    }
    return out;
}

} // namespace vartap::exporter
