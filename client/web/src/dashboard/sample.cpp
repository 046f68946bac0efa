// The sample row of the event stream and the one-shot answers.
#include "vartap/dashboard/sample.h"

#include <charconv>
#include <cmath>

namespace vartap::web {

namespace {

// Printable ASCII that JSON and EscapeText both pass as it is.
bool Plain(const std::string &text) {
    for (const char c : text)
        if (c < ' ' || c > '~' || c == '"' || c == '\\') return false;
    return true;
}

} // namespace

void AppendJsonString(std::string &out, const std::string &text) {
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[(c >> 4) & 15];
            out += hex[c & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

void AppendSeconds(std::string &out, double seconds) {
    if (!std::isfinite(seconds)) seconds = 0;
    char text[64];
    // The shortest text that reads back as the same double: the page computes with it.
    const auto result = std::to_chars(text, text + sizeof text, seconds);
    out.append(text, result.ptr);
}

void AppendSampleRow(std::string &out, const std::string &quotedName, const Sample &sample) {
    out += '[';
    out += quotedName;
    out += ',';
    AppendSeconds(out, sample.time);
    out += ",\"";
    out += OutcomeName(sample.outcome);
    out += "\",";
    if (Plain(sample.value)) {
        out += '"';
        out += sample.value;
        out += '"';
    } else {
        AppendJsonString(out, EscapeText(sample.value));
    }
    out += ',';
    AppendSeconds(out, sample.roundTrip);
    out += ']';
}

std::string QuotedName(const std::string &name) {
    std::string out;
    AppendJsonString(out, EscapeText(name));
    return out;
}

} // namespace vartap::web
