// Captures from a device's recorder (vartap/recorder.h on the device): read what it records, arm
// it with a trigger, wait for the capture, download it exactly and turn it into columns and CSV.
// Everything goes through the recorder's ordinary rows (rec.*); nothing new on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vartap/device.h"

namespace vartap {

// Something about the recorder or the capture that stops a capture: no recorder, a setting it
// cannot take, a re-arm or a stop by someone else, a download that cannot be completed. what() is
// one line naming what happened.
class CaptureError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Edge { AtOnce = 0, Rising = 1, Falling = 2, Either = 3 };
// "now", "rising", "falling", "either"; nothing for any other text.
std::optional<Edge> ParseEdge(const std::string &text);
const char *EdgeName(Edge edge);

// What the device's recorder samples: its channels (names as the device sends them, type codes),
// how many samples it holds and the time between two.
struct RecorderInfo {
    std::vector<std::string> channels;
    std::vector<int> types;
    int capacity = 0;
    int64_t periodNs = 0;
    // The channel called `name`; nothing when there is none.
    std::optional<size_t> Channel(const std::string &name) const;
};

enum class RecorderState { Idle = 0, Armed = 1, Triggered = 2, Done = 3 };
const char *StateName(RecorderState state);

struct RecorderStatus {
    int request = 0; // rec.arm: the capture last asked for
    RecorderState state = RecorderState::Idle;
    int id = 0;     // the capture the state is about
    int left = 0;   // samples still to take from the trigger on
    int length = 0; // samples in the capture
};

struct CaptureSettings {
    std::string trigger; // channel name; empty: the first channel
    Edge edge = Edge::Rising;
    std::string level = "0"; // in the channel's own terms: "-3", "0.25"
    int pre = 0;             // samples kept before the trigger
    int samples = 0;         // the capture's length; 0: all the recorder holds
};

// The level as the recorder takes it: the decimal integer of the bits the channel stores (the
// number itself for integer channels, the IEEE bits for float and double ones). Throws
// CaptureError for a text that is no number of the channel's type or is out of its range.
std::string LevelText(int typeCode, const std::string &level);

// The width in bytes of a type code's values in a capture (0: not a number).
int ValueWidth(int typeCode);
// The value of type `typeCode` from `width` little-endian bytes at `bytes`, as decimal text
// (floats in their shortest exact form), and as a double (64-bit integers rounded).
std::string ValueText(int typeCode, const unsigned char *bytes);
double ValueNumber(int typeCode, const unsigned char *bytes);

struct Capture {
    RecorderInfo info;
    int id = 0;
    size_t pre = 0; // the index of the trigger sample
    Edge edge = Edge::Rising;
    std::string trigger, level; // as armed
    size_t frameBytes = 0;
    std::vector<unsigned char> bytes; // the frames, oldest first, little-endian
    // Chunks the download asked for again (lost or damaged), and replies that came twice.
    uint64_t reread = 0, repeated = 0;
    double downloadSeconds = 0; // from the first chunk Read to the last check

    size_t Samples() const { return frameBytes == 0 ? 0 : bytes.size() / frameBytes; }
    // Seconds from the trigger to sample `index` in device time: (index - pre) * period.
    double Time(size_t index) const;
    std::string Text(size_t index, size_t channel) const;
    double Number(size_t index, size_t channel) const;
    // Channel `channel` as numbers, one a sample.
    std::vector<double> Column(size_t channel) const;
};

// The frame layout of a recorder's channels: each channel's offset, and the frame's size.
std::vector<size_t> ChannelOffsets(const std::vector<int> &types, size_t *frameBytes);

// Reads rec.types, rec.ch0 ..., rec.capacity and rec.period. Throws CaptureError when the
// device has no recorder (or it answers nonsense), TransportError when it does not answer.
RecorderInfo ReadRecorder(Device &device);
RecorderStatus ReadStatus(Device &device);

// Writes the settings and a new capture id to rec.arm; returns the id. Throws CaptureError for a
// trigger channel the recorder lacks or a level it cannot take.
int Arm(Device &device, const RecorderInfo &info, const CaptureSettings &settings);

// Reads rec.state every `poll` until capture `id` is done (returned), `timeout` has passed
// (returned, still armed or triggered) or StopRequested(). `progress` gets every status read.
// Throws CaptureError when the recorder is re-armed or stopped by someone else.
RecorderStatus WaitForCapture(Device &device, int id, std::chrono::milliseconds timeout,
                              const std::function<void(const RecorderStatus &)> &progress = {},
                              std::chrono::milliseconds poll = std::chrono::milliseconds(50));

struct DownloadOptions {
    int window = 16; // chunk Reads in flight over UDP (a byte link carries one at a time)
    std::chrono::milliseconds timeout{1000};
    int rereads = 20; // tries for each chunk still missing after the first pass
};

// Downloads capture `id` (done, as `status` says): every chunk by its number, then each one lost
// or damaged again on its own, then rec.state and rec.id once more. Throws CaptureError when a
// chunk cannot be had after the rereads, or the capture was re-armed meanwhile (then no part of
// it is returned). `progress` gets the chunks had and the chunks in all.
Capture Download(Device &device, const RecorderInfo &info, const RecorderStatus &status,
                 const CaptureSettings &settings, const DownloadOptions &options = {},
                 const std::function<void(size_t, size_t)> &progress = {});

// The capture as CSV: a comment line saying what it is, "time_s" and the channel names, then one
// row a sample, the time relative to the trigger with 9 decimals (device time, index * period).
// Fields through CsvField, names through EscapeText. Throws RecordingError when it cannot be
// written.
void WriteCaptureCsv(std::ostream &out, const Capture &capture, const std::string &address);

} // namespace vartap
