// The dashboard's scope: one capture from the device's recorder, as the page plots it.
#include "vartap/dashboard/scope.h"

#include "vartap/capture.h"
#include "vartap/web.h"

namespace vartap::web {
namespace {

// An absent key gives the fallback, but a key that is present must convert: a JSON null counts as
// present and ends in the 400. Catching the library's exception here lets the answer name the
// offending key.
template <typename T> T Field(const nlohmann::json &body, const char *key, T fallback) {
    const auto found = body.find(key);
    if (found == body.end()) return fallback;
    try {
        return found->get<T>();
    } catch (const nlohmann::json::exception &) {
        throw HttpError(400, std::string("\"") + key + "\" has the wrong type");
    }
}

} // namespace

// The lambda writes its result into a local captured by reference, and a failed read leaves as an
// exception, so a caller never gets a half-filled object.
nlohmann::json RecorderJson(DeviceLink &link) {
    nlohmann::json out;
    link.WithDevice("Read rec.types", [&](Device &device) {
        try {
            const RecorderInfo info = ReadRecorder(device);
            nlohmann::json names = nlohmann::json::array();
            for (const std::string &name : info.channels)
                names.push_back(EscapeText(name));
            out = {{"channels", names},
                   {"types", info.types},
                   {"capacity", info.capacity},
                   {"period_ns", info.periodNs}};
        } catch (const CaptureError &error) {
            // 409 marks a recorder that could not serve the request, as opposed to the 400 used
            // for a malformed one.
            throw HttpError(409, error.what());
        }
    });
    return out;
}

// Every check of the request comes before WithDevice, so a bad request is refused without touching
// the device. The recorder is then armed, awaited and read in that order.
nlohmann::json CaptureJson(DeviceLink &link, const nlohmann::json &body) {
    if (!body.is_object()) throw HttpError(400, "the request is a JSON object");
    CaptureSettings settings;
    settings.trigger = Field<std::string>(body, "trigger", "");
    // A missing "edge" is read as "rising"; an unknown word gives an empty optional and a 400.
    const std::optional<Edge> edge = ParseEdge(Field<std::string>(body, "edge", "rising"));
    if (!edge) throw HttpError(400, "\"edge\" is rising, falling, either or now");
    settings.edge = *edge;
    // The level travels as text: "5" is accepted, while the bare number 5 fails in Field with a
    // 400.
    settings.level = Field<std::string>(body, "level", "0");
    settings.pre = Field<int>(body, "pre", 0);
    settings.samples = Field<int>(body, "samples", 0);
    const double wait = Field<double>(body, "wait", 5.0);
    // Written as a negated range so that a NaN, for which both comparisons are false, is refused
    // too. The bound also keeps the later conversion to milliseconds small: 2.5 becomes 2500.
    if (!(wait >= 0 && wait <= 60)) throw HttpError(400, "\"wait\" is 0 to 60 seconds");
    nlohmann::json out;
    link.WithDevice("capture", [&](Device &device) {
        try {
            const RecorderInfo info = ReadRecorder(device);
            const int id = Arm(device, info, settings);
            const RecorderStatus status = WaitForCapture(
                device, id, std::chrono::milliseconds(static_cast<int64_t>(wait * 1000)));
            // The id must be the one Arm returned: a finished capture with another id is not the
            // answer to this request.
            if (status.id != id || status.state != RecorderState::Done)
                throw HttpError(409, std::string(status.state == RecorderState::Armed
                                                     ? "no trigger came"
                                                     : "the capture did not finish") +
                                         " within the wait; the recorder is left armed");
            const Capture capture = Download(device, info, status, settings);
            nlohmann::json names = nlohmann::json::array();
            nlohmann::json columns = nlohmann::json::array();
            // Names and columns are filled in step, so columns[i] holds the data of channels[i].
            for (size_t c = 0; c < info.channels.size(); ++c) {
                names.push_back(EscapeText(info.channels[c]));
                columns.push_back(capture.Column(c));
            }
            out = {{"id", capture.id},
                   {"period_ns", info.periodNs},
                   {"pre", capture.pre},
                   {"channels", names},
                   {"columns", columns},
                   {"reread", capture.reread},
                   {"trigger", EscapeText(capture.trigger)}};
        } catch (const CaptureError &error) {
            throw HttpError(409, error.what());
        }
    });
    return out;
}

} // namespace vartap::web
