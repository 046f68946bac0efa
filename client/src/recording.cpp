// The CSV recording of a sampler's values.
#include <cmath>
#include <cstdio>
#include <ctime>

#include "vartap/sampler.h"

namespace vartap {
namespace {

// "%.6f" of seconds since the start, by integers: every row has two, at up to 10^5 rows a second.
void AppendFixed6(std::string &out, double seconds) {
    if (!(seconds >= 0 && seconds < 1e12)) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6f", seconds);
        out += text;
        return;
    }
    const auto micros = std::llround(seconds * 1e6);
    out += std::to_string(micros / 1000000);
    char fraction[8] = {'.', '0', '0', '0', '0', '0', '0', '\0'};
    for (auto rest = micros % 1000000, i = 6LL; i > 0; --i, rest /= 10) {
        fraction[i] = static_cast<char>('0' + rest % 10);
    }
    out += fraction;
}

// Text that EscapeText and CsvField would pass unchanged: printable ASCII but for the characters
// that either changes.
bool Plain(const std::string &text) {
    if (text.empty() || text.front() == ' ' || text.back() == ' ') return text.empty();
    for (const char c : text) {
        if (c < ' ' || c > '~' || c == ',' || c == '"' || c == '\\') return false;
    }
    return true;
}

} // namespace

std::string CsvField(const std::string &text) {
    const bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
                       (!text.empty() && (text.front() == ' ' || text.back() == ' '));
    if (!quote) return text;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string FormatUtc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(micros / 1000000);
    auto fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long>(fraction));
    return text;
}

CsvRecorder::CsvRecorder(std::ostream &out, const std::vector<std::string> &names,
                         const std::string &address, std::chrono::system_clock::time_point start)
    : out_(out) {
    for (const auto &name : names)
        names_.push_back(CsvField(EscapeText(name)));
    out_ << "# vartap recording started " << FormatUtc(start) << " from " << EscapeText(address)
         << "\ntime_s,name,value,round_trip_s\n";
    Flush();
}

void CsvRecorder::Record(const Sample &sample) {
    if (sample.outcome != Sample::Outcome::Value) return;
    std::string row;
    row.reserve(64);
    AppendFixed6(row, sample.time);
    row += ',';
    row += names_.at(sample.name);
    row += ',';
    row += Plain(sample.value) ? sample.value : CsvField(EscapeText(sample.value));
    row += ',';
    AppendFixed6(row, sample.roundTrip);
    row += '\n';
    out_.write(row.data(), static_cast<std::streamsize>(row.size()));
    if (!out_) throw RecordingError("cannot write the recording");
    ++rows_;
}

void CsvRecorder::Flush() {
    out_.flush();
    if (!out_) throw RecordingError("cannot write the recording");
}

} // namespace vartap
