// The CSV recording of a sampler's values.
#include <cstdio>
#include <ctime>

#include "vartap/sampler.h"

namespace vartap {
namespace {

std::string Fixed6(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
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
    std::string row = Fixed6(sample.time);
    row += ',';
    row += names_.at(sample.name);
    row += ',';
    row += CsvField(EscapeText(sample.value));
    row += ',';
    row += Fixed6(sample.roundTrip);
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
