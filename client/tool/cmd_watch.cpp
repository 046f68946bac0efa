// `watch`: the named entries sampled at a rate or as fast as the link allows, printed a line a
// round (or a JSON object a sample), or recorded to CSV with a progress line and a summary.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>

#include "console.h"
#include "tool.h"
#include "vartap/sampler.h"

namespace {

using namespace vartap::tool;
using vartap::Sample;

// The rate, interval and duration stay text so that an empty string can mean "not given" and Watch
// can parse them strictly, with the option's name in the message.
struct WatchArguments {
    std::vector<std::string> names;
    std::string rate, interval, duration, csv;
    bool fast = false;
    long count = 0; // 0: no count given
    int window = 16;
};

// A strict decimal: digits with at most one point inside, nothing else, within [low, high].
double ParseDecimal(const std::string &text, const std::string &what, double low, double high) {
    // Counting digits and points decides the shape before strtod sees the text, because strtod
    // alone would also take exponents, signs, leading spaces, "inf" and trailing junk. Another
    // character sets digits to 0, which marks the text as bad: "2.5" passes with two digits and
    // one point, while "1e3" fails at the e.
    size_t digits = 0, points = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.') {
            ++points;
        } else {
            digits = 0;
            break;
        }
    }
    // digits > 0 is tested first, so front() and back() are not called on an empty text. ".5" and
    // "5." are both refused.
    const bool shaped =
        digits > 0 && points <= 1 && text.front() != '.' && text.back() != '.' && text.size() <= 20;
    const double value = shaped ? std::strtod(text.c_str(), nullptr) : NAN;
    // Written as a negated range test because a comparison with NaN is false: a badly shaped text
    // fails here together with a number out of range.
    if (!(value >= low && value <= high)) {
        char range[96];
        std::snprintf(range, sizeof range, " must be a decimal number from %g to %g, not '", low,
                      high);
        throw Failure{kUsage, what + range + vartap::EscapeText(text) + "'"};
    }
    return value;
}

// Turns ParseDecimal into the form a parameter's Check takes: an empty string accepts the text,
// anything else is the error message. The bounds are captured by value because the returned
// function outlives this call.
std::function<std::string(const std::string &)> DecimalCheck(double low, double high) {
    return [low, high](const std::string &text) -> std::string {
        try {
            ParseDecimal(text, "the value", low, high);
            return "";
        } catch (const Failure &failure) {
            return failure.message;
        }
    };
}

// Formats with a fixed number of decimals, rounded: 12.3456 with 2 gives "12.35". Text beyond 63
// characters would be cut off by the buffer.
std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Sample times are seconds since the sampler's start, so the wall time is the start time plus that
// offset. The fractional seconds are converted to the system clock's own tick, which drops
// anything finer.
std::string WallTime(const vartap::Sampler &sampler, double seconds) {
    return vartap::FormatUtc(sampler.StartTime() +
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::duration<double>(seconds)));
}

// How a sample reads in a round's line: the value, or what came instead in angle brackets.
std::string ShortText(const Sample &sample) {
    // For a device error sample.value holds the error's text, not a reading, so it is bracketed
    // too. The switch has no default, which lets a compiler warn when an outcome is added; the
    // return after it covers a value outside the enum.
    switch (sample.outcome) {
    case Sample::Outcome::Value:
        return vartap::EscapeText(sample.value);
    case Sample::Outcome::Timeout:
        return "<no reply>";
    case Sample::Outcome::DeviceError:
        return "<" + vartap::EscapeText(sample.value) + ">";
    case Sample::Outcome::Corrupt:
        return "<corrupted reply>";
    }
    return "";
}

// The text lines of a run: a name's k-th outcome goes on the k-th line, which is printed once
// every name has one, stamped with the first name's time.
class RoundLines {
  public:
    // Makes one queue for each name, indexed as in the sampler's options. The sampler and the
    // printer are held by reference and must outlive this object.
    RoundLines(const vartap::Sampler &sampler, Printer &out)
        : sampler_(sampler), out_(out), pending_(sampler.Options().names.size()) {}

    // Outcomes may arrive unevenly, so each name queues its own. With names a and b and the
    // arrivals a1, a2, b1, nothing is printed until b1, which gives the line a1 b1 and leaves a2
    // waiting for b2. One line a call is enough: a line is completed by filling the last empty
    // queue, and that queue is empty again after the pop. A round still incomplete when the run
    // ends is not printed.
    void Add(const Sample &sample) {
        pending_[sample.name].push_back(sample);
        for (const auto &queue : pending_) {
            if (queue.empty()) return;
        }
        std::string line = WallTime(sampler_, pending_[0].front().time);
        // Removes the three characters before the last one, so an ending of .123456Z becomes
        // .123Z. This relies on the format FormatUtc returns, with six decimals and one closing
        // character, and has to change with it.
        line.replace(line.size() - 4, 3, ""); // milliseconds are enough for a person to read
        for (size_t i = 0; i < pending_.size(); ++i) {
            line += " " + vartap::EscapeText(sampler_.Options().names[i]) + "=" +
                    ShortText(pending_[i].front());
            pending_[i].pop_front();
        }
        // The JSON argument can stay empty because Watch creates a RoundLines just when JSON
        // output is off.
        out_.Result(nlohmann::json(), line);
    }

  private:
    const vartap::Sampler &sampler_;
    Printer &out_;
    std::vector<std::deque<Sample>> pending_;
};

// Builds the JSON form of one sample. A value goes under "value", the text of an error or a
// corrupted reply under "message", and a timeout has neither, so a reader should look at "outcome"
// first.
nlohmann::json SampleObject(const vartap::Sampler &sampler, const Sample &sample) {
    nlohmann::json object;
    object["time"] = WallTime(sampler, sample.time);
    // Rounded to whole microseconds: 1.23456789 becomes 1.234568.
    object["t"] = std::round(sample.time * 1e6) / 1e6;
    Put(object, "name", sampler.Options().names[sample.name]);
    object["outcome"] = vartap::OutcomeName(sample.outcome);
    if (sample.outcome == Sample::Outcome::Value) {
        Put(object, "value", sample.value);
    } else if (sample.outcome != Sample::Outcome::Timeout) {
        Put(object, "message", sample.value);
    }
    object["round_trip"] = std::round(sample.roundTrip * 1e6) / 1e6;
    return object;
}

// Adds up the Reads that gave no usable value, over all names: 2 timeouts, 1 error and 0 corrupt
// make 3. Late, duplicate and unmatched replies are not part of it and are reported on their own.
uint64_t Lost(const vartap::SamplerStats &stats) {
    uint64_t lost = 0;
    for (const auto &name : stats.names)
        lost += name.timeouts + name.errors + name.corrupt;
    return lost;
}

// Counts the samples that carried a value; together with Lost it gives the two totals of the
// progress line and the summary.
uint64_t Values(const vartap::SamplerStats &stats) {
    uint64_t values = 0;
    for (const auto &name : stats.names)
        values += name.samples;
    return values;
}

// The end of a recording: totals, then a row a name.
void PrintSummary(std::ostream &out, bool json, const vartap::Sampler &sampler,
                  const std::string &where, const std::string &file, uint64_t rows) {
    // The statistics are fetched once, so the totals and the rows below come from the same
    // snapshot. Its names are in the order of the options' names, which lets one index serve both.
    const auto stats = sampler.Stats();
    const auto &names = sampler.Options().names;
    if (json) {
        nlohmann::json object;
        object["samples"] = Values(stats);
        object["elapsed"] = std::round(stats.elapsed * 1e6) / 1e6;
        object["rate"] = std::round(stats.rate * 10) / 10;
        object["sent"] = stats.sent;
        object["lost"] = Lost(stats);
        object["late"] = stats.late;
        object["duplicate"] = stats.duplicate;
        object["unmatched"] = stats.unmatched;
        object["rows"] = rows;
        object["device"] = where;
        object["names"] = nlohmann::json::array();
        for (size_t i = 0; i < names.size(); ++i) {
            nlohmann::json row;
            Put(row, "name", names[i]);
            row["samples"] = stats.names[i].samples;
            row["timeouts"] = stats.names[i].timeouts;
            row["errors"] = stats.names[i].errors;
            row["corrupt"] = stats.names[i].corrupt;
            // The JSON intervals are in seconds as the sampler gives them, while the table below
            // multiplies them by 1000 for its columns in milliseconds.
            row["interval_median"] = stats.names[i].intervalMedian;
            row["interval_p99"] = stats.names[i].intervalP99;
            object["names"].push_back(row);
        }
        out << Dump(object) << "\n";
        out.flush();
        return;
    }
    out << Values(stats) << " samples in " << Fixed(stats.elapsed, 2) << " s ("
        << Fixed(stats.rate, 1) << " a second) from " << where << ", " << rows << " rows in "
        << file << "\n";
    out << "sent " << stats.sent << ", lost " << Lost(stats) << ", late " << stats.late
        << ", duplicate " << stats.duplicate << ", unmatched " << stats.unmatched << "\n";
    // Starts at 4, the length of the heading NAME, and grows to the longest name as printed, since
    // escaping can make a name longer.
    size_t width = 4;
    for (const auto &name : names)
        width = std::max(width, vartap::EscapeText(name).size());
    // Both helpers return a text that is already wide enough unchanged. The size test also keeps
    // the unsigned subtraction from wrapping round to a huge count.
    auto pad = [](std::string text, size_t to) {
        return text.size() < to ? text + std::string(to - text.size(), ' ') : text;
    };
    auto right = [](std::string text, size_t to) {
        return text.size() < to ? std::string(to - text.size(), ' ') + text : text;
    };
    out << pad("NAME", width) << right("SAMPLES", 10) << right("TIMEOUTS", 10) << right("ERRORS", 8)
        << right("CORRUPT", 9) << right("MEDIAN_MS", 11) << right("P99_MS", 10) << "\n";
    for (size_t i = 0; i < names.size(); ++i) {
        const auto &n = stats.names[i];
        out << pad(vartap::EscapeText(names[i]), width) << right(std::to_string(n.samples), 10)
            << right(std::to_string(n.timeouts), 10) << right(std::to_string(n.errors), 8)
            << right(std::to_string(n.corrupt), 9) << right(Fixed(n.intervalMedian * 1e3, 3), 11)
            << right(Fixed(n.intervalP99 * 1e3, 3), 10) << "\n";
    }
    out.flush();
}

// Without a single value, a finished watch fails like a read would: by what came instead.
void CheckEveryNameAnswered(const vartap::Sampler &sampler, const std::string &where) {
    // The first name in command-line order without a value decides the failure; a name with at
    // least one value passes, however many of its Reads were lost.
    const auto stats = sampler.Stats();
    for (size_t i = 0; i < stats.names.size(); ++i) {
        const auto &n = stats.names[i];
        if (n.samples > 0) continue;
        const std::string name = vartap::EscapeText(sampler.Options().names[i]);
        const std::string counts = std::to_string(n.timeouts) + " without a reply, " +
                                   std::to_string(n.errors) + " refused, " +
                                   std::to_string(n.corrupt) + " corrupted";
        // A refusal by the device outranks a corrupted reply, and that outranks silence: with 5
        // timeouts and 1 error the status is kDeviceError. The message still gives all three
        // counts.
        const int status = n.errors > 0 ? kDeviceError : n.corrupt > 0 ? kCorrupt : kNoAnswer;
        throw Failure{status, "no value of " + name + " came from " + where + " (" + counts + ")"};
    }
}

// Runs one watch from checked options to exit status. Samples go to exactly one place: the CSV
// recorder, the round lines or JSON objects. Failures are turned into a status here, except
// transport errors, which pass through to the caller.
int Watch(const WatchArguments &args, Context &context) {
    if (context.globals().tag) {
        throw Failure{kUsage, "--tag does not apply to watch: it tags each Read itself, so that "
                              "every reply is matched to its own Read"};
    }
    vartap::SamplerOptions options;
    options.names = args.names;
    options.fast = args.fast;
    // When neither a rate nor an interval is given, options.rate keeps the default of
    // SamplerOptions.
    if (!args.rate.empty()) options.rate = ParseDecimal(args.rate, "--rate", 0.001, 1e6);
    if (!args.interval.empty()) {
        // Converts the milliseconds between rounds to rounds a second: 250 gives 1000 / 250 = 4.
        // Long intervals give rates below the 0.001 that --rate accepts, so the result is not put
        // through that check.
        options.rate =
            1000.0 / static_cast<double>(ParseNumber(args.interval, "--interval", 1, 86400000));
    }
    if (!args.duration.empty()) {
        options.duration = ParseDecimal(args.duration, "--duration", 0.001, 1e9);
    }
    // A count of 0 means none was given, so the sampler's own default is left in place.
    if (args.count > 0) options.count = static_cast<uint64_t>(args.count);
    options.window = args.window;
    options.timeout = std::chrono::milliseconds(context.globals().timeoutMs);

    // The options are checked and the device opened (which sends nothing) before the file is
    // made: a command line that cannot work leaves an earlier recording of that name alone.
    vartap::Transport &transport = context.transport();
    // A pointer, so that the sampler can be built inside the try block and still be used after it.
    // It is declared before the recorder, the round lines and the lambdas that use it, and so is
    // destroyed after them.
    std::unique_ptr<vartap::Sampler> sampler;
    try {
        sampler = std::make_unique<vartap::Sampler>(transport, options);
    } catch (const std::invalid_argument &error) {
        throw Failure{kUsage, error.what()};
    }
    const bool recording = !args.csv.empty();
    const bool toStdout = args.csv == "-";
    std::ofstream file;
    if (recording && !toStdout) {
        // Opening empties an existing file. Binary mode keeps the line endings as the recorder
        // writes them on platforms that would otherwise translate them.
        file.open(args.csv, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!file) {
            throw Failure{kOutput, "cannot open " + vartap::EscapeText(args.csv) +
                                       " for writing: " + std::strerror(errno)};
        }
    }
    // Without --csv this refers to a file that was not opened, which does no harm because no
    // recorder is made to write to it.
    std::ostream &csvOut = toStdout ? std::cout : static_cast<std::ostream &>(file);
    const std::string fileName = toStdout ? "standard output" : vartap::EscapeText(args.csv);
    const std::string where = transport.Address();
    std::unique_ptr<vartap::CsvRecorder> csv;
    std::unique_ptr<RoundLines> lines;
    const bool json = context.globals().json;
    // Builds the failure without throwing it; each handler below throws the result, so an output
    // error reads the same whether it came at the start, during the run or at the end.
    auto failedOutput = [&] {
        return Failure{kOutput, "cannot write the recording to " + fileName};
    };
    // Creating the recorder is guarded as well as the run, so that a RecordingError raised this
    // early also ends as an output failure.
    try {
        if (recording) {
            csv = std::make_unique<vartap::CsvRecorder>(csvOut, options.names, where,
                                                        sampler->StartTime());
        }
    } catch (const vartap::RecordingError &) {
        throw failedOutput();
    }
    if (!recording && !json) lines = std::make_unique<RoundLines>(*sampler, context.out());
    // When the CSV itself goes to standard output, the summary moves to standard error so that it
    // does not end up among the rows.
    std::ostream &notes = toStdout ? std::cerr : std::cout;

    // The progress line, only where someone watches it.
    const bool progress = recording && platform::IsTerminal(stderr);
    auto lastProgress = vartap::Clock::now();
    uint64_t seen = 0;
    // Receives each sample from Run. A RecordingError thrown by Record leaves through Run and is
    // caught around that call.
    auto onSample = [&](const Sample &sample) {
        ++seen;
        if (csv) {
            csv->Record(sample);
        } else if (lines) {
            lines->Add(sample);
        } else {
            context.out().Result(SampleObject(*sampler, sample), "");
        }
        // The clock is read once in 64 samples, and the line is redrawn if at least 200 ms have
        // passed, so a fast run spends little time on statistics and terminal output. A slow run
        // redraws less often: at 10 samples a second, every 6.4 seconds.
        if (progress && (seen & 63) == 0) {
            const auto now = vartap::Clock::now();
            if (now - lastProgress < std::chrono::milliseconds(200)) return;
            lastProgress = now;
            const auto stats = sampler->Stats();
            // The carriage return and the escape sequence go back to the start of the line and
            // clear it, so a shorter text leaves no remains of a longer one.
            std::fprintf(stderr, "\r\x1b[K%llu samples, %.0f a second, %llu lost",
                         static_cast<unsigned long long>(Values(stats)), stats.rate,
                         static_cast<unsigned long long>(Lost(stats)));
            std::fflush(stderr);
        }
    };
    // Wipes the progress line, then flushes the recording before the summary: if the flush throws,
    // no summary is printed for rows that may not have been written. Without a recorder there is
    // nothing more to do.
    auto finish = [&] {
        if (progress) {
            std::fprintf(stderr, "\r\x1b[K");
            std::fflush(stderr);
        }
        if (!csv) return;
        csv->Flush();
        PrintSummary(notes, json, *sampler, where, fileName, csv->Rows());
    };
    try {
        sampler->Run(onSample);
    } catch (const vartap::RecordingError &) {
        throw failedOutput();
    } catch (const vartap::TransportError &) {
        // The recording so far is kept whole; then the usual one-line error.
        try {
            // A recording error here is dropped on purpose, because the transport error is the one
            // to report. The bare throw below rethrows that one, as the inner handler has ended by
            // then.
            finish();
        } catch (const vartap::RecordingError &) {
        }
        throw;
    }
    try {
        finish();
    } catch (const vartap::RecordingError &) {
        throw failedOutput();
    }
    // This test must come before the check of the names: a watch interrupted before the first
    // reply would otherwise fail instead of ending normally.
    if (vartap::StopRequested()) return kOk; // Ctrl-C ends a watch normally
    CheckEveryNameAnswered(*sampler, where);
    return kOk;
}

const bool registered = RegisterCommand(
    {"watch", "NAME... [--rate HZ|--interval MS|--fast] [--count N] [--duration S] [--csv FILE]",
     "sample the NAMEs: a line a round (with --json an object a sample), or a CSV recording",
     OnSignal::EndNormally,
     [](Parameters &app) {
         // Shared with the run lambda, which reads the fields after parsing has filled them.
         auto args = std::make_shared<WatchArguments>();
         app.Add("NAME", args->names, "entry names").Required();
         // The same bounds are used again when Watch parses the text, so a change to them has to
         // be made in both places.
         Parameter rate =
             app.Add("--rate HZ", args->rate, "rounds a second").Check(DecimalCheck(0.001, 1e6));
         Parameter interval =
             app.Add("--interval MS", args->interval, "ms between rounds").Whole(1, 86400000);
         Parameter fast = app.Flag("--fast", args->fast, "as fast as the link allows");
         // The three calls cover each pair of --rate, --interval and --fast, so Watch does not
         // have to decide which of them wins.
         rate.Excludes(interval).Excludes(fast);
         interval.Excludes(fast);
         app.Add("--count N", args->count, "rounds").Whole(1, 2147483647);
         app.Add("--duration S", args->duration, "seconds").Check(DecimalCheck(0.001, 1e9));
         app.Add("--window N", args->window, "Reads in flight over UDP (default 16)")
             .Whole(1, vartap::kMaxWindow);
         app.Add("--csv FILE", args->csv, "record to FILE (- for standard output)");
         return [args](Context &context) { return Watch(*args, context); };
     },
     "Each round Reads every NAME once (a function entry runs each time); nothing else is "
     "read. --rate HZ rounds a second, or --interval MS between rounds (default 1000), or "
     "--fast: as fast as the link allows. Ends after --count N rounds or --duration S "
     "seconds (the Reads in flight then finish), or on Ctrl-C, which ends it normally. "
     "Over UDP --window N Reads (default 16, up to 256) are in flight at once, each with "
     "its own two-character tag; a serial line carries one at a time. A Read not answered "
     "within --timeout is counted as lost, not resent (--retries does not apply); --tag is "
     "refused. --csv FILE records every value (see docs/cli.md for the format), shows a "
     "progress line on standard error when it is a terminal and prints a summary at the "
     "end. A watch that ends without a single value of some NAME fails with the status of "
     "what came instead (3, 1 or 4)."});

} // namespace
