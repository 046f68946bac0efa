// `capture`: arms the device's recorder with a trigger, waits for the capture, downloads it and
// writes it as CSV in device time (sample index times the recorder's period, from the trigger).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

#include "tool.h"
#include "vartap/capture.h"
#include "vartap/sampler.h"

namespace {

using namespace vartap::tool;

// Arms the recorder, follows its states, downloads the finished capture and writes it as CSV. The
// command's options fill one shared CaptureArguments, which the registered callback hands to
// RunCapture. Each step there needs the one before it: the recorder's description is read first,
// arming yields the id, waiting yields the status, and the download takes all of them. Progress
// goes to standard error, because standard output may carry the CSV. Errors of the device and
// errors of the output end in different statuses.
struct CaptureArguments {
    vartap::CaptureSettings settings;
    std::string edge = "rising";
    double wait = 10;
    int window = 16;
    std::string csv;
};

// Three decimals, rounded: 1.23456 gives "1.235".
std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// Returns kOk or throws. A CaptureError from any step, from reading the recorder to the download,
// is turned into a device error by the outer catch.
int RunCapture(Context &context, const CaptureArguments &args) {
    // A copy, because `args` is const and the edge arrives as text that still has to be put into
    // the settings.
    vartap::CaptureSettings settings = args.settings;
    settings.edge = *vartap::ParseEdge(args.edge); // checked by the option
    vartap::Device &device = context.device();
    // The download's counter rewrites its own line with a carriage return, which suits a terminal
    // but would clutter a log file.
    const bool terminal = isatty(STDERR_FILENO) != 0;
    try {
        // Read before arming: Arm takes this description, and the message below uses its first
        // channel's name when no trigger was given.
        const vartap::RecorderInfo info = vartap::ReadRecorder(device);
        const int id = vartap::Arm(device, info, settings);
        std::cerr << "capture " << id << ": armed, " << vartap::EdgeName(settings.edge) << " "
                  << vartap::EscapeText(settings.trigger.empty() ? info.channels[0]
                                                                 : settings.trigger)
                  << " " << vartap::EscapeText(settings.level) << std::endl;
        auto last = vartap::RecorderState::Armed; // said above
        // Whole milliseconds, the rest cut off: 2.5 s gives 2500 ms, 0.0015 s gives 1 ms.
        const auto wait = std::chrono::milliseconds(static_cast<int64_t>(args.wait * 1000));
        const vartap::RecorderStatus status =
            vartap::WaitForCapture(device, id, wait, [&](const vartap::RecorderStatus &now) {
                // The callback may see a status of another capture, which is passed over by its
                // id. A state is printed when it differs from the last one printed, so repeated
                // polls in the same state stay silent.
                if (now.id == id && now.state != last) {
                    last = now.state;
                    std::cerr << "capture " << id << ": " << vartap::StateName(now.state)
                              << std::endl;
                }
            });
        // The id is tested first, since the state and the remaining samples of a different capture
        // say nothing about this one. With the right id, Armed means the trigger never came, and
        // another unfinished state reports the samples still to go.
        if (status.id != id || status.state != vartap::RecorderState::Done) {
            const std::string what =
                status.id != id ? "the recorder did not take the arm (is the device sampling?)"
                : status.state == vartap::RecorderState::Armed
                    ? "no trigger came"
                    : "the capture did not finish (" + std::to_string(status.left) +
                          " samples to go)";
            throw Failure{kDeviceError, what + " within " + std::to_string(args.wait) +
                                            " s; capture " + std::to_string(id) +
                                            " is left armed, nothing written"};
        }
        vartap::DownloadOptions download;
        // How many chunk Reads may be in flight, from --window; the timeout is the one given for
        // the whole tool.
        download.window = args.window;
        download.timeout = std::chrono::milliseconds(context.globals().timeoutMs);
        const vartap::Capture capture =
            vartap::Download(device, info, status, settings, download, [&](size_t had, size_t all) {
                if (terminal)
                    std::cerr << "\rdownloading: " << had << " of " << all << " chunks"
                              << std::flush;
            });
        // Ends the counter's line, so that the next message does not start in the middle of it.
        if (terminal) std::cerr << "\n";
        try {
            if (args.csv.empty()) {
                vartap::WriteCaptureCsv(std::cout, capture, context.Where());
            } else {
                // Opened after the download, because opening truncates: when no trigger comes or
                // the download fails, an existing file keeps its contents.
                std::ofstream file(args.csv);
                if (!file) throw vartap::RecordingError("cannot open " + args.csv);
                vartap::WriteCaptureCsv(file, capture, context.Where());
            }
        } catch (const vartap::RecordingError &error) {
            // Caught here and not by the outer handler, so that a failed write gets the output
            // status and not the device's.
            throw Failure{kOutput, error.what()};
        }
        nlohmann::json summary = {{"capture", capture.id},
                                  {"samples", capture.Samples()},
                                  {"pre", capture.pre},
                                  {"period_ns", info.periodNs},
                                  {"reread", capture.reread},
                                  {"repeated", capture.repeated},
                                  {"download_s", capture.downloadSeconds}};
        const std::string text =
            "capture " + std::to_string(capture.id) + ": " + std::to_string(capture.Samples()) +
            " samples, the trigger at " + std::to_string(capture.pre) + "; " +
            std::to_string(capture.reread) + " chunks read again, " +
            std::to_string(capture.repeated) + " replies repeated, downloaded in " +
            Seconds(capture.downloadSeconds) + " s" +
            (args.csv.empty() ? "" : "; written to " + args.csv);
        // When the CSV itself went to standard output as plain text, the summary goes to standard
        // error, so it does not land among the rows.
        if (args.csv.empty() && !context.globals().json) {
            std::cerr << text << std::endl;
        } else {
            context.out().Result(summary, text);
        }
        return kOk;
    } catch (const vartap::CaptureError &error) {
        throw Failure{kDeviceError, error.what()};
    }
}

// The outer callback binds each option to a field; the field's initial value stands when the
// option is not given.
const bool registered = RegisterCommand(
    {"capture",
     "[--trigger NAME] [--edge E] [--level X] [--pre N] [--samples N] [--wait S] [--csv FILE]",
     "arm the device's recorder, wait for its trigger and download the capture as CSV",
     OnSignal::Fail,
     [](Parameters &app) {
         auto args = std::make_shared<CaptureArguments>();
         app.Add("--trigger NAME", args->settings.trigger,
                 "the channel the trigger watches (default: the first)");
         // The check returns an empty string to accept and a message to refuse. RunCapture
         // dereferences ParseEdge's result without a test and relies on this, so a new edge name
         // has to be known to ParseEdge.
         app.Add("--edge E", args->edge, "rising (default), falling, either, or now (no trigger)")
             .Check([](const std::string &text) {
                 return vartap::ParseEdge(text)
                            ? std::string()
                            : "--edge is rising, falling, either or now, not '" +
                                  vartap::EscapeText(text) + "'";
             });
         app.Add("--level X", args->settings.level,
                 "the trigger level, in the channel's terms (default 0)");
         app.Add("--pre N", args->settings.pre, "samples kept before the trigger (default 0)")
             .Whole(0, 1 << 30);
         app.Add("--samples N", args->settings.samples,
                 "the capture's length (default: all the recorder holds)")
             .Whole(1, 1 << 30);
         // The limit is one day, 86400000 ms once RunCapture has converted it.
         app.Add("--wait S", args->wait, "seconds to wait for the trigger (default 10)")
             .Within(0, 86400);
         app.Add("--window N", args->window, "chunk Reads in flight over UDP (default 16)")
             .Whole(1, vartap::kMaxWindow);
         app.Add("--csv FILE", args->csv, "write the capture to FILE (default: standard output)");
         return [args](Context &context) { return RunCapture(context, *args); };
     },
     "Reads what the recorder samples (rec.types, rec.ch0 ...), writes the trigger settings and a "
     "new capture id to rec.arm, reports each state on standard error until the capture is done, "
     "then reads it in numbered chunks (over UDP --window at a time), each chunk lost or damaged "
     "again on its own, and checks that the recorder was not armed again meanwhile. The CSV: a "
     "comment line, time_s and the channel names, a row a sample; time_s is the device's time "
     "from the trigger (sample index times rec.period). Status 1 when no trigger came within "
     "--wait (the recorder stays armed) or the capture was replaced during the download."});

} // namespace
