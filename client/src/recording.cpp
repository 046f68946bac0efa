// The CSV recording of a sampler's values.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "vartap/sampler.h"

namespace vartap {
namespace {

// Two decimal digits at a time.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536"
    "37383940414243444546474849505152535455565758596061626364656667686970717273"
    "7475767778798081828384858687888990919293949596979899";

// "%.6f" of seconds since the start, by integers and without allocating: every row has two, at
// over 10^5 rows a second.
void AppendFixed6(std::string &out, double seconds) {
    if (!(seconds >= 0 && seconds < 1e12)) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6f", seconds);
        out += text;
        return;
    }
    // The whole seconds apart, so that the microseconds keep their precision (seconds * 1e6
    // would not, past 2^53).
    // Truncation is floor here, and adding a half then truncating is llround below 2^52.
    auto whole = static_cast<unsigned long long>(seconds);
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): a value from 0 to 1e6, see above
    auto fraction = static_cast<unsigned>((seconds - static_cast<double>(whole)) * 1e6 + 0.5);
    if (fraction == 1000000) {
        fraction = 0;
        ++whole;
    }
    char text[24]; // 12 digits, the point and 6 decimals at most
    char *const end = text + sizeof text;
    char *p = end;
    for (int i = 0; i < 3; ++i, fraction /= 100) {
        p -= 2;
        std::memcpy(p, kPairs + size_t{2} * (fraction % 100), 2);
    }
    *--p = '.';
    for (; whole >= 100; whole /= 100) {
        p -= 2;
        std::memcpy(p, kPairs + 2 * (whole % 100), 2);
    }
    if (whole >= 10) {
        p -= 2;
        std::memcpy(p, kPairs + 2 * whole, 2);
    } else {
        *--p = static_cast<char>('0' + whole);
    }
    out.append(p, static_cast<size_t>(end - p));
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
        AddName(name);
    out_ << "# vartap recording started " << FormatUtc(start) << " from " << EscapeText(address)
         << "\ntime_s,name,value,round_trip_s\n";
    Flush();
}

size_t CsvRecorder::AddName(const std::string &name) {
    for (size_t i = 0; i < raw_.size(); ++i)
        if (raw_[i] == name) return i;
    raw_.push_back(name);
    names_.push_back(CsvField(EscapeText(name)));
    return names_.size() - 1;
}

void CsvRecorder::Record(const Sample &sample) {
    if (sample.outcome != Sample::Outcome::Value) return;
    // One buffer for every row: once it has grown to a row's size, a row allocates nothing.
    std::string &row = row_;
    row.clear();
    AppendFixed6(row, sample.time);
    row += ',';
    row += names_.at(sample.name);
    row += ',';
    if (Plain(sample.value))
        row += sample.value;
    else
        row += CsvField(EscapeText(sample.value));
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
